/*
 * Puts evidence rows in order and encodes them in one of two layouts: a slab per source bucket
 * when a node map is given, else the single flat file. Both entry points that take ownership,
 * `save` and `save_packed`, order or group the rows first, then hand them to the bucketed or the
 * flat writer. The bucketed writer cuts the rows at the node bases and builds slabs while a second
 * task gathers the usage pairs from the same rows. Small accessor types let one template encode
 * full and packed rows alike. The files of the other layout are removed after the new ones are
 * written.
 */
#include "families/evidence.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <utility>

#include "families/bucket_groups.h"
#include "families/file_io.h"
#include "families/usagestore.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/memory.h"

namespace pelnar::families::evidence {

using util::store_le;

namespace {

// The reader in evidence_store.cpp keeps its own copy of this magic and version and refuses a flat
// file that differs, so the two places change together.
constexpr uint32_t kFlatMagic = magic_u32("PEVD");
constexpr uint32_t kFlatVersion = 2;

IoError too_many_members() {
  return IoError::other("evidence row has more than 8 members");
}

// Every field after source and target, in canonical order.
auto rest_key(const EvidenceRow& r) {
  // A tuple compares from the left, so this field order is the sort order of rows that share
  // source and target. compare_packed_rest lists the same fields in the same order; if the two
  // differed, packed and full rows would be saved in different orders. Members are left out
  // because their number varies, and are compared afterwards.
  return std::tuple(r.edge_type, r.span[0], r.span[1], r.name_hash, r.via, r.confidence,
                    r.target_kind, r.candidates);
}

bool members_less(const EvidenceRow& a, const EvidenceRow& b) {
  auto ma = a.member_list(), mb = b.member_list();
  return std::lexicographical_compare(ma.begin(), ma.end(), mb.begin(), mb.end());
}

// Ordering of the rest (edge type onward) alone: -1, 0 or 1.
int compare_rest(const EvidenceRow& a, const EvidenceRow& b) {
  auto ka = rest_key(a), kb = rest_key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  if (members_less(a, b)) return -1;
  if (members_less(b, a)) return 1;
  return 0;
}

}  // namespace

bool canonical_less(const EvidenceRow& a, const EvidenceRow& b) {
  if (a.source != b.source) return a.source < b.source;
  if (a.target != b.target) return a.target < b.target;
  return compare_rest(a, b) < 0;
}

bool operator==(const EvidenceRow& a, const EvidenceRow& b) {
  // member_list cuts a count above 8 down to 8, so rows with counts 9 and 12 could look alike to
  // compare_rest. Comparing the counts themselves keeps such rows apart.
  return a.source == b.source && a.target == b.target && a.member_count == b.member_count &&
         compare_rest(a, b) == 0;
}

// The parallel sort is not stable. That does not show in the output, because rows that tie agree
// in each field that gets encoded.
void sort_canonical(std::vector<EvidenceRow>& rows) {
  tbb::parallel_sort(rows.begin(), rows.end(), canonical_less);
}

std::optional<PackedEvidenceRow> pack_row(const EvidenceRow& r, uint32_t first_member) {
  // These limits keep the narrowing below lossless: the edge type goes into one byte, and the kind
  // and the count share another, four bits each.
  if (r.edge_type > 0xFF || r.target_kind > 0x0F || r.member_count > kMaxMembers) return std::nullopt;
  PackedEvidenceRow p;
  p.source = r.source;
  p.target = r.target;
  p.name_hash = r.name_hash;
  p.candidates = r.candidates;
  p.span = r.span;
  p.first_member = first_member;
  p.edge_type = static_cast<uint8_t>(r.edge_type);
  p.via = r.via;
  p.confidence = r.confidence;
  // Kind 2 with 3 members gives 2 | 48 = 50, or 0x32. The accessors get the 2 back from the low
  // four bits and the 3 by shifting right by four.
  p.kind_and_count = static_cast<uint8_t>(r.target_kind | (r.member_count << 4));
  return p;
}

// Both checks come before either append, so a refused row leaves the rows and the pool as they
// were. The pool's size before the append is the index at which this row's members will begin.
bool PackedEvidence::push(const EvidenceRow& r) {
  const auto list = r.member_list();
  if (members.size() + list.size() > 0xFFFFFFFFu) return false;
  auto p = pack_row(r, static_cast<uint32_t>(members.size()));
  if (!p) return false;
  rows.push_back(*p);
  members.insert(members.end(), list.begin(), list.end());
  return true;
}

EvidenceRow PackedEvidence::row(size_t i) const {
  const PackedEvidenceRow& p = rows[i];
  EvidenceRow r;
  r.source = p.source;
  r.target = p.target;
  r.name_hash = p.name_hash;
  r.candidates = p.candidates;
  r.span = p.span;
  r.member_count = p.member_count();
  // Nothing is checked here: `i` must be a valid row, its members must lie inside the pool, and
  // there may be at most 8 of them to fit the array. save_packed checks the members of every row
  // before it calls this.
  std::copy_n(members.begin() + p.first_member, r.member_count, r.members.begin());
  r.edge_type = p.edge_type;
  r.via = p.via;
  r.confidence = p.confidence;
  r.target_kind = p.target_kind();
  return r;
}

namespace {

// compare_rest over packed rows (which hold the same values) and their pool.
int compare_packed_rest(const PackedEvidenceRow& a, const PackedEvidenceRow& b, const uint32_t* pool) {
  auto key = [](const PackedEvidenceRow& r) {
    return std::tuple(r.edge_type, r.span[0], r.span[1], r.name_hash, r.via, r.confidence, r.target_kind(),
                      r.candidates);
  };
  auto ka = key(a), kb = key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  // The members are found by index into the shared pool, so both rows must belong to the same
  // PackedEvidence.
  const uint32_t* ma = pool + a.first_member;
  const uint32_t* mb = pool + b.first_member;
  if (std::lexicographical_compare(ma, ma + a.member_count(), mb, mb + b.member_count())) return -1;
  if (std::lexicographical_compare(mb, mb + b.member_count(), ma, ma + a.member_count())) return 1;
  return 0;
}

// canonical_less over packed rows and their pool.
struct PackedLess {
  // Sorting moves rows but leaves the pool alone, so each row's first_member stays right wherever
  // the row lands. The pool must not be resized while this pointer is in use.
  const uint32_t* pool;
  bool operator()(const PackedEvidenceRow& a, const PackedEvidenceRow& b) const {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    return compare_packed_rest(a, b, pool) < 0;
  }
};

// What a slab is built from: full rows, or packed rows and their pool.
// Both answer the same values for the same row, so both build the same
// bytes.
struct FullRows {
  std::span<const EvidenceRow> rows;

