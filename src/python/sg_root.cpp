// SgRoot: a parsed source text in one language, with the position tables
// that turn the parser's byte offsets into character positions.

#include <string>

#include "language/sg_lang.h"
#include "python/py_util.h"
#include "python/sg_types.h"

namespace pelnar::py {
namespace {

SgRootObject* root_of(PyObject* self) { return reinterpret_cast<SgRootObject*>(self); }

// Reads both strings, looks up the language, parses, and only then allocates the Python object. No
// SgRoot with a null `data` is therefore ever handed out.
PyObject* sg_root_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"src", "lang", nullptr};
  PyObject* src_obj = nullptr;
  PyObject* lang_obj = nullptr;
  if (!parse_args(args, kwargs, "OO:SgRoot", kwlist, &src_obj, &lang_obj)) {
    return nullptr;
  }
  Py_ssize_t src_len = 0, lang_len = 0;
  const char* src = str_arg(src_obj, "src", "SgRoot()", &src_len);
  if (src == nullptr) return nullptr;
  const char* lang_text = str_arg(lang_obj, "lang", "SgRoot()", &lang_len);
  if (lang_text == nullptr) return nullptr;

  return guarded([&]() -> PyObject* {
    const std::string_view text(src, static_cast<size_t>(src_len));
    const std::string_view name(lang_text, static_cast<size_t>(lang_len));
    auto lang = language::SgLang::from_str(name);
    if (!lang) {
      // Built with its length: the name may hold a NUL character.
      Ref msg = Ref::steal(to_str("unknown language `" + std::string(name) + "`."));
      if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
      return nullptr;
    }
    auto root = core::Root::try_new(text, *lang);
    if (!root) {
      Ref msg = Ref::steal(PyUnicode_DecodeUTF8(root.error().data(),
                                                static_cast<Py_ssize_t>(root.error().size()), "replace"));
      if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
      return nullptr;
    }
    // The tables are built from the very text that was parsed, so the parser's byte offsets index
    // them correctly. Until the object exists nothing else owns this block, hence the explicit
    // delete if the allocation fails.
    auto* data = new SgRootData{std::move(*root), PositionTable::build(text), LineIndex::build(text)};
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) {
      delete data;
      return nullptr;
    }
    root_of(self)->data = data;
    return self;
  });
}

// Nodes hold a strong reference to their root, so this runs only after the last of them is gone
// and no node is left pointing into the freed tree.
void sg_root_dealloc(PyObject* self) {
  delete root_of(self)->data;
  free_instance(self);
}

// Each call makes a new SgNode for the same tree node. Its environment is empty because no match
// produced it.
PyObject* sg_root_root(PyObject* self, PyObject*) {
  return guarded([&] {
    SgRootObject* r = root_of(self);
    return new_sg_node(r, r->data->root.root().raw(), core::MetaVarEnv());
  });
}

// A constant, since an SgRoot is made from a text and knows no file.
PyObject* sg_root_filename(PyObject*, PyObject*) { return PyUnicode_FromString("anonymous"); }

PyMethodDef kSgRootMethods[] = {
    {"root", sg_root_root, METH_NOARGS, "root($self)\n--\n\n"},
    {"filename", sg_root_filename, METH_NOARGS, "filename($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSgRootSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sg_root_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sg_root_dealloc)},
    {Py_tp_methods, kSgRootMethods},
    {Py_tp_doc, const_cast<char*>("SgRoot(src, lang)\n--\n\n")},
    {0, nullptr},
};

// Without the base type flag, Python code cannot subclass SgRoot, and the immutable flag keeps it
// from setting attributes on the class.
PyType_Spec kSgRootSpec = {"pelnar_py.SgRoot", sizeof(SgRootObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSgRootSlots};

}  // namespace

// A failed creation leaves the static null with the exception set, so the next call tries again.
PyTypeObject* sg_root_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSgRootSpec));
  return t;
}

}  // namespace pelnar::py
