// `dataflow.bin`: for every resolved call of a generation, which argument
// flows into which parameter of the callee.
//
// Layout (little-endian, unpadded): "PDFL", u32 version 1, u32 rows, u32
// pool length; then 28-byte rows (u32 caller, u32 callee, u32 span start,
// u32 span end, u16 argument index, u16 parameter index, u8 argument class,
// u8 0, u32 expression offset in the pool or 0xFFFFFFFF for none, u16
// expression length); then the pool of distinct expression texts, each once,
// in order of first use. The file is exactly 16 + 28 * rows + pool bytes.
//
// A generation with bucketed nodes keeps the rows as the `dataflow` family
// instead (store.h), so that an edit rewrites only the slabs of the buckets
// whose rows changed: the slab of node bucket b holds the rows whose caller
// lies in b, in natural order. Slab rows are 36 bytes: u32 caller ordinal
// within the bucket, u64 callee FileKey, u32 callee ordinal within its
// file, u32 span start, u32 span end, u16 argument index, u16 parameter
// index, u8 argument class, u8 0, u32 expression offset in the slab's pool
// or 0xFFFFFFFF, u16 expression length; the slab's pool follows the rows.
// Neither node reference moves when rows of other files are renumbered.
// Generations written before the family existed hold `dataflow.bin` alone,
// and read as before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "families/node_map.h"
#include "families/span_patch.h"
#include "families/store.h"
#include "util/io_error.h"
#include "util/recorded_read.h"
#include "util/result.h"

namespace pelnar::families::dataflow {

struct DataflowRow {
  uint32_t caller = 0;
  uint32_t callee = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint16_t arg_index = 0;
  uint16_t param_index = 0xFFFF;  // 0xFFFF: no parameter matched
  uint8_t arg_class = 0;          // 0 name, 1 path or member, 2 call, 3 literal, 4 other
  std::optional<std::string> expression;
  friend bool operator==(const DataflowRow&, const DataflowRow&) = default;
};

// The natural order: fields in declaration order, the expression last,
// bytewise, a missing expression ordered like an empty one.
bool natural_less(const DataflowRow& a, const DataflowRow& b);

inline constexpr uint32_t kNoExpression = 0xFFFFFFFFu;
inline constexpr size_t kMaxExpressionLen = 0xFFFF;

// Sorts the rows into their natural order and writes `dataflow.bin` in
// `gen_dir` through "dataflow.bin.tmp", flushed to stable storage, and a
// rename. Fails with a clear text when the rows or an expression do not fit
// the format's fields, or with the I/O error.
Result<Unit, IoError> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows);

// The encoded file for rows already in their final order.
Result<std::vector<uint8_t>, IoError> encode_dataflow(const std::vector<DataflowRow>& rows);

// The rows of a generation in natural order: those of its `dataflow`
// family (numbered by its node table of contents) when it has one, else
// those of `dataflow.bin` in file order; none when they are missing,
// unreadable or malformed in any way.
std::optional<std::vector<DataflowRow>> load_dataflow(const std::string& gen_dir);
std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes);
// What dataflow.bin's header records of its length (16 + 28 per row + the
// expression pool), for util::read_recorded.
util::MeasureLength dataflow_length();

// ---- the bucketed family ----------------------------------------------------

inline constexpr FamilySpec kDataflowFamily{"dataflow", ".bin", magic_u32("PDFT"), magic_u32("PDFS"), 1, 3, 20};
inline constexpr size_t kSlabRowLen = 36;

// True for "dataflow/toc.bin" and "dataflow/" + one to five digits + ".bin".
inline bool is_dataflow_member(std::string_view name) { return is_member(kDataflowFamily, name); }

// True when `gen_dir` holds the family's table of contents as a regular file.
bool has_family(const std::string& gen_dir);

// One encoded slab.
struct Slab {
  std::vector<uint8_t> bytes;
  TocRow toc;
};

// The slab of bucket `b` for `rows` (their callers in b; sorted here into
// natural order). Fails when a node lies outside the numbering or outside
// the bucket, or when a field does not fit.
Result<Slab, IoError> encode_slab(uint32_t b, std::vector<DataflowRow> rows, const NodeMap& nodes);
// The rows of a slab image of bucket `b`, numbered by `nodes`; none when
// the image is malformed or refers to a node `nodes` does not know.
std::optional<std::vector<DataflowRow>> decode_slab(std::span<const uint8_t> bytes, uint32_t b, const NodeMap& nodes);