  size_t size() const { return rows.size(); }
  const EvidenceRow& at(size_t i) const { return rows[i]; }
  static uint8_t member_count(const EvidenceRow& r) { return r.member_count; }
  static uint8_t target_kind(const EvidenceRow& r) { return r.target_kind; }
  std::span<const uint32_t> members(const EvidenceRow& r) const { return r.member_list(); }
  int compare_rest(size_t a, size_t b) const { return evidence::compare_rest(rows[a], rows[b]); }
};

// `rows` may be a slice of a larger set, but `pool` must point at the start of the whole pool,
// because first_member counts from there.
struct PackedRowsOf {
  std::span<const PackedEvidenceRow> rows;
  const uint32_t* pool;

  size_t size() const { return rows.size(); }
  const PackedEvidenceRow& at(size_t i) const { return rows[i]; }
  static uint8_t member_count(const PackedEvidenceRow& r) { return r.member_count(); }
  static uint8_t target_kind(const PackedEvidenceRow& r) { return r.target_kind(); }
  std::span<const uint32_t> members(const PackedEvidenceRow& r) const {
    return {pool + r.first_member, r.member_count()};
  }
  int compare_rest(size_t a, size_t b) const { return compare_packed_rest(rows[a], rows[b], pool); }
};

// Works in two stages. The first checks each row, turns its source into an offset from `base` and
// its target into a node reference, and notes them in a small record that can be sorted without
// moving the row. The second writes the fixed-size rows in sorted order and then their member
// references in that same order.
template <class Rows>
Result<BuiltSlab, IoError> build_slab_of(uint32_t bucket, uint64_t base, const Rows& rows, const NodeMap& nodes) {
  struct Enc {
    uint32_t local;
    uint32_t row;
    NodeRef target;
  };
  // The sort records hold the row index as a u32, so a larger count could not be told apart after
  // the cast.
  if (rows.size() > 0xFFFFFFFFu) return Err(IoError::other("evidence slab holds more rows than a u32 indexes"));
  std::vector<Enc> enc;
  enc.reserve(rows.size());
  uint64_t members = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows.at(i);
    // The first test must precede the subtraction, which would wrap for a source below the base.
    // With base 1000, source 1005 is stored as 5.
    if (r.source < base || r.source - base > 0xFFFFFFFFu) {
      return Err(IoError::other("evidence row below its bucket base"));
    }
    if (Rows::member_count(r) > kMaxMembers) return Err(too_many_members());
    // A row without a target keeps the no-node pair and is valid; an id that is present but
    // unknown to the node map fails the whole slab.
    NodeRef target = kNoNode;
    if (r.target != kNoNodeId) {
      auto ref = nodes.node_ref(r.target);
      if (!ref) return Err(IoError::other("evidence id outside the node universe"));
      target = *ref;
    }
    enc.push_back({static_cast<uint32_t>(r.source - base), static_cast<uint32_t>(i), target});
    members += Rows::member_count(r);
  }
  // Rows that tie encode to the same bytes, so any order of ties will do.
  sort_by_lead(enc, [](const Enc& e) { return e.local; }, [&rows](const Enc& a, const Enc& b) {
    // Targets are ordered by the file key and ordinal that get written, where canonical_less uses
    // the node id. As the slab is sorted afresh here, the caller's order of rows within a bucket
    // does not affect the bytes.
    if (a.local != b.local) return a.local < b.local;
    if (a.target.key != b.target.key) return a.target.key < b.target.key;
    if (a.target.ordinal != b.target.ordinal) return a.target.ordinal < b.target.ordinal;
    return rows.compare_rest(a.row, b.row) < 0;
  });
  if (members > 0xFFFFFFFFu) {
    return Err(IoError::other("evidence slab holds more member references than a u32 indexes"));
  }

