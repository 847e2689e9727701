// The GPU matrix-multiply back end: on the Vulkan device this machine has
// (lavapipe in CI: a Vulkan device on the CPU; no device is a failure, never a
// skip) and on the in-process fake device for the faults a real device cannot
// be made to show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "encoder/code_encoder.h"
#include "encoder/forward.h"
#include "encoder/gemm.h"
#include "encoder/gemm_gpu.h"
#include "encoder/gpu/vulkan_device.h"
#include "encoder_gpu_fake.h"
#include "encoder_test_util.h"
#include "test_util.h"
#include "vulkan_driver_pin.h"

namespace pelnar::encoder {
namespace {

using test::FakeDevice;
using testing::random_vec;
using testing::ScratchDir;
using testing::TinyModel;
using testing::write_tiny_model;

// |gpu - cpu| <= 1e-4 * sum_i |x_i * w_i| + 1e-6 for every element of
// y = x * w^T.
void expect_close_product(const std::vector<float>& x, const std::vector<float>& w, size_t k, size_t n,
                          const float* got, const float* want, size_t rows) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < n; ++c) {
      double mag = 0;
      for (size_t i = 0; i < k; ++i) mag += std::fabs(double{x[r * k + i]} * double{w[c * k + i]});
      const double bound = 1e-4 * mag + 1e-6;
      ASSERT_LE(std::fabs(double{got[r * n + c]} - double{want[r * n + c]}), bound)
          << "row " << r << " col " << c << ": " << got[r * n + c] << " vs " << want[r * n + c];
    }
}

// The step-by-step MLP of the non-deterministic back ends: fixed-order
// products, the float gate, the output projection. Also returns the gated
// values, whose magnitudes bound the last product's error.
std::vector<float> mlp_on_cpu(const std::vector<float>& x, size_t dim, const std::vector<float>& fc11,
                              const std::vector<float>& fc12, const std::vector<float>& fc2, size_t inner,
                              size_t rows, std::vector<float>* gated) {
  std::vector<float> v(rows * inner), g(rows * inner), out(rows * dim);
  forward::gemm_fixed_order(x.data(), dim, fc11.data(), inner, v.data(), rows);
  forward::gemm_fixed_order(x.data(), dim, fc12.data(), inner, g.data(), rows);
  for (size_t i = 0; i < v.size(); ++i) v[i] = forward::silu_poly(g[i]) * v[i];
  forward::gemm_fixed_order(v.data(), inner, fc2.data(), dim, out.data(), rows);
  *gated = v;
  return out;
}

// Every device here is opened with the drivers pinned (vulkan_driver_pin.h),
// so that what a driver keeps in its globals is not reported as leaked once
// the loader has unloaded it.
std::shared_ptr<gpu::Device> vulkan() {
  static auto device = [] {
    testing_util::pin_vulkan_drivers();
    return gpu::open_vulkan_device();
  }();
  return device.ok() ? *device : nullptr;
}

std::string vulkan_error() {
  testing_util::pin_vulkan_drivers();
  auto d = gpu::open_vulkan_device();
  return d.ok() ? std::string() : d.error();
}

