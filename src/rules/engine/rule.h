// The compiled rule: one variant per rule key, compiled from a serialised
// rule for one language and evaluated node by node with a meta-variable
// environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "rules/engine/error.h"
#include "rules/engine/nth_child.h"
#include "rules/reader/serializable_rule.h"
#include "core/combinators.h"
#include "core/kind_matcher.h"
#include "core/language.h"
#include "core/matcher.h"
#include "core/pattern.h"
#include "util/result.h"

namespace pelnar::rules {

using core::EnvHolder;
using core::KindSet;
using core::Lang;
using core::Node;

class Rule;
class RuleCore;
class RuleRegistration;
// A rewriter of the transform subsystem; the rule engine only carries them.
class Rewriter;

// Deepest nesting of rules compiled; deeper input is refused so that
// compiling and evaluating it cannot exhaust the stack.
inline constexpr size_t kMaxRuleDepth = 512;

// Deepest nesting of rule evaluations on one thread (rules inside rules,
// utilities inside utilities). An evaluation that would go deeper gives up:
// it and every evaluation enclosing it yield no match (a `not` around it
// does not turn that into a match), so deep trees walked by recursive
// utilities cannot exhaust the stack.
inline constexpr size_t kMaxEvalDepth = 2048;

// Gives up the evaluation running on this thread, as when it goes beyond
// kMaxEvalDepth.
void abandon_evaluation();

// Names of meta-variables (without the meta-variable character).
using VarSet = std::set<std::string, std::less<>>;

// ---- registration of named rules -------------------------------------------

using UtilMap = std::unordered_map<std::string, Rule>;
using GlobalMap = std::unordered_map<std::string, std::shared_ptr<const RuleCore>>;
using RewriterMap = std::unordered_map<std::string, std::shared_ptr<const Rewriter>>;

// A global map of named rules shared between registrations.
struct GlobalRules {
  std::shared_ptr<GlobalMap> map = std::make_shared<GlobalMap>();
};

// Non-owning handles to the local and global maps of one registration.
struct RegistrationRef {
  std::weak_ptr<const UtilMap> local;
  std::weak_ptr<const GlobalMap> global;

  // Owning shares; an expired handle stops with "Rule Registration must be
  // kept alive" (an owner keeps its registration as long as its rules).
  std::shared_ptr<const UtilMap> get_local() const;
  std::shared_ptr<const GlobalMap> get_global() const;
};

// ---- variant payloads ------------------------------------------------------

struct NthChild {
  NthPosition position;
  std::unique_ptr<Rule> of_rule;  // counts only siblings matching it
  bool reverse = false;

  // An An+B text with the reverse flag; no ofRule.
  static Result<NthChild, NthChildError> try_parse(std::string_view text, bool reverse);
  NthChild with_of_rule(Rule rule) &&;
};

struct RangePosition {
  uint64_t line = 0;
  std::optional<uint64_t> column;  // in characters
};

struct RangeMatcher {
  RangePosition start;
  RangePosition end;
  // InvalidRange when the start lies after the end.
  static Result<RangeMatcher, RangeMatcherError> try_new(RangePosition start, RangePosition end);
  bool matches(const Node& node) const;
};

// The character column of a byte offset: characters since the last line
// feed before it (every byte that is not a UTF-8 continuation byte).
uint64_t char_column(std::string_view text, size_t offset);

struct StopBy {
  enum class Kind : uint8_t { Neighbor, End, Rule };
  Kind kind = Kind::Neighbor;
  std::unique_ptr<Rule> rule;  // Kind::Rule only

  static StopBy neighbor() { return {}; }
  static StopBy end() { return {Kind::End, nullptr}; }
  static StopBy until(Rule r);
  // Whether a candidate ends the walk (evaluated with a fresh environment).
  bool stops_at(const Node& candidate) const;
};

// The relational rules: the sub-rule tested on related nodes, the search
// limit and, for inside and has, a grammar field id.
struct CompiledRelation {
  std::unique_ptr<Rule> rule;
  StopBy stop_by;
  std::optional<uint16_t> field;
};
struct Inside : CompiledRelation {
  std::optional<Node> find(Node node, EnvHolder& env) const;
};
struct Has : CompiledRelation {
  std::optional<Node> find(Node node, EnvHolder& env) const;
};
struct Precedes : CompiledRelation {
  std::optional<Node> find(Node node, EnvHolder& env) const;
};
struct Follows : CompiledRelation {
  std::optional<Node> find(Node node, EnvHolder& env) const;
};

struct Not {
  std::unique_ptr<Rule> rule;
};

// A `matches` reference, resolved by id at every use.
class ReferentRule final : public core::Matcher {
 public:
  ReferentRule(std::string id, RegistrationRef reg) : id_(std::move(id)), reg_(std::move(reg)) {}
  // Never fails; the id is resolved when the reference is used.
  static Result<ReferentRule, ReferentRuleError> try_new(std::string id, const RuleRegistration& reg);
  const std::string& id() const { return id_; }
  const RegistrationRef& registration() const { return reg_; }

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override;
  std::optional<KindSet> potential_kinds() const override;

