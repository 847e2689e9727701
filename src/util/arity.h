// How many arguments a callable definition takes and how many a call
// passes, in the few bits the outline, the graph's node flags and the
// resolver share. A definition's arity is packed in 7 bits (0: not known).
// Where the least count is at most 6, bits 0-2 hold it plus one and bits
// 3-6 how many more it takes (15: any number more, a variadic parameter).
// Bits 0-2 clear and bits 3-6 some k hold a least count past 6: k up to 14
// a callable taking exactly 6 + k arguments (7 to 20), k = 15 one taking 7
// or more (a larger exact count, optional or variadic parameters past a
// least count of 7), whose upper bound is not recorded. A call's count is
// one byte, kUnknownCount when the call's arguments are not read as a list
// (or pass an array or a collection spread into a variadic parameter).
#pragma once

#include <cstdint>

namespace pelnar::util {

inline constexpr uint8_t kUnknownArity = 0;
inline constexpr uint8_t kUnknownCount = 255;

// The packed arity of a callable that takes at least `least` arguments and
// at most `most` (`variadic`: any number from `least`).
constexpr uint8_t pack_arity(unsigned least, unsigned most, bool variadic) {
  if (least > 6) {
    const unsigned k = !variadic && most == least && least <= 20 ? least - 6 : 15u;
    return static_cast<uint8_t>(k << 3);
  }
  const unsigned more = variadic || most < least || most - least >= 15 ? 15u : most - least;
  return static_cast<uint8_t>((least + 1) | (more << 3));
}

// Whether a callable of packed arity `arity` may take `count` arguments:
// yes when either is not known.
constexpr bool arity_admits(uint8_t arity, uint8_t count) {
  if (arity == kUnknownArity || count == kUnknownCount) return true;
  const unsigned more = (arity >> 3) & 15u;
  if ((arity & 7u) == 0) return more == 15 ? count >= 7 : count == 6 + more;
  const unsigned least = (arity & 7u) - 1;
  return count >= least && (more == 15 || count <= least + more);
}

// The node flags byte of a graph row: bit 0 exported, bits 1-7 the packed
// arity.
constexpr uint8_t node_flags(bool exported, uint8_t arity) {
  return static_cast<uint8_t>((exported ? 1 : 0) | ((arity & 0x7F) << 1));
}
constexpr uint8_t arity_of_flags(uint8_t flags) { return static_cast<uint8_t>(flags >> 1); }

}  // namespace pelnar::util
