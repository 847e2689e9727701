/*
 * Reads the fix part of a rule, compiles it into Fixers and works out which bytes a fix replaces.
 * read_fixer accepts a bare template, one config or a list of configs, and Fixer::parse turns
 * these into compiled templates with optional expansions at the start and end. At match time
 * replacement_range widens the matched node's range to siblings that the expansion rules accept.
 * Compile failures travel as FixerError, which wraps the rule error that caused them.
 */
#include "rules/transform/fixer.h"

#include <algorithm>

#include "rules/reader/rule_reader.h"
#include "core/language.h"

namespace pelnar::rules {
namespace {

using K = DocumentValue::Kind;

// Null is an error here, not "unset": an expansion is left out by omitting its key.
ReadResult<Maybe<Relation>> read_maybe_relation(const DocumentValue& v) {
  if (v.is_null()) return err::maybe_null();
  auto r = read_relation(v);
  if (!r) return Err(std::move(r).error());
  return Maybe<Relation>(std::move(*r));
}

ReadResult<std::optional<std::string>> read_title(const DocumentValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (const std::string* t = v.text_or_utf8_bytes()) return std::optional<std::string>(*t);
  return err::invalid_type(describe(v), "a string");
}

// idx is a position in kFixConfigKeys: 0 the template, 1 the expansion at the end, 2 the one at
// the start, 3 the title. The sequence form uses the same positions, so changing that order
// changes both forms.
ReadResult<Unit> read_field(SerializableFixConfig& c, size_t idx, const DocumentValue& v) {
  switch (idx) {
    case 0: {
      const std::string* t = v.text_or_utf8_bytes();
      if (!t) return err::invalid_type(describe(v), "a string");
      c.template_text = *t;
      return Unit{};
    }
    case 1:
    case 2: {
      auto r = read_maybe_relation(v);
      if (!r) return Err(std::move(r).error());
      (idx == 1 ? c.expand_end : c.expand_start) = std::move(*r);
      return Unit{};
    }
    default: {
      auto t = read_title(v);
      if (!t) return Err(std::move(t).error());
      c.title = std::move(*t);
      return Unit{};
    }
  }
}

}  // namespace

ReadResult<SerializableFixConfig> read_fix_config(const DocumentValue& v) {
  SerializableFixConfig c;
  if (v.is_map()) {
    bool seen[4] = {false, false, false, false};
    for (const DocumentEntry& e : v.entries()) {
      FieldKey k = classify_field_key(e.key);
      size_t idx = kFixConfigKeys.size();
      if (k.kind == FieldKey::Kind::Invalid) return err::invalid_type(describe(e.key), "field identifier");
      if (k.kind == FieldKey::Kind::Name) {
        for (size_t i = 0; i < kFixConfigKeys.size(); ++i)
          if (kFixConfigKeys[i] == k.name) idx = i;
      } else if (k.index < kFixConfigKeys.size()) {
        idx = static_cast<size_t>(k.index);
      }
      if (idx == kFixConfigKeys.size()) continue;
      // A separate flag is needed because a title given as null leaves the config unchanged, and a
      // second title would otherwise go unnoticed.
      if (seen[idx]) return err::duplicate_field(kFixConfigKeys[idx]);
      seen[idx] = true;
      // Fields are read in document order as they are met, so a bad value is reported before a
      // later duplicate or a missing template.
      auto r = read_field(c, idx, e.value);
      if (!r) return Err(std::move(r).error());
    }
    if (!seen[0]) return err::missing_field("template");
    return c;
  }
  // Here all four places must be filled. Since a null relation is refused, both expansions have to
  // be given; just the title may be null.
  if (v.is_seq()) {
    const size_t n = v.items().size();
    const std::string expected = "struct SerializableFixConfig with 4 elements";
    if (n < 4) return err::invalid_length(n == 0 ? 0 : 3, expected);
    if (n > 4) return err::invalid_length(n, err::elements_in_sequence(4));
    for (size_t i = 0; i < 4; ++i) {
      auto r = read_field(c, i, v.items()[i]);
      if (!r) return Err(std::move(r).error());
    }
    return c;
  }
  return err::invalid_type(describe(v), "struct SerializableFixConfig");
}

// Tries a text, then a single config, then a list, and the first that reads wins. A sequence of
// four is therefore tried as one config in sequence form before it is seen as a list. An empty
// sequence fails as a config but reads as an empty list, which compiles to no fixers. The detailed
// errors are dropped for one general error.
ReadResult<SerializableFixer> read_fixer(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return SerializableFixer(*t);
  if (auto c = read_fix_config(v)) return SerializableFixer(std::move(*c));
  if (v.is_seq()) {
    std::vector<SerializableFixConfig> list;
    bool ok = true;
    for (const DocumentValue& item : v.items()) {
      auto c = read_fix_config(item);
      if (!c) {
        ok = false;
        break;
      }
      list.push_back(std::move(*c));
    }
    if (ok) return SerializableFixer(std::move(list));
  }
  return err::untagged("SerializableFixer");
}

// ---- FixerError ------------------------------------------------------------------

FixerError FixerError::expansion_rule(RuleSerializeError e) {
  FixerError f(Kind::ExpansionRule);
  // message() and debug() dereference cause_ for this kind, so it must be set here.
  f.cause_ = std::make_shared<const RuleSerializeError>(std::move(e));
  return f;
}

FixerError FixerError::missing_title() { return FixerError(Kind::MissingTitle); }

std::string FixerError::message() const {
  if (kind_ == Kind::ExpansionRule) return cause_->message();
  return "A fix in a list of fixes has no title.";
}

std::string FixerError::debug() const {
  if (kind_ == Kind::ExpansionRule) return "InvalidExpansion(" + cause_->debug() + ")";
  return "MissingTitle";
}

// ---- compiling ---------------------------------------------------------------------

Result<std::optional<Expansion>, RuleSerializeError> Expansion::parse(const Maybe<Relation>& relation,
                                                                      const DeserializeEnv& env) {
  if (!relation) return std::optional<Expansion>();
  StopBy stop = StopBy::neighbor();
  switch (relation->stop_by.kind()) {
    case SerializableStopBy::Kind::Neighbor: break;
    case SerializableStopBy::Kind::End: stop = StopBy::end(); break;
    case SerializableStopBy::Kind::Rule: {
      // The relation is const, so a clone is passed on. The stop rule is compiled before the main
      // rule, and its error is the one reported when both are bad.
      auto r = deserialize_rule(relation->stop_by.stop_rule().clone(), env);
      if (!r) return Err(std::move(r).error());
      stop = StopBy::until(std::move(*r));
      break;
    }
  }
  auto rule = deserialize_rule(relation->rule.clone(), env);
  if (!rule) return Err(std::move(rule).error());
  return std::optional<Expansion>(Expansion{std::move(*rule), std::move(stop)});
}

Result<std::vector<Fixer>, FixerError> Fixer::parse(
    const SerializableFixer& fixer, const DeserializeEnv& env,
    const std::optional<std::unordered_map<std::string, Transformation>>& transform) {
  std::vector<std::string> transformed;
  if (transform) {
    for (const auto& [name, t] : *transform) transformed.push_back(name);
    // An unordered_map gives names in no fixed order; sorting makes the list handed to
    // create_template the same on every run.
    std::sort(transformed.begin(), transformed.end());
  }
  const char32_t mv = core::meta_var_char(env.lang);
  auto compile_one = [&](const SerializableFixConfig& c) -> Result<Fixer, FixerError> {
    Fixer f;
    auto start = Expansion::parse(c.expand_start, env);
    if (!start) return Err(FixerError::expansion_rule(std::move(start).error()));
    auto end = Expansion::parse(c.expand_end, env);
    if (!end) return Err(FixerError::expansion_rule(std::move(end).error()));
    f.start_ = std::move(*start);
    f.end_ = std::move(*end);
    f.template_ = core::create_template(c.template_text, mv, transformed);
    f.title_ = c.title;
    return f;
  };
  std::vector<Fixer> out;
  if (const auto* text = std::get_if<std::string>(&fixer)) {
    // A bare template has neither title nor expansions, so it replaces exactly the matched node.
    Fixer f;
    f.template_ = core::create_template(*text, mv, transformed);
    out.push_back(std::move(f));
    return out;
  }
  if (const auto* c = std::get_if<SerializableFixConfig>(&fixer)) {
    auto f = compile_one(*c);
    if (!f) return Err(std::move(f).error());
    out.push_back(std::move(*f));
    return out;
  }
  for (const SerializableFixConfig& c : std::get<std::vector<SerializableFixConfig>>(fixer)) {
    // Titles are required in a list but not for a single config. The first failing item ends the
    // parse, and fixers already compiled are dropped.
    if (!c.title) return Err(FixerError::missing_title());
    auto f = compile_one(c);
    if (!f) return Err(std::move(f).error());
    out.push_back(std::move(*f));
  }
  return out;
}

namespace {

// The nearest sibling on one side that `e` accepts, searched as its stop
// condition allows.
template <class Siblings>
std::optional<core::Node> search_siblings(Siblings siblings, const Expansion& e, const core::MetaVarEnv& env) {
  auto accepts = [&](const core::Node& n) {
    // Starts from the match's bindings; whatever it binds is dropped.
    EnvHolder holder = EnvHolder::borrowed(env);
    return e.rule.match_node_with_env(n, holder).has_value();
  };
  switch (e.stop_by.kind) {
    // Looks at the adjacent sibling and gives up if it is not accepted, however many follow.
    case StopBy::Kind::Neighbor: {
      auto n = siblings.next();
      if (n && accepts(*n)) return n;
      return std::nullopt;
    }
    case StopBy::Kind::End:
      while (auto n = siblings.next())
        if (accepts(*n)) return n;
      return std::nullopt;
    case StopBy::Kind::Rule: {
      bool stop_next = false;
      while (auto n = siblings.next()) {
        if (stop_next) return std::nullopt;
        // The stop is inclusive: the node that meets the stop rule is still tested, and the search
        // ends at the one after it. With siblings `,` and `b` and a stop rule matching `,`, the
        // comma can be accepted but `b` cannot.
        stop_next = e.stop_by.stops_at(*n);
        if (accepts(*n)) return n;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Starts from the node's own range and moves a side just when its search finds a sibling, which
// then becomes part of the range. A node at 10..15 followed by an accepted comma at 15..16 gives
// 10..16. Both searches use the bindings of the original match, so neither sees what the other
// bound.
core::ByteRange Fixer::replacement_range(const core::Node& node, const core::MetaVarEnv& env) const {
  core::ByteRange range = node.range();
  if (start_) {
    if (auto s = search_siblings(node.prev_all(), *start_, env)) range.start = s->range().start;
  }
  if (end_) {
    if (auto s = search_siblings(node.next_all(), *end_, env)) range.end = s->range().end;
  }
  // Keeps the range well formed: 12..9 would become the empty range 12..12.
  if (range.end < range.start) range.end = range.start;
  return range;
}

// Gives one name per template slot in slot order, so a variable used twice appears twice.
std::vector<std::string> Fixer::used_vars() const {
  std::vector<std::string> out;
  for (const auto& slot : template_.slots()) out.push_back(slot.extract.name);
  return out;
}

}  // namespace pelnar::rules
