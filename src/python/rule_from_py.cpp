/*
 * Converts Python mappings, dataclass instances, sequences, sets and scalars into the engine's
 * rule structures. A Reader walks the object recursively: fields of a known shape are converted
 * directly, while untagged ones are first copied into a DocumentValue and then given to the rules
 * reader. MappingView presents dicts, other mappings and dataclasses as one indexed list of
 * entries. Errors travel up as RuleReadFailure values. For the Raised kind the Python exception
 * must stay pending on the way, while raise_read_failure creates the exception for the other
 * kinds.
 */
#include "python/rule_from_py.h"

#include <array>
#include <vector>

#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"

namespace pelnar::py {
namespace {

using rules::DocumentEntry;
using rules::DocumentValue;
using rules::ReadError;
using rules::SerializableRule;
using Kind = RuleReadFailure::Kind;

// Nesting of values read in one call, direct and converted alike. It keeps
// the native stack bounded whatever the interpreter's recursion limit is set
// to, and turns a cyclic structure into a RecursionError.
constexpr int kMaxDepth = static_cast<int>(rules::kMaxYamlDepth);

// Use this only with a Python exception already pending: the failure carries no text, and the
// exception itself is the report.
Err<RuleReadFailure> raised() { return Err(RuleReadFailure{Kind::Raised, {}}); }
Err<RuleReadFailure> type_error(std::string m) { return Err(RuleReadFailure{Kind::Type, std::move(m)}); }
Err<RuleReadFailure> reader(ReadError e) { return Err(RuleReadFailure{Kind::Reader, std::move(e.text)}); }
Err<RuleReadFailure> reader(Err<ReadError> e) { return reader(std::move(e.error)); }


// Objects made once and kept for the life of the process.
struct Statics {
  PyObject* mapping = nullptr;   // collections.abc.Mapping
  PyObject* sequence = nullptr;  // collections.abc.Sequence
  PyObject* dataclass_fields = nullptr;
  PyObject* dict_name = nullptr;
  PyObject* two_pow_128 = nullptr;
  PyObject* minus_two_pow_127 = nullptr;
};

Statics* statics() {
  static Statics s;
  // mapping doubles as the ready flag and is therefore stored last. If a step below fails, nothing
  // has been stored and the next call starts over.
  if (s.mapping) return &s;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return nullptr;
  Ref mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
  Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  Ref fields = Ref::steal(PyUnicode_InternFromString("__dataclass_fields__"));
  Ref dict = Ref::steal(PyUnicode_InternFromString("__dict__"));
  // The limits for integers of 128 bits: 2^128 is the exclusive upper bound, and -2^127 below is
  // the inclusive lower one.
  Ref hi = Ref::steal(PyLong_FromString("340282366920938463463374607431768211456", nullptr, 10));
  Ref lo = Ref::steal(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10));
  if (!mapping || !sequence || !fields || !dict || !hi || !lo) return nullptr;
  // From here on nothing can fail, so ownership moves from the local handles to the static struct,
  // which does not release it.
  s.sequence = sequence.release();
  s.dataclass_fields = fields.release();
  s.dict_name = dict.release();
  s.two_pow_128 = hi.release();
  s.minus_two_pow_127 = lo.release();
  s.mapping = mapping.release();
  return &s;
}

// Falls back when the attribute is missing, is no str or has no UTF-8 form. It clears the error
// indicator in those cases, so it must not be called while an exception still has to be reported.
std::string attr_text(PyObject* obj, const char* attr, const char* fallback) {
  Ref v = Ref::steal(PyObject_GetAttrString(obj, attr));
  if (v && PyUnicode_Check(v.get())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(v.get(), &n);
    if (p) return std::string(p, static_cast<size_t>(n));
  }
  PyErr_Clear();
  return fallback;
}

std::string type_name(PyObject* obj) {
  return attr_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__", "<failed to extract type name>");
}

// "unexpected type: '{}' object is not an instance of '{}'".
Err<RuleReadFailure> unexpected(PyObject* obj, const char* wanted) {
  // None is named by its value and not by its type. Where a str is wanted, the text is "unexpected
  // type: 'None' is not an instance of 'str'".
  if (obj == Py_None) return type_error(std::string("unexpected type: 'None' is not an instance of '") + wanted + "'");
  return type_error("unexpected type: '" + type_name(obj) + "' object is not an instance of '" + wanted + "'");
}

Err<RuleReadFailure> unsupported(PyObject* obj) {
  return type_error("unsupported type " +
                    attr_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__", "unknown"));
}

// An instance test whose own failure is reported as unraisable and counts
// as "no".
bool is_instance_quiet(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) {
    // This call also clears the exception, so the reader can go on to test for other types.
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

bool is_exact_bool(PyObject* obj) { return Py_TYPE(obj) == &PyBool_Type; }
bool is_set(PyObject* obj) {
  return PyObject_TypeCheck(obj, &PySet_Type) || PyObject_TypeCheck(obj, &PyFrozenSet_Type);
}
bool is_bytes_like(PyObject* obj) { return PyBytes_Check(obj) || PyObject_TypeCheck(obj, &PyByteArray_Type); }

PyReadResult<std::string> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return raised();
  return std::string(p, static_cast<size_t>(n));
}

// The __dataclass_fields__ of `obj`, or null when it has none; a failing
// lookup counts as none.
Ref dataclass_fields(PyObject* obj, Statics* st) {
  // The dataclass decorator puts this attribute on the class, so the class object itself has it as
  // well as its instances.
  Ref f = Ref::steal(PyObject_GetAttr(obj, st->dataclass_fields));
  if (!f) PyErr_Clear();
  return f;
}

// A mapping opened for reading: its keys, and its values fetched on request.
class MappingView {
 public:
  Py_ssize_t size() const { return size_; }
  PyObject* key(Py_ssize_t i) const { return PyList_GetItem(keys_.get(), i); }  // borrowed

  // The value of entry i (a new reference). A dataclass field missing from
  // the instance's __dict__ raises KeyError.
  PyReadResult<Ref> value(Py_ssize_t i) const {
    // values_ runs parallel to keys_, so one index serves both lists.
    if (!dataclass_) return Ref::borrow(PyList_GetItem(values_.get(), i));
    PyObject* k = key(i);
    PyObject* v = PyDict_GetItemWithError(dict_.get(), k);
    if (v) return Ref::borrow(v);
    // A null result without an exception means that the key is absent. An exception raised by the
    // lookup itself is kept.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
    return raised();
  }

  // Visits an entry whose value the record skips: a dataclass still needs
  // the field in its __dict__.
  PyReadResult<Unit> skip(Py_ssize_t i) const {
    // The values of an ordinary mapping were already fetched by open(), so there is nothing left
    // to check.
    if (!dataclass_) return Unit{};
    PELNAR_TRY(value(i));
    return Unit{};
  }

  static PyReadResult<MappingView> open(PyObject* obj, Statics* st) {
    MappingView m;
    // Dataclass fields are looked up before the dict test, so a dict subclass that is also a
    // dataclass is read by its fields.
    if (Ref fields = dataclass_fields(obj, st)) {
      if (!PyDict_Check(fields.get())) return unexpected(fields.get(), "dict");
      m.dataclass_ = true;
      m.keys_ = Ref::steal(PyDict_Keys(fields.get()));
      if (!m.keys_) return raised();
      m.dict_ = Ref::steal(PyObject_GetAttr(obj, st->dict_name));
      if (!m.dict_) return raised();
      // A dataclass given as a class instead of an instance stops here, because the __dict__ of a
      // class is a mappingproxy and not a dict.
      if (!PyDict_Check(m.dict_.get())) return unexpected(m.dict_.get(), "dict");
      m.size_ = PyList_Size(m.keys_.get());
      return m;
    }
    // Dicts and their subclasses pass without the slower abstract-class test, which can run Python
    // code.
    if (!PyDict_Check(obj) && !is_instance_quiet(obj, st->mapping)) return unexpected(obj, "Mapping");
    // keys(), then values(), each taken whole into a list, then the length.
    Ref keys = Ref::steal(PyObject_CallMethod(obj, "keys", nullptr));
    if (!keys) return raised();
    // The list is a snapshot. Python code that runs during later conversions cannot shift the
    // pairing of keys and values by changing the mapping.
    m.keys_ = Ref::steal(PySequence_List(keys.get()));
    if (!m.keys_) return raised();
    Ref values = Ref::steal(PyObject_CallMethod(obj, "values", nullptr));
    if (!values) return raised();
    m.values_ = Ref::steal(PySequence_List(values.get()));
    if (!m.values_) return raised();
    Py_ssize_t len = PyObject_Size(obj);
    if (len < 0) return raised();
    Py_ssize_t nk = PyList_Size(m.keys_.get()), nv = PyList_Size(m.values_.get());
    // Entries are paired by index, so the counts must agree. A mapping whose length is 2 but whose
    // keys() yields 3 keys is refused with ValueError.
    if (nk != len || nv != len) {
      PyErr_Format(PyExc_ValueError,
                   "inconsistent mapping: its length is %zd but keys() gives %zd keys and values() %zd values",
                   len, nk, nv);
      return raised();
    }
    m.size_ = len;
    return m;
  }

 private:
  bool dataclass_ = false;
  Ref keys_;
  Ref values_;
  Ref dict_;
  Py_ssize_t size_ = 0;
};

constexpr size_t kNotFound = static_cast<size_t>(-1);

// The returned position tells callers which field they have, so the order of the name tables is
// part of their logic.
size_t find_name(std::span<const std::string_view> names, std::string_view s) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return kNotFound;
}

// What a record does with a key it does not know.
enum class UnknownKey { Skip, Reject };

// Reads the entries of a record whose keys are `names`: `on(idx, value)` for
// each known key, in the mapping's order. Keys must be `str`; a key given
// twice is an error. Returns which keys were seen.
template <size_t N, class F>
PyReadResult<std::array<bool, N>> read_fields(const MappingView& m, const std::array<std::string_view, N>& names,
                                              UnknownKey unknown, F&& on) {
  std::array<bool, N> seen{};
  for (Py_ssize_t i = 0; i < m.size(); ++i) {
    PyObject* k = m.key(i);
    if (!PyUnicode_Check(k)) return type_error("dict keys must have type str");
    auto name = utf8_of(k);
    if (!name) return Err(std::move(name).error());
    size_t idx = find_name(names, *name);
    if (idx == kNotFound) {
      // The first unknown key ends a strict read, before its value is looked at.
      if (unknown == UnknownKey::Reject) return reader(rules::err::unknown_field(*name, names));
      PELNAR_TRY(m.skip(i));
      continue;
    }
    // A plain dict of str cannot repeat a key, but keys() of a custom mapping can yield the same
    // name twice.
    if (seen[idx]) return reader(rules::err::duplicate_field(names[idx]));
    seen[idx] = true;
    auto v = m.value(i);
    if (!v) return Err(std::move(v).error());
    PELNAR_TRY(on(idx, v->get()));
  }
  // Whether a required key is missing is left to the caller, which tests its slot in this array.
  return seen;
}

// An `int` converted: its value, or the description of one that is wider
// than 64 bits but fits 128.
struct IntValue {
  // Holds the number only while wide is empty; otherwise it is a default value that must not be
  // used.
  DocumentValue value;
  std::string wide;  // non-empty: "integer `{}` as u128" / "... as i128"
};

class Reader {
 public:
  explicit Reader(Statics* st) : st_(st) {}