// Loads the stand-in driver, has it keep its block, and closes it as the
// loader does when an instance goes. Returns whether it is still mapped.
bool load_keep_and_close_fake_driver() {
  void* lib = ::dlopen(PELNAR_TEST_FAKE_DRIVER, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    ADD_FAILURE() << ::dlerror();
    return false;
  }
  auto keep = reinterpret_cast<int (*)()>(::dlsym(lib, "pelnar_fake_driver_keep"));
  EXPECT_TRUE(keep && keep());
  ::dlclose(lib);
  void* again = ::dlopen(PELNAR_TEST_FAKE_DRIVER, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (again) ::dlclose(again);
  return again != nullptr;
}

TEST(GpuDriverPinChild, DISABLED_UnpinnedDriverIsUnloaded) {
  EXPECT_FALSE(load_keep_and_close_fake_driver());
}

// A driver named by a manifest stays mapped after the loader's last close,
// so the block it keeps is still reachable when the leak check runs at exit.
// Unpinned, it is unmapped, and under LeakSanitizer the block is reported as
// a leak (a child run shows it).
TEST(GpuDriverPin, DriverNamedByAManifestOutlivesItsLastClose) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string lib = PELNAR_TEST_FAKE_DRIVER;
  const std::string rel = std::filesystem::relative(lib, dir.path()).string();
  testing_util::write_text(dir.file("a_absolute.json"),
                           R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" + lib + R"("}})");
  testing_util::write_text(dir.file("b_relative.json"),
                           R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" + rel + R"("}})");
  testing_util::write_text(dir.file("c_layer.json"),
                           R"({"file_format_version": "1.0.0", "layer": {"library_path": "libnone.so"}})");
  testing_util::write_text(dir.file("d_broken.json"), "{");
  const auto libs = testing_util::vulkan_manifest_libraries({dir.path()}, "ICD");
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_EQ(libs[0], lib);
  EXPECT_EQ(std::filesystem::weakly_canonical(libs[1]), std::filesystem::weakly_canonical(lib));

  // Unpinned, in a child: the library goes with its last close.
  ScratchDir out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = testing_util::spawn_child_test("GpuDriverPinChild.DISABLED_UnpinnedDriverIsUnloaded",
                                                   testing_util::environment(), &actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string err = testing_util::read_text(out.file("stderr"));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(err.find("Direct leak of 128 byte(s)"), std::string::npos) << err;
#else
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
#endif

  // Pinned: it stays, and this process's own leak check finds nothing.
  ASSERT_EQ(testing_util::pin_libraries(libs).size(), 2u);
  EXPECT_TRUE(load_keep_and_close_fake_driver());
}

TEST(GpuVulkan, DeviceEnumerates) {
  // A machine without a Vulkan device fails here: the package list of
  // scripts/setup.sh brings lavapipe.
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const gpu::Limits& l = vulkan()->limits();
  EXPECT_GT(l.max_workgroups[0], 0u);
  EXPECT_GT(l.max_storage_binding, 0u);
}

TEST(GpuVulkan, GemmMatchesFixedOrderAcrossChunks) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const size_t k = 36, n = 24;  // k/4 = 9 groups: a partial tile of the shared dimension
  const auto w = random_vec(n * k, 3);
  const std::vector<std::span<const float>> mats = {w};
  // Chunks of 7 rows: the binding limit admits 7 rows of max(n, k) floats.
  GpuGemmOptions opt;
  opt.max_binding = 7 * std::max(n, k) * 4;
  auto g = GpuGemm::create(vulkan(), mats, opt);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(*(*g)->rows_per_chunk(std::max(n, k), 1000), 7u);
  for (size_t rows : {size_t{1}, size_t{3}, size_t{2 * 7 + 1}}) {
    SCOPED_TRACE(rows);
    const auto x = random_vec(rows * k, 10 + static_cast<uint32_t>(rows));
    std::vector<float> want(rows * n), got(rows * n, -7.0f);
    forward::gemm_fixed_order(x.data(), k, w.data(), n, want.data(), rows);
    auto r = (*g)->gemm(x, k, w, n, rows, got);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_close_product(x, w, k, n, got.data(), want.data(), rows);
  }
  EXPECT_FALSE((*g)->fault());
}

TEST(GpuVulkan, OddOutputReadsBackWholeUnitsButWritesExactlyCount) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const size_t k = 8, n = 3;
  const auto w = random_vec(n * k, 5);
  const auto x = random_vec(k, 6);
  const std::vector<std::span<const float>> mats = {w};
  auto g = GpuGemm::create(vulkan(), mats);
  ASSERT_TRUE(g.ok()) << g.error();
  std::vector<float> y(4, 0.0f);
  y[3] = 12345.0f;  // sentinel after the 3 outputs (the read-back is 16 bytes)
  ASSERT_TRUE((*g)->gemm(x, k, w, n, 1, std::span<float>(y).first(3)).ok());
  EXPECT_EQ(y[3], 12345.0f);
  std::vector<float> want(3);
  forward::gemm_fixed_order(x.data(), k, w.data(), n, want.data(), 1);
  expect_close_product(x, w, k, n, y.data(), want.data(), 1);
  (*g)->with_scratch([](Scratch& s) {
    EXPECT_EQ(s.out->bytes, 12u);
    EXPECT_EQ(s.readback->buffer->size(), 16u);
  });
}

TEST(GpuVulkan, MlpMatchesStepByStep) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const size_t dim = 32, inner = 48, rows = 2 * 5 + 1;
  const auto fc11 = random_vec(inner * dim, 21), fc12 = random_vec(inner * dim, 22), fc2 = random_vec(dim * inner, 23);
  const auto x = random_vec(rows * dim, 24);
  const std::vector<std::span<const float>> mats = {fc11, fc12, fc2};
  GpuGemmOptions opt;
  opt.max_binding = 5 * inner * 4;  // chunks of 5 rows
  auto g = GpuGemm::create(vulkan(), mats, opt);
  ASSERT_TRUE(g.ok()) << g.error();
  std::vector<float> gated;
  const auto want = mlp_on_cpu(x, dim, fc11, fc12, fc2, inner, rows, &gated);
  std::vector<float> got(rows * dim);
  auto r = (*g)->mlp(x, dim, fc11, fc12, fc2, inner, rows, got);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_close_product(gated, fc2, inner, dim, got.data(), want.data(), rows);
}

