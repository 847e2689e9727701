// The snapshot of one finished extraction walk, kept with the file's
// tree-cache entry, and the steps that lift its unchanged parts back out
// after an incremental re-parse. Texts found in the source are kept as
// spans; every step either succeeds or refuses (none), and a refusal means a
// full walk. This folder sits above the outline and reference walks (whose
// records it captures and rebuilds) and below the extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "outline/walk.h"
#include "references/walk.h"
#include "similar/signature_row.h"
#include "tree_cache/tree_cache.h"
#include "tree_cache/walk_reuse.h"

namespace pelnar::walk_reuse {

// One captured text: a span (start, end) of the source the snapshot was
// taken from, or an owned copy when the bytes do not lie in that source.
struct SnapSpan {
  uint32_t start = 0;
  uint32_t end = 0;
};

class SnapText {
 public:
  using Span = SnapSpan;
  static SnapText capture(std::string_view text, std::string_view source);
  // The text in `source` moved by `shift`; an owned copy resolves to a view
  // of itself. None unless the shifted span lies in `source` on character
  // boundaries.
  std::optional<std::string_view> resolve(std::string_view source, int64_t shift) const;
  bool is_copy() const { return v_.index() == 1; }
  uint64_t copied_bytes() const { return is_copy() ? std::get<1>(v_).size() : 0; }

 private:
  std::variant<Span, std::string> v_;
};

// An optional text resolved: absent stays absent (outer value holds an
// empty optional); a failure is none.
std::optional<std::optional<std::string_view>> resolve_opt(const std::optional<SnapText>& text,
                                                           std::string_view source, int64_t shift);

struct SnapEntry {
  SnapText name;
  SnapText signature;
  SnapText kind;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t symbol_type = 0;
  uint8_t role = 0;
  uint8_t arity = 0;

  static SnapEntry capture(const outline::OutlineEntry& entry, std::string_view source);
  // Rows and character columns are recomputed with `lines` of `source`.
  std::optional<outline::OutlineEntry> resolve(std::string_view source, int64_t shift, const LineIndex& lines) const;
};

struct SnapItem {
  SnapEntry entry;
  std::vector<std::pair<SnapEntry, bool>> members;  // (entry, is public)
  std::optional<std::string> owner;
  bool is_import = false;
  bool is_exported = true;

  std::optional<outline::ItemWithOwner> resolve(std::string_view source, int64_t shift, const LineIndex& lines) const;
};

struct SnapArg {
  std::optional<SnapText> keyword;
  std::optional<SnapText> expression;
  uint16_t position = 0;
  uint8_t kind = 0;
};

// A finished reference of the reference walk.
struct SnapRef {
  SnapText name;
  std::optional<SnapText> alias;
  std::optional<SnapText> qualifier;
  std::optional<SnapText> receiver;
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t mode = 0;
  uint8_t kind = 0;
  uint8_t call_arity = 255;
  std::vector<SnapArg> args;
};

// A bare name awaiting the local-declaration test: a type name, or (when
// `is_super`) a supertype name.
struct SnapName {
  SnapText name;
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  bool is_super = false;
};

struct SnapPending {
  std::variant<SnapRef, SnapName> v;

  std::pair<uint32_t, uint32_t> range() const;
  std::optional<references::Pending> resolve(std::string_view source, int64_t shift, const EntityRemap& remap) const;
};

struct SnapBinder {
  SnapText name;
  uint32_t start = 0;
  uint32_t end = 0;
};

struct WalkSnapshot : tree_cache::Snapshot {
  std::vector<SnapItem> items;
  std::vector<SnapPending> pending;
  std::vector<SnapBinder> binders;
  std::vector<similar::ProductSignature> signatures;
  std::vector<Range32> entities;  // by entity index; 0 is the file
  uint64_t source_hash = 0;
  uint64_t walk_key = 0;

  // Estimated heap size: fixed parts per record plus every copied byte.
  uint64_t approx_bytes() const;
  uint64_t snapshot_source_hash() const override { return source_hash; }
  uint64_t snapshot_approx_bytes() const override { return approx_bytes(); }
  // Entry ranges of the items, for `compute_dirty`.
  std::vector<Range32> item_ranges() const;
};

std::vector<SnapItem> capture_items(std::span<const outline::ItemWithOwner> items, std::string_view source);
std::vector<SnapPending> capture_pending(std::span<const references::Pending> pending, std::string_view source);
std::vector<SnapBinder> capture_binders(std::span<const references::LocalDecl> binders, std::string_view source);
// Entity byte ranges stored in 32 bits, wider values saturated.
std::vector<Range32> capture_entities(std::span<const std::pair<uint64_t, uint64_t>> ranges);

// The snapshot's items before and after the window, resolved against the
// new source; items inside the window are dropped. None when an item
// straddles a window edge or fails to resolve.
std::optional<std::pair<std::vector<outline::ItemWithOwner>, std::vector<outline::ItemWithOwner>>> split_items(
    std::span<const SnapItem> items, std::string_view source, const DirtyWindow& window, const LineIndex& lines);

struct RetainedRows {
  std::vector<references::Pending> pending_before;
  std::vector<references::Pending> pending_after;
  std::vector<references::LocalDecl> binders_before;
  std::vector<references::LocalDecl> binders_after;
};

std::optional<RetainedRows> split_rows(const WalkSnapshot& snapshot, std::string_view source,
                                       const DirtyWindow& window, const EntityRemap& remap);

// Signature rows of entities wholly outside [old_start, old_end), their
// entity indices mapped to the new walk's.
std::optional<std::vector<similar::ProductSignature>> retained_signatures(const WalkSnapshot& snapshot,
                                                                           uint32_t old_start, uint32_t old_end,
                                                                           const EntityRemap& remap);

}  // namespace pelnar::walk_reuse
