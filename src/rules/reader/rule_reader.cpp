/*
 * Turns buffered document values into the records of the rule language by recursive descent: a
 * rule reads its relations, lists and stop conditions, and these read rules again. Fixed-field
 * records mostly go through walk_record, which resolves keys to positions, while relations and
 * rule cores sort their entries by hand so that a flattened rule can share their map. A failure is
 * returned as a ReadResult and ends the reading, except where a value may take several shapes:
 * there the next shape is tried, and one untagged error replaces the separate ones. Nothing is
 * kept between calls, and EntryRef lists only borrow from the document, which must outlive them.
 */
#include "rules/reader/rule_reader.h"

#include <algorithm>

#include "rules/reader/transform_reader.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

using K = DocumentValue::Kind;


// The largest size_t, which can never be a position in one of the short name tables.
constexpr size_t kNotFound = static_cast<size_t>(-1);

// Exact, case-sensitive match. The position returned doubles as the field index in the readers'
// switches and as an enum value, so the order of a name table is part of its meaning: "nthChild"
// gives 3 in kRuleKeys.
size_t find_name(std::span<const std::string_view> names, std::string_view s) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return kNotFound;
}

// Signed integers are refused even when positive, and so are unsigned ones stored 16 or 32 bits
// wide. classify_field_key and read_relation share this test, so both accept the same integer
// keys.
bool is_wide_enough_index(const DocumentValue& k) {
  return k.kind() == K::UInt && (k.width() == 8 || k.width() == 64);
}

// A byte string counts as text only when it is valid UTF-8. Unlike a field key, a value is never
// repaired: bad bytes are an error.
ReadResult<std::string> read_string(const DocumentValue& v) {
  if (v.kind() == K::String) return v.text();
  if (v.kind() == K::Bytes) {
    if (utf8::valid(v.text())) return v.text();
    return err::invalid_value("byte array", "a string");
  }
  return err::invalid_type(describe(v), "a string");
}

// Accepts a signed integer that is not negative as well as an unsigned one. -1 has a fitting type
// but a bad value, so it fails as an invalid value; a string fails as an invalid type.
ReadResult<uint64_t> read_usize(const DocumentValue& v) {
  if (v.kind() == K::UInt) return v.as_uint();
  if (v.kind() == K::Int) {
    // The sign is tested before the cast, since a negative number would wrap to a huge unsigned
    // one.
    if (v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
    return err::invalid_value(describe(v), "usize");
  }
  return err::invalid_type(describe(v), "usize");
}

// Walks the map form of a record: each entry's key is resolved to a field
// position and `on(index, value)` reads it. A strict record refuses keys
// outside its names; one that is not strict skips them.
template <class F>
ReadResult<Unit> walk_record(const DocumentValue& map, std::span<const std::string_view> names,
                             bool strict, F&& on) {
  // Indexed by resolved position and not by spelling, so a range that gives both `start` and the
  // integer key 0 is refused as a duplicate.
  std::vector<bool> seen(names.size(), false);
  for (const DocumentEntry& e : map.entries()) {
    FieldKey k = classify_field_key(e.key);
    size_t idx = kNotFound;
    switch (k.kind) {
      // A key that is neither text nor an accepted integer fails even in a record that is not
      // strict.
      case FieldKey::Kind::Invalid:
        return err::invalid_type(describe(e.key), "field identifier");
      case FieldKey::Kind::Name:
        idx = find_name(names, k.name);
        if (idx == kNotFound) {
          if (strict) return err::unknown_field(k.name, names);
          // Inside the switch this continues the loop over the entries, so the value of a skipped
          // key is never read and cannot fail.
          continue;
        }
        break;
      case FieldKey::Kind::Index:
        if (k.index >= names.size()) {
          if (strict)
            return err::invalid_value(describe(e.key),
                                      "field index 0 <= i < " + std::to_string(names.size()));
          continue;
        }
        idx = static_cast<size_t>(k.index);
        break;
    }
    // Tested before the value is read, so a repeated field is reported as a duplicate even if its
    // second value is malformed too.
    if (seen[idx]) return err::duplicate_field(names[idx]);
    seen[idx] = true;
    PELNAR_TRY(on(idx, e.value));
  }
  return Unit{};
}

// The box breaks the type cycle: a Relation holds a SerializableRule, which in turn may hold
// relations.
ReadResult<Box<Relation>> read_boxed_relation(const DocumentValue& v) {
  auto r = read_relation(v);
  if (!r) return Err(std::move(r).error());
  return Box<Relation>(std::move(*r));
}

// Strict, and only `context` is required. read_pattern drops the error made here and reports its
// own.
ReadResult<ContextualPattern> read_contextual(const DocumentValue& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"context", "selector", "strictness"};
  if (!v.is_map()) return err::invalid_type(describe(v), "struct variant PatternStyle::Contextual");
  ContextualPattern c;
  bool have_context = false;
  PELNAR_TRY(walk_record(v, kNames, true, [&](size_t i, const DocumentValue& val) -> ReadResult<Unit> {
    if (i == 0) {
      auto s = read_string(val);
      if (!s) return Err(std::move(s).error());
      c.context = std::move(*s);
      have_context = true;
    } else if (i == 1) {
      // Null means the same as leaving the key out, but walk_record has already marked the field
      // as seen, so a second `selector` is still a duplicate.
      if (val.is_null()) return Unit{};
      auto s = read_string(val);
      if (!s) return Err(std::move(s).error());
      c.selector = std::move(*s);
    } else {
      if (val.is_null()) return Unit{};
      auto s = read_strictness(val);
      if (!s) return Err(std::move(s).error());
      c.strictness = *s;
    }
    return Unit{};
  }));
  if (!have_context) return err::missing_field("context");
  return c;
}