TEST(GpuVulkan, ShapeTheDeviceCannotTakeRetiresAndFallsBackToBlas) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const size_t k = 6, n = 5, rows = 4;
  const auto w = random_vec(n * k, 31), w8 = random_vec(n * 8, 32);
  const auto x = random_vec(rows * 8, 33);
  const std::vector<std::span<const float>> mats = {w, w8};
  auto g = GpuGemm::create(vulkan(), mats);
  ASSERT_TRUE(g.ok()) << g.error();
  GpuGemm& gpu = **g;
  std::vector<float> got(rows * n), want(rows * n);
  ASSERT_TRUE(forward::gemm(GemmSelector(gpu), std::span<const float>(x).first(rows * k), k, w, n, got).ok());
  ASSERT_TRUE(forward::gemm_throughput(x.data(), k, w.data(), n, want.data(), rows).ok());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4));
  const std::string reason = "gpu-compute: dim_in 6 is not a multiple of 4";
  EXPECT_EQ(gpu.fault(), reason);
  // Retired for good: a product the device could run fails at once with the
  // first reason, and the dispatch still answers from the BLAS back end.
  EXPECT_EQ(gpu.gemm(x, 8, w8, n, rows, got).error(), reason);
  ASSERT_TRUE(forward::gemm(GemmSelector(gpu), x, 8, w8, n, got).ok());
  ASSERT_TRUE(forward::gemm_throughput(x.data(), 8, w8.data(), n, want.data(), rows).ok());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4));
  EXPECT_EQ(gpu.fault(), reason);
}

TEST(GpuVulkan, ConcurrentCallersTakeTurns) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  const size_t k = 16, n = 12, rows = 9;
  const auto w = random_vec(n * k, 61);
  const std::vector<std::span<const float>> mats = {w};
  auto g = GpuGemm::create(vulkan(), mats);
  ASSERT_TRUE(g.ok()) << g.error();
  std::vector<std::vector<float>> xs, ys(4, std::vector<float>(rows * n));
  for (uint32_t t = 0; t < 4; ++t) xs.push_back(random_vec(rows * k, 70 + t));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep)
        if (!(*g)->gemm(xs[t], k, w, n, rows, ys[t]).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (size_t t = 0; t < 4; ++t) {
    std::vector<float> want(rows * n);
    forward::gemm_fixed_order(xs[t].data(), k, w.data(), n, want.data(), rows);
    expect_close_product(xs[t], w, k, n, ys[t].data(), want.data(), rows);
  }
}

TEST(GpuVulkan, ForwardPassMatchesFixedOrder) {
  ASSERT_TRUE(vulkan()) << vulkan_error();
  ScratchDir dir;
  TinyModel model;  // n_embd 8, n_inner 12: both multiples of 4
  write_tiny_model(dir.path(), model);
  auto enc = CodeEncoder::open(dir.path());
  ASSERT_TRUE(enc.ok()) << enc.error();
  const ModelWeights weights = (*enc)->model_weights().value();
  auto g = GpuGemm::for_model(vulkan(), weights);
  ASSERT_TRUE(g.ok()) << g.error();
  const std::vector<std::vector<uint32_t>> seqs = {{2, 4, 5, 3}, {2, 11, 12, 13, 14, 3}, {7}};
  auto fixed = forward::forward_batch_with(weights, seqs);
  auto on_gpu = forward::forward_batch_with(weights, seqs, GemmSelector(**g));
  ASSERT_TRUE(fixed.ok() && on_gpu.ok());
  EXPECT_FALSE((*g)->fault()) << *(*g)->fault();
  for (size_t s = 0; s < seqs.size(); ++s)
    for (size_t c = 0; c < model.n_embd; ++c) EXPECT_NEAR((*on_gpu)[s][c], (*fixed)[s][c], 1e-3) << s << "," << c;
}

// ---- the fake device ----

struct FakeRig {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::vector<float> w;
  std::unique_ptr<GpuGemm> gpu;

