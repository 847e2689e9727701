// Readers of the rule language from buffered document values. YAML
// documents are read entirely through them; the Python source reads the
// records it reads directly itself and hands every buffered part here.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "rules/reader/document_value.h"
#include "rules/reader/read_error.h"
#include "rules/reader/serializable_rule.h"

namespace pelnar::rules {

// One entry of a mapping that an enclosing record set aside for a flattened
// record, borrowed from a buffered value.
struct EntryRef {
  const DocumentValue* key;
  const DocumentValue* value;
};

// A rule in map form (strict, the thirteen keys) or sequence form.
ReadResult<SerializableRule> read_rule(const DocumentValue& v);

// The value of one rule key (position in kRuleKeys), given the key's value;
// a null value fails with "Maybe field cannot be null.".
ReadResult<Unit> read_rule_field(SerializableRule& rule, size_t index, const DocumentValue& v);

// The flattened rule of a relation: takes, in order, every entry whose key is
// text naming one of the thirteen keys; other entries are left alone.
ReadResult<SerializableRule> read_flattened_rule(std::span<const EntryRef> entries);

ReadResult<Relation> read_relation(const DocumentValue& v);
ReadResult<SerializableStopBy> read_stop_by(const DocumentValue& v);
ReadResult<PatternStyle> read_pattern(const DocumentValue& v);
ReadResult<Strictness> read_strictness(const DocumentValue& v);
ReadResult<NthChildSimple> read_nth_child_simple(const DocumentValue& v);
ReadResult<SerializableNthChild> read_nth_child(const DocumentValue& v);
ReadResult<SerializablePosition> read_position(const DocumentValue& v);
ReadResult<SerializableRange> read_range(const DocumentValue& v);
ReadResult<SerializableMatches> read_matches(const DocumentValue& v);
ReadResult<Transformation> read_transformation(const DocumentValue& v);

// A rule core flattened into an enclosing record's map: claims the entries
// keyed `rule`, `constraints`, `utils` and `transform` and removes them from
// `entries`; the rest stays, in order, for the enclosing record.
ReadResult<SerializableRuleCore> read_flattened_rule_core(std::vector<EntryRef>& entries);

// A rule core read out of a whole mapping whose other keys are skipped: the
// entries of `v` (which must be a map) handed to read_flattened_rule_core.
ReadResult<SerializableRuleCore> read_rule_core(const DocumentValue& v);

// An enumeration of names: the name, or a one-entry map whose key is the
// name (or its position) and whose value is null.
ReadResult<size_t> read_name_enum(const DocumentValue& v, std::span<const std::string_view> names);

// A sequence whose every item `item` reads; the first failing item ends
// the reading.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const DocumentValue& v, F&& item) {
  if (!v.is_seq()) return err::invalid_type(describe(v), "a sequence");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const DocumentValue& e : v.items()) {
    auto r = item(e);
    if (!r) return Err(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// How a key of a record read from a buffered value names a field.
struct FieldKey {
  enum class Kind : uint8_t { Name, Index, Invalid } kind;
  std::string name;    // Kind::Name (the text; bad bytes repaired by utf8::to_valid)
  uint64_t index = 0;  // Kind::Index
};
// Text (or a byte string) names a field by its text; an unsigned integer
// stored 8 or 64 bits wide by its position; anything else is Invalid and
// fails with "invalid type: {}, expected field identifier".
FieldKey classify_field_key(const DocumentValue& key);

}  // namespace pelnar::rules