  PyReadResult<SerializableRule> rule(PyObject* obj);
  PyReadResult<rules::SerializableRuleCore> rule_core(PyObject* obj);
  PyReadResult<DocumentValue> buffer(PyObject* obj);

 private:
  class Depth {
   public:
    explicit Depth(Reader& r) : r_(r) {
      // Two limits apply: this reader's own count and the interpreter's recursion check. Either
      // failure leaves an exception set and ok_ false, so callers test the guard and return
      // raised().
      if (r_.depth_ >= kMaxDepth) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while reading a rule");
        return;
      }
      if (Py_EnterRecursiveCall(" while reading a rule")) return;
      ++r_.depth_;
      ok_ = true;
    }
    ~Depth() {
      // A guard that was refused took nothing, so it must give nothing back.
      if (ok_) {
        --r_.depth_;
        Py_LeaveRecursiveCall();
      }
    }
    explicit operator bool() const { return ok_; }

   private:
    Reader& r_;
    bool ok_ = false;
  };

  PyReadResult<Unit> rule_field(SerializableRule& rule, size_t idx, PyObject* v);
  PyReadResult<std::vector<SerializableRule>> rule_seq(PyObject* obj);
  PyReadResult<rules::Relation> relation(PyObject* obj);
  PyReadResult<rules::SerializableStopBy> stop_by(PyObject* obj);
  PyReadResult<rules::SerializableRange> range(PyObject* obj);
  PyReadResult<rules::SerializablePosition> position(PyObject* obj);
  PyReadResult<std::string> str(PyObject* obj);
  PyReadResult<IntValue> integer(PyObject* obj);
  PyReadResult<DocumentValue> buffer_mapping(PyObject* obj);
  PyReadResult<DocumentValue> buffer_sequence(PyObject* obj);
  PyReadResult<DocumentValue> buffer_set(PyObject* obj);
  template <class F>
  PyReadResult<Unit> each_item(PyObject* seq, F&& on);

