// Tuning the optional ranking features of an index (encoder rerank, BM25
// channel, dense channel) on labelled queries: each feature's hit lists
// without and with it are scored by the reciprocal rank of the expected
// text, paired query by query into a FeatureTally with its verdict, and an
// applying run writes the index's switches from the verdicts.
//
// The measurement and the decision are apart: `QueryRuns` is what one
// labelled query yields (its off/on hit lists per feature), `SearcherRuns`
// produces it from an opened searcher, and `tune_with` tallies, decides and
// applies over any producer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/records.h"
#include "models/tier_record.h"
#include "search/searcher.h"
#include "search/tune_report.h"
#include "util/result.h"

namespace pelnar::search::tune {

struct TuneError {
  std::string text;
  const std::string& message() const { return text; }
};

// One query: its text and the expected text (labelled) or none.
struct TuneQuery {
  std::string query;
  std::optional<std::string> expected;
};

using Hits = std::vector<index::records::SearchHitRecord>;

// The hit lists of one feature switched off and on.
struct HitPair {
  Hits off;
  Hits on;
};

// What one labelled query yields.
struct QueryRuns {
  std::optional<HitPair> reranker;  // fused against reranked; absent without an encoder
  HitPair bm25;                     // without against with the BM25 list
  std::optional<HitPair> dense;     // absent unless a dense sidecar and an encoder exist
};

// Produces the runs of one query for result count k (at least 1). A
// failure is the failure's text.
class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  virtual Result<QueryRuns, std::string> run(std::string_view query, uint64_t k) = 0;
};

// The full Unicode lower-case mapping of UTF-8 text.
std::string lower(std::string_view text);

// 1/p for the first hit, at position p from 1, whose lower-cased name or
// path contains `expected` (already lower-cased); 0 when none does.
double reciprocal_rank(std::span<const index::records::SearchHitRecord> hits,
                       std::string_view expected);

// Running sums of one feature's pairs.
struct TallySums {
  uint64_t queries = 0;
  double off_sum = 0.0;
  double on_sum = 0.0;
  uint64_t wins = 0;
  uint64_t losses = 0;

  void add(double off, double on);
  // Means (0 without queries) and the verdict.
  FeatureTally finish() const;
};

// "manual: pelnar tune (bm25: {queries} queries, mean RR {off}→{on},
// {wins}W/{losses}L)" with three decimals.
std::string tuning_note(const FeatureTally& bm25);

// The tier record line written by an applying run: the record's keys in
// their fixed order with `bm25` and `bm25_gate` replaced, "note" only when
// the record has one, and a final line feed.
std::string rewritten_tier_record(const models::PersistedTierRecord& record, bool bm25,
                                  std::string_view gate_note);

// The runs of one query on a searcher with the empty filter: the ranked
// search's fused and reranked hits; the fusion without and with the BM25
// list (BM25 forced on; a conjunction of quoted phrases answered twice);
// with a dense sidecar and an encoder, the fusion without and with the
// dense list. Every fused list is cut to k and passed through the encoder
// rerank.
class SearcherRuns final : public QueryRunner {
 public:
  explicit SearcherRuns(const Searcher& s) : s_(s) {}
  Result<QueryRuns, std::string> run(std::string_view query, uint64_t k) override;

 private:
  const Searcher& s_;
};

// Tunes the index `index_dir` on its cached searcher.
Result<TuneReport, TuneError> tune_index(const std::string& index_dir,
                                         std::span<const TuneQuery> queries, uint64_t k,
                                         bool apply);

// Tallies the labelled queries of `queries` through `runner`, decides, and
// with `apply` writes the switches of `index_dir`.
Result<TuneReport, TuneError> tune_with(QueryRunner& runner, const std::string& index_dir,
                                        std::span<const TuneQuery> queries, uint64_t k,
                                        bool apply);

// Writes the switches of a decided report (encoder.dir, the BM25 override
// in the live generation's tier record, dense.channel, in that order) and
// fills its wrote fields. Stops at the first failure; what was written
// stays.
Result<Unit, TuneError> apply_verdicts(const std::string& index_dir, TuneReport& report);

}  // namespace pelnar::search::tune
