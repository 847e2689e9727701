// Ranked records (fused and reranked orderings of one fusion), hit records
// from ranked entries, the filtered typed search of a directory, and tuning
// through a real searcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "encoder/code_encoder.h"
#include "encoder_test_util.h"
#include "search/phrases.h"
#include "search/ranked.h"
#include "search/report.h"
#include "search/tune.h"
#include "search_test_util.h"
#include "test_util.h"

namespace pelnar::search {
namespace {

using index::records::SearchHitRecord;
using testing::save_graph;
using testing_util::ScratchDir;

// Function names the tiny encoder's vocabulary knows.
const std::vector<testing::FileSpec> kRankedFiles = {
    {"src/search.py", {"search", "search_code", "query", "relevant"}},
    {"src/hello.py", {"hello", "world", "search_query"}}};
const std::vector<testing::CallSpec> kCalls = {{1, 0}, {2, 0}, {6, 0}};

using testing::open_searcher;

std::vector<std::string> names(const std::vector<SearchHitRecord>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.node.name);
  return out;
}

std::vector<std::string> ids_sorted(const std::vector<SearchHitRecord>& hits) {
  std::vector<std::string> out = names(hits);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchRanked, WithoutEncoderFusedEqualsTheReport) {
  ScratchDir dir;
  save_graph(dir.path(), kRankedFiles, kCalls);
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s && !s->encoder);
  for (const char* q : {"search", "query", "nothing at all"}) {
    auto ranked = records_ranked(*s, q, 3, SearchFilter{});
    ASSERT_TRUE(ranked.ok()) << q;
    EXPECT_FALSE(ranked->reranked) << q;
    auto rep = report(*s, q, 3, SearchFilter{});
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(ranked->fused.size(), rep->hits.size()) << q;
    for (size_t i = 0; i < std::min(ranked->fused.size(), rep->hits.size()); ++i) {
      EXPECT_EQ(ranked->fused[i].node, rep->hits[i].node) << q;
      EXPECT_EQ(ranked->fused[i].score, rep->hits[i].score) << q;
      EXPECT_EQ(ranked->fused[i].channels, rep->hits[i].channels) << q;
    }
  }
  auto direct = search_records_filtered(dir.path(), "search", 3, SearchFilter{});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(names(*direct), names(records_ranked(*s, "search", 3, SearchFilter{})->fused));
  SearchFilter bad;
  bad.kind = "Gadget";
  auto err = search_records_filtered(dir.path(), "search", 3, bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "unknown symbol kind 'Gadget'");
}

TEST(SearchRanked, WithEncoderBothOrderingsHoldTheSameNodes) {
  ScratchDir dir, model;
  save_graph(dir.path(), kRankedFiles, kCalls);
  encoder::testing::write_tiny_model(model.path());
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  auto enc = encoder::CodeEncoder::open(model.path());
  ASSERT_TRUE(enc.ok());
  s->encoder = std::move(*enc);

  auto ranked = records_ranked(*s, "search query", 5, SearchFilter{});
  ASSERT_TRUE(ranked.ok());
  ASSERT_TRUE(ranked->reranked);
  ASSERT_GE(ranked->fused.size(), 2u);
  EXPECT_EQ(ids_sorted(ranked->fused), ids_sorted(*ranked->reranked));
  EXPECT_EQ(ranked->fused[0].node, (*ranked->reranked)[0].node);  // the first hit stays
  // The reranked records keep the ranks the channels gave.
  for (const SearchHitRecord& r : *ranked->reranked) {
    auto f = std::find_if(ranked->fused.begin(), ranked->fused.end(),
                          [&](const SearchHitRecord& h) { return h.node.id == r.node.id; });
    ASSERT_NE(f, ranked->fused.end());
    EXPECT_EQ(f->channels, r.channels);
  }
  // The same order as a rerank of the fused entries.
  auto run = run_fused(*s, "search query", 5, SearchFilter{});
  ASSERT_TRUE(run.ok());
  auto again = rerank_with_encoder(*s, "search query", run->hits, std::nullopt);
  EXPECT_EQ(names(*ranked->reranked), names(hits_from_ranked(*s, again, std::nullopt)));

  // The fused records carry fused scores; the reranked ones the cosine the
  // rerank ordered them by (after the first hit, best first), the first
  // hit's included.
  for (size_t i = 0; i < ranked->fused.size(); ++i) EXPECT_EQ(ranked->fused[i].score, run->hits[i].score);
  // The rendered path's rerank moves hits with their fused scores.
  for (const FusedHit& h : again) {
    auto f = std::find_if(run->hits.begin(), run->hits.end(), [&](const FusedHit& x) { return x.id == h.id; });
    ASSERT_NE(f, run->hits.end());
    EXPECT_EQ(h.score, f->score);
  }
  const auto& rr = *ranked->reranked;
  bool moved = false;
  for (size_t i = 0; i < rr.size(); ++i) {
    EXPECT_GE(rr[i].score, -1.001f) << i;
    EXPECT_LE(rr[i].score, 1.001f) << i;
    if (i >= 2) EXPECT_GE(rr[i - 1].score, rr[i].score) << i;
    moved = moved || rr[i].score != ranked->fused[i].score;
  }
  EXPECT_TRUE(moved);
  // Asked again (the passages now cached), the same scores.
  auto twice = records_ranked(*s, "search query", 5, SearchFilter{});
  ASSERT_TRUE(twice.ok() && twice->reranked);
  for (size_t i = 0; i < rr.size(); ++i) EXPECT_NEAR((*twice->reranked)[i].score, rr[i].score, 1e-5) << i;

  // A conjunction answers through the report: fused only, ranks with phrases.
  auto multi = records_ranked(*s, "\"search\" AND \"query\"", 5, SearchFilter{});
  ASSERT_TRUE(multi.ok());
  EXPECT_FALSE(multi->reranked);
  ASSERT_FALSE(multi->fused.empty());
  EXPECT_EQ(multi->fused[0].node.name, "search_query");
  for (const auto& c : multi->fused[0].channels) EXPECT_TRUE(c.phrase);
}

