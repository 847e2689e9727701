#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "encoder/code_encoder.h"
#include "encoder_test_util.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "search/rerank.h"
#include "util/assert.h"

namespace pelnar::search {
namespace {

using encoder::CodeEncoder;
using encoder::testing::ScratchDir;
using kg::KgWriter;
using kg::test::Item;
using kg::test::item;
using outline::SymbolType;

// One file with six functions named after words the tiny tokenizer knows:
// ids 1..6 (0 is the file).
kg::Kg make_graph() {
  KgWriter w = KgWriter::new_in_memory();
  w.ingest_file_with_spans("src/pkg/search.py",
                           std::vector<Item>{item("hello", SymbolType::Function, "(a)"),
                                             item("world", SymbolType::Function),
                                             item("code", SymbolType::Function, "(b, c)"),
                                             item("search", SymbolType::Function),
                                             item("relevant", SymbolType::Function, "(a)"),
                                             item("query", SymbolType::Function)});
  auto kg = KgWriter::seal(std::move(w));
  PELNAR_ASSERT(kg.ok(), "seal");
  return std::move(*kg);
}

std::unique_ptr<CodeEncoder> tiny_encoder(const ScratchDir& dir) {
  encoder::testing::write_tiny_model(dir.path());
  auto enc = CodeEncoder::open(dir.path());
  PELNAR_ASSERT(enc.ok(), "tiny encoder opens");
  return std::move(*enc);
}

// An encoder whose every forward pass fails: its embedding table holds two
// rows, fewer than the tokenizer's ids (every sequence starts with [CLS] = 2).
std::unique_ptr<CodeEncoder> failing_encoder(const ScratchDir& dir) {
  encoder::testing::TinyModel m;
  auto config = encoder::testing::tiny_config(m);
  config["vocab_size"] = 2;
  auto tensors = encoder::testing::tiny_tensors(m);
  tensors[0].shape = {2, m.n_embd};
  tensors[0].values.resize(2 * m.n_embd);
  encoder::testing::write_tiny_model(dir.path(), m, &config, &tensors);
  auto enc = CodeEncoder::open(dir.path());
  PELNAR_ASSERT(enc.ok(), "failing encoder opens");
  return std::move(*enc);
}

struct Cache {
  std::mutex mu;
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  std::deque<uint64_t> order;
};

RerankModel model_of(const kg::Kg& g, const CodeEncoder& e, Cache& c) {
  return RerankModel{g, e, c.mu, c.vectors, c.order};
}

TEST(SearchRerank, PassageText) {
  kg::KgNode n;
  n.name = "f";
  n.signature = "(x)";
  struct Case {
    const char* path;
    const char* sig;
    const char* want;
  } cases[] = {{"src/a.py", "(x)", "f (x) a.py"},
               {"a.py", "(x)", "f (x) a.py"},
               {"src/", "(x)", "f (x) "},
               {"src/a.py", "", "f  a.py"}};
  for (const Case& c : cases) {
    n.path = c.path;
    n.signature = c.sig;
    EXPECT_EQ(passage_text(n), c.want) << c.path;
  }
}

TEST(SearchRerank, OrdersByCosineKeepingTheFirstHitAndCaches) {
  kg::Kg g = make_graph();
  ScratchDir dir;
  auto enc = tiny_encoder(dir);
  const std::string query = "hello code";
  // Scores computed one text at a time, through the encoder's own entry points.
  auto qv = enc->embed_query(query);
  ASSERT_TRUE(qv.ok());
  std::vector<std::pair<double, kg::NodeId>> scores;
  for (kg::NodeId id = 1; id <= 6; ++id) {
    auto pv = enc->embed_passages({passage_text(*g.node(id))});
    ASSERT_TRUE(pv.ok());
    double s = 0;
    for (size_t i = 0; i < qv->size(); ++i) s += double((*qv)[i]) * double((*pv)[0][i]);
    scores.emplace_back(s, id);
  }
  std::sort(scores.begin(), scores.end());
  ASSERT_LT(scores.front().first, scores.back().first);
  // The lowest-scoring node comes first in the fused list and stays first.
  std::vector<kg::NodeId> fused = {scores[0].second};
  for (kg::NodeId id = 1; id <= 6; ++id)
    if (id != scores[0].second) fused.push_back(id);
  std::vector<kg::NodeId> want = {scores[0].second};
  for (size_t i = scores.size(); i-- > 1;) want.push_back(scores[i].second);

  Cache cache;
  auto m = model_of(g, *enc, cache);
  auto got_of = [&](std::optional<std::span<const float>> v) {
    std::vector<kg::NodeId> got;
    for (size_t p : rerank_positions(m, query, fused, v)) got.push_back(fused[p]);
    return got;
  };
  EXPECT_EQ(got_of(std::nullopt), want);
  // Every candidate but the first is cached, in fused order.
  EXPECT_EQ(std::vector<uint64_t>(cache.order.begin(), cache.order.end()),
            std::vector<uint64_t>(fused.begin() + 1, fused.end()));
  EXPECT_FALSE(cache.vectors.contains(fused[0]));
  // Again with the caller's query vector: the same order, the cache unchanged.
  EXPECT_EQ(got_of(std::span<const float>(*qv)), want);
  EXPECT_EQ(cache.order.size(), 5u);

  // Hits move whole.
  struct Hit {
    kg::NodeId id;
    float score;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < fused.size(); ++i) hits.push_back({fused[i], 1.0f / float(i + 61)});
  auto re = rerank_hits(m, query, hits, [](const Hit& h) { return h.id; }, std::nullopt);
  ASSERT_EQ(re.size(), hits.size());
  for (size_t i = 0; i < re.size(); ++i) {
    EXPECT_EQ(re[i].id, want[i]);
    auto src = std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.id == want[i]; });
    EXPECT_EQ(re[i].score, src->score);
  }
}