  Statics* st_;
  // Shared by the methods that open a Depth guard, so a rule holding relations that hold rules
  // counts each of those levels.
  int depth_ = 0;
};

PyReadResult<std::string> Reader::str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return unexpected(obj, "str");
  return utf8_of(obj);
}

PyReadResult<uint64_t> to_u64(PyObject* obj) {
  // Accepts ints and objects with __index__; a float or None raises TypeError. A negative number
  // fails in the conversion below with OverflowError.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return raised();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error result equals the largest 64-bit value, so only a pending exception tells a failure
  // from that number.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<uint64_t>(v);
}

// Picks the narrowest width that holds the value: 255 gives 8 and 256 gives 16.
uint8_t unsigned_width(uint64_t v) {
  if (v <= 0xFF) return 8;
  if (v <= 0xFFFF) return 16;
  if (v <= 0xFFFFFFFFull) return 32;
  return 64;
}

// Tests lower bounds only, because integer() calls it for negative values alone: -128 gives 8 and
// -129 gives 16.
uint8_t signed_width(int64_t v) {
  if (v >= -128) return 8;
  if (v >= -32768) return 16;
  if (v >= -2147483648LL) return 32;
  return 64;
}

PyReadResult<IntValue> Reader::integer(PyObject* obj) {
  int overflow = 0;
  // A number outside the signed 64-bit range is reported through overflow (1 above, -1 below)
  // without an exception, so the three stages below can follow.
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return raised();
  if (overflow == 0) {
    // Non-negative numbers are stored as unsigned: 5 becomes unsigned of width 8, while -5 becomes
    // signed of width 8.
    if (v >= 0) return IntValue{DocumentValue::uinteger(static_cast<uint64_t>(v), unsigned_width(static_cast<uint64_t>(v))), {}};
    return IntValue{DocumentValue::sinteger(v, signed_width(v)), {}};
  }
  if (overflow > 0) {
    // Values from 2^63 to 2^64 - 1 overflow the signed read but fit here.
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return IntValue{DocumentValue::uinteger(u, 64), {}};
    // Only an overflow leads on to the 128-bit test; another exception is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return raised();
    PyErr_Clear();
  }
  // 2^64 passes this test and is described as "integer `18446744073709551616` as u128". 2^128
  // fails it and raises OverflowError.
  int fits = overflow > 0 ? PyObject_RichCompareBool(obj, st_->two_pow_128, Py_LT)
                          : PyObject_RichCompareBool(obj, st_->minus_two_pow_127, Py_GE);
  if (fits < 0) return raised();
  if (!fits) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return raised();
  }
  // Turns an int subclass, such as an enum member, into a plain int, so that str() gives digits
  // and not a name.
  Ref exact = Ref::steal(PyNumber_Long(obj));
  if (!exact) return raised();
  Ref text = Ref::steal(PyObject_Str(exact.get()));
  if (!text) return raised();
  auto digits = utf8_of(text.get());
  if (!digits) return Err(std::move(digits).error());
  return IntValue{{}, "integer `" + *digits + (overflow > 0 ? "` as u128" : "` as i128")};
}

