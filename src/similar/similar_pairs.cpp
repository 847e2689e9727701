#include "similar/similar_pairs.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/env.h"

namespace pelnar::similar {

namespace {

using Clock = std::chrono::steady_clock;

// A candidate or a pair of row indices, smaller first, packed so that the
// numeric order is the order by (first, second).
inline uint64_t pack_pair(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
inline uint32_t pair_first(uint64_t p) { return static_cast<uint32_t>(p >> 32); }
inline uint32_t pair_second(uint64_t p) { return static_cast<uint32_t>(p); }

// `make(i, mark)` of every i in [0, n) that `mark(i)` (called once per i)
// gives a mark other than 0, in order: the items are marked block by block
// side by side, and each block's are then made after those of the blocks
// before it, so the order is the same whatever the scheduling.
template <class T, class Mark, class Make>
std::vector<T> marked_in_order(size_t n, const Mark& mark, const Make& make) {
  constexpr size_t kBlock = size_t{1} << 16;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<uint8_t> marks(n);
  std::vector<size_t> at(blocks + 1, 0);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    size_t count = 0;
    for (size_t i = b * kBlock, hi = std::min(n, (b + 1) * kBlock); i < hi; ++i) {
      marks[i] = mark(i);
      count += marks[i] != 0;
    }
    at[b + 1] = count;
  });
  for (size_t b = 0; b < blocks; ++b) at[b + 1] += at[b];
  std::vector<T> out(at[blocks]);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    T* dst = out.data() + at[b];
    for (size_t i = b * kBlock, hi = std::min(n, (b + 1) * kBlock); i < hi; ++i)
      if (marks[i] != 0) *dst++ = make(i, marks[i]);
  });
  return out;
}

struct Accepted {
  uint64_t pair;  // packed row indices
  uint8_t score;
};

bool tracing() { return env::get("PELNAR_PHASE_TRACE").has_value(); }

std::string elapsed_text(Clock::time_point start) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3fs", secs);
  return buf;
}

// Sorts (value << 32 | index) entries whose indexes ascend already by
// their values alone, stably, in two passes of 16 bits: the order of a
// full sort, without comparing.
void sort_by_value(std::vector<uint64_t>& entries, std::vector<uint64_t>& scratch) {
  const size_t n = entries.size();
  scratch.resize(n);
  std::vector<uint32_t> count(size_t{1} << 16);
  uint64_t* from = entries.data();
  uint64_t* to = scratch.data();
  for (const int shift : {32, 48}) {
    std::fill(count.begin(), count.end(), 0u);
    for (size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & 0xFFFF];
    uint32_t at = 0;
    for (uint32_t& c : count) at += std::exchange(c, at);
    for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 0xFFFF]++] = from[i];
    std::swap(from, to);
  }
  // Two passes end where they began.
}

struct Candidates {
  std::vector<uint64_t> pairs;
  uint64_t star_buckets = 0;
  bool ceiling_reached = false;
};

// Which bands each row's bucket was a star bucket in, and which of those it
// was the hub of (one bit per band), so that a pair met again in a later
// band is known to be a candidate already.
struct StarBits {
  static_assert(kBands <= 16, "one bit per band");
  std::vector<uint16_t> star, hub;
  explicit StarBits(size_t n) : star(n, 0), hub(n, 0) {}

  // Whether rows `a` < `b`, sharing a bucket of `band`, were paired in an
  // earlier band: they shared its bucket, and it was fully paired or `a`
  // was its hub (a star pairs its hub, its smallest row, with the others).
  bool paired_before(const SigRow& ra, const SigRow& rb, uint32_t a, size_t band) const {
    const uint32_t taken = static_cast<uint32_t>(~star[a] | hub[a]);
    for (size_t k = 0; k < band; ++k) {
      if (((taken >> k) & 1) != 0 && std::memcmp(ra.bytes.data() + 4 * k, rb.bytes.data() + 4 * k, 4) == 0)
        return true;
    }
    return false;
  }
};

// The candidates a bucket of `m` rows offers: a star pairs its hub with
// the others, any other bucket all its members.
uint64_t bucket_want(uint64_t m) { return m >= kStarBucket ? m - 1 : m * (m - 1) / 2; }

// Calls body(lo, hi) for every bucket e[lo, hi) of two rows or more in
// e[from, to) (entries sorted by value, `from` and `to` bucket bounds),
// in order, until one answers false.
template <class Body>
void each_bucket(const uint64_t* e, size_t from, size_t to, const Body& body) {
  for (size_t lo = from; lo < to;) {
    const uint32_t key = pair_first(e[lo]);
    size_t hi = lo + 1;
    while (hi < to && pair_first(e[hi]) == key) ++hi;
    if (hi - lo >= 2 && !body(lo, hi)) return;
    lo = hi;
  }
}

