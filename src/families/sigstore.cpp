/*
 * Writes and reads the slabs of similarity sketches, one per node bucket. save_sigs turns ids into
 * file references, sorts the rows so that each bucket is one contiguous run, hashes each run, and
 * hands the table of contents to publish_family, which asks for encoded bytes only for buckets it
 * has to write. SigStore::open checks each slab against the table of contents and maps the
 * non-empty ones; rows() then turns the stored references back into ids through the NodeMap it is
 * given, which may number nodes differently from the one used for saving.
 */
#include "families/sigstore.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "families/file_io.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families::sigstore {

using util::load_le;
using util::store_le;

namespace {

constexpr size_t kHeader = 20;

// A row with its bucket number attached; the bucket steers sorting and grouping and is not stored
// in the row itself.
struct Tuple {
  uint32_t bucket;
  uint32_t ordinal;
  uint64_t key;
  uint32_t shingles;
  std::array<uint8_t, 64> bytes;
};

bool tuple_less(const Tuple& a, const Tuple& b) {
  if (a.bucket != b.bucket) return a.bucket < b.bucket;
  if (a.key != b.key) return a.key < b.key;
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  if (a.shingles != b.shingles) return a.shingles < b.shingles;
  // The sketch bytes settle the rest, so equal input gives equal slabs on
  // every run and unchanged buckets can be carried.
  return a.bytes < b.bytes;
}

void put_row(uint8_t* p, const Tuple& t) {
  store_le<uint64_t>(p, t.key);
  store_le<uint32_t>(p + 8, t.ordinal);
  store_le<uint32_t>(p + 12, t.shingles);
  std::memcpy(p + 16, t.bytes.data(), 64);
}

std::vector<uint8_t> encode_slab(uint32_t bucket, std::span<const Tuple> rows) {
  std::vector<uint8_t> out(kHeader + kRowLen * rows.size());
  put_slab_header(kSigsFamily, out.data(), bucket, rows.size());
  uint8_t* p = out.data() + kHeader;
  for (const Tuple& t : rows) {
    put_row(p, t);
    p += kRowLen;
  }
  return out;
}

// The slab's hash, streamed from the header and the rows in pieces.
uint64_t hash_slab(uint32_t bucket, std::span<const Tuple> rows) {
  // put_slab_header and put_row are the ones encode_slab uses, so both must yield the same bytes:
  // this hash goes into the table of contents before the slab is encoded, if it ever is.
  util::Xxh3Stream h;
  uint8_t header[kHeader];
  put_slab_header(kSigsFamily, header, bucket, rows.size());
  h.update(header, kHeader);
  constexpr size_t kBatch = 256;
  uint8_t buf[kBatch * kRowLen];
  // For 300 rows this feeds 256 and then 44, so no whole slab is held in memory.
  for (size_t i = 0; i < rows.size(); i += kBatch) {
    const size_t n = std::min(kBatch, rows.size() - i);
    for (size_t j = 0; j < n; ++j) put_row(buf + j * kRowLen, rows[i + j]);
    h.update(buf, n * kRowLen);
  }
  return h.digest();
}

}  // namespace

