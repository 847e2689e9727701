// Every visible node below (and including) a start node, in the order of
// `Dfs`, read from the parser runtime's subtrees directly (the kind walk
// with no kind set): a step costs a few loads instead of a tree-cursor move.
// It tells the current node's depth below the start and can pass over the
// current node's subtree. Given a kind set it stops only at nodes of those
// kinds (depths still count every visible ancestor).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>

#include "core/kind_set.h"
#include "core/kind_walk.h"

namespace pelnar::core {

class PreorderWalk {
 public:
  // Standing before `start`: the first next() gives the start itself (when
  // of a kind in `kinds`). A null start gives nothing. `kinds`, when given,
  // must outlive the walk.
  explicit PreorderWalk(TSNode start, const KindSet* kinds = nullptr);
  ~PreorderWalk();
  PreorderWalk(const PreorderWalk&) = delete;
  PreorderWalk& operator=(const PreorderWalk&) = delete;

  // To the next node; false when the walk is over. Throws std::bad_alloc
  // when the walk cannot go a level deeper.
  bool next();
  TSNode current() const { return current_; }
  // Visible ancestors of the current node up to the start (0: the start).
  uint32_t depth() const { return walk_.node_depth; }
  // What the runtime's node calls would tell of the current node, read
  // during the step: ts_node_symbol, ts_node_is_named,
  // ts_node_child_count != 0 and ts_node_end_byte.
  uint16_t symbol() const { return walk_.symbol; }
  bool named() const { return walk_.named != 0; }
  bool has_children() const { return walk_.has_children != 0; }
  uint32_t end_byte() const { return walk_.end_byte; }
  // The next call to next() goes past the current node's subtree.
  void skip_subtree() { pelnar_kind_walk_skip_subtree(&walk_); }

 private:
  PelnarKindWalk walk_;
  TSNode current_{};
};

}  // namespace pelnar::core