template <class F>
PyReadResult<Unit> Reader::each_item(PyObject* seq, F&& on) {
  // The size is read once. If converting an item shrinks the sequence, a later fetch fails and
  // that exception is reported; items added meanwhile are not read.
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return raised();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return raised();
    PELNAR_TRY(on(item.get()));
  }
  return Unit{};
}

PyReadResult<DocumentValue> Reader::buffer_sequence(PyObject* obj) {
  std::vector<DocumentValue> items;
  PELNAR_TRY(each_item(obj, [&](PyObject* item) -> PyReadResult<Unit> {
    // The nesting depth is counted inside buffer(), so this method and its set and mapping
    // counterparts open no guard of their own.
    auto v = buffer(item);
    if (!v) return Err(std::move(v).error());
    items.push_back(std::move(*v));
    return Unit{};
  }));
  return DocumentValue::sequence(std::move(items));
}

// Sets cannot be indexed, so they are read through an iterator. The resulting sequence has the
// set's iteration order, which should not be relied on.
PyReadResult<DocumentValue> Reader::buffer_set(PyObject* obj) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return raised();
  std::vector<DocumentValue> items;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    auto v = buffer(item.get());
    if (!v) return Err(std::move(v).error());
    items.push_back(std::move(*v));
  }
  // The iterator returns null both at its end and on an error; only a pending exception tells them
  // apart.
  if (PyErr_Occurred()) return raised();
  return DocumentValue::sequence(std::move(items));
}

