/*
 * Turns a tune report into nested Python dicts. Each value is first made into a Ref and then
 * inserted by put(), and an empty Ref stands for a failed conversion, so a number, a flag and a
 * whole nested tally fail in the same way. The dict being filled is held by a Ref too, which frees
 * it on an early return.
 */
#include "python/tune_report_py.h"

#include <string_view>

namespace pelnar::py {
namespace {

// An absent value becomes None, which keeps it apart from False.
Ref optional_bool(const std::optional<bool>& v) {
  if (!v) return Ref::borrow(Py_None);
  return Ref::borrow(*v ? Py_True : Py_False);
}

Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// Inserts `value` under `key`; false with the Python error set when the
// value could not be made or the insertion failed.
bool put(const Ref& dict, const char* key, Ref value) {
  if (!value) return false;
  return PyDict_SetItemString(dict.get(), key, value.get()) == 0;
}

Ref tally_to_dict(const search::FeatureTally& t) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  // The chain stops at the first failure, before another Python call runs with an exception
  // pending.
  if (!put(d, "queries", Ref::steal(PyLong_FromUnsignedLongLong(t.queries))) ||
      !put(d, "meanOff", Ref::steal(PyFloat_FromDouble(t.mean_off))) ||
      !put(d, "meanOn", Ref::steal(PyFloat_FromDouble(t.mean_on))) ||
      !put(d, "wins", Ref::steal(PyLong_FromUnsignedLongLong(t.wins))) ||
      !put(d, "losses", Ref::steal(PyLong_FromUnsignedLongLong(t.losses))) ||
      !put(d, "verdict", optional_bool(t.verdict))) {
    return {};
  }
  return d;
}

}  // namespace

Ref tune_report_to_dict(const search::TuneReport& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  Ref encoder = Ref::borrow(Py_None);
  // If the str cannot be made, the Ref is empty and put() below reports the failure.
  if (r.wrote_encoder) {
    encoder = Ref::steal(PyUnicode_FromStringAndSize(
        r.wrote_encoder->data(), static_cast<Py_ssize_t>(r.wrote_encoder->size())));
  }
  // Python dicts keep insertion order, so the order of these calls is the order of the keys.
  if (!put(d, "labelled", Ref::steal(PyLong_FromUnsignedLongLong(r.labelled))) ||
      !put(d, "encoderPresent", boolean(r.encoder_present)) ||
      !put(d, "reranker", tally_to_dict(r.reranker)) ||
      !put(d, "bm25", tally_to_dict(r.bm25)) || !put(d, "dense", tally_to_dict(r.dense)) ||
      !put(d, "densePresent", boolean(r.dense_present)) ||
      !put(d, "wroteEncoder", std::move(encoder)) ||
      !put(d, "wroteBm25", optional_bool(r.wrote_bm25)) ||
      !put(d, "wroteDense", optional_bool(r.wrote_dense))) {
    return {};
  }
  return d;
}

}  // namespace pelnar::py
