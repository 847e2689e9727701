/*
 * Writes, patches and reads slabs of pairs of name hash and file key, split into buckets by the
 * name hash. A full save groups the pairs by bucket, then sorts and encodes each bucket inside the
 * parallel publish step. A delta save opens the prior generation, merges removals and additions
 * into the buckets they touch, carries the rest over and writes the patched table of contents
 * last. Lookups map the slabs and binary search them, so pairs must reach the encoder ascending
 * and distinct.
 */
#include "families/usagestore.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "families/file_io.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/env.h"
#include "util/hash.h"

namespace pelnar::families::usagestore {

using util::load_le;
using util::store_le;

namespace {

// Must equal kUsageFamily.slab_header_len: put_slab_header fills that many bytes, and the rows are
// written and read from this offset on.
constexpr size_t kHeader = 20;

IoError usage_error(const char* text) { return IoError::other(text); }

// Puts each pair in its bucket's list, keeping the given order.
std::vector<std::vector<UsagePair>> by_bucket(const std::vector<UsagePair>& pairs,
                                              uint32_t bucket_count) {
  std::vector<std::vector<UsagePair>> out(bucket_count);
  for (const UsagePair& p : pairs) out[bucket_of(p.name_hash, bucket_count)].push_back(p);
  return out;
}

// Sorts [lo, hi) and drops its repeats (as sort and unique would), answering
// how many pairs are left at lo. Pairs already ascending and distinct are
// left as they are. A bucket of a whole build holds each pair many times
// over (a name used again and again in one file), so repeats are dropped
// first through a hash table and only the distinct pairs sorted.
size_t sort_distinct(UsagePair* lo, UsagePair* hi) {
  const size_t n = static_cast<size_t>(hi - lo);
  // Finds the first neighbours that are not strictly ascending. None means sorted and distinct,
  // which also covers zero or one pair.
  if (std::adjacent_find(lo, hi, std::greater_equal<>()) == hi) return n;
  // The upper bound keeps each index stored in the table below kEmpty.
  if (n < 256 || n >= 0xFFFFFFFFu) {
    std::sort(lo, hi);
    return static_cast<size_t>(std::unique(lo, hi) - lo);
  }
  // A power of two lets the mask wrap the probe, and at least 2n slots keep the table half empty,
  // so each probe ends. For n = 300 this gives 1024 slots.
  size_t slots = 1;
  while (slots < 2 * n) slots <<= 1;
  const size_t mask = slots - 1;
  constexpr uint32_t kEmpty = ~uint32_t{0};
  std::vector<uint32_t> table(slots, kEmpty);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Copied out before the write below. Since kept never exceeds i, compacting in place
    // overwrites only pairs already read.
    const UsagePair p = lo[i];
    uint64_t h = (p.file_key ^ (uint64_t{p.name_hash} * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    size_t at = static_cast<size_t>(h >> 32) & mask;
    while (table[at] != kEmpty && !(lo[table[at]] == p)) at = (at + 1) & mask;
    if (table[at] != kEmpty) continue;
    // The table holds positions among the kept pairs at lo, not input positions, so the sort must
    // wait until the table is no longer needed.
    table[at] = static_cast<uint32_t>(kept);
    lo[kept++] = p;
  }
  std::sort(lo, lo + kept);
  return kept;
}

// prior - removals + additions, all three ascending and distinct.
std::vector<UsagePair> merge(const Slab& prior, const std::vector<UsagePair>& removals,
                             const std::vector<UsagePair>& additions) {
  std::vector<UsagePair> out;
  out.reserve(prior.rows + additions.size());
  size_t r = 0, a = 0;
  for (uint64_t i = 0; i < prior.rows; ++i) {
    const UsagePair p = prior.row(i);
    while (r < removals.size() && removals[r] < p) ++r;
    // A removed pair that is also in additions is not consumed there, so it comes back later.
    // Prior 1, 3, 5 with removals 3 and additions 3, 4 gives 1, 3, 4, 5.
    if (r < removals.size() && removals[r] == p) continue;
    while (a < additions.size() && additions[a] < p) out.push_back(additions[a++]);
    // The prior slab already holds this addition; stepping past it keeps the output distinct.
    if (a < additions.size() && additions[a] == p) ++a;
    out.push_back(p);
  }
  while (a < additions.size()) out.push_back(additions[a++]);
  return out;
}

}  // namespace

// Needs a present slab and i below rows; neither is checked here. Row 2 starts at byte 20 + 2 * 12
// = 44.
UsagePair Slab::row(uint64_t i) const {
  const uint8_t* p = map->data() + kHeader + kRowLen * i;
  return {load_le<uint32_t>(p), load_le<uint64_t>(p + 4)};
}

Built build_slab(uint32_t bucket, std::span<const UsagePair> pairs) {
  Built b;
  b.rows = pairs.size();
  b.bytes = slab_block();
  b.bytes.resize(kHeader + kRowLen * pairs.size());
  put_slab_header(kUsageFamily, b.bytes.data(), bucket, pairs.size());
  uint8_t* p = b.bytes.data() + kHeader;
  for (const UsagePair& u : pairs) {
    store_le<uint32_t>(p, u.name_hash);
    store_le<uint64_t>(p + 4, u.file_key);
    p += kRowLen;
  }
  // Taken after header and rows are in place, since the table of contents records the hash of the
  // whole slab file.
  b.hash = util::xxh3_64(b.bytes);
  return b;
}

Result<SaveStats, IoError> save(const std::string& gen_dir, std::vector<UsagePair> rows,
                                uint32_t bucket_count, const std::string* prior_dir) {
  // A count of zero would turn the mask in bucket_of into all ones, giving bucket numbers with no
  // slot behind them.
  if (bucket_count == 0) return Err(usage_error("usage family requires a bucket count"));
  // The rows go to their buckets by a counting pass and a scatter.
  std::vector<size_t> start(size_t{bucket_count} + 1, 0);
  // Counting one slot ahead lets the running sum turn counts into starts. Counts 2, 0, 3, 1 become
  // starts 0, 2, 2, 5, 6, and bucket 1 is the empty range from 2 to 2.
  for (const UsagePair& p : rows) ++start[bucket_of(p.name_hash, bucket_count) + 1];
  for (uint32_t b = 0; b < bucket_count; ++b) start[b + 1] += start[b];
  std::vector<UsagePair> grouped(rows.size());
  {
    // The scatter advances its own copy of the cursors, because save_grouped still needs the
    // untouched starts.
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (const UsagePair& p : rows) grouped[at[bucket_of(p.name_hash, bucket_count)]++] = p;
  }
  // Frees the ungrouped copy now, so it is not held in memory while slabs are built.
  std::vector<UsagePair>().swap(rows);
  return save_grouped(gen_dir, std::move(grouped), std::move(start), bucket_count, prior_dir);
}

Result<SaveStats, IoError> save_grouped(const std::string& gen_dir, std::vector<UsagePair> rows,
                                        std::vector<size_t> start, uint32_t bucket_count,
                                        const std::string* prior_dir) {
  if (bucket_count == 0) return Err(usage_error("usage family requires a bucket count"));
  if (start.size() != size_t{bucket_count} + 1 || start.back() != rows.size())
    return Err(usage_error("usage rows disagree with their bucket starts"));
  PELNAR_TRY(ensure_family_dir(gen_dir, kUsageFamily));
  // Each bucket is sorted and rid of its repeats as its slab is built, the
  // buckets side by side. Name hash AND (count - 1) is below the count for
  // every count, so every row has its bucket (a count that is not a power
  // of two leaves some buckets empty).
  PublishOptions options;
  options.prior_dir = prior_dir;
  return publish_family_built(
      kUsageFamily, gen_dir, bucket_count,
      [&](uint32_t b) -> Result<BuiltBucket, IoError> {
        // The ranges of different buckets do not overlap, so the tasks can sort within the shared
        // rows without a lock.
        UsagePair* const lo = rows.data() + start[b];
        UsagePair* const hi = rows.data() + start[b + 1];
        const size_t kept = sort_distinct(lo, hi);
        Built built = build_slab(b, std::span(lo, kept));
        // Braced initializers are evaluated left to right, so the size is read before the bytes
        // are moved away.
        return BuiltBucket{{built.rows, 0, built.bytes.size(), built.hash}, std::move(built.bytes)};
      },
      options);
}

Result<SaveStats, IoError> apply_delta(const std::string& new_dir, const std::string& prior_dir,
                                       uint32_t bucket_count,
                                       const std::vector<UsagePair>& removals,
                                       const std::vector<UsagePair>& additions) {
  if (bucket_count == 0) return Err(usage_error("usage family requires a bucket count"));
  std::optional<UsageStore> prior = UsageStore::open(prior_dir);
  if (!prior) return Err(usage_error("usage delta requires a readable prior family"));
  trace::phase_stamp("usage delta: prior store open");
  if (prior->bucket_count() != bucket_count) {
    return Err(usage_error("usage delta: bucket count moved"));
  }
  std::vector<std::vector<UsagePair>> rem = by_bucket(removals, bucket_count);
  std::vector<std::vector<UsagePair>> add = by_bucket(additions, bucket_count);
  // merge walks all its inputs in step and needs them ascending and distinct, whatever order the
  // caller gave.
  for (auto& v : rem) v.resize(sort_distinct(v.data(), v.data() + v.size()));
  for (auto& v : add) v.resize(sort_distinct(v.data(), v.data() + v.size()));

  PELNAR_TRY_ASSIGN(const bool existed, ensure_family_dir(new_dir, kUsageFamily));
  auto prior_toc = read_whole_file(toc_path(prior_dir, kUsageFamily), kTocMaxBytes);
  if (!prior_toc) return Err(usage_error("usage delta: prior TOC unreadable"));
  // Starting from the prior bytes leaves the rows of carried buckets as they were; prior_toc
  // itself stays unchanged for the parallel reads below.
  std::vector<uint8_t> patched = *prior_toc;

  // Each task fills only its own bucket's entry, so no lock is needed. An entry left unwritten
  // means the bucket was carried.
  struct BucketOut {
    bool written = false;
    uint64_t rows = 0, bytes = 0, hash = 0;
  };
  std::vector<BucketOut> outs(bucket_count);
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<IoError> first_error;
  // Keeps the first error reported in time, which need not be that of the lowest bucket. The flag
  // only stops further buckets from starting work.
  auto fail = [&](IoError e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!first_error) first_error = std::move(e);
    stop.store(true, std::memory_order_relaxed);
  };
  auto carry = [&](uint32_t b) {
    if (existed) return;
    const std::string to = slab_path(new_dir, kUsageFamily, b);
    const std::string from = slab_path(prior_dir, kUsageFamily, b);
    remove_quietly(to);
    // A copy goes through a temporary and a rename, so a file still at
    // `to` (the removal can fail) is replaced, never written through.
    if (auto carried = carry_file(from, to); !carried) fail(std::move(carried).error());
  };

