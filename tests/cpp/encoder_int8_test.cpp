/*
 * Tests the int8 matrix multiply from its row quantizer up to a full forward pass. Random or
 * hand-built weight matrices and float activations go through a chosen kernel family, and results
 * are compared bit for bit with a plain scalar model of the arithmetic, written here, or with the
 * portable kernel. Further tests pin down error messages and their order, thread independence and
 * the blocking arithmetic. The last part goes through the back-end dispatch and a small model
 * written to a scratch directory, where int8 is held to the float path by a tolerance instead of
 * by bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <tbb/task_arena.h>

#include "encoder/code_encoder.h"
#include "encoder/gemm.h"
#include "encoder/gemm_i8.h"
#include "encoder_test_util.h"

namespace pelnar::encoder {
namespace {

using gemm_i8::Int8Isa;
using gemm_i8::Int8Matrix;

// NeonSdot is left out on purpose: the refusal test below uses it as the family that is absent.
constexpr Int8Isa kFamilies[] = {Int8Isa::Avx512Vnni, Int8Isa::AvxVnni, Int8Isa::Avx2Madd, Int8Isa::Portable};

// The families this processor runs; those it lacks are named in the test's
// output as not tested here.
std::vector<Int8Isa> present_families() {
  std::vector<Int8Isa> out;
  for (Int8Isa f : kFamilies)
    if (gemm_i8::isa_present(f))
      out.push_back(f);
    else
      std::printf("note: %s is not tested: this processor lacks it\n", std::string(gemm_i8::isa_name(f)).c_str());
  return out;
}

// Per-row symmetric weights from float rows (the activations' own rule).
Int8Matrix quantize_weights(const std::vector<float>& w, size_t n, size_t k) {
  // Needs at least n * k floats in w, read as consecutive rows of k. Passing a smaller k than the
  // data was made for regroups the values, which is enough for tests that only need a wrong shape.
  Int8Matrix m;
  m.rows = n;
  m.cols = k;
  m.values.resize(n * k);
  m.scales.resize(n);
  m.row_sums.resize(n);
  for (size_t j = 0; j < n; ++j) {
    m.scales[j] = gemm_i8::quantize_row(&w[j * k], k, &m.values[j * k]);
    int64_t s = 0;
    // Every Int8Matrix built here carries the sum of each row's codes next to the codes. Changing
    // values without row_sums would break the families that correct their result by these sums.
    for (size_t c = 0; c < k; ++c) s += m.values[j * k + c];
    m.row_sums[j] = static_cast<int32_t>(s);
  }
  return m;
}

// Weight codes over the whole int8 range (-128 included), with their sums.
Int8Matrix random_weights(size_t n, size_t k, std::mt19937& rng) {
  // The distribution draws int because the standard does not allow int8_t as its result type; the
  // cast below loses nothing in this range.
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> scale(1e-3f, 1e-1f);
  Int8Matrix m;
  m.rows = n;
  m.cols = k;
  m.values.resize(n * k);
  m.scales.resize(n);
  m.row_sums.assign(n, 0);
  for (size_t j = 0; j < n; ++j) {
    m.scales[j] = scale(rng);
    for (size_t c = 0; c < k; ++c) {
      m.values[j * k + c] = static_cast<int8_t>(code(rng));
      m.row_sums[j] += m.values[j * k + c];
    }
  }
  return m;
}

// The first n rows of a weight matrix.
Int8Matrix leading_rows(const Int8Matrix& w, size_t n) {
  // Rows are stored one after another, so a prefix of values, scales and row_sums is itself a
  // consistent matrix and the sums need no recomputing.
  Int8Matrix m;
  m.rows = n;
  m.cols = w.cols;
  m.values.assign(w.values.begin(), w.values.begin() + static_cast<long>(n * w.cols));
  m.scales.assign(w.scales.begin(), w.scales.begin() + static_cast<long>(n));
  m.row_sums.assign(w.row_sums.begin(), w.row_sums.begin() + static_cast<long>(n));
  return m;
}

// The multiply written out independently: codes by true division and
// rounding half away from zero, exact 64-bit integer dot products, one
// rounding from doubles.
std::vector<float> reference(const std::vector<float>& x, const Int8Matrix& w, size_t m) {
  // Reads only the first m * k floats of x, so a longer x is fine. Each activation row gets its
  // own scale, while weight scales belong to rows of w.
  const size_t n = w.rows, k = w.cols;
  std::vector<float> y(m * n);
  for (size_t r = 0; r < m; ++r) {
    const float* xr = &x[r * k];
    float amax = 0;
    for (size_t c = 0; c < k; ++c)
      if (!std::isnan(xr[c])) amax = std::max(amax, std::fabs(xr[c]));
    float s = 0;
    std::vector<int64_t> codes(k, 0);
    // A row whose largest magnitude is zero or infinite keeps s = 0 and zero codes, so its outputs
    // are zeros. NaN was skipped in amax and is skipped again below, so it contributes code 0
    // without spoiling the rest of the row.
    if (std::isfinite(amax) && amax > 0) {
      s = amax / 127.0f;
      for (size_t c = 0; c < k; ++c) {
        if (std::isnan(xr[c])) continue;
        double q = static_cast<double>(xr[c] / s);
        // Rounding in amax / 127 can leave the quotient of the largest element slightly above 127;
        // the clamp keeps the codes symmetric, so an activation never becomes -128.
        q = std::min(127.0, std::max(-127.0, q));
        // Adding 0.5 must happen in double: 0.49999997 + 0.5 stays below 1 and floors to 0,
        // whereas a float sum would round up to 1. For q = -2.5 the negative branch gives
        // -floor(3.0) = -3.
        codes[c] = static_cast<int64_t>(q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5));
      }
    }
    for (size_t j = 0; j < n; ++j) {
      int64_t dot = 0;
      for (size_t c = 0; c < k; ++c) dot += codes[c] * w.values[j * k + c];
      // A float scale has 24 significant bits, so dot * s is exact in double while the dot stays
      // within 2^29. The longest rows used here bound it by 4099 * 127 * 128, about 66.6 million.
      y[r * n + j] = static_cast<float>((static_cast<double>(dot) * s) * static_cast<double>(w.scales[j]));
    }
  }
  return y;
}

std::vector<float> activations(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& e : v) e = d(rng);
  return v;
}

// Stricter than comparing floats: +0 and -0 differ, and a NaN equals only a NaN with the same
// bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  return true;
}

// The largest kernel tile in the descriptor test is 4 by 4, so m up to 17 and n up to 9 cover full
// tiles, each remainder and one row past several tiles. The k values sit on and beside 16 and 64
// to exercise the ends of vector loops.
TEST(Int8Gemm, EveryFamilyMatchesPortableAndTheReferenceOnAllShapes) {
  const auto families = present_families();
  ASSERT_FALSE(families.empty());
  std::mt19937 rng(3);
  for (size_t k : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 768u}) {
    // Sized for the largest m and reused for the smaller ones: the multiply takes the row count
    // from the length of y and accepts a longer x.
    const auto x = activations(17 * k, rng);
    const Int8Matrix w_all = random_weights(9, k, rng);
    for (size_t n = 1; n <= 9; ++n) {
      const Int8Matrix w = leading_rows(w_all, n);
      for (size_t m = 1; m <= 17; ++m) {
        const auto want = reference(x, w, m);
        std::vector<float> portable(m * n);
        ASSERT_TRUE(gemm_i8::gemm_i8_under(Int8Isa::Portable, x, w, portable).ok());
        ASSERT_TRUE(same_bits(portable, want)) << "portable m " << m << " n " << n << " k " << k;
        for (Int8Isa f : families) {
          // Prefilled so that an element the kernel skips keeps -1 and shows up in the comparison.
          std::vector<float> y(m * n, -1.0f);
          ASSERT_TRUE(gemm_i8::gemm_i8_under(f, x, w, y).ok());
          ASSERT_TRUE(same_bits(y, portable)) << gemm_i8::isa_name(f) << " m " << m << " n " << n << " k " << k;
        }
      }
    }
  }
}

// Activation codes of +-127 against weight codes of -128 push the VNNI
// families' biased sums far from the true ones; the wrapped correction by
// row sums must still bring every family to the same value.
TEST(Int8Gemm, ExtremeCodesAgreeAcrossFamilies) {
  // 4099 is a multiple of neither 3 nor 7, so the two patterns below shift from row to row and
  // neighbouring rows differ; mixing them up would change the result. Both m and n exceed a tile
  // of 4.
  const size_t k = 4099, m = 5, n = 6;
  std::vector<float> x(m * k);
  // With amax = 1 the scale is 1/127, so these values become exactly the codes +127 and -127.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0) ? -1.0f : 1.0f;
  Int8Matrix w;
  w.rows = n;
  w.cols = k;
  w.values.assign(n * k, int8_t{-128});
  for (size_t i = 0; i < w.values.size(); i += 7) w.values[i] = 127;
  w.scales.assign(n, 0.5f);
  w.row_sums.assign(n, 0);
  for (size_t j = 0; j < n; ++j)
    for (size_t c = 0; c < k; ++c) w.row_sums[j] += w.values[j * k + c];
  const auto want = reference(x, w, m);
  for (Int8Isa f : present_families()) {
    std::vector<float> y(m * n);
    ASSERT_TRUE(gemm_i8::gemm_i8_under(f, x, w, y).ok());
    EXPECT_TRUE(same_bits(y, want)) << gemm_i8::isa_name(f);
  }
}

TEST(Int8Gemm, OneAndEightThreadsGiveTheSameBits) {
  std::mt19937 rng(5);
  const size_t m = 41, n = 37, k = 130;
  const auto x = activations(m * k, rng);
  const Int8Matrix w = random_weights(n, k, rng);
  for (Int8Isa f : present_families()) {
    std::vector<float> one(m * n), eight(m * n);
    tbb::task_arena a1(1), a8(8);
    // The arena limits how many threads the call inside execute can use. A failing ASSERT here
    // returns from the lambda only, so the comparison below still runs.
    a1.execute([&] { ASSERT_TRUE(gemm_i8::gemm_i8_under(f, x, w, one).ok()); });
    a8.execute([&] { ASSERT_TRUE(gemm_i8::gemm_i8_under(f, x, w, eight).ok()); });
    EXPECT_TRUE(same_bits(one, eight)) << gemm_i8::isa_name(f);
  }
}

// Calls that fail leave y as it was; the checks run shapes, family, empty.
TEST(Int8Gemm, RefusedCallsLeaveTheOutputUntouched) {
  std::mt19937 rng(9);
  const Int8Matrix w = random_weights(4, 3, rng);  // N = 4, K = 3
  const std::string shapes = "encoder: int8 GEMM operand shapes disagree";
  // The cases expecting this text need a processor without that family, such as an x86 one.
  const std::string neon = "encoder: int8 kernel int8-neon-sdot is not present on this CPU";
  Int8Matrix short_sums = w;
  // Three sums for four rows: only the array length is wrong, the extents still fit the call.
  short_sums.row_sums.pop_back();
  struct Case {
    const char* what;
    // With N = 4 and K = 3, a y of 8 means M = 2 and needs 6 activations: 5 are refused, 6 are
    // enough and 100 are accepted.
    size_t x_len, y_len;
    Int8Isa family;
    // Not owned; points at the locals above, which outlive the table.
    const Int8Matrix* w;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"y not a multiple of N", 30, 10, Int8Isa::Portable, &w, shapes},
      {"x shorter than M x K", 5, 8, Int8Isa::Portable, &w, shapes},
      {"shapes before family", 5, 8, Int8Isa::NeonSdot, &w, shapes},
      {"family not present", 6, 8, Int8Isa::NeonSdot, &w, neon},
      {"family before empty output", 0, 0, Int8Isa::NeonSdot, &w, neon},
      {"matrix arrays disagree with its extents", 6, 8, Int8Isa::Portable, &short_sums, shapes},
      {"empty output", 0, 0, Int8Isa::Portable, &w, ""},
      {"longer x accepted", 100, 8, gemm_i8::detect(), &w, ""},
  };
  for (const Case& c : cases) {
    const auto x = activations(c.x_len, rng);
    // The fill value lets a refused call prove that it wrote nothing.
    std::vector<float> y(c.y_len, 42.0f);
    auto r = gemm_i8::gemm_i8_under(c.family, x, *c.w, y);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what;
      if (c.y_len) EXPECT_TRUE(same_bits(y, reference(x, *c.w, c.y_len / 4))) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      EXPECT_EQ(y, std::vector<float>(c.y_len, 42.0f)) << c.what;
    }
  }
}

TEST(Int8Gemm, ActivationCodesAndScales) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* what;
    std::vector<float> x;
    std::vector<int8_t> codes;
    // Compared by bits. In the subnormal case tiny / 127 rounds to 0, so the scale is zero
    // although the codes still reach 127 and -127; a zero scale therefore does not imply zero
    // codes.
    float scale;
  } cases[] = {
      {"halves away from zero", {2.5f, -2.5f, 127.0f, 0.5f, -0.5f, 0.49999997f, -1.5f}, {3, -3, 127, 1, -1, 0, -2},
       1.0f},
      {"amax gets -127", {-5.0f, 1.0f}, {-127, 25}, 5.0f / 127.0f},
      {"zeros", {0.0f, -0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {"an infinity zeroes the row", {1.0f, inf, -3.0f}, {0, 0, 0}, 0.0f},
      {"NaN is code 0 and leaves the scale", {nan, 127.0f, 2.5f}, {0, 127, 3}, 1.0f},
      {"subnormal amax counts", {tiny, -tiny, 0.0f}, {127, -127, 0}, tiny / 127.0f},
  };
  for (const Case& c : cases) {
    // The row as given, and repeated to 19 values and more (vector loops
    // with a scalar rest).
    for (size_t times : {1u, 5u, 10u}) {
      std::vector<float> x;
      std::vector<int8_t> want;
      // Appending whole copies leaves the largest magnitude unchanged, so the expected scale stays
      // the same for each repeat count.
      while (x.size() < c.x.size() * times) {
        x.insert(x.end(), c.x.begin(), c.x.end());
        want.insert(want.end(), c.codes.begin(), c.codes.end());
      }
      // 99 is not an expected code in any case, so an unwritten position fails the comparison.
      std::vector<int8_t> codes(x.size(), 99);
      const float s = gemm_i8::quantize_row(x.data(), x.size(), codes.data());
      EXPECT_EQ(codes, want) << c.what << " x" << times;
      EXPECT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(c.scale)) << c.what << " x" << times;
    }
  }
  // Through the multiply: a zero row and an infinite row give zeros, the NaN
  // row the codes above times its scale.
  Int8Matrix eye;
  // An identity matrix with unit scales makes each output the activation's code times its row
  // scale. The last row has amax 127, hence scale 1, and 2.5 comes out as 3.
  eye.rows = eye.cols = 3;
  eye.values = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  eye.scales = {1, 1, 1};
  eye.row_sums = {1, 1, 1};
  const std::vector<float> x = {0, 0, 0, 1, inf, -3, nan, 127, 2.5f};
  for (Int8Isa f : present_families()) {
    std::vector<float> y(9, 7.0f);
    ASSERT_TRUE(gemm_i8::gemm_i8_under(f, x, eye, y).ok());
    EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 127, 3})) << gemm_i8::isa_name(f);
  }
}

TEST(Int8Gemm, ChunksAndBlocks) {
  // The expected widths agree with half the first argument divided by the second, rounded down to
  // a multiple of the third: 524288 / 768 gives 682, and 680 for multiples of 4.
  EXPECT_EQ(gemm_i8::block_width(uint64_t{1} << 20, 768, 4), 680u);
  EXPECT_EQ(gemm_i8::block_width(std::nullopt, 768, 4), 4u);
  EXPECT_EQ(gemm_i8::block_width(uint64_t{1} << 10, 768, 4), 4u);  // at least one tile
  EXPECT_EQ(gemm_i8::block_width(uint64_t{1} << 20, 768, 1), 682u);
  // These values match rows divided by threads, rounded up: 17 over 8 gives 3, and 5 over 8 still
  // gives 1.
  EXPECT_EQ(gemm_i8::chunk_rows(1, 8), 1u);
  EXPECT_EQ(gemm_i8::chunk_rows(5, 8), 1u);
  EXPECT_EQ(gemm_i8::chunk_rows(17, 8), 3u);
  EXPECT_EQ(gemm_i8::chunk_rows(512, 8), 64u);
  EXPECT_EQ(gemm_i8::chunk_rows(7, 1), 7u);
}

TEST(Int8Gemm, DescriptorsFollowTheFamilyTable) {
  struct Want {
    Int8Isa f;
    uint64_t mr, nr;
    bool unsigned_activations;
  } wants[] = {{Int8Isa::Avx512Vnni, 4, 4, true},
               {Int8Isa::AvxVnni, 2, 4, true},
               {Int8Isa::Avx2Madd, 2, 4, false},
               {Int8Isa::Portable, 1, 1, false},
               {Int8Isa::NeonSdot, 1, 1, false}};
  for (const Want& w : wants) {
    // Descriptors are read here without running a kernel, so the lookup has to work for families
    // the processor lacks too.
    const auto& k = gemm_i8::kernel_for(w.f);
    EXPECT_EQ(k.mr, w.mr) << gemm_i8::isa_name(w.f);
    EXPECT_EQ(k.nr, w.nr) << gemm_i8::isa_name(w.f);
    EXPECT_EQ(k.unsigned_activations, w.unsigned_activations) << gemm_i8::isa_name(w.f);
  }
}

// ---------------------------------------------------------------------------
// The back end behind forward::gemm and the forward pass.

TEST(Int8Backend, DispatchChecksTheLayerMatrix) {
  std::mt19937 rng(13);
  const size_t k = 20, n = 6, m = 5;
  const auto x = activations(m * k, rng);
  const auto wf = activations(n * k, rng);
  const Int8Matrix w8 = quantize_weights(wf, n, k);
  std::vector<float> y(m * n);
  // A null int8 matrix and the overload without that argument must end in the same error; the
  // float weights are no fallback.
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, k, wf, nullptr, n, y).error(),
            "encoder: int8 path without quantized weights (invariant)");
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, k, wf, n, y).error(),
            "encoder: int8 path without quantized weights (invariant)");
  const Int8Matrix narrow = quantize_weights(wf, n - 1, k);
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, k, wf, &narrow, n, y).error(),
            "encoder: int8 weights disagree with the GEMM shape (invariant)");
  const Int8Matrix short_k = quantize_weights(wf, n, k - 1);
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, k, wf, &short_k, n, y).error(),
            "encoder: int8 weights disagree with the GEMM shape (invariant)");
  // The general checks come first.
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, 0, wf, nullptr, n, y).error(), "encoder: zero-extent GEMM");
  // 7 is not a multiple of n = 6. The int8 matrix passed is valid, so the message can only come
  // from the general shape check.
  std::vector<float> odd(7);
  EXPECT_EQ(forward::gemm(GemmBackend::Int8, x, k, wf, &w8, n, odd).error(), "encoder: GEMM operand shapes disagree");

  ASSERT_TRUE(forward::gemm(GemmBackend::Int8, x, k, wf, &w8, n, y).ok());
  std::vector<float> direct(m * n), fixed(m * n);
  // The direct call names no family, so equal bits show that the dispatch adds nothing of its own
  // to the result.
  ASSERT_TRUE(gemm_i8::gemm_i8(x, w8, direct).ok());
  EXPECT_TRUE(same_bits(y, direct));
  // Other back ends ignore the int8 matrix.
  ASSERT_TRUE(forward::gemm(GemmBackend::FixedOrder, x, k, wf, &w8, n, fixed).ok());
  for (size_t r = 0; r < m; ++r)
    for (size_t j = 0; j < n; ++j) {
      EXPECT_EQ(std::bit_cast<uint32_t>(fixed[r * n + j]),
                std::bit_cast<uint32_t>(forward::dot_fixed_order(&x[r * k], &wf[j * k], k)));
      // The 1 in the bound keeps an absolute allowance of 0.05 for outputs near zero, where a
      // purely relative limit would be too tight for quantized values.
      EXPECT_NEAR(y[r * n + j], fixed[r * n + j], 0.05 * (1 + std::fabs(fixed[r * n + j])));
    }
  EXPECT_EQ(backend_name(GemmBackend::Int8), gemm_i8::isa_name(gemm_i8::detect()));
}

// Gives each test a freshly written tiny model, opened through the encoder. The model must be
// written before the open; a fatal failure in SetUp makes gtest skip the test body.
class Int8Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_tiny_model(dir_.path(), model_);
    auto enc = CodeEncoder::open(dir_.path());
    ASSERT_TRUE(enc.ok()) << enc.error();
    enc_ = std::move(enc).value();
    weights_ = enc_->model_weights().value();
  }
  // Members are destroyed in reverse order, so the weights and then the encoder go before the
  // directory they came from. Keep the directory first.
  testing::ScratchDir dir_;
  testing::TinyModel model_;
  std::unique_ptr<CodeEncoder> enc_;
  ModelWeights weights_;
};

TEST_F(Int8Forward, PassRunsOnQuantizedLayersAndNeedsThem) {
  const std::vector<std::vector<uint32_t>> seqs = {{2, 4, 5, 3}, {2, 8, 9, 10, 6, 11, 3}};
  // The encoder's own weights carry no int8 layers.
  for (const auto& lw : weights_.layers) EXPECT_EQ(lw.int8, nullptr);
  EXPECT_EQ(forward::forward_batch_with(weights_, seqs, GemmBackend::Int8).error(),
            "encoder: int8 path without quantized weights (invariant)");

  const size_t h = model_.n_embd, i = model_.n_inner;
  auto q = [](std::span<const float> w, size_t n, size_t k) {
    return quantize_weights(std::vector<float>(w.begin(), w.end()), n, k);
  };
  // Each layer stores only a pointer into this vector, so the pointers are set after the last
  // push_back; growing it later could move the elements. It must also outlive w8.
  std::vector<gemm_i8::Int8Layer> layers;
  for (const auto& lw : weights_.layers)
    layers.push_back({q(lw.wqkv, 3 * h, h), q(lw.out_proj, h, h), q(lw.fc11, i, h), q(lw.fc12, i, h),
                      q(lw.fc2, h, i)});
  ModelWeights w8 = weights_;
  for (size_t l = 0; l < layers.size(); ++l) w8.layers[l].int8 = &layers[l];
  // No back end is named here, so the float result of the default one serves as the yardstick.
  const auto fixed = forward::forward_batch_with(weights_, seqs).value();
  auto int8 = forward::forward_batch_with(w8, seqs, GemmBackend::Int8);
  ASSERT_TRUE(int8.ok()) << int8.error();
  for (size_t s = 0; s < seqs.size(); ++s) {
    double dot = 0, a = 0, b = 0;
    for (size_t c = 0; c < h; ++c) {
      dot += double{fixed[s][c]} * (*int8)[s][c];
      a += double{fixed[s][c]} * fixed[s][c];
      b += double{(*int8)[s][c]} * (*int8)[s][c];
    }
    // Cosine similarity compares direction and ignores length. An all-zero output would make this
    // NaN, which also fails the check.
    EXPECT_GT(dot / std::sqrt(a * b), 0.98) << s;
  }
  // A layer whose int8 matrix has the wrong shape is refused.
  layers[1].fc2.cols = 1;
  EXPECT_EQ(forward::forward_batch_with(w8, seqs, GemmBackend::Int8).error(),
            "encoder: int8 weights disagree with the GEMM shape (invariant)");
}

}  // namespace
}  // namespace pelnar::encoder
