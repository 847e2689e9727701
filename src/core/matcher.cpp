#include "core/matcher.h"

namespace pelnar::core {

std::optional<NodeMatch> match_node(const Matcher& matcher, Node node) {
  MetaVarEnv env;
  return match_node_reusing(matcher, node, env);
}

std::optional<NodeMatch> match_node_reusing(const Matcher& matcher, Node node, MetaVarEnv& env) {
  env.reset_for_reuse();
  std::optional<Node> hit;
  {
    EnvHolder holder = EnvHolder::owned(env);
    hit = matcher.match_node_with_env(node, holder);
  }
  if (!hit) return std::nullopt;
  return NodeMatch{*hit, std::move(env)};
}

FindAll::FindAll(const Node& start, const Matcher& matcher)
    : dfs_(start), matcher_(&matcher), kinds_(matcher.potential_kinds()) {}

std::optional<NodeMatch> FindAll::next() {
  while (auto node = dfs_.next()) {
    if (kinds_ && !kinds_->contains(node->kind_id())) continue;
    if (auto m = match_node_reusing(*matcher_, *node, env_)) {
      if (!listed_.insert(m->node.raw().id).second) {
        env_ = std::move(m->env);  // listed already: keep its first environment
        continue;
      }
      env_ = MetaVarEnv();
      return m;
    }
  }
  return std::nullopt;
}

std::optional<NodeMatch> Node::find(const Matcher& matcher) const { return FindAll(*this, matcher).next(); }

FindAll Node::find_all(const Matcher& matcher) const { return FindAll(*this, matcher); }

}  // namespace pelnar::core
