// Pos and Range: immutable position values with equality, a stable hash
// and two text forms.

#include <string>

#include "python/py_util.h"
#include "python/sg_types.h"
#include "util/hash.h"

namespace pelnar::py {

// Feeds each word as eight bytes, lowest first, so the result does not depend on the byte order of
// the machine. The word 0x0102 goes in as 02 01 and six zero bytes.
Py_hash_t hash_words(const uint64_t* words, size_t count) {
  util::SipHasher13 h;
  for (size_t i = 0; i < count; ++i) {
    unsigned char le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<unsigned char>(words[i] >> (8 * b));
    h.write(le, 8);
  }
  auto v = static_cast<Py_hash_t>(h.finish());
  // Python reserves -1 as the error result of a hash slot, so that value is moved to -2.
  return v == -1 ? -2 : v;
}

namespace {

// The text says "col" where the attribute is named "column": Pos(line=1, col=2, index=30).
std::string pos_repr(const TextPos& p) {
  return "Pos(line=" + std::to_string(p.line) + ", col=" + std::to_string(p.column) +
         ", index=" + std::to_string(p.index) + ")";
}

// The hash functions below use these same three fields. A change here must be made there too, or
// equal objects could hash differently.
bool same(const TextPos& a, const TextPos& b) {
  return a.line == b.line && a.column == b.column && a.index == b.index;
}

// `!=` is the negation of `==` asked through the full comparison protocol.
PyObject* negate_eq(PyObject* self, PyObject* other) {
  // Asking for Py_EQ ends in the `==` branch of the same slot, so there is no endless recursion.
  // When neither side can compare, Python falls back to identity, so a Pos != 5 is True.
  int r = PyObject_RichCompareBool(self, other, Py_EQ);
  if (r < 0) return nullptr;
  return PyBool_FromLong(!r);
}

// ---- Pos -----------------------------------------------------------------

TextPos& pos_of(PyObject* self) { return reinterpret_cast<PosObject*>(self)->pos; }

PyObject* pos_get_line(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(pos_of(self).line); }
PyObject* pos_get_column(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(pos_of(self).column); }
PyObject* pos_get_index(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(pos_of(self).index); }

// The null setters make the attributes read-only, and the all-null entry ends the table.
PyGetSetDef kPosGetSet[] = {
    {"line", pos_get_line, nullptr, "line number starting from 0", nullptr},
    {"column", pos_get_column, nullptr, "column number starting from 0", nullptr},
    {"index", pos_get_index, nullptr, "char offset of the position", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Ordering operators and foreign types get NotImplemented, so `<` between two positions ends in a
// TypeError.
PyObject* pos_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negate_eq(self, other);
  if (op != Py_EQ || !PyObject_TypeCheck(other, pos_type())) Py_RETURN_NOTIMPLEMENTED;
  return PyBool_FromLong(same(pos_of(self), pos_of(other)));
}

Py_hash_t pos_hash(PyObject* self) {
  const TextPos& p = pos_of(self);
  const uint64_t w[3] = {p.line, p.column, p.index};
  return hash_words(w, 3);
}

// Building the text can throw, and a C++ exception must not pass through the interpreter's C code;
// guarded() turns it into a Python one.
PyObject* pos_tp_str(PyObject* self) {
  return guarded([&] { return to_str(pos_text(pos_of(self))); });
}
PyObject* pos_tp_repr(PyObject* self) {
  return guarded([&] { return to_str(pos_repr(pos_of(self))); });
}

// A type that defines comparison but no hash becomes unhashable, so those two slots belong
// together.
PyType_Slot kPosSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_getset, kPosGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(pos_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(pos_hash)},
    {Py_tp_str, reinterpret_cast<void*>(pos_tp_str)},
    {Py_tp_repr, reinterpret_cast<void*>(pos_tp_repr)},
    {0, nullptr},
};

// Calling the type from Python is refused, so instances come from new_pos(). Without the base-type
// flag it cannot be subclassed either.
PyType_Spec kPosSpec = {
    "pelnar_py.Pos", sizeof(PosObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kPosSlots};

// ---- Range ---------------------------------------------------------------

RangeObject* range_of(PyObject* self) { return reinterpret_cast<RangeObject*>(self); }

// Each access builds a new Pos, so r.start == r.start holds while `r.start is r.start` does not.
PyObject* range_get_start(PyObject* self, void*) { return new_pos(range_of(self)->start); }
PyObject* range_get_end(PyObject* self, void*) { return new_pos(range_of(self)->end); }

PyGetSetDef kRangeGetSet[] = {
    {"start", range_get_start, nullptr, "starting position of the range", nullptr},
    {"end", range_get_end, nullptr, "ending position of the range", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Two ranges are equal when both their ends match in line, column and index.
PyObject* range_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) return negate_eq(self, other);
  if (op != Py_EQ || !PyObject_TypeCheck(other, range_type())) Py_RETURN_NOTIMPLEMENTED;
  const RangeObject* a = range_of(self);
  const RangeObject* b = range_of(other);
  return PyBool_FromLong(same(a->start, b->start) && same(a->end, b->end));
}

// Start goes before end, so a range and its reverse feed different input to the hash.
Py_hash_t range_hash(PyObject* self) {
  const RangeObject* r = range_of(self);
  const uint64_t w[6] = {r->start.line, r->start.column, r->start.index,
                         r->end.line,   r->end.column,   r->end.index};
  return hash_words(w, 6);
}

PyObject* range_tp_str(PyObject* self) {
  return guarded([&] { return to_str(range_text(range_of(self)->start, range_of(self)->end)); });
}
// Nests the two position forms: Range(start=Pos(...), end=Pos(...)).
PyObject* range_tp_repr(PyObject* self) {
  return guarded([&] {
    return to_str("Range(start=" + pos_repr(range_of(self)->start) + ", end=" +
                  pos_repr(range_of(self)->end) + ")");
  });
}

PyType_Slot kRangeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_getset, kRangeGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(range_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(range_hash)},
    {Py_tp_str, reinterpret_cast<void*>(range_tp_str)},
    {Py_tp_repr, reinterpret_cast<void*>(range_tp_repr)},
    {0, nullptr},
};

PyType_Spec kRangeSpec = {
    "pelnar_py.Range", sizeof(RangeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kRangeSlots};

// Creates the type on first use and keeps that reference in the cache for later calls. Callers get
// a borrowed pointer. A failed creation leaves the cache null with an exception set, so the next
// call tries again.
PyTypeObject* make_type(PyType_Spec* spec, PyTypeObject** cache) {
  if (*cache == nullptr) *cache = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  return *cache;
}

}  // namespace

PyTypeObject* pos_type() {
  static PyTypeObject* t = nullptr;
  return make_type(&kPosSpec, &t);
}

PyTypeObject* range_type() {
  static PyTypeObject* t = nullptr;
  return make_type(&kRangeSpec, &t);
}

// The allocation takes a reference to the heap type for the new instance, which free_instance()
// drops again. Returns null with an exception set if the type or the object cannot be made.
PyObject* new_pos(const TextPos& pos) {
  PyTypeObject* tp = pos_type();
  if (tp == nullptr) return nullptr;
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (o != nullptr) reinterpret_cast<PosObject*>(o)->pos = pos;
  return o;
}

// Stores both ends as plain values; the Pos objects are made later, when the attributes are read.
PyObject* new_range(const TextPos& start, const TextPos& end) {
  PyTypeObject* tp = range_type();
  if (tp == nullptr) return nullptr;
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (o != nullptr) {
    range_of(o)->start = start;
    range_of(o)->end = end;
  }
  return o;
}

}  // namespace pelnar::py
