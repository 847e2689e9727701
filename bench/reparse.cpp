// reparse: what an edit of a large C file costs with the tree cache and walk
// reuse, against doing everything again.
//
//   reparse [FILE.c...]
//       (default: the four largest grammar parser.c files of the dependency
//        cache, then a generated 8 MB C file)
//
// For each file it prints, in milliseconds: a plain parse and an incremental
// re-parse after a one-byte edit in a function body near the middle; a full
// extraction of the file and the re-extraction of the edited text through
// the process tree cache (walk reuse on); the snapshot's accounted bytes
// against the text's size; and, at the end, the longest time the cache's
// lock was held. Target: the re-extraction costs a small fraction of the
// full one (15 % or less), the snapshot stays far below the text's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "ingest/extracted.h"
#include "outline/extractor.h"
#include "tree_cache/tree_cache.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> largest_parsers(size_t count) {
  const char* env_dir = std::getenv("PELNAR_DEPS_CACHE");
  const char* home = std::getenv("HOME");
  const fs::path root = env_dir ? fs::path(env_dir) : fs::path(home ? home : "/root") / ".cache/pelnar/deps";
  std::vector<std::pair<uintmax_t, fs::path>> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().filename() == "parser.c") found.emplace_back(it->file_size(), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (size_t i = 0; i < found.size() && out.size() < count; ++i) out.push_back(found[i].second);
  return out;
}

std::string generated_c(size_t min_bytes) {
  std::string out = "#include <stdio.h>\nstruct node { int value; struct node *next; };\n\n";
  for (uint64_t n = 0; out.size() < min_bytes; ++n) {
    const std::string id = std::to_string(n);
    out += "static int fn_" + id + "(struct node *p, int k) {\n  int total = k + " + id +
           ";\n  if (p && p->next) total += p->next->value * 3;\n  return total;\n}\n\n";
  }
  return out;
}

// The text with one byte inserted at the start of the first function body
// at or after the middle ("{\n" followed by an indented line); the middle
// itself when there is none.
std::string edited(const std::string& text) {
  size_t at = text.find("{\n  ", text.size() / 2);
  at = at == std::string::npos ? text.size() / 2 : at + 2;
  std::string out = text;
  out.insert(at, " ");
  return out;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> inputs;  // (name, text)
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) inputs.emplace_back(argv[i], read_file(argv[i]));
  } else {
    for (const fs::path& p : largest_parsers(4)) inputs.emplace_back(p.parent_path().parent_path().filename().string() + "/parser.c", read_file(p));
    inputs.emplace_back("generated.c", generated_c(8u << 20));
  }
  auto env = outline::OutlineExtractor::create();
  if (!env.ok()) {
    std::fprintf(stderr, "extractor: %s\n", env.error().c_str());
    return 1;
  }
  tree_cache::Cache& cache = tree_cache::Cache::process();
  std::printf("%-36s %8s %9s %8s %9s %8s %7s %10s %10s\n", "file", "MB", "parse", "reparse", "extract",
              "re-ext", "ratio", "snapshot", "snap/text");
  int n = 0;
  for (const auto& [name, text] : inputs) {
    const std::string next = edited(text);
    const core::Lang lang = core::SupportLang::C;
    const double parse = best_of(3, [&] { (void)core::Root::try_new(text, lang); });
    auto old_root = core::Root::try_new(text, lang);
    if (!old_root) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), old_root.error().c_str());
      continue;
    }
    const double reparse =
        best_of(3, [&] { (void)core::Root::try_new_incremental_ranged(next, lang, old_root->as_previous()); });
    // A full extraction under a path the cache has never seen.
    const double full = best_of(2, [&] {
      (void)ingest::extract_product(*env, "/bench/full-" + std::to_string(n++) + ".c", next);
    });
    // The edited path: seen, cached, walked with its snapshot kept, then edited.
    const std::string path = "/bench/edit-" + std::to_string(n++) + ".c";
    const uint64_t used_before = cache.stats().used;
    for (int i = 0; i < 3; ++i) (void)ingest::extract_product(*env, path, text);
    const auto t0 = Clock::now();
    (void)ingest::extract_product(*env, path, next);
    const double re = ms_since(t0);
    const uint64_t used_after = cache.stats().used;
    const int64_t snapshot = static_cast<int64_t>(used_after) - static_cast<int64_t>(used_before) -
                             static_cast<int64_t>(next.size());
    std::printf("%-36s %8.2f %9.1f %8.1f %9.1f %8.1f %6.1f%% %10lld %9.1f%%\n", name.c_str(),
                static_cast<double>(text.size()) / 1e6, parse, reparse, full, re, 100.0 * re / full,
                static_cast<long long>(snapshot), 100.0 * static_cast<double>(snapshot) / text.size());
  }
  const auto stats = cache.stats();
  std::printf("cache: %zu entries, %llu bytes accounted, longest lock hold %.3f ms%s\n", stats.entries,
              static_cast<unsigned long long>(stats.used), stats.longest_hold_ns / 1e6,
              stats.broken ? " (broken)" : "");
  std::printf("targets: re-extraction <= 15%% of a full extraction; snapshot far below the text's size\n");
  return 0;
}
