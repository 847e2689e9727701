// similar_pairs on synthetic signature rows: random sketches, a share of
// planted near clones (families of a few rows differing in some bytes), and
// one crowded band that a fifth of the rows share (a star bucket). Prints
// the rows, the candidates, the accepted and kept pairs, the time and the
// peak resident memory.
//
//   similar_pairs [rows, default 100000]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "similar/similar_pairs.h"

using namespace pelnar;

static long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<similar::SigRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    auto& r = rows[i];
    r.id = (i * 0x9E3779B97F4A7C15ULL) >> 16;  // distinct for any realistic n, unordered
    r.shingles = 30 + static_cast<uint32_t>(next() % 300);
    if (i >= 1 && next() % 10 < 3) {
      // A near clone of a recent row: 4 to 12 bytes changed.
      const auto& base = rows[i - 1 - next() % std::min<size_t>(i, 50)];
      r.bytes = base.bytes;
      r.shingles = base.shingles + static_cast<uint32_t>(next() % 8);
      const size_t changes = 4 + next() % 9;
      for (size_t c = 0; c < changes; ++c) r.bytes[next() % 64] = static_cast<uint8_t>(next());
    } else {
      for (auto& b : r.bytes) b = static_cast<uint8_t>(next());
    }
    if (i % 5 == 0) r.bytes[36] = r.bytes[37] = r.bytes[38] = r.bytes[39] = 0xAB;  // crowded band 9
  }
  const long rss_before = peak_rss_kib();
  similar::SearchCounts counts;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = similar::similar_pairs(std::move(rows), &counts);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rows        %llu\n", static_cast<unsigned long long>(counts.rows));
  std::printf("candidates  %llu%s\n", static_cast<unsigned long long>(counts.candidates),
              counts.ceiling_reached ? " (ceiling reached)" : "");
  std::printf("accepted    %llu\n", static_cast<unsigned long long>(counts.accepted));
  std::printf("pairs       %llu\n", static_cast<unsigned long long>(result.report.pairs));
  std::printf("star bkts   %llu\n", static_cast<unsigned long long>(result.report.star_buckets));
  std::printf("seconds     %.3f\n", secs);
  std::printf("peak RSS    %.1f MiB (%.1f MiB before the search, rows included)\n", peak_rss_kib() / 1024.0,
              rss_before / 1024.0);
  if (result.report.note) std::printf("note        %s\n", result.report.note->c_str());
  return 0;
}