// Not strict, so unknown keys are skipped; only `position` is required. A null `ofRule` counts as
// absent, while a null `reverse` fails because it is not a boolean.
ReadResult<NthChildComplex> read_nth_child_complex(const DocumentValue& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"position", "ofRule", "reverse"};
  if (!v.is_map()) return err::invalid_type(describe(v), "struct variant SerializableNthChild::Complex");
  NthChildComplex c;
  bool have_position = false;
  PELNAR_TRY(walk_record(v, kNames, false, [&](size_t i, const DocumentValue& val) -> ReadResult<Unit> {
    if (i == 0) {
      auto p = read_nth_child_simple(val);
      if (!p) return Err(std::move(p).error());
      c.position = std::move(*p);
      have_position = true;
    } else if (i == 1) {
      if (val.is_null()) return Unit{};
      auto r = read_rule(val);
      if (!r) return Err(std::move(r).error());
      c.of_rule.emplace(std::move(*r));
    } else {
      if (val.kind() != K::Bool) return err::invalid_type(describe(val), "a boolean");
      c.reverse = val.as_bool();
    }
    return Unit{};
  }));
  if (!have_position) return err::missing_field("position");
  return c;
}

// For a repeated key the later rule wins, but the earlier one must still read without error. A
// failure can leave `out` partly filled; the caller then drops the whole core.
ReadResult<Unit> read_rule_map(const DocumentValue& v, std::unordered_map<std::string, SerializableRule>& out) {
  if (!v.is_map()) return err::invalid_type(describe(v), "a map");
  for (const DocumentEntry& e : v.entries()) {
    auto k = read_string(e.key);
    if (!k) return Err(std::move(k).error());
    auto r = read_rule(e.value);
    if (!r) return Err(std::move(r).error());
    out.insert_or_assign(std::move(*k), std::move(*r));
  }
  return Unit{};
}

