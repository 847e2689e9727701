// ModelProvenance: names a static embedder precisely enough to decide
// whether stored vectors and query vectors share one vector space.
#pragma once

#include <cstdint>
#include <string>

namespace pelnar::ann {

struct ModelProvenance {
  std::string model_id;       // "lexical-hash" or "learned-static"
  std::string normalization;  // "l2"
  uint64_t dim = 0;
  uint32_t version = 0;
  bool learned = false;

  bool eq(const ModelProvenance& o) const { return *this == o; }
  friend bool operator==(const ModelProvenance&, const ModelProvenance&) = default;
};

}  // namespace pelnar::ann
