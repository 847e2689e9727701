// find_all_bench: pattern search speed over real files, in nodes visited per
// second, to compare with other structural matchers on the same inputs.
//
//   find_all_bench [--repeat N] LANG PATTERN FILE...
//
// Each file is parsed once; then `find_all` with the pattern runs over every
// file N times (default 20). Reports files, bytes, nodes per pass, matches
// per pass, and nodes visited per second (every node of the tree counts as
// visited, including those the potential-kind filter skips).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/pattern.h"
#include "core/tree_sitter.h"

using namespace pelnar::core;

int main(int argc, char** argv) {
  int repeat = 20;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--repeat") {
    repeat = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 3) {
    std::fprintf(stderr, "usage: find_all_bench [--repeat N] LANG PATTERN FILE...\n");
    return 2;
  }
  auto lang = SgLang::from_str(argv[i]);
  if (!lang) {
    std::fprintf(stderr, "unknown language: %s\n", argv[i]);
    return 2;
  }
  auto pattern = Pattern::try_new(argv[i + 1], *lang);
  if (!pattern) {
    std::fprintf(stderr, "%s\n", pattern.error().message().c_str());
    return 2;
  }
  std::vector<Root> roots;
  size_t bytes = 0;
  for (int f = i + 2; f < argc; ++f) {
    std::ifstream in(argv[f], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto root = Root::try_new(ss.str(), *lang);
    if (!root) {
      std::fprintf(stderr, "%s: %s\n", argv[f], root.error().c_str());
      continue;
    }
    bytes += root->src().size();
    roots.push_back(std::move(root).value());
  }
  size_t nodes = 0;
  for (const Root& r : roots)
    for (auto& n : r.root().dfs()) nodes += (void(n), 1);

  size_t matches = 0;
  auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < repeat; ++rep)
    for (const Root& r : roots)
      for (auto& m : r.root().find_all(*pattern)) matches += (void(m), 1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("files %zu  bytes %zu  nodes/pass %zu  matches/pass %zu  passes %d\n", roots.size(),
              bytes, nodes, repeat > 0 ? matches / repeat : 0, repeat);
  std::printf("time %.3f s  nodes visited/s %.0f  MB/s %.1f\n", secs,
              secs > 0 ? nodes * double(repeat) / secs : 0.0,
              secs > 0 ? bytes * double(repeat) / secs / 1e6 : 0.0);
  return 0;
}
