/*
 * Opens the saved evidence of a generation and answers which rows belong to a source node. Opening
 * picks the bucketed layout when its table of contents is there, else the flat file, and maps the
 * data after checking lengths and headers against the stored counts. Lookups rely on those checks:
 * they halve over the mapped rows by source and decode the matching ones at fixed offsets. In the
 * bucketed layout the node map loaded at opening turns sources, targets and members back into node
 * ids.
 */
#include "families/evidence_store.h"

#include <sys/stat.h>

#include <filesystem>

#include "families/file_io.h"
#include "util/assert.h"
#include "util/bytes.h"
#include "util/index_file.h"
#include "util/recorded_read.h"

namespace pelnar::families::evidence {

using util::checked_add;
using util::checked_mul;
using util::load_le;

namespace {

constexpr uint32_t kFlatMagic = magic_u32("PEVD");
constexpr uint32_t kFlatVersion = 2;

// A stored byte other than the external or masked kind, such as 7, is read as kTargetEdge.
uint8_t target_kind_of(uint8_t stored) {
  return stored == kTargetExternal || stored == kTargetMasked ? stored : kTargetEdge;
}

// a + b * c + d * e, none on overflow.
std::optional<uint64_t> sized(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  auto x = checked_mul(b, c);
  auto y = checked_mul(d, e);
  if (!x || !y) return std::nullopt;
  auto s = checked_add(a, *x);
  return s ? checked_add(*s, *y) : std::nullopt;
}

}  // namespace

// There are three outcomes: an error text when something is present but does not hold together, an
// empty optional when no evidence was saved, and otherwise a store ready for lookups.
Result<std::optional<EvidenceStore>, std::string> EvidenceStore::open_checked(
    const std::string& gen_dir, const NodeMapLoader& load_nodes) {
  EvidenceStore store;
  const std::string toc = toc_path(gen_dir, kEvidenceFamily);
  if (is_regular_file(toc)) {
    auto rows = EvidenceToc::load(toc);
    if (!rows) return Err(toc + ": unreadable table of contents");
    store.nodes_ = load_nodes ? load_nodes(gen_dir) : nullptr;
    // The node bases number one more than the buckets, so 3 slabs need 4 bases. Without this match
    // a source could lead to the wrong slab, or to none.
    if (!store.nodes_ || store.nodes_->node_bases().size() != rows->size() + 1) {
      return Err(toc + ": its buckets are not the node buckets of the generation");
    }
    store.slabs_.resize(rows->size());
    for (uint32_t b = 0; b < rows->size(); ++b) {
      const TocRow& row = (*rows)[b];
      const std::string path = slab_path(gen_dir, kEvidenceFamily, b);
      const std::string short_slab = path + ": length disagrees with its table-of-contents row";
      // An empty bucket has only its file length checked and is not mapped. Its Slab keeps a null
      // map, which the lookups test for.
      if (row.rows == 0 && row.members == 0) {
        auto size = file_size(path);
        if (!size || *size != row.bytes) return Err(short_slab);
        continue;
      }
      auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
      if (!mapped) return Err(util::error_at(path, mapped.error()));
      const mem::MappedStore& m = **mapped;
      // The minimum length must be checked before the header is read, as its last field ends at
      // byte 28.
      if (m.len() < kSlabHeader || m.len() != row.bytes) return Err(short_slab);
      const uint64_t slab_rows = load_le<uint64_t>(m.data() + 12);
      const uint64_t members = load_le<uint64_t>(m.data() + 20);
      // The counts come from the file, so the expected length is worked out with overflow checks
      // before it is compared.
      auto want = sized(kSlabHeader, kSlabRow, slab_rows, kMemberRef, members);
      if (load_le<uint32_t>(m.data()) != kEvidenceFamily.slab_magic ||
          load_le<uint32_t>(m.data() + 4) != kEvidenceFamily.version ||
          load_le<uint32_t>(m.data() + 8) != b || slab_rows != row.rows || !want ||
          m.len() != *want) {
        return Err(path + ": header disagrees with its table-of-contents row");
      }
      // The member references begin right after the rows: with 2 rows, at 28 + 84 = 112.
      store.slabs_[b] = Slab{std::move(mapped).value(), slab_rows,
                             kSlabHeader + kSlabRow * slab_rows, members};
      store.total_rows_ += slab_rows;
    }
    return std::optional<EvidenceStore>(std::move(store));
  }

  const std::string flat = gen_dir + "/evidence.bin";
  struct stat flat_stat {};
  // lstat does not follow links, so a dangling link at this path counts as present and goes on to
  // the mapping step.
  if (::lstat(flat.c_str(), &flat_stat) != 0) {
    // Slabs without their table of contents are a damaged family.
    if (std::filesystem::exists(gen_dir + "/" + std::string(kEvidenceFamily.dir))) {
      // Tells apart a table of contents that exists but is not a regular file from one that is
      // missing.
      struct stat st {};
      if (::lstat(toc.c_str(), &st) == 0) return Err(toc + ": " + std::string(util::file_kind_text(st.st_mode)));
      return Err(toc + ": missing table of contents");
    }
    return std::optional<EvidenceStore>();
  }
  auto mapped = mem::map_shared(flat, mem::AccessPattern::Random);
  if (!mapped) return Err(util::error_at(flat, mapped.error()));
  const mem::MappedStore& m = **mapped;
  // Cut inside its header: the format cannot tell its length.
  if (m.len() < kFlatHeader) return Err(util::cut_inside_records(flat, m.len(), kFlatHeader));
  if (load_le<uint32_t>(m.data()) != kFlatMagic || load_le<uint32_t>(m.data() + 4) != kFlatVersion) {
    return Err(flat + ": bad header");
  }
  const uint64_t rows = load_le<uint64_t>(m.data() + 8);
  const uint64_t pool = load_le<uint64_t>(m.data() + 16);
  // For 2 rows and a pool of 5 ids the file must be exactly 24 + 72 + 20 = 116 bytes long.
  auto want = sized(kFlatHeader, kFlatRow, rows, 4, pool);
  if (!want) return Err(flat + ": bad header");
  if (m.len() != *want) return Err(util::length_disagrees(flat, m.len(), "header records", *want));
  store.flat_ = std::move(mapped).value();
  store.flat_pool_ = pool;
  store.total_rows_ = rows;
  return std::optional<EvidenceStore>(std::move(store));
}

// Gives nothing both for damaged evidence and for none at all; open_checked keeps the two apart
// and says what was wrong.
std::optional<EvidenceStore> EvidenceStore::open(const std::string& gen_dir,
                                                 const NodeMapLoader& load_nodes) {
  auto opened = open_checked(gen_dir, load_nodes);
  if (!opened) return std::nullopt;
  return std::move(opened).value();
}

std::optional<EvidenceStore> EvidenceStore::open(const std::string& gen_dir) {
  return open(gen_dir, [](const std::string& dir) -> std::shared_ptr<const NodeMap> {
    return IdMapNodes::from_dir(dir);
  });
}

// Gives kNoNodeId for the stored no-node pair, and also for a pair the node map cannot find or
// whose id does not fit below kNoNodeId.
uint32_t EvidenceStore::decode_ref(const uint8_t* p) const {
  const NodeRef ref{load_le<uint64_t>(p), load_le<uint32_t>(p + 8)};
  if (ref == kNoNode) return kNoNodeId;
  auto id = nodes_->node_id(ref.key, ref.ordinal);
  return id && *id < kNoNodeId ? static_cast<uint32_t>(*id) : kNoNodeId;
}

EvidenceRow EvidenceStore::decode_slab_row(const Slab& s, uint64_t base, uint64_t i) const {
  PELNAR_ASSERT(i < s.rows, "evidence slab row within the checked mapping");
  const uint8_t* data = s.map->data();
  const uint8_t* p = data + kSlabHeader + kSlabRow * i;
  EvidenceRow r;
  // Undoes the subtraction made when the slab was built: base 1000 and a stored 5 give node 1005.
  r.source = static_cast<uint32_t>(base + load_le<uint32_t>(p));
  r.target = decode_ref(p + 4);
  r.name_hash = load_le<uint32_t>(p + 16);
  r.edge_type = load_le<uint16_t>(p + 20);
  r.via = p[22];
  r.confidence = p[23];
  r.target_kind = target_kind_of(p[24]);
  const uint64_t count = p[25];
  r.candidates = load_le<uint32_t>(p + 26);
  r.span = {load_le<uint32_t>(p + 30), load_le<uint32_t>(p + 34)};
  const uint64_t first = load_le<uint32_t>(p + 38);
  // Bounds the members by the row's count, the slab's references and the array's 8 slots. With
  // first 10, count 3 and 12 references, just 10 and 11 are read; a first past the end reads none.
  // member_count is counted up in the loop, so it matches what was read.
  const uint64_t end = std::min({first + count, s.members, first + kMaxMembers});
  for (uint64_t k = first; k < end; ++k) {
    r.members[r.member_count++] = decode_ref(data + s.members_at + kMemberRef * k);
  }
  return r;
}

EvidenceRow EvidenceStore::decode_flat_row(uint64_t i) const {
  const uint8_t* data = flat_->data();
  const uint8_t* p = data + kFlatHeader + kFlatRow * i;
  // The pool follows the last row, so its place depends on the total row count and not on `i`.
  const uint8_t* pool = data + kFlatHeader + kFlatRow * total_rows_;
  EvidenceRow r;
  r.source = load_le<uint32_t>(p);
  r.target = load_le<uint32_t>(p + 4);
  r.name_hash = load_le<uint32_t>(p + 8);
  r.edge_type = load_le<uint16_t>(p + 12);
  r.via = p[14];
  r.confidence = p[15];
  r.target_kind = target_kind_of(p[16]);
  const uint64_t count = p[17];
  r.candidates = load_le<uint32_t>(p + 20);
  r.span = {load_le<uint32_t>(p + 24), load_le<uint32_t>(p + 28)};
  const uint64_t first = load_le<uint32_t>(p + 32);
  // The same three bounds as in decode_slab_row, here against the size of the flat pool.
  const uint64_t end = std::min({first + count, flat_pool_, first + kMaxMembers});
  for (uint64_t k = first; k < end; ++k) {
    r.members[r.member_count++] = load_le<uint32_t>(pool + 4 * k);
  }
  return r;
}

// Needs the rows to be stored in source order. Each layout is searched twice by halving, once for
// the first row not below the source and once for the first row above it; the rows between are
// decoded in stored order.
std::vector<EvidenceRow> EvidenceStore::edges_from(uint32_t source) const {
  std::vector<EvidenceRow> out;
  if (flat_) {
    const uint8_t* rows = flat_->data() + kFlatHeader;
    auto src = [&](uint64_t i) { return load_le<uint32_t>(rows + kFlatRow * i); };
    uint64_t lo = 0, hi = total_rows_;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (src(mid) < source) lo = mid + 1; else hi = mid;
    }
    // Starts from the lower bound already found. For sources 2, 5, 5, 9 and a request for 5, the
    // bounds are 1 and 3; for 6 both are 3 and the result is empty.
    uint64_t end_lo = lo, end_hi = total_rows_;
    while (end_lo < end_hi) {
      const uint64_t mid = end_lo + (end_hi - end_lo) / 2;
      if (src(mid) <= source) end_lo = mid + 1; else end_hi = mid;
    }
    for (uint64_t i = lo; i < end_lo; ++i) out.push_back(decode_flat_row(i));
    return out;
  }
  if (source == kNoNodeId) return out;
  auto bucket = nodes_->bucket_of(source);
  if (!bucket) return out;
  const Slab& s = slabs_[*bucket];
  // A bucket saved without rows has no mapping to search.
  if (!s.map) return out;
  const uint64_t base = nodes_->node_bases()[*bucket];
  // Slab rows hold offsets from the bucket's base, so the source is made relative once and
  // compared with the stored values directly.
  const uint64_t local = source - base;
  const uint8_t* rows = s.map->data() + kSlabHeader;
  auto loc = [&](uint64_t i) { return uint64_t{load_le<uint32_t>(rows + kSlabRow * i)}; };
  uint64_t lo = 0, hi = s.rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (loc(mid) < local) lo = mid + 1; else hi = mid;
  }
  uint64_t end_lo = lo, end_hi = s.rows;
  while (end_lo < end_hi) {
    const uint64_t mid = end_lo + (end_hi - end_lo) / 2;
    if (loc(mid) <= local) end_lo = mid + 1; else end_hi = mid;
  }
  for (uint64_t i = lo; i < end_lo; ++i) out.push_back(decode_slab_row(s, base, i));
  return out;
}

// Returns an empty list for the flat layout, for a bucket number past the end and for a bucket
// without rows alike, so the caller cannot tell these apart from the result.
std::vector<EvidenceRow> EvidenceStore::rows_of_bucket(uint32_t bucket) const {
  std::vector<EvidenceRow> out;
  if (flat_ || bucket >= slabs_.size() || !slabs_[bucket].map) return out;
  const Slab& s = slabs_[bucket];
  const uint64_t base = nodes_->node_bases()[bucket];
  out.reserve(s.rows);
  for (uint64_t i = 0; i < s.rows; ++i) out.push_back(decode_slab_row(s, base, i));
  return out;
}

}  // namespace pelnar::families::evidence
