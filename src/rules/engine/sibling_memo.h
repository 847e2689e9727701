// The children of wide nodes, remembered while a walk evaluates rules on
// many children of one node (the members of a class of thousands), and the
// answers of `inside` rules that climb to the end (each ancestor's, so the
// climbs from many nodes under one deep path pass each ancestor once). The
// runtime keeps no parent links: a node's parent, and its place among its
// siblings, cost a pass over the siblings before it, so a relational rule
// (`inside` a parent, `follows` an earlier sibling to the end) evaluated on
// every child of a wide node would cost the square of its width. While a
// SiblingMemoScope lasts on a thread, those rules find a node's parent and
// earlier siblings through the remembered children of its parent instead
// (made once per wide parent, in one pass), with the same results.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace pelnar::rules {

// While it lasts, this thread's rule evaluations may remember the children
// of wide nodes. The trees of the nodes evaluated must outlive it. Scopes
// nest; what is remembered is dropped whenever one begins or ends.
class SiblingMemoScope {
 public:
  SiblingMemoScope();
  ~SiblingMemoScope();
  SiblingMemoScope(const SiblingMemoScope&) = delete;
  SiblingMemoScope& operator=(const SiblingMemoScope&) = delete;
};

namespace sibling_memo {

// A node's parent and its place among the parent's children, from the
// remembered children (made now when the parent is wide); none when no
// scope is active or the parent is not wide (the caller then goes the
// runtime's way, with the parent in `*parent` when it was looked up here).
struct Place {
  uint32_t family;  // which remembered parent
  uint32_t index;   // the node's position among its children
};
std::optional<Place> place_of(TSNode node, TSNode* parent);
TSNode parent(const Place& p);
TSNode child(const Place& p, uint32_t index);

// For a rule `key` that depends on its node alone: the nearest sibling of
// the place's node before it (after it when `later`) that the rule
// matches, from a table of the family made on first use with `matches`
// (called once per child).
template <class Matches>
std::optional<uint32_t> nearest(const Place& p, const void* key, bool later, Matches&& matches);

// For a rule `key` that depends on its node alone and an `inside` that
// climbs to the end: the nearest of `node` and its ancestors that the rule
// matches (a null node for none), when remembered; false when it is not or
// no scope is active.
bool nearest_above(const void* key, TSNode node, TSNode* found);
// Remembers that answer for `node` (nothing without a scope).
void remember_above(const void* key, TSNode node, TSNode found);
// Whether a scope is active on this thread.
bool active();

// ---- internals -------------------------------------------------------------

std::vector<int32_t>* nearest_table(const Place& p, const void* key, bool* fresh);
uint32_t child_count(const Place& p);

template <class Matches>
std::optional<uint32_t> nearest(const Place& p, const void* key, bool later, Matches&& matches) {
  bool fresh = false;
  std::vector<int32_t>* t = nearest_table(p, key, &fresh);
  if (fresh) {
    const uint32_t n = child_count(p);
    t->assign(n, -1);
    int32_t last = -1;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t i = later ? n - 1 - k : k;
      (*t)[i] = last;
      if (matches(child(p, i))) last = static_cast<int32_t>(i);
    }
  }
  const int32_t k = (*t)[p.index];
  if (k < 0) return std::nullopt;
  return static_cast<uint32_t>(k);
}

}  // namespace sibling_memo
}  // namespace pelnar::rules
