// A tree's visible nodes in pre-order as one array of rows (see
// `pelnar_node_table_build`), with the tree's shape counted in the same
// pass. The extraction builds one per parsed tree and its walks read the
// rows (`PreorderWalk` over a table) instead of walking the runtime's
// subtrees once each. The rows point into the tree, which must outlive
// their use; a table can be built again for another tree and keeps its
// blocks. Made active (`ActiveNodeTable`), it also answers the thread's
// field lookups and child steps on its nodes.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>

#include "core/kind_walk.h"
#include "core/parse_limits.h"

namespace pelnar::core {

class NodeTable {
 public:
  NodeTable() { pelnar_node_table_init(&t_); }
  ~NodeTable() { pelnar_node_table_free(&t_); }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // A row costs 40 bytes, some twelve times the text of an ordinary Python
  // file, so a table holds at most this many rows (10 MB); a larger tree is
  // walked directly, a little slower.
  static constexpr size_t kMaxRows = size_t{1} << 18;

  // The rows of the tree below (and including) `start`; false when the tree
  // has more than `max_rows` visible nodes or memory could not be had (the
  // table is then empty).
  bool build(TSNode start, size_t max_rows = kMaxRows) {
    if (start.id && ts_node_descendant_count(start) > max_rows) {
      t_.count = 0;
      return false;
    }
    return pelnar_node_table_build(&t_, start);
  }
  // A tree nested deeper than this many levels (`TreeShape::depth`) is
  // tabled past kMaxRows all the same: walked directly, each parent a rule
  // looks up costs a descent from the root through every level above it,
  // so the walks of a tree thousands of levels deep would cost about the
  // square of its depth. Its rows cost about what its tree does.
  static constexpr uint32_t kDeepLevels = 1024;

  // build() for the walks of an extraction: a tree of more than `max_rows`
  // visible nodes is tabled only when it nests deeper than kDeepLevels.
  // When no table is built, `*shape` (when given) is the tree's shape.
  // A start turned down is remembered (`declined`), so that a later walk
  // handed this table does not count the tree's shape again.
  bool build_for_walks(TSNode start, TreeShape* shape = nullptr, size_t max_rows = kMaxRows) {
    declined_ = TSNode{};
    if (build(start, max_rows)) return true;
    const TreeShape s = tree_shape(start);
    if (s.depth > kDeepLevels && build(start, SIZE_MAX)) return true;
    if (shape != nullptr) *shape = s;
    declined_ = start;
    return false;
  }
  // Whether the last build_for_walks turned down `n`.
  bool declined(TSNode n) const {
    return declined_.id != nullptr && declined_.id == n.id && declined_.tree == n.tree &&
           declined_.context[0] == n.context[0] && declined_.context[3] == n.context[3];
  }
  // Empties the table, giving its blocks back when they hold more than
  // `keep_rows` rows.
  void clear(size_t keep_rows = 0) {
    declined_ = TSNode{};
    if (t_.capacity > keep_rows) {
      pelnar_node_table_free(&t_);
    } else {
      t_.count = 0;
    }
  }

  size_t size() const { return t_.count; }
  bool empty() const { return t_.count == 0; }
  const PelnarNodeRow& row(size_t i) const { return t_.rows[i]; }
  const PelnarNodeRow* rows() const { return t_.rows; }
  // The node of row `i`, as the runtime would make it.
  TSNode node(size_t i) const {
    const PelnarNodeRow& r = t_.rows[i];
    return TSNode{{r.start_byte, r.start_row, r.start_column, r.alias}, r.id, t_.tree};
  }
  // Whether row 0 is `n`.
  bool starts_at(TSNode n) const {
    return t_.count != 0 && t_.rows[0].id == n.id && t_.tree == n.tree && t_.rows[0].alias == n.context[3] &&
           t_.rows[0].start_byte == n.context[0];
  }
  // The shape as `tree_shape` gives it (of a table that was built).
  TreeShape shape() const { return TreeShape{t_.shape.nodes, t_.shape.depth, t_.shape.error_width_squares}; }
  const PelnarNodeTable* raw() const { return &t_; }

 private:
  PelnarNodeTable t_;
  TSNode declined_{};
};

// While it lasts, field lookups and child steps of this thread on nodes of
// the table's tree read the table's rows (see `pelnar_node_table_activate`);
// the table before it is active again at its end. The table (if any) must
// not be built again or freed, nor its tree released, while the scope lasts.
class ActiveNodeTable {
 public:
  explicit ActiveNodeTable(const NodeTable* table)
      : before_(pelnar_node_table_activate(table ? table->raw() : nullptr)) {}
  ~ActiveNodeTable() { pelnar_node_table_activate(before_); }
  ActiveNodeTable(const ActiveNodeTable&) = delete;
  ActiveNodeTable& operator=(const ActiveNodeTable&) = delete;

 private:
  const PelnarNodeTable* before_;
};

}  // namespace pelnar::core
