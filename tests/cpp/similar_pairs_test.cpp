// similar_pairs: banding, star buckets, the candidate ceiling, scoring,
// pruning to 8 partners, and independence from the thread count.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "similar/similar_pairs.h"
#include "test_util.h"

namespace pelnar::similar {
namespace {

using Bytes = std::array<uint8_t, kSketchBytes>;

// Bytes 0..63 set to `base + k`, so rows made from different bases share no
// band.
Bytes distinct(uint8_t base) {
  Bytes b;
  for (size_t k = 0; k < kSketchBytes; ++k) b[k] = static_cast<uint8_t>(base + k);
  return b;
}

// `from` with the given positions changed to values no other row uses there.
Bytes differ(Bytes from, const std::vector<size_t>& positions, uint8_t tag) {
  for (size_t p : positions) from[p] = static_cast<uint8_t>(from[p] ^ (0x80 | tag));
  return from;
}

SigRow row(uint64_t id, Bytes bytes, uint32_t shingles = 100) { return SigRow{id, shingles, bytes}; }

std::vector<std::pair<uint64_t, uint64_t>> ids(const SimilarResult& r) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& p : r.pairs) out.emplace_back(p.first, p.second);
  return out;
}

TEST(SimilarPairsScore, TableOfEqualBytes) {
  const std::vector<std::pair<unsigned, unsigned>> table = {
      {45, 70}, {46, 72}, {47, 73}, {48, 75}, {49, 76}, {50, 78}, {51, 80}, {52, 81}, {53, 83}, {54, 84},
      {55, 86}, {56, 87}, {57, 89}, {58, 91}, {59, 92}, {60, 94}, {61, 95}, {62, 97}, {63, 98}, {64, 100}};
  for (unsigned m = 0; m <= 44; ++m) EXPECT_EQ(score_for_equal_bytes(m), 0) << m;
  for (auto [m, score] : table) EXPECT_EQ(score_for_equal_bytes(m), score) << m;
}

TEST(SimilarPairsNotes, TooFewRowsAndDuplicateIds) {
  auto none = similar_pairs({});
  EXPECT_TRUE(none.pairs.empty());
  EXPECT_EQ(none.report, (SimilarReport{std::string(kNoteNoRows), 0, 0, 0}));
  EXPECT_EQ(none.report.note, "no definition reached the signing floor (32 tokens)");

  auto one = similar_pairs({row(7, distinct(1))});
  EXPECT_EQ(one.report, (SimilarReport{std::string(kNoteOneRow), 0, 1, 0}));
  EXPECT_EQ(one.report.note, "one signed definition \xE2\x80\x94 nothing to pair");
  EXPECT_EQ(one.rows.size(), 1u);

  // One id twice: the row with fewer shingles stays, then the smaller bytes.
  auto dup = similar_pairs({row(5, distinct(9), 40), row(5, distinct(1), 40), row(5, distinct(1), 50)});
  EXPECT_TRUE(dup.pairs.empty());
  EXPECT_EQ(dup.report, (SimilarReport{std::string(kNoteNoPair), 0, 3, 0}));
  ASSERT_EQ(dup.rows.size(), 1u);
  EXPECT_EQ(dup.rows[0], row(5, distinct(1), 40));
}

TEST(SimilarPairsScore, EqualBytesAndBands) {
  const Bytes base = distinct(0);
  // Band 0 (bytes 0..3) agrees in every case below except the last.
  std::vector<size_t> nineteen, twenty, sixteen_in_bands, one_per_band;
  for (size_t p = 4; p < 23; ++p) nineteen.push_back(p);
  for (size_t p = 4; p < 24; ++p) twenty.push_back(p);
  for (size_t p = 4; p < 20; ++p) sixteen_in_bands.push_back(p);
  for (size_t b = 0; b < kBands; ++b) one_per_band.push_back(4 * b + 1);
  struct Case {
    const char* what;
    std::vector<size_t> diff;
    int score;  // -1: no pair
  } cases[] = {
      {"64 equal", {}, 100},
      {"45 equal, band 0 shared", nineteen, 70},
      {"44 equal never pair", twenty, -1},
      {"48 equal, bands 0 and 5.. shared", sixteen_in_bands, 75},
      {"48 equal, one differing byte per band", one_per_band, -1},
  };
  for (const Case& c : cases) {
    auto r = similar_pairs({row(1, base), row(2, differ(base, c.diff, 1))});
    if (c.score < 0) {
      EXPECT_TRUE(r.pairs.empty()) << c.what;
      EXPECT_EQ(r.report.note, kNoteNoPair) << c.what;
    } else {
      ASSERT_EQ(r.pairs.size(), 1u) << c.what;
      EXPECT_EQ(r.pairs[0], (SimilarPair{1, 2, static_cast<uint8_t>(c.score)})) << c.what;
      EXPECT_FALSE(r.report.note.has_value()) << c.what;
      EXPECT_EQ(r.report.pairs, 1u);
    }
  }
}