// Sorted entries cut at bucket bounds into at most `parts` stretches of
// about equal length: the stretches' starts, then the end.
std::vector<size_t> bucket_stretches(const uint64_t* e, size_t n, size_t parts) {
  std::vector<size_t> cuts{0};
  for (size_t c = 1; c < parts; ++c) {
    size_t at = std::max(cuts.back(), n / parts * c);
    while (at > 0 && at < n && pair_first(e[at]) == pair_first(e[at - 1])) ++at;
    if (at > cuts.back() && at < n) cuts.push_back(at);
  }
  cuts.push_back(n);
  return cuts;
}

// Entries of a band below which its buckets are listed in one stretch.
constexpr size_t kStretchEntries = 512;

// Bands in ascending order, each band's buckets by ascending value: the
// order of one sort over (band, value, row) keys, one band at a time so
// that only one band's entries are held. A pair found in several bands is
// counted each time against the ceiling but listed once, from the first.
// A band's buckets are listed side by side in stretches, each into its own
// part of the list, which is then closed up in stretch order: the list is
// the one a single pass makes. Only the stretch where the ceiling falls is
// listed on its own, bucket by bucket.
Candidates band_candidates(const std::vector<SigRow>& rows, uint64_t ceiling) {
  Candidates out;
  const size_t n = rows.size();
  std::vector<uint64_t> entries(n);  // value << 32 | row index
  std::vector<uint64_t> scratch;
  uint64_t* const e = entries.data();
  // A row is in one bucket of each band, so stretches of one band mark and
  // read the bits of rows of their own.
  StarBits bits(n);
  uint64_t counted = 0;  // candidates found so far, repeats included
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t parts = std::clamp<size_t>(n / kStretchEntries, 1, 4 * threads);
  // Lists the candidates of bucket e[lo, hi) of `band` from `dst` on, the
  // first `room` of those it offers, and marks the band's star bits;
  // returns where the list ends.
  auto list_bucket = [&](size_t band, size_t lo, size_t hi, uint64_t room, uint64_t* dst) {
    // Every pair offered is counted in `room`; it is listed only when no
    // earlier band listed it.
    auto offer = [&](uint32_t a, uint32_t b) {
      if (band != 0 && bits.paired_before(rows[a], rows[b], a, band)) return;
      *dst++ = pack_pair(a, b);
    };
    uint64_t left = room;
    if (hi - lo >= kStarBucket) {
      const uint32_t hub = pair_second(e[lo]);
      for (size_t j = lo + 1; left != 0; ++j, --left) offer(hub, pair_second(e[j]));
      const auto bit = static_cast<uint16_t>(1u << band);
      for (size_t j = lo; j < hi; ++j) bits.star[pair_second(e[j])] |= bit;
      bits.hub[hub] |= bit;
    } else {
      for (size_t i = lo; i < hi && left != 0; ++i) {
        for (size_t j = i + 1; j < hi && left != 0; ++j, --left) offer(pair_second(e[i]), pair_second(e[j]));
      }
    }
    return dst;
  };
  for (size_t band = 0; band < kBands; ++band) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        e[i] = (static_cast<uint64_t>(band_value(rows[i], band)) << 32) | i;
      }
    });
    sort_by_value(entries, scratch);
    const std::vector<size_t> cuts = bucket_stretches(e, n, parts);
    const size_t stretches = cuts.size() - 1;
    std::vector<uint64_t> wants(stretches, 0), stars(stretches, 0);
    tbb::parallel_for(size_t{0}, stretches, [&](size_t s) {
      each_bucket(e, cuts[s], cuts[s + 1], [&](size_t lo, size_t hi) {
        wants[s] += bucket_want(hi - lo);
        stars[s] += hi - lo >= kStarBucket;
        return true;
      });
    });
    // The stretches before the one the ceiling falls in are listed whole.
    size_t whole = 0;
    std::vector<uint64_t> at{out.pairs.size()};
    while (whole < stretches && wants[whole] <= ceiling - counted) {
      counted += wants[whole];
      at.push_back(at.back() + wants[whole]);
      ++whole;
    }
    out.pairs.resize(at.back());
    std::vector<uint64_t> ends(whole);
    tbb::parallel_for(size_t{0}, whole, [&](size_t s) {
      uint64_t* dst = out.pairs.data() + at[s];
      each_bucket(e, cuts[s], cuts[s + 1], [&](size_t lo, size_t hi) {
        dst = list_bucket(band, lo, hi, bucket_want(hi - lo), dst);
        return true;
      });
      ends[s] = static_cast<uint64_t>(dst - out.pairs.data());
    });
    uint64_t listed = at.front();
    for (size_t s = 0; s < whole; ++s) {
      const uint64_t count = ends[s] - at[s];
      if (listed != at[s]) std::memmove(out.pairs.data() + listed, out.pairs.data() + at[s], count * sizeof(uint64_t));
      listed += count;
      out.star_buckets += stars[s];
    }
    out.pairs.resize(listed);
    if (whole == stretches) continue;
    // The rest of the band's candidates reach past the ceiling: the
    // stretch's buckets go one by one until one does not fit, and the
    // search ends there.
    each_bucket(e, cuts[whole], cuts[whole + 1], [&](size_t lo, size_t hi) {
      const uint64_t m = hi - lo;
      if (m >= kStarBucket) ++out.star_buckets;
      const uint64_t want = bucket_want(m);
      const uint64_t room = std::min(want, ceiling - counted);
      counted += room;
      const size_t from = out.pairs.size();
      out.pairs.resize(from + room);
      uint64_t* const end = list_bucket(band, lo, hi, room, out.pairs.data() + from);
      out.pairs.resize(static_cast<size_t>(end - out.pairs.data()));
      out.ceiling_reached = room < want;
      return !out.ceiling_reached;
    });
    PELNAR_ASSERT(out.ceiling_reached, "the stretch the ceiling falls in reaches it");
    return out;
  }
  return out;
}