  BuiltSlab out;
  out.rows = enc.size();
  out.members = members;
  out.bytes = slab_block();
  // The size is exact, so the writes below need no further growth: 2 rows with 3 members in all
  // take 28 + 84 + 36 = 148 bytes.
  out.bytes.resize(kSlabHeader + kSlabRow * enc.size() + kMemberRef * members);
  put_slab_header(kEvidenceFamily, out.bytes.data(), bucket, out.rows, members);
  uint8_t* p = out.bytes.data() + kSlabHeader;
  // Running index of the next free member reference. Rows with 2, 0 and 3 members get 0, 2 and 2;
  // a row with none still stores the current index.
  uint32_t first_member = 0;
  for (const Enc& e : enc) {
    const auto& r = rows.at(e.row);
    const uint8_t count = Rows::member_count(r);
    // EvidenceStore::decode_slab_row reads these fields back at the same offsets, so a change to
    // one side needs the other.
    store_le<uint32_t>(p, e.local);
    store_le<uint64_t>(p + 4, e.target.key);
    store_le<uint32_t>(p + 12, e.target.ordinal);
    store_le<uint32_t>(p + 16, r.name_hash);
    store_le<uint16_t>(p + 20, r.edge_type);
    p[22] = r.via;
    p[23] = r.confidence;
    p[24] = Rows::target_kind(r);
    p[25] = count;
    store_le<uint32_t>(p + 26, r.candidates);
    store_le<uint32_t>(p + 30, r.span[0]);
    store_le<uint32_t>(p + 34, r.span[1]);
    store_le<uint32_t>(p + 38, first_member);
    first_member += count;
    p += kSlabRow;
  }
  // `p` now stands just past the last row, where the references begin. Walking `enc` in the same
  // order as above is what makes each row's stored first_member point at its own references.
  for (const Enc& e : enc) {
    for (uint32_t m : rows.members(rows.at(e.row))) {
      NodeRef ref = kNoNode;
      if (m != kNoNodeId) {
        auto found = nodes.node_ref(m);
        if (!found) return Err(IoError::other("evidence id outside the node universe"));
        ref = *found;
      }
      store_le<uint64_t>(p, ref.key);
      store_le<uint32_t>(p + 8, ref.ordinal);
      p += kMemberRef;
    }
  }
  // Taken last, over the header, rows and references together, so later changes to the bytes would
  // make it stale.
  out.hash = util::xxh3_64(out.bytes);
  return out;
}

}  // namespace

