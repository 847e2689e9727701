/*
 * Stores utility rules by id and resolves references to them when a node is matched. A
 * RuleRegistration shares ownership of the maps, while references lock weak handles at each use,
 * so a registration has to outlive matching. Lookup tries the local map before the global one. Two
 * per-thread stacks record references in progress, one for matching and one for finding kinds, and
 * cut off re-entry and excessive depth.
 */
#include <tree_sitter/api.h>

#include <cstdio>
#include <cstdlib>

#include "rules/engine/rule.h"
#include "rules/engine/rule_core.h"

namespace pelnar::rules {
namespace {

// A reference outlived its registration: a broken invariant. It is reported
// and the reference resolves to nothing rather than taking the process down.
template <class Map>
std::shared_ptr<const Map> registration_gone() {
  std::fprintf(stderr, "Rule Registration must be kept alive\n");
  return std::make_shared<const Map>();
}

// Utility references under evaluation on this thread. A reference that
// re-enters the same utility on the same node (possible through relational
// rules that lead back to the node, such as has {inside {matches: A}}) does
// not match, so evaluation always ends; one that nests deeper than
// kMaxUtilityNesting gives up the whole evaluation, so deep trees cannot
// exhaust the stack.
constexpr size_t kMaxUtilityNesting = 256;

// Identifies a rule and node by address; the pointers are compared, not followed. The tree is
// included because node ids are distinct only within one tree.
struct ActiveRef {
  const void* target;
  const void* node_id;
  const TSTree* tree;
};
thread_local std::vector<ActiveRef> t_active;
thread_local std::vector<const ReferentRule*> t_kinds_active;

class ActiveGuard {
 public:
  ActiveGuard(const void* target, const Node& node) {
    TSNode raw = node.raw();
    for (const ActiveRef& a : t_active)
      if (a.target == target && a.node_id == raw.id && a.tree == raw.tree) return;
    if (t_active.size() >= kMaxUtilityNesting) {
      abandon_evaluation();
      return;
    }
    t_active.push_back({target, raw.id, raw.tree});
    entered_ = true;
  }
  ~ActiveGuard() {
    // Pops only what this guard pushed. Guards are scoped locals and end in reverse order, so the
    // last entry is this one's.
    if (entered_) t_active.pop_back();
  }
  // A copy would pop the same entry twice.
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

}  // namespace

std::shared_ptr<const UtilMap> RegistrationRef::get_local() const {
  if (auto p = local.lock()) return p;
  return registration_gone<UtilMap>();
}

std::shared_ptr<const GlobalMap> RegistrationRef::get_global() const {
  if (auto p = global.lock()) return p;
  return registration_gone<GlobalMap>();
}

RuleRegistration::RuleRegistration()
    : local_(std::make_shared<UtilMap>()),
      global_(std::make_shared<GlobalMap>()),
      rewriters_(std::make_shared<RewriterMap>()),
      rewriters_handle_(rewriters_) {}

RuleRegistration RuleRegistration::for_rewriter() const {
  RuleRegistration r;
  r.global_ = global_;
  // Only the weak handle remains. If this registration ends up inside the rewriter map, a strong
  // pointer would form a cycle and keep the map from being freed.
  r.rewriters_.reset();
  r.rewriters_handle_ = rewriters_handle_;
  return r;
}

std::shared_ptr<const RewriterMap> RuleRegistration::rewriters() const {
  if (rewriters_) return rewriters_;
  if (auto p = rewriters_handle_.lock()) return p;
  static const std::shared_ptr<const RewriterMap> kNone = std::make_shared<const RewriterMap>();
  return kNone;
}

RewriterMap& RuleRegistration::rewriters_mut() {
  if (!rewriters_) {
    // Adopts the map behind the handle if it is still alive, so additions reach its other holders;
    // otherwise a new map is started and the handle follows it.
    rewriters_ = rewriters_handle_.lock();
    if (!rewriters_) rewriters_ = std::make_shared<RewriterMap>();
    rewriters_handle_ = rewriters_;
  }
  return *rewriters_;
}

RuleRegistration RuleRegistration::from_globals(const GlobalRules& globals) {
  RuleRegistration r;
  r.global_ = globals.map;
  return r;
}

Result<Unit, ReferentRuleError> RuleRegistration::insert_local(std::string id, Rule rule) {
  // Only the local map is tested: an id that is also global is accepted and takes precedence in
  // matching.
  if (local_->count(id)) return Err(ReferentRuleError(ReferentRuleError::Kind::DuplicateRule, id));
  auto [it, inserted] = local_->emplace(id, std::move(rule));
  (void)inserted;
  // Runs on the stored rule because `rule` has been moved from.
  if (it->second.check_cyclic(id)) return Err(ReferentRuleError(ReferentRuleError::Kind::CyclicRule, id));
  return Unit{};
}

bool RuleRegistration::has_util(std::string_view id) const {
  std::string key(id);
  return local_->count(key) > 0 || global_->count(key) > 0;
}

VarSet RuleRegistration::get_local_util_vars() const {
  VarSet out;
  for (const auto& [id, rule] : *local_) {
    (void)id;
    rule.defined_vars(out);
  }
  return out;
}

Result<ReferentRule, ReferentRuleError> ReferentRule::try_new(std::string id, const RuleRegistration& reg) {
  // Does not fail: the id is not looked up here, so a reference may be made before its utility is
  // registered.
  return ReferentRule(std::move(id), reg.as_ref());
}

std::optional<Node> ReferentRule::match_node_with_env(Node node, EnvHolder& env) const {
  auto local = reg_.get_local();
  if (auto it = local->find(id_); it != local->end()) {
    // Keyed on the stored rule's address, so separate references to one utility count as the same.
    // `local` keeps the map alive until the match is done.
    ActiveGuard guard(&it->second, node);
    if (!guard.entered()) return std::nullopt;
    return it->second.match_node_with_env(node, env);
  }
  auto global = reg_.get_global();
  if (auto it = global->find(id_); it != global->end()) {
    ActiveGuard guard(it->second.get(), node);
    if (!guard.entered()) return std::nullopt;
    return it->second->match_node_with_env(node, env);
  }
  // An unknown id is simply no match.
  return std::nullopt;
}

std::optional<KindSet> ReferentRule::potential_kinds() const {
  auto local = reg_.get_local();
  auto it = local->find(id_);
  // An id found only in the global map yields no kind set.
  if (it == local->end()) return std::nullopt;
  // No node is involved here, so the reference object itself is the key. Meeting it again during
  // its own lookup gives no set, which ends the recursion.
  for (const ReferentRule* r : t_kinds_active)
    if (r == this) return std::nullopt;
  if (t_kinds_active.size() >= kMaxUtilityNesting) return std::nullopt;
  t_kinds_active.push_back(this);
  std::optional<KindSet> kinds = it->second.potential_kinds();
  t_kinds_active.pop_back();
  return kinds;
}

}  // namespace pelnar::rules
