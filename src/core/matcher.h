// The node-matcher interface shared by patterns, kind and regex matchers,
// their conjunction and disjunction, and the compiled rules built on them.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/kind_set.h"
#include "core/kind_walk.h"
#include "core/meta_var.h"
#include "core/node.h"

namespace pelnar::core {

class Matcher {
 public:
  virtual ~Matcher() = default;

  // Matches `node`, reading and writing bindings through `env`. Returns the
  // node the match yields (usually `node` itself), or none; on none the
  // environment is as the caller passed it unless the matcher says otherwise.
  virtual std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const = 0;

  // The kinds of node this matcher can match; none means any kind.
  virtual std::optional<KindSet> potential_kinds() const { return std::nullopt; }
};

using MatcherPtr = std::shared_ptr<const Matcher>;

// Matches with a fresh, empty environment; the match owns it.
std::optional<NodeMatch> match_node(const Matcher& matcher, Node node);
// Matches with `env` (reset first); on success the environment moves into
// the result and `env` is left empty.
std::optional<NodeMatch> match_node_reusing(const Matcher& matcher, Node node, MetaVarEnv& env);

// Lazy pre-order search: every node of a subtree the matcher accepts, each
// with its own environment. Nodes outside the matcher's potential kinds are
// skipped before it runs. A matcher may answer a candidate with another node
// (a relational rule answers with the related node), so one node can be
// answered several times: it is listed once, with its first environment.
class FindAll : public NextIterable<FindAll, NodeMatch> {
 public:
  FindAll(const Node& start, const Matcher& matcher);
  ~FindAll();
  FindAll(FindAll&& other) noexcept;
  FindAll& operator=(FindAll&&) = delete;
  FindAll(const FindAll&) = delete;
  std::optional<NodeMatch> next();

 private:
  const StrDoc* doc_;
  const Matcher* matcher_;
  // Boxed: the walk keeps a pointer into the set's words.
  std::unique_ptr<KindSet> kinds_;
  PelnarKindWalk walk_;
  MetaVarEnv env_;
  // Whether the node `id` is listed for the first time. Candidates come
  // once each, so while every answer was its own candidate no answer can
  // repeat: those are kept in a plain list, and a hash set of every answer
  // is built only at the first answer that is another node.
  bool first_listing(const void* id, bool own_candidate);
  std::vector<const void*> own_answers_;
  std::unordered_set<const void*> listed_;
  bool other_answers_ = false;
};

}  // namespace pelnar::core