  tbb::parallel_for(uint32_t{0}, bucket_count, [&](uint32_t b) {
    if (stop.load(std::memory_order_relaxed)) return;
    if ((rem[b].empty() && add[b].empty()) || rem[b] == add[b]) {
      carry(b);
      return;
    }
    const Built slab = build_slab(b, merge(prior->slab(b), rem[b], add[b]));
    // A row is three u64: rows, length, hash. Bucket 3 has its row at 20 + 72 = 92, so the file
    // must reach byte 116.
    const size_t at = kTocHeaderLen + 24 * size_t{b};
    if (prior_toc->size() < at + 24) {
      fail(usage_error("usage delta: TOC too short"));
      return;
    }
    const uint64_t prior_len = load_le<uint64_t>(prior_toc->data() + at + 8);
    const uint64_t prior_hash = load_le<uint64_t>(prior_toc->data() + at + 16);
    // The changes had no effect, for example removals of pairs the prior slab lacks, so the prior
    // file can be shared.
    if (slab.bytes.size() == prior_len && slab.hash == prior_hash) {
      carry(b);
      return;
    }
    auto wrote = write_via_tmp(slab_path(new_dir, kUsageFamily, b), slab.bytes);
    if (!wrote) {
      fail(std::move(wrote).error());
      return;
    }
    outs[b] = {true, slab.rows, slab.bytes.size(), slab.hash};
  });
  // parallel_for has returned, so no task can still be setting the error. Leaving here keeps the
  // new table of contents unwritten.
  if (first_error) return Err(std::move(*first_error));

