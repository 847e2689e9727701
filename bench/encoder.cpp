// Forward-pass throughput of the code encoder at the real model's shape
// (12 layers, hidden 768, 12 heads, inner 3072, random weights) on all cores:
// tokens per second of the fixed-order back end against the BLAS back end.
//
//   bench_encoder [sequences=32] [tokens_per_sequence=128] [repeats=3]
//
// Each line ends with a checksum of the output rows' bits, so a change to a
// kernel can be checked to leave the fixed-order results untouched.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/forward.h"

using namespace pelnar::encoder;

int main(int argc, char** argv) {
  const size_t n_seq = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const size_t seq_len = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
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
  for (GemmBackend b : {GemmBackend::FixedOrder, GemmBackend::Blas}) {
    double best = 1e300;
    uint64_t checksum = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto out = forward::forward_batch_with(w, batch, b);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!out.ok()) {
        std::fprintf(stderr, "%s\n", out.error().c_str());
        return 1;
      }
      best = std::min(best, secs);
      checksum = 1469598103934665603ull;
      for (const auto& row : *out)
        for (float v : row) {
          uint32_t bits;
          std::memcpy(&bits, &v, 4);
          checksum = (checksum ^ bits) * 1099511628211ull;
        }
    }
    std::printf("  %-17s %10.0f tokens/s  (best of %d: %.3fs)  rows %016llx\n",
                std::string(backend_name(b)).c_str(), tokens / best, repeats, best,
                static_cast<unsigned long long>(checksum));
  }
  return 0;
}
