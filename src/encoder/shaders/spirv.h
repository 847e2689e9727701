// The encoder's compute kernels, compiled from gemm_nt.comp and swiglu.comp
// to SPIR-V at build time and embedded here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelnar::encoder::shaders {

// Output rows and columns of one gemm_nt workgroup (TILE in gemm_nt.comp).
inline constexpr uint32_t kGemmTileRows = 16;
inline constexpr uint32_t kGemmTileCols = 16;
// 4-float groups per swiglu workgroup (GROUP in swiglu.comp).
inline constexpr uint32_t kGateGroup = 64;

std::span<const uint32_t> gemm_nt_spirv();
std::span<const uint32_t> swiglu_spirv();

}  // namespace pelnar::encoder::shaders
