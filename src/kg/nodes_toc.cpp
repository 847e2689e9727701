/*
 * Reads and writes the table of contents of bucketed node files, and translates a global row into
 * a file key and an ordinal within that file. Bytes go through read_file and parse into a
 * NodesToc, whose bucket row counts become running bases in a NodeIdMap. The same map can come
 * from a graph not yet saved: bucket_bounds feeds its File rows, in row order, to a
 * BucketBoundsBuilder. The file table must stay sorted by first row, because locate searches it by
 * bisection.
 */
#include "kg/nodes_toc.h"

#include <algorithm>
#include <cstring>

#include "kg/identity.h"
#include "kg/kg.h"
#include "util/bytes.h"
#include "util/index_file.h"
#include "util/recorded_read.h"

namespace pelnar::kg {

using util::checked_add;
using util::checked_mul;
using util::load_le;

namespace {

constexpr char kMagic[5] = "PNTC";
constexpr uint64_t kBucketRow = 36;
constexpr uint64_t kFileRow = 20;

bool is_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Each length test comes before the reads it covers, so a truncated table ends in none rather than
// in a read past the span.
std::optional<NodesToc> NodesToc::parse(std::span<const uint8_t> b) {
  if (b.size() < 20 || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
  if (load_le<uint32_t>(b.data() + 4) != kNodesTocVersion) return std::nullopt;
  const uint32_t count = load_le<uint32_t>(b.data() + 8);
  if (count < 1 || count > kMaxBuckets) return std::nullopt;
  NodesToc toc;
  toc.total_rows = load_le<uint64_t>(b.data() + 12);
  const uint64_t rows_end = 20 + kBucketRow * count;  // count <= 4096: no overflow
  if (b.size() < rows_end) return std::nullopt;
  uint64_t sum = 0;
  toc.buckets.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = b.data() + 20 + kBucketRow * i;
    NodesTocRow r{load_le<uint32_t>(p), load_le<uint64_t>(p + 4), load_le<uint64_t>(p + 12),
                  load_le<uint64_t>(p + 20), load_le<uint64_t>(p + 28)};
    sum += r.rows;  // at most 4096 u32 values: no overflow in 64 bits
    toc.buckets.push_back(r);
  }
  // Node ids are 32-bit: a larger universe cannot be what a save wrote.
  if (sum != toc.total_rows || sum > 0xffffffffull) return std::nullopt;
  if (b.size() < rows_end + 8) return std::nullopt;
  const uint64_t files = load_le<uint64_t>(b.data() + rows_end);
  // The file count is a full 64-bit number from the file, so both steps are checked for overflow.
  // Testing the length before the reserve also bounds the allocation by the bytes actually
  // present.
  auto table_len = checked_mul(files, kFileRow);
  auto table_end = table_len ? checked_add(rows_end + 8, *table_len) : std::nullopt;
  if (!table_end || b.size() < *table_end) return std::nullopt;
  toc.files.reserve(static_cast<size_t>(files));
  uint64_t prev_first = 0;
  for (uint64_t i = 0; i < files; ++i) {
    const uint8_t* p = b.data() + rows_end + 8 + kFileRow * i;
    FileRow f{load_le<uint64_t>(p), load_le<uint64_t>(p + 8), load_le<uint32_t>(p + 16)};
    // Equal first rows are accepted, which lets a file with count 0 share its start with the next
    // one.
    if (f.first < prev_first) return std::nullopt;
    auto end = checked_add(f.first, f.count);
    if (!end || *end > toc.total_rows) return std::nullopt;
    prev_first = f.first;
    toc.files.push_back(f);
  }
  return toc;
}

Result<NodesToc, std::string> NodesToc::read_file(const std::string& path) {
  // The length is the header's: 20 bytes, the bucket rows, the file count
  // and that many file rows.
  auto bytes = util::read_recorded(path, util::kIndexFileMaxBytes, [](std::span<const uint8_t> b) {
    // Each answer asks for just enough bytes to reach the next count. With 16 buckets and 3 files,
    // 20 bytes give the bucket count, the bucket rows end at 20 + 576 = 596, the file count ends
    // at 604, and the whole length is 604 + 60 = 664. The version is left to parse.
    if (b.size() < 20) return util::RecordedLength::more(20);
    if (std::memcmp(b.data(), kMagic, 4) != 0) return util::RecordedLength::unreadable();
    const uint32_t count = load_le<uint32_t>(b.data() + 8);
    if (count < 1 || count > kMaxBuckets) return util::RecordedLength::unreadable();
    const uint64_t rows_end = 20 + kBucketRow * count;
    if (b.size() < rows_end + 8) return util::RecordedLength::more(rows_end + 8);
    auto table = checked_mul(load_le<uint64_t>(b.data() + rows_end), kFileRow);
    auto end = table ? checked_add(rows_end + 8, *table) : std::nullopt;
    if (!end) return util::RecordedLength::unreadable();
    return util::RecordedLength::known(*end);
  });
  if (!bytes) return Err(util::error_at(path, bytes.error()));
  auto toc = parse(*bytes);
  if (!toc) return Err(path + ": unreadable table of contents");
  return std::move(*toc);
}

std::optional<NodesToc> NodesToc::load(const std::string& path) {
  auto toc = read_file(path);
  if (!toc) return std::nullopt;
  return std::move(toc).value();
}

std::vector<uint8_t> NodesToc::encode() const {
  // Sized exactly up front, as the writes below go through a bare pointer. The offsets must match
  // those in parse, which also rejects the image if total_rows differs from the sum of the bucket
  // rows.
  std::vector<uint8_t> out(20 + kBucketRow * buckets.size() + 8 + kFileRow * files.size());
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  util::store_le<uint32_t>(p + 4, kNodesTocVersion);
  util::store_le<uint32_t>(p + 8, static_cast<uint32_t>(buckets.size()));
  util::store_le<uint64_t>(p + 12, total_rows);
  p += 20;
  for (const auto& r : buckets) {
    util::store_le<uint32_t>(p, r.rows);
    util::store_le<uint64_t>(p + 4, r.node_len);
    util::store_le<uint64_t>(p + 12, r.node_hash);
    util::store_le<uint64_t>(p + 20, r.heap_len);
    util::store_le<uint64_t>(p + 28, r.heap_hash);
    p += kBucketRow;
  }
  util::store_le<uint64_t>(p, files.size());
  p += 8;
  for (const auto& f : files) {
    util::store_le<uint64_t>(p, f.key);
    util::store_le<uint64_t>(p + 8, f.first);
    util::store_le<uint32_t>(p + 16, f.count);
    p += kFileRow;
  }
  return out;
}

std::optional<NodeIdMap> NodeIdMap::from_dir(const std::string& generation_dir) {
  auto toc = NodesToc::load(generation_dir + "/nodes/toc.bin");
  if (!toc) return std::nullopt;
  return from_toc(std::move(*toc));
}

NodeIdMap NodeIdMap::from_toc(NodesToc toc) {
  std::vector<uint64_t> bases;
  bases.reserve(toc.buckets.size() + 1);
  // Running sum with a leading 0: bucket rows 3, 0, 5 give bases 0, 3, 3, 8. Bucket i spans
  // bases[i] up to bases[i + 1], and the last entry is the total.
  uint64_t run = 0;
  bases.push_back(0);
  for (const auto& r : toc.buckets) {
    run += r.rows;
    bases.push_back(run);
  }
  return from_parts(std::move(bases), std::move(toc.files));
}

// `files` must already be in row order; it is not sorted here. The copy for key lookups is sorted
// stably, so files with equal keys stay in row order and file_with_key finds the earliest.
NodeIdMap NodeIdMap::from_parts(std::vector<uint64_t> bases, std::vector<FileRow> files) {
  NodeIdMap m;
  m.bases_ = std::move(bases);
  m.files_ = std::move(files);
  m.by_key_ = m.files_;
  std::stable_sort(m.by_key_.begin(), m.by_key_.end(),
                   [](const FileRow& a, const FileRow& b) { return a.key < b.key; });
  return m;
}

const FileRow* NodeIdMap::file_with_key(uint64_t key) const {
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                             [](const FileRow& r, uint64_t k) { return r.key < k; });
  return it != by_key_.end() && it->key == key ? &*it : nullptr;
}

std::optional<NodeRef> NodeIdMap::locate(uint32_t row) const {
  // Finds the first file starting after `row`; the one before it is the only candidate. With files
  // at 0 (3 rows) and 5 (2 rows), row 6 gives the second file and ordinal 1, while row 4 falls in
  // the gap and gives none.
  auto it = std::upper_bound(files_.begin(), files_.end(), uint64_t{row},
                             [](uint64_t r, const FileRow& f) { return r < f.first; });
  if (it == files_.begin()) return std::nullopt;
  const FileRow& f = *(it - 1);
  if (row - f.first >= f.count) return std::nullopt;
  return NodeRef{f.key, static_cast<uint32_t>(row - f.first)};
}

const std::vector<NodeRef>& NodeIdMap::dense_table() const {
  // The acquire pairs with the release store below: a thread that sees ready also sees the
  // finished table. dense_ is null in a moved-from map, so such a map must not be asked.
  if (dense_->ready.load(std::memory_order_acquire)) return dense_->table;
  std::call_once(dense_->once, [this] {
    const uint64_t n = total_rows();
    // An all-ones key marks a row that no file covers; locate_bulk turns it into none.
    std::vector<NodeRef> table(static_cast<size_t>(n), NodeRef{~uint64_t{0}, ~uint32_t{0}});
    for (const FileRow& f : files_) {
      // Rows past the table (a file table longer than the bases claim)
      // are left out rather than written out of bounds.
      for (uint64_t i = 0; i < f.count && f.first + i < n; ++i) {
        table[static_cast<size_t>(f.first + i)] = NodeRef{f.key, static_cast<uint32_t>(i)};
      }
    }
    dense_->table = std::move(table);
    // Must follow the move into dense_->table, or a reader on the fast path could see an empty
    // table.
    dense_->ready.store(true, std::memory_order_release);
  });
  return dense_->table;
}

std::optional<NodeRef> NodeIdMap::locate_bulk(uint32_t row) const {
  const auto& t = dense_table();
  if (row >= t.size() || t[row].key == ~uint64_t{0}) return std::nullopt;
  return t[row];
}

uint32_t bucket_count_for_hint(uint64_t hint) {
  if (hint <= 512) return 16;
  // Rounds up without adding to the hint first, which could overflow. A hint of 10000 needs 20
  // buckets and gets 32. The result has to be a power of two because add_file picks the bucket
  // with a bit mask.
  const uint64_t need = hint / 512 + (hint % 512 != 0);
  uint64_t b = 16;
  while (b < need && b < kMaxBuckets) b <<= 1;
  return static_cast<uint32_t>(b);
}

std::string bucket_file_name(uint32_t i, std::string_view ext) {
  std::string digits = std::to_string(i);
  // Pads but never cuts: 7 becomes "0007", and 12345 would keep its five digits.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  digits.append(ext);
  return digits;
}

bool is_nodes_member(std::string_view name) {
  if (name == "nodes/toc.bin") return true;
  constexpr std::string_view prefix = "nodes/";
  // 6 characters of prefix, 1 to 5 digits and 5 of extension make 12 to 16. The lower bound also
  // keeps rest.size() - 5 from wrapping.
  if (name.size() < 12 || name.size() > 16 || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  std::string_view rest = name.substr(prefix.size());
  std::string_view ext = rest.substr(rest.size() - 5);
  if (ext != ".pseg" && ext != ".heap") return false;
  return is_digits(rest.substr(0, rest.size() - 5));
}

Result<BucketBounds, IoError> Kg::bucket_bounds(std::string_view root, uint64_t hint) const {
  // The rows are read from segment 0 alone, so a graph of several segments is refused.
  if (segments_.size() != 1) {
    return Err(IoError::other(
        "bucketed save of an already-bucketed graph without a re-seal is unsupported"));
  }
  const NodeColumns& cols = columns_[0];
  const uint64_t rows = segments_[0].rows();
  // Resolved columns always include kind; the check guards a segment whose
  // kind column has no bytes for its rows.
  std::vector<uint64_t> file_rows;
  for (uint64_t r = 0; r < rows; ++r) {
    auto k = cols.kind.byte_at(r);
    if (!k) return Err(IoError::other("kind column unavailable for bucket bounds"));
    // Kind 0 is SymbolKind::File; these rows are where files begin.
    if (*k == 0) file_rows.push_back(r);
  }
  BucketBoundsBuilder b(root, hint, rows);
  for (const uint64_t j : file_rows) {
    auto path = heap_str(0, cols.path_off, cols.path_len, j);
    if (!path) return Err(IoError::other("File node without a path"));
    PELNAR_TRY(b.add_file(j, *path));
  }
  return std::move(b).finish();
}

BucketBoundsBuilder::BucketBoundsBuilder(std::string_view root, uint64_t hint, uint64_t rows)
    : root_(root), rows_(rows) {
  // The builder keeps only a view of root, so the caller's string must outlive it. bounds has one
  // entry more than there are buckets, to hold the end of the last one.
  const uint32_t t = bucket_count_for_hint(hint);
  out_.bucket_count = t;
  out_.bounds.assign(size_t{t} + 1, ~uint64_t{0});
}

Result<Unit, IoError> BucketBoundsBuilder::add_file(uint64_t row, std::string_view path) {
  const uint64_t key = FileKey::of(tree_relative(path, root_));
  // The low bits of the key choose the bucket: with 16 buckets, a key ending in hex 2a goes to
  // bucket 10.
  const int64_t l = static_cast<int64_t>(key & (out_.bucket_count - 1));
  if (l < bucket_) {
    return Err(IoError::other(
        "graph is not sealed in bucket-major canonical order \xE2\x80\x94 bucketed save refused"));
  }
  if (l > bucket_) {
    // Buckets skipped over get the same start as this one, which makes them empty. With files at
    // row 0 in bucket 2 and row 7 in bucket 5, bounds 0 to 2 are 0 and bounds 3 to 5 are 7, so
    // buckets 3 and 4 span no rows.
    for (int64_t b = bucket_ + 1; b <= l; ++b) out_.bounds[static_cast<size_t>(b)] = row;
    bucket_ = l;
  }
  // The previous file ends where this one starts.
  if (!out_.files.empty()) out_.files.back().count = static_cast<uint32_t>(row - out_.files.back().first);
  // The count stays 0 until the next add_file or finish knows where the file ends.
  out_.files.push_back(FileRow{key, row, 0});
  return Unit{};
}

BucketBounds BucketBoundsBuilder::finish() && {
  // No later file closes the last one, so the row total does. The loop then ends the current
  // bucket and empties those after it; in the example above with 10 rows, bounds from 6 on become
  // 10. Skipping this call would leave them at the all-ones filler.
  if (!out_.files.empty()) out_.files.back().count = static_cast<uint32_t>(rows_ - out_.files.back().first);
  for (int64_t b = bucket_ + 1; b <= static_cast<int64_t>(out_.bucket_count); ++b) {
    out_.bounds[static_cast<size_t>(b)] = rows_;
  }
  return std::move(out_);
}

Result<std::optional<NodeIdMap>, IoError> Kg::node_id_map(const SegmentLayout& layout) const {
  // A flat layout has no map, which is a success holding none, distinct from an error.
  if (layout.kind == SegmentLayout::Kind::Flat) return std::optional<NodeIdMap>{};
  PELNAR_TRY_ASSIGN(BucketBounds b, bucket_bounds(layout.root, layout.file_count_hint));
  // The bounds serve directly as bases: both hold each bucket's first row, then the total.
  return std::optional<NodeIdMap>(NodeIdMap::from_parts(std::move(b.bounds), std::move(b.files)));
}

}  // namespace pelnar::kg
