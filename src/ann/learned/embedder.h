// The learned static embedder over a mapped ann.model.bin: stored token
// vectors (or sums of character n-gram vectors for tokens missing from the
// vocabulary), all-but-the-top post-processing, frequency weighting, an
// average, sentence-component removal and unit length. Vocabularies are
// binary-searched in the mapped tables; nothing is hashed at open.
//
// File (little-endian): a 56-byte header (magic "PMD1", version u32 = 3,
// dim u32, token_count u32 R, gram_mode u32 (0 stored grams, 1 hashed
// buckets), abtt_directions u32 C1, sentence_directions u32 C2, reserved
// u32, gram_rows u64 G, freq_entries u64 V, weight_a f64), then freq_probs
// (V f64), token_vectors (R x dim f32), gram_vectors (G x dim f32),
// abtt_mean (dim f32), abtt_dirs (C1 x dim f32), sc_weights (C2 f32),
// sc_dirs (C2 x dim f32), 4 zero bytes when those f32 counts are odd,
// token_offsets (R+1 u64), gram_offsets (G+1 u64, mode 0), freq_offsets
// (V+1 u64), token_order (R u32), gram_order (G u32, mode 0), token_text,
// gram_text (mode 0), freq_text, and the XXH3-128 of all bytes before it
// (low half, then high half).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ann/index.h"
#include "ann/provenance.h"
#include "mem/pod_column.h"
#include "util/result.h"

namespace pelnar::ann {

struct SubwordTokenizer {
  // The n-grams (n = 3..6) of "<" token ">", shorter n first, left to right.
  static std::vector<std::string> grams(std::string_view token);
};

struct Abtt {
  std::vector<float> mean;
  std::vector<std::vector<float>> directions;
  void apply(std::span<float> v) const;
};

struct SentenceComponents {
  std::vector<float> weights;
  std::vector<std::vector<float>> directions;
  void remove(std::span<float> v) const;
};

// One text heap of the mapped file: [start, start + len).
struct TextHeap {
  uint64_t start = 0;
  uint64_t len = 0;
};

class ModelView {
 public:
  // Fills `out` (any length) with the embedding of `text`.
  void embed_text(std::string_view text, std::span<float> out) const;

  // Binary search of `key` in a sorted string table; the entry index.
  static std::optional<uint64_t> search_sorted(const mem::MappedStore& store, TextHeap heap,
                                               const mem::PodColumn<uint64_t>& offsets,
                                               const mem::PodColumn<uint32_t>* order, uint64_t count,
                                               std::string_view key);

  uint32_t dim = 0;
  uint32_t token_count = 0;
  uint32_t gram_mode = 0;
  uint64_t gram_rows = 0;
  uint64_t freq_entries = 0;
  double weight_a = 0;
  mem::SharedStore store;
  mem::PodColumn<double> freq_probs;
  mem::PodColumn<float> token_vectors;
  mem::PodColumn<float> gram_vectors;
  mem::PodColumn<uint64_t> token_offsets;
  std::optional<mem::PodColumn<uint64_t>> gram_offsets;
  mem::PodColumn<uint64_t> freq_offsets;
  mem::PodColumn<uint32_t> token_order;
  std::optional<mem::PodColumn<uint32_t>> gram_order;
  TextHeap token_text, gram_text, freq_text;
  Abtt abtt;
  SentenceComponents sentence;

 private:
  // Adds the token's vector into b (dim values); whether a row was found.
  void token_vector(std::string_view token, std::vector<float>& b) const;
};

class LearnedStaticEmbedder {
 public:
  // The embedder and the file's checksum (high * 2^64 + low).
  static Result<std::pair<LearnedStaticEmbedder, unsigned __int128>, AnnError> open_mapped(
      const std::string& path);
  // The length of the whole model file `file` (its header, sections, text
  // heaps and checksum) as its header and the last entries of its offset
  // tables record it, read without touching the rest; none when the header
  // is not one of this format (or is degenerate: version, dimension 0, gram
  // mode) or the tables lie past the file's end.
  static std::optional<uint64_t> recorded_len(std::span<const uint8_t> file);

  ModelProvenance provenance() const { return {"learned-static", "l2", dim(), 1, true}; }
  uint64_t dim() const { return view_.dim; }
  const ModelView& view() const { return view_; }
  void embed_text(std::string_view text, std::span<float> out) const { view_.embed_text(text, out); }

 private:
  ModelView view_;
};

}  // namespace pelnar::ann
