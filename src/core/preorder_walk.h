// Every visible node below (and including) a start node, in the order of
// `Dfs`, read from the parser runtime's subtrees directly (the kind walk
// with no kind set): a step costs a few loads instead of a tree-cursor move.
// It tells the current node's depth below the start and can pass over the
// current node's subtree. Given a kind set it stops only at nodes of those
// kinds (depths still count every visible ancestor).
//
// Over a `NodeTable` of the tree it reads the table's rows from a start row
// instead, telling the same nodes, depths and facts.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>

#include "core/kind_set.h"
#include "core/kind_walk.h"
#include "core/node_table.h"

namespace pelnar::core {

class PreorderWalk {
 public:
  // Standing before `start`: the first next() gives the start itself (when
  // of a kind in `kinds`). A null start gives nothing. `kinds`, when given,
  // must outlive the walk.
  explicit PreorderWalk(TSNode start, const KindSet* kinds = nullptr);
  // The same walk from row `first` of `table` (its node as start); the
  // table and `kinds` must outlive the walk.
  PreorderWalk(const NodeTable& table, size_t first, const KindSet* kinds = nullptr);
  ~PreorderWalk();
  PreorderWalk(const PreorderWalk&) = delete;
  PreorderWalk& operator=(const PreorderWalk&) = delete;

  // To the next node; false when the walk is over. Throws std::bad_alloc
  // when the walk cannot go a level deeper.
  bool next() {
    if (table_ == nullptr) return next_in_tree();
    size_t i;
    if (!started_) {
      started_ = true;
      i = first_;
    } else {
      i = skip_ ? row_->next : at_ + 1;
    }
    skip_ = false;
    const PelnarNodeRow* rows = table_->rows();
    for (; i < end_; ++i) {
      if (kinds_ == nullptr || kinds_->contains(rows[i].symbol)) {
        at_ = i;
        row_ = &rows[i];
        current_ = table_->node(i);
        pelnar_node_table_note_row(static_cast<uint32_t>(i));
        return true;
      }
    }
    at_ = end_;
    return false;
  }
  TSNode current() const { return current_; }
  // Visible ancestors of the current node up to the start (0: the start).
  uint32_t depth() const { return table_ ? row_->depth - base_depth_ : walk_.node_depth; }
  // What the runtime's node calls would tell of the current node, read
  // during the step: ts_node_symbol, ts_node_is_named,
  // ts_node_child_count != 0 and ts_node_end_byte.
  uint16_t symbol() const { return table_ ? row_->symbol : walk_.symbol; }
  bool named() const { return table_ ? row_->named != 0 : walk_.named != 0; }
  bool has_children() const { return table_ ? row_->has_children != 0 : walk_.has_children != 0; }
  uint32_t end_byte() const { return table_ ? row_->end_byte : walk_.end_byte; }
  // ts_node_start_byte of the current node, read from the node itself.
  uint32_t start_byte() const { return current_.context[0]; }
  // The next call to next() goes past the current node's subtree.
  void skip_subtree() {
    if (table_) {
      skip_ = true;
    } else {
      pelnar_kind_walk_skip_subtree(&walk_);
    }
  }
  // The table walked, or null; and the row of the current node in it.
  const NodeTable* table() const { return table_; }
  size_t row_index() const { return at_; }

 private:
  bool next_in_tree();

  PelnarKindWalk walk_;
  TSNode current_{};
  // Over a table.
  const NodeTable* table_ = nullptr;
  const KindSet* kinds_ = nullptr;
  const PelnarNodeRow* row_ = nullptr;
  size_t first_ = 0, end_ = 0, at_ = 0;
  uint32_t base_depth_ = 0;
  bool started_ = false;
  bool skip_ = false;
};

}  // namespace pelnar::core
