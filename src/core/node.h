// Node: a handle on one node of a parsed document. It is a small value,
// copied freely, and never outlives the Root that owns its document.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/children.h"
#include "core/cursor_pool.h"
#include "core/kind_walk.h"

namespace pelnar::core {

class StrDoc;
class Matcher;
struct NodeMatch;
class FindAll;
class NodeWalker;
class FieldChildren;
class Dfs;
class Siblings;

// The parser runtime's error kind id.
inline constexpr uint16_t kErrorKindId = 65535;

struct Point {
  size_t row = 0;
  size_t column = 0;  // in bytes from the start of the line
  friend bool operator==(Point, Point) = default;
};

struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(ByteRange, ByteRange) = default;
};

class Node {
 public:
  Node(const StrDoc* doc, TSNode node) : doc_(doc), node_(node) {}

  const StrDoc& doc() const { return *doc_; }
  TSNode raw() const { return node_; }

  std::string_view kind() const { return ts_node_type(node_); }
  uint16_t kind_id() const { return pelnar_node_symbol(node_); }
  ByteRange range() const { return {ts_node_start_byte(node_), pelnar_node_end_byte(node_)}; }
  Point start_pos() const;
  Point end_pos() const;
  std::string_view text() const;

  bool is_named() const { return ts_node_is_named(node_); }
  bool is_extra() const { return ts_node_is_extra(node_); }
  bool is_missing() const { return ts_node_is_missing(node_); }
  bool is_error() const { return ts_node_is_error(node_); }
  bool has_error() const { return ts_node_has_error(node_); }
  bool is_leaf() const { return ts_node_child_count(node_) == 0; }
  bool is_named_leaf() const { return ts_node_named_child_count(node_) == 0; }
  size_t child_count() const { return ts_node_child_count(node_); }

  // Every child, named or not, in order.
  NodeWalker children() const;
  std::optional<Node> child(size_t index) const;
  // The first child under the field; none for an unknown field name.
  std::optional<Node> field(std::string_view name) const;
  // The first child under the field of this id; none for id 0.
  std::optional<Node> field_by_id(TSFieldId id) const;
  // Every child under the field; nothing for an unknown field name.
  FieldChildren field_children(std::string_view name) const;
  // Every child under the field of this id; nothing for id 0.
  FieldChildren field_children_by_id(TSFieldId id) const;

  std::optional<Node> parent() const;
  std::optional<Node> next() const;
  std::optional<Node> prev() const;
  // Siblings after the node, in order; siblings before it, nearest first.
  Siblings next_all() const;
  Siblings prev_all() const;
  // Parent first, ending at the tree's root; empty for the root.
  std::vector<Node> ancestors() const;
  // The node and its descendants in pre-order.
  Dfs dfs() const;

  // The first node of dfs() the matcher accepts, with its bindings.
  std::optional<NodeMatch> find(const Matcher& matcher) const;
  // Every node of dfs() the matcher accepts, lazily, nested ones included.
  FindAll find_all(const Matcher& matcher) const;

  // Same node: equal identity within the same tree.
  friend bool operator==(const Node& a, const Node& b) { return ts_node_eq(a.node_, b.node_); }

 private:
  const StrDoc* doc_;
  TSNode node_;
};

// Iterators below follow one protocol: next() yields the next item or none.
// They also work in range-for loops.
template <class It, class T>
class NextIterable {
 public:
  struct Sentinel {};
  class Iter {
   public:
    explicit Iter(It* it) : it_(it), cur_(it->next()) {}
    const T& operator*() const { return *cur_; }
    T& operator*() { return *cur_; }
    const T* operator->() const { return &*cur_; }
    Iter& operator++() {
      cur_ = it_->next();
      return *this;
    }
    bool operator==(Sentinel) const { return !cur_.has_value(); }

   private:
    It* it_;
    std::optional<T> cur_;
  };
  Iter begin() { return Iter(static_cast<It*>(this)); }
  Sentinel end() { return {}; }
  std::vector<T> collect() {
    std::vector<T> out;
    while (auto x = static_cast<It*>(this)->next()) out.push_back(std::move(*x));
    return out;
  }
};

class NodeWalker : public NextIterable<NodeWalker, Node> {
 public:
  NodeWalker(const StrDoc* doc, TSNode parent);
  std::optional<Node> next();
  size_t remaining() const { return remaining_; }

 private:
  const StrDoc* doc_;
  ChildSteps steps_;
  size_t remaining_;
};

class FieldChildren : public NextIterable<FieldChildren, Node> {
 public:
  FieldChildren(const StrDoc* doc, TSNode parent, TSFieldId field);
  std::optional<Node> next();

 private:
  const StrDoc* doc_;
  CursorLease cursor_;
  TSFieldId field_;
  bool done_;
};

// The siblings after (or before) a node, nearest first.
class Siblings : public NextIterable<Siblings, Node> {
 public:
  enum class Direction : uint8_t { Next, Prev };
  Siblings(const Node& node, Direction dir);
  // With the node's parent already known (not null).
  Siblings(const Node& node, Direction dir, TSNode parent);
  std::optional<Node> next();

 private:
  bool step();  // moves the cursor one sibling on; false at the end
  const StrDoc* doc_;
  CursorLease cursor_;
  Direction dir_;
  bool done_;
};

// Pre-order walk of a node's subtree with one runtime cursor.
class Dfs : public NextIterable<Dfs, Node> {
 public:
  explicit Dfs(const Node& start);
  std::optional<Node> next();

 private:
  void advance();
  const StrDoc* doc_;
  CursorLease cursor_;
  size_t depth_ = 0;
  bool done_ = false;
};

// The pre-order iterator under its usual name.
using TsPre = Dfs;

}  // namespace pelnar::core