// Same handling of keys, repeats and failures as read_rule_map, with transformations as the
// values.
ReadResult<Unit> read_transform_map(const DocumentValue& v, std::unordered_map<std::string, Transformation>& out) {
  if (!v.is_map()) return err::invalid_type(describe(v), "a map");
  for (const DocumentEntry& e : v.entries()) {
    auto k = read_string(e.key);
    if (!k) return Err(std::move(k).error());
    auto t = read_transformation(e.value);
    if (!t) return Err(std::move(t).error());
    out.insert_or_assign(std::move(*k), std::move(*t));
  }
  return Unit{};
}

// Reads two nested maps, callee to arguments to rules. An empty map is accepted at either level.
ReadResult<SerializableUtilityCall> read_utility_call(const DocumentValue& v) {
  if (!v.is_map()) return err::invalid_type(describe(v), "a map");
  SerializableUtilityCall call;
  for (const DocumentEntry& e : v.entries()) {
    auto callee = read_string(e.key);
    if (!callee) return Err(std::move(callee).error());
    if (!e.value.is_map()) return err::invalid_type(describe(e.value), "a map");
    std::unordered_map<std::string, Box<SerializableRule>> args;
    for (const DocumentEntry& a : e.value.entries()) {
      auto name = read_string(a.key);
      if (!name) return Err(std::move(name).error());
      auto r = read_rule(a.value);
      if (!r) return Err(std::move(r).error());
      args.insert_or_assign(std::move(*name), Box<SerializableRule>(std::move(*r)));
    }
    // A repeated callee replaces its earlier argument map as a whole; the two are not merged.
    call.calls.insert_or_assign(std::move(*callee), std::move(args));
  }
  return call;
}

}  // namespace

FieldKey classify_field_key(const DocumentValue& key) {
  FieldKey k{FieldKey::Kind::Invalid, {}, 0};
  if (key.kind() == K::String) {
    k.kind = FieldKey::Kind::Name;
    k.name = key.text();
  } else if (key.kind() == K::Bytes) {
    k.kind = FieldKey::Kind::Name;
    // Repairing the bytes gives a name that can be looked up and printed in an unknown-field or
    // unknown-variant error.
    k.name = utf8::to_valid(key.text());
  } else if (is_wide_enough_index(key)) {
    k.kind = FieldKey::Kind::Index;
    k.index = key.as_uint();
  }
  return k;
}

// The case numbers are positions in kRuleKeys. Reordering or extending that table means changing
// this switch, the slots array and the bound in the default case together.
ReadResult<Unit> read_rule_field(SerializableRule& rule, size_t index, const DocumentValue& v) {
  // Comes before the switch so that no key can be unset by writing null; an unset key has to be
  // left out.
  if (v.is_null()) return err::maybe_null();
  switch (index) {
    case 0: {
      auto p = read_pattern(v);
      if (!p) return Err(std::move(p).error());
      rule.pattern.set(std::move(*p));
      break;
    }
    case 1:
    case 2: {
      auto s = read_string(v);
      if (!s) return Err(std::move(s).error());
      (index == 1 ? rule.kind : rule.regex).set(std::move(*s));
      break;
    }
    case 3: {
      auto n = read_nth_child(v);
      if (!n) return Err(std::move(n).error());
      rule.nth_child.set(std::move(*n));
      break;
    }
    case 4: {
      auto r = read_range(v);
      if (!r) return Err(std::move(r).error());
      rule.range.set(std::move(*r));
      break;
    }
    case 5:
    case 6:
    case 7:
    case 8: {
      auto r = read_boxed_relation(v);
      if (!r) return Err(std::move(r).error());
      // Follows the order of kRuleKeys from position 5: `precedes` has index 7, so 7 - 5 = 2 picks
      // the third slot.
      Maybe<Box<Relation>>* slots[] = {&rule.inside, &rule.has, &rule.precedes, &rule.follows};
      slots[index - 5]->set(std::move(*r));
      break;
    }
    case 9:
    case 10: {
      // An empty sequence is accepted and still sets the key, so an empty `all` differs from one
      // that was left out.
      auto l = read_list<SerializableRule>(v, read_rule);
      if (!l) return Err(std::move(l).error());
      (index == 9 ? rule.all : rule.any).set(std::move(*l));
      break;
    }
    case 11: {
      auto r = read_rule(v);
      if (!r) return Err(std::move(r).error());
      // Boxed because a record cannot contain itself by value.
      rule.not_.set(Box<SerializableRule>(std::move(*r)));
      break;
    }
    case 12: {
      auto m = read_matches(v);
      if (!m) return Err(std::move(m).error());
      rule.matches.set(std::move(*m));
      break;
    }
    // Callers in this file pass only positions found in kRuleKeys, so this guards against an index
    // from elsewhere.
    default:
      return err::invalid_value("field index", "0 <= i < 13");
  }
  return Unit{};
}