PyReadResult<DocumentValue> Reader::buffer_mapping(PyObject* obj) {
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  std::vector<DocumentEntry> entries;
  entries.reserve(static_cast<size_t>(m->size()));
  for (Py_ssize_t i = 0; i < m->size(); ++i) {
    // Keys are converted like values and may be of another type than str. Repeated keys are kept
    // as separate entries for the later reader to judge.
    auto k = buffer(m->key(i));
    if (!k) return Err(std::move(k).error());
    auto val = m->value(i);
    if (!val) return Err(std::move(val).error());
    auto v = buffer(val->get());
    if (!v) return Err(std::move(v).error());
    entries.push_back(DocumentEntry{std::move(*k), std::move(*v)});
  }
  return DocumentValue::mapping(std::move(entries));
}

PyReadResult<DocumentValue> Reader::buffer(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  if (obj == Py_None) return DocumentValue::null();
  // Must come before the int test, because bool is a subclass of int and True would otherwise be
  // read as 1.
  if (is_exact_bool(obj)) return DocumentValue::boolean(obj == Py_True);
  if (PyLong_Check(obj)) {
    auto i = integer(obj);
    if (!i) return Err(std::move(i).error());
    // A document value holds at most 64 bits, so wider integers are refused with their
    // description.
    if (!i->wide.empty()) return reader(rules::err::invalid_type(i->wide, "any value"));
    return std::move(i->value);
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) return buffer_sequence(obj);
  if (PyDict_Check(obj)) return buffer_mapping(obj);
  // Must come before the Sequence test below, since a str is also a Sequence and would be split
  // into characters. The same holds for bytes.
  if (PyUnicode_Check(obj)) {
    auto s = utf8_of(obj);
    if (!s) return Err(std::move(s).error());
    return DocumentValue::string(std::move(*s));
  }
  if (PyBytes_Check(obj)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return raised();
    // The length is passed explicitly, so zero bytes inside the data are kept.
    return DocumentValue::bytes(std::string(p, static_cast<size_t>(n)));
  }
  if (PyObject_TypeCheck(obj, &PyByteArray_Type)) {
    const char* p = PyByteArray_AsString(obj);
    Py_ssize_t n = PyByteArray_Size(obj);
    if (!p || n < 0) return raised();
    return DocumentValue::bytes(std::string(p, static_cast<size_t>(n)));
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return raised();
    return DocumentValue::floating(d);
  }
  if (is_set(obj)) return buffer_set(obj);
  // The abstract tests come last because they can run Python code. Their order decides mixed
  // cases: a dataclass that is also a Sequence is read here as a sequence and not by its fields.
  if (is_instance_quiet(obj, st_->sequence)) return buffer_sequence(obj);
  if (is_instance_quiet(obj, st_->mapping)) return buffer_mapping(obj);
  if (dataclass_fields(obj, st_)) return buffer_mapping(obj);
  return unsupported(obj);
}

PyReadResult<SerializableRule> Reader::rule(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  SerializableRule out;
  // Rule keys are strict: an unknown key is an error here, unlike in ranges, positions and the
  // rule core. A mapping without entries passes and leaves the rule as constructed.
  PELNAR_TRY(read_fields(*m, rules::kRuleKeys, UnknownKey::Reject,
                            [&](size_t idx, PyObject* v) { return rule_field(out, idx, v); }));
  return out;
}