  SaveStats stats;
  for (const BucketOut& o : outs) {
    if (o.written) {
      ++stats.written;
      stats.bytes_written += o.bytes;
    } else if (existed) {
      ++stats.kept;
    } else {
      // Counts carried files as linked even where carry_file had to copy.
      ++stats.linked;
    }
  }
  if (env::get("PELNAR_PHASE_TRACE")) {
    trace::phase_stamp("usage delta: par loop done (" + std::to_string(stats.written) +
                       " wrote, " + std::to_string(stats.linked + stats.kept) + " linked)");
  }

  // The total follows magic, version and bucket count, 4 bytes each.
  uint64_t total = load_le<uint64_t>(patched.data() + 12);
  for (uint32_t b = 0; b < bucket_count; ++b) {
    if (!outs[b].written) continue;
    uint8_t* row = patched.data() + kTocHeaderLen + 24 * size_t{b};
    // The old row count must be read before it is overwritten. A shrinking bucket works through
    // unsigned wraparound: total 10 with a bucket going from 4 rows to 1 ends at 7.
    total += outs[b].rows - load_le<uint64_t>(row);
    store_le<uint64_t>(row, outs[b].rows);
    store_le<uint64_t>(row + 8, outs[b].bytes);
    store_le<uint64_t>(row + 16, outs[b].hash);
  }
  store_le<uint64_t>(patched.data() + 12, total);
  // Comes after the slabs, so the table is replaced only once the files it describes are in place.
  PELNAR_TRY(write_via_tmp(toc_path(new_dir, kUsageFamily), patched));
  stats.bytes_written += patched.size();
  return stats;
}

std::optional<UsageStore> UsageStore::open(const std::string& gen_dir) {
  auto toc = Toc::load(toc_path(gen_dir, kUsageFamily));
  if (!toc) return std::nullopt;
  UsageStore store;
  store.slabs_.resize(toc->size());
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const TocRow& row = (*toc)[b];
    const std::string path = slab_path(gen_dir, kUsageFamily, b);
    auto size = file_size(path);
    // Runs before the empty check, so a bucket without rows still needs its slab file at the
    // recorded length.
    if (!size || *size != row.bytes) return std::nullopt;
    if (row.rows == 0) continue;
    auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
    if (!mapped) return std::nullopt;
    const mem::MappedStore& m = **mapped;
    // The row count comes from disk, so the expected length is computed with overflow checks
    // before it is compared.
    auto body = util::checked_mul(row.rows, kRowLen);
    auto want = body ? util::checked_add(kHeader, *body) : std::nullopt;
    if (slab_header_rows(kUsageFamily, std::span<const uint8_t>(m.data(), m.len()), b) != row.rows || !want ||
        m.len() != *want) {
      return std::nullopt;
    }
    store.slabs_[b] = Slab{std::move(mapped).value(), row.rows};
  }
  return store;
}