// An empty map or an empty sequence gives a rule with no key set; whether that is acceptable is
// left to the caller.
ReadResult<SerializableRule> read_rule(const DocumentValue& v) {
  SerializableRule rule;
  if (v.is_map()) {
    PELNAR_TRY(walk_record(v, kRuleKeys, true, [&](size_t i, const DocumentValue& val) {
      return read_rule_field(rule, i, val);
    }));
    return rule;
  }
  // Items fill the keys in kRuleKeys order, and a shorter sequence leaves the later keys unset:
  // two items set `pattern` and `kind`. A null item cannot skip a key, since read_rule_field
  // refuses it.
  if (v.is_seq()) {
    const auto& items = v.items();
    size_t n = std::min(items.size(), kRuleKeys.size());
    // The items are read before the length is checked, so with 14 items of which the third is bad,
    // the error is about the third item.
    for (size_t i = 0; i < n; ++i) PELNAR_TRY(read_rule_field(rule, i, items[i]));
    if (items.size() > kRuleKeys.size())
      return err::invalid_length(items.size(), err::elements_in_sequence(kRuleKeys.size()));
    return rule;
  }
  return err::invalid_type(describe(v), "struct SerializableRule");
}

// Matches keys by text alone, so an integer key is not taken as a position here, unlike in
// walk_record. Keys outside the thirteen raise no error because they may belong to the enclosing
// record.
ReadResult<SerializableRule> read_flattened_rule(std::span<const EntryRef> entries) {
  SerializableRule rule;
  std::array<bool, kRuleKeys.size()> seen{};
  for (const EntryRef& e : entries) {
    const std::string* name = e.key->text_or_utf8_bytes();
    if (!name) continue;
    size_t idx = find_name(kRuleKeys, *name);
    if (idx == kNotFound) continue;
    if (seen[idx]) return err::duplicate_field(kRuleKeys[idx]);
    seen[idx] = true;
    PELNAR_TRY(read_rule_field(rule, idx, *e.value));
  }
  return rule;
}

// Takes `stopBy` and `field` for itself and leaves the other entries to read_flattened_rule once
// the loop has ended. An error in `stopBy` or `field` is therefore reported ahead of one in a rule
// key, even if the rule key comes first.
ReadResult<Relation> read_relation(const DocumentValue& v) {
  if (!v.is_map()) return err::invalid_type(describe(v), "struct Relation");
  Relation rel;
  bool have_stop = false, have_field = false;
  std::vector<EntryRef> kept;
  for (const DocumentEntry& e : v.entries()) {
    const std::string* name = e.key.text_or_utf8_bytes();
    if (name && *name == "stopBy") {
      if (have_stop) return err::duplicate_field("stopBy");
      have_stop = true;
      // Null gets no special treatment here, so `stopBy: null` fails in read_stop_by, whereas a
      // null `field` just leaves the field unset.
      auto s = read_stop_by(e.value);
      if (!s) return Err(std::move(s).error());
      rel.stop_by = std::move(*s);
    } else if (name && *name == "field") {
      if (have_field) return err::duplicate_field("field");
      have_field = true;
      if (!e.value.is_null()) {
        auto s = read_string(e.value);
        if (!s) return Err(std::move(s).error());
        rel.field = std::move(*s);
      }
    } else if (e.key.kind() == K::String || e.key.kind() == K::Bytes || is_wide_enough_index(e.key)) {
      // Stores pointers into the entries of `v`, which stay valid because the list is used up
      // before this call returns. Integer keys pass this test but are then ignored by
      // read_flattened_rule.
      kept.push_back({&e.key, &e.value});
    } else {
      return err::invalid_type(describe(e.key), "field identifier");
    }
  }
  auto rule = read_flattened_rule(kept);
  if (!rule) return Err(std::move(rule).error());
  rel.rule = std::move(*rule);
  return rel;
}