TEST(SearchRerank, CachedVectorsNeedNoForwardPassAndOrderTotally) {
  kg::Kg g = make_graph();
  ScratchDir dir;
  auto enc = failing_encoder(dir);  // any forward pass would leave the fused order
  ASSERT_FALSE(enc->embed_query("q").ok());
  Cache cache;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> query = {1.0f, 0.0f};
  cache.vectors = {{2, {0.5f, 0.5f}}, {3, {0.9f, 0.1f}}, {4, {0.5f, 0.9f}},
                   {5, {nan, 0.0f}},   {6, {-nan, 0.0f}}};
  auto m = model_of(g, *enc, cache);
  // 1 first; 99 has no node (negative infinity); 2 and 4 tie and keep their order;
  // +NaN is above every number, -NaN below negative infinity.
  std::vector<kg::NodeId> fused = {1, 2, 99, 4, 3, 5, 6};
  std::vector<kg::NodeId> got;
  for (size_t p : rerank_positions(m, "q", fused, std::span<const float>(query))) got.push_back(fused[p]);
  EXPECT_EQ(got, (std::vector<kg::NodeId>{1, 5, 3, 2, 4, 99, 6}));
  EXPECT_TRUE(cache.order.empty());

  // Nothing cached and the pass fails: the fused order, nothing cached.
  Cache empty;
  auto fm = model_of(g, *enc, empty);
  std::vector<kg::NodeId> fused2 = {3, 1, 2};
  EXPECT_EQ(rerank_positions(fm, "q", fused2, std::nullopt), (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(empty.vectors.empty());
  // One hit or none: unchanged.
  EXPECT_EQ(rerank_positions(fm, "q", std::vector<kg::NodeId>{4}, std::nullopt), (std::vector<size_t>{0}));
  EXPECT_TRUE(rerank_positions(fm, "q", {}, std::nullopt).empty());
}

TEST(SearchRerank, CacheEvictsFirstInsertedAtCapacity) {
  kg::Kg g = make_graph();
  ScratchDir dir;
  auto enc = tiny_encoder(dir);
  Cache cache;
  // Node 2 inserted first, then fillers up to capacity.
  cache.vectors[2] = {1.0f};
  cache.order.push_back(2);
  for (uint64_t i = 0; cache.vectors.size() < kPassageCacheCapacity; ++i) {
    cache.vectors[1000 + i] = {0.0f};
    cache.order.push_back(1000 + i);
  }
  auto m = model_of(g, *enc, cache);
  // Node 2 is used (a cache hit does not refresh it); node 3 is the 4097th.
  rerank_positions(m, "hello", std::vector<kg::NodeId>{1, 2, 3}, std::nullopt);
  EXPECT_EQ(cache.vectors.size(), kPassageCacheCapacity);
  EXPECT_EQ(cache.order.size(), kPassageCacheCapacity);
  EXPECT_FALSE(cache.vectors.contains(2));
  EXPECT_EQ(cache.order.front(), 1000u);
  EXPECT_EQ(cache.order.back(), 3u);
  EXPECT_EQ(cache.vectors.at(3).size(), enc->n_embd());
}

TEST(SearchRerank, ConcurrentRerunsShareOneCache) {
  kg::Kg g = make_graph();
  ScratchDir dir;
  auto enc = tiny_encoder(dir);
  Cache cache;
  auto m = model_of(g, *enc, cache);
  const std::vector<kg::NodeId> fused = {6, 5, 4, 3, 2, 1};
  const std::vector<size_t> alone = [&] {
    Cache solo;
    return rerank_positions(model_of(g, *enc, solo), "search code", fused, std::nullopt);
  }();
  std::vector<std::vector<size_t>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = rerank_positions(m, "search code", fused, std::nullopt); });
  for (auto& th : threads) th.join();
  for (const auto& g2 : got) EXPECT_EQ(g2, alone);
  // Each candidate cached once, whichever query inserted it first.
  EXPECT_EQ(cache.vectors.size(), 5u);
  EXPECT_EQ(cache.order.size(), 5u);
}

}  // namespace
}  // namespace pelnar::search
