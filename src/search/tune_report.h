// The result of tuning the optional ranking features (encoder rerank, BM25
// channel, dense channel) against labelled queries: one tally per feature
// with its verdict, and what an applying run wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelnar::search {

// One feature's runs without (off) and with (on) it, scored by reciprocal
// rank.
struct FeatureTally {
  uint64_t queries = 0;   // labelled queries scored for this feature
  double mean_off = 0.0;  // mean reciprocal rank without the feature
  double mean_on = 0.0;   // mean reciprocal rank with it
  uint64_t wins = 0;      // queries ranked higher with the feature
  uint64_t losses = 0;    // queries ranked lower with it (equal ranks count as neither)
  // Absent: no evidence either way; true: keep the feature on; false:
  // switch it off.
  std::optional<bool> verdict;

  // Absent for no queries, or for equal means with equal wins and losses;
  // else true exactly when the mean rises and wins are at least losses.
  static std::optional<bool> verdict_of(uint64_t queries, double mean_off, double mean_on,
                                        uint64_t wins, uint64_t losses) {
    if (queries == 0) return std::nullopt;
    if (mean_on == mean_off && wins == losses) return std::nullopt;
    return mean_on > mean_off && wins >= losses;
  }
  // A tally whose verdict follows from its figures.
  static FeatureTally of(uint64_t queries, double mean_off, double mean_on, uint64_t wins,
                         uint64_t losses) {
    return FeatureTally{queries, mean_off, mean_on, wins, losses,
                        verdict_of(queries, mean_off, mean_on, wins, losses)};
  }
};

struct TuneReport {
  uint64_t labelled = 0;         // labelled queries in the run
  bool encoder_present = false;  // an encoder was active, so the rerank was measured
  FeatureTally reranker;         // fused order against reranked order
  FeatureTally bm25;             // fused without against with the BM25 channel
  FeatureTally dense;            // without against with the dense channel
  bool dense_present = false;    // the index has a dense sidecar
  std::optional<std::string> wrote_encoder;  // selection written to `encoder.dir`
  std::optional<bool> wrote_bm25;            // BM25 switch written to the tier record
  std::optional<bool> wrote_dense;           // switch written to `dense.channel`
};

}  // namespace pelnar::search