// Writes the family of `rows` into `gen_dir` (sorted and split by caller
// bucket), linking every slab whose table-of-contents row equals the one of
// `prior_dir`'s family.
Result<Unit, IoError> save_family(const std::string& gen_dir, std::vector<DataflowRow> rows, const NodeMap& nodes,
                                  const std::string* prior_dir);

// A row in 32 bytes with its expression in one text buffer beside the rows:
// how a full build holds its rows between the resolution and the save (a
// DataflowRow is 64 bytes, and an expression past 15 bytes is one more
// block of its own).
struct PackedFlowRow {
  uint32_t caller = 0;
  uint32_t callee = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint64_t text_at = 0;  // offset of the expression in the text buffer
  uint16_t text_len = 0;
  uint16_t arg_index = 0;
  uint16_t param_index = 0xFFFF;
  uint8_t arg_class = 0;
  uint8_t has_text = 0;  // 0: no expression
};
static_assert(sizeof(PackedFlowRow) == 32);

struct PackedFlows {
  std::vector<PackedFlowRow> rows;
  std::string texts;
  // The length of the first expression too long for the format: saving
  // fails with it as `save_family` would.
  std::optional<size_t> too_long;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  void push_back(DataflowRow&& r);
  // The same row, its expression given apart (the row's own is not read).
  void push_back(const DataflowRow& r, std::optional<std::string_view> expression);
  // Appends every row of `more`, in order, as if each were pushed here.
  void append(const PackedFlows& more);
  DataflowRow row(size_t i) const;
  // The full row of `p`, a row whose text lies in this buffer.
  DataflowRow row_of(const PackedFlowRow& p) const;
};

// `save_family` for packed rows: the same files, byte for byte; a window of
// buckets at a time is unpacked.
Result<Unit, IoError> save_family_packed(const std::string& gen_dir, PackedFlows flows, const NodeMap& nodes,
                                         const std::string* prior_dir);
// `save_dataflow` for packed rows (every row unpacked).
Result<Unit, IoError> save_dataflow_packed(const std::string& gen_dir, PackedFlows flows);

// A prior generation's rows bucket by bucket, numbered by its own node map:
// read from its family, or split from its `dataflow.bin` when it was written
// before the family existed.
class PriorFlows {
 public:
  // None when the rows cannot be read, or a slab of the family disagrees
  // in length with its table-of-contents row.
  static std::optional<PriorFlows> open(const std::string& gen_dir, const NodeMap& nodes);
  // The prior generation has the family: a slab not rewritten can be linked.
  bool bucketed() const { return !whole_; }
  // The rows of bucket `b`; none when its slab is unreadable or malformed.
  std::optional<std::vector<DataflowRow>> bucket(uint32_t b) const;
  // The callee (file key, ordinal) of every row of bucket `b`'s slab, read
  // in place (bucketed only); none when the slab is unreadable or malformed.
  std::optional<std::vector<NodeRef>> callees(uint32_t b) const;

 private:
  std::string dir_;
  const NodeMap* nodes_ = nullptr;
  bool whole_ = false;
  std::vector<std::vector<DataflowRow>> by_bucket_;  // whole_ only
};

// A successor's family written over a prior one: the buckets in `rewrite`
// get the rows `rows_of` gives (numbered by `nodes`, the successor's
// numbering, which has the prior bucket count), every other slab is linked
// from the prior family. When the prior generation has no family every
// bucket is rewritten.
// With `patch`, a rewritten bucket of a bucketed prior first takes the
// slab `patch` makes from the prior slab's bytes (rows in place, the
// encoder's bytes for them); `rows_of` serves the buckets it declines.
using BucketRows = std::function<Result<std::vector<DataflowRow>, IoError>(uint32_t bucket)>;
using BucketPatch = std::function<Result<std::optional<PatchedSlab>, IoError>(uint32_t bucket,
                                                                              std::span<const uint8_t> prior_slab)>;
Result<Unit, IoError> save_successor(const std::string& staging, const std::string& prior_dir, const PriorFlows& prior,
                                     const NodeMap& nodes, std::span<const uint32_t> rewrite,
                                     const BucketRows& rows_of, const BucketPatch& patch = {});

}  // namespace pelnar::families::dataflow
