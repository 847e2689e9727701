// Small saved generations for searcher tests: one file per entry, one
// function node per name, optional call edges, saved flat into a scratch
// directory (a generation directory given directly).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "graph/edge_type.h"
#include "index/dense_sidecar.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "kgstore/kgstore.h"
#include "postings_test_util.h"
#include "search/searcher.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::search::testing {

// The searcher of `dir`; null, with the failure recorded, when it does not
// open.
inline std::shared_ptr<Searcher> open_searcher(const std::string& dir) {
  auto s = Searcher::open(dir);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

struct FileSpec {
  std::string path;
  std::vector<std::string> functions;
  std::vector<std::string> imports;  // Import nodes after the functions
};

// A call edge between the i-th and j-th function node (in file order,
// counting only functions).
struct CallSpec {
  size_t from = 0;
  size_t to = 0;
};

struct Saved {
  std::vector<kg::NodeId> functions;  // node id of each function, in order
  std::vector<kg::NodeId> imports;    // node id of each import, in order
};

// Builds the graph and saves it flat into `dir`.
inline Saved save_graph(const std::string& dir, const std::vector<FileSpec>& files,
                        const std::vector<CallSpec>& calls = {}) {
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  Saved out;
  for (const FileSpec& f : files) {
    std::vector<kg::test::Item> items;
    for (const std::string& name : f.functions) items.push_back(kg::test::item(name, outline::SymbolType::Function));
    for (const std::string& name : f.imports) {
      items.push_back(kg::test::item(name, outline::SymbolType::Function));
      items.back().is_import = true;
    }
    auto spans = w.ingest_file_with_spans(f.path, items);
    for (size_t i = 1; i < spans.size(); ++i)
      (i <= f.functions.size() ? out.functions : out.imports).push_back(spans[i].row);
    w.forget_identity_scope();
  }
  for (const CallSpec& c : calls)
    w.add_edge(static_cast<uint32_t>(out.functions[c.from]), static_cast<uint32_t>(out.functions[c.to]),
               graph::edge_word(graph::EdgeType::Calls, 100));
  auto kg = kg::KgWriter::seal(std::move(w));
  if (!kg) {
    ADD_FAILURE() << kg.error().message();
    return out;
  }
  auto saved = kgstore::save_with(*kg, dir, kg::SegmentLayout::flat());
  if (!saved) ADD_FAILURE() << saved.error().message();
  return out;
}

using index::testing::postings_image;
using index::testing::TermSpec;

// An 8-byte ann.stamp.
inline std::vector<uint8_t> stamp_image(uint64_t stamp) {
  std::vector<uint8_t> b(8);
  util::store_le<uint64_t>(b.data(), stamp);
  return b;
}

// A 32-byte ann.calib with a correct checksum.
inline std::vector<uint8_t> calib_image(uint64_t stamp, uint64_t value) {
  std::vector<uint8_t> b(32);
  std::memcpy(b.data(), "PCAL", 4);
  util::store_le<uint32_t>(b.data() + 4, 1);
  util::store_le<uint64_t>(b.data() + 8, stamp);
  util::store_le<uint64_t>(b.data() + 16, value);
  util::store_le<uint64_t>(b.data() + 24, util::xxh3_64(b.data(), 24, 0));
  return b;
}

// An exact-tier (tier 0) ann.bin holding `vectors` under the given node ids.
inline std::vector<uint8_t> ann_exact_image(uint64_t stamp, uint32_t dim, const std::vector<uint64_t>& ids,
                                            const std::vector<std::vector<float>>& vectors) {
  const uint32_t words = (dim + 63) / 64;
  std::vector<uint8_t> b(48);
  util::store_le<uint32_t>(b.data(), 0x414E4E35);
  util::store_le<uint32_t>(b.data() + 4, dim);
  util::store_le<uint64_t>(b.data() + 8, ids.size());
  util::store_le<uint32_t>(b.data() + 16, 0);
  util::store_le<uint32_t>(b.data() + 20, words);
  util::store_le<uint64_t>(b.data() + 40, stamp);
  auto put = [&](uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint64_t id : ids) put(id, 8);
  for (const auto& v : vectors)
    for (float x : v) put(std::bit_cast<uint32_t>(x), 4);
  for (const auto& v : vectors) {
    std::vector<uint64_t> w(words, 0);
    for (uint32_t j = 0; j < dim; ++j)
      if (v[j] >= 0.0f) w[j / 64] |= uint64_t{1} << (j % 64);
    for (uint64_t x : w) put(x, 8);
  }
  return b;
}

// The lexical tier record (ann.model.json) with an optional BM25 flag.
inline std::string lexical_tier_record(const char* bm25 = nullptr) {
  std::string t = R"({"model_id":"lexical-hash","dim":256,"normalization":"l2","version":2,"learned":false,"tier":"lexical")";
  if (bm25) t += std::string(R"(,"bm25":)") + bm25;
  return t + "}";
}

// 32 hex digits, the high half first.
inline std::string hex128(uint64_t hi, uint64_t lo) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, hi, lo);
  return buf;
}

// An ann.dense of n rows of dimension d, row r the unit vector e_(r mod d)
// for node id r + 1.
inline std::vector<uint8_t> dense_image(uint64_t stamp, uint64_t n, uint64_t d) {
  auto layout = index::dense::layout_of(n, d);
  std::vector<uint8_t> out(layout->required, 0);
  std::memcpy(out.data(), "PDNS", 4);
  util::store_le<uint32_t>(out.data() + 4, 1);
  util::store_le<uint64_t>(out.data() + 8, stamp);
  util::store_le<uint64_t>(out.data() + 16, n);
  util::store_le<uint32_t>(out.data() + 24, static_cast<uint32_t>(d));
  for (uint64_t r = 0; r < n; ++r) {
    util::store_le<uint64_t>(out.data() + 32 + 8 * r, r + 1);
    const float scale = 1.0f / 127;
    std::memcpy(out.data() + layout->scales + 4 * r, &scale, 4);
    out[layout->codes + r * d + r % d] = 127;
    util::store_le<uint16_t>(out.data() + layout->halves + 2 * (r * d + r % d), 0x3C00);
  }
  return out;
}

}  // namespace pelnar::search::testing