TEST(SimilarPairsScore, SizeRatioAndEmptyCounts) {
  struct Case {
    uint32_t a, b;
    bool pairs;
  } cases[] = {{30, 60, true}, {30, 61, false}, {60, 30, true}, {61, 30, false}, {0, 0, false}, {0, 1, false}};
  for (const Case& c : cases) {
    // The larger id gets the smaller count in some cases: order must not matter.
    auto r = similar_pairs({row(9, distinct(3), c.a), row(4, distinct(3), c.b)});
    EXPECT_EQ(r.pairs.size(), c.pairs ? 1u : 0u) << c.a << "/" << c.b;
    if (c.pairs) EXPECT_EQ(r.pairs[0], (SimilarPair{4, 9, 100}));
  }
}

// Captures the phase-trace lines of one search.
std::string traced(std::vector<SigRow> rows, SimilarResult* out) {
  ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  *out = similar_pairs(std::move(rows));
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PELNAR_PHASE_TRACE");
  return err;
}

TEST(SimilarPairsStar, HundredMemberBucketPairsItsFirstRowOnly) {
  // All rows agree on band 0; each row changes one byte of every other band
  // to its own value, so any two rows agree on 49 bytes (score 76) but share
  // no other band.
  const Bytes base = distinct(0);
  std::vector<SigRow> rows;
  for (uint64_t i = 0; i < 100; ++i) {
    Bytes b = base;
    for (size_t band = 1; band < kBands; ++band) b[4 * band] = static_cast<uint8_t>(100 + i);
    rows.push_back(row(1000 - i, b));  // ids descending: the hub is the smallest id
  }
  SimilarResult r;
  std::string err = traced(rows, &r);
  EXPECT_EQ(r.report.star_buckets, 1u);
  EXPECT_NE(err.find("similar: 100 rows -> 99 candidates in "), std::string::npos) << err;
  EXPECT_NE(err.find("similar: 99 accepted -> 99 pairs kept in "), std::string::npos) << err;
  ASSERT_EQ(r.pairs.size(), 99u);
  for (const auto& p : r.pairs) {
    EXPECT_EQ(p.first, 901u);
    EXPECT_EQ(p.score, 76);
  }
  // A bucket of 64 is still paired in full: 2016 candidates, all scored
  // 76. Equal scores go to the smaller ids, so a pair is kept when one of
  // its rows is among the 8 smallest ids: 63 + 62 + ... + 56 pairs.
  rows.resize(64);
  err = traced(rows, &r);
  EXPECT_EQ(r.report.star_buckets, 0u);
  EXPECT_NE(err.find("similar: 64 rows -> 2016 candidates in "), std::string::npos) << err;
  EXPECT_EQ(r.pairs.size(), 476u);
}

