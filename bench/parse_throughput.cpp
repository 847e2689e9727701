// parse_throughput: raw parsing speed per language, in MB/s.
//
//   parse_throughput [--threads N] [--min-bytes B] [--max-file-bytes M] DIR...
//
// Files are grouped by language; each group is parsed (repeated until at
// least B bytes, default 8 MB, went through) by N threads sharing one work
// counter, each thread keeping its own parser. The runtime's allocation
// caches follow TS_CHILDREN_CACHE_CAP / TS_LEAF_CACHE_CAP /
// TS_STACK_NODE_POOL, so run it once with defaults and once with those set
// to 0 to see what the caches buy (bench/parse_throughput.sh does both).
// Files above M bytes (default 2 MB: generated parser tables and the like)
// are left out, and so are hidden directories.

#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "language/sg_lang.h"
#include "source_files.h"

namespace fs = std::filesystem;
using pelnar::language::SgLang;

int main(int argc, char** argv) {
  unsigned threads = 1;
  uint64_t min_bytes = 8'000'000;
  uint64_t max_file_bytes = 2'000'000;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--min-bytes" && i + 1 < argc) min_bytes = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--max-file-bytes" && i + 1 < argc) max_file_bytes = std::strtoull(argv[++i], nullptr, 10);
    else roots.push_back(a);
  }
  std::map<std::string, std::pair<SgLang, std::vector<std::string>>> groups;
  std::vector<pelnar::tools::SourceFile> files;
  for (const auto& r : roots) pelnar::tools::collect_source_files(r, files);
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f.path, ec);
    if (ec || size > max_file_bytes) continue;
    auto& g = groups.try_emplace(f.lang.display(), f.lang, std::vector<std::string>{}).first->second;
    g.second.push_back(pelnar::tools::read_source(f.path));
  }
  std::printf("%-12s %7s %10s %9s\n", "language", "files", "MB", "MB/s");
  double all_bytes = 0, all_secs = 0;
  for (auto& [name, group] : groups) {
    const auto& [lang, texts] = group;
    uint64_t corpus = 0;
    for (const auto& t : texts) corpus += t.size();
    if (corpus == 0) continue;
    size_t rounds = static_cast<size_t>((min_bytes + corpus - 1) / corpus);
    size_t total = rounds * texts.size();
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> bytes{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        TSParser* p = ts_parser_new();
        const TSLanguage* g = lang.get_ts_language();
        ts_parser_set_language(p, g);
        uint64_t local = 0;
        for (size_t i; (i = next.fetch_add(1)) < total;) {
          const std::string& text = texts[i % texts.size()];
          TSTree* tree = ts_parser_parse_string(p, nullptr, text.data(), static_cast<uint32_t>(text.size()));
          ts_tree_delete(tree);
          local += text.size();
        }
        bytes += local;
        ts_language_delete(g);
        ts_parser_delete(p);
      });
    }
    for (auto& t : pool) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    all_bytes += static_cast<double>(bytes.load());
    all_secs += secs;
    std::printf("%-12s %7zu %10.2f %9.1f\n", name.c_str(), texts.size(), corpus / 1e6,
                bytes.load() / 1e6 / std::max(secs, 1e-9));
  }
  std::printf("%-12s %7s %10s %9.1f\n", "overall", "", "", all_bytes / 1e6 / std::max(all_secs, 1e-9));
  return 0;
}