// Entries grouped by a key each, side by side and without shared
// counters: the items are cut into contiguous blocks, each block counts the
// keys of its entries in a row of its own, and each block then puts its
// entries from places of its own. A key's run holds the first block's
// entries first, in no fixed order inside a block's part. A block's row
// takes 4 bytes a key, so there are never more blocks than entries per key
// (the rows take no more room than the entries would) nor than the pool's
// threads.
class KeyedBlocks {
 public:
  KeyedBlocks(size_t keys, size_t items, size_t entries_per_item) : keys_(keys), items_(items) {
    const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const size_t per_key = keys == 0 ? 0 : items * entries_per_item / keys;
    blocks_ = std::clamp<size_t>(std::min(threads, per_key), 1, std::max<size_t>(items, 1));
    rows_.assign(blocks_ * keys_, 0);
  }

  // Counts the keys of every entry: `entries(i, f)` calls f(key, value)
  // for each entry of item i.
  template <class Entries>
  void count(const Entries& entries) {
    tbb::parallel_for(size_t{0}, blocks_, [&](size_t b) {
      uint32_t* const row = rows_.data() + b * keys_;
      for (size_t i = begin(b), hi = begin(b + 1); i < hi; ++i) entries(i, [row](size_t key, auto) { ++row[key]; });
    });
  }

  // Adds every block's count of each key into `totals` (keys long, zeroed).
  template <class T>
  void totals(std::vector<T>& totals) const {
    each_key_range([&](size_t lo, size_t hi) {
      for (size_t b = 0; b < blocks_; ++b) {
        const uint32_t* const row = rows_.data() + b * keys_;
        for (size_t k = lo; k < hi; ++k) totals[k] += row[k];
      }
    });
  }

  // Turns the counts into places: key k's run starts at run_start(k) (a
  // key whose run_start(k) is none keeps no places).
  template <class Start>
  void to_places(const Start& run_start) {
    each_key_range([&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) {
        const std::optional<uint64_t> at = run_start(k);
        if (!at) continue;
        uint64_t next = *at;
        for (size_t b = 0; b < blocks_; ++b) {
          uint32_t& slot = rows_[b * keys_ + k];
          next += std::exchange(slot, static_cast<uint32_t>(next));
        }
      }
    });
  }

  // Puts every entry whose key kept places: put(place, value).
  template <class Entries, class Kept, class Put>
  void put(const Entries& entries, const Kept& kept, const Put& put) {
    tbb::parallel_for(size_t{0}, blocks_, [&](size_t b) {
      uint32_t* const row = rows_.data() + b * keys_;
      for (size_t i = begin(b), hi = begin(b + 1); i < hi; ++i)
        entries(i, [&](size_t key, auto value) {
          if (kept(key)) put(row[key]++, value);
        });
    });
  }

 private:
  size_t begin(size_t b) const { return items_ / blocks_ * b + std::min(b, items_ % blocks_); }

  template <class Body>
  void each_key_range(const Body& body) const {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, keys_, size_t{1} << 12),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  }

  size_t keys_;
  size_t items_;
  size_t blocks_ = 1;
  std::vector<uint32_t> rows_;  // blocks x keys: counts, then places
};

