/*
 * Tests the loading of index files, the vector kernels, the flat, graph and code searches, and the
 * dense int8 scan. Files are built in memory by the shared helpers, written to a scratch folder
 * and loaded back, with position p carrying the id 1000 + p. Search results are compared with slow
 * references that sort everything or walk the graph plainly. Random data comes from fixed seeds,
 * so a failure repeats, and the parallel scans run in arenas of different sizes because the answer
 * must not depend on the thread count.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "ann/dense.h"
#include "ann/index.h"
#include "ann/kernels.h"
#include "ann/scan.h"
#include "ann_test_util.h"
#include "encoder/f16.h"

namespace pelnar {
namespace {

using namespace ann_test;
using ann::AnnHit;
using ann::AnnIndex;
using testing_util::ScratchDir;

// Returns "ok" or the error text, so that a table of cases can compare whole messages.
std::string load_error(const std::vector<uint8_t>& bytes) {
  ScratchDir d;
  testing_util::write_bytes(d.file("ann.bin"), bytes);
  auto r = AnnIndex::load(d.file("ann.bin"));
  if (r) return "ok";
  // The file is named as it was given, here without its scratch folder.
  std::string text = r.error().message();
  // The extra 1 removes the slash after the folder, leaving the bare file name.
  if (text.starts_with(d.path() + "/")) text.erase(0, d.path().size() + 1);
  return text;
}

// Works on its own copy: a smaller `len` cuts the tail off, a larger one pads with zero bytes.
std::vector<uint8_t> bytes_of(std::vector<uint8_t> b, size_t len) {
  b.resize(len, 0);
  return b;
}

// Each input is faulty in a way that shows which check speaks first. Three bytes are too short for
// the magic, four wrong ones fail on it, a bad tag is reported even though the header is cut at 20
// bytes, and only a good tag lets the cut header itself be reported.
TEST(AnnLoad, MessagesInCheckOrder) {
  auto empty0 = header(4, 0, 0);
  auto empty2 = header(4, 0, 2);
  auto empty2_ok = empty2;
  // An empty graph still has one 8-byte offset, since there is one more offset than there are
  // vectors. That is why 48 bytes fail for tier 2 and 56 load.
  put64(empty2_ok, 0);
  std::vector<uint8_t> wrong_magic(10, 'x');
  auto tag7 = bytes_of(header(4, 0, 7), 20);
  auto tag3_short = bytes_of(header(4, 0, 3), 30);
  auto good30 = bytes_of(header(4, 0, 0), 30);
  auto tier0 = flat_file(3, {{1, 2, 3}, {4, 5, 6}}, 0);
  auto tier0_extra = tier0;
  tier0_extra.push_back(0);
  // Vector section one byte past the end (no sign codes: code_words 0).
  auto cut = header(3, 2, 0, 0);
  put64(cut, 1);
  put64(cut, 2);
  // Two vectors of three 4-byte floats need 24 bytes, and 23 are written.
  cut.resize(cut.size() + 4 * 6 - 1, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"3 bytes", {0x35, 0x4E, 0x4E}, "truncated ann index"},
      {"4 bytes, wrong magic", {1, 2, 3, 4}, "bad ann index magic"},
      {"10 bytes, wrong magic", wrong_magic, "bad ann index magic"},
      {"20 bytes, tier 7", tag7, "bad ann config tag 7"},
      {"30 bytes, tier 3", tag3_short, "bad ann config tag 3"},
      {"30 bytes, good", good30, "truncated ann index"},
      {"48-byte tier 0", empty0, "ok"},
      {"48-byte tier 2", empty2, "column section out of bounds"},
      {"56-byte tier 2", empty2_ok, "ok"},
      {"tier 0", tier0, "ok"},
      // Grown past the length its header records: never read.
      {"tier 0 + spare", tier0_extra,
       "ann.bin: " + std::to_string(tier0.size() + 1) + " bytes, its header records " + std::to_string(tier0.size())},
      {"tier 0 vectors cut", cut, "truncated ann index"},
      {"tier 0 signs cut", bytes_of(tier0, tier0.size() - 1), "truncated ann index"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.bytes), c.want) << c.what;
  ScratchDir d;
  auto missing = AnnIndex::load(d.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

// Checks that the columns of a tier 2 file point into the mapping instead of being copied, and
// that such an index has neither float vectors nor sign codes.
TEST(AnnLoad, Tier2MapsInPlaceAndPadsCodeRows) {
  GraphSpec g;
  g.vecs = random_unit_vectors(3, 20, 1);
  g.adj = {{1}, {2}, {0}};
  auto bytes = graph_file(20, g);
  ScratchDir d;
  testing_util::write_bytes(d.file("a"), bytes);
  auto ix = AnnIndex::load(d.file("a"));
  ASSERT_TRUE(ix) << ix.error().message();
  ASSERT_TRUE(ix->quant_matrix);
  // A row of 20 codes is padded to 32, so three rows take 96 bytes and not 60.
  EXPECT_EQ(ix->quant_matrix->padded_dim, 32u);
  EXPECT_EQ(ix->quant_matrix->codes.size(), 3u * 32);
  EXPECT_TRUE(ix->ids.is_mapped());
  EXPECT_TRUE(ix->quant_matrix->codes.is_mapped());
  EXPECT_TRUE(ix->graph.offsets.is_mapped());
  EXPECT_TRUE(ix->vectors.empty());
  EXPECT_EQ(ix->code_words, 0u);
  EXPECT_EQ(ix->stamp, 9u);
  // The codes section one byte short.
  EXPECT_EQ(load_error(bytes_of(bytes, bytes.size() - 1)), "column section out of bounds");
  // A count whose sections overflow 64 bits.
  auto huge = header(16, uint64_t{1} << 61, 2);
  // 2^61 ids of 8 bytes make 2^64 bytes, which wraps to 0 in 64 bits, so a plain product would
  // seem to fit the file.
  EXPECT_EQ(load_error(huge), "column section out of bounds");
  // The same wrap in another section: 2^58 rows of 16 four-byte floats are again 2^64 bytes, while
  // the ids alone stay at 2^61.
  auto huge0 = header(16, uint64_t{1} << 58, 0);
  EXPECT_EQ(load_error(huge0), "column section out of bounds");
}

// The header claims five vectors but no section follows it, so peeking has to succeed on the
// header alone. It returns the dimension and the stamp.
TEST(AnnLoad, PeekHeader) {
  ScratchDir d;
  auto h = header(20, 5, 2, 0, 0, 0, 0xABCDEF);
  testing_util::write_bytes(d.file("whole"), h);
  // One byte less than the 48-byte header.
  testing_util::write_bytes(d.file("short"), bytes_of(h, 47));
  auto other = h;
  other[0] = 'X';
  testing_util::write_bytes(d.file("other"), other);
  auto p = AnnIndex::peek_header(d.file("whole"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 20u);
  EXPECT_EQ(p->second, 0xABCDEFu);
  EXPECT_FALSE(AnnIndex::peek_header(d.file("short")));
  EXPECT_FALSE(AnnIndex::peek_header(d.file("other")));
  EXPECT_FALSE(AnnIndex::peek_header(d.file("absent")));
}

// Random rows whose int8 dot product is known.
struct DotCase {
  std::vector<int8_t> x, y;
  int32_t want = 0;
};

// Fills both rows from one fixed seed and sums the products plainly, giving each kernel path the
// same expected value.
DotCase random_dot_case() {
  std::mt19937 rng(3);
  DotCase c;
  c.x.resize(256);
  c.y.resize(256);
  for (size_t i = 0; i < 256; ++i) {
    // The remainder is 0 to 254, so the codes run from -127 to 127 and -128 does not occur. The
    // subtraction may wrap as unsigned, and the cast to `int8_t` brings back the signed value.
    c.x[i] = static_cast<int8_t>(rng() % 255 - 127);
    c.y[i] = static_cast<int8_t>(rng() % 255 - 127);
  }
  // Cannot overflow: 256 products of at most 127 * 127 add up to 4129024.
  for (size_t i = 0; i < 256; ++i) c.want += int32_t{c.x[i]} * c.y[i];
  return c;
}

TEST(AnnKernels, GoldenValuesOnThePortablePath) {
  std::vector<float> v{3, 4};
  ann::normalize(v);
  EXPECT_EQ(v[0], 0.6f);
  EXPECT_EQ(v[1], 0.8f);
  std::vector<float> z{0, 0}, e;
  // Zero and empty vectors have no length to divide by; the zero one must stay as it is and not
  // turn into NaN.
  ann::normalize(z);
  ann::normalize(e);
  EXPECT_EQ(z, (std::vector<float>{0, 0}));
  std::vector<float> a{1, 2, 3}, b{4, 6, 3};
  // The differences are 3, 4 and 0, so the sum is 9 + 16 = 25.
  EXPECT_EQ(ann::portable::l2_sq(a, b), 25.0f);
  EXPECT_EQ(ann::portable::l2_sq(a, a), 0.0f);
  std::vector<int8_t> r(16, 127);
  // 16 * 127 * 127 = 258064, far above what a 16-bit sum could hold.
  EXPECT_EQ(ann::portable::dot_i8(r.data(), r.data(), 16), 258064);
  const DotCase c = random_dot_case();
  EXPECT_EQ(ann::portable::dot_i8(c.x.data(), c.y.data(), 256), c.want);
}

// Repeats the fixed values of the portable path, so that both paths are held to the same results.
TEST(AnnKernels, GoldenValuesOnTheAvx2Path) {
  if (!ann::use_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // Three floats do not fill an eight-float register, so this exercises the handling of a short
  // tail.
  std::vector<float> a{1, 2, 3}, b{4, 6, 3};
  EXPECT_EQ(ann::avx2::l2_sq(a, b), 25.0f);
  std::vector<int8_t> r(16, 127);
  EXPECT_EQ(ann::avx2::dot_i8(r.data(), r.data(), 16), 258064);
  // 77 is nine groups of eight and five left over, which covers full registers and the tail
  // together. The tolerance leaves room for a different order of summation.
  std::vector<float> big(77);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 7) - 3.0f;
  EXPECT_NEAR(ann::avx2::sum_sq(big), ann::portable::sum_sq(big), 1e-3);
  const DotCase c = random_dot_case();
  EXPECT_EQ(ann::avx2::dot_i8(c.x.data(), c.y.data(), 256), c.want);
}

// The largest magnitude, 1.0, maps to 127, so the scale is 1/127. Then 0.5 gives 63.5, rounded to
// 64, and 0.25 gives 31.75, rounded to 32. Codes past the third are zero padding.
TEST(AnnKernels, QuantizeQuery) {
  std::vector<float> q{0.5f, -1.0f, 0.25f};
  auto r = ann::QuantMatrix::quantize_query(3, 16, q);
  std::vector<int8_t> want(16, 0);
  want[0] = 64;
  want[1] = -127;
  want[2] = 32;
  EXPECT_EQ(r.codes, want);
  const float s = 1.0f / 127.0f;
  EXPECT_EQ(r.scale, s);
  // 64 * 64 + 127 * 127 + 32 * 32 = 4096 + 16129 + 1024 = 21249.
  EXPECT_EQ(r.norm_sq, (s * s) * 21249.0f);
  auto zero = ann::QuantMatrix::quantize_query(3, 16, std::vector<float>{0, 0, 0});
  EXPECT_EQ(zero.codes, std::vector<int8_t>(16, 0));
  EXPECT_EQ(zero.scale, 0.0f);
  EXPECT_EQ(zero.norm_sq, 0.0f);
  // A NaN gets code 0 and must not disturb the search for the largest magnitude: 0.5 still sets
  // the scale and becomes 127.
  auto nan = ann::QuantMatrix::quantize_query(2, 16, std::vector<float>{NAN, 0.5f});
  EXPECT_EQ(nan.codes[0], 0);
  EXPECT_EQ(nan.codes[1], 127);
}

// Sort-everything reference of tiers 0 and 1.
std::vector<AnnHit> reference_flat(const std::vector<std::vector<float>>& vecs, std::vector<float> q,
                                   uint64_t k, bool signs) {
  ann::normalize(q);
  std::vector<std::tuple<uint32_t, uint32_t>> order;
  const uint32_t dim = static_cast<uint32_t>(q.size());
  for (uint32_t p = 0; p < vecs.size(); ++p) {
    uint32_t h = 0;
    // Counts the dimensions whose signs differ. Zero counts as positive on both sides.
    for (uint32_t j = 0; j < dim; ++j) h += (vecs[p][j] >= 0.0f) != (q[j] >= 0.0f);
    // Without signs the first key is 0 throughout, so the sort leaves plain position order.
    order.emplace_back(signs ? h : 0, p);
  }
  std::sort(order.begin(), order.end());
  // The shortlist takes 16 * k rows but at least 256. For k of 1 and 10 it is 256, so of the sizes
  // tested only 1000 vectors are really cut down.
  const size_t C = signs ? std::min<size_t>(std::max<size_t>(16 * k, 256), vecs.size()) : vecs.size();
  order.resize(C);
  std::vector<std::pair<float, size_t>> scored;
  for (size_t r = 0; r < C; ++r) {
    const auto& v = vecs[std::get<1>(order[r])];
    double s = 0;
    for (uint32_t j = 0; j < dim; ++j) s += double(v[j] - q[j]) * double(v[j] - q[j]);
    scored.emplace_back(static_cast<float>(s), r);
  }
  // Stable, so equal distances keep their shortlist order: fewer differing signs first, then the
  // lower position.
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<AnnHit> out;
  for (size_t r = 0; r < std::min<size_t>(k, scored.size()); ++r)
    out.push_back({1000 + std::get<1>(order[scored[r].second]), scored[r].first});
  return out;
}

TEST(AnnSearch, FlatTiersMatchReference) {
  ScratchDir d;
  for (uint32_t tag : {0u, 1u}) {
    for (size_t n : {5u, 100u, 1000u}) {
      auto vecs = random_unit_vectors(n, 24, static_cast<uint32_t>(n + tag));
      testing_util::write_bytes(d.file("a"), flat_file(24, vecs, tag));
      auto ix = AnnIndex::load(d.file("a"));
      ASSERT_TRUE(ix);
      auto queries = random_unit_vectors(5, 24, 99);
      for (auto& q : queries) {
        for (uint64_t k : {1u, 10u}) {
          auto got = ix->search(q, k);
          auto want = reference_flat(vecs, q, k, tag == 1);
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id) << "tier " << tag << " n " << n << " rank " << i;
            // Compared with a tolerance because the reference sums in double precision; the ids
            // must still match exactly.
            EXPECT_NEAR(got[i].distance, want[i].distance, 1e-5);
          }
        }
      }
    }
  }
}

TEST(AnnSearch, FlatEdgeCases) {
  ScratchDir d;
  // Ties come in position order; k above n answers all.
  testing_util::write_bytes(d.file("t"), flat_file(2, {{1, 0}, {0, 1}, {0, 1}, {1, 0}, {-1, 0}}, 0));
  auto ix = AnnIndex::load(d.file("t"));
  ASSERT_TRUE(ix);
  // The query is normalized to (1, 0), giving squared distances 0, 2, 2, 0 and 4. Positions 0 and
  // 3 tie, as do 1 and 2, hence the order expected below.
  auto hits = ix->search(std::vector<float>{3, 0}, 10);
  ASSERT_EQ(hits.size(), 5u);
  std::vector<uint64_t> ids;
  for (auto& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1000, 1003, 1001, 1002, 1004}));
  EXPECT_TRUE(ix->search(std::vector<float>{1, 0}, 0).empty());
  // A zero query: every distance is the vector's own squared length; a
  // shorter query is padded.
  auto zero = ix->search(std::vector<float>{}, 2);
  ASSERT_EQ(zero.size(), 2u);
  // The stored vectors have length 1, so the distance to the zero query is 1.
  EXPECT_EQ(zero[0].distance, 1.0f);
  testing_util::write_bytes(d.file("e"), header(4, 0, 0));
  auto empty = AnnIndex::load(d.file("e"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->search(std::vector<float>{1, 0, 0, 0}, 3).empty());
}

// A positive whole number is taken, with or without a plus sign. An unset value, zero, a negative
// number or text that is no number falls back to 2.
TEST(AnnSearch, BeamMultiplierRule) {
  struct {
    std::optional<std::string_view> v;
    uint64_t want;
  } cases[] = {{std::nullopt, 2}, {"16", 16}, {"+16", 16}, {"0", 2}, {"-3", 2}, {"abc", 2}, {"", 2}};
  for (auto& c : cases) EXPECT_EQ(ann::beam_mult_from(c.v), c.want) << (c.v ? *c.v : "unset");
}

// A plain reimplementation of the stepped beam search.
std::vector<AnnHit> reference_beam(const AnnIndex& ix, std::vector<float> query, uint64_t k, uint64_t M) {
  const uint64_t n = ix.size();
  query.resize(ix.dim, 0.0f);
  ann::normalize(query);
  const auto& qm = *ix.quant_matrix;
  auto q = ann::QuantMatrix::quantize_query(ix.dim, qm.padded_dim, query);
  // The beam holds M * k entries, at least 64 and at most n. In the test below, k 50 with M 16
  // gives 800 for 1000 vectors, while 40 vectors cap it at 40.
  const size_t L = std::min<uint64_t>(std::max<uint64_t>(M * k, 64), n);
  std::set<uint32_t> seen{ix.entry};
  struct E {
    float d;
    uint32_t p;
    bool x;
  };
  // Ties go to the lower position, which makes the order total and allows an exact comparison of
  // results.
  auto less = [](const E& a, const E& b) { return a.d < b.d || (a.d == b.d && a.p < b.p); };
  std::vector<E> beam{{qm.estimated_distance(ix.entry, q), ix.entry, false}};
  std::vector<E> done;
  for (;;) {
    // The beam is kept sorted, so the first entry not yet expanded is also the nearest one. The
    // search ends when none is left.
    auto it = std::find_if(beam.begin(), beam.end(), [](const E& e) { return !e.x; });
    if (it == beam.end()) break;
    it->x = true;
    // Copied out at once, because a later trim may drop this entry from the beam while it still
    // counts for the answer.
    done.push_back(*it);
    const uint32_t p = it->p;
    for (uint64_t e = ix.graph.offsets[p]; e < ix.graph.offsets[p + 1]; ++e) {
      const uint32_t x = ix.graph.neighbours[e];
      // The bounds test comes first, so a bad neighbour is never stored. A node enters `seen` on
      // first sight and is not offered again, even after being trimmed from the beam.
      if (x >= n || !seen.insert(x).second) continue;
      beam.push_back({qm.estimated_distance(x, q), x, false});
    }
    std::sort(beam.begin(), beam.end(), less);
    if (beam.size() > L) beam.resize(L);
  }
  // The answer is drawn from the expanded nodes, not from what remains in the beam.
  std::sort(done.begin(), done.end(), less);
  std::vector<AnnHit> out;
  for (size_t i = 0; i < std::min<size_t>(k, done.size()); ++i) out.push_back({ix.ids[done[i].p], done[i].d});
  return out;
}

GraphSpec random_graph(size_t n, uint32_t dim, uint32_t degree, uint32_t seed) {
  GraphSpec g;
  g.vecs = random_unit_vectors(n, dim, seed);
  std::mt19937 rng(seed);
  g.adj.resize(n);
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t j = 0; j < degree; ++j) g.adj[p].push_back(static_cast<uint32_t>(rng() % n));
    // The edge to the next position forms a ring, so every node can be reached from any entry. The
    // random edges may repeat or point back to the node itself.
    g.adj[p].push_back(static_cast<uint32_t>((p + 1) % n));
  }
  g.entry = static_cast<uint32_t>(rng() % n);
  return g;
}

TEST(AnnSearch, GraphTierMatchesPlainBeam) {
  ScratchDir d;
  for (size_t n : {40u, 1000u}) {
    auto g = random_graph(n, 20, 6, static_cast<uint32_t>(n));
    testing_util::write_bytes(d.file("g"), graph_file(20, g));
    auto ix = AnnIndex::load(d.file("g"));
    ASSERT_TRUE(ix);
    for (auto& q : random_unit_vectors(6, 20, 5)) {
      for (uint64_t k : {1u, 10u, 50u}) {
        for (uint64_t M : {2u, 16u}) {
          // Distances are compared exactly as well, since the reference takes them from the same
          // `estimated_distance`.
          auto got = ix->search_with_beam(q, k, M);
          auto want = reference_beam(*ix, q, k, M);
          ASSERT_EQ(got, want) << "n " << n << " k " << k << " M " << M;
        }
      }
    }
  }
}

// Edges are followed in their stored direction only. The other nodes point to the entry, but it
// has no edge out, so even a query equal to vector 3 finds just position 0.
TEST(AnnSearch, GraphEntryWithoutNeighboursAnswersOnlyEntry) {
  GraphSpec g;
  g.vecs = random_unit_vectors(5, 8, 2);
  g.adj = {{}, {0}, {0}, {0}, {0}};
  g.entry = 0;
  ScratchDir d;
  testing_util::write_bytes(d.file("g"), graph_file(8, g));
  auto ix = AnnIndex::load(d.file("g"));
  ASSERT_TRUE(ix);
  auto hits = ix->search(g.vecs[3], 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1000u);
}

// These files load without error, so the search itself has to keep every read within bounds. The
// results are not compared with a reference; the test checks their number and that the ids exist.
TEST(AnnSearch, DamagedGraphsAreReadSafely) {
  ScratchDir d;
  auto base = random_graph(30, 8, 3, 4);
  struct Case {
    const char* what;
    GraphSpec g;
  };
  std::vector<Case> cases;
  {
    auto g = base;
    // The valid positions are 0 to 29, so 30 is the first one out of range.
    g.entry = 30;
    cases.push_back({"entry beyond n", g});
  }
  {
    auto g = base;
    // Placed on the entry node so that the search is bound to meet it; node 3 gets the nearest
    // invalid position, 30.
    g.adj[g.entry].push_back(1000000);
    g.adj[3].push_back(30);
    cases.push_back({"neighbour beyond n", g});
  }
  {
    auto g = base;
    uint64_t total = 0;
    for (auto& a : g.adj) total += a.size();
    g.offsets_override.assign(31, 0);
    // There are 30 * 4 = 120 edges, so the values are taken modulo 170. They start 0, 99, 28, 127:
    // the third is below the second, and the fourth lies past the last edge.
    for (size_t p = 0; p <= 30; ++p) g.offsets_override[p] = (p * 7919) % (total + 50);
    cases.push_back({"offsets decreasing and past the end", g});
  }
  for (auto& c : cases) {
    testing_util::write_bytes(d.file("g"), graph_file(8, c.g));
    auto ix = AnnIndex::load(d.file("g"));
    ASSERT_TRUE(ix) << c.what;
    for (auto& q : random_unit_vectors(3, 8, 11)) {
      auto hits = ix->search(q, 10);
      EXPECT_LE(hits.size(), 10u) << c.what;
      for (auto& h : hits) EXPECT_LT(h.id, 1030u) << c.what;
    }
  }
}

// Sort-everything reference of the code scan.
std::vector<AnnHit> reference_codes(const AnnIndex& ix, std::vector<float> query, uint64_t k,
                                    const std::function<bool(uint64_t)>& admit) {
  query.resize(ix.dim, 0.0f);
  ann::normalize(query);
  auto q = ann::QuantMatrix::quantize_query(ix.dim, ix.quant_matrix->padded_dim, query);
  // Entries carry the id rather than the position, since the scan breaks equal distances by id.
  std::vector<ann::HeapEntry> all;
  for (size_t p = 0; p < ix.size(); ++p)
    if (admit(ix.ids[p])) all.push_back({ix.quant_matrix->estimated_distance(p, q), ix.ids[p]});
  std::sort(all.begin(), all.end(), ann::heap_less);
  std::vector<AnnHit> out;
  for (size_t i = 0; i < std::min<size_t>(k, all.size()); ++i) out.push_back({all[i].id, all[i].distance});
  return out;
}

// The filter sees ids, not positions. 5000 is above the 3000 rows, so that case returns every
// admitted row in order.
TEST(AnnScan, CodeScanMatchesReferenceAtOneAndEightThreads) {
  ScratchDir d;
  auto g = random_graph(3000, 32, 2, 8);
  testing_util::write_bytes(d.file("g"), graph_file(32, g));
  auto ix = AnnIndex::load(d.file("g"));
  ASSERT_TRUE(ix);
  auto odd = [](uint64_t id) { return id % 2 == 1; };
  auto all = [](uint64_t) { return true; };
  auto none = [](uint64_t) { return false; };
  for (int threads : {1, 8}) {
    // The arena limits how many threads may take part, so the same scan runs both undivided and
    // shared out.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (auto& q : random_unit_vectors(3, 32, 21)) {
        for (uint64_t k : {1u, 10u, 5000u}) {
          EXPECT_EQ(*ix->scan_codes(q, k, odd), reference_codes(*ix, q, k, odd));
          EXPECT_EQ(*ix->scan_codes(q, k, all), reference_codes(*ix, q, k, all));
        }
      }
      EXPECT_TRUE(ix->scan_codes(g.vecs[0], 10, none)->empty());
      EXPECT_TRUE(ix->scan_codes(g.vecs[0], 0, all)->empty());
    });
  }
  // A flat index has no int8 codes. The scan then returns no result at all, which differs from the
  // empty list above, and does so even for k = 0.
  testing_util::write_bytes(d.file("f"), flat_file(2, {{1, 0}}, 1));
  auto flat = AnnIndex::load(d.file("f"));
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->scan_codes(std::vector<float>{1, 0}, 0, all));
  EXPECT_FALSE(flat->scan_codes(std::vector<float>{1, 0}, 3, all));
}

// The heap keeps the three smallest entries. -0.0 sorts before 0.0, so id 10 comes ahead of id 9;
// the two entries at 1.0 are split by id, which pushes out 2; NaN sorts last and is refused in
// spite of its id 0.
TEST(AnnScan, HeapOrderIsTotalWithIdTies) {
  ann::BoundedHeap h(3);
  h.offer({0.0f, 9});
  h.offer({-0.0f, 10});
  h.offer({1.0f, 2});
  h.offer({1.0f, 1});
  h.offer({NAN, 0});
  auto hits = std::move(h).into_sorted_hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 10u);
  EXPECT_EQ(hits[1].id, 9u);
  EXPECT_EQ(hits[2].id, 1u);
}

TEST(AnnScan, ExhaustiveSemanticMatchesReference) {
  const uint32_t D = 16;
  auto vecs = random_unit_vectors(500, D, 13);
  std::vector<uint64_t> ids(vecs.size());
  // The ids fall from 3500 to 7 as the position rises, so code that confused id with position or
  // relied on ascending ids would fail.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 7 * (ids.size() - i);
  // The scan asks for one vector at a time and owns the buffer, so the callback must fill `out`
  // completely.
  auto embed = [&](size_t i, std::span<float> out) { std::copy(vecs[i].begin(), vecs[i].end(), out.begin()); };
  auto q = random_unit_vectors(1, D, 77)[0];
  std::vector<ann::HeapEntry> all;
  for (size_t i = 0; i < ids.size(); ++i) all.push_back({ann::l2_sq(vecs[i], q), ids[i]});
  std::sort(all.begin(), all.end(), ann::heap_less);
  for (int threads : {1, 4, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // 600 is more than the 500 vectors, so the result is capped at their number.
      for (uint64_t k : {1u, 3u, 600u}) {
        auto got = ann::scan::exhaustive_semantic(D, ids, embed, q, k);
        ASSERT_EQ(got.size(), std::min<size_t>(k, ids.size()));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, all[i].id);
      }
      auto ten = std::span<const uint64_t>(ids).first(10);
      EXPECT_EQ(ann::scan::exhaustive_semantic(D, ten, embed, q, 3).size(), 3u);
    });
  }
  EXPECT_TRUE(ann::scan::exhaustive_semantic(D, ids, embed, q, 0).empty());
  EXPECT_TRUE(ann::scan::exhaustive_semantic(D, {}, embed, q, 5).empty());
}

TEST(AnnDense, ScanMatchesReferenceAndRescores) {
  const uint64_t d = 24, n = 5000;
  std::mt19937 rng(5);
  std::vector<int8_t> codes(n * d);
  std::vector<float> scales(n);
  std::vector<uint16_t> halves(n * d);
  for (auto& c : codes) c = static_cast<int8_t>(rng() % 255 - 127);
  // A scale can be 0, which makes scores of 0.0 or -0.0 possible; the reference order below
  // therefore has to tell them apart.
  for (auto& s : scales) s = static_cast<float>(rng() % 100) / 1000.0f;
  // The codes divided by 64 fit a half exactly, so the conversion adds no rounding of its own.
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = encoder::f16::float_to_half(float(codes[i]) / 64.0f);
  auto qv = random_unit_vectors(1, d, 3)[0];
  auto q = ann::dense::quantize_query(qv);
  auto admit = [](uint64_t r) { return r % 3 != 0; };
  std::vector<ann::dense::Candidate> ref;
  for (uint64_t r = 0; r < n; ++r) {
    if (!admit(r)) continue;
    int32_t dot = 0;
    for (uint64_t j = 0; j < d; ++j) dot += int32_t{codes[r * d + j]} * q.codes[j];
    // The grouping matters: float products round at each step, and another grouping could change
    // the last bit and with it the order of close rows.
    ref.push_back({(float(dot) * scales[r]) * q.scale, r});
  }
  // Score descending in the total order (+0.0 before -0.0), ties by row.
  std::stable_sort(ref.begin(), ref.end(), [](auto& a, auto& b) {
    return ann::total_order_key(a.score) > ann::total_order_key(b.score);
  });
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // The filter admits 3333 of the 5000 rows, so 10000 asks for more than there are.
      for (uint64_t keep : {1u, 40u, 10000u}) {
        auto got = ann::dense::scan_i8(codes, d, scales, n, q.codes, q.scale, keep, admit);
        ASSERT_EQ(got.size(), std::min<size_t>(keep, ref.size()));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].row, ref[i].row) << i;
      }
    });
  }
  // A zero query keeps the smallest admitted rows in row order.
  auto zero = ann::dense::quantize_query(std::vector<float>(d, 0.0f));
  EXPECT_EQ(zero.scale, 0.0f);
  auto z = ann::dense::scan_i8(codes, d, scales, n, zero.codes, zero.scale, 3, admit);
  ASSERT_EQ(z.size(), 3u);
  // Rows 0 and 3 are filtered out, which leaves 1, 2 and 4 as the first three.
  EXPECT_EQ(z[0].row, 1u);
  EXPECT_EQ(z[1].row, 2u);
  EXPECT_EQ(z[2].row, 4u);
  // Rescoring: exact order, out-of-range rows dropped.
  std::vector<ann::dense::Candidate> cands{{0, 5}, {0, n}, {0, 7}, {0, 1}};
  auto rs = ann::dense::rescore_f16(halves, d, qv, cands);
  // Row n is one past the last row, 4999, so three of the four candidates remain.
  ASSERT_EQ(rs.size(), 3u);
  for (auto& [row, score] : rs) {
    // Starting from -0.0 keeps a sum of negative zeros negative, where a start of 0.0 would turn
    // it positive.
    double s = -0.0;
    for (uint64_t j = 0; j < d; ++j) s += double(qv[j]) * double(encoder::f16::half_to_float(halves[row * d + j]));
    EXPECT_EQ(score, static_cast<float>(s));
  }
  EXPECT_GE(rs[0].second, rs[1].second);
  EXPECT_GE(rs[1].second, rs[2].second);
}

// Covers a normal number, infinity and the smallest subnormal, 2^-24, which has no implicit
// leading bit and so needs its own handling.
TEST(AnnDense, HalfConversionValues) {
  EXPECT_EQ(encoder::f16::half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(encoder::f16::half_to_float(0x7C00), INFINITY);
  EXPECT_EQ(encoder::f16::half_to_float(0x0001), std::ldexp(1.0f, -24));
}

}  // namespace
}  // namespace pelnar