TEST(SearchRanked, HitsFromRankedEntries) {
  ScratchDir dir;
  auto saved = save_graph(dir.path(), kRankedFiles, kCalls);
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  const kg::NodeId a = saved.functions[0], b = saved.functions[1];
  std::vector<FusedHit> entries = {
      {b, 0.5f, {0, std::nullopt, std::nullopt, 4, std::nullopt}},  // name and bm25 only
      {s->graph.node_count() + 3, 0.4f, {1}},                       // no node: dropped
      {a, 0.25f, {std::nullopt, 2, 0, std::nullopt, 1, 7}},         // slots past 5 ignored
  };
  auto hits = hits_from_ranked(*s, entries, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  using CR = index::records::ChannelRank;
  EXPECT_EQ(hits[0].node.id, b);
  EXPECT_EQ(hits[0].score, 0.5f);
  EXPECT_EQ(hits[0].channels, (std::vector<CR>{{"name", 1, std::nullopt}, {"bm25", 5, std::nullopt}}));
  EXPECT_EQ(hits[1].channels, (std::vector<CR>{{"vector", 3, std::nullopt},
                                               {"graph", 1, std::nullopt},
                                               {"dense", 2, std::nullopt}}));
  auto tagged = hits_from_ranked(*s, std::span(entries).first(1), 2u);
  EXPECT_EQ(tagged[0].channels, (std::vector<CR>{{"name", 1, 2u}, {"bm25", 5, 2u}}));
}

TEST(SearchRanked, TuneIndexThroughTheSearcher) {
  ScratchDir dir, model;
  save_graph(dir.path(), kRankedFiles, kCalls);
  std::vector<tune::TuneQuery> queries = {{"search", "SEARCH"},
                                          {"hello world", "world"},
                                          {"\"search\" AND \"query\"", "search_query"},
                                          {"unlabelled", std::nullopt}};
  auto r = tune::tune_index(dir.path(), queries, 0, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->labelled, 3u);
  EXPECT_FALSE(r->encoder_present);
  EXPECT_EQ(r->reranker.queries, 0u);
  EXPECT_EQ(r->reranker.verdict, std::nullopt);
  EXPECT_FALSE(r->dense_present);
  EXPECT_EQ(r->bm25.queries, 3u);
  EXPECT_GT(r->bm25.mean_off, 0.0);
  // k = 0 measures as k = 1.
  auto r1 = tune::tune_index(dir.path(), queries, 1, false);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->bm25.mean_off, r->bm25.mean_off);
  EXPECT_EQ(r1->bm25.mean_on, r->bm25.mean_on);
  EXPECT_EQ(r1->bm25.wins + r1->bm25.losses, r->bm25.wins + r->bm25.losses);

  // With an encoder selected for the index, the rerank is measured.
  encoder::testing::write_tiny_model(model.path());
  testing_util::write_text(dir.file("encoder.dir"), model.path() + "\n");
  auto enc = tune::tune_index(dir.path(), queries, 5, false);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  EXPECT_TRUE(enc->encoder_present);
  EXPECT_EQ(enc->reranker.queries, 2u);  // the conjunction has no reranked ordering

  // A query that fails names itself.
  std::string many;
  for (int i = 0; i < 65; ++i) many += std::string(i ? " AND " : "") + "\"p\"";
  std::vector<tune::TuneQuery> bad = {{many, "x"}};
  auto err = tune::tune_index(dir.path(), bad, 5, false);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "query " + quoted_escaped(many) + ": " + std::string(kTooManyPhrases));
}

}  // namespace
}  // namespace pelnar::search
