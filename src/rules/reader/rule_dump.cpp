/*
 * Writes rules, rule cores and document values as one line of text. The `dump` overloads call each
 * other along the structure: a core dumps its rules, a rule its relations and sub-rules, and a
 * relation the rule inside it, so the recursion goes as deep as the rules nest. Unset optional
 * keys are left out, while maps keyed by name are sorted, so the text does not depend on hash
 * order.
 */
#include "rules/reader/rule_dump.h"

#include <algorithm>

namespace pelnar::rules {
namespace {

// `value` renders one mapped value, which lets calls nest for maps of maps.
template <class Map, class F>
std::string dump_sorted(const Map& m, F&& value) {
  // Pointers are sorted instead of entries, which avoids copying whole rules; they stay valid
  // because the map is not changed meanwhile.
  std::vector<const typename Map::value_type*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += quote(entries[i]->first) + ": " + value(entries[i]->second);
  }
  return out + "}";
}

// A number is written bare and a string quoted, so the position 2 and the string "2" stay
// distinct.
std::string dump_simple(const NthChildSimple& s) {
  if (const auto* n = std::get_if<uint64_t>(&s)) return std::to_string(*n);
  return quote(std::get<std::string>(s));
}

std::string dump_position(const SerializablePosition& p) {
  std::string out = "Pos{line: " + std::to_string(p.line);
  // Leaving out an unset column keeps it distinct from column 0: "Pos{line: 3}" against "Pos{line:
  // 3, column: 0}".
  if (p.column) out += ", column: " + std::to_string(*p.column);
  return out + "}";
}

std::string dump_stop_by(const SerializableStopBy& s) {
  switch (s.kind()) {
    case SerializableStopBy::Kind::Neighbor: return "neighbor";
    case SerializableStopBy::Kind::End: return "end";
    case SerializableStopBy::Kind::Rule: return dump(s.stop_rule());
  }
  return "?";
}

}  // namespace

// Not a full picture of the value: integer widths are left out, and a signed and an unsigned 5
// both print as 5 although they compare unequal.
std::string dump(const DocumentValue& v) {
  using K = DocumentValue::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return v.as_bool() ? "true" : "false";
    case K::UInt: return std::to_string(v.as_uint());
    case K::Int: return std::to_string(v.as_int());
    case K::Float: return format_float(v.as_float());
    case K::String: return quote(v.text());
    // The prefix sets bytes apart from a string with the same content: b"a" against "a".
    case K::Bytes: return "b" + quote(v.text());
    case K::Seq: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ", ";
        out += dump(v.items()[i]);
      }
      return out + "]";
    }
    case K::Map: {
      std::string out = "{";
      // Entries keep their document order and repeated keys, unlike the maps that go through
      // `dump_sorted`.
      for (size_t i = 0; i < v.entries().size(); ++i) {
        if (i) out += ", ";
        out += dump(v.entries()[i].key) + ": " + dump(v.entries()[i].value);
      }
      return out + "}";
    }
  }
  return "?";
}

std::string dump(const Relation& r) {
  // `stopBy` is always written, whichever kind it has; `field` only when set.
  std::string out = "Relation{rule: " + dump(r.rule) + ", stopBy: " + dump_stop_by(r.stop_by);
  if (r.field) out += ", field: " + quote(*r.field);
  return out + "}";
}

std::string dump(const SerializableRule& r) {
  // Parts are gathered first so that commas fall only between keys that are set; a rule with none
  // gives "Rule{}". The order of the checks below is the order of the output.
  std::vector<std::string> parts;
  auto add = [&](std::string_view key, std::string value) {
    parts.push_back(std::string(key) + ": " + value);
  };
  if (r.pattern) {
    if (const auto* s = std::get_if<std::string>(&*r.pattern)) {
      add("pattern", quote(*s));
    } else {
      const auto& c = std::get<ContextualPattern>(*r.pattern);
      std::string v = "Contextual{context: " + quote(c.context);
      if (c.selector) v += ", selector: " + quote(*c.selector);
      // The enum value is used as an index, so `kStrictnessNames` must list its names in the order
      // of the enum.
      if (c.strictness) v += ", strictness: " + std::string(kStrictnessNames[static_cast<size_t>(*c.strictness)]);
      add("pattern", v + "}");
    }
  }
  if (r.kind) add("kind", quote(*r.kind));
  if (r.regex) add("regex", quote(*r.regex));
  if (r.nth_child) {
    if (const auto* s = std::get_if<NthChildSimple>(&*r.nth_child)) {
      add("nthChild", dump_simple(*s));
    } else {
      const auto& c = std::get<NthChildComplex>(*r.nth_child);
      std::string v = "NthChild{position: " + dump_simple(c.position);
      // The first star opens the optional key, the second the Box that owns the rule.
      if (c.of_rule) v += ", ofRule: " + dump(**c.of_rule);
      v += std::string(", reverse: ") + (c.reverse ? "true" : "false");
      add("nthChild", v + "}");
    }
  }
  if (r.range)
    add("range", "Range{start: " + dump_position(r.range->start) + ", end: " + dump_position(r.range->end) + "}");
  if (r.inside) add("inside", dump(**r.inside));
  if (r.has) add("has", dump(**r.has));
  if (r.precedes) add("precedes", dump(**r.precedes));
  if (r.follows) add("follows", dump(**r.follows));
  // Sub-rules keep their order in the list, so the same rules in another order give another text.
  auto list = [](const std::vector<SerializableRule>& rules) {
    std::string out = "[";
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i) out += ", ";
      out += dump(rules[i]);
    }
    return out + "]";
  };
  if (r.all) add("all", list(*r.all));
  if (r.any) add("any", list(*r.any));
  if (r.not_) add("not", dump(**r.not_));
  if (r.matches) {
    if (const auto* id = std::get_if<std::string>(&*r.matches)) {
      add("matches", quote(*id));
    } else {
      const auto& call = std::get<SerializableUtilityCall>(*r.matches);
      // Sorted on both levels, by callee and then by argument name: a call of f with x bound to a
      // kind rule gives Call{"f": {"x": Rule{kind: "id"}}}.
      add("matches", "Call" + dump_sorted(call.calls, [](const auto& args) {
            return dump_sorted(args, [](const Box<SerializableRule>& rule) { return dump(*rule); });
          }));
    }
  }
  std::string out = "Rule{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + "}";
}

std::string dump(const SerializableRuleCore& core) {
  std::string out = "Core{rule: " + dump(core.rule);
  // A lambda is needed because `dump` is overloaded and its bare name cannot be deduced as a
  // template argument.
  auto rules = [](const SerializableRule& r) { return dump(r); };
  // A section that is set but empty still appears, as "constraints: {}", which tells it from an
  // unset one.
  if (core.constraints) out += ", constraints: " + dump_sorted(*core.constraints, rules);
  if (core.utils) out += ", utils: " + dump_sorted(*core.utils, rules);
  if (core.transform) {
    out += ", transform: " + dump_sorted(*core.transform, [](const Transformation& t) {
      if (const auto* s = std::get_if<std::string>(&t)) return quote(*s);
      const auto& rec = std::get<TransformRecord>(t);
      // The kind's name runs straight into the dump of its record. As with strictness,
      // `kTransKindNames` must follow the order of the enum.
      return std::string(kTransKindNames[static_cast<size_t>(rec.kind)]) + dump(rec.record);
    });
  }
  return out + "}";
}

}  // namespace pelnar::rules
