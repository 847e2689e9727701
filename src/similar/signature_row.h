// One signature row of a file's product: the MinHash sketch of one
// definition, the entity it belongs to and how many shingles it was built
// from. Kept here, below the product and the walk snapshot, so both share it.
#pragma once

#include <array>
#include <cstdint>

#include "similar/signer.h"

namespace pelnar::similar {

struct ProductSignature {
  std::array<uint8_t, kSketchBytes> sketch{};
  uint32_t entity = 0;
  uint32_t shingles = 0;
  friend bool operator==(const ProductSignature&, const ProductSignature&) = default;
};

}  // namespace pelnar::similar
