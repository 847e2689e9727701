// Edit: a text replacement over character offsets of a whole source. The
// system makes them; callers read and assign their three attributes.

#include "python/py_util.h"
#include "python/sg_types.h"

namespace pelnar::py {
namespace {

EditObject* edit_of(PyObject* self) { return reinterpret_cast<EditObject*>(self); }

void edit_dealloc(PyObject* self) {
  Py_XDECREF(edit_of(self)->inserted_text);
  free_instance(self);
}

int set_position(PyObject* value, uint64_t* slot, const char* name) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  if (!PyLong_Check(value)) {
    raise_not_instance(value, "int", name);
    name_in_message(std::string("Edit.") + name);
    return -1;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_arg_note(name);
    name_in_message(std::string("Edit.") + name);
    return -1;
  }
  *slot = v;
  return 0;
}

PyObject* get_start(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(edit_of(self)->start_pos); }
PyObject* get_end(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(edit_of(self)->end_pos); }
int set_start(PyObject* self, PyObject* value, void*) {
  return set_position(value, &edit_of(self)->start_pos, "start_pos");
}
int set_end(PyObject* self, PyObject* value, void*) {
  return set_position(value, &edit_of(self)->end_pos, "end_pos");
}

// A new str equal to the stored one (the stored object is never handed out,
// so no caller can observe it being replaced).
PyObject* get_text(PyObject* self, void*) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(edit_of(self)->inserted_text, &n);
  if (p == nullptr) return nullptr;
  return PyUnicode_FromStringAndSize(p, n);
}

int set_text(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  if (!PyUnicode_Check(value)) {
    raise_not_instance(value, "str", "inserted_text");
    name_in_message("Edit.inserted_text");
    return -1;
  }
  // Kept as a plain str: an instance of a str subclass may refer back to
  // the edit, and an edit is no part of the cycle collector.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(value, &n);
  if (p == nullptr) return -1;
  PyObject* copy = PyUnicode_FromStringAndSize(p, n);
  if (copy == nullptr) return -1;
  PyObject* old = edit_of(self)->inserted_text;
  edit_of(self)->inserted_text = copy;
  Py_XDECREF(old);
  return 0;
}

PyGetSetDef kEditGetSet[] = {
    {"start_pos", get_start, set_start, "The start position of the edit in character", nullptr},
    {"end_pos", get_end, set_end, "The end position of the edit in character", nullptr},
    {"inserted_text", get_text, set_text, "The text to be inserted", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEditSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(edit_dealloc)},
    {Py_tp_getset, kEditGetSet},
    {0, nullptr},
};

PyType_Spec kEditSpec = {"pelnar_py.Edit", sizeof(EditObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                         kEditSlots};

}  // namespace

PyTypeObject* edit_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kEditSpec));
  return t;
}

PyObject* new_edit(uint64_t start, uint64_t end, PyObject* text) {
  PyTypeObject* tp = edit_type();
  if (tp == nullptr) return nullptr;
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (o == nullptr) return nullptr;
  EditObject* e = edit_of(o);
  e->start_pos = start;
  e->end_pos = end;
  Py_INCREF(text);
  e->inserted_text = text;
  return o;
}

}  // namespace pelnar::py
