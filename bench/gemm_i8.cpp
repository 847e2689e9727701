// Int8 matrix-multiply throughput per kernel family present on this
// processor, beside the fixed-order float product (and BLAS), at the encoder's
// product shapes: M activation rows against (K, N) = (768, 2304), (768, 3072)
// and (3072, 768), on one core and on all cores. A multiply-add counts as two
// operations; GOPS for int8, GFLOP/s for the float products. The one-core
// figure is timed by the thread's processor time (the arena of one runs every
// task on the calling thread), so other load on the machine does not lower it;
// the all-cores figure is wall time.
//
//   gemm_i8 [M=512] [repeats=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <vector>

#include "encoder/gemm.h"
#include "encoder/gemm_i8.h"
#include "int8_weights.h"

using namespace pelnar::encoder;

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best seconds of `repeats` runs (after one warm-up) inside an arena of
// `threads` threads: processor time of the calling thread for one thread,
// wall time otherwise.
double best_seconds(int threads, int repeats, const std::function<void()>& run) {
  tbb::task_arena arena(threads);
  double (*now)() = threads == 1 ? thread_cpu_now : wall_now;
  double best = 1e300;
  arena.execute([&] {
    run();
    for (int r = 0; r < repeats; ++r) {
      const double t0 = now();
      run();
      best = std::min(best, now() - t0);
    }
  });
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t M = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const int all = tbb::info::default_concurrency();
  const struct {
    size_t k, n;
  } shapes[] = {{768, 2304}, {768, 3072}, {3072, 768}};

  std::vector<gemm_i8::Int8Isa> families;
  for (auto f : {gemm_i8::Int8Isa::Avx512Vnni, gemm_i8::Int8Isa::AvxVnni, gemm_i8::Int8Isa::Avx2Madd,
                 gemm_i8::Int8Isa::Portable})
    if (gemm_i8::isa_present(f)) families.push_back(f);

  std::printf("int8 GEMM, M = %zu, detected %s, %d cores; per core = one-core figure\n", M,
              std::string(gemm_i8::isa_name(gemm_i8::detect())).c_str(), all);
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (const auto& s : shapes) {
    std::vector<float> x(M * s.k), w(s.n * s.k), y(M * s.n);
    for (auto& v : x) v = dist(rng);
    for (auto& v : w) v = dist(rng) * 0.02f;
    const auto w8 = pelnar::bench::quantize_weights(w, s.n, s.k);
    const double ops = 2.0 * static_cast<double>(M) * static_cast<double>(s.n) * static_cast<double>(s.k);
    std::printf("\n(K, N) = (%zu, %zu)            1 core     %2d cores\n", s.k, s.n, all);
    double fixed_one = 0;
    auto row = [&](const std::string& name, const std::function<void()>& run, const char* unit, int reps) {
      const double one = ops / best_seconds(1, reps, run) / 1e9;
      const double many = ops / best_seconds(all, reps, run) / 1e9;
      if (fixed_one == 0) fixed_one = one;
      std::printf("  %-18s %8.1f %8.1f %-7s  (%.2fx fixed-order per core)\n", name.c_str(), one, many, unit,
                  one / fixed_one);
    };
    row("fixed-order f32", [&] { forward::gemm_fixed_order(x.data(), s.k, w.data(), s.n, y.data(), M); },
        "GFLOP/s", repeats);
    row("blas f32",
        [&] {
          if (!forward::gemm_throughput(x.data(), s.k, w.data(), s.n, y.data(), M).ok()) std::abort();
        },
        "GFLOP/s", repeats);
    for (auto f : families) {
      // The portable family is slow: one timed run keeps the bench short.
      row(std::string(gemm_i8::isa_name(f)),
          [&] {
            if (!gemm_i8::gemm_i8_under(f, x, w8, y).ok()) std::abort();
          },
          "GOPS", f == gemm_i8::Int8Isa::Portable ? 1 : repeats);
    }
  }
  return 0;
}