std::vector<UsagePair> UsageStore::rows_of_bucket(uint32_t bucket) const {
  std::vector<UsagePair> out;
  if (bucket >= slabs_.size() || !slabs_[bucket].present()) return out;
  const Slab& s = slabs_[bucket];
  out.reserve(s.rows);
  for (uint64_t i = 0; i < s.rows; ++i) out.push_back(s.row(i));
  return out;
}

std::vector<uint64_t> UsageStore::files_of(uint32_t name_hash) const {
  std::vector<uint64_t> out;
  if (slabs_.empty()) return out;
  // The empty check above also keeps a bucket count of zero out of bucket_of.
  const Slab& s = slabs_[bucket_of(name_hash, bucket_count())];
  if (!s.present()) return out;
  uint64_t lo = 0, hi = s.rows;
  // Finds the first row whose hash is not below the wanted one. With hashes 2, 5, 5, 9 and 5
  // wanted, lo ends at 1 and the scan takes rows 1 and 2.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (s.row(mid).name_hash < name_hash) lo = mid + 1; else hi = mid;
  }
  for (uint64_t i = lo; i < s.rows; ++i) {
    const UsagePair p = s.row(i);
    if (p.name_hash != name_hash) break;
    out.push_back(p.file_key);
  }
  return out;
}

}  // namespace pelnar::families::usagestore
