// The visible children of a node, in the cursor's order, stepped through
// the runtime's subtrees directly (see `pelnar_child_iter_next`): a child
// loop without a cursor lease, a cursor stack or a node call per step.
#pragma once

#include <tree_sitter/api.h>

#include <new>

#include "core/kind_walk.h"

namespace pelnar::core {

class ChildSteps {
 public:
  // Every visible child of `parent`, or only the named ones.
  ChildSteps(TSNode parent, bool named_only) : named_only_(named_only) { pelnar_child_iter_init(&it_, parent); }
  ~ChildSteps() { pelnar_child_iter_free(&it_); }
  ChildSteps(ChildSteps&& other) noexcept : it_(other.it_), named_only_(other.named_only_) {
    other.it_.heap = nullptr;
    other.it_.capacity = 0;
    other.it_.depth = 0;
  }
  ChildSteps(const ChildSteps&) = delete;
  ChildSteps& operator=(const ChildSteps&) = delete;
  ChildSteps& operator=(ChildSteps&&) = delete;

  // The next child into `out`; false at the end. Throws std::bad_alloc when
  // a deeper hidden level could not be allocated.
  bool next(TSNode& out) {
    if (pelnar_child_iter_next(&it_, named_only_, &out)) return true;
    if (it_.failed) throw std::bad_alloc();
    return false;
  }

 private:
  PelnarChildIter it_;
  bool named_only_;
};

}  // namespace pelnar::core