PyReadResult<Unit> Reader::rule_field(SerializableRule& rule, size_t idx, PyObject* v) {
  // Applies to each rule key, so a key set to None is an error and not the same as leaving it out.
  if (v == Py_None) return reader(rules::err::maybe_null());
  // Values read through a buffer: the untagged kinds.
  if (idx == 0 || idx == 3 || idx == 12) {
    // These values can take more than one shape, so they are copied as a whole first, and the
    // shared rules reader then decides which shape fits.
    auto b = buffer(v);
    if (!b) return Err(std::move(b).error());
    auto r = rules::read_rule_field(rule, idx, *b);
    if (!r) return reader(std::move(r).error());
    return Unit{};
  }
  switch (idx) {
    case 1:
    case 2: {
      // No conversion is attempted: a number given for one of these keys is a type error.
      auto s = str(v);
      if (!s) return Err(std::move(s).error());
      (idx == 1 ? rule.kind : rule.regex).set(std::move(*s));
      return Unit{};
    }
    case 4: {
      auto r = range(v);
      if (!r) return Err(std::move(r).error());
      rule.range.set(*r);
      return Unit{};
    }
    case 5:
    case 6:
    case 7:
    case 8: {
      auto r = relation(v);
      if (!r) return Err(std::move(r).error());
      // The order must match the key indexes 5 to 8: index 7 minus 5 gives slot 2, which is
      // precedes.
      rules::Maybe<rules::Box<rules::Relation>>* slots[] = {&rule.inside, &rule.has, &rule.precedes,
                                                               &rule.follows};
      slots[idx - 5]->set(rules::Box<rules::Relation>(std::move(*r)));
      return Unit{};
    }
    case 9:
    case 10: {
      auto l = rule_seq(v);
      if (!l) return Err(std::move(l).error());
      (idx == 9 ? rule.all : rule.any).set(std::move(*l));
      return Unit{};
    }
    case 11: {
      // The parameter named rule hides the method of that name, hence the explicit this.
      auto r = this->rule(v);
      if (!r) return Err(std::move(r).error());
      rule.not_.set(rules::Box<SerializableRule>(std::move(*r)));
      return Unit{};
    }
  }
  // A key added to rules::kRuleKeys also needs a case above, because an index without one ends
  // here as a success.
  return Unit{};
}

PyReadResult<std::vector<SerializableRule>> Reader::rule_seq(PyObject* obj) {
  std::vector<SerializableRule> out;
  auto add = [&](PyObject* item) -> PyReadResult<Unit> {
    auto r = rule(item);
    if (!r) return Err(std::move(r).error());
    out.push_back(std::move(*r));
    return Unit{};
  };
  // A str also counts as a Sequence. The text "abc" therefore gets past this test and fails at its
  // first character, which is not a Mapping.
  if (PyList_Check(obj) || PyTuple_Check(obj) || is_instance_quiet(obj, st_->sequence)) {
    PELNAR_TRY(each_item(obj, add));
    return out;
  }
  // Sets are not Sequences, so they need their own branch; the rules then follow the set's
  // iteration order.
  if (is_set(obj)) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return raised();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) PELNAR_TRY(add(item.get()));
    if (PyErr_Occurred()) return raised();
    return out;
  }
  return unexpected(obj, "Sequence");
}

PyReadResult<rules::Relation> Reader::relation(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  rules::Relation rel;
  bool have_stop = false, have_field = false;
  // A relation mixes its own keys, stopBy and field, with those of a rule. The others are gathered
  // here instead of being rejected, which is why read_fields is not used.
  std::vector<DocumentEntry> kept;
  for (Py_ssize_t i = 0; i < m->size(); ++i) {
    PyObject* k = m->key(i);
    if (!PyUnicode_Check(k)) return type_error("dict keys must have type str");
    auto name = utf8_of(k);
    if (!name) return Err(std::move(name).error());
    // Fetched before the name is examined, so a dataclass field missing from the instance raises
    // KeyError whatever its name is.
    auto v = m->value(i);
    if (!v) return Err(std::move(v).error());
    if (*name == "stopBy") {
      if (have_stop) return reader(rules::err::duplicate_field("stopBy"));
      have_stop = true;
      auto s = stop_by(v->get());
      if (!s) return Err(std::move(s).error());
      rel.stop_by = std::move(*s);
    } else if (*name == "field") {
      if (have_field) return reader(rules::err::duplicate_field("field"));
      have_field = true;
      // None means the same as leaving the key out, but it still counts as given when a second
      // "field" appears.
      if (v->get() != Py_None) {
        auto s = str(v->get());
        if (!s) return Err(std::move(s).error());
        rel.field = std::move(*s);
      }
    } else {
      auto b = buffer(v->get());
      if (!b) return Err(std::move(b).error());
      kept.push_back(DocumentEntry{DocumentValue::string(std::move(*name)), std::move(*b)});
    }
  }
  std::vector<rules::EntryRef> refs;
  refs.reserve(kept.size());
  // The references point into kept, so they are taken in a separate loop once it has stopped
  // growing; an earlier pointer could be invalidated by reallocation.
  for (const DocumentEntry& e : kept) refs.push_back({&e.key, &e.value});
  // Unknown or invalid rule keys among the gathered entries are the business of this reader, not
  // of the loop above.
  auto r = rules::read_flattened_rule(refs);
  if (!r) return reader(std::move(r).error());
  rel.rule = std::move(*r);
  return rel;
}

