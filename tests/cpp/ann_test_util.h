// Test-only writers of ann.bin (the system never writes it).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ann/kernels.h"
#include "test_util.h"

namespace pelnar::ann_test {

// Shifting gives the low byte first whatever the byte order of the host.
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putf(std::vector<uint8_t>& b, float f) {
  uint32_t u;
  // Stores the exact bits of the float, so reading it back loses nothing.
  std::memcpy(&u, &f, 4);
  put32(b, u);
}

// Writes the fixed 48-byte start of the file. The zero word after entry keeps the two 64-bit
// fields that follow on 8-byte boundaries.
inline std::vector<uint8_t> header(uint32_t dim, uint64_t n, uint32_t tag, uint32_t code_words = 0,
                                   uint32_t entry = 0, uint64_t edges = 0, uint64_t stamp = 0) {
  std::vector<uint8_t> b;
  put32(b, 0x414E4E35);
  put32(b, dim);
  put64(b, n);
  put32(b, tag);
  put32(b, code_words);
  put32(b, entry);
  put32(b, 0);
  put64(b, edges);
  put64(b, stamp);
  return b;
}

// A tier 0 or 1 file of the given vectors (ids = 1000 + position).
inline std::vector<uint8_t> flat_file(uint32_t dim, const std::vector<std::vector<float>>& vecs, uint32_t tag,
                                      uint64_t stamp = 7) {
  // Rounds up to whole 64-bit words: dim 64 needs one, dim 65 needs two.
  const uint32_t words = (dim + 63) / 64;
  auto b = header(dim, vecs.size(), tag, words, 0, 0, stamp);
  for (size_t p = 0; p < vecs.size(); ++p) put64(b, 1000 + p);
  for (const auto& v : vecs)
    for (float x : v) putf(b, x);
  for (const auto& v : vecs) {
    // One sign bit per component, set for zero as well: (0.5, -1, 0) gives bits 0 and 2, the value
    // 5. Bits past dim stay 0.
    std::vector<uint64_t> w(words, 0);
    for (uint32_t j = 0; j < dim; ++j)
      if (v[j] >= 0.0f) w[j / 64] |= uint64_t{1} << (j % 64);
    for (uint64_t x : w) put64(b, x);
  }
  return b;
}

// Each entry of adj lists the neighbours of the vector at the same position, as positions and not
// as ids.
struct GraphSpec {
  std::vector<std::vector<float>> vecs;
  std::vector<std::vector<uint32_t>> adj;
  uint32_t entry = 0;
  std::vector<uint64_t> offsets_override;  // raw offsets when set
};

// A tier 2 file: codes quantised per row (scale = max|x| / 127).
inline std::vector<uint8_t> graph_file(uint32_t dim, const GraphSpec& g) {
  const uint64_t n = g.vecs.size();
  const uint64_t P = ann::padded_dim_of(dim);
  // Neighbours of row p lie in nb between offsets p and p + 1.
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> nb;
  for (const auto& a : g.adj) {
    nb.insert(nb.end(), a.begin(), a.end());
    offsets.push_back(nb.size());
  }
  // Rows without a list get an empty range: three vectors with lists {1, 2} and {0} give 0, 2, 3,
  // 3.
  offsets.resize(n + 1, nb.size());
  // Only the table changes; the edge count in the header still comes from the real lists.
  if (!g.offsets_override.empty()) offsets = g.offsets_override;
  auto b = header(dim, n, 2, 0, g.entry, nb.size(), 9);
  for (uint64_t p = 0; p < n; ++p) put64(b, 1000 + p);
  for (uint64_t o : offsets) put64(b, o);
  std::vector<std::vector<int8_t>> codes;
  std::vector<float> scales, norms;
  for (const auto& v : g.vecs) {
    float m = 0, s2 = 0;
    for (float x : v) {
      m = std::max(m, std::fabs(x));
      s2 += x * x;
    }
    const float sc = m / 127.0f;
    // Each row takes P bytes, and those past dim stay 0.
    std::vector<int8_t> c(P, 0);
    // The largest magnitude in the row sets the factor: with m = 0.5 it is 254 and the stored
    // scale is 0.5 / 127. An all-zero row skips the division by zero and gets zero codes and a
    // zero scale.
    for (uint32_t j = 0; j < dim; ++j) c[j] = m == 0 ? 0 : ann::quantize_component(v[j], 127.0f / m);
    codes.push_back(c);
    scales.push_back(sc);
    // This is the squared length; no root is taken.
    norms.push_back(s2);
  }
  for (float s : scales) putf(b, s);
  for (float s : norms) putf(b, s);
  for (uint32_t x : nb) put32(b, x);
  for (const auto& c : codes)
    for (int8_t x : c) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// The same seed repeats the same vectors with a given standard library; the standard does not fix
// how normal_distribution draws. Scaling normal draws to unit length spreads the directions evenly
// over the sphere.
inline std::vector<std::vector<float>> random_unit_vectors(size_t n, uint32_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = nd(rng);
    ann::normalize(v);
  }
  return out;
}

}  // namespace pelnar::ann_test
