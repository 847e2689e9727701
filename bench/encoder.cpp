// Forward-pass throughput of the code encoder at the real model's shape
// (12 layers, hidden 768, 12 heads, inner 3072, random weights) on all cores:
// tokens per second and GFLOP/s of the products for each chosen back end.
//
//   bench_encoder [sequences=32] [tokens_per_sequence=128] [repeats=3]
//                 [back ends=fixed-order,blas,int8]
//
// Back ends: fixed-order, blas, int8 (weights quantised here, per row), gpu.
// Each line ends with a checksum of the output rows' bits, so a change to a
// kernel can be checked to leave the fixed-order results untouched, and the
// largest difference of its rows from the fixed-order rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/forward.h"
#include "encoder/gemm_gpu.h"
#include "encoder/gemm_i8.h"
#include "encoder/gpu/vulkan_device.h"
#include "int8_weights.h"

using namespace pelnar::encoder;

int main(int argc, char** argv) {
  const size_t n_seq = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const size_t seq_len = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string chosen = argc > 4 ? argv[4] : "fixed-order,blas,int8";
  const size_t d = 768, heads = 12, inner = 3072, layers = 12, vocab = 30528;

  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
  };
  struct Layer {
    std::vector<float> wqkv, out, fc11, fc12, fc2;
  };
  std::vector<Layer> store(layers);
  const std::vector<float> ones(d, 1.0f), zeros(d, 0.0f);
  ModelWeights w;
  for (auto& l : store) {
    l.wqkv = random(3 * d * d);
    l.out = random(d * d);
    l.fc11 = random(inner * d);
    l.fc12 = random(inner * d);
    l.fc2 = random(d * inner);
    w.layers.push_back({l.wqkv, l.out, ones, zeros, ones, zeros, l.fc11, l.fc12, l.fc2});
  }
  // Bench-side int8 weights, handed to the layers only when int8 runs.
  std::vector<gemm_i8::Int8Layer> int8_layers;
  auto with_int8 = [&]() -> ModelWeights {
    if (int8_layers.empty())
      for (const auto& l : store)
        int8_layers.push_back({pelnar::bench::quantize_weights(l.wqkv, 3 * d, d),
                               pelnar::bench::quantize_weights(l.out, d, d),
                               pelnar::bench::quantize_weights(l.fc11, inner, d),
                               pelnar::bench::quantize_weights(l.fc12, inner, d),
                               pelnar::bench::quantize_weights(l.fc2, d, inner)});
    ModelWeights q = w;
    for (size_t i = 0; i < q.layers.size(); ++i) q.layers[i].int8 = &int8_layers[i];
    return q;
  };
  const auto emb = random(vocab * d);
  const auto tt = random(2 * d);
  w.word_embeddings = emb;
  w.token_type_row = std::span<const float>(tt).subspan(0, d);
  w.emb_ln_weight = ones;
  w.emb_ln_bias = zeros;
  w.n_embd = d;
  w.n_head = heads;
  w.n_inner = inner;
  w.layer_norm_epsilon = 1e-12;
  w.rotary_emb_base = 1000.0;
  w.vocab_size = vocab;

  std::uniform_int_distribution<uint32_t> ids(0, vocab - 1);
  std::vector<std::vector<uint32_t>> batch(n_seq);
  for (auto& s : batch) {
    s.resize(seq_len);
    for (auto& id : s) id = ids(rng);
  }
  const double tokens = static_cast<double>(n_seq * seq_len);
  std::printf("encoder forward: %zu sequences x %zu tokens, 12 layers, hidden 768\n", n_seq, seq_len);
  // Multiply-adds of the five products per layer, two operations each.
  const double flops = 2.0 * tokens * static_cast<double>(layers) *
                       static_cast<double>(3 * d * d + d * d + 2 * inner * d + d * inner);

  std::unique_ptr<GpuGemm> gpu;
  // One pass with a back end, or the reason it cannot run.
  auto run = [&](const std::string& name) -> pelnar::Result<forward::Rows, std::string> {
    if (name == "fixed-order") return forward::forward_batch_with(w, batch, GemmBackend::FixedOrder);
    if (name == "blas") return forward::forward_batch_with(w, batch, GemmBackend::Blas);
    if (name == "int8") return forward::forward_batch_with(with_int8(), batch, GemmBackend::Int8);
    if (name == "gpu") {
      // The first Vulkan device (lavapipe where there is no GPU), weights
      // uploaded once. A retired back end is reported, not timed as BLAS.
      if (!gpu) {
        auto device = gpu::open_vulkan_device();
        if (!device.ok()) return pelnar::Err(device.error());
        auto g = GpuGemm::for_model(*device, w);
        if (!g.ok()) return pelnar::Err(g.error());
        gpu = std::move(g).value();
        std::printf("  (gpu: %s)\n", gpu->device().name().c_str());
      }
      auto out = forward::forward_batch_with(w, batch, GemmSelector(*gpu));
      if (auto fault = gpu->fault()) return pelnar::Err("retired: " + *fault);
      return out;
    }
    return pelnar::Err("unknown back end " + name + " (fixed-order, blas, int8, gpu)");
  };

  std::optional<forward::Rows> reference;
  std::stringstream names(chosen);
  for (std::string name; std::getline(names, name, ',');) {
    if (name.empty()) continue;
    double best = 1e300;
    uint64_t checksum = 0;
    std::string label = name;
    forward::Rows rows;
    bool failed = false;
    for (int r = 0; r < repeats && !failed; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto out = run(name);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!out.ok()) {
        std::printf("  %-17s %s\n", name.c_str(), out.error().c_str());
        failed = true;
        break;
      }
      best = std::min(best, secs);
      rows = std::move(out).value();
    }
    if (failed) continue;
    checksum = 1469598103934665603ull;
    for (const auto& row : rows)
      for (float v : row) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        checksum = (checksum ^ bits) * 1099511628211ull;
      }
    if (name == "int8") label = std::string(backend_name(GemmBackend::Int8));
    if (name == "fixed-order" && !reference) reference = rows;
    if (!reference) reference = run("fixed-order").value();
    double max_diff = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t c = 0; c < rows[i].size(); ++c)
        max_diff = std::max(max_diff, std::fabs(static_cast<double>(rows[i][c]) - (*reference)[i][c]));
    std::printf("  %-17s %10.0f tokens/s %7.1f GFLOP/s (best of %d: %.3fs)  rows %016llx  max |d| %.3g\n",
                label.c_str(), tokens / best, flops / best / 1e9, repeats, best,
                static_cast<unsigned long long>(checksum), max_diff);
  }

  // The same products alone (12 layers x 5 products over all the tokens),
  // which is what the back ends differ in.
  std::printf("products alone (%zu rows; int8 in GOPS):\n", n_seq * seq_len);
  const size_t T = n_seq * seq_len;
  const auto hid = random(T * d), inn = random(T * inner);
  std::vector<float> qkv(T * 3 * d), out(T * d), mid(T * inner);
  std::stringstream again(chosen);
  for (std::string name; std::getline(again, name, ',');) {
    GemmBackend b;
    if (name == "fixed-order") b = GemmBackend::FixedOrder;
    else if (name == "blas") b = GemmBackend::Blas;
    else if (name == "int8") b = GemmBackend::Int8;
    else continue;
    const ModelWeights mw = b == GemmBackend::Int8 ? with_int8() : w;
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& lw : mw.layers) {
        const gemm_i8::Int8Layer* q = lw.int8;
        bool ok = forward::gemm(b, hid, d, lw.wqkv, q ? &q->wqkv : nullptr, 3 * d, qkv).ok();
        ok = ok && forward::gemm(b, hid, d, lw.out_proj, q ? &q->out_proj : nullptr, d, out).ok();
        ok = ok && forward::gemm(b, hid, d, lw.fc11, q ? &q->fc11 : nullptr, inner, mid).ok();
        ok = ok && forward::gemm(b, hid, d, lw.fc12, q ? &q->fc12 : nullptr, inner, mid).ok();
        ok = ok && forward::gemm(b, inn, inner, lw.fc2, q ? &q->fc2 : nullptr, d, out).ok();
        if (!ok) {
          std::fprintf(stderr, "%s: product failed\n", name.c_str());
          return 1;
        }
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("  %-17s %7.1f GFLOP/s (best of %d: %.3fs)\n", std::string(backend_name(b)).c_str(),
                flops / best / 1e9, repeats, best);
  }
  return 0;
}
