// Small helpers of the binding layer: argument errors with notes, text
// conversion, and the guard that keeps C++ exceptions out of the interpreter.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "python/py_ref.h"

namespace pelnar::py {

// Adds the note "while processing '{arg}'" to the current exception (on
// interpreters that support notes). The exception stays set.
void add_arg_note(const char* arg);

// Makes the message of the current exception, when it is exactly a TypeError
// or an OverflowError of one str argument, start with `head`:
// "{head}: {message}". Any other exception is left as it is (a caller's own
// exception from __index__, a MemoryError).
void name_in_message(std::string_view head);

// The argument note, and the message named as "{where} argument '{arg}':
// {message}" (`where` is the call as its binding errors show it:
// "index_node()", "Index.why()", "child()"). Every conversion failure of an
// argument reaches Python through this.
void name_arg(const char* where, const char* arg);

// Sets TypeError "'{type}' object is not an instance of '{expected}'" (for
// None: "'None' is not an instance of '{expected}'") with the argument note;
// with `where`, the message also names the argument (name_arg).
void raise_not_instance(PyObject* obj, const char* expected, const char* arg, const char* where = nullptr);

// The UTF-8 text of a str, borrowed from the object; null with an exception
// set (TypeError naming the argument of `where` when `obj` is not a str).
const char* str_arg(PyObject* obj, const char* arg, const char* where, Py_ssize_t* size);

// PyArg_ParseTupleAndKeywords, after refusing an argument given both by
// position and by name with a TypeError that names it (the interpreter's own
// check counts arguments first and reports only the count). `fmt` ends in
// ":<function name>".
bool parse_args(PyObject* args, PyObject* kwargs, const char* fmt, const char* const* kwlist, ...);

// Parses the one str argument `keyword` of a method (positional or by
// name); `fmt` is "O:<method name>". The text is borrowed from the object.
// False with an exception set on failure.
bool one_str_arg(PyObject* args, PyObject* kwargs, const char* fmt, const char* keyword,
                 std::string_view* out);

// Method flags and function cast for methods taking keyword arguments.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction cf(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A new str from UTF-8 text known to be well formed.
inline PyObject* to_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Sets RuntimeError whose only argument is `text` (invalid UTF-8 replaced,
// never truncated at a NUL) and returns null: how every failure of an index,
// graph, search or model operation reaches Python.
PyObject* raise_failure(std::string_view text);
// The same with an error value's display text (`message()`, or `text()`
// for the storage errors).
template <class E>
PyObject* raise_error(const E& error) {
  if constexpr (requires { error.message(); }) {
    const std::string text(error.message());
    return raise_failure(text);
  } else {
    const std::string text(error.text());
    return raise_failure(text);
  }
}

// Runs `work` with the interpreter lock released, taking it back however
// `work` ends. `work` must not touch Python objects.
template <class F>
auto without_lock(F&& work) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return work();
}

// Runs `body`, turning a C++ exception into a Python one. `body` returns a
// new reference or null with an exception set.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  }
  return nullptr;
}

// A built-in function of `def` bound to `module` (new reference, or null
// with an exception set); `def` must outlive the process.
PyObject* module_function(PyMethodDef* def, PyObject* module);

// Frees an instance of a heap type and drops the instance's reference to
// its type.
void free_instance(PyObject* self);

}  // namespace pelnar::py