// The two words are accepted only as a string, not as bytes. A rule must be in map form here,
// although read_rule itself also takes a sequence.
ReadResult<SerializableStopBy> read_stop_by(const DocumentValue& v) {
  static constexpr std::string_view kExpect = "`neighbor`, `end` or a rule object";
  if (v.kind() == K::String) {
    if (v.text() == "neighbor") return SerializableStopBy::neighbor();
    if (v.text() == "end") return SerializableStopBy::end();
    return Err(ReadError{"unknown variant `" + v.text() + "`, expected " + std::string(kExpect)});
  }
  if (v.is_map()) {
    auto r = read_rule(v);
    if (!r) return Err(std::move(r).error());
    return SerializableStopBy::rule(std::move(*r));
  }
  return err::invalid_type(describe(v), kExpect);
}

// Text is tried first; for anything else the contextual form decides. Its detailed error, such as
// a missing `context`, is replaced by the untagged one.
ReadResult<PatternStyle> read_pattern(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return PatternStyle(*t);
  if (auto c = read_contextual(v)) return PatternStyle(std::move(*c));
  return err::untagged("PatternStyle");
}

// For kStrictnessNames, the text `smart`, a map from `smart` to null and a map from the integer
// key 1 to null all give 1. A byte string works as the map's key but not as the bare name.
ReadResult<size_t> read_name_enum(const DocumentValue& v, std::span<const std::string_view> names) {
  if (v.kind() == K::String) {
    size_t i = find_name(names, v.text());
    if (i == kNotFound) return err::unknown_variant(v.text(), names);
    return i;
  }
  if (v.is_map()) {
    // Must come before the access to the first entry, which an empty map does not have.
    if (v.entries().size() != 1) return err::invalid_value("map", "map with a single key");
    const DocumentEntry& e = v.entries()[0];
    FieldKey k = classify_field_key(e.key);
    size_t idx = kNotFound;
    switch (k.kind) {
      case FieldKey::Kind::Name:
        idx = find_name(names, k.name);
        if (idx == kNotFound) return err::unknown_variant(k.name, names);
        break;
      case FieldKey::Kind::Index:
        if (k.index >= names.size())
          return err::invalid_value(describe(e.key),
                                    "variant index 0 <= i < " + std::to_string(names.size()));
        idx = static_cast<size_t>(k.index);
        break;
      case FieldKey::Kind::Invalid:
        return err::invalid_type(describe(e.key), "variant identifier");
    }
    // Checked after the key, so an unknown name is reported ahead of a value that is not null.
    if (!e.value.is_null()) return err::invalid_type(describe(e.value), "unit");
    return idx;
  }
  return err::invalid_type(describe(v), "string or map");
}

// The cast holds because kStrictnessNames lists the names in the order of the enumerators; the two
// must change together.
ReadResult<Strictness> read_strictness(const DocumentValue& v) {
  auto i = read_name_enum(v, kStrictnessNames);
  if (!i) return Err(std::move(i).error());
  return static_cast<Strictness>(*i);
}

