/*
 * Compiles a serialised rule core into a matcher and runs it against nodes. Compilation registers
 * local utilities first, then builds the main rule, the constraints and the transforms, and ends
 * with checks across all of them before the core is returned. Matching goes through do_match,
 * which runs the rule, tests constraints on what it captured and lets transforms add variables,
 * all under one environment checkpoint. The entry points at the end call do_match with an
 * environment they own and move into the result.
 */
#include "rules/engine/rule_core.h"

#include "rules/transform/transform_error.h"
#include "rules/transform/transform_step.h"
#include "rules/engine/utility.h"

namespace pelnar::rules {

// The kind set is read from rule_ because the parameter has been moved from by then. This relies
// on rule_ being declared before kinds_, as members are initialised in declaration order.
RuleCore::RuleCore(Rule rule, std::unordered_map<std::string, Rule> constraints,
                   std::optional<TransformList> transforms, RuleRegistration registration)
    : rule_(std::move(rule)),
      kinds_(rule_.potential_kinds()),
      constraints_(std::move(constraints)),
      transforms_(std::move(transforms)),
      registration_(std::move(registration)) {}

// Variables of constraint rules count as defined because do_match runs those rules against the
// same environment, so transforms can read their captures. Transform names are not included;
// check_vars adds them later.
VarSet RuleCore::defined_node_vars() const {
  VarSet out = rule_.defined_vars();
  VarSet utils = registration_.get_local_util_vars();
  out.insert(utils.begin(), utils.end());
  for (const auto& [name, rule] : constraints_) {
    (void)name;
    rule.defined_vars(out);
  }
  return out;
}

std::optional<Node> RuleCore::do_match(Node node, EnvHolder& env, const core::MetaVarEnv* enclosing) const {
  // Refuses a node before any checkpoint is taken. Without a kind set, every node goes on to the
  // full match.
  if (kinds_ && !kinds_->contains(node.kind_id())) return std::nullopt;
  // Everything this attempt binds is undone when it does not match, so a
  // failed candidate never constrains the next one.
  auto outer = env.checkpoint();
  std::optional<Node> matched = rule_.match_node_with_env(node, env);
  if (!matched) {
    env.rollback(outer);
    return std::nullopt;
  }
  env.to_mut();
  if (!constraints_.empty() && !env.get().singles().empty()) {
    // The pairs are collected before any constraint runs, because a constraint may bind variables
    // in env and so change singles() while it is being walked.
    std::vector<std::pair<const Rule*, Node>> checks;
    checks.reserve(4);
    for (const auto& [name, bound] : env.get().singles()) {
      auto it = constraints_.find(std::string(name.view()));
      if (it != constraints_.end()) checks.emplace_back(&it->second, bound);
    }
    if (!checks.empty()) {
      auto mark = env.checkpoint();
      for (const auto& [rule, bound] : checks) {
        if (!rule->match_node_with_env(bound, env)) {
          // Undone innermost first: this drops what the constraints bound, the next call what the
          // rule itself bound.
          env.rollback(mark);
          env.rollback(outer);
          return std::nullopt;
        }
      }
      env.commit(mark);
    }
  }
  if (transforms_) {
    // Without a caller's environment, a rewrite gets a copy of the bindings as they stand before
    // any transform adds its own. The copy is made only if some step is a rewrite; otherwise an
    // empty environment will do. It is declared at this level because enclosing points to it until
    // the steps have run.
    std::optional<core::MetaVarEnv> own_enclosing;
    if (!enclosing) {
      bool any_rewrite = false;
      for (const auto& [name, step] : *transforms_) any_rewrite |= step->is_rewrite();
      own_enclosing.emplace(any_rewrite ? env.get().clone() : core::MetaVarEnv());
      enclosing = &*own_enclosing;
    }
    std::shared_ptr<const RewriterMap> rewriters = registration_.rewriters();
    // List order matters: a step whose source is another transform's name needs that one inserted
    // first.
    for (const auto& [name, step] : *transforms_) step->insert(name, *rewriters, env, *enclosing);
  }
  env.commit(outer);
  return matched;
}

// ---- compilation -------------------------------------------------------------

namespace {

Result<TransformList, RuleCoreError> compile_transforms(
    const std::unordered_map<std::string, Transformation>& map, const DeserializeEnv& env,
    const TransformCompiler* compiler) {
  TransformList out;
  // An empty map succeeds even without a compiler.
  if (map.empty()) return out;
  if (!compiler)
    return Err(RuleCoreError::transform(
        std::make_shared<const TextError>("Transforms are not available in this build.")));
  std::unordered_map<std::string, std::shared_ptr<const TransformStep>> compiled;
  std::vector<std::string> keys;
  for (const auto& [name, t] : map) {
    auto step = (*compiler)(name, t, env);
    if (!step.ok()) return Err(RuleCoreError::transform(std::move(step).error()));
    compiled.emplace(name, std::move(step).value());
    keys.push_back(name);
  }
  // Each step has one dependency, its source variable; the first callback tells whether that name
  // is itself a transform. With B made from A and A made from a capture X, the order is A, B, and
  // X has no entry in it. A failed sort is reported as a cycle.
  auto order = topological_order(
      keys, [&](std::string_view n) { return compiled.count(std::string(n)) > 0; },
      [&](std::string_view n) {
        return std::vector<std::string>{std::string(compiled.at(std::string(n))->source_var())};
      });
  if (!order.ok())
    return Err(RuleCoreError::transform(
        std::make_shared<const TransformErrorCause>(TransformError::cyclic(order.error()))));
  for (std::string& name : order.value()) {
    auto step = compiled.at(name);
    out.emplace_back(std::move(name), std::move(step));
  }
  return out;
}

}  // namespace

Result<RuleCore, RuleCoreError> get_matcher(const SerializableRuleCore& ser, DeserializeEnv env,
                                            const TransformCompiler* transforms) {
  if (ser.utils) {
    auto valid = validate_local_utils(*ser.utils);
    if (!valid.ok()) return Err(RuleCoreError::utils(RuleSerializeError::invalid_utils(std::move(valid).error())));
    // Utilities may refer to one another, so they are compiled and registered in sorted order; a
    // failed sort is reported as a cyclic rule.
    auto order = sort_utilities(*ser.utils);
    if (!order.ok())
      return Err(RuleCoreError::utils(RuleSerializeError::matches_reference(
          ReferentRuleError(ReferentRuleError::Kind::CyclicRule, order.error()))));
    for (const std::string& id : order.value()) {
      auto rule = deserialize_rule(ser.utils->at(id).clone(), env);
      if (!rule.ok()) return Err(RuleCoreError::utils(std::move(rule).error()));
      auto inserted = env.registration.insert_local(id, std::move(rule).value());
      if (!inserted.ok())
        return Err(RuleCoreError::utils(RuleSerializeError::matches_reference(std::move(inserted).error())));
    }
  }
  // Compiled only now, so that the main rule and the constraints are built with every local
  // utility registered.
  auto main = deserialize_rule(ser.rule.clone(), env);
  if (!main.ok()) return Err(RuleCoreError::rule(std::move(main).error()));
  std::unordered_map<std::string, Rule> constraints;
  if (ser.constraints) {
    for (const auto& [name, rule] : *ser.constraints) {
      auto compiled = deserialize_rule(rule.clone(), env);
      if (!compiled.ok()) return Err(RuleCoreError::constraints(std::move(compiled).error()));
      constraints.emplace(name, std::move(compiled).value());
    }
  }
  std::optional<TransformList> transform_list;
  if (ser.transform) {
    auto t = compile_transforms(*ser.transform, env, transforms);
    if (!t.ok()) return Err(std::move(t).error());
    transform_list = std::move(t).value();
  }
  RuleCore core(std::move(main).value(), std::move(constraints), std::move(transform_list),
                env.registration);
  auto checked = check_rule_with_hint(core);
  if (!checked.ok()) return Err(std::move(checked).error());
  return core;
}

Result<RuleCore, RuleCoreError> get_matcher_with_hint(const SerializableRuleCore& core, DeserializeEnv env,
                                                      const TransformCompiler* transforms) {
  return get_matcher(core, std::move(env), transforms);
}

// ---- checks --------------------------------------------------------------------

Result<Unit, RuleCoreError> check_rule_with_hint(const RuleCore& core) {
  if (auto r = core.rule().verify_util(); !r.ok()) return Err(RuleCoreError::rule(std::move(r).error()));
  for (const auto& [name, rule] : core.constraints()) {
    (void)name;
    if (auto r = rule.verify_util(); !r.ok()) return Err(RuleCoreError::rule(std::move(r).error()));
  }
  auto vars = check_vars(core);
  if (!vars.ok()) return Err(std::move(vars).error());
  return Unit{};
}

Result<VarSet, RuleCoreError> check_vars(const RuleCore& core) {
  VarSet vars = core.defined_node_vars();
  // Constraint names are tested before transform names join the set, so a constraint on a
  // transform's result is refused. This agrees with do_match, where constraints run before
  // transforms.
  for (const auto& [name, rule] : core.constraints()) {
    (void)rule;
    if (!vars.count(name)) return Err(RuleCoreError::undefined_meta_var(name, "constraints"));
  }
  if (!core.transforms()) return vars;
  for (const auto& [name, step] : *core.transforms()) {
    (void)step;
    // insert returns false for a name already in the set, so a transform cannot take over a
    // captured variable's name.
    if (!vars.insert(name).second)
      return Err(RuleCoreError::transform(
          std::make_shared<const TransformErrorCause>(TransformError::already_defined(name))));
  }
  // A second pass, so that a source may be a capture or any other transform, whatever the list
  // order.
  for (const auto& [name, step] : *core.transforms()) {
    (void)name;
    if (!vars.count(step->source_var()))
      return Err(RuleCoreError::undefined_meta_var(std::string(step->source_var()), "transform"));
  }
  return vars;
}

Result<Unit, RuleCoreError> check_var_in_fix(const VarSet& defined,
                                             const std::vector<std::vector<std::string>>& used) {
  for (const auto& fix : used)
    for (const std::string& var : fix)
      if (!defined.count(var)) return Err(RuleCoreError::undefined_meta_var(var, "fix"));
  return Unit{};
}

// An empty result means nothing is missing, which includes a core without transforms or without
// rewrites.
std::optional<std::string> check_one_rewriter_in_rule(const RuleCore& core, const RewriterMap& rewriters) {
  if (!core.transforms()) return std::nullopt;
  for (const auto& [name, step] : *core.transforms()) {
    (void)name;
    if (!step->is_rewrite()) continue;
    for (const std::string& id : step->rewriters())
      if (!rewriters.count(id)) return id;
  }
  return std::nullopt;
}

// ---- entry points ----------------------------------------------------------------

std::optional<core::NodeMatch> match_node(const RuleCore& core, Node node) {
  core::MetaVarEnv env;
  std::optional<Node> hit;
  {
    // The inner block ends the holder's life before env is moved into the result.
    EnvHolder holder = EnvHolder::owned(env);
    hit = core.do_match(node, holder, nullptr);
  }
  if (!hit) return std::nullopt;
  return core::NodeMatch{*hit, std::move(env)};
}

// Lets a caller try many nodes with one environment's storage. On a hit that storage leaves with
// the NodeMatch and the slot is left with a new, empty environment.
std::optional<core::NodeMatch> match_node_reusing(const RuleCore& core, Node node, core::MetaVarEnv& slot) {
  core::MetaVarEnv env = std::move(slot);
  slot = core::MetaVarEnv();
  std::optional<Node> hit;
  {
    EnvHolder holder = EnvHolder::owned(env);
    hit = core.do_match(node, holder, nullptr);
  }
  if (hit) return core::NodeMatch{*hit, std::move(env)};
  env.reset_for_reuse();
  slot = std::move(env);
  return std::nullopt;
}

}  // namespace pelnar::rules
