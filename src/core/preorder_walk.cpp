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

PreorderWalk::~PreorderWalk() { pelnar_kind_walk_free(&walk_); }

bool PreorderWalk::next() {
  if (pelnar_kind_walk_next(&walk_, &current_)) return true;
  if (walk_.failed) throw std::bad_alloc();
  return false;
}

}  // namespace pelnar::core
