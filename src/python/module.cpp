// Module initialisation. Importing the module runs one exec step that puts
// the classes and functions of the Python surface on the module in a fixed
// order and appends each name to `__all__`. Nothing else happens at import:
// no environment variable is read, no thread is started, and every
// process-wide table is made at its first use.

#include <exception>

#include "python/awaitables.h"
#include "python/dynamic_lang_py.h"
#include "python/index_functions.h"
#include "python/index_py.h"
#include "python/models_py.h"
#include "python/registry.h"
#include "python/sg_types.h"

namespace pelnar::py {
namespace {

template <PyTypeObject* (*Type)()>
PyObject* class_entry(PyObject*) {
  PyObject* t = reinterpret_cast<PyObject*>(Type());
  Py_XINCREF(t);
  return t;
}

// The surface in registration order. Each subsystem adds its entries here as
// it lands.
const SurfaceEntry kSurface[] = {
    {class_entry<sg_root_type>},
    {class_entry<sg_node_type>},
    {class_entry<range_type>},
    {class_entry<pos_type>},
    {class_entry<edit_type>},
    {make_register_dynamic_language},
    {class_entry<node_info_type>},
    {class_entry<build_report_type>},
    {class_entry<index_type>},
    {make_index_build},
    {make_index_build_report},
    {make_index_search},
    {make_index_graph},
    {make_index_node},
    {make_build},
    {make_build_report},
    {make_search},
    {make_search_many},
    {make_node},
    {make_graph},
    {make_search_ranked},
    {make_tune},
    {make_install},
    {make_enable},
    {make_semantic_install},
    {make_semantic_enable},
    {make_semantic_disable},
    {make_index_search_ranked},
    {make_index_tune},
    {nullptr},  // sentinel
};

// Appends `name` to the module's `__all__`, creating the list on first use,
// then binds the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* object) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) return -1;
  return PyObject_SetAttr(module, name, object);
}

int exec_module_impl(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  for (const SurfaceEntry& entry : kSurface) {
    if (entry.make == nullptr) break;
    Ref object = Ref::steal(entry.make(module));
    if (!object) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(object.get(), "__name__"));
    if (!name) return -1;
    if (add_to_module(module, name.get(), object.get()) < 0) return -1;
  }
  return 0;
}

int exec_module(PyObject* module) {
  try {
    return exec_module_impl(module);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "module initialisation failed");
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "pelnar_py",
    "Code intelligence: structural matching, indexing and search over source trees.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pelnar::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_pelnar_py(void) {
  return PyModuleDef_Init(&pelnar::py::kModuleDef);
}