// The listed candidate pairs (a < b), ascending and distinct: grouped by
// their first row side by side, then each row's partners sorted and their
// repeats dropped.
std::vector<uint64_t> distinct_pairs(size_t n, std::vector<uint64_t>&& listed) {
  PELNAR_ASSERT(listed.size() <= std::numeric_limits<uint32_t>::max(), "candidate lists are 32-bit indexed");
  std::vector<uint32_t> start(n + 1, 0);
  std::vector<uint32_t> partners(listed.size());
  {
    auto entries = [&listed](size_t i, const auto& f) { f(pair_first(listed[i]), pair_second(listed[i])); };
    KeyedBlocks by_first(n, listed.size(), 1);
    by_first.count(entries);
    by_first.totals(start);  // start[r] holds row r's count here
    uint32_t at = 0;
    for (size_t r = 0; r <= n; ++r) at += std::exchange(start[r], at);
    by_first.to_places([&](size_t r) { return std::optional<uint64_t>(start[r]); });
    by_first.put(entries, [](size_t) { return true; }, [&](uint32_t place, uint32_t b) { partners[place] = b; });
  }
  std::vector<uint64_t>().swap(listed);
  // Each row's distinct partners, counted in `ends` and then summed up.
  std::vector<uint32_t> ends(n + 1, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t a = r.begin(); a != r.end(); ++a) {
      uint32_t* const lo = partners.data() + start[a];
      uint32_t* const hi = partners.data() + start[a + 1];
      std::sort(lo, hi);
      ends[a + 1] = static_cast<uint32_t>(std::unique(lo, hi) - lo);
    }
  });
  for (size_t r = 0; r < n; ++r) ends[r + 1] += ends[r];
  std::vector<uint64_t> out(ends[n]);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t a = r.begin(); a != r.end(); ++a) {
      const uint32_t* from = partners.data() + start[a];
      for (uint32_t i = ends[a]; i != ends[a + 1]; ++i) out[i] = pack_pair(static_cast<uint32_t>(a), *from++);
    }
  });
  return out;
}

// Each row's partners among the accepted pairs, ranked by score descending
// then partner ascending (by the key (inverted score, partner), distinct
// within a row): the key of its kKeptPartners-th, or the largest key when
// it has no more partners than that and keeps them all. The keys of every
// row with more are gathered into a block of their own (grouped by row side
// by side), and the rows find theirs side by side.
std::vector<uint64_t> partner_limits(size_t row_count, const std::vector<Accepted>& accepted) {
  PELNAR_ASSERT(accepted.size() <= std::numeric_limits<uint32_t>::max() / 2, "partner keys are 32-bit indexed");
  // Both rows of a pair, each with its key for the other.
  auto entries = [&accepted](size_t i, const auto& f) {
    const Accepted& a = accepted[i];
    const uint64_t inverted = static_cast<uint64_t>(255 - a.score) << 32;
    f(pair_first(a.pair), inverted | pair_second(a.pair));
    f(pair_second(a.pair), inverted | pair_first(a.pair));
  };
  KeyedBlocks by_row(row_count, accepted.size(), 2);
  by_row.count(entries);
  std::vector<uint32_t> degree(row_count, 0);
  by_row.totals(degree);
  auto ranked = [&](size_t r) { return degree[r] > kKeptPartners; };
  // Only the rows that rank their partners take room for keys.
  std::vector<uint64_t> at(row_count + 1, 0);
  for (size_t r = 0; r < row_count; ++r) at[r + 1] = at[r] + (ranked(r) ? degree[r] : 0);
  std::vector<uint64_t> keys(at[row_count]);
  std::vector<uint64_t> limits(row_count, std::numeric_limits<uint64_t>::max());
  by_row.to_places([&](size_t r) { return ranked(r) ? std::optional<uint64_t>(at[r]) : std::nullopt; });
  by_row.put(entries, ranked, [&](uint32_t place, uint64_t key) { keys[place] = key; });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, row_count, 1024), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      if (!ranked(r)) continue;
      uint64_t* const lo = keys.data() + at[r];
      std::nth_element(lo, lo + (kKeptPartners - 1), keys.data() + at[r + 1]);
      limits[r] = lo[kKeptPartners - 1];
    }
  });
  return limits;
}
}  // namespace