PyReadResult<rules::SerializableStopBy> Reader::stop_by(PyObject* obj) {
  static constexpr std::string_view kExpect = "`neighbor`, `end` or a rule object";
  // Kinds that cannot be a stop condition are named in the error, so the tests below follow the
  // same order as buffer(): bool before int, and str before Sequence.
  auto kind_error = [](std::string found) { return reader(rules::err::invalid_type(found, kExpect)); };
  auto as_rule = [&]() -> PyReadResult<rules::SerializableStopBy> {
    // Counts the nesting through rule(), so stop_by() needs no guard of its own.
    auto r = rule(obj);
    if (!r) return Err(std::move(r).error());
    return rules::SerializableStopBy::rule(std::move(*r));
  };
  if (obj == Py_None) return kind_error("unit value");
  if (is_exact_bool(obj)) return kind_error(obj == Py_True ? "boolean `true`" : "boolean `false`");
  if (PyLong_Check(obj)) {
    auto i = integer(obj);
    if (!i) return Err(std::move(i).error());
    // A number wider than 64 bits has no document value, so its own description is used.
    return kind_error(i->wide.empty() ? rules::describe(i->value) : i->wide);
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) return kind_error("sequence");
  if (PyDict_Check(obj)) return as_rule();
  if (PyUnicode_Check(obj)) {
    auto s = utf8_of(obj);
    if (!s) return Err(std::move(s).error());
    if (*s == "neighbor") return rules::SerializableStopBy::neighbor();
    if (*s == "end") return rules::SerializableStopBy::end();
    // The text "until" gives "unknown variant `until`, expected `neighbor`, `end` or a rule
    // object".
    return reader(ReadError{"unknown variant `" + *s + "`, expected " + std::string(kExpect)});
  }
  if (is_bytes_like(obj)) return kind_error("byte array");
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return raised();
    return kind_error(rules::describe(DocumentValue::floating(d)));
  }
  if (is_set(obj)) return kind_error("sequence");
  if (is_instance_quiet(obj, st_->sequence)) return kind_error("sequence");
  if (is_instance_quiet(obj, st_->mapping)) return as_rule();
  if (dataclass_fields(obj, st_)) return as_rule();
  return unsupported(obj);
}

PyReadResult<rules::SerializablePosition> Reader::position(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  rules::SerializablePosition p;
  static constexpr std::array<std::string_view, 2> kKeys = {"line", "column"};
  auto seen = read_fields(*m, kKeys, UnknownKey::Skip, [&](size_t idx, PyObject* v) -> PyReadResult<Unit> {
    // Only the column may be None, which leaves it unset. None given for the line goes on to
    // to_u64() and raises TypeError.
    if (idx == 1 && v == Py_None) return Unit{};
    auto n = to_u64(v);
    if (!n) return Err(std::move(n).error());
    if (idx == 0) p.line = *n;
    else p.column = *n;
    return Unit{};
  });
  if (!seen) return Err(std::move(seen).error());
  // The line is required, while a missing column is accepted.
  if (!(*seen)[0]) return reader(rules::err::missing_field("line"));
  return p;
}

PyReadResult<rules::SerializableRange> Reader::range(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  rules::SerializableRange r;
  static constexpr std::array<std::string_view, 2> kKeys = {"start", "end"};
  auto seen = read_fields(*m, kKeys, UnknownKey::Skip, [&](size_t idx, PyObject* v) -> PyReadResult<Unit> {
    // Either end may come first in the mapping, since the index and not the order of arrival
    // selects the target.
    auto p = position(v);
    if (!p) return Err(std::move(p).error());
    (idx == 0 ? r.start : r.end) = *p;
    return Unit{};
  });
  if (!seen) return Err(std::move(seen).error());
  // If both ends are missing, the start is the one reported.
  if (!(*seen)[0]) return reader(rules::err::missing_field("start"));
  if (!(*seen)[1]) return reader(rules::err::missing_field("end"));
  return r;
}

