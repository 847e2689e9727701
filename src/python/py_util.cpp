/*
 * Parses call arguments and shapes the Python exceptions that report bad arguments and failed
 * operations. The helpers that edit an exception fetch it, change its normalized value and restore
 * it, so the caller can still return with it set. For a wrong type, str_arg goes through
 * raise_not_instance, which must set the TypeError before it adds the note and the argument name,
 * because both edits do nothing when no exception is pending.
 */
#include "python/py_util.h"

#include <cstdarg>
#include <cstring>

namespace pelnar::py {

void add_arg_note(const char* arg) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    std::string note = "while processing '";
    note += arg;
    note += "'";
    Ref r = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A failing add_note is dropped, so the exception being annotated is still the one restored.
    if (!r) PyErr_Clear();
  }
  // Restoring gives back the three references taken by the fetch, so they are not released here.
  PyErr_Restore(type, value, tb);
}

void name_in_message(std::string_view head) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  // Compares exact types, so an exception of a subclass keeps its own message.
  if (type == PyExc_TypeError || type == PyExc_OverflowError) {
    PyErr_NormalizeException(&type, &value, &tb);
    Ref args = value != nullptr ? Ref::steal(PyObject_GetAttrString(value, "args")) : Ref();
    // The text is borrowed from the args tuple, which must stay alive until the new message is
    // built.
    PyObject* text = args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1
                         ? PyTuple_GetItem(args.get(), 0)
                         : nullptr;
    if (text != nullptr && PyUnicode_Check(text)) {
      const std::string prefix = std::string(head) + ": ";
      // With head "child() argument 'x'" and message "bad value" the result is "child() argument
      // 'x': bad value".
      Ref named = Ref::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text));
      Ref new_args = named ? Ref::steal(PyTuple_Pack(1, named.get())) : Ref();
      if (!new_args || PyObject_SetAttrString(value, "args", new_args.get()) < 0) PyErr_Clear();
    } else {
      PyErr_Clear();  // an exception without one text keeps its arguments
    }
  }
  PyErr_Restore(type, value, tb);
}

void name_arg(const char* where, const char* arg) {
  add_arg_note(arg);
  std::string head = where;
  head += " argument '";
  head += arg;
  head += "'";
  name_in_message(head);
}

void raise_not_instance(PyObject* obj, const char* expected, const char* arg, const char* where) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (!name) return;
    // %S: a metaclass may give __name__ a value that is no str.
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", name.get(), expected);
  }
  if (where != nullptr) {
    name_arg(where, arg);
  } else {
    add_arg_note(arg);
  }
}

const char* str_arg(PyObject* obj, const char* arg, const char* where, Py_ssize_t* size) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str", arg, where);
    return nullptr;
  }
  // A str with lone surrogates has no UTF-8 form; that gives null with the codec's exception and
  // no argument note.
  return PyUnicode_AsUTF8AndSize(obj, size);
}

bool parse_args(PyObject* args, PyObject* kwargs, const char* fmt, const char* const* kwlist, ...) {
  if (kwargs != nullptr) {
    const Py_ssize_t npos = PyTuple_Size(args);
    // Pairs each positional argument with its keyword. With keywords {"a"}, a call f(1, a=2) is
    // refused at i = 0 and reports 'a' and position 1. Surplus positional arguments are left to
    // the parser below.
    for (Py_ssize_t i = 0; i < npos && kwlist[i] != nullptr; ++i) {
      if (PyDict_GetItemString(kwargs, kwlist[i]) == nullptr) continue;
      const char* colon = std::strchr(fmt, ':');
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                   colon != nullptr ? colon + 1 : "function", kwlist[i], i + 1);
      return false;
    }
  }
  va_list va;
  va_start(va, kwlist);
  const int ok = PyArg_VaParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kwlist), va);
  va_end(va);
  return ok != 0;
}

bool one_str_arg(PyObject* args, PyObject* kwargs, const char* fmt, const char* keyword,
                 std::string_view* out) {
  const char* kwlist[] = {keyword, nullptr};
  PyObject* obj = nullptr;
  if (!parse_args(args, kwargs, fmt, kwlist, &obj)) return false;
  const char* colon = std::strchr(fmt, ':');
  // A format of "O:child" gives "child()", the form that the messages show.
  const std::string where = std::string(colon != nullptr ? colon + 1 : "function") + "()";
  Py_ssize_t len = 0;
  const char* p = str_arg(obj, keyword, where.c_str(), &len);
  if (p == nullptr) return false;
  *out = std::string_view(p, static_cast<size_t>(len));
  return true;
}

PyObject* raise_failure(std::string_view text) {
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

PyObject* module_function(PyMethodDef* def, PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

void free_instance(PyObject* self) {
  // The type is read before the memory is freed, because self cannot be used afterwards. Field
  // destructors are not run, so this suits objects whose fields own nothing.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

}  // namespace pelnar::py
