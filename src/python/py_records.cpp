/*
 * Walks a record through rec::write_fields into a sink that builds one Python dict, and repeats
 * this over a vector to get a list of dicts. A failed Python call sets a sticky flag in the sink,
 * later callbacks return early, and an empty Ref travels up to record_to_py, which swaps the
 * pending exception for a RuntimeError. answer_to_py pairs such a list with the outcome name, or
 * raises the failure text instead. The templates are defined here and not in the header, so
 * callers link against the explicit instantiations at the end.
 */
#include "python/py_records.h"

#include <string>

#include "python/py_util.h"

namespace pelnar::py {
namespace {

namespace rec = index::records;

// Builds the dicts of one record or of a list of records. The first failed
// Python call stops all further work; finish() then turns the pending
// exception into the serialize failure.
class DictSink final : public rec::FieldSink {
 public:
  // Starts a new top-level dict.
  bool begin_record() {
    // The flag is not reset between records, so a sink that failed once refuses each later record.
    if (failed_) return false;
    root_ = Ref::steal(PyDict_New());
    return check(static_cast<bool>(root_));
  }
  Ref take_record() { return std::move(root_); }
  bool failed() const { return failed_; }

  void text(std::string_view k, std::string_view v) override {
    put(k, Ref::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
  }
  void null(std::string_view k) override { put(k, Ref::borrow(Py_None)); }
  void uint(std::string_view k, uint64_t v) override { put(k, Ref::steal(PyLong_FromUnsignedLongLong(v))); }
  void boolean(std::string_view k, bool v) override { put(k, Ref::borrow(v ? Py_True : Py_False)); }
  void real(std::string_view k, float v) override { put(k, Ref::steal(PyFloat_FromDouble(v))); }
  void pair(std::string_view k, uint32_t a, uint32_t b) override {
    if (failed_) return;
    Ref first = Ref::steal(PyLong_FromUnsignedLong(a));
    // Created only if the first number succeeded, so no Python call runs with an exception
    // pending; the empty Ref then makes put() record the failure.
    Ref second = first ? Ref::steal(PyLong_FromUnsignedLong(b)) : Ref();
    put(k, second ? Ref::steal(PyTuple_Pack(2, first.get(), second.get())) : Ref());
  }
  void begin_list(std::string_view k) override {
    if (failed_) return;
    // Keeps its own copy of the key, since end_list() needs it after the caller's view may have
    // expired. There is one slot for a list, so lists cannot nest.
    list_key_ = std::string(k);
    list_ = Ref::steal(PyList_New(0));
    check(static_cast<bool>(list_));
  }
  void begin_item() override {
    if (failed_) return;
    item_ = Ref::steal(PyDict_New());
    // While this is set, put() writes into the item's dict instead of the record's.
    in_item_ = check(static_cast<bool>(item_));
  }
  void end_item() override {
    in_item_ = false;
    if (failed_) return;
    // The list takes its own reference, so dropping item_ afterwards leaves the list as owner.
    check(PyList_Append(list_.get(), item_.get()) == 0);
    item_ = Ref();
  }
  void end_list() override {
    if (failed_) return;
    Ref list = std::move(list_);
    put(list_key_, std::move(list));
  }

 private:
  bool check(bool ok) {
    if (!ok) failed_ = true;
    return ok;
  }
  // An empty value means that the call creating it failed with an exception pending; that
  // exception must stay set for serialize_failure().
  void put(std::string_view k, Ref value) {
    if (failed_ || !check(static_cast<bool>(value))) return;
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
    if (!check(static_cast<bool>(key))) return;
    PyObject* target = in_item_ ? item_.get() : root_.get();
    check(PyDict_SetItem(target, key.get(), value.get()) == 0);
  }

  Ref root_, list_, item_;
  std::string list_key_;
  bool in_item_ = false;
  bool failed_ = false;
};

// Replaces the pending exception with RuntimeError "serialize record: {}".
Ref serialize_failure() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the error indicator, which str() below needs; the three references now belong
  // to this function.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string message = "serialize record: ";
  if (v) {
    Ref text = Ref::steal(PyObject_Str(v.get()));
    Py_ssize_t len = 0;
    const char* p = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    if (p != nullptr) message.append(p, static_cast<size_t>(len));
    // The str() or UTF-8 step may itself have failed; the message then stays at the bare prefix.
    PyErr_Clear();
  }
  raise_failure(message);
  return {};
}

template <class R>
Ref one(DictSink& sink, const R& record) {
  if (!sink.begin_record()) return {};
  rec::write_fields(record, sink);
  if (sink.failed()) return {};
  return sink.take_record();
}

template <class R>
Ref list_of(DictSink& sink, const std::vector<R>& records) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const R& r : records) {
    Ref d = one(sink, r);
    // The list adds a reference of its own. On failure the partly filled list is released with its
    // Ref.
    if (!d || PyList_Append(list.get(), d.get()) < 0) return {};
  }
  return list;
}

}  // namespace

template <class R>
Ref record_to_py(const R& record) {
  DictSink sink;
  Ref out = one(sink, record);
  return out ? std::move(out) : serialize_failure();
}

template <class R>
Ref record_to_py(const std::vector<R>& records) {
  DictSink sink;
  Ref out = list_of(sink, records);
  return out ? std::move(out) : serialize_failure();
}

template <class Hit>
Ref answer_to_py(const rec::SelectorAnswerOf<Hit>& answer) {
  using A = rec::SelectorAnswerOf<Hit>;
  // Tested first because a failed answer has no records to convert.
  if (const auto* failed = std::get_if<typename A::Failed>(&answer.value)) {
    raise_failure(failed->text);
    return {};
  }
  Ref records;
  if (const auto* amb = std::get_if<typename A::Ambiguous>(&answer.value)) {
    records = record_to_py(amb->candidates);
  } else if (const auto* hits = std::get_if<typename A::Hits>(&answer.value)) {
    records = record_to_py(hits->records);
  } else {
    // An answer with neither candidates nor hits gives an empty list, so "records" is present in
    // each returned dict.
    records = Ref::steal(PyList_New(0));
  }
  if (!records) return {};
  const std::string_view outcome = rec::outcome_name(answer);
  Ref d = Ref::steal(PyDict_New());
  Ref name = d ? Ref::steal(PyUnicode_FromStringAndSize(outcome.data(), static_cast<Py_ssize_t>(outcome.size())))
               : Ref();
  if (!name || PyDict_SetItemString(d.get(), "outcome", name.get()) < 0 ||
      PyDict_SetItemString(d.get(), "records", records.get()) < 0) {
    return {};
  }
  return d;
}

// A new record type needs its lines here, or code that converts it will not link.
template Ref record_to_py(const rec::NodeRecord&);
template Ref record_to_py(const rec::SearchHitRecord&);
template Ref record_to_py(const rec::RelatedRecord&);
template Ref record_to_py(const rec::ReachRecord&);
template Ref record_to_py(const rec::EvidenceRecord&);
template Ref record_to_py(const std::vector<rec::NodeRecord>&);
template Ref record_to_py(const std::vector<rec::SearchHitRecord>&);
template Ref record_to_py(const std::vector<rec::RelatedRecord>&);
template Ref record_to_py(const std::vector<rec::ReachRecord>&);
template Ref record_to_py(const std::vector<rec::EvidenceRecord>&);
template Ref answer_to_py(const rec::SelectorAnswer&);
template Ref answer_to_py(const rec::ReachAnswer&);

}  // namespace pelnar::py