Result<BuiltSlab, IoError> build_slab(uint32_t bucket, uint64_t base,
                                      std::span<const EvidenceRow> rows, const NodeMap& nodes) {
  return build_slab_of(bucket, base, FullRows{rows}, nodes);
}

namespace {

// The (name, file) pairs of the rows whose source has a node, grouped by
// usage bucket (in no order inside a bucket, repeats kept): blocks of rows
// count their pairs by bucket side by side, then each block scatters its
// pairs to its own places.
template <class Rows>
Result<SaveStats, IoError> save_usage(const std::string& gen_dir, const Rows& rows, const NodeMap& nodes,
                                      uint32_t bucket_count, const std::string* prior_dir) {
  if (bucket_count == 0) return Err(IoError::other("usage family requires a bucket count"));
  const size_t count = rows.size();
  // One block for each full 65,536 rows, held between 1 and 64. For example, 300,000 rows give 4
  // blocks of 75,000.
  const size_t blocks = std::clamp<size_t>(count >> 16, 1, 64);
  const size_t per = (count + blocks - 1) / blocks;
  const size_t nb = bucket_count;
  // One line of `nb` counters per block, so the blocks count side by side without sharing a
  // counter.
  std::vector<size_t> at(blocks * nb, 0);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t k) {
    size_t* const mine = at.data() + k * nb;
    for (size_t r = k * per, hi = std::min(count, (k + 1) * per); r < hi; ++r)
      if (nodes.node_ref(rows.source(r))) ++mine[usagestore::bucket_of(rows.name_hash(r), bucket_count)];
  });
  std::vector<size_t> start(nb + 1, 0);
  size_t total = 0;
  // Turns the counts into write positions, bucket by bucket and block by block within a bucket. If
  // two blocks count 2 and 3 pairs for bucket 0 and 1 and 4 for bucket 1, their positions become 0
  // and 2, then 5 and 6, and `start` ends as 0, 5, 10.
  for (size_t b = 0; b < nb; ++b) {
    start[b] = total;
    for (size_t k = 0; k < blocks; ++k) total += std::exchange(at[k * nb + b], total);
  }
  start[nb] = total;
  std::vector<usagestore::UsagePair> usage(total);
  // This pass must use the same block bounds and the same node test as the counting pass, since
  // the positions were worked out from those counts. Each block then fills its own places and no
  // lock is needed.
  tbb::parallel_for(size_t{0}, blocks, [&](size_t k) {
    size_t* const mine = at.data() + k * nb;
    for (size_t r = k * per, hi = std::min(count, (k + 1) * per); r < hi; ++r) {
      if (auto ref = nodes.node_ref(rows.source(r))) {
        const uint32_t name = rows.name_hash(r);
        usage[mine[usagestore::bucket_of(name, bucket_count)]++] = {name, ref->key};
      }
    }
  });
  return usagestore::save_grouped(gen_dir, std::move(usage), std::move(start), bucket_count, prior_dir);
}

