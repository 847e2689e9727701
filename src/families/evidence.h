// The evidence of a generation: why an edge exists, or why a reference
// found no target. Stored as the bucketed `evidence` family when the node
// store is bucketed, else as the single file `evidence.bin`.
//
// Bucketed slab "<bucket>.bin": "PEVB", u32 version 3, u32 bucket number,
// u64 rows, u64 members; then 42-byte rows (u32 source - bucket base, u64
// target file key, u32 target ordinal, u32 name hash, u16 edge type, u8 via,
// u8 confidence, u8 target kind, u8 member count, u32 candidates, u32 span
// start, u32 span end, u32 index of the first member reference); then the
// 12-byte member references (u64 file key, u32 ordinal). Node references
// other than the source are (file key, ordinal); the no-node pair (all
// ones) names no node. Table of contents "PEVT" v3 with four words a row.
//
// Flat `evidence.bin`: "PEVD", u32 version 2, u64 rows, u64 pool; then
// 36-byte rows (u32 source, u32 target, u32 name hash, u16 edge type, u8
// via, u8 confidence, u8 target kind, u8 member count, u16 0, u32
// candidates, u32 span start, u32 span end, u32 first pool index); then the
// pool of u32 member node ids.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "families/node_map.h"
#include "families/store.h"

namespace pelnar::families::evidence {

struct EvidenceToc {
  // The rows of the `evidence/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kEvidenceFamily, path);
  }
};

// True for "evidence/toc.bin" and "evidence/" + one to five digits + ".bin".
inline bool is_evidence_member(std::string_view name) {
  return is_member(kEvidenceFamily, name);
}

inline constexpr uint32_t kMaxMembers = 8;
inline constexpr size_t kSlabHeader = 28;
inline constexpr size_t kSlabRow = 42;
inline constexpr size_t kMemberRef = 12;
inline constexpr size_t kFlatHeader = 24;
inline constexpr size_t kFlatRow = 36;
inline constexpr size_t kFlatChunk = 65536;

// Target kinds.
inline constexpr uint8_t kTargetEdge = 0;      // resolved
inline constexpr uint8_t kTargetExternal = 1;  // no candidate at all
inline constexpr uint8_t kTargetMasked = 2;    // candidates existed, none taken

struct EvidenceRow {
  uint32_t source = 0;               // node holding the reference
  uint32_t target = kNoNodeId;       // chosen definition, or none
  uint32_t name_hash = 0;            // util::name_hash of the referenced name
  uint32_t candidates = 0;           // candidate definitions, saturated
  std::array<uint32_t, 2> span{};    // byte range in the source's file
  std::array<uint32_t, kMaxMembers> members{};  // alternatives kept for a tie
  uint8_t member_count = 0;          // 0 to 8
  uint16_t edge_type = 0;            // EdgeType in the low byte
  uint8_t via = 0;                   // resolution method code, 0 unresolved
  uint8_t confidence = 0;            // 0 to 100
  uint8_t target_kind = kTargetEdge;

  std::span<const uint32_t> member_list() const {
    return std::span(members).first(std::min<size_t>(member_count, kMaxMembers));
  }
  friend bool operator==(const EvidenceRow& a, const EvidenceRow& b);
};

// The canonical order: source, target, edge type, span, name hash, via,
// confidence, target kind, candidates, then the members (shorter list first
// when one is a prefix of the other).
bool canonical_less(const EvidenceRow& a, const EvidenceRow& b);
void sort_canonical(std::vector<EvidenceRow>& rows);

// An evidence row in 32 bytes with its members in a pool beside it: how a
// full build holds the rows of every reference between its resolution and
// its save (an EvidenceRow keeps eight member slots, mostly empty, in 64
// bytes). Rows whose edge type needs more than a byte, whose target kind
// needs more than four bits or with more than eight members do not pack.
struct PackedEvidenceRow {
  uint32_t source = 0;
  uint32_t target = kNoNodeId;
  uint32_t name_hash = 0;
  uint32_t candidates = 0;
  std::array<uint32_t, 2> span{};
  uint32_t first_member = 0;  // pool index of the first member
  uint8_t edge_type = 0;
  uint8_t via = 0;
  uint8_t confidence = 0;
  uint8_t kind_and_count = 0;  // target kind in the low four bits, member count above

  uint8_t target_kind() const { return kind_and_count & 0x0F; }
  uint8_t member_count() const { return kind_and_count >> 4; }
};
static_assert(sizeof(PackedEvidenceRow) == 32);

// The packed form of `r` whose members start at pool index `first_member`;
// none when `r` does not pack.
std::optional<PackedEvidenceRow> pack_row(const EvidenceRow& r, uint32_t first_member);

struct PackedEvidence {
  std::vector<PackedEvidenceRow> rows;
  std::vector<uint32_t> members;  // the pool

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  // Appends `r`; false (nothing appended) when it does not pack or the
  // pool would pass what a u32 indexes.
  bool push(const EvidenceRow& r);
  EvidenceRow row(size_t i) const;
};

// Where a saver takes its rows from: rows in hand, or rows parked
// elsewhere and read back in order (once, on the thread that calls it).
using PackedEvidenceSource = std::function<Result<PackedEvidence, IoError>()>;

// One encoded bucket slab.
struct BuiltSlab {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t members = 0;
  uint64_t hash = 0;
};

// Encodes bucket `bucket` whose first node is `base` from its rows (in
// canonical order, every source at or above `base`).
Result<BuiltSlab, IoError> build_slab(uint32_t bucket, uint64_t base,
                                      std::span<const EvidenceRow> rows, const NodeMap& nodes);

// What a save wrote: evidence and, in the bucketed layout, usage.
struct EvidenceSaveStats {
  SaveStats evidence;
  SaveStats usage;
};

// Sorts the rows and writes them: with `nodes`, the bucketed family and
// then the usage family (same prior generation), after which a flat
// `evidence.bin` is removed; without, `evidence.bin`, after which an
// `evidence` directory is removed.
Result<EvidenceSaveStats, IoError> save(const std::string& gen_dir, std::vector<EvidenceRow> rows,
                                        const NodeMap* nodes, const std::string* prior_dir = nullptr);

// `save` for packed rows: the same files, byte for byte. The bucketed
// layout encodes each slab from the packed rows as they are; the flat one
// unpacks every row.
Result<EvidenceSaveStats, IoError> save_packed(const std::string& gen_dir, PackedEvidence rows,
                                               const NodeMap* nodes, const std::string* prior_dir = nullptr);

// The two layouts on their own, for rows already in canonical order.
Result<EvidenceSaveStats, IoError> save_bucketed(const std::string& gen_dir,
                                                 std::span<const EvidenceRow> rows,
                                                 const NodeMap& nodes,
                                                 const std::string* prior_dir);
Result<EvidenceSaveStats, IoError> save_flat(const std::string& gen_dir,
                                             std::span<const EvidenceRow> rows);

// The bytes of `evidence.bin` for rows in canonical order.
Result<std::vector<uint8_t>, IoError> encode_flat(std::span<const EvidenceRow> rows);

}  // namespace pelnar::families::evidence
