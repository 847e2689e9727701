// NodeInfo and BuildReport: typed answers with read-only attributes and no
// constructor of their own.

#include <cstddef>

#include "python/index_py.h"
#include "python/py_util.h"

namespace pelnar::py {
namespace {

// Owns one heap copy of the C++ fields, held by pointer because the interpreter allocates the
// object as raw zeroed memory and runs no C++ constructor on it. The pointer is set in
// new_node_info and freed in ni_dealloc.
struct NodeInfoObject {
  PyObject ob_base;
  ops::NodeFields* fields;
};

// The values sit in the object itself, so unlike NodeInfo there is nothing extra to free and the
// type needs no dealloc slot of its own.
struct BuildReportObject {
  PyObject ob_base;
  // The order is a contract: br_count<I> reads slot I, and new_build_report fills the slots in the
  // same order.
  uint64_t counts[7];  // indexed, skipped, nodes, resolved, ambiguous, external, masked
  bool reused;
  uint64_t left_out;
};

// The reference is valid only while self is alive. The getset descriptors check the type of self
// before they call a getter, so the cast holds.
const ops::NodeFields& fields_of(PyObject* self) { return *reinterpret_cast<NodeInfoObject*>(self)->fields; }

PyObject* ni_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(fields_of(self).id); }
PyObject* ni_name(PyObject* self, void*) { return to_str(fields_of(self).name); }
PyObject* ni_kind(PyObject* self, void*) { return to_str(fields_of(self).kind); }
PyObject* ni_path(PyObject* self, void*) { return to_str(fields_of(self).path); }
PyObject* ni_signature(PyObject* self, void*) { return to_str(fields_of(self).signature); }
PyObject* ni_exported(PyObject* self, void*) { return PyBool_FromLong(fields_of(self).exported); }
PyObject* ni_span(PyObject* self, void*) {
  const ops::NodeFields& f = fields_of(self);
  // The k format reads an unsigned long from the variable arguments, so both offsets are cast to
  // exactly that type.
  return Py_BuildValue("(kk)", static_cast<unsigned long>(f.span_start), static_cast<unsigned long>(f.span_end));
}

void ni_dealloc(PyObject* self) {
  // Must come before the object's memory is released, because the pointer is stored inside that
  // memory.
  delete reinterpret_cast<NodeInfoObject*>(self)->fields;
  free_instance(self);
}

// Every setter is null, so assigning to one of these attributes raises AttributeError.
PyGetSetDef kNodeInfoGetSet[] = {
    {"id", ni_id, nullptr, "The node id that was asked for.", nullptr},
    {"name", ni_name, nullptr, "The node's name.", nullptr},
    {"kind", ni_kind, nullptr, "The node's kind (\"Function\", \"Class\", ...).", nullptr},
    {"path", ni_path, nullptr, "The path of the node's file as the graph stores it.", nullptr},
    {"signature", ni_signature, nullptr, "The node's signature text; empty when it has none.", nullptr},
    {"exported", ni_exported, nullptr, "Whether the node is exported.", nullptr},
    {"span", ni_span, nullptr, "Definition byte range in `path`; `(0, 0)` when unknown.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kNodeInfoSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ni_dealloc)},
    {Py_tp_getset, kNodeInfoGetSet},
    {Py_tp_doc, const_cast<char*>("One node's structured fields — the typed complement to the rendered surfaces.")},
    {0, nullptr},
};

// Calling the class from Python raises TypeError, so instances come from new_node_info, which is
// why the getters dereference fields without a null check.
PyType_Spec kNodeInfoSpec = {
    "pelnar_py.NodeInfo", sizeof(NodeInfoObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kNodeInfoSlots};

// One getter body serves all seven counts, with the slot fixed at compile time: br_count<3>
// returns resolved.
template <size_t I>
PyObject* br_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<BuildReportObject*>(self)->counts[I]);
}
PyObject* br_reused(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<BuildReportObject*>(self)->reused);
}
PyObject* br_left_out(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<BuildReportObject*>(self)->left_out);
}

PyGetSetDef kBuildReportGetSet[] = {
    {"indexed", br_count<0>, nullptr, "Files parsed.", nullptr},
    {"skipped", br_count<1>, nullptr, "Files replayed from cache.", nullptr},
    {"nodes", br_count<2>, nullptr, "Nodes in the index.", nullptr},
    {"resolved", br_count<3>, nullptr, "References resolved.", nullptr},
    {"ambiguous", br_count<4>, nullptr, "References left ambiguous.", nullptr},
    {"external", br_count<5>, nullptr, "References to external code.", nullptr},
    {"masked", br_count<6>, nullptr, "References masked.", nullptr},
    {"reused", br_reused, nullptr, "True when the index was unchanged and the existing generation reused.",
     nullptr},
    {"left_out", br_left_out, nullptr,
     "Files the walk saw that the index does not hold; the build names them in a warning on stderr.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBuildReportSlots[] = {
    {Py_tp_getset, kBuildReportGetSet},
    {Py_tp_doc, const_cast<char*>("Typed build report — the structured twin of [`index_build`]'s one-liner.")},
    {0, nullptr},
};

PyType_Spec kBuildReportSpec = {
    "pelnar_py.BuildReport", sizeof(BuildReportObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kBuildReportSlots};

}  // namespace

// Created on the first call and kept for the rest of the process. If creation fails, t stays null
// with the exception set, and the next call tries again.
PyTypeObject* node_info_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kNodeInfoSpec));
  return t;
}

PyTypeObject* build_report_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kBuildReportSpec));
  return t;
}

PyObject* new_node_info(const ops::NodeFields& fields) {
  PyTypeObject* type = node_info_type();
  if (type == nullptr) return nullptr;
  // Copied before the object is allocated, so that once the object exists nothing more can fail
  // and ni_dealloc finds the pointer filled.
  auto* copy = new ops::NodeFields(fields);
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) {
    // No object has taken ownership of the copy yet, so it is freed here.
    delete copy;
    return nullptr;
  }
  reinterpret_cast<NodeInfoObject*>(self)->fields = copy;
  return self;
}

PyObject* new_build_report(const index::IndexReport& r) {
  PyTypeObject* type = build_report_type();
  if (type == nullptr) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* o = reinterpret_cast<BuildReportObject*>(self);
  // Listed in attribute order: files_parsed goes to slot 0 and is read as indexed, refs_masked
  // goes to slot 6 and is read as masked. A change here must be matched in the getset table.
  const uint64_t counts[7] = {r.files_parsed,   r.files_replayed, r.nodes,      r.refs_resolved,
                              r.refs_ambiguous, r.refs_external,  r.refs_masked};
  for (size_t i = 0; i < 7; ++i) o->counts[i] = counts[i];
  o->reused = r.unchanged;
  o->left_out = r.files_left_out;
  return self;
}

}  // namespace pelnar::py
