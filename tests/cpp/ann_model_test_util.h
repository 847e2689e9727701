// Test-only writer of ann.model.bin (the system never writes one).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ann_test_util.h"
#include "util/hash.h"

namespace pelnar::ann_test {

using Vec = std::vector<float>;

// Describes a model file without checking it, so tests can also describe broken ones.
struct ModelSpec {
  uint32_t version = 3;
  uint32_t dim = 4;
  uint32_t gram_mode = 0;
  std::vector<std::pair<std::string, Vec>> tokens;  // in row order
  std::vector<std::pair<std::string, Vec>> grams;   // mode 0: texts; mode 1: texts ignored
  std::vector<std::pair<std::string, double>> freq; // sorted by text
  // Empty makes model_file write dim zeros. The reference in the embedding test indexes it
  // directly and needs dim values.
  Vec mean;
  std::vector<Vec> abtt_dirs;
  Vec sc_weights;
  // Paired with sc_weights by index; the header records only the number of weights.
  std::vector<Vec> sc_dirs;
  double weight_a = 0.01;
  // Replaces the computed token offsets when not empty. It needs one entry more than there are
  // tokens, or the sections after it shift.
  std::vector<uint64_t> token_offsets_override;
  uint8_t pad_byte = 0;
  size_t spare_bytes = 0;
};

// Writes header, frequencies, floats, padding, offset tables, sort orders, texts, spare bytes and
// checksum, in that order. The header takes 56 bytes.
inline std::vector<uint8_t> model_file(const ModelSpec& m) {
  std::vector<uint8_t> b{'P', 'M', 'D', '1'};
  put32(b, m.version);
  put32(b, m.dim);
  put32(b, static_cast<uint32_t>(m.tokens.size()));
  put32(b, m.gram_mode);
  put32(b, static_cast<uint32_t>(m.abtt_dirs.size()));
  put32(b, static_cast<uint32_t>(m.sc_weights.size()));
  put32(b, 0);
  put64(b, m.grams.size());
  put64(b, m.freq.size());
  uint64_t a;
  // Copies the bit pattern, so NaN, infinity and subnormal values arrive unchanged.
  std::memcpy(&a, &m.weight_a, 8);
  put64(b, a);
  for (auto& [t, p] : m.freq) {
    uint64_t u;
    std::memcpy(&u, &p, 8);
    put64(b, u);
  }
  size_t f32 = 0;
  auto put_vec = [&](const Vec& v) {
    for (float x : v) putf(b, x);
    f32 += v.size();
  };
  for (auto& [t, v] : m.tokens) put_vec(v);
  for (auto& [t, v] : m.grams) put_vec(v);
  put_vec(m.mean.empty() ? Vec(m.dim, 0.0f) : m.mean);
  for (auto& v : m.abtt_dirs) put_vec(v);
  put_vec(m.sc_weights);
  for (auto& v : m.sc_dirs) put_vec(v);
  // An odd number of floats ends 4 bytes off an 8-byte boundary, and 64-bit offsets come next. The
  // sample's 41 floats take 164 bytes, padded to 168.
  if (f32 % 2) {
    for (int i = 0; i < 4; ++i) b.push_back(i == 0 ? m.pad_byte : 0);
  }
  auto table = [&](const std::vector<std::string>& texts, std::string& heap) {
    // The leading 0 gives n + 1 entries, with text i between entries i and i + 1. The sample's
    // tokens give 0, 5, 9, 12.
    std::vector<uint64_t> off{0};
    for (auto& t : texts) {
      heap += t;
      off.push_back(heap.size());
    }
    return off;
  };
  // Lists row numbers in text order while the rows stay put: parse, json, get gives 2, 1, 0.
  // Frequencies get no such list, so the spec must hold them sorted.
  auto order_of = [](const std::vector<std::string>& texts) {
    std::vector<uint32_t> o(texts.size());
    for (uint32_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(), [&](uint32_t x, uint32_t y) { return texts[x] < texts[y]; });
    return o;
  };
  std::vector<std::string> tt, gt, ft;
  for (auto& [t, v] : m.tokens) tt.push_back(t);
  for (auto& [t, v] : m.grams) gt.push_back(t);
  for (auto& [t, p] : m.freq) ft.push_back(t);
  std::string th, gh, fh;
  auto toff = table(tt, th);
  if (!m.token_offsets_override.empty()) toff = m.token_offsets_override;
  auto goff = table(gt, gh);
  auto foff = table(ft, fh);
  for (auto x : toff) put64(b, x);
  // Mode 1 omits the gram offsets, order and texts, but the gram count and rows are still written.
  if (m.gram_mode == 0)
    for (auto x : goff) put64(b, x);
  for (auto x : foff) put64(b, x);
  for (auto x : order_of(tt)) put32(b, x);
  if (m.gram_mode == 0)
    for (auto x : order_of(gt)) put32(b, x);
  b.insert(b.end(), th.begin(), th.end());
  if (m.gram_mode == 0) b.insert(b.end(), gh.begin(), gh.end());
  b.insert(b.end(), fh.begin(), fh.end());
  // Added before hashing, so the checksum is valid for the longer file.
  b.resize(b.size() + m.spare_bytes, 0);
  auto h = util::xxh3_128(b.data(), b.size());
  put64(b, h.lo);
  put64(b, h.hi);
  return b;
}

// Re-seals a changed file with a fresh checksum.
inline std::vector<uint8_t> resealed(std::vector<uint8_t> b) {
  // Drops the old checksum first; the input must hold at least its 16 bytes.
  b.resize(b.size() - 16);
  auto h = util::xxh3_128(b.data(), b.size());
  put64(b, h.lo);
  put64(b, h.hi);
  return b;
}

inline ModelSpec sample() {
  ModelSpec m;
  m.tokens = {{"parse", {1, 0, 0.5f, 0}}, {"json", {0, 2, 0, 1}}, {"get", {0.3f, 0.1f, -1, 0}}};
  // "<xml>" is the whole marked token, which the gram splitter leaves out, so in mode 0 its 9s
  // must not reach the vector for "xml".
  m.grams = {{"<xm", {0, 0, 1, 1}}, {"xml", {1, 1, 0, 0}}, {"ml>", {0.5f, 0, 0, -1}}, {"<xml>", {9, 9, 9, 9}}};
  m.freq = {{"get", 0.02}, {"json", 0.005}};
  m.mean = {0.1f, 0, 0, 0};
  m.abtt_dirs = {{0.5f, 0.5f, 0.5f, 0.5f}};
  m.sc_weights = {0.7f};
  m.sc_dirs = {{0, 1, 0, 0}};
  return m;
}

}  // namespace pelnar::ann_test
