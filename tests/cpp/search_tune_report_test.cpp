/*
 * Checks how mean ranks with a feature off and on, together with win and loss counts, become a
 * verdict of true, false or none, and what a fresh TuneReport holds. The same rows go through
 * verdict_of and FeatureTally::of, which must agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "search/tune_report.h"

namespace pelnar::search {
namespace {

// A higher mean gives true unless losses outnumber wins. Equal means give none when wins equal
// losses, but false at 2 wins to 1 loss. Zero queries give none even with means of 0.1 and 0.9,
// and NaN means give false.
TEST(TuneReportVerdict, Rule) {
  struct Case {
    const char* what;
    uint64_t queries;
    double off, on;
    uint64_t wins, losses;
    std::optional<bool> want;
  } cases[] = {
      {"no queries", 0, 0.1, 0.9, 5, 0, std::nullopt},
      {"equal means, equal wins and losses", 4, 0.5, 0.5, 1, 1, std::nullopt},
      {"equal means, no wins or losses", 4, 0.5, 0.5, 0, 0, std::nullopt},
      {"higher mean, more wins", 4, 0.4, 0.6, 3, 1, true},
      {"higher mean, equal wins and losses", 4, 0.4, 0.6, 1, 1, true},
      {"higher mean, more losses", 4, 0.4, 0.6, 1, 2, false},
      {"equal means, more wins", 4, 0.5, 0.5, 2, 1, false},
      {"lower mean", 4, 0.6, 0.4, 2, 1, false},
      {"not a number", 4, std::nan(""), std::nan(""), 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeatureTally::verdict_of(c.queries, c.off, c.on, c.wins, c.losses), c.want)
        << c.what;
    const FeatureTally t = FeatureTally::of(c.queries, c.off, c.on, c.wins, c.losses);
    EXPECT_EQ(t.verdict, c.want) << c.what;
    EXPECT_EQ(t.queries, c.queries);
    EXPECT_EQ(t.wins, c.wins);
    EXPECT_EQ(t.losses, c.losses);
  }
}

TEST(TuneReportRecord, DefaultsWriteNothing) {
  const TuneReport r;
  EXPECT_EQ(r.labelled, 0u);
  EXPECT_FALSE(r.encoder_present);
  EXPECT_FALSE(r.dense_present);
  EXPECT_EQ(r.reranker.queries, 0u);
  EXPECT_FALSE(r.reranker.verdict.has_value());
  EXPECT_FALSE(r.wrote_encoder.has_value());
  EXPECT_FALSE(r.wrote_bm25.has_value());
  EXPECT_FALSE(r.wrote_dense.has_value());
}

}  // namespace
}  // namespace pelnar::search
