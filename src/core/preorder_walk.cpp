/*
 * Sets up a walk over either the runtime's tree or a range of table rows; tree steps are taken
 * here, row steps inline in next().
 */
#include "core/preorder_walk.h"

#include <new>

namespace pelnar::core {

PreorderWalk::PreorderWalk(TSNode start, const KindSet* kinds) {
  // An empty set still filters (everything out); only no set walks all.
  static const uint64_t kNoKinds = 0;
  const uint64_t* bits = nullptr;
  if (kinds) bits = kinds->size() != 0 ? kinds->words() : &kNoKinds;
  pelnar_kind_walk_init(&walk_, start, bits, kinds ? kinds->size() : 0);
}

PreorderWalk::PreorderWalk(const NodeTable& table, size_t first, const KindSet* kinds)
    : table_(&table), kinds_(kinds), first_(first), at_(first) {
  // The destructor frees walk_ in both modes, so it is initialised here too.
  pelnar_kind_walk_init(&walk_, TSNode{}, nullptr, 0);
  if (first < table.size()) {
    end_ = table.row(first).next;
    base_depth_ = table.row(first).depth;
  } else {
    first_ = end_ = at_ = table.size();
  }
}

PreorderWalk::~PreorderWalk() { pelnar_kind_walk_free(&walk_); }

bool PreorderWalk::next_in_tree() {
  if (pelnar_kind_walk_next(&walk_, &current_)) return true;
  // A false step means either the end or a failure; the flag tells them apart.
  if (walk_.failed) throw std::bad_alloc();
  return false;
}

}  // namespace pelnar::core
