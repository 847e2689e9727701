// _pelnar_async_test: awaitables over small test operations, to exercise the
// dispatch and the worker pool without an index: a text after a pause, an
// error text, a throwing operation, the worker's own name, JSON values and a
// failing conversion.

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/pool.h"
#include "python/async_dispatch.h"
#include "python/py_util.h"

namespace {

using pelnar::py::Outcome;

// Atomic because workers add to it while finished() reads it from a Python thread.
std::atomic<long> g_finished{0};  // operations that ran to their end

// Copies the bytes out, since the buffer belongs to the Python object and the operations run later
// on a worker. Passing the length keeps embedded NUL characters.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// A dispatched operation that counts itself finished after `body`.
template <class F>
PyObject* run(F body) {
  return pelnar::py::dispatch([body = std::move(body)]() mutable {
    // Counting in a destructor covers both ways out of the body, so an operation that throws is
    // counted during unwinding just like one that returns.
    struct Count {
      ~Count() { g_finished.fetch_add(1); }
    } count;
    return body();
  });
}

PyObject* text_after(PyObject*, PyObject* args) {
  unsigned long ms = 0;
  PyObject* text = nullptr;
  // "k" converts without an overflow check and "U" accepts only a str, lent as a borrowed
  // reference, so the text is copied before the call returns.
  if (!PyArg_ParseTuple(args, "kU:text_after", &ms, &text)) return nullptr;
  return run([ms, t = utf8(text)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Outcome::text(t);
  });
}

PyObject* fail_with(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text)) return PyErr_Format(PyExc_TypeError, "str expected");
  return run([t = utf8(text)] { return Outcome::error(t); });
}

PyObject* throw_with(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text)) return PyErr_Format(PyExc_TypeError, "str expected");
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  return run([t = utf8(text)]() -> Outcome { throw std::runtime_error(t); });
}

PyObject* worker_name(PyObject*, PyObject*) {
  // The name is asked for inside the lambda, so it is the worker's and not the calling thread's.
  return run([] { return Outcome::text(pelnar::async::current_worker_name()); });
}

PyObject* json_value(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text)) return PyErr_Format(PyExc_TypeError, "str expected");
  // Malformed JSON makes parse throw on the worker, which takes the same path as throw_with.
  return run([t = utf8(text)] { return Outcome::json(nlohmann::json::parse(t)); });
}

PyObject* json_bad_string(PyObject*, PyObject*) {
  // nlohmann stores a string without checking its encoding, so the bad byte is met only when the
  // value is converted.
  return run([] { return Outcome::json(nlohmann::json::object({{"bad", std::string("\xff")}})); });
}

PyObject* json_nonfinite(PyObject*, PyObject*) {
  // JSON has no spelling for these numbers and nlohmann's own dump writes them as null; the finite
  // 0.25 sits beside them as an ordinary value.
  return run([] {
    nlohmann::json v = nlohmann::json::object();
    v["score"] = std::numeric_limits<double>::quiet_NaN();
    v["low"] = -std::numeric_limits<double>::infinity();
    v["ok"] = 0.25;
    return Outcome::json(std::move(v));
  });
}

PyObject* raise_in_conversion(PyObject*, PyObject*) {
  return run([] {
    // Fails the way the C API expects, with an exception set and a null result.
    return Outcome::python([]() -> PyObject* {
      PyErr_SetString(PyExc_ValueError, "cannot build");
      return nullptr;
    });
  });
}

PyObject* finished(PyObject*, PyObject*) { return PyLong_FromLong(g_finished.load()); }

PyObject* pool_started(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(pelnar::async::pool().started());
}

PyMethodDef kMethods[] = {
    {"text_after", text_after, METH_VARARGS, "text_after(ms, text): the text after a pause"},
    {"fail_with", fail_with, METH_O, "fail_with(text): an error text"},
    {"throw_with", throw_with, METH_O, "throw_with(text): an operation that throws"},
    {"worker_name", worker_name, METH_NOARGS, "worker_name(): the name of the worker that ran it"},
    {"json_value", json_value, METH_O, "json_value(text): the JSON text parsed on the worker"},
    {"json_bad_string", json_bad_string, METH_NOARGS, "json_bad_string(): a malformed string"},
    {"json_nonfinite", json_nonfinite, METH_NOARGS, "json_nonfinite(): NaN and infinity"},
    {"raise_in_conversion", raise_in_conversion, METH_NOARGS, "raise_in_conversion(): ValueError"},
    {"finished", finished, METH_NOARGS, "finished(): operations run to their end"},
    {"pool_started", pool_started, METH_NOARGS, "pool_started(): workers started (makes the pool)"},
    {nullptr, nullptr, 0, nullptr},
};

// The size 0 declares no per-module state; the counter above is global to the process.
PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT, "_pelnar_async_test", "Async dispatch test hooks.", 0, kMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pelnar_async_test(void) {
  // Multi-phase initialisation: this hands back the definition and the import machinery creates
  // the module from it.
  return PyModuleDef_Init(&kDef);
}
