// _pelnar_readers_test: the rule readers behind a few test functions that
// return the canonical dump of what was read, or raise what the reader
// raises.

#include "rules/reader/rule_dump.h"
#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"
#include "python/py_util.h"
#include "python/rule_from_py.h"
#include "python/tune_report_py.h"

namespace {

using pelnar::py::Ref;

PyObject* raise_reader(const pelnar::rules::ReadError& e) {
  pelnar::py::raise_read_failure({pelnar::py::RuleReadFailure::Kind::Reader, e.message()});
  return nullptr;
}

template <class R>
PyObject* finish(R&& r) {
  if (!r) {
    pelnar::py::raise_read_failure(r.error());
    return nullptr;
  }
  return pelnar::py::to_str(pelnar::rules::dump(*r));
}

PyObject* read_rule(PyObject*, PyObject* obj) { return finish(pelnar::py::rule_from_py(obj)); }
PyObject* read_rule_core(PyObject*, PyObject* obj) { return finish(pelnar::py::rule_core_from_py(obj)); }
PyObject* buffer(PyObject*, PyObject* obj) { return finish(pelnar::py::document_from_py(obj)); }

// The rule read from a buffered copy of `obj`, as a rule nested in a
// buffered value is read.
PyObject* read_buffered_rule(PyObject*, PyObject* obj) {
  auto v = pelnar::py::document_from_py(obj);
  if (!v) {
    pelnar::py::raise_read_failure(v.error());
    return nullptr;
  }
  auto r = pelnar::rules::read_rule(*v);
  if (!r) return raise_reader(r.error());
  return pelnar::py::to_str(pelnar::rules::dump(*r));
}

bool utf8_arg(PyObject* obj, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) return false;
  out.assign(p, static_cast<size_t>(n));
  return true;
}

// `Read` applied to the value of one YAML document.
template <auto Read>
PyObject* from_yaml(PyObject*, PyObject* obj) {
  std::string src;
  if (!utf8_arg(obj, src)) return nullptr;
  auto v = pelnar::rules::read_yaml_value(src);
  if (!v) return raise_reader(v.error());
  auto r = Read(*v);
  if (!r) return raise_reader(r.error());
  return pelnar::py::to_str(pelnar::rules::dump(*r));
}

// The dict of a sample tune report: 0 an index without an encoder and a
// run without apply, 1 an applying run with an encoder.
PyObject* tune_report_dict(PyObject*, PyObject* obj) {
  const long which = PyLong_AsLong(obj);
  if (which == -1 && PyErr_Occurred()) return nullptr;
  using pelnar::search::FeatureTally;
  pelnar::search::TuneReport r;
  r.labelled = 7;
  r.bm25 = FeatureTally::of(7, 0.5, 0.5, 2, 2);
  r.dense = FeatureTally::of(7, 0.25, 0.5, 1, 3);
  if (which == 1) {
    r.encoder_present = true;
    r.dense_present = true;
    r.reranker = FeatureTally::of(7, 0.25, 0.75, 4, 1);
    r.wrote_encoder = "semantic-f16";
    r.wrote_bm25 = false;
    r.wrote_dense = true;
  }
  return pelnar::py::tune_report_to_dict(r).release();
}

PyMethodDef kMethods[] = {
    {"read_rule", read_rule, METH_O, "Read a rule directly from a Python object; return its dump."},
    {"read_rule_core", read_rule_core, METH_O, "Read a rule core from a Python object; return its dump."},
    {"read_buffered_rule", read_buffered_rule, METH_O, "Convert an object whole, then read it as a rule."},
    {"buffer", buffer, METH_O, "Convert an object whole; return the document value's dump."},
    {"read_yaml", from_yaml<pelnar::rules::read_rule>, METH_O, "Read a rule from one YAML document; return its dump."},
    {"read_yaml_rule_core", from_yaml<pelnar::rules::read_rule_core>, METH_O, "Read a rule core from one YAML document."},
    {"tune_report_dict", tune_report_dict, METH_O, "The dict of sample tune report 0 or 1."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT, "_pelnar_readers_test", "Rule reader and tune report test hooks.", 0, kMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pelnar_readers_test(void) {
  return PyModuleDef_Init(&kDef);
}
