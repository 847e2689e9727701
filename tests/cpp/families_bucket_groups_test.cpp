// Grouping rows by the bucket of their id, in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "families/bucket_groups.h"

namespace pelnar::families {
namespace {

struct Pair {
  uint64_t lead = 0;
  uint32_t rest = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Row {
  uint64_t id = 0;
  uint32_t tag = 0;  // the row's place before grouping
};

// Rows come out grouped, groups ascending, each group holding exactly the
// rows of its ids, whatever order they came in: already grouped, reversed,
// nearly in order with a few strays, shuffled, with ids below the first base
// and at or past the last, and empty buckets between.
TEST(FamiliesBucketGroups, RowsEndGroupedByTheBucketOfTheirId) {
  const std::vector<uint64_t> bases{10, 20, 20, 35, 50};
  struct Case {
    const char* what;
    std::vector<uint64_t> ids;
  };
  std::vector<uint64_t> ordered, reversed, strays, shuffled;
  for (uint64_t id = 0; id < 60; ++id) ordered.push_back(id);
  reversed.assign(ordered.rbegin(), ordered.rend());
  strays = ordered;
  std::swap(strays[3], strays[44]);
  std::swap(strays[12], strays[58]);
  shuffled = ordered;
  std::mt19937 rng(3);
  for (int k = 0; k < 4; ++k) shuffled.insert(shuffled.end(), ordered.begin(), ordered.end());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const Case cases[] = {{"empty", {}}, {"in order", ordered}, {"reversed", reversed},
                        {"strays", strays}, {"shuffled", shuffled}, {"one group", {12, 11, 19, 10}}};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < c.ids.size(); ++i) rows.push_back({c.ids[i], i});
    BucketOfId group(bases);
    ASSERT_EQ(group.groups(), 6u);
    const std::vector<size_t> start =
        group_in_place(std::span<Row>(rows), group.groups(), [&](const Row& r) { return group(r.id); });
    ASSERT_EQ(start.size(), 7u) << c.what;
    EXPECT_EQ(start.front(), 0u) << c.what;
    EXPECT_EQ(start.back(), rows.size()) << c.what;
    auto group_of = [&](uint64_t id) -> size_t {
      return static_cast<size_t>(std::upper_bound(bases.begin(), bases.end(), id) - bases.begin());
    };
    for (size_t g = 0; g < 6; ++g) {
      for (size_t i = start[g]; i < start[g + 1]; ++i) EXPECT_EQ(group_of(rows[i].id), g) << c.what << " at " << i;
    }
    // The same rows, each once.
    std::vector<uint32_t> tags;
    for (const Row& r : rows) {
      EXPECT_EQ(r.id, c.ids[r.tag]) << c.what;
      tags.push_back(r.tag);
    }
    std::sort(tags.begin(), tags.end());
    for (uint32_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], i) << c.what;
  }
}

// Counting in blocks side by side leaves the rows in the very order the
// serial grouping does, with the same group starts: for rows in order (one
// block's last group equal to the next one's first), nearly in order,
// shuffled, and a block boundary that breaks the ascent.
TEST(FamiliesBucketGroups, ParallelCountGroupsLikeTheSerialOne) {
  std::vector<uint64_t> bases;
  for (uint64_t b = 100; b <= 400000; b += 1000) bases.push_back(b);
  constexpr size_t kRows = 300000;  // several blocks
  std::vector<uint64_t> ordered(kRows);
  for (size_t i = 0; i < kRows; ++i) ordered[i] = 50 + i * 400050 / kRows;
  std::vector<uint64_t> strays = ordered, shuffled = ordered, late = ordered;
  std::mt19937_64 rng(9);
  for (int k = 0; k < 500; ++k) std::swap(strays[rng() % kRows], strays[rng() % kRows]);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Every block ascends on its own, but the second block's rows belong
  // before the first's.
  std::rotate(late.begin(), late.begin() + (1 << 16) * 3, late.end());
  const std::pair<const char*, const std::vector<uint64_t>*> cases[] = {
      {"in order", &ordered}, {"strays", &strays}, {"shuffled", &shuffled}, {"late block", &late}};
  for (const auto& [what, ids] : cases) {
    std::vector<Row> serial, parallel;
    for (uint32_t i = 0; i < ids->size(); ++i) serial.push_back({(*ids)[i], i});
    parallel = serial;
    BucketOfId group(bases);
    const std::vector<size_t> want =
        group_in_place(std::span<Row>(serial), group.groups(), [&](const Row& r) { return group(r.id); });
    const std::vector<size_t> got = group_in_place_parallel(std::span<Row>(parallel), group.groups(), [&] {
      return [g = BucketOfId(bases)](const Row& r) mutable { return g(r.id); };
    });
    EXPECT_EQ(got, want) << what;
    ASSERT_EQ(parallel.size(), serial.size());
    bool same = true;
    for (size_t i = 0; i < serial.size(); ++i) same = same && serial[i].tag == parallel[i].tag;
    EXPECT_TRUE(same) << what;
  }
}

// Sorting by a leading key and then the rest gives the order a whole sort
// gives, for keys packed close together and for keys spread far apart.
TEST(FamiliesBucketGroups, SortByLeadEqualsAWholeSort) {
  auto less = [](const Pair& a, const Pair& b) { return a.lead != b.lead ? a.lead < b.lead : a.rest < b.rest; };
  std::mt19937_64 rng(5);
  for (uint64_t spread : {uint64_t{1}, uint64_t{50}, uint64_t{1} << 40}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{3000}}) {
      std::vector<Pair> rows;
      for (size_t i = 0; i < n; ++i) rows.push_back({1000 + rng() % spread, static_cast<uint32_t>(rng() % 9)});
      std::vector<Pair> want = rows;
      std::sort(want.begin(), want.end(), less);
      sort_by_lead(rows, [](const Pair& p) { return p.lead; }, less);
      EXPECT_EQ(rows, want) << spread << " " << n;
    }
  }
}

}  // namespace
}  // namespace pelnar::families
