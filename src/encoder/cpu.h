// Processor facts found once per process: the int8 kernel family that suits
// the processor and the size of the level-2 data cache. Both decisions are
// also available as pure functions of CPUID answers so they can be checked
// against made-up processors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pelnar::encoder {

namespace gemm_i8 {

enum class Int8Isa : uint8_t {
  NeonSdot = 0,
  Avx512Vnni = 1,
  AvxVnni = 2,
  Avx2Madd = 3,
  Portable = 4,
};

std::string_view isa_name(Int8Isa isa);

// The CPUID words the feature decision reads.
struct CpuFlags {
  uint32_t max_leaf = 0;     // leaf 0 EAX
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;    // leaf 7 subleaf 0
  uint32_t leaf7_ecx = 0;    // leaf 7 subleaf 0
  uint32_t leaf7_1_eax = 0;  // leaf 7 subleaf 1
  uint64_t xcr0 = 0;         // read only when XSAVE and OSXSAVE are reported
};

struct Features {
  bool avx2 = false;
  bool avx_vnni = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512_vnni = false;
};

Features features_from(const CpuFlags& flags);
Int8Isa detect_from(const Features& f);
bool isa_present_in(Int8Isa isa, const Features& f);

// This processor's flags, read once per process.
const CpuFlags& cpu_flags();
// The detected family, decided at the first call.
Int8Isa detect();
// Whether this processor has every feature the family needs.
bool isa_present(Int8Isa isa);

}  // namespace gemm_i8

namespace cache {

// CPUID (leaf, subleaf) -> {EAX, EBX, ECX, EDX}.
using CpuidFn = std::function<std::array<uint32_t, 4>(uint32_t leaf, uint32_t subleaf)>;

// Walks the deterministic cache descriptors (leaf 4, then 0x8000001D) for a
// level-2 data or unified cache and returns its size in bytes.
std::optional<uint64_t> probe_with(const CpuidFn& cpuid);
// The probe over this processor, computed afresh.
std::optional<uint64_t> probe();
// The probe's result, computed once and kept.
std::optional<uint64_t> l2_cache_bytes();

}  // namespace cache

}  // namespace pelnar::encoder
