/*
 * Turns raw CPUID and XCR0 words into two answers: which int8 kernel family to run and how large
 * the level-2 cache is. Features flow from cpu_flags through features_from to detect_from or
 * isa_present_in, and only the first of these touches hardware. The cache size comes from walking
 * descriptors through a CPUID function passed in by the caller. Off x86 the flags stay zero, which
 * leads to the portable family and no cache size.
 */
#include "encoder/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PELNAR_X86 1
#endif

namespace pelnar::encoder {

namespace {

std::array<uint32_t, 4> native_cpuid(uint32_t leaf, uint32_t subleaf) {
#ifdef PELNAR_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  return {a, b, c, d};
#else
  (void)leaf;
  (void)subleaf;
  return {0, 0, 0, 0};
#endif
}

bool bit(uint64_t word, int n) { return (word >> n) & 1u; }

}  // namespace

namespace gemm_i8 {

std::string_view isa_name(Int8Isa isa) {
  switch (isa) {
    case Int8Isa::NeonSdot: return "int8-neon-sdot";
    case Int8Isa::Avx512Vnni: return "int8-avx512-vnni";
    case Int8Isa::AvxVnni: return "int8-avx-vnni";
    case Int8Isa::Avx2Madd: return "int8-avx2-madd";
    case Int8Isa::Portable: return "int8-portable";
  }
  return "int8-portable";
}

Features features_from(const CpuFlags& fl) {
  Features f;
  // Processor support is not enough, because the operating system must also save the wide
  // registers. Bits 26 and 27 (XSAVE, OSXSAVE) say that XCR0 can be read at all; without them
  // every feature stays false.
  const bool xsave = bit(fl.leaf1_ecx, 26) && bit(fl.leaf1_ecx, 27);
  if (!xsave || fl.max_leaf < 7) return f;
  const bool avx_state = bit(fl.xcr0, 1) && bit(fl.xcr0, 2);
  // XCR0 bits 5 to 7 cover the mask registers and the ZMM state. Leaf 1 bits 12 and 29 also demand
  // FMA and F16C before an AVX-512 flag is set.
  const bool zmm_state = avx_state && bit(fl.xcr0, 5) && bit(fl.xcr0, 6) && bit(fl.xcr0, 7) &&
                         bit(fl.leaf1_ecx, 12) && bit(fl.leaf1_ecx, 29);
  f.avx2 = avx_state && bit(fl.leaf7_ebx, 5);
  f.avx_vnni = avx_state && bit(fl.leaf7_1_eax, 4);
  f.avx512f = zmm_state && bit(fl.leaf7_ebx, 16);
  f.avx512bw = zmm_state && bit(fl.leaf7_ebx, 30);
  f.avx512_vnni = zmm_state && bit(fl.leaf7_ecx, 11);
  return f;
}

Int8Isa detect_from(const Features& f) {
  // The order is the preference: a processor with both AVX-512 VNNI and AVX-VNNI gets the former.
  // Keep these conditions in step with isa_present_in.
  if (f.avx512f && f.avx512bw && f.avx512_vnni) return Int8Isa::Avx512Vnni;
  if (f.avx2 && f.avx_vnni) return Int8Isa::AvxVnni;
  if (f.avx2) return Int8Isa::Avx2Madd;
  return Int8Isa::Portable;
}

bool isa_present_in(Int8Isa isa, const Features& f) {
  switch (isa) {
    case Int8Isa::NeonSdot: return false;
    case Int8Isa::Avx512Vnni: return f.avx512f && f.avx512bw && f.avx512_vnni;
    case Int8Isa::AvxVnni: return f.avx2 && f.avx_vnni;
    case Int8Isa::Avx2Madd: return f.avx2;
    case Int8Isa::Portable: return true;
  }
  return false;
}

const CpuFlags& cpu_flags() {
  static const CpuFlags flags = [] {
    CpuFlags fl;
#ifdef PELNAR_X86
    fl.max_leaf = native_cpuid(0, 0)[0];
    if (fl.max_leaf >= 1) fl.leaf1_ecx = native_cpuid(1, 0)[2];
    if (fl.max_leaf >= 7) {
      const auto l7 = native_cpuid(7, 0);
      fl.leaf7_ebx = l7[1];
      fl.leaf7_ecx = l7[2];
      fl.leaf7_1_eax = native_cpuid(7, 1)[0];
    }
    // xgetbv faults while OSXSAVE is off, so this test must come first.
    if (bit(fl.leaf1_ecx, 26) && bit(fl.leaf1_ecx, 27)) {
      uint32_t lo = 0, hi = 0;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      fl.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
    }
#endif
    return fl;
  }();
  return flags;
}

Int8Isa detect() {
  static const Int8Isa isa = detect_from(features_from(cpu_flags()));
  return isa;
}

bool isa_present(Int8Isa isa) { return isa_present_in(isa, features_from(cpu_flags())); }

}  // namespace gemm_i8

namespace cache {

std::optional<uint64_t> probe_with(const CpuidFn& cpuid) {
  const uint32_t max_std = cpuid(0, 0)[0];
  const uint32_t max_ext = cpuid(0x80000000u, 0)[0];
  uint32_t leaves[2];
  int n = 0;
  if (max_std >= 4) leaves[n++] = 4;
  if (max_ext >= 0x8000001Du) leaves[n++] = 0x8000001Du;
  for (int i = 0; i < n; ++i) {
    for (uint32_t sub = 0; sub < 32; ++sub) {
      const auto r = cpuid(leaves[i], sub);
      const uint32_t type = r[0] & 0x1F;
      // Type 0 ends this leaf's list; the limit of 32 bounds the walk if it never appears.
      if (type == 0) break;
      const uint32_t level = (r[0] >> 5) & 0x7;
      if (level == 2 && (type == 1 || type == 3)) {
        // Each field holds its value minus one. Fields of 7, 0, 63 and 1023 mean 8 ways, 1
        // partition, 64-byte lines and 1024 sets: 524288 bytes.
        const uint64_t ways = ((r[1] >> 22) & 0x3FF) + 1;
        const uint64_t parts = ((r[1] >> 12) & 0x3FF) + 1;
        const uint64_t line = (r[1] & 0xFFF) + 1;
        const uint64_t sets = static_cast<uint64_t>(r[2]) + 1;
        return ways * parts * line * sets;
      }
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> probe() {
#ifdef PELNAR_X86
  return probe_with(native_cpuid);
#else
  return std::nullopt;
#endif
}

std::optional<uint64_t> l2_cache_bytes() {
  static const std::optional<uint64_t> l2 = probe();
  return l2;
}

}  // namespace cache

}  // namespace pelnar::encoder
