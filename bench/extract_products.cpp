// extract_products: per-file extraction of real sources into products.
//
//   extract_products [--max-files N] [--threads T] DIR...
//       (default: 300 files of the Python standard library and of this
//        repository's src/; --max-files 0 takes every file)
//
// Runs the owned sink (extract_product) and the encoding sink
// (extract_product_encoded) over the same files, on one thread and on T
// threads (default: all cores), and prints files/s and MB/s of each. Then
// decodes every encoded product in place (decode_product_view) and prints
// GB/s with the allocations per decode next to the row arrays the view has
// (a view decode allocates only its row arrays).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ingest/extracted.h"
#include "ingest/product.h"
#include "outline/extractor.h"
#include "source_files.h"
#include "util/utf8.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Input {
  std::string path;
  std::string text;
};

template <class F>
double run_threads(size_t threads, size_t n, F&& per_file) {
  std::atomic<size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i; (i = next.fetch_add(1)) < n;) per_file(t, i);
    });
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 300;
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--threads" && i + 1 < argc) threads = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else roots.push_back(a);
  }
  if (max_files == 0) max_files = SIZE_MAX;
  if (roots.empty()) {
    roots.push_back(PELNAR_PY_STDLIB);
    roots.push_back(std::string(PELNAR_SOURCE_DIR) + "/src");
  }
  auto env_r = outline::OutlineExtractor::create();
  if (!env_r) {
    std::fprintf(stderr, "environment: %s\n", env_r.error().c_str());
    return 1;
  }
  const outline::OutlineExtractor& env = env_r.value();

  std::vector<std::vector<tools::SourceFile>> per_root(roots.size());
  for (size_t r = 0; r < roots.size(); ++r) tools::collect_source_files(roots[r], per_root[r]);
  // Alternate between the roots' files so a small run sees all of them.
  std::vector<tools::SourceFile> found;
  for (size_t k = 0;; ++k) {
    bool any = false;
    for (const auto& files : per_root)
      if (k < files.size()) {
        found.push_back(files[k]);
        any = true;
      }
    if (!any) break;
  }
  std::vector<Input> inputs;
  uint64_t total_bytes = 0;
  for (const auto& f : found) {
    if (inputs.size() >= max_files) break;
    std::string text = tools::read_source(f.path);
    if (text.size() > 4'000'000 || !utf8::valid(text)) continue;
    total_bytes += text.size();
    inputs.push_back({f.path, std::move(text)});
  }
  const size_t n = inputs.size();
  const double mb = double(total_bytes) / 1e6;
  std::printf("%zu files, %.1f MB, threads 1 and %zu\n", n, mb, threads);

  std::vector<ingest::product::Bytes> encoded(n);
  for (size_t t : {size_t{1}, threads}) {
    std::atomic<size_t> products{0};
    double owned_s = run_threads(t, n, [&](size_t, size_t i) {
      auto p = ingest::extract_product(env, inputs[i].path, inputs[i].text);
      if (p) products.fetch_add(1);
    });
    std::atomic<size_t> enc{0};
    double enc_s = run_threads(t, n, [&](size_t, size_t i) {
      encoded[i].clear();
      auto s = ingest::extract_product_encoded(env, inputs[i].path, inputs[i].text,
                                               {inputs[i].text.size(), 0}, encoded[i]);
      if (s) enc.fetch_add(1);
    });
    std::printf("threads %2zu  owned sink:    %8.1f files/s %7.2f MB/s (%zu products)\n", t, n / owned_s,
                mb / owned_s, products.load());
    std::printf("threads %2zu  encoding sink: %8.1f files/s %7.2f MB/s (%zu products)\n", t, n / enc_s, mb / enc_s,
                enc.load());
  }

  uint64_t product_bytes = 0, rows = 0, allocs = 0, decodes = 0;
  const int rounds = 5;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& b : encoded) {
      if (b.empty()) continue;
      uint64_t before = g_allocs.load(std::memory_order_relaxed);
      auto v = ingest::product::decode_product_view(b);
      allocs += g_allocs.load(std::memory_order_relaxed) - before;
      if (!v) {
        std::fprintf(stderr, "decode failed: %s\n", v.error().message().c_str());
        return 1;
      }
      product_bytes += b.size();
      ++decodes;
      // Row arrays: one per non-empty list, one per item with members, one
      // per non-empty parameter row.
      const auto& pv = v.value();
      rows += !pv.error_spans.empty() + !pv.swallows.empty() + !pv.items.empty() + !pv.refs.empty() +
              !pv.params.empty() + !pv.returns.empty() + !pv.signatures.empty() + !pv.requests.empty();
      for (const auto& it : pv.items) rows += !it.members.empty();
      for (const auto& p : pv.params) rows += !p.params.empty();
    }
  }
  double dec_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("decode_product_view: %.2f GB/s over %llu products (%.1f KB each), %.2f allocations per decode, "
              "%.2f row arrays per decode\n",
              product_bytes / dec_s / 1e9, (unsigned long long)decodes,
              decodes ? product_bytes / 1024.0 / decodes : 0.0, decodes ? double(allocs) / decodes : 0.0,
              decodes ? double(rows) / decodes : 0.0);
  return 0;
}