  explicit FakeRig(size_t n = 5, size_t k = 8, GpuGemmOptions opt = {}) : w(random_vec(n * k, 41)) {
    const std::vector<std::span<const float>> mats = {w};
    auto g = GpuGemm::create(device, mats, std::move(opt));
    EXPECT_TRUE(g.ok()) << g.error();
    if (g.ok()) gpu = std::move(g).value();
    gemm_gpu::take_uncaptured();
  }
};

TEST(GpuFake, ScratchGrowsAgainstTheRecordedRequest) {
  FakeRig rig;
  rig.gpu->with_scratch([&](Scratch& s) {
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 12, 12, std::nullopt).ok());
    EXPECT_EQ(s.x->bytes, 12u);
    EXPECT_EQ(s.x->buffer->size(), 16u);
    const auto first = s.x->buffer;
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 12, 12, std::nullopt).ok());
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 8, 4, std::nullopt).ok());
    EXPECT_EQ(s.x->buffer, first);
    // 16 bytes would fit the 16-byte buffer, but 12 was asked for: replaced.
    ASSERT_TRUE(rig.gpu->bind(s, Role::Plain, rig.w.data(), rig.w.size()).ok());
    s.swiglu_group = s.bind_groups.begin()->second;
    const auto out = s.out->buffer;
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 16, 12, std::nullopt).ok());
    EXPECT_NE(s.x->buffer, first);
    EXPECT_EQ(s.x->bytes, 16u);
    EXPECT_EQ(s.out->buffer, out);  // only "gemm x" was replaced ...
    EXPECT_TRUE(s.bind_groups.empty());  // ... and every cached group went
    EXPECT_FALSE(s.swiglu_group);
  });
}

TEST(GpuFake, BufferCreationErrorsJoinInPopOrderAndKeepTheSlot) {
  FakeRig rig;
  rig.gpu->with_scratch([&](Scratch& s) {
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 8, 8, std::nullopt).ok());
    const auto x = s.x->buffer;
    rig.device->fail_next_buffer = {{gpu::ErrorFilter::OutOfMemory, "allocation"},
                                    {gpu::ErrorFilter::Validation, "size too large"}};
    auto r = rig.gpu->ensure_scratch(s, 64, 8, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "size too large; Out of Memory");  // no name in front
    EXPECT_EQ(s.x->buffer, x);
    EXPECT_EQ(s.x->bytes, 8u);
  });
}

TEST(GpuFake, BindTable) {
  FakeRig rig;
  rig.gpu->with_scratch([&](Scratch& s) {
    // Nothing grown yet: the role's buffers are missing.
    EXPECT_EQ(rig.gpu->bind(s, Role::Plain, rig.w.data(), rig.w.size()).error(),
              "gpu-compute: scratch buffers missing after growth (invariant)");
    ASSERT_TRUE(rig.gpu->ensure_scratch(s, 32, 32, std::nullopt).ok());
    // Same address, another length: not resident.
    EXPECT_EQ(rig.gpu->bind(s, Role::Plain, rig.w.data(), rig.w.size() - 1).error(),
              "gpu-compute: weight matrix is not resident on the device");
    EXPECT_EQ(rig.gpu->bind(s, Role::MlpOut, rig.w.data(), rig.w.size()).error(),
              "gpu-compute: scratch buffers missing after growth (invariant)");
    ASSERT_TRUE(rig.gpu->bind(s, Role::Plain, rig.w.data(), rig.w.size()).ok());
    // A cached key never consults the resident weights.
    const float* bogus = rig.w.data() + 1;
    s.bind_groups[{bogus, 3, Role::Plain}] = s.bind_groups.begin()->second;
    EXPECT_TRUE(rig.gpu->bind(s, Role::Plain, bogus, 3).ok());
  });
}

TEST(GpuFake, LimitsOfOneDispatchAndOneChunk) {
  GpuGemmOptions opt;
  opt.max_groups = 3;
  opt.max_binding = 100;
  FakeRig rig(5, 8, opt);
  EXPECT_TRUE(rig.gpu->grid_admits(48).ok());
  EXPECT_EQ(rig.gpu->grid_admits(49).error(), "gpu-compute: rows_out 49 exceeds the dispatch grid");
  EXPECT_EQ(*rig.gpu->rows_per_chunk(5, 1000), 5u);   // 100 / 20
  EXPECT_EQ(*rig.gpu->rows_per_chunk(1, 1000), 25u);  // 100 / 4
  EXPECT_EQ(*rig.gpu->rows_per_chunk(1, 2), 2u);
  EXPECT_EQ(rig.gpu->rows_per_chunk(26, 1).error(), "gpu-compute: one row of 104 B exceeds the binding limit 100 B");
  GpuGemmOptions few;
  few.max_groups = 1;
  FakeRig small(5, 8, few);
  EXPECT_EQ(*small.gpu->rows_per_chunk(1, 1000), 16u);  // one workgroup of 16 rows
}

