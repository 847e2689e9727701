// All and Any: the conjunction and disjunction of member rules, each with
// the kind set computed once when it is built.
//
// The member type R is a compiled rule: either a matcher pointer
// (MatcherPtr, std::unique_ptr<Matcher>, ...) or a value type offering
// `potential_kinds()` and `match_node_with_env(Node, EnvHolder&)`.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/matcher.h"

namespace pelnar::core {

namespace detail {
template <class R>
const auto& member_ref(const R& r) {
  if constexpr (requires { *r; r.get(); }) return *r;
  else return r;
}
}  // namespace detail

// Kind set of a conjunction: the intersection of the members' sets, members
// with "any" skipped; "any" when no member restricts.
template <class R>
std::optional<KindSet> all_compute_kinds(const std::vector<R>& members) {
  std::optional<KindSet> out;
  for (const R& m : members) {
    std::optional<KindSet> k = detail::member_ref(m).potential_kinds();
    if (!k) continue;
    if (!out) out = std::move(k);
    else out->intersect_with(*k);
  }
  return out;
}

// Kind set of a disjunction: the union of the members' sets; "any" as soon
// as one member has "any"; empty for no members.
template <class R>
std::optional<KindSet> any_compute_kinds(const std::vector<R>& members) {
  KindSet out;
  for (const R& m : members) {
    std::optional<KindSet> k = detail::member_ref(m).potential_kinds();
    if (!k) return std::nullopt;
    out.union_with(*k);
  }
  return out;
}

template <class R>
class All final : public Matcher {
 public:
  explicit All(std::vector<R> members)
      : members_(std::move(members)), kinds_(all_compute_kinds(members_)) {}
  All(R a, R b) : All(pair(std::move(a), std::move(b))) {}

  static std::optional<KindSet> compute_kinds(const std::vector<R>& members) {
    return all_compute_kinds(members);
  }

  const std::vector<R>& members() const { return members_; }
  const std::optional<KindSet>& kinds() const { return kinds_; }
  std::optional<KindSet> potential_kinds() const override { return kinds_; }

  // Every member in order; one checkpoint, rolled back at the first failure.
  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override {
    if (kinds_ && !kinds_->contains(node.kind_id())) return std::nullopt;
    auto mark = env.checkpoint();
    for (const R& m : members_) {
      if (!detail::member_ref(m).match_node_with_env(node, env)) {
        env.rollback(mark);
        return std::nullopt;
      }
    }
    env.commit(mark);
    return node;
  }

 private:
  static std::vector<R> pair(R a, R b) {
    std::vector<R> v;
    v.reserve(2);
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  }
  std::vector<R> members_;
  std::optional<KindSet> kinds_;
};

template <class R>
class Any final : public Matcher {
 public:
  explicit Any(std::vector<R> members)
      : members_(std::move(members)), kinds_(any_compute_kinds(members_)) {}

  const std::vector<R>& members() const { return members_; }
  const std::optional<KindSet>& kinds() const { return kinds_; }
  std::optional<KindSet> potential_kinds() const override { return kinds_; }

  // The first member that matches, in order; a failed member is rolled back
  // before the next is tried.
  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override {
    if (kinds_ && !kinds_->contains(node.kind_id())) return std::nullopt;
    for (const R& m : members_) {
      auto mark = env.checkpoint();
      if (detail::member_ref(m).match_node_with_env(node, env)) {
        env.commit(mark);
        return node;
      }
      env.rollback(mark);
    }
    return std::nullopt;
  }

 private:
  std::vector<R> members_;
  std::optional<KindSet> kinds_;
};

}  // namespace pelnar::core
