/*
 * Adapts the snapshot functions of this folder to the interface through which the outline code
 * reuses an earlier walk. A snapshot is built in two calls: `capture_items` creates it with its
 * items, and `complete` later fills the same object with the rows, signatures, entity ranges and
 * keys. The reading methods cast the base snapshot back to `WalkSnapshot` and hand its parts on,
 * passing an empty result through as a refusal. The hook object holds no data, so a call depends
 * on its arguments alone.
 */
#include "walk_reuse/hook.h"

#include "walk_reuse/snapshot.h"

namespace pelnar::walk_reuse {
namespace {

// The cast is unchecked: `s` must really be a `WalkSnapshot`, such as `capture_items` creates, or
// the behaviour is undefined.
const WalkSnapshot& as_walk(const tree_cache::Snapshot& s) { return static_cast<const WalkSnapshot&>(s); }

class SnapshotHook final : public outline::WalkReuseHook {
 public:
  uint64_t walk_key(const tree_cache::Snapshot& s) const override { return as_walk(s).walk_key; }
  std::vector<Range32> item_ranges(const tree_cache::Snapshot& s) const override { return as_walk(s).item_ranges(); }
  std::optional<outline::KeptItems> split_items(const tree_cache::Snapshot& s, std::string_view source,
                                                const DirtyWindow& window, const LineIndex& lines) const override {
    return walk_reuse::split_items(as_walk(s).items, source, window, lines);
  }
  std::optional<EntityRemap> entity_remap(const tree_cache::Snapshot& s, std::span<const NewEntity> entities,
                                          const DirtyWindow& window) const override {
    return walk_reuse::entity_remap(as_walk(s).entities, entities, window);
  }
  std::optional<outline::KeptRows> split_rows(const tree_cache::Snapshot& s, std::string_view source,
                                              const DirtyWindow& window, const EntityRemap& remap) const override {
    auto rows = walk_reuse::split_rows(as_walk(s), source, window, remap);
    if (!rows) return std::nullopt;
    // The lists are matched by position, and a before list has the same type as its after list, so
    // swapping two would still compile.
    return outline::KeptRows{std::move(rows->pending_before), std::move(rows->pending_after),
                             std::move(rows->binders_before), std::move(rows->binders_after)};
  }
  std::optional<std::vector<similar::ProductSignature>> retained_signatures(const tree_cache::Snapshot& s,
                                                                             uint32_t old_start, uint32_t old_end,
                                                                             const EntityRemap& remap) const override {
    return walk_reuse::retained_signatures(as_walk(s), old_start, old_end, remap);
  }
  std::unique_ptr<tree_cache::Snapshot> capture_items(std::span<const outline::ItemWithOwner> items,
                                                      std::string_view source) const override {
    auto snap = std::make_unique<WalkSnapshot>();
    snap->items = walk_reuse::capture_items(items, source);
    return snap;
  }
  void complete(tree_cache::Snapshot& s, const references::RefWalk& walk,
                std::span<const similar::ProductSignature> signatures,
                std::span<const std::pair<uint64_t, uint64_t>> entity_ranges, uint64_t source_hash, uint64_t identity,
                std::string_view source) const override {
    // Texts are captured against `source`, which should be the buffer the walk's views point into;
    // views into another buffer are stored as copies instead of spans.
    auto& snap = static_cast<WalkSnapshot&>(s);
    snap.pending = capture_pending(walk.pending, source);
    snap.binders = capture_binders(walk.locals, source);
    snap.signatures.assign(signatures.begin(), signatures.end());
    snap.entities = capture_entities(entity_ranges);
    snap.source_hash = source_hash;
    snap.walk_key = identity;
  }
};

}  // namespace

const outline::WalkReuseHook& snapshot_hook() {
  // Built on the first call and never replaced, so the address handed out by `install` stays the
  // same however often it runs.
  static const SnapshotHook hook;
  return hook;
}

void install() { outline::install_walk_reuse_hook(&snapshot_hook()); }

}  // namespace pelnar::walk_reuse
