// Manifest scan throughput by walker thread count: files per second over
// one or more trees (default: the Python standard library and this
// repository). Usage: manifest_scan [root...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ingest/manifest.h"

using namespace pelnar;

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) {
    roots = {PELNAR_PY_STDLIB, PELNAR_SOURCE_DIR};
  }
  const ingest::LangFilter all = [](language::SgLang) { return true; };
  for (const auto& root : roots) {
    // One untimed pass warms the directory cache.
    auto warm = ingest::Manifest::scan(root, all, 16);
    if (!warm) {
      std::fprintf(stderr, "%s: %s\n", root.c_str(), warm.error().message().c_str());
      return 1;
    }
    std::printf("%s: %zu files\n", root.c_str(), warm->files.size());
    double base = 0;
    for (size_t threads : {1, 2, 4, 8, 16}) {
      double best = 1e30;
      for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = ingest::Manifest::scan(root, all, threads);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!m) return 1;
        best = std::min(best, s);
      }
      double rate = warm->files.size() / best;
      if (threads == 1) base = rate;
      std::printf("  threads %2zu: %8.1f ms  %10.0f files/s  speed-up %.2f\n", threads, best * 1e3, rate,
                  rate / base);
    }
  }
  return 0;
}
