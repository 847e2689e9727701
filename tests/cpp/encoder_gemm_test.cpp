/*
 * Checks the float matrix product, CPU feature detection, the L2 cache probe and the stage clock.
 * The fixed-order product is held to the bit against a scalar dot product written out here, over
 * shapes, batch sizes and thread counts, while the BLAS product is held to a tolerance. Detection
 * and the cache probe are mostly fed made-up CPUID words through their pure entry points, so those
 * results do not depend on the host. A few closing checks run on the real machine and ask just for
 * stable answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <tbb/task_arena.h>

#include "encoder/cpu.h"
#include "encoder/gemm.h"
#include "encoder/stage_clock.h"
#include "encoder_test_util.h"

namespace pelnar::encoder {
namespace {

using testing::random_vec;

// The fixed order written out independently: eight fused accumulators,
// combined pairwise, then the tail fused in column order.
float reference_dot(const float* x, const float* w, size_t k) {
  // Lane i takes columns i, i + 8, i + 16 and so on. std::fma rounds once per step, so a separate
  // multiply and add would give other low bits.
  float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  size_t c = 0;
  for (; c + 8 <= k; c += 8) {
    a0 = std::fma(x[c], w[c], a0);
    a1 = std::fma(x[c + 1], w[c + 1], a1);
    a2 = std::fma(x[c + 2], w[c + 2], a2);
    a3 = std::fma(x[c + 3], w[c + 3], a3);
    a4 = std::fma(x[c + 4], w[c + 4], a4);
    a5 = std::fma(x[c + 5], w[c + 5], a5);
    a6 = std::fma(x[c + 6], w[c + 6], a6);
    a7 = std::fma(x[c + 7], w[c + 7], a7);
  }
  // Float addition is not associative: lanes four apart are added first, and another pairing may
  // change the last bits.
  float s = ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7));
  // The tail is fused onto the reduced sum, not into the lanes. With k = 17 the lanes cover
  // columns 0 to 15 and column 16 lands here; with k = 7 the sum starts from zero.
  for (; c < k; ++c) s = std::fma(x[c], w[c], s);
  return s;
}

TEST(Gemm, ShapeChecks) {
  std::vector<float> x(8), w(8), y(10);
  // These operands have mismatched sizes too, so the message also shows that the zero check wins
  // over the shape check.
  EXPECT_EQ(forward::gemm(GemmBackend::FixedOrder, x, 0, w, 4, y).error(), "encoder: zero-extent GEMM");
  EXPECT_EQ(forward::gemm(GemmBackend::FixedOrder, x, 2, w, 0, y).error(), "encoder: zero-extent GEMM");
  // The row count comes from y: 10 floats are not a whole number of rows of 4.
  EXPECT_EQ(forward::gemm(GemmBackend::FixedOrder, x, 2, w, 4, y).error(), "encoder: GEMM operand shapes disagree");
  std::vector<float> y8(8), w_short(7);
  EXPECT_EQ(forward::gemm(GemmBackend::FixedOrder, x, 2, w_short, 4, y8).error(),
            "encoder: GEMM operand shapes disagree");
  // Two rows of k = 2 need 4 floats of x. Three are too few, while the 100 below are accepted: x
  // may be longer than needed, but w may not be short.
  std::vector<float> x_short(3);
  EXPECT_EQ(forward::gemm(GemmBackend::Blas, x_short, 2, w, 4, y8).error(), "encoder: GEMM operand shapes disagree");
  std::vector<float> x_long(100);
  EXPECT_TRUE(forward::gemm(GemmBackend::FixedOrder, x_long, 2, w, 4, y8).ok());
}

TEST(Gemm, FixedOrderMatchesTheReferenceBitForBit) {
  // 1 and 7 are all tail, 8 and 64 have no tail, 17 and 100 have both.
  for (size_t k : {1u, 7u, 8u, 17u, 64u, 100u}) {
    const size_t rows = 11, n = 70;
    auto x = random_vec(rows * k, 1), w = random_vec(n * k, 2);
    std::vector<float> y(rows * n);
    ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, y).ok());
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < n; ++j) {
        const float want = reference_dot(&x[r * k], &w[j * k], k);
        // Comparing bit patterns tells +0 from -0, which a float comparison would call equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(y[r * n + j]), std::bit_cast<uint32_t>(want)) << k << " " << r << " " << j;
        ASSERT_EQ(std::bit_cast<uint32_t>(forward::dot_fixed_order(&x[r * k], &w[j * k], k)),
                  std::bit_cast<uint32_t>(want));
      }
  }
}

// The blocked kernel against the scalar reference over shapes that leave
// partial tiles and partial blocks of every kind, with values of mixed
// magnitude so that any change in the order of operations shows.
TEST(Gemm, BlockedKernelMatchesTheReferenceOnOddShapes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> extent(1, 23);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  auto values = [&](size_t n) {
    std::vector<float> v(n);
    // Factors of 2^-12 to 2^12 spread the products over more binades than a float's 24-bit
    // significand holds, so a changed order rounds differently.
    for (auto& e : v) e = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  for (size_t k = 1; k <= 40; ++k) {
    // When k is a multiple of 3, n becomes 91 to 113 instead of 1 to 23, which adds wide outputs
    // to the small ones.
    const size_t rows = extent(rng), n = extent(rng) + (k % 3 == 0 ? 90 : 0);
    const auto x = values(rows * k), w = values(n * k);
    std::vector<float> y(rows * n);
    ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, y).ok());
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(y[r * n + j]), std::bit_cast<uint32_t>(reference_dot(&x[r * k], &w[j * k], k)))
            << "k " << k << " rows " << rows << " n " << n << " at " << r << "," << j;
  }
  // Shapes large enough to span several pool tasks in both directions; k
  // long enough that the AVX-512 tiles take several passes over it.
  for (size_t k : {768u, 1001u, 1543u}) {
    // Both extents are prime, so no tile or block size above 1 divides them evenly, short of the
    // whole extent.
    const size_t rows = 101, n = 397;
    const auto x = values(rows * k), w = values(n * k);
    std::vector<float> y(rows * n);
    ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, y).ok());
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(y[r * n + j]), std::bit_cast<uint32_t>(reference_dot(&x[r * k], &w[j * k], k)))
            << "k " << k << " at " << r << "," << j;
  }
}

TEST(Gemm, RowResultIndependentOfBatchAndThreads) {
  const size_t k = 40, n = 33, rows = 37;
  auto x = random_vec(rows * k, 3), w = random_vec(n * k, 4);
  std::vector<float> many(rows * n), one(n), single_thread(rows * n);
  ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, many).ok());
  // An arena of one slot keeps TBB work started inside it on a single thread.
  tbb::task_arena arena(1);
  // A failed ASSERT here leaves just the lambda; the comparison below still runs.
  arena.execute([&] { ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, single_thread).ok()); });
  EXPECT_EQ(many, single_thread);
  for (size_t r = 0; r < rows; ++r) {
    // The output holds n floats, so this call is a product of one row.
    std::span<const float> xr(&x[r * k], k);
    ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, xr, k, w, n, one).ok());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), many.begin() + static_cast<long>(r * n))) << r;
  }
}

TEST(Gemm, BlasAgreesWithFixedOrder) {
  const size_t k = 96, n = 50, rows = 23;
  auto x = random_vec(rows * k, 5), w = random_vec(n * k, 6);
  std::vector<float> a(rows * n), b(rows * n);
  ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, w, n, a).ok());
  ASSERT_TRUE(forward::gemm(GemmBackend::Blas, x, k, w, n, b).ok());
  // BLAS may sum in its own order, so the two agree closely but not to the bit.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f);
  EXPECT_EQ(backend_name(GemmBackend::FixedOrder), "fixed-order");
}

// ----------------------------------------------------------------------------

gemm_i8::CpuFlags flags(bool avx2, bool avx_vnni, bool avx512, bool avx512_vnni, uint64_t xcr0 = 0xE7) {
  // Builds CPUID words as a processor would report them. Leaf 1 has XSAVE, OSXSAVE, FMA and F16C
  // set; the arguments add the leaf 7 bits. The default XCR0 of 0xE7 says the system saves SSE,
  // AVX, opmask and ZMM state.
  gemm_i8::CpuFlags f;
  f.max_leaf = 0xD;
  f.leaf1_ecx = (1u << 26) | (1u << 27) | (1u << 12) | (1u << 29);
  f.xcr0 = xcr0;
  if (avx2) f.leaf7_ebx |= 1u << 5;
  if (avx512) f.leaf7_ebx |= (1u << 16) | (1u << 30);
  if (avx512_vnni) f.leaf7_ecx |= 1u << 11;
  if (avx_vnni) f.leaf7_1_eax |= 1u << 4;
  return f;
}

TEST(CpuDetect, FamilyTable) {
  using gemm_i8::Int8Isa;
  auto pick = [](const gemm_i8::CpuFlags& f) { return gemm_i8::detect_from(gemm_i8::features_from(f)); };
  EXPECT_EQ(pick(flags(true, true, true, true)), Int8Isa::Avx512Vnni);
  // AVX-512 without its VNNI extension loses to AVX-VNNI.
  EXPECT_EQ(pick(flags(true, true, true, false)), Int8Isa::AvxVnni);
  EXPECT_EQ(pick(flags(true, false, true, false)), Int8Isa::Avx2Madd);
  EXPECT_EQ(pick(flags(true, true, true, true, /*xcr0=*/0x1)), Int8Isa::Portable);  // no AVX state
  EXPECT_EQ(pick(flags(true, true, true, true, /*xcr0=*/0x7)), Int8Isa::AvxVnni);   // no ZMM state
  auto no_osxsave = flags(true, false, false, false);
  // Without OSXSAVE the XCR0 value means nothing, so the full state mask left in place must not
  // count.
  no_osxsave.leaf1_ecx &= ~(1u << 27);
  EXPECT_EQ(pick(no_osxsave), Int8Isa::Portable);
  auto old = flags(true, false, false, false);
  // Leaf 7 lies beyond this maximum, so its AVX2 bit must be ignored.
  old.max_leaf = 6;
  EXPECT_EQ(pick(old), Int8Isa::Portable);
  EXPECT_EQ(gemm_i8::isa_name(Int8Isa::AvxVnni), "int8-avx-vnni");
  EXPECT_TRUE(gemm_i8::isa_present(Int8Isa::Portable));
  EXPECT_FALSE(gemm_i8::isa_present(Int8Isa::NeonSdot));
  EXPECT_EQ(gemm_i8::detect(), gemm_i8::detect());
  EXPECT_TRUE(gemm_i8::isa_present(gemm_i8::detect()));
}