// The rows of a save in source order (at least), through an accessor: `size()`,
// `source(i)`, `name_hash(i)`, `slab(b, base, lo, hi, nodes)` (the slab of
// rows [lo, hi) of bucket `b`) and `release()` (frees the rows once the
// usage pairs are taken from them, before the usage family is built).
template <class Rows>
Result<EvidenceSaveStats, IoError> save_bucketed_with(const std::string& gen_dir, Rows& rows,
                                                      const NodeMap& nodes, const std::string* prior_dir) {
  // There is one base more than there are buckets: bucket `b` covers ids from bases[b] up to but
  // not including bases[b + 1].
  const std::span<const uint64_t> bases = nodes.node_bases();
  if (bases.size() < 2) return Err(IoError::other("bucketed evidence requires node bases"));
  PELNAR_TRY(ensure_family_dir(gen_dir, kEvidenceFamily));

  const uint32_t n = static_cast<uint32_t>(bases.size() - 1);
  const size_t count = rows.size();
  // Looking at the first row is enough to catch ids below the whole space when the rows are
  // grouped; build_slab_of still tests each row against the base of its own bucket.
  if (count != 0 && rows.source(0) < bases.front()) {
    return Err(IoError::other("evidence row below its bucket base"));
  }
  // The rows are grouped by bucket, so each bucket's end is found by
  // halving: the rows below a base come before every row at or above it.
  std::vector<size_t> start(size_t{n} + 1);
  // `i` carries over from bucket to bucket, so each search starts where the last bucket ended.
  // With bases 0, 10, 20 and sources 3, 12, 14, `start` becomes 0, 1, 3; an empty bucket gets
  // equal start and end.
  size_t i = 0;
  for (uint32_t b = 0; b < n; ++b) {
    start[b] = i;
    size_t hi = count;
    while (i < hi) {
      const size_t mid = i + (hi - i) / 2;
      if (rows.source(mid) < bases[b + 1]) i = mid + 1;
      else hi = mid;
    }
  }
  start[n] = i;
  // Rows left over after the last bucket have a source at or past the final base.
  if (i < count) return Err(IoError::other("evidence row beyond the node id space"));

  trace::phase_stamp("evidence: write start");
  EvidenceSaveStats stats;
  PublishOptions options;
  options.prior_dir = prior_dir;
  // The sweep is left to the sweep_family call at the end, which is reached once both families
  // have been saved.
  options.sweep = false;
  // The usage family needs only each row's source and name, so it is
  // gathered and saved beside the evidence slabs.
  std::optional<Result<SaveStats, IoError>> evidence_saved, usage_saved;
  // Both tasks read the rows and neither changes them, and each fills its own result. The call
  // returns when both are done.
  tbb::parallel_invoke(
      [&] {
        evidence_saved.emplace(publish_family_built(
            kEvidenceFamily, gen_dir, n,
            [&](uint32_t b) -> Result<BuiltBucket, IoError> {
              PELNAR_TRY_ASSIGN(BuiltSlab s, rows.slab(b, bases[b], start[b], start[b + 1], nodes));
              // Braced initialisers are evaluated left to right, so the size is read before the
              // bytes are moved away.
              return BuiltBucket{{s.rows, s.members, s.bytes.size(), s.hash}, std::move(s.bytes)};
            },
            options));
      },
      [&] {
        usage_saved.emplace(save_usage(gen_dir, rows, nodes, n, prior_dir));
      });
  // Must follow the parallel_invoke, as slabs are encoded from these rows until it returns. When
  // both tasks fail, the evidence error is the one returned.
  rows.release();
  PELNAR_TRY_ASSIGN(stats.evidence, std::move(*evidence_saved));
  PELNAR_TRY_ASSIGN(stats.usage, std::move(*usage_saved));

  trace::phase_stamp("evidence: save done");
  // Done after both results are known to be good, so a failed save leaves an earlier flat file in
  // place.
  remove_quietly(gen_dir + "/evidence.bin");
  sweep_family(kEvidenceFamily, gen_dir, n);
  return stats;
}

// Full rows, viewed; with `owned` (the vector the view is of) they are
// freed on release.
struct RowSpan {
  std::span<const EvidenceRow> rows;
  // Null when the caller keeps the rows, in which case release does nothing.
  std::vector<EvidenceRow>* owned = nullptr;

  size_t size() const { return rows.size(); }
  uint32_t source(size_t i) const { return rows[i].source; }
  uint32_t name_hash(size_t i) const { return rows[i].name_hash; }
  Result<BuiltSlab, IoError> slab(uint32_t b, uint64_t base, size_t lo, size_t hi, const NodeMap& nodes) const {
    return build_slab(b, base, rows.subspan(lo, hi - lo), nodes);
  }
  void release() {
    if (owned == nullptr) return;
    // The view is emptied before the vector it looks at is freed, so it does not dangle. Swapping
    // with an empty vector gives the storage back, where clear() would keep the capacity.
    rows = {};
    std::vector<EvidenceRow>().swap(*owned);
    util::return_free_memory();
  }
};

// Packed rows, encoded as they are.
struct PackedRows {
  // A reference, so release empties the PackedEvidence that the caller holds.
  PackedEvidence& packed;

  size_t size() const { return packed.rows.size(); }
  uint32_t source(size_t i) const { return packed.rows[i].source; }
  uint32_t name_hash(size_t i) const { return packed.rows[i].name_hash; }
  Result<BuiltSlab, IoError> slab(uint32_t b, uint64_t base, size_t lo, size_t hi, const NodeMap& nodes) const {
    // Only the rows are sliced. The pool is passed whole because the rows index it from its start.
    const PackedRowsOf rows{std::span<const PackedEvidenceRow>(packed.rows).subspan(lo, hi - lo),
                            packed.members.data()};
    return build_slab_of(b, base, rows, nodes);
  }
  void release() {
    std::vector<PackedEvidenceRow>().swap(packed.rows);
    std::vector<uint32_t>().swap(packed.members);
    util::return_free_memory();
  }
};

}  // namespace

