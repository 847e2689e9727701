/*
 * Turns the record of a substring, replace, convert or rewrite transform into a typed Trans, or
 * into an error that says what did not fit. gather_fields first sorts a map or a three-element
 * sequence into three pointers in field order, and read_trans_record then reads those through the
 * small typed readers. check_transformation runs that reading just to learn whether it succeeds;
 * trans_of runs it again and keeps the result. The tables of names and required fields share one
 * index, the numeric value of TransKind.
 */
#include "rules/reader/transform_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rules/reader/rule_reader.h"
#include "rules/transform/transform_string.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

using K = DocumentValue::Kind;

ReadResult<std::string> read_text(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return *t;
  return err::invalid_type(describe(v), "a string");
}

ReadResult<std::optional<std::string>> read_opt_text(const DocumentValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return Err(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

// Null gives an unset optional. An integer outside the 32-bit range is an invalid value, while
// another kind is an invalid type: 2147483647 reads, 2147483648 fails as a value, and a text fails
// as a type.
ReadResult<std::optional<int32_t>> read_opt_i32(const DocumentValue& v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  switch (v.kind()) {
    case K::Null:
      return std::optional<int32_t>();
    case K::UInt:
      if (v.as_uint() <= static_cast<uint64_t>(hi)) return std::optional<int32_t>(static_cast<int32_t>(v.as_uint()));
      return err::invalid_value(describe(v), "i32");
    case K::Int:
      if (v.as_int() >= lo && v.as_int() <= hi) return std::optional<int32_t>(static_cast<int32_t>(v.as_int()));
      return err::invalid_value(describe(v), "i32");
    default:
      return err::invalid_type(describe(v), "i32");
  }
}

// A name of `names`: a byte string names it like a text does.
ReadResult<size_t> read_enum(const DocumentValue& v, std::span<const std::string_view> names) {
  if (v.kind() != K::Bytes) return read_name_enum(v, names);
  // The bytes are compared as they are; they are made valid UTF-8 just for the error text, which
  // has to be printable.
  const std::string& name = v.text();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return err::unknown_variant(utf8::to_valid(name), names);
}

// The index of the name is cast straight to the enum, so kSeparatorNames must list the names in
// the order of the Separator enumerators.
ReadResult<Separator> read_separator(const DocumentValue& v) {
  auto i = read_enum(v, kSeparatorNames);
  if (!i) return Err(std::move(i).error());
  return static_cast<Separator>(*i);
}

// Rows here and in the two tables below are picked by the value of TransKind, so a new or
// reordered kind must change all three alike. Columns of the field tables are the positions f[0]
// to f[2] in read_trans_record.
constexpr std::array<std::string_view, 4> kRecordNames = {"Substring", "Replace", "Convert", "Rewrite"};
constexpr std::array<std::array<std::string_view, 3>, 4> kFieldNames = {{
    {"source", "startChar", "endChar"},
    {"source", "replace", "by"},
    {"source", "toCase", "separatedBy"},
    {"source", "rewriters", "joinBy"},
}};
// Required fields per kind, in field order.
constexpr std::array<std::array<bool, 3>, 4> kRequired = {{
    {true, false, false},
    {true, true, true},
    {true, true, false},
    {true, true, false},
}};

// The three field values of a record in field order; null pointers for
// fields not given in map form.
ReadResult<std::array<const DocumentValue*, 3>> gather_fields(size_t kind, const DocumentValue& v) {
  std::array<const DocumentValue*, 3> fields{};
  const auto& names = kFieldNames[kind];
  std::string record = "struct " + std::string(kRecordNames[kind]);
  if (v.is_map()) {
    for (const DocumentEntry& e : v.entries()) {
      FieldKey k = classify_field_key(e.key);
      // One past the last field means "no match"; a key that leaves idx at this value is skipped
      // below.
      size_t idx = names.size();
      switch (k.kind) {
        case FieldKey::Kind::Invalid:
          return err::invalid_type(describe(e.key), "field identifier");
        case FieldKey::Kind::Name:
          for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == k.name) idx = i;
          break;
        case FieldKey::Kind::Index:
          if (k.index < names.size()) idx = static_cast<size_t>(k.index);
          break;
      }
      if (idx == names.size()) continue;  // not a field of this record: skipped
      // A field may be keyed by name or by index, and both land in the same slot, so `source`
      // together with index 0 is a duplicate. A field given as null also fills its slot, because
      // the pointer goes to the entry's value.
      if (fields[idx]) return err::duplicate_field(names[idx]);
      // The pointers refer into `v`, which must outlive the returned array.
      fields[idx] = &e.value;
    }
    // Checked after the whole map is walked, so a bad or repeated key is reported before a missing
    // field. A required field given as null passes here and fails later in its own reader.
    for (size_t i = 0; i < names.size(); ++i)
      if (kRequired[kind][i] && !fields[i]) return err::missing_field(names[i]);
    return fields;
  }
  // The sequence form needs all three elements, optional ones included; null in an optional place
  // leaves it unset.
  if (v.is_seq()) {
    size_t n = v.items().size();
    if (n < 3) return err::invalid_length(n, record + " with 3 elements");
    if (n > 3) return err::invalid_length(n, err::elements_in_sequence(3));
    for (size_t i = 0; i < 3; ++i) fields[i] = &v.items()[i];
    return fields;
  }
  return err::invalid_type(describe(v), record);
}

}  // namespace