TEST(CpuDetect, CacheProbe) {
  using Regs = std::array<uint32_t, 4>;
  // descriptors[leaf] = list of (EAX, EBX, ECX) per subleaf.
  auto run = [](uint32_t max_std, uint32_t max_ext, std::map<uint32_t, std::vector<Regs>> desc) {
    // Unlisted leaves and subleaves read as zeros, which is also the type-0 descriptor that ends a
    // walk.
    return cache::probe_with([&](uint32_t leaf, uint32_t sub) -> Regs {
      if (leaf == 0) return {max_std, 0, 0, 0};
      if (leaf == 0x80000000u) return {max_ext, 0, 0, 0};
      auto it = desc.find(leaf);
      if (it == desc.end() || sub >= it->second.size()) return {0, 0, 0, 0};
      return it->second[sub];
    });
  };
  // EBX packs ways, partitions and line size, each less one. With ECX as sets less one, 1023 gives
  // 16 * 1 * 64 * 1024 = 1048576 bytes, and 511 gives half of that.
  const uint32_t ebx_1m = (15u << 22) | (0u << 12) | 63u;  // 16 ways, 1 partition, 64-byte lines
  auto d = [](uint32_t level, uint32_t type, uint32_t ebx, uint32_t ecx) { return Regs{(level << 5) | type, ebx, ecx, 0}; };
  EXPECT_EQ(run(0xD, 0, {{4, {d(1, 1, ebx_1m, 63), d(2, 3, ebx_1m, 1023)}}}), 1048576u);
  EXPECT_EQ(run(0xD, 0x80000000u, {{4, {d(1, 1, ebx_1m, 63), d(3, 3, ebx_1m, 4095)}}}), std::nullopt);
  // An instruction cache at level 2 is passed over.
  EXPECT_EQ(run(0xD, 0, {{4, {d(2, 2, ebx_1m, 1), d(2, 3, ebx_1m, 1023)}}}), 1048576u);
  // Leaf 4 is searched before the extended leaf.
  EXPECT_EQ(run(0xD, 0x8000001Du, {{4, {d(2, 1, ebx_1m, 511)}}, {0x8000001Du, {d(2, 3, ebx_1m, 1023)}}}), 524288u);
  // A maximum leaf of 3 puts leaf 4 out of range, so its listed descriptor is skipped and the
  // extended leaf answers.
  EXPECT_EQ(run(3, 0x8000001Du, {{4, {d(2, 1, ebx_1m, 511)}}, {0x8000001Du, {d(2, 3, ebx_1m, 1023)}}}), 1048576u);
  // A type-0 descriptor ends a leaf's walk.
  EXPECT_EQ(run(0xD, 0, {{4, {d(1, 1, ebx_1m, 1), Regs{0, 0, 0, 0}, d(2, 3, ebx_1m, 1)}}}), std::nullopt);
  EXPECT_EQ(cache::l2_cache_bytes(), cache::l2_cache_bytes());
}

TEST(StageClock, TraceLine) {
  StageClock off(false);
  int runs = 0;
  // A clock that is off still runs the body and passes its result through.
  EXPECT_EQ(off.time(Stage::Gemm, [&] { return ++runs; }), 1);
  EXPECT_EQ(off.seconds(Stage::Gemm), 0.0);
  EXPECT_EQ(off.line(GemmBackend::FixedOrder, 0),
            "encoder trace (fixed-order, 0 tokens): gemm 0.000s attention 0.000s gate 0.000s norm 0.000s other "
            "0.000s = 0.000s\n");
  StageClock on(true);
  on.time(Stage::Norm, [] {
    // volatile keeps the loop from being optimised away, so the elapsed time is above zero.
    volatile double s = 0;
    for (int i = 0; i < 100000; ++i) s = s + i;
  });
  EXPECT_GT(on.seconds(Stage::Norm), 0.0);
  // rfind from position 0 is a prefix test; the norm time further along varies from run to run.
  EXPECT_EQ(on.line(GemmBackend::FixedOrder, 12).rfind("encoder trace (fixed-order, 12 tokens): gemm 0.000s", 0), 0u);
}

}  // namespace
}  // namespace pelnar::encoder