Result<EvidenceSaveStats, IoError> save_bucketed(const std::string& gen_dir,
                                                 std::span<const EvidenceRow> rows,
                                                 const NodeMap& nodes,
                                                 const std::string* prior_dir) {
  RowSpan view{rows};
  return save_bucketed_with(gen_dir, view, nodes, prior_dir);
}

// Two parallel passes over the same chunks. The first counts members, which fixes where each
// chunk's part of the pool begins; the second writes rows and members straight to their final
// places. The rows are written in the order given.
Result<std::vector<uint8_t>, IoError> encode_flat(std::span<const EvidenceRow> rows) {
  // Rounds up, so 150,000 rows make 3 chunks, the last one short; no rows make no chunks, and only
  // the header is written.
  const size_t chunks = (rows.size() + kFlatChunk - 1) / kFlatChunk;
  std::vector<uint64_t> chunk_members(chunks, 0);
  // Bytes and not bool, because vector<bool> packs its flags into shared words and chunks setting
  // neighbouring flags would race.
  std::vector<uint8_t> bad(chunks, 0);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t end = std::min(rows.size(), (c + 1) * kFlatChunk);
    uint64_t m = 0;
    for (size_t i = c * kFlatChunk; i < end; ++i) {
      if (rows[i].member_count > kMaxMembers) bad[c] = 1;
      m += rows[i].member_count;
    }
    chunk_members[c] = m;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return Err(too_many_members());
  // Running sums with one entry extra: chunks with 5, 0 and 7 members start at 0, 5 and 5, and the
  // last entry, 12, is the size of the pool.
  std::vector<uint64_t> chunk_start(chunks + 1, 0);
  for (size_t c = 0; c < chunks; ++c) chunk_start[c + 1] = chunk_start[c] + chunk_members[c];
  const uint64_t pool = chunk_start[chunks];
  if (pool > 0xFFFFFFFFu) {
    return Err(IoError::other("evidence.bin member pool exceeds what a u32 index addresses"));
  }

  // The vector starts zeroed, which supplies the two bytes at offset 18 of each row that the loop
  // below does not write.
  std::vector<uint8_t> out(kFlatHeader + kFlatRow * rows.size() + 4 * pool);
  store_le<uint32_t>(out.data(), kFlatMagic);
  store_le<uint32_t>(out.data() + 4, kFlatVersion);
  store_le<uint64_t>(out.data() + 8, rows.size());
  store_le<uint64_t>(out.data() + 16, pool);
  uint8_t* const row_base = out.data() + kFlatHeader;
  uint8_t* const pool_base = row_base + kFlatRow * rows.size();
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t end = std::min(rows.size(), (c + 1) * kFlatChunk);
    // Each chunk counts on from its own start, so chunks write separate parts of the pool. The
    // cast fits because the pool's size was checked above.
    auto index = static_cast<uint32_t>(chunk_start[c]);
    for (size_t i = c * kFlatChunk; i < end; ++i) {
      const EvidenceRow& r = rows[i];
      uint8_t* p = row_base + kFlatRow * i;
      store_le<uint32_t>(p, r.source);
      store_le<uint32_t>(p + 4, r.target);
      store_le<uint32_t>(p + 8, r.name_hash);
      store_le<uint16_t>(p + 12, r.edge_type);
      p[14] = r.via;
      p[15] = r.confidence;
      p[16] = r.target_kind;
      p[17] = r.member_count;
      store_le<uint32_t>(p + 20, r.candidates);
      store_le<uint32_t>(p + 24, r.span[0]);
      store_le<uint32_t>(p + 28, r.span[1]);
      store_le<uint32_t>(p + 32, index);
      // `index` was stored as the row's first member just before this and now moves on to where
      // the next row begins. It is widened before the multiplication, since four times a large u32
      // would not fit in 32 bits.
      for (uint32_t m : r.member_list()) store_le<uint32_t>(pool_base + 4 * size_t{index++}, m);
    }
  });
  return out;
}

