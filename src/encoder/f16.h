// IEEE binary16 <-> binary32 conversion in software, bit-exact on every
// processor (no F16C): widening is exact; narrowing rounds to nearest with
// ties to even, keeps subnormals, and maps every NaN to the quiet 0x7E00.
#pragma once

#include <cstdint>

namespace pelnar::encoder::f16 {

// Half bit pattern -> single bit pattern (exact; NaN payload kept, quiet bit set).
uint32_t half_to_single_bits(uint16_t h);
float half_to_float(uint16_t h);

// Single bit pattern -> half bit pattern (round to nearest even).
uint16_t single_to_half_bits(uint32_t x);
uint16_t float_to_half(float f);

}  // namespace pelnar::encoder::f16
