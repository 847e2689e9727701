/*
 * Carries the outcome of C++ work on a pool thread back to a Python future on its event loop.
 * dispatch gives the job its own references to the loop and the future, and run_job runs the
 * operation, frees it, takes the interpreter lock and goes through post_resolution, which has the
 * loop run resolve_impl on its own thread. The shared resolver object is made on first use and is
 * touched only under the lock. A Python error met on a worker has no caller to reach, so it
 * becomes the future's exception or is cleared.
 */
#include "python/async_dispatch.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cmath>
#include <exception>
#include <new>

#include "async/pool.h"

namespace pelnar::py {
namespace {

// A text as str, with malformed bytes replaced.
PyObject* text_to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// The message of the pending Python error (cleared), for wrapping.
std::string pending_message() {
  // Takes the error out of the thread state first: PyObject_Str must not run with an error
  // pending, and a raising __str__ then shows up as a separate failure.
  Ref exc = Ref::steal(take_exception());
  if (!exc) return "unknown error";
  Ref s = Ref::steal(PyObject_Str(exc.get()));
  if (!s) {
    PyErr_Clear();
    return "unprintable error";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "unprintable error";
  }
  return std::string(p, static_cast<size_t>(n));
}

// The outermost value has depth 0 and the test is `>`, so 513 nested empty arrays (depths 0 to
// 512) convert and a 514th fails.
constexpr int kMaxJsonDepth = 512;

PyObject* json_to_py_at(const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  if (depth > kMaxJsonDepth) {
    PyErr_SetString(PyExc_ValueError, "nesting too deep");
    return nullptr;
  }
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Py_RETURN_NONE;
    case T::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    // Unsigned values need their own case: 18446744073709551615 read as int64_t would come out as
    // -1.
    case T::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<uint64_t>());
    case T::number_integer:
      return PyLong_FromLongLong(v.get<int64_t>());
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) Py_RETURN_NONE;  // the JSON form holds no NaN or infinity
      return PyFloat_FromDouble(d);
    }
    case T::string:
      // Strict, unlike text_to_py: malformed UTF-8 in a string or a key fails the whole conversion
      // instead of turning into U+FFFD.
      return PyUnicode_DecodeUTF8(v.get_ref<const std::string&>().data(),
                                  static_cast<Py_ssize_t>(v.get_ref<const std::string&>().size()),
                                  "strict");
    case T::array: {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& e : v) {
        PyObject* item = json_to_py_at(e, depth + 1);
        // Dropping the half-filled list is fine, as list deallocation accepts slots that are still
        // null.
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), i++, item);  // steals
      }
      return list.release();
    }
    case T::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref key = Ref::steal(PyUnicode_DecodeUTF8(it.key().data(),
                                                  static_cast<Py_ssize_t>(it.key().size()), "strict"));
        if (!key) return nullptr;
        Ref item = Ref::steal(json_to_py_at(it.value(), depth + 1));
        if (!item) return nullptr;
        // PyDict_SetItem takes references of its own, unlike PyList_SetItem, so `key` and `item`
        // stay owned by their Refs.
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case T::binary:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "binary values have no Python form");
  return nullptr;
}

// `_pelnar_resolve(future, value, is_exception)`, run by the loop.
PyObject* resolve_impl(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *value = nullptr, *flag = nullptr;
  if (!PyArg_UnpackTuple(args, "_pelnar_resolve", 3, 3, &future, &value, &flag)) return nullptr;
  if (!PyBool_Check(flag)) {
    PyErr_SetString(PyExc_TypeError, "_pelnar_resolve: the exception flag must be a bool");
    return nullptr;
  }
  // Asked here, on the loop's thread, because the future may be cancelled between the worker's
  // post and this call, and completing a cancelled future raises InvalidStateError.
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled.get());
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) Py_RETURN_NONE;
  // Comparing by identity is enough: the check above admits only bools, and True is a single
  // object.
  const char* method = flag == Py_True ? "set_exception" : "set_result";
  Ref r = Ref::steal(PyObject_CallMethod(future, method, "O", value));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kResolveDef = {"_pelnar_resolve", resolve_impl, METH_VARARGS,
                           "Completes an awaitable's future on its loop's thread."};
PyObject* g_resolver = nullptr;  // kept until the process ends

// The resolution value of an outcome and whether it is an exception.
std::pair<Ref, bool> resolution_value(const Outcome& outcome) {
  if (outcome.failed()) {
    Ref exc = Ref::steal(runtime_error(outcome.error_text()));
    // When even the RuntimeError cannot be made, the error that prevented it (a MemoryError, say)
    // becomes the future's exception.
    if (!exc) return {Ref::steal(take_exception()), true};
    return {std::move(exc), true};
  }
  PyObject* value = nullptr;
  try {
    value = outcome.build();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "conversion of an async result failed");
  }
  if (value == nullptr) {
    // A builder may return null without setting an error; one is set here so that take_exception
    // has an instance to return.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "conversion of an async result failed");
    return {Ref::steal(take_exception()), true};
  }
  return {Ref::steal(value), false};
}