TEST(SimilarPairsPrune, EightBestPerDefinition) {
  // A, then B0..B9 that differ from A at positions 4 .. 4+d-1 (d = 10..19,
  // one replacement value for all), so Bi and Bj differ only where their
  // runs differ in length, and C, which differs from A at 19 positions at
  // the far end with values of its own.
  const Bytes a = distinct(0);
  std::vector<SigRow> rows = {row(1, a)};
  auto run = [](size_t d) {
    std::vector<size_t> p;
    for (size_t k = 4; k < 4 + d; ++k) p.push_back(k);
    return p;
  };
  for (uint64_t i = 0; i < 10; ++i) rows.push_back(row(10 + i, differ(a, run(10 + i), 1)));
  std::vector<size_t> tail;
  for (size_t k = 45; k < 64; ++k) tail.push_back(k);
  rows.push_back(row(50, differ(a, tail, 2)));

  std::set<std::tuple<uint64_t, uint64_t, int>> want;
  // A keeps B0..B7 (scores 84 down to 73); B8 and B9 (72, 70) rank 9th and
  // 10th for A and below 8 B partners for themselves.
  for (uint64_t i = 0; i < 8; ++i) want.insert({1, 10 + i, score_for_equal_bytes(static_cast<unsigned>(54 - i))});
  // C (score 70 with A) is A's 11th, but A is C's only partner.
  want.insert({1, 50, 70});
  // Bi-Bj agree on 64 - |i - j| bytes; B0-B9 (9 apart) is 9th for both.
  for (uint64_t i = 0; i < 10; ++i)
    for (uint64_t j = i + 1; j < 10; ++j)
      if (!(i == 0 && j == 9)) want.insert({10 + i, 10 + j, score_for_equal_bytes(static_cast<unsigned>(64 - (j - i)))});

  auto r = similar_pairs(rows);
  std::set<std::tuple<uint64_t, uint64_t, int>> got;
  for (const auto& p : r.pairs) got.insert({p.first, p.second, p.score});
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.report.pairs, want.size());
}

// Rows in groups that agree on every band (so every group member pairs
// with every other in all 16 bands), group g's bytes being g + 1 in the
// first byte of each band and zero elsewhere.
void add_group(std::vector<SigRow>& rows, uint32_t group, size_t members) {
  Bytes b{};
  for (size_t band = 0; band < kBands; ++band) {
    b[4 * band] = static_cast<uint8_t>(group + 1);
    b[4 * band + 1] = static_cast<uint8_t>((group + 1) >> 8);
  }
  for (size_t i = 0; i < members; ++i) rows.push_back(row(rows.size() + 1, b));
}

TEST(SimilarPairsCeiling, ExactlyAtAndBeyondTheCeiling) {
  // Groups with 500,000 member pairs in all make exactly 16 x 500,000 =
  // 8,000,000 candidates: 248 groups of 64, and groups of 8, 3 and 2.
  std::vector<SigRow> rows;
  uint32_t g = 0;
  for (; g < 248; ++g) add_group(rows, g, 64);
  add_group(rows, g++, 8);
  add_group(rows, g++, 3);
  add_group(rows, g++, 2);
  auto complete = similar_pairs(rows);
  EXPECT_FALSE(complete.report.note.has_value()) << *complete.report.note;

  // Two more rows that share band 15 only, with a key above every group's:
  // their candidate would be the 8,000,001st.
  Bytes x = distinct(0x40);
  for (size_t k = 60; k < 64; ++k) x[k] = 0xFF;
  Bytes y = x;
  for (size_t band = 0; band < 15; ++band) y[4 * band + 2] ^= 0x55;  // 49 equal bytes
  const uint64_t xid = 1'000'000, yid = 1'000'001;
  rows.push_back(row(xid, x));
  rows.push_back(row(yid, y));
  auto truncated = similar_pairs(rows);
  EXPECT_EQ(truncated.report.note,
            "candidate ceiling reached (8000000 pairs) \xE2\x80\x94 similarity search truncated; later buckets "
            "were not examined");
  EXPECT_EQ(truncated.pairs, complete.pairs);  // the pair of x and y is missing

  // Alone, x and y pair.
  auto found = similar_pairs({row(xid, x), row(yid, y)});
  ASSERT_EQ(found.pairs.size(), 1u);
  EXPECT_EQ(found.pairs[0], (SimilarPair{xid, yid, 76}));
}