PyReadResult<rules::SerializableRuleCore> Reader::rule_core(PyObject* obj) {
  Depth depth(*this);
  if (!depth) return raised();
  auto m = MappingView::open(obj, st_);
  if (!m) return Err(std::move(m).error());
  rules::SerializableRuleCore core;
  auto seen = read_fields(*m, rules::kRuleCoreKeys, UnknownKey::Skip,
                          [&](size_t idx, PyObject* val) -> PyReadResult<Unit> {
    if (idx == 0) {
      // No None test comes before this, so a rule of None fails as not being a Mapping.
      auto r = rule(val);
      if (!r) return Err(std::move(r).error());
      core.rule = std::move(*r);
      return Unit{};
    }
    // For the other keys None counts as leaving them out.
    if (val == Py_None) return Unit{};
    // The value is itself a mapping from names to entries, which is one more level of nesting
    // below the core.
    Depth inner(*this);
    if (!inner) return raised();
    auto names = MappingView::open(val, st_);
    if (!names) return Err(std::move(names).error());
    if (idx == 3) {
      std::unordered_map<std::string, rules::Transformation> out;
      for (Py_ssize_t j = 0; j < names->size(); ++j) {
        auto key = str(names->key(j));
        if (!key) return Err(std::move(key).error());
        auto tv = names->value(j);
        if (!tv) return Err(std::move(tv).error());
        auto b = buffer(tv->get());
        if (!b) return Err(std::move(b).error());
        // The shape of a transformation is checked by the rules reader on the copied document
        // value.
        auto t = rules::read_transformation(*b);
        if (!t) return reader(std::move(t).error());
        // If a custom mapping yields a name twice, the later entry replaces the earlier one; the
        // record keys, in contrast, report duplicates.
        out.insert_or_assign(std::move(*key), std::move(*t));
      }
      core.transform = std::move(out);
    } else {
      // Constraints and utils have the same shape, a rule under each name, so one loop reads both
      // and the index picks the target.
      std::unordered_map<std::string, SerializableRule> out;
      for (Py_ssize_t j = 0; j < names->size(); ++j) {
        auto key = str(names->key(j));
        if (!key) return Err(std::move(key).error());
        auto rv = names->value(j);
        if (!rv) return Err(std::move(rv).error());
        auto r = rule(rv->get());
        if (!r) return Err(std::move(r).error());
        out.insert_or_assign(std::move(*key), std::move(*r));
      }
      (idx == 1 ? core.constraints : core.utils) = std::move(out);
    }
    return Unit{};
  });
  if (!seen) return Err(std::move(seen).error());
  if (!(*seen)[0]) return reader(rules::err::missing_field("rule"));
  return core;
}

}  // namespace

PyReadResult<rules::SerializableRule> rule_from_py(PyObject* obj) {
  Statics* st = statics();
  if (!st) return raised();
  // A new Reader per call starts the depth count at zero.
  return Reader(st).rule(obj);
}

PyReadResult<rules::SerializableRuleCore> rule_core_from_py(PyObject* obj) {
  Statics* st = statics();
  if (!st) return raised();
  return Reader(st).rule_core(obj);
}

PyReadResult<rules::DocumentValue> document_from_py(PyObject* obj) {
  Statics* st = statics();
  if (!st) return raised();
  // Gives the untyped copy of the object, without checking it against the keys of a rule.
  return Reader(st).buffer(obj);
}

void raise_read_failure(const RuleReadFailure& failure) {
  switch (failure.kind) {
    case Kind::Raised:
      // Returning null to the interpreter without an exception is an error in itself, so one is
      // supplied if it was lost.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "rule reading failed without an exception");
      return;
    case Kind::Type:
    case Kind::Reader: {
      Ref text = Ref::steal(PyUnicode_DecodeUTF8(failure.message().data(),
                                                 static_cast<Py_ssize_t>(failure.message().size()), "replace"));
      // If the decoding fails, its own exception is already set and is the one reported.
      if (!text) return;
      // A wrong Python type becomes TypeError, while a complaint of the rules reader becomes a
      // plain Exception.
      PyErr_SetObject(failure.kind == Kind::Type ? PyExc_TypeError : PyExc_Exception, text.get());
      return;
    }
  }
}

}  // namespace pelnar::py