// The worker side of one awaitable: run, then resolve under the lock. The
// loop and the future references are released only with the lock held; a
// job that finishes while the interpreter is going away drops its outcome
// and leaves them (the process is ending).
void run_job(Operation& op, PyObject* loop, PyObject* future) {
  std::optional<Outcome> outcome;
  try {
    outcome = op();
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a thread ended by pthread_exit or cancellation with this exception, and aborts
    // the process if a handler swallows it. It must therefore be caught before `catch (...)` and
    // rethrown.
    throw;
  } catch (const std::exception& e) {
    outcome = Outcome::error(e.what());
  } catch (...) {
    outcome = Outcome::error("async job failed");
  }
  try {
    op = nullptr;  // drop what the operation owned before taking the lock
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  if (interpreter_finalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  post_resolution(loop, future, [&] {
    auto resolution = resolution_value(*outcome);
    // The Python value now exists, so the C++ copy is freed before the loop is called.
    outcome.reset();
    return resolution;
  });
  // Does work only when post_resolution never called the lambda, which happens when resolver()
  // fails.
  outcome.reset();
  // Both references are dropped before the lock is released. A callback the loop accepted holds
  // its own reference to the future.
  Py_DECREF(future);
  Py_DECREF(loop);
  PyGILState_Release(gil);
}

}  // namespace

PyObject* runtime_error(const std::string& text) {
  Ref msg = Ref::steal(text_to_py(text));
  if (!msg) return nullptr;
  return PyObject_CallFunctionObjArgs(PyExc_RuntimeError, msg.get(), nullptr);
}

void post_resolution(PyObject* loop, PyObject* future, const std::function<std::pair<Ref, bool>()>& make_value) {
  // Fetched before make_value runs, so no value is built when there is nothing to deliver it with.
  Ref resolve = Ref::steal(resolver());
  if (resolve) {
    auto [value, is_exc] = make_value();
    if (value) {
      // A closed loop refuses the call: the future stays pending.
      Ref r = Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOO", resolve.get(), future,
                                             value.get(), is_exc ? Py_True : Py_False));
    }
  }
  // Covers a failed resolver as well as a refused call; no error may stay pending on the thread
  // once this returns.
  PyErr_Clear();
}

namespace {

using FinalizingFn = int (*)();

FinalizingFn finalizing_fn() {
  static const FinalizingFn fn = [] {
    // Looked up at run time because the name depends on the Python in use: the public one is tried
    // first, then the underscored one. With neither, the pointer is null and
    // interpreter_finalizing relies on Py_IsInitialized alone.
    void* sym = dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
    if (sym == nullptr) sym = dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
    return reinterpret_cast<FinalizingFn>(sym);
  }();
  return fn;
}

}  // namespace

Outcome Outcome::text(std::string value) {
  return python([v = std::move(value)]() -> PyObject* { return text_to_py(v); });
}

Outcome Outcome::json(nlohmann::json value) {
  return python([v = std::move(value)]() -> PyObject* { return json_to_py(v); });
}

PyObject* json_to_py(const nlohmann::json& value) {
  PyObject* out = json_to_py_at(value, 0);
  if (out == nullptr) {
    std::string msg = pending_message();
    // Replaces whatever error was set, so a document nested too deeply raises RuntimeError
    // "serialize record: nesting too deep".
    PyErr_Format(PyExc_RuntimeError, "serialize record: %s", msg.c_str());
  }
  return out;
}

PyObject* take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  // A fetched value may be null or a bare message rather than an instance; normalizing makes it an
  // exception object that set_exception can accept.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

bool interpreter_finalizing() {
  if (!Py_IsInitialized()) return true;
  FinalizingFn fn = finalizing_fn();
  return fn != nullptr && fn() != 0;
}

PyObject* resolver() {
  if (g_resolver == nullptr) {
    PyObject* fn = PyCFunction_NewEx(&kResolveDef, nullptr, nullptr);
    if (fn == nullptr) return nullptr;
    // Making the object may run a collection, and with it Python code that
    // lets another job store its own first: keep the stored one then.
    if (g_resolver == nullptr) {
      g_resolver = fn;
    } else {
      Py_DECREF(fn);
    }
  }
  // The global keeps its own reference, so each caller gets a new one to release.
  Py_INCREF(g_resolver);
  return g_resolver;
}

PyObject* dispatch(Operation op) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  try {
    async::Pool& pool = async::pool();
    // The copy of the Ref adds a reference for the job, taken before submit because a worker may
    // finish the job before submit returns. The job holds raw pointers so that destroying its
    // closure without the interpreter lock changes no reference count.
    PyObject* job_loop = Ref(loop).release();
    PyObject* job_future = Ref(future).release();
    auto submitted = pool.submit(async::Job([op = std::move(op), job_loop, job_future]() mutable {
      run_job(op, job_loop, job_future);
    }));
    if (!submitted) {
      // The job is queued all the same; a later worker runs it.
      PyErr_SetString(PyExc_RuntimeError, submitted.error().message().c_str());
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  return future.release();
}

}  // namespace pelnar::py