 private:
  std::string id_;
  RegistrationRef reg_;
};

// ---- the rule ----------------------------------------------------------------

class Rule final : public core::Matcher {
 public:
  enum class Tag : uint8_t {
    Pattern, Kind, Regex, NthChild, Range, Inside, Has, Precedes, Follows, All, Any, Not, Matches
  };
  using AllRule = core::All<Rule>;
  using AnyRule = core::Any<Rule>;
  using Storage = std::variant<core::Pattern, core::KindMatcher, core::RegexMatcher, NthChild,
                               RangeMatcher, Inside, Has, Precedes, Follows, AllRule, AnyRule,
                               Not, ReferentRule>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Storage, T&&>>>
  Rule(T&& v) : v_(std::forward<T>(v)) {}

  // The rule that matches no node: an Any with no members.
  static Rule default_rule() { return Rule(AnyRule(std::vector<Rule>{})); }

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  const Storage& storage() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override;
  std::optional<KindSet> potential_kinds() const override;

  // Every `matches` id in the rule (not inside referenced utilities)
  // resolves to a local or a global rule.
  Result<Unit, RuleSerializeError> verify_util() const;
  // True when the rule reaches a reference to `id` without moving to another
  // node: through not, all, any and the ofRule of nthChild.
  bool check_cyclic(std::string_view id) const;
  // Adds the names of the meta-variables the rule defines.
  void defined_vars(VarSet& out) const;
  VarSet defined_vars() const {
    VarSet s;
    defined_vars(s);
    return s;
  }

 private:
  std::optional<Node> evaluate(Node node, EnvHolder& env) const;
  Storage v_;
};

// ---- registration and compile environment ------------------------------------

// The named rules of one rule-core compilation.
class RuleRegistration {
 public:
  RuleRegistration();  // new empty maps
  static RuleRegistration from_globals(const GlobalRules& globals);

  // Enters a compiled utility: DuplicateRule when the id is taken,
  // CyclicRule when the rule reaches a reference to itself on the same node.
  Result<Unit, ReferentRuleError> insert_local(std::string id, Rule rule);
  bool has_util(std::string_view id) const;
  // The meta-variables the local utilities define.
  VarSet get_local_util_vars() const;

  // The registration a rewriter of this registration's rule is compiled
  // with: new empty local utilities (each rewriter has its own), the same
  // global rules, and a non-owning handle to this registration's rewriter
  // map. The map owns the rewriters, so an owning share held by a rewriter
  // would keep the map, and every rewriter in it, alive forever.
  RuleRegistration for_rewriter() const;

  RegistrationRef as_ref() const { return {local_, global_}; }
  const UtilMap& local() const { return *local_; }
  // The rewriter map. A rewriter's registration reaches it through its
  // non-owning handle; once the rule that owns the map is gone it is empty.
  std::shared_ptr<const RewriterMap> rewriters() const;
  // The rewriter map, for filling while the rule compiles. A rewriter's
  // registration that is asked for it becomes an owner of the map.
  RewriterMap& rewriters_mut();

 private:
  std::shared_ptr<UtilMap> local_;
  std::shared_ptr<GlobalMap> global_;
  std::shared_ptr<RewriterMap> rewriters_;       // null in a rewriter's registration
  std::weak_ptr<RewriterMap> rewriters_handle_;  // always the map in use
};

// The compile environment of a rule.
struct DeserializeEnv {
  Lang lang;
  RuleRegistration registration;

  explicit DeserializeEnv(Lang l, RuleRegistration r = RuleRegistration())
      : lang(l), registration(std::move(r)) {}
};

// Compiles a serialised rule (consumed) for the environment's language.
Result<Rule, RuleSerializeError> deserialize_rule(SerializableRule rule, const DeserializeEnv& env);

// Compiles the `kind` value: trims it, parses it as a selector and requires
// the whole text to be read.
Result<Rule, SelectorError> parse_kind_selector(std::string_view text, Lang lang);

}  // namespace pelnar::rules
