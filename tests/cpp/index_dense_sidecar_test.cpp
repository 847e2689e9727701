/*
 * Checks the dense sidecar, a binary file of quantised vectors with a JSON record beside it, at
 * three levels: parsing the record, computing section offsets, and loading and searching a real
 * file. The helpers build a matching pair, a record and an image whose stamp, model and row count
 * agree, so each refusal case can spoil one thing at a time. The search test writes both files to
 * a scratch directory, compares results with a brute-force ranking, then overwrites the files step
 * by step, so its later checks depend on the order of the writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "encoder/f16.h"
#include "index/dense_sidecar.h"
#include "test_util.h"
#include "util/bytes.h"

namespace pelnar::index::dense {
namespace {

using nlohmann::json;

// Coverage equals population, which makes the record complete. The identity carries a leading plus
// sign and 32 hex digits, so parsing has to accept the sign and still arrive at kModel.
json good_record(uint64_t rows) {
  return json{{"coverage", rows},
              {"population", rows},
              {"surface", "name signature basename doc body"},
              {"rerank_surface", "name signature basename"},
              {"stamp", 42},
              {"model_identity", "+00000000000000000000000000abcdef"},
              {"weights_digest", "ff"},
              {"gemm_path", "blas"},
              {"measured_s_per_token", 0.001},
              {"covered_tokens", 10},
              {"fill_secs", 1.5}};
}

struct Synthetic {
  uint64_t n, d;
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vecs;
};

Synthetic synthetic(uint64_t n, uint64_t d) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  Synthetic s{n, d, {}, {}};
  for (uint64_t r = 0; r < n; ++r) {
    s.ids.push_back(n - 1 - r);  // ids run backwards to catch row/id mixups
    std::vector<float> v(d);
    // Passing each value through 16 bits and back makes the floats kept here exactly those the
    // file stores; otherwise the brute-force scores could differ from the sidecar's by rounding.
    for (auto& x : v) x = encoder::f16::half_to_float(encoder::f16::float_to_half(u(rng)));
    s.vecs.push_back(v);
  }
  return s;
}

// Writes the image by hand at the offsets layout_of gives: a 32-byte header, 8-byte ids, one float
// scale per row, int8 codes, then 16-bit floats. Bytes not written, such as header bytes 28 to 31
// and the padding between sections, stay zero.
std::vector<uint8_t> sidecar_bytes(const Synthetic& s, uint64_t stamp) {
  auto layout = layout_of(s.n, s.d);
  EXPECT_TRUE(layout);
  std::vector<uint8_t> out(layout->required, 0);
  std::memcpy(out.data(), "PDNS", 4);
  util::store_le<uint32_t>(out.data() + 4, 1);
  util::store_le<uint64_t>(out.data() + 8, stamp);
  util::store_le<uint64_t>(out.data() + 16, s.n);
  util::store_le<uint32_t>(out.data() + 24, static_cast<uint32_t>(s.d));
  for (uint64_t r = 0; r < s.n; ++r) {
    util::store_le<uint64_t>(out.data() + 32 + 8 * r, s.ids[r]);
    float m = 0;
    for (float x : s.vecs[r]) m = std::max(m, std::fabs(x));
    // The row's largest magnitude maps to 127: with m = 0.5, a component of -0.5 becomes code
    // -127, stored as byte 0x81. An all-zero row has scale 0 and takes code 0, avoiding a division
    // by zero.
    float scale = m / 127;
    std::memcpy(out.data() + layout->scales + 4 * r, &scale, 4);
    for (uint64_t c = 0; c < s.d; ++c) {
      float q = scale > 0 ? std::round(s.vecs[r][c] / scale) : 0;
      out[layout->codes + r * s.d + c] = static_cast<uint8_t>(static_cast<int8_t>(q));
      util::store_le<uint16_t>(out.data() + layout->halves + 2 * (r * s.d + c),
                               encoder::f16::float_to_half(s.vecs[r][c]));
    }
  }
  return out;
}

void write(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

// The low 64 bits come first.
const U128 kModel{0xabcdef, 0};

TEST(DenseSidecarRecord, DefaultsAndRefusals) {
  auto r = read_record(good_record(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->referenced, 3u);
  EXPECT_EQ(r->eligible, 3u);
  EXPECT_EQ(r->coverage_rule, "referenced");
  EXPECT_TRUE(r->complete);
  EXPECT_FALSE(r->cap_secs);
  EXPECT_EQ(r->model_identity, kModel);

  json j = good_record(3);
  j["exported_only"] = 2;
  j["population"] = 4;
  j["budget_secs"] = 9.5;
  j.erase("rerank_surface");
  j.erase("fill_secs");
  // Stands in for the erased fill_secs. In the loop below fill_secs is erased with no build_secs
  // present, and the record is refused.
  j["build_secs"] = 2;
  r = read_record(j);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->coverage_rule, "referenced-or-exported");
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->cap_secs, 9.5);
  EXPECT_EQ(r->rerank_surface, r->surface);
  EXPECT_EQ(r->fill_secs, 2.0);
  EXPECT_EQ(r->referenced, 4u);

  for (const char* key : {"coverage", "population", "surface", "stamp", "model_identity",
                          "weights_digest", "gemm_path", "measured_s_per_token",
                          "covered_tokens", "fill_secs"}) {
    json k = good_record(3);
    k.erase(key);
    EXPECT_FALSE(read_record(k)) << key;
  }
  json neg = good_record(3);
  neg["coverage"] = -1;
  EXPECT_FALSE(read_record(neg));
  EXPECT_FALSE(read_record(json::array()));
  // No digits, a sign alone, a value of 2^128 that needs one bit too many, and a digit outside
  // hex.
  for (const char* hex : {"", "+", "-", "1" "00000000000000000000000000000000", "12g"}) {
    json h = good_record(3);
    h["model_identity"] = hex;
    EXPECT_FALSE(read_record(h)) << hex;
  }
}

TEST(DenseSidecarLayout, RoundingAndOverflow) {
  auto l = layout_of(3, 5);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->scales, 56u);
  EXPECT_EQ(l->codes, 72u);    // 56 + 12 = 68 -> 72
  EXPECT_EQ(l->halves, 88u);   // 72 + 15 = 87 -> 88
  EXPECT_EQ(l->required, 120u);  // 88 + 30 = 118 -> 120
  // The ids alone end at 32 + 8 * (2^61 - 4) = 2^64, which wraps to 0 in 64 bits. The next case
  // overflows in rows times depth instead.
  EXPECT_FALSE(layout_of((uint64_t{1} << 61) - 4, 1));
  EXPECT_FALSE(layout_of(1000, ~uint64_t{0} / 2));
}

TEST(DenseSidecarSearch, MatchesBruteForceAndChecksEveryCondition) {
  testing_util::ScratchDir dir;
  const std::string g = dir.path();
  Synthetic s = synthetic(3000, 16);
  auto bytes = sidecar_bytes(s, 42);
  write(g + "/ann.dense", bytes);
  auto write_json = [&](const json& j) { std::ofstream(g + "/ann.dense.json") << j.dump(); };
  write_json(good_record(s.n));

  auto side = DenseSidecar::load(g, 42, kModel, 16, s.n);
  ASSERT_TRUE(side);

  std::mt19937_64 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> q(16);
  for (auto& x : q) x = u(rng);
  // Brute force over the 16-bit rows: with 4 x depth int8 candidates the
  // top ten exact rows are found.
  std::vector<std::pair<float, uint64_t>> ref;
  for (uint64_t r = 0; r < s.n; ++r) {
    double acc = -0.0;
    for (uint64_t c = 0; c < s.d; ++c) acc += double(q[c]) * double(s.vecs[r][c]);
    ref.emplace_back(static_cast<float>(acc), r);
  }
  std::sort(ref.begin(), ref.end(), [](auto a, auto b) {
    // Equal scores go to the lower row, not the lower id; as ids run backwards, the two rules
    // would give opposite orders.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<uint64_t> want;
  for (int i = 0; i < 10; ++i) want.push_back(s.ids[ref[i].second]);
  EXPECT_EQ(side->search_scored(q, 10, nullptr), want);

  std::function<bool(uint64_t)> even = [](uint64_t id) { return id % 2 == 0; };
  for (uint64_t id : side->search_scored(q, 50, &even)) EXPECT_EQ(id % 2, 0u);
  EXPECT_EQ(side->search_scored(q, 50, nullptr).size(), 50u);
  EXPECT_TRUE(side->search_scored(std::span<const float>(q).first(15), 10, nullptr).empty());
  EXPECT_TRUE(side->search_scored(q, 0, nullptr).empty());
  std::vector<float> zeros(16, 0.0f);
  // Every row ties at zero, yet the full count still comes back.
  EXPECT_EQ(side->search_scored(zeros, 3, nullptr).size(), 3u);
  // Ids past the graph's node count never come back.
  auto small = DenseSidecar::load(g, 42, kModel, 16, 100);
  ASSERT_TRUE(small);
  for (uint64_t id : small->search_scored(q, 50, nullptr)) EXPECT_LT(id, 100u);

  // Each failed check leaves no sidecar.
  EXPECT_FALSE(DenseSidecar::load(g, 43, kModel, 16, s.n)) << "stamp";
  EXPECT_FALSE(DenseSidecar::load(g, 42, U128{1, 0}, 16, s.n)) << "model";
  EXPECT_FALSE(DenseSidecar::load(g, 42, kModel, 8, s.n)) << "dimension";
  // The record now claims 2999 rows while the binary header says 3000.
  json cov = good_record(s.n - 1);
  write_json(cov);
  EXPECT_FALSE(DenseSidecar::load(g, 42, kModel, 16, s.n)) << "coverage";
  // The record still parses, since read_record falls back to the surface, but load refuses the
  // result.
  json no_rerank = good_record(s.n);
  no_rerank.erase("rerank_surface");
  write_json(no_rerank);
  EXPECT_FALSE(DenseSidecar::load(g, 42, kModel, 16, s.n)) << "rerank surface";
  std::ofstream(g + "/ann.dense.json") << "{not json";
  EXPECT_FALSE(DenseSidecar::load(g, 42, kModel, 16, s.n)) << "json";
  // Restores a good record first, so that only the binary's length can cause the next refusal. The
  // full image is 180032 bytes, with no padding at its end, so the dropped byte belongs to the
  // last 16-bit value.
  write_json(good_record(s.n));
  bytes.pop_back();
  write(g + "/ann.dense", bytes);
  EXPECT_FALSE(DenseSidecar::load(g, 42, kModel, 16, s.n)) << "one byte short";
  EXPECT_FALSE(peek_header(g + "/missing", 42));
}

}  // namespace
}  // namespace pelnar::index::dense
