// Rule cores: a rule with constraints on its meta-variables, local utility
// rules and meta-variable transforms, compiled once and matched many times.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rules/engine/error.h"
#include "rules/engine/rule.h"
#include "rules/reader/serializable_rule.h"
#include "core/meta_var.h"
#include "util/result.h"

namespace pelnar::rules {

// One compiled meta-variable transform, as the rule core drives it. The
// transform subsystem implements it; the core only needs the name of the
// source variable, the rewriters a rewrite names, and the step itself.
class TransformStep {
 public:
  virtual ~TransformStep() = default;
  // The source variable's name (without the meta-variable character).
  virtual std::string_view source_var() const = 0;
  virtual bool is_rewrite() const = 0;
  // The rewriter ids a rewrite names; empty for other transforms.
  virtual const std::vector<std::string>& rewriters() const = 0;
  // Binds `name` in the match environment to the transformed text. Never
  // fails the match.
  virtual void insert(std::string_view name, const RewriterMap& rewriters, EnvHolder& env,
                      const core::MetaVarEnv& enclosing) const = 0;
};

// Compiles one entry of a `transform` map for the environment's language:
// the transform, or the transform error (shown as the cause of
// "`transform` is not configured correctly.").
using TransformCompiler = std::function<Result<std::shared_ptr<const TransformStep>, std::shared_ptr<const Error>>(
    std::string_view name, const Transformation& t, const DeserializeEnv& env)>;

// Transforms in dependency order.
using TransformList = std::vector<std::pair<std::string, std::shared_ptr<const TransformStep>>>;

class RuleCore final : public core::Matcher {
 public:
  RuleCore(Rule rule, std::unordered_map<std::string, Rule> constraints,
           std::optional<TransformList> transforms, RuleRegistration registration);

  const Rule& rule() const { return rule_; }
  const std::unordered_map<std::string, Rule>& constraints() const { return constraints_; }
  const std::optional<TransformList>& transforms() const { return transforms_; }
  const RuleRegistration& registration() const { return registration_; }

  // Matches the node: kind test, rule, constraints on single captures, then
  // transforms. On no match the environment is as it was passed in.
  // `enclosing` is given only by a rewrite running this core.
  std::optional<Node> do_match(Node node, EnvHolder& env, const core::MetaVarEnv* enclosing) const;

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override {
    return do_match(node, env, nullptr);
  }
  std::optional<KindSet> potential_kinds() const override { return kinds_; }

  // Names the rule, the local utilities and the constraint rules define.
  VarSet defined_node_vars() const;

 private:
  Rule rule_;
  std::optional<KindSet> kinds_;
  std::unordered_map<std::string, Rule> constraints_;
  std::optional<TransformList> transforms_;
  RuleRegistration registration_;
};

// Compiles a serialised core (read only; its rules are copied). Transforms
// are compiled with `transforms`; without it a non-empty `transform` map is
// refused.
Result<RuleCore, RuleCoreError> get_matcher(const SerializableRuleCore& core, DeserializeEnv env,
                                            const TransformCompiler* transforms = nullptr);
// The same compilation, under the name the binding calls.
Result<RuleCore, RuleCoreError> get_matcher_with_hint(const SerializableRuleCore& core, DeserializeEnv env,
                                                      const TransformCompiler* transforms = nullptr);

// Checks run at the end of every compilation.
Result<Unit, RuleCoreError> check_rule_with_hint(const RuleCore& core);
// The defined variables plus the transform names.
Result<VarSet, RuleCoreError> check_vars(const RuleCore& core);
// Every variable a fix template uses must be defined; `used` lists each
// fix's variables.
Result<Unit, RuleCoreError> check_var_in_fix(const VarSet& defined,
                                             const std::vector<std::vector<std::string>>& used);
// The first rewriter id a rewrite transform names that `rewriters` lacks.
std::optional<std::string> check_one_rewriter_in_rule(const RuleCore& core, const RewriterMap& rewriters);

// Matches with a fresh environment.
std::optional<core::NodeMatch> match_node(const RuleCore& core, Node node);
// Matches with the caller's environment, moved out of `env`; on no match
// it comes back emptied, keeping its storage.
std::optional<core::NodeMatch> match_node_reusing(const RuleCore& core, Node node, core::MetaVarEnv& env);

}  // namespace pelnar::rules
