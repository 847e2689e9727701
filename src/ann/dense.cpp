/*
 * Ranks rows against a query in two steps, a cheap one over int8 codes and a finer one over 16-bit
 * floats. The query is quantised first, then scan_i8 splits the rows into chunks, keeps a short
 * sorted list in each and merges the lists. rescore_f16 takes the surviving candidates and scores
 * them again with the float query. Both steps finish with the same ordering, so equal scores come
 * out in row order.
 */
#include "ann/dense.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "ann/kernels.h"
#include "ann/scan.h"
#include "encoder/f16.h"

namespace pelnar::ann::dense {

DenseQuery quantize_query(std::span<const float> q) {
  DenseQuery out;
  out.codes.assign(q.size(), 0);
  // The largest magnitude maps to 127: with m = 0.5, inv is 254 and a component of 0.25 scales to
  // 63.5 before quantize_component. An all-zero query returns early with zero codes and scale 0,
  // which avoids dividing by zero.
  const float m = max_abs(q);
  if (m == 0.0f) return out;
  out.scale = m / 127.0f;
  const float inv = 127.0f / m;
  for (size_t j = 0; j < q.size(); ++j) out.codes[j] = quantize_component(q[j], inv);
  return out;
}

namespace {

// Final order: score descending in the total order, ties by row ascending.
bool final_before(const Candidate& a, const Candidate& b) {
  // Comparing integer keys instead of floats keeps the ordering consistent even for NaN, which
  // std::sort requires.
  const uint32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row < b.row;
}

}  // namespace

std::vector<Candidate> scan_i8(std::span<const int8_t> codes, uint64_t d, std::span<const float> scales,
                               uint64_t n, std::span<const int8_t> query_codes, float query_scale,
                               uint64_t keep, const std::function<bool(uint64_t)>& admit) {
  if (keep == 0 || n == 0) return {};
  // Rows the arrays cannot hold are never read.
  if (d != 0) n = std::min<uint64_t>(n, codes.size() / d);
  n = std::min<uint64_t>(n, scales.size());
  if (query_codes.size() < d) return {};
  const uint64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
  // A chunk has at least 1024 rows, otherwise about a quarter of one thread's share. With n =
  // 100000 and 8 threads, c is 3125 and there are 32 chunks.
  const uint64_t c = std::max<uint64_t>(1024, n / (4 * threads));
  const uint64_t chunks = (n + c - 1) / c;
  // Each chunk writes only its own list, so no lock is needed. The admit callback runs on several
  // threads at once and must allow that.
  std::vector<std::vector<Candidate>> lists(chunks);
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    std::vector<Candidate>& list = lists[ch];
    // The extra slot is for the insertion below, which briefly holds keep + 1 entries before the
    // last is popped.
    list.reserve(static_cast<size_t>(std::min<uint64_t>(keep, c) + 1));
    const uint64_t end = std::min(n, (ch + 1) * c);
    for (uint64_t r = ch * c; r < end; ++r) {
      if (!admit(r)) continue;
      const int32_t dot = dot_i8_any(codes.data() + r * d, query_codes.data(), static_cast<size_t>(d));
      const float score = (static_cast<float>(dot) * scales[r]) * query_scale;
      // In a full list an equal score loses too, because the row already there is the lower one.
      if (list.size() >= keep && (list.back().score > score || list.back().score == score)) continue;
      // Place after every candidate with a larger score, or the same score
      // (rows come in ascending order).
      size_t lo = 0, hi = list.size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (list[mid].score > score || list[mid].score == score) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      list.insert(list.begin() + static_cast<ptrdiff_t>(lo), {score, r});
      if (list.size() > keep) list.pop_back();
    }
  });
  // A row dropped inside a chunk already had keep better rows there, so the merged lists still
  // contain the overall best.
  std::vector<Candidate> all;
  for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end(), final_before);
  if (all.size() > keep) all.resize(static_cast<size_t>(keep));
  return all;
}

std::vector<std::pair<uint64_t, float>> rescore_f16(std::span<const uint16_t> halves, uint64_t d,
                                                    std::span<const float> query,
                                                    std::span<const Candidate> candidates) {
  std::vector<Candidate> scored;
  scored.reserve(candidates.size());
  const size_t m = static_cast<size_t>(std::min<uint64_t>(d, query.size()));
  for (const Candidate& c : candidates) {
    uint64_t end;
    // Row UINT64_MAX is rejected first because row + 1 would wrap to 0 and pass the bounds check.
    if (c.row == UINT64_MAX || __builtin_mul_overflow(c.row + 1, d, &end) || end > halves.size()) continue;
    const uint16_t* h = halves.data() + c.row * d;
    // Negative zero is the true neutral element of float addition: starting from +0.0 would turn a
    // sum of negative zeros into +0.0.
    double sum = -0.0;
    for (size_t j = 0; j < m; ++j) {
      sum += static_cast<double>(query[j]) * static_cast<double>(encoder::f16::half_to_float(h[j]));
    }
    scored.push_back({static_cast<float>(sum), c.row});
  }
  std::sort(scored.begin(), scored.end(), final_before);
  std::vector<std::pair<uint64_t, float>> out;
  out.reserve(scored.size());
  for (const Candidate& c : scored) out.emplace_back(c.row, c.score);
  return out;
}

}  // namespace pelnar::ann::dense