// A pseudo-random row set with planted clone families and one crowded band.
std::vector<SigRow> mixed_rows(size_t n) {
  std::vector<SigRow> rows;
  testing_util::XorShift64 next(0x243F6A8885A308D3ULL);
  for (size_t i = 0; i < n; ++i) {
    Bytes b;
    for (auto& x : b) x = static_cast<uint8_t>(next());
    if (i % 7 == 0 && i >= 7) {
      b = rows[i - 7].bytes;  // a near clone of an earlier row
      for (int k = 0; k < 10; ++k) b[next() % 64] = static_cast<uint8_t>(next());
    }
    if (i % 3 == 0) b[20] = b[21] = b[22] = b[23] = 0;  // crowded band 5
    rows.push_back(row(next() % (n * 2), b, 30 + static_cast<uint32_t>(next() % 40)));
  }
  return rows;
}

// The candidates as generated one by one, in band, bucket value and member
// order, each repeat counted against `ceiling`: the distinct ones, whether
// generation was cut, and the star buckets reached.
struct Listed {
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  bool cut = false;
  uint64_t stars = 0;
};
Listed listed_candidates(std::vector<SigRow> rows, uint64_t ceiling) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end(), [](const SigRow& a, const SigRow& b) { return a.id == b.id; }),
             rows.end());
  Listed out;
  uint64_t counted = 0;
  for (size_t band = 0; band < kBands; ++band) {
    std::map<uint32_t, std::vector<uint32_t>> buckets;
    for (uint32_t i = 0; i < rows.size(); ++i) buckets[band_value(rows[i], band)].push_back(i);
    for (const auto& [value, m] : buckets) {
      if (m.size() >= kStarBucket) ++out.stars;
      for (size_t i = 0; i < m.size(); ++i) {
        for (size_t j = i + 1; j < m.size(); ++j) {
          if (m.size() >= kStarBucket && i != 0) break;
          if (counted == ceiling) {
            out.cut = true;
            return out;
          }
          ++counted;
          out.pairs.emplace(m[i], m[j]);
        }
      }
    }
  }
  return out;
}

TEST(SimilarPairsCandidates, RepeatsAcrossBandsAreListedOnceAndCountedEachTime) {
  // Near clones share several bands; every third row shares band 5 and
  // every fifth band 9, so stars overlap each other and the clones' full
  // buckets, with a row the hub of one star and a member of the other.
  auto rows = mixed_rows(3'000);
  for (size_t i = 0; i < rows.size(); i += 5) std::fill_n(rows[i].bytes.begin() + 36, 4, uint8_t{0});
  for (uint64_t ceiling : {uint64_t{100}, uint64_t{2'000}, uint64_t{3'500}, uint64_t{20'000}, kCandidateCeiling}) {
    SCOPED_TRACE(ceiling);
    const Listed want = listed_candidates(rows, ceiling);
    SearchCounts counts;
    const SimilarResult r = similar_pairs(rows, &counts, ceiling);
    EXPECT_EQ(counts.candidates, want.pairs.size());
    EXPECT_EQ(counts.ceiling_reached, want.cut);
    EXPECT_EQ(r.report.star_buckets, want.stars);
    uint64_t scored = 0;
    for (const auto& [a, b] : want.pairs) scored += score_rows(r.rows[a], r.rows[b]) != 0;
    EXPECT_EQ(counts.accepted, scored);
  }
}

TEST(SimilarPairsThreads, OneAndEightThreadsGiveTheSameResult) {
  const auto rows = mixed_rows(20'000);
  SimilarResult one, eight;
  tbb::task_arena(1).execute([&] { one = similar_pairs(rows); });
  tbb::task_arena(8).execute([&] { eight = similar_pairs(rows); });
  EXPECT_GT(one.pairs.size(), 100u);
  EXPECT_EQ(one.report.star_buckets, 1u);
  EXPECT_EQ(one.pairs, eight.pairs);
  EXPECT_EQ(one.report, eight.report);
  EXPECT_EQ(one.rows, eight.rows);
  // Output shape: ascending, first id smaller, no repeats.
  for (size_t i = 0; i < one.pairs.size(); ++i) {
    EXPECT_LT(one.pairs[i].first, one.pairs[i].second);
    if (i > 0)
      EXPECT_TRUE(std::make_pair(one.pairs[i - 1].first, one.pairs[i - 1].second) <
                  std::make_pair(one.pairs[i].first, one.pairs[i].second));
  }
}

}  // namespace
}  // namespace pelnar::similar
