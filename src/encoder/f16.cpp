/*
 * Converts between half and single floats purely on their bit patterns, so the processor's
 * rounding mode plays no part. The float versions only copy bits in and out with memcpy, which
 * avoids aliasing trouble, and leave the work to the bit versions.
 */
#include "encoder/f16.h"

#include <cstring>

namespace pelnar::encoder::f16 {

uint32_t half_to_single_bits(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  if (e == 0) {
    if (m == 0) return sign;
    // Subnormal: M * 2^-24. Shift the mantissa up until its top bit reaches
    // the implicit position, lowering the exponent each step.
    int32_t exp = 127 - 15 + 1;
    // For h = 0x0001 the loop shifts ten times, so exp falls from 113 to 103, which encodes 2^-24.
    while ((m & 0x400u) == 0) {
      m <<= 1;
      --exp;
    }
    m &= 0x3FFu;
    return sign | (static_cast<uint32_t>(exp) << 23) | (m << 13);
  }
  if (e == 31) {
    if (m == 0) return sign | 0x7F800000u;
    return sign | 0x7F800000u | 0x00400000u | (m << 13);
  }
  return sign | ((e + 112) << 23) | (m << 13);
}

float half_to_float(uint16_t h) {
  uint32_t bits = half_to_single_bits(h);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t single_to_half_bits(uint32_t x) {
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t e = (x >> 23) & 0xFFu;
  const uint32_t m = x & 0x7FFFFFu;
  if (e == 255) return static_cast<uint16_t>(sign | (m != 0 ? 0x7E00u : 0x7C00u));
  if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e >= 113) {
    uint32_t h = ((e - 112) << 10) | (m >> 13);
    const uint32_t rest = m & 0x1FFFu;
    // 65520.0f gives h = 0x7BFF with a remainder of exactly 0x1000; h is odd, so the tie rounds up
    // to 0x7C00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) h += 1;  // a carry may reach 0x7C00
    return static_cast<uint16_t>(sign | h);
  }
  if (e >= 102) {
    const uint32_t sig = m | 0x800000u;
    // At e = 102 the shift is 24: exactly 2^-25 is a tie with h = 0 and rounds to zero, while the
    // next larger value rounds up to 0x0001.
    const uint32_t shift = 126 - e;  // 14 ... 24
    uint32_t h = sig >> shift;
    const uint32_t rest = sig & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) h += 1;  // may give 0x0400
    return static_cast<uint16_t>(sign | h);
  }
  return static_cast<uint16_t>(sign);
}

uint16_t float_to_half(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return single_to_half_bits(bits);
}

}  // namespace pelnar::encoder::f16
