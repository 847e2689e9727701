/*
 * Runs a matcher against one node, or lazily over a whole subtree. match_node and FindAll::next
 * both go through match_node_reusing, which empties the environment, lets the matcher write into
 * it and moves it into the result on success. FindAll pulls raw nodes from the kind walk and drops
 * an answer whose node id it has listed before.
 */
#include "core/matcher.h"

#include <new>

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

FindAll::FindAll(const Node& start, const Matcher& matcher) : doc_(&start.doc()), matcher_(&matcher) {
  if (auto kinds = matcher.potential_kinds()) kinds_ = std::make_unique<KindSet>(std::move(*kinds));
  pelnar_kind_walk_init(&walk_, start.raw(), kinds_ ? kinds_->words() : nullptr,
                        kinds_ ? kinds_->size() : 0);
  // An empty set: nothing can match, and the walk needs at least one word.
  if (kinds_ && kinds_->size() == 0) pelnar_kind_walk_free(&walk_);
}

FindAll::~FindAll() { pelnar_kind_walk_free(&walk_); }

// Moving the kinds_ box leaves the KindSet at its address, so the word pointer inside the copied
// walk_ stays good.
FindAll::FindAll(FindAll&& other) noexcept
    : doc_(other.doc_),
      matcher_(other.matcher_),
      kinds_(std::move(other.kinds_)),
      walk_(other.walk_),
      env_(std::move(other.env_)),
      own_answers_(std::move(other.own_answers_)),
      listed_(std::move(other.listed_)),
      other_answers_(other.other_answers_) {
  // The walk's frames now belong to this object.
  other.walk_.frames = nullptr;
  other.walk_.capacity = 0;
  pelnar_kind_walk_free(&other.walk_);
}

bool FindAll::first_listing(const void* id, bool own_candidate) {
  if (!other_answers_) {
    if (own_candidate) {
      own_answers_.push_back(id);
      return true;
    }
    // Say ids 5 and 9 answered for themselves and candidate 12 now answers 5: the set is filled
    // with 5 and 9, so the insert below returns false.
    other_answers_ = true;
    listed_.reserve(own_answers_.size() + 16);
    listed_.insert(own_answers_.begin(), own_answers_.end());
    own_answers_ = {};
  }
  return listed_.insert(id).second;
}

std::optional<NodeMatch> FindAll::next() {
  TSNode raw;
  while (pelnar_kind_walk_next(&walk_, &raw)) {
    if (auto m = match_node_reusing(*matcher_, Node(doc_, raw), env_)) {
      const void* id = m->node.raw().id;
      if (!first_listing(id, id == raw.id)) {
        env_ = std::move(m->env);  // listed already: keep its first environment
        continue;
      }
      env_ = MetaVarEnv();
      return m;
    }
  }
  // The walk also returns false when it fails; throwing keeps a cut-off listing from passing as a
  // complete one.
  if (walk_.failed) throw std::bad_alloc();
  return std::nullopt;
}

std::optional<NodeMatch> Node::find(const Matcher& matcher) const { return FindAll(*this, matcher).next(); }

FindAll Node::find_all(const Matcher& matcher) const { return FindAll(*this, matcher); }

}  // namespace pelnar::core