uint32_t band_value(const SigRow& row, size_t band) {
  const uint8_t* b = row.bytes.data() + 4 * band;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint8_t score_rows(const SigRow& a, const SigRow& b) {
  const uint32_t hi = std::max(a.shingles, b.shingles);
  const uint32_t lo = std::min(a.shingles, b.shingles);
  if (hi == 0) return 0;
  if (static_cast<double>(lo) / static_cast<double>(hi) < 0.5) return 0;
  unsigned equal = 0;
  for (size_t k = 0; k < kSketchBytes; ++k) equal += a.bytes[k] == b.bytes[k];
  return score_for_equal_bytes(equal);
}

uint8_t score_for_equal_bytes(unsigned equal) {
  double estimate = (static_cast<double>(equal) * 0.015625 - 0.00390625) / 0.99609375;
  estimate = std::clamp(estimate, 0.0, 1.0);
  if (estimate < 0.70) return 0;
  return static_cast<uint8_t>(std::lround(estimate * 100.0));
}

SimilarResult similar_pairs(std::vector<SigRow> rows, SearchCounts* counts, uint64_t ceiling) {
  SimilarResult result;
  const uint64_t given = rows.size();
  result.report.signed_rows = given;
  if (counts) *counts = SearchCounts{given, 0, 0, false};
  if (given < 2) {
    result.report.note = given == 0 ? kNoteNoRows : kNoteOneRow;
    result.rows = std::move(rows);
    return result;
  }
  const auto start = Clock::now();
  const bool trace = tracing();

  tbb::parallel_sort(rows.data(), rows.data() + rows.size());
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const SigRow& a, const SigRow& b) { return a.id == b.id; }),
             rows.end());
  PELNAR_ASSERT(rows.size() <= std::numeric_limits<uint32_t>::max(),
                "row indices of the similar-pair search are 32-bit");

  Candidates cands = band_candidates(rows, ceiling);
  std::vector<uint64_t> cand = distinct_pairs(rows.size(), std::move(cands.pairs));
  if (trace) {
    trace::phase_stamp("similar: " + std::to_string(rows.size()) + " rows -> " + std::to_string(cand.size()) +
                       " candidates in " + elapsed_text(start));
  }

  // The candidates' scores are their marks; the second rows are
  // scattered, so each is asked for a few candidates ahead.
  std::vector<Accepted> accepted = marked_in_order<Accepted>(
      cand.size(),
      [&](size_t i) {
        if (i + 16 < cand.size()) __builtin_prefetch(&rows[pair_second(cand[i + 16])]);
        return score_rows(rows[pair_first(cand[i])], rows[pair_second(cand[i])]);
      },
      [&](size_t i, uint8_t score) { return Accepted{cand[i], score}; });
  if (counts) *counts = SearchCounts{rows.size(), cand.size(), accepted.size(), cands.ceiling_reached};
  std::vector<uint64_t>().swap(cand);

  // A pair is kept when it is among the best partners of either of its
  // rows; the kept pairs come out of the accepted ones in order.
  const std::vector<uint64_t> limits = partner_limits(rows.size(), accepted);
  result.pairs = marked_in_order<SimilarPair>(
      accepted.size(),
      [&](size_t i) -> uint8_t {
        const Accepted& a = accepted[i];
        const uint64_t inverted = static_cast<uint64_t>(255 - a.score) << 32;
        return (inverted | pair_second(a.pair)) <= limits[pair_first(a.pair)] ||
               (inverted | pair_first(a.pair)) <= limits[pair_second(a.pair)];
      },
      [&](size_t i, uint8_t) {
        const Accepted& a = accepted[i];
        return SimilarPair{rows[pair_first(a.pair)].id, rows[pair_second(a.pair)].id, a.score};
      });
  if (trace) {
    trace::phase_stamp("similar: " + std::to_string(accepted.size()) + " accepted -> " +
                       std::to_string(result.pairs.size()) + " pairs kept in " + elapsed_text(start));
  }

  if (cands.ceiling_reached) {
    result.report.note = "candidate ceiling reached (" + std::to_string(ceiling) +
                         " pairs) \u2014 similarity search truncated; later buckets were not examined";
  } else if (result.pairs.empty()) {
    result.report.note = kNoteNoPair;
  }
  result.report.pairs = result.pairs.size();
  result.report.star_buckets = cands.star_buckets;
  result.rows = std::move(rows);
  return result;
}

}  // namespace pelnar::similar
