#include "similar/similar_pairs.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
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

// Sorts through plain pointers (the same order as through iterators, and
// much cheaper in unoptimised builds).
void sort_u64(std::vector<uint64_t>& v) { tbb::parallel_sort(v.data(), v.data() + v.size()); }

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

// Bands in ascending order, each band's buckets by ascending value: the
// order of one sort over (band, value, row) keys, one band at a time so
// that only one band's entries are held. A pair found in several bands is
// counted each time against the ceiling but listed once, from the first.
Candidates band_candidates(const std::vector<SigRow>& rows, uint64_t ceiling) {
  Candidates out;
  const size_t n = rows.size();
  std::vector<uint64_t> entries(n);  // value << 32 | row index
  std::vector<uint64_t> scratch;
  uint64_t* const e = entries.data();
  StarBits bits(n);
  uint64_t counted = 0;  // candidates found so far, repeats included
  // How many of a bucket's `want` candidates fit below the ceiling
  // (`room`); false when not all of them do.
  auto reserve_room = [&](uint64_t want, uint64_t& room) {
    const uint64_t left = ceiling - counted;
    room = std::min(want, left);
    counted += room;
    return want <= left;
  };
  for (size_t band = 0; band < kBands; ++band) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        e[i] = (static_cast<uint64_t>(band_value(rows[i], band)) << 32) | i;
      }
    });
    sort_by_value(entries, scratch);
    for (size_t lo = 0; lo < n;) {
      const uint32_t key = pair_first(e[lo]);
      size_t hi = lo + 1;
      while (hi < n && pair_first(e[hi]) == key) ++hi;
      const uint64_t m = hi - lo;
      if (m >= 2) {
        const bool star = m >= kStarBucket;
        if (star) ++out.star_buckets;
        const uint64_t want = star ? m - 1 : m * (m - 1) / 2;
        uint64_t room = 0;
        const bool fits = reserve_room(want, room);
        const size_t at = out.pairs.size();
        out.pairs.resize(at + room);
        uint64_t* dst = out.pairs.data() + at;
        // Every pair offered is counted in `room`; it is listed only when no
        // earlier band listed it.
        auto offer = [&](uint32_t a, uint32_t b) {
          if (band != 0 && bits.paired_before(rows[a], rows[b], a, band)) return;
          *dst++ = pack_pair(a, b);
        };
        uint64_t left = room;
        if (star) {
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
        out.pairs.resize(static_cast<size_t>(dst - out.pairs.data()));
        if (!fits) {
          out.ceiling_reached = true;
          return out;
        }
      }
      lo = hi;
    }
  }
  return out;
}


// Each row's at most kKeptPartners best partners among the accepted pairs
// (score descending, then partner ascending), as packed pairs ascending
// and distinct. Every row's partners are gathered into a block of their
// own (a counting pass, then a scatter), and the rows choose their best
// side by side; the order inside a block does not matter, since the keys
// (inverted score, partner) of one row are distinct.
std::vector<uint64_t> kept_pairs(size_t row_count, const std::vector<Accepted>& accepted) {
  std::vector<uint64_t> start(row_count + 1, 0);
  for (const Accepted& a : accepted) {
    ++start[pair_first(a.pair) + 1];
    ++start[pair_second(a.pair) + 1];
  }
  for (size_t r = 0; r < row_count; ++r) start[r + 1] += start[r];
  std::vector<uint64_t> keys(start[row_count]);
  {
    std::vector<uint64_t> at(start.begin(), start.end() - 1);
    for (const Accepted& a : accepted) {
      const uint64_t inverted = static_cast<uint64_t>(255 - a.score) << 32;
      keys[at[pair_first(a.pair)]++] = inverted | pair_second(a.pair);
      keys[at[pair_second(a.pair)]++] = inverted | pair_first(a.pair);
    }
  }
  std::vector<uint64_t> kept_at(row_count + 1, 0);
  for (size_t r = 0; r < row_count; ++r)
    kept_at[r + 1] = kept_at[r] + std::min<uint64_t>(start[r + 1] - start[r], kKeptPartners);
  std::vector<uint64_t> kept(kept_at[row_count]);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, row_count, 1024), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      uint64_t* const lo = keys.data() + start[r];
      uint64_t* const hi = keys.data() + start[r + 1];
      const size_t take = kept_at[r + 1] - kept_at[r];
      std::partial_sort(lo, lo + take, hi);
      uint64_t* out = kept.data() + kept_at[r];
      const auto row = static_cast<uint32_t>(r);
      for (size_t i = 0; i < take; ++i) {
        const auto other = static_cast<uint32_t>(lo[i]);
        *out++ = pack_pair(std::min(row, other), std::max(row, other));
      }
    }
  });
  std::vector<uint64_t>().swap(keys);
  sort_u64(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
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
  std::vector<uint64_t>& cand = cands.pairs;
  sort_u64(cand);
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
  cand.shrink_to_fit();
  if (trace) {
    trace::phase_stamp("similar: " + std::to_string(rows.size()) + " rows -> " + std::to_string(cand.size()) +
                       " candidates in " + elapsed_text(start));
  }

  // The candidates are scored in blocks side by side; each block's accepted
  // pairs land after those of the blocks before it, so they come out in
  // candidate order whatever the scheduling.
  constexpr size_t kScoreBlock = size_t{1} << 16;
  const size_t blocks = (cand.size() + kScoreBlock - 1) / kScoreBlock;
  std::vector<uint8_t> scores(cand.size());
  std::vector<size_t> accepted_at(blocks + 1, 0);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    const size_t hi = std::min(cand.size(), (b + 1) * kScoreBlock);
    size_t kept = 0;
    for (size_t i = b * kScoreBlock; i < hi; ++i) {
      scores[i] = score_rows(rows[pair_first(cand[i])], rows[pair_second(cand[i])]);
      kept += scores[i] != 0;
    }
    accepted_at[b + 1] = kept;
  });
  for (size_t b = 0; b < blocks; ++b) accepted_at[b + 1] += accepted_at[b];
  std::vector<Accepted> accepted(accepted_at[blocks]);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    const size_t hi = std::min(cand.size(), (b + 1) * kScoreBlock);
    Accepted* out = accepted.data() + accepted_at[b];
    for (size_t i = b * kScoreBlock; i < hi; ++i) {
      if (scores[i] != 0) *out++ = Accepted{cand[i], scores[i]};
    }
  });
  if (counts) *counts = SearchCounts{rows.size(), cand.size(), accepted.size(), cands.ceiling_reached};
  std::vector<uint8_t>().swap(scores);
  std::vector<uint64_t>().swap(cand);

  std::vector<uint64_t> kept = kept_pairs(rows.size(), accepted);
  // `accepted` is ascending by pair (candidate order) and so is `kept`:
  // each block of kept pairs finds its first one's score by a search, and
  // the others by walking on.
  result.pairs.resize(kept.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, kept.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    auto it = std::lower_bound(accepted.begin(), accepted.end(), kept[r.begin()],
                               [](const Accepted& a, uint64_t p) { return a.pair < p; });
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const uint64_t p = kept[i];
      while (it != accepted.end() && it->pair < p) ++it;
      PELNAR_ASSERT(it != accepted.end() && it->pair == p, "every kept pair was accepted");
      result.pairs[i] = SimilarPair{rows[pair_first(p)].id, rows[pair_second(p)].id, it->score};
    }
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