// Text is not parsed, so a malformed formula passes here, and a quoted "3" stays text and does not
// become a number. Negative integers fail.
ReadResult<NthChildSimple> read_nth_child_simple(const DocumentValue& v) {
  if (v.kind() == K::UInt) return NthChildSimple(v.as_uint());
  if (v.kind() == K::Int && v.as_int() >= 0) return NthChildSimple(static_cast<uint64_t>(v.as_int()));
  if (const std::string* t = v.text_or_utf8_bytes()) return NthChildSimple(*t);
  return err::untagged("NthChildSimple");
}

// A number or text never reaches the complex form, which needs a map. When both fail, neither of
// their errors is kept.
ReadResult<SerializableNthChild> read_nth_child(const DocumentValue& v) {
  if (auto s = read_nth_child_simple(v)) return SerializableNthChild(std::move(*s));
  if (auto c = read_nth_child_complex(v)) return SerializableNthChild(std::move(*c));
  return err::untagged("SerializableNthChild");
}

ReadResult<SerializablePosition> read_position(const DocumentValue& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"line", "column"};
  SerializablePosition p;
  if (v.is_map()) {
    bool have_line = false;
    PELNAR_TRY(walk_record(v, kNames, false, [&](size_t i, const DocumentValue& val) -> ReadResult<Unit> {
      // Only `column` may be null; a null `line` goes on to read_usize and fails there.
      if (i == 1 && val.is_null()) return Unit{};
      auto n = read_usize(val);
      if (!n) return Err(std::move(n).error());
      if (i == 0) {
        p.line = *n;
        have_line = true;
      } else {
        p.column = *n;
      }
      return Unit{};
    }));
    if (!have_line) return err::missing_field("line");
    return p;
  }
  if (v.is_seq()) {
    const auto& items = v.items();
    // Items present are read before the length is judged, so a single bad item is reported for its
    // type and not for the missing second one.
    if (items.size() >= 1) {
      auto n = read_usize(items[0]);
      if (!n) return Err(std::move(n).error());
      p.line = *n;
    }
    if (items.size() >= 2 && !items[1].is_null()) {
      auto n = read_usize(items[1]);
      if (!n) return Err(std::move(n).error());
      p.column = *n;
    }
    if (items.size() < 2)
      return err::invalid_length(items.size(), "struct SerializablePosition with 2 elements");
    if (items.size() > 2) return err::invalid_length(items.size(), err::elements_in_sequence(2));
    return p;
  }
  return err::invalid_type(describe(v), "struct SerializablePosition");
}

// Both ends are required in either form, and each end may itself be written as a map or as a
// sequence.
ReadResult<SerializableRange> read_range(const DocumentValue& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"start", "end"};
  SerializableRange r;
  if (v.is_map()) {
    bool have[2] = {false, false};
    PELNAR_TRY(walk_record(v, kNames, false, [&](size_t i, const DocumentValue& val) -> ReadResult<Unit> {
      auto p = read_position(val);
      if (!p) return Err(std::move(p).error());
      (i == 0 ? r.start : r.end) = *p;
      have[i] = true;
      return Unit{};
    }));
    if (!have[0]) return err::missing_field("start");
    if (!have[1]) return err::missing_field("end");
    return r;
  }
  if (v.is_seq()) {
    const auto& items = v.items();
    // The explicit size_t is needed because std::min cannot deduce one type from a size_t and an
    // int. The bound keeps surplus items unread; they are refused by the length check below.
    for (size_t i = 0; i < std::min<size_t>(items.size(), 2); ++i) {
      auto p = read_position(items[i]);
      if (!p) return Err(std::move(p).error());
      (i == 0 ? r.start : r.end) = *p;
    }
    if (items.size() < 2)
      return err::invalid_length(items.size(), "struct SerializableRange with 2 elements");
    if (items.size() > 2) return err::invalid_length(items.size(), err::elements_in_sequence(2));
    return r;
  }
  return err::invalid_type(describe(v), "struct SerializableRange");
}

