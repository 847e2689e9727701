// The snapshot side of extraction walk reuse, seen from the extraction. The
// walk snapshot and the steps that lift its records back out live above the
// outline (they capture outline and reference records); the extraction calls
// them through this interface, installed once per process by the layer that
// owns them. Without an installed hook the extraction never reuses a walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "outline/walk.h"
#include "references/walk.h"
#include "similar/signature_row.h"
#include "tree_cache/tree_cache.h"
#include "tree_cache/walk_reuse.h"

namespace pelnar::outline {

// Pending references and binders of the previous walk outside the edited
// region, the ones after it moved into the current text.
struct KeptRows {
  std::vector<references::Pending> pending_before;
  std::vector<references::Pending> pending_after;
  std::vector<references::LocalDecl> binders_before;
  std::vector<references::LocalDecl> binders_after;
};

using KeptItems = std::pair<std::vector<ItemWithOwner>, std::vector<ItemWithOwner>>;

class WalkReuseHook {
 public:
  virtual ~WalkReuseHook() = default;
  // The identity the snapshot's walk ran under.
  virtual uint64_t walk_key(const tree_cache::Snapshot& snapshot) const = 0;
  virtual std::vector<walk_reuse::Range32> item_ranges(const tree_cache::Snapshot& snapshot) const = 0;
  virtual std::optional<KeptItems> split_items(const tree_cache::Snapshot& snapshot, std::string_view source,
                                               const walk_reuse::DirtyWindow& window,
                                               const walk_reuse::LineIndex& lines) const = 0;
  virtual std::optional<walk_reuse::EntityRemap> entity_remap(const tree_cache::Snapshot& snapshot,
                                                              std::span<const walk_reuse::NewEntity> entities,
                                                              const walk_reuse::DirtyWindow& window) const = 0;
  virtual std::optional<KeptRows> split_rows(const tree_cache::Snapshot& snapshot, std::string_view source,
                                             const walk_reuse::DirtyWindow& window,
                                             const walk_reuse::EntityRemap& remap) const = 0;
  virtual std::optional<std::vector<similar::ProductSignature>> retained_signatures(
      const tree_cache::Snapshot& snapshot, uint32_t old_start, uint32_t old_end,
      const walk_reuse::EntityRemap& remap) const = 0;
  // A new snapshot holding the captured items (before adoption).
  virtual std::unique_ptr<tree_cache::Snapshot> capture_items(std::span<const ItemWithOwner> items,
                                                              std::string_view source) const = 0;
  // Completes a snapshot of `capture_items` with the held walk result, the
  // final signatures, the entity ranges by entity number, the text's hash
  // and the extraction identity.
  virtual void complete(tree_cache::Snapshot& snapshot, const references::RefWalk& walk,
                        std::span<const similar::ProductSignature> signatures,
                        std::span<const std::pair<uint64_t, uint64_t>> entity_ranges, uint64_t source_hash,
                        uint64_t identity, std::string_view source) const = 0;
};

// Installs the process's hook (idempotent; the hook must outlive every
// extraction).
void install_walk_reuse_hook(const WalkReuseHook* hook);
const WalkReuseHook* walk_reuse_hook();

// The walk-reuse switch: read once per process, off only for "0".
bool walk_reuse_enabled();
// The trace flag, read at every call: on when the variable is set at all.
bool walk_reuse_trace();

}  // namespace pelnar::outline