Result<EvidenceSaveStats, IoError> save_flat(const std::string& gen_dir,
                                             std::span<const EvidenceRow> rows) {
  PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, encode_flat(rows));
  trace::phase_stamp("evidence: write start");
  const std::string path = gen_dir + "/evidence.bin";
  // The bytes go to a temporary name first, so a write that fails leaves an earlier evidence.bin
  // as it was.
  PELNAR_TRY(write_file(path + ".tmp", bytes));
  trace::phase_stamp("evidence: save done");
  PELNAR_TRY(rename_file(path + ".tmp", path));
  const std::string dir = family_path(gen_dir, kEvidenceFamily);
  // EvidenceStore::open_checked looks for the bucketed table of contents first, so an old
  // directory left here would hide the new flat file.
  if (is_directory(dir)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EvidenceSaveStats stats;
  stats.evidence.written = 1;
  stats.evidence.bytes_written = bytes.size();
  return stats;
}

Result<EvidenceSaveStats, IoError> save(const std::string& gen_dir, std::vector<EvidenceRow> rows,
                                        const NodeMap* nodes, const std::string* prior_dir) {
  trace::phase_stamp("evidence: sort start");
  sort_canonical(rows);
  trace::phase_stamp("evidence: encode start");
  if (nodes != nullptr) {
    // Passing the vector itself along with the view lets the bucketed save free the rows before it
    // finishes.
    RowSpan view{rows, &rows};
    return save_bucketed_with(gen_dir, view, *nodes, prior_dir);
  }
  return save_flat(gen_dir, rows);
}

Result<EvidenceSaveStats, IoError> save_packed(const std::string& gen_dir, PackedEvidence rows,
                                               const NodeMap* nodes, const std::string* prior_dir) {
  // The rows are checked in blocks side by side; the first bad row answers.
  {
    // This has to come before any sorting or encoding, because both follow first_member into the
    // pool without a check of their own.
    constexpr size_t kBlock = size_t{1} << 16;
    const size_t n = rows.rows.size();
    const size_t blocks = (n + kBlock - 1) / kBlock;
    // Per block: 0 when sound, else 1 (too many members) or 2 (past the pool).
    std::vector<uint8_t> bad(blocks, 0);
    const uint64_t pool = rows.members.size();
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      for (size_t i = b * kBlock, hi = std::min(n, (b + 1) * kBlock); i < hi; ++i) {
        const PackedEvidenceRow& r = rows.rows[i];
        if (r.member_count() > kMaxMembers) {
          bad[b] = 1;
          return;
        }
        // Added in 64 bits, so an index close to the u32 limit cannot wrap round and pass.
        if (uint64_t{r.first_member} + r.member_count() > pool) {
          bad[b] = 2;
          return;
        }
      }
    });
    // Blocks are looked at in row order, so which error is returned does not depend on which
    // thread finished first.
    for (const uint8_t b : bad) {
      if (b == 1) return Err(too_many_members());
      if (b == 2) return Err(IoError::other("evidence row's members run past their pool"));
    }
  }
  trace::phase_stamp("evidence: sort start");
  if (nodes != nullptr) {
    // Each slab puts its own rows in full order and each usage bucket sorts
    // its pairs, so the rows need only be grouped by the bucket of their
    // source here (rows that tie under the slab order encode to the same
    // bytes). The resolution makes them nearly in source order: few move.
    const std::span<const uint64_t> bases = nodes->node_bases();
    // The outer lambda makes a new grouping object on each call, as the inner one may change its
    // own copy while it runs.
    group_in_place_parallel(std::span<PackedEvidenceRow>(rows.rows), BucketOfId(bases).groups(), [bases] {
      return [group = BucketOfId(bases)](const PackedEvidenceRow& r) mutable { return group(r.source); };
    });
    trace::phase_stamp("evidence: encode start");
    PackedRows view{rows};
    return save_bucketed_with(gen_dir, view, *nodes, prior_dir);
  }
  // The flat layout needs the full canonical order here, because encode_flat keeps the order it is
  // given and the reader finds a source by halving.
  tbb::parallel_sort(rows.rows.begin(), rows.rows.end(), PackedLess{rows.members.data()});
  trace::phase_stamp("evidence: encode start");
  std::vector<EvidenceRow> all;
  all.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) all.push_back(rows.row(i));
  // Every row has been copied into `all` by now, so the packed form is freed before the flat bytes
  // are allocated.
  PackedRows{rows}.release();
  return save_flat(gen_dir, all);
}

}  // namespace pelnar::families::evidence
