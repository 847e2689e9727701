// The identifier tokenizer and the lexical hashing embedder.
//
// `tokenize` cuts a UTF-8 text into lower-cased runs of word characters
// (Alphabetic, or numeric Nd/Nl/No), split at every other character and
// before an upper-case letter that follows a lower-case letter or a digit.
// A change between letters and digits does not split: parseJSON2XML gives
// parse, json2, xml. Lower-casing is the full, context-free mapping
// (capital sigma always gives U+03C3; U+0130 gives i + U+0307).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ann/provenance.h"

namespace pelnar::ann::embed {

std::vector<std::string> tokenize(std::string_view text);

// Calls `sink(token)` for each token in order, without building a list.
template <class Sink>
void for_each_token(std::string_view text, Sink&& sink);

// FNV-1a 64 of the bytes.
uint64_t fnv1a64(std::string_view bytes);

}  // namespace pelnar::ann::embed

namespace pelnar::ann {

// Signed feature hashing of tokens into a unit vector of `dim` floats.
struct LexicalEmbedder {
  uint64_t dim = 256;

  ModelProvenance provenance() const { return {"lexical-hash", "l2", dim, 2, false}; }
  // Overwrites `out` (n >= 1 values) with the embedding of the parts.
  void embed(std::span<const std::string_view> parts, std::span<float> out) const;
  // The same before normalisation: each value the signed count of the
  // token hashes that fell on it (whole numbers).
  void counts(std::span<const std::string_view> parts, std::span<float> out) const;
  void embed(std::string_view text, std::span<float> out) const {
    embed(std::span<const std::string_view>(&text, 1), out);
  }
};

}  // namespace pelnar::ann

#include "ann/embed_impl.h"