TEST(GpuFake, RowsBeyondOneChunkGoInSeparateSubmissions) {
  const size_t k = 8, n = 5;
  GpuGemmOptions opt;
  opt.max_binding = 4 * k * 4;  // 4 rows per chunk
  FakeRig rig(n, k, opt);
  const size_t rows = 2 * 4 + 1;
  const auto x = random_vec(rows * k, 42);
  std::vector<float> got(rows * n), want(rows * n);
  rig.device->submissions = 0;
  ASSERT_TRUE(rig.gpu->gemm(x, k, rig.w, n, rows, got).ok());
  EXPECT_EQ(rig.device->submissions, 3);
  EXPECT_EQ(rig.device->copies, (std::vector<uint64_t>{80, 80, 24}));  // 4*5*4, 4*5*4, 5*4 raised to 8
  EXPECT_EQ(rig.device->out_of_bounds, "");
  forward::gemm_fixed_order(x.data(), k, rig.w.data(), n, want.data(), rows);
  expect_close_product(x, rig.w, k, n, got.data(), want.data(), rows);
}

TEST(GpuFake, DroppedMapNoticeFailsTheChunk) {
  FakeRig rig;
  const auto x = random_vec(2 * 8, 43);
  std::vector<float> y(10);
  rig.device->drop_next_map = true;
  EXPECT_EQ(rig.gpu->gemm(x, 8, rig.w, 5, 2, y).error(), "gpu-compute: readback callback never fired");
}

TEST(GpuFake, UncapturedErrorFailsAnOtherwiseGoodProduct) {
  FakeRig rig;
  const size_t rows = 3, k = 8, n = 5;
  const auto x = random_vec(rows * k, 44);
  std::vector<float> y(rows * n), want(rows * n);
  rig.device->uncaptured_on_next_submit = "queue fault";
  EXPECT_EQ(rig.gpu->gemm(x, k, rig.w, n, rows, y).error(), "gpu-compute: queue fault");
  EXPECT_FALSE(gemm_gpu::take_uncaptured());  // taken by that product
  // Through the dispatch: retired, and the product is the BLAS one.
  rig.device->uncaptured_on_next_submit = "queue fault again";
  ASSERT_TRUE(forward::gemm(GemmSelector(*rig.gpu), x, k, rig.w, n, y).ok());
  ASSERT_TRUE(forward::gemm_throughput(x.data(), k, rig.w.data(), n, want.data(), rows).ok());
  EXPECT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * 4));
  EXPECT_EQ(rig.gpu->fault(), "gpu-compute: queue fault again");
}

TEST(GpuFake, ScopedRunFoldsCaughtErrors) {
  FakeDevice d;
  struct Case {
    bool body_ok;
    std::vector<gpu::DeviceError> raised;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {true, {}, ""},
      {true, {{gpu::ErrorFilter::Internal, "lost"}, {gpu::ErrorFilter::Validation, "bad"}}, "bad; lost"},
      {false, {}, "body"},
      {false, {{gpu::ErrorFilter::OutOfMemory, "x"}}, "body; Out of Memory"},
  };
  for (const auto& c : cases) {
    d.fail_next_buffer = c.raised;
    auto r = gemm_gpu::scoped(d, [&]() -> Result<Unit, std::string> {
      if (!c.raised.empty()) d.create_buffer("b", 8, gpu::kStorage);
      if (!c.body_ok) return Err(std::string("body"));
      return Unit{};
    });
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.want);
  }
}

TEST(GpuFake, RetireKeepsTheFirstReasonAndUncapturedIsTakenOnce) {
  FakeRig rig;
  EXPECT_FALSE(rig.gpu->fault());
  rig.gpu->retire("first");
  rig.gpu->retire("second");
  EXPECT_EQ(rig.gpu->fault(), "first");
  gemm_gpu::record_uncaptured("boom");
  EXPECT_EQ(gemm_gpu::take_uncaptured(), "boom");
  EXPECT_FALSE(gemm_gpu::take_uncaptured());
}