ReadResult<Trans<std::string>> read_trans_record(TransKind kind, const DocumentValue& record) {
  const size_t k = static_cast<size_t>(kind);
  auto gathered = gather_fields(k, record);
  if (!gathered) return Err(std::move(gathered).error());
  const auto& f = *gathered;
  // Fields are read in field order; the first failure ends the reading.
  auto source = read_text(*f[0]);
  if (!source) return Err(std::move(source).error());
  // Lets an absent optional field and one written as null take the same path through the readers.
  static const DocumentValue kNull;
  auto opt = [&](size_t i) -> const DocumentValue& { return f[i] ? *f[i] : kNull; };

  switch (kind) {
    case TransKind::Substring: {
      auto start = read_opt_i32(opt(1));
      if (!start) return Err(std::move(start).error());
      auto end = read_opt_i32(opt(2));
      if (!end) return Err(std::move(end).error());
      return Trans<std::string>(Substring<std::string>{std::move(*source), *start, *end});
    }
    case TransKind::Replace: {
      auto pattern = read_text(*f[1]);
      if (!pattern) return Err(std::move(pattern).error());
      std::string error;
      // Compiled before `by` is read, so when both are bad the pattern's error is the one
      // reported.
      auto re = compile_replace_regex(*pattern, &error);
      if (!re) return Err(ReadError{std::move(error)});
      auto by = read_text(*f[2]);
      if (!by) return Err(std::move(by).error());
      return Trans<std::string>(Replace<std::string>{std::move(*source), std::move(re), std::move(*by)});
    }
    case TransKind::Convert: {
      auto to_case = read_enum(*f[1], kStringCaseNames);
      if (!to_case) return Err(std::move(to_case).error());
      Convert<std::string> rec{std::move(*source), static_cast<StringCase>(*to_case), std::nullopt};
      if (!opt(2).is_null()) {
        auto seps = read_list<Separator>(opt(2), read_separator);
        if (!seps) return Err(std::move(seps).error());
        rec.separated_by = std::move(*seps);
      }
      return Trans<std::string>(std::move(rec));
    }
    case TransKind::Rewrite: {
      auto ids = read_list<std::string>(*f[1], read_text);
      if (!ids) return Err(std::move(ids).error());
      auto join = read_opt_text(opt(2));
      if (!join) return Err(std::move(join).error());
      return Trans<std::string>(Rewrite<std::string>{std::move(*source), std::move(*ids), std::move(*join)});
    }
  }
  return err::invalid_type(describe(record), "a transform record");
}

// The record is read in full, including the compiling of a replace pattern, and both the result
// and the detailed error are dropped.
ReadResult<Unit> check_transformation(const Transformation& t) {
  if (const auto* rec = std::get_if<TransformRecord>(&t)) {
    if (!read_trans_record(rec->kind, rec->record).ok()) return err::untagged("Transformation");
  }
  return Unit{};
}

Result<Trans<std::string>, TransformError> trans_of(const Transformation& t) {
  if (const auto* s = std::get_if<std::string>(&t)) {
    auto parsed = parse_trans_string(*s);
    if (!parsed) return Err(TransformError::from_parse(std::move(parsed).error()));
    return std::move(*parsed);
  }
  // std::get throws on any other alternative, so this relies on a Transformation being either a
  // string or a TransformRecord.
  const auto& rec = std::get<TransformRecord>(t);
  auto read = read_trans_record(rec.kind, rec.record);
  if (!read) return Err(TransformError::invalid_record(std::move(read).error().message()));
  return std::move(*read);
}

}  // namespace pelnar::rules