// Any text is taken as the id without checking that such a utility exists.
ReadResult<SerializableMatches> read_matches(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return SerializableMatches(*t);
  if (auto c = read_utility_call(v)) return SerializableMatches(std::move(*c));
  return err::untagged("SerializableMatches");
}

ReadResult<Transformation> read_transformation(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return Transformation(*t);
  if (v.is_map() && v.entries().size() == 1) {
    const DocumentEntry& e = v.entries()[0];
    FieldKey k = classify_field_key(e.key);
    size_t idx = kNotFound;
    if (k.kind == FieldKey::Kind::Name) idx = find_name(kTransKindNames, k.name);
    // A position out of range leaves idx at kNotFound and ends in the same untagged error as an
    // unknown name.
    if (k.kind == FieldKey::Kind::Index && k.index < kTransKindNames.size())
      idx = static_cast<size_t>(k.index);
    if (idx != kNotFound) {
      // The cast relies on kTransKindNames and TransKind having the same order. The record holds a
      // DocumentValue of its own, so it does not depend on `v` staying alive.
      Transformation t(TransformRecord{static_cast<TransKind>(idx), e.value});
      // The record body is read here too, so a bad record fails at read time
      // with the same single message as a bad shape.
      if (!check_transformation(t)) return err::untagged("Transformation");
      return t;
    }
  }
  return err::untagged("Transformation");
}

// Works on a separate list of leftovers and replaces `entries` only at the end, so a caller whose
// read failed still has its full list.
ReadResult<SerializableRuleCore> read_flattened_rule_core(std::vector<EntryRef>& entries) {
  SerializableRuleCore core;
  std::array<bool, kRuleCoreKeys.size()> seen{};
  std::vector<EntryRef> rest;
  for (const EntryRef& e : entries) {
    const std::string* name = e.key->text_or_utf8_bytes();
    size_t idx = name ? find_name(kRuleCoreKeys, *name) : kNotFound;
    if (idx == kNotFound) {
      // Entries without a usable text key land here too, integer keys included; it is up to the
      // enclosing record to accept or refuse them.
      rest.push_back(e);
      continue;
    }
    if (seen[idx]) return err::duplicate_field(kRuleCoreKeys[idx]);
    seen[idx] = true;
    const DocumentValue& val = *e.value;
    // `rule` is handled before the null test, so a null `rule` fails in read_rule instead of
    // counting as absent.
    if (idx == 0) {
      auto r = read_rule(val);
      if (!r) return Err(std::move(r).error());
      core.rule = std::move(*r);
    } else if (val.is_null()) {
      // The key was marked as seen above, so a null `utils` followed by a second `utils` is still
      // a duplicate.
      continue;
    } else if (idx == 3) {
      // The map is created before its entries are read, so an empty `transform` gives an empty
      // map, while a null one leaves the optional unset.
      PELNAR_TRY(read_transform_map(val, core.transform.emplace()));
    } else {
      // Position 0 is `rule` and 3 is `transform`, which leaves 1 for `constraints` and 2 for
      // `utils`.
      auto& slot = idx == 1 ? core.constraints : core.utils;
      PELNAR_TRY(read_rule_map(val, slot.emplace()));
    }
  }
  if (!seen[0]) return err::missing_field("rule");
  entries = std::move(rest);
  return core;
}

// Entries that the core does not claim remain in the local list and are dropped with it, which is
// how other keys get skipped.
ReadResult<SerializableRuleCore> read_rule_core(const DocumentValue& v) {
  if (!v.is_map()) return err::invalid_type(describe(v), "struct SerializableRuleCore");
  std::vector<EntryRef> entries;
  entries.reserve(v.entries().size());
  for (const DocumentEntry& e : v.entries()) entries.push_back({&e.key, &e.value});
  return read_flattened_rule_core(entries);
}

}  // namespace pelnar::rules