TEST(GpuFake, GateGridGoesTwoDimensional) {
  // At most 4 workgroups per dimension: 17 rows of inner 64 make 272 groups
  // of 4 floats, 5 gate workgroups of 64 groups: a 4 x 2 grid.
  const size_t dim = 8, inner = 64, rows = 17;
  auto device = std::make_shared<FakeDevice>();
  const auto fc11 = random_vec(inner * dim, 51), fc12 = random_vec(inner * dim, 52), fc2 = random_vec(dim * inner, 53);
  const std::vector<std::span<const float>> mats = {fc11, fc12, fc2};
  GpuGemmOptions opt;
  opt.max_groups = 4;
  auto g = GpuGemm::create(device, mats, opt);
  ASSERT_TRUE(g.ok()) << g.error();
  const auto x = random_vec(rows * dim, 54);
  std::vector<float> got(rows * dim), gated;
  auto r = (*g)->mlp(x, dim, fc11, fc12, fc2, inner, rows, got);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(device->out_of_bounds, "");
  ASSERT_EQ(device->dispatches.size(), 4u);
  EXPECT_EQ(device->dispatches[2].kernel, "swiglu");
  EXPECT_EQ(device->dispatches[2].x, 4u);
  EXPECT_EQ(device->dispatches[2].y, 2u);
  const auto want = mlp_on_cpu(x, dim, fc11, fc12, fc2, inner, rows, &gated);
  expect_close_product(gated, fc2, inner, dim, got.data(), want.data(), rows);
}

TEST(GpuFake, MlpRefusals) {
  FakeRig rig(8, 8);
  const std::vector<float> x(16), w(64);
  std::vector<float> out(16);
  struct Case {
    size_t dim, inner, rows, out_len;
    std::string want;
  };
  const std::vector<Case> cases = {
      {6, 8, 2, 12, "gpu-compute: dim 6 / inner 8 not multiples of 4"},
      {8, 6, 2, 16, "gpu-compute: dim 8 / inner 6 not multiples of 4"},
      {8, 8, 2, 15, "gpu-compute: MLP operand shapes disagree"},
      {8, 8, 3, 24, "gpu-compute: MLP operand shapes disagree"},  // x too short
      {8, 12, 2, 16, "gpu-compute: MLP operand shapes disagree"},  // weights too short
  };
  for (const auto& c : cases) {
    std::vector<float> o(c.out_len);
    EXPECT_EQ(rig.gpu->mlp(x, c.dim, w, w, w, c.inner, c.rows, o).error(), c.want);
  }
  // Weights that were never uploaded.
  EXPECT_EQ(rig.gpu->mlp(x, 8, w, w, w, 8, 2, out).error(), "gpu-compute: weight matrix is not resident on the device");
}

TEST(GpuFake, ExceptionPoisonsTheScratch) {
  FakeRig rig;
  const auto x = random_vec(2 * 8, 45);
  std::vector<float> y(10);
  rig.device->throw_on_next_write = true;
  auto r = rig.gpu->gemm(x, 8, rig.w, 5, 2, y);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("gpu-compute: device work ended abnormally", 0), 0u) << r.error();
  EXPECT_EQ(rig.gpu->gemm(x, 8, rig.w, 5, 2, y).error(), "gpu-compute: scratch lock poisoned");
}

TEST(GpuFake, RetiredForwardPassEqualsTheBlasPass) {
  ScratchDir dir;
  TinyModel model;
  write_tiny_model(dir.path(), model);
  auto enc = CodeEncoder::open(dir.path());
  ASSERT_TRUE(enc.ok()) << enc.error();
  const ModelWeights weights = (*enc)->model_weights().value();
  auto device = std::make_shared<FakeDevice>();
  auto g = GpuGemm::for_model(device, weights);
  ASSERT_TRUE(g.ok()) << g.error();
  const std::vector<std::vector<uint32_t>> seqs = {{2, 4, 5, 3}, {2, 11, 12, 3}};
  // The first product's read-back is lost: from there on every product and
  // every MLP runs on the CPU exactly as the BLAS pass does.
  device->drop_next_map = true;
  auto on_gpu = forward::forward_batch_with(weights, seqs, GemmSelector(**g));
  auto blas = forward::forward_batch_with(weights, seqs, GemmBackend::Blas);
  ASSERT_TRUE(on_gpu.ok() && blas.ok());
  EXPECT_EQ((*g)->fault(), "gpu-compute: readback callback never fired");
  EXPECT_EQ(*on_gpu, *blas);
}

}  // namespace
}  // namespace pelnar::encoder