Result<SaveStats, IoError> save_sigs(const std::string& gen_dir, std::span<const SigFamilyRow> rows,
                                     const NodeMap& nodes, const std::string* prior_dir) {
  const std::span<const uint64_t> bases = nodes.node_bases();
  if (bases.size() < 2) return Err(IoError::other("sigs family requires node bases"));
  PELNAR_TRY_ASSIGN(const bool existed, ensure_family_dir(gen_dir, kSigsFamily));

  std::vector<Tuple> tuples;
  tuples.reserve(rows.size());
  for (const SigFamilyRow& r : rows) {
    auto ref = nodes.node_ref(r.id);
    if (!ref) return Err(IoError::other("sig row outside the node universe"));
    auto it = std::upper_bound(bases.begin(), bases.end(), uint64_t{r.id});
    // An iterator at the first base would make the subtraction below wrap.
    if (it == bases.begin()) return Err(IoError::other("sig row below the id space"));
    const auto bucket = static_cast<uint32_t>(it - bases.begin() - 1);
    tuples.push_back({bucket, ref->ordinal, ref->key, r.shingles, r.bytes});
  }
  tbb::parallel_sort(tuples.begin(), tuples.end(), tuple_less);

  const uint32_t n = static_cast<uint32_t>(bases.size() - 1);
  // The extra entry closes the last bucket. Tuples in buckets 0, 0, 2 with n = 3 give start = {0,
  // 2, 2, 3}, so bucket 1 gets an empty run.
  std::vector<size_t> start(size_t{n} + 1, tuples.size());
  for (size_t i = 0, b = 0; b < n; ++b) {
    start[b] = i;
    while (i < tuples.size() && tuples[i].bucket == b) ++i;
  }
  auto bucket_rows = [&](uint32_t b) {
    return std::span<const Tuple>(tuples).subspan(start[b], start[b + 1] - start[b]);
  };

  std::vector<TocRow> toc(n);
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t b) {
    auto r = bucket_rows(b);
    toc[b] = {r.size(), 0, kHeader + kRowLen * r.size(), hash_slab(b, r)};
  });
  PublishOptions options;
  options.prior_dir = prior_dir;
  // True only if the directory was there before ensure_family_dir ran; one made just now has no
  // files to leave in place.
  options.leave_carried_in_place = existed;
  return publish_family(kSigsFamily, gen_dir, toc,
                        [&](uint32_t b) { return encode_slab(b, bucket_rows(b)); }, options);
}

std::optional<SigStore> SigStore::open(const std::string& gen_dir) {
  auto toc = Toc::load(toc_path(gen_dir, kSigsFamily));
  if (!toc) return std::nullopt;
  SigStore store;
  store.slabs_.resize(toc->size());
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const TocRow& row = (*toc)[b];
    const std::string path = slab_path(gen_dir, kSigsFamily, b);
    auto size = file_size(path);
    // The size is checked for empty buckets too, before they are skipped: their file is a bare
    // header.
    if (!size || *size != row.bytes) return std::nullopt;
    if (row.rows == 0) continue;
    auto mapped = mem::map_shared(path, mem::AccessPattern::Sequential);
    if (!mapped) return std::nullopt;
    const mem::MappedStore& m = **mapped;
    // The row count comes from disk, so the arithmetic is checked: a wrapped product could match
    // the file's length and let rows() read past the mapping.
    auto body = util::checked_mul(row.rows, kRowLen);
    auto want = body ? util::checked_add(kHeader, *body) : std::nullopt;
    if (slab_header_rows(kSigsFamily, std::span<const uint8_t>(m.data(), m.len()), b) != row.rows || !want ||
        m.len() != *want) {
      return std::nullopt;
    }
    store.slabs_[b] = Slab{std::move(mapped).value(), row.rows};
  }
  return store;
}

uint64_t SigStore::total_rows() const {
  uint64_t total = 0;
  for (const Slab& s : slabs_) total += s.rows;
  return total;
}

std::optional<std::vector<SigFamilyRow>> SigStore::rows(const NodeMap& nodes) const {
  // Slabs decode side by side, each into its own stretch of the list.
  std::vector<uint64_t> starts(slabs_.size() + 1, 0);
  // Bucket b fills out from starts[b] up to but not including starts[b + 1], so the tasks never
  // share an element.
  for (size_t b = 0; b < slabs_.size(); ++b) starts[b + 1] = starts[b] + (slabs_[b].map ? slabs_[b].rows : 0);
  std::vector<SigFamilyRow> out(starts.back());
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, slabs_.size(), [&](size_t b) {
    const Slab& s = slabs_[b];
    if (!s.map) return;
    const uint8_t* p = s.map->data() + kHeader;
    SigFamilyRow* to = out.data() + starts[b];
    for (uint64_t i = 0; i < s.rows; ++i, p += kRowLen) {
      auto id = nodes.node_id(load_le<uint64_t>(p), load_le<uint32_t>(p + 8));
      if (!id || *id > 0xFFFFFFFFu) {
        // Relaxed is enough, as parallel_for returns only after its tasks end. Other tasks may
        // still run on, but their output is dropped.
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      SigFamilyRow& r = to[i];
      r.id = static_cast<uint32_t>(*id);
      r.shingles = load_le<uint32_t>(p + 12);
      std::memcpy(r.bytes.data(), p + 16, 64);
    }
  });
  if (failed.load()) return std::nullopt;
  return out;
}

}  // namespace pelnar::families::sigstore
