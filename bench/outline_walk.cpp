// outline_walk: outline extraction speed over real source trees, with the
// built-in rules.
//
//   outline_walk [--max-files N] [DIR...]
//
// Without directories it walks Debian's Python 3.11 standard library and
// the tree-sitter runtime's C sources, at most N files (default 400) in
// path order. Every file is parsed first; the outline walk alone is timed.
// Prints per language: files, MB, MB/s and nodes per second of the walk,
// items, members and the time its rules took to compile at first use; then
// one synthetic one-line C file with many functions, whose speed must stay
// that of ordinary files (columns are never counted from the line start
// per entry); OUTLINE_WALK_DEFS sets its number of functions (default
// 20000).

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "outline/extractor.h"
#include "outline/walk.h"
#include "source_files.h"

namespace fs = std::filesystem;
using pelnar::language::SgLang;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t count_nodes(TSNode root) {
  TSTreeCursor c = ts_tree_cursor_new(root);
  uint64_t n = 1;
  while (true) {
    if (ts_tree_cursor_goto_first_child(&c)) {
      ++n;
      continue;
    }
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        ++n;
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return n;
      }
    }
  }
}

struct Totals {
  uint64_t files = 0, bytes = 0, nodes = 0, items = 0, members = 0;
  double walk_secs = 0, compile_secs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else roots.push_back(a);
  }
  if (roots.empty()) {
    roots = {"/usr/lib/python3.11", PELNAR_TS_RUNTIME_SRC};
  }
  auto env = pelnar::outline::OutlineExtractor::create();
  if (!env) {
    std::fprintf(stderr, "outline_walk: %s\n", env.error().c_str());
    return 1;
  }
  std::vector<pelnar::tools::SourceFile> files;
  for (const auto& r : roots) {
    std::vector<pelnar::tools::SourceFile> found;
    pelnar::tools::collect_source_files(r, found);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    files.insert(files.end(), found.begin(), found.begin() + std::min(found.size(), max_files));
  }

  std::map<std::string, Totals> by_lang;
  for (const auto& f : files) {
    Totals& t = by_lang[f.lang.display()];
    const pelnar::outline::CombinedExtractors* ex = nullptr;
    auto c0 = Clock::now();
    ex = env->extractor_set().get(f.lang);
    if (t.files == 0) t.compile_secs = seconds_since(c0);
    if (!ex) continue;
    std::string text = pelnar::tools::read_source(f.path);
    auto root = pelnar::core::Root::try_new(text, f.lang);
    if (!root) continue;
    t.nodes += count_nodes(root->root().raw());
    std::vector<pelnar::outline::SwallowRecovery> swallows;
    auto w0 = Clock::now();
    auto items = pelnar::outline::extract_with(*ex, root->root(), swallows);
    t.walk_secs += seconds_since(w0);
    if (!items) continue;
    t.files++;
    t.bytes += text.size();
    t.items += items->size();
    for (const auto& i : *items) t.members += i.members.size();
  }

  std::printf("%-12s %6s %8s %8s %12s %8s %8s %11s\n", "language", "files", "MB", "MB/s", "nodes/s", "items",
              "members", "compile ms");
  for (const auto& [name, t] : by_lang) {
    double mb = t.bytes / 1e6;
    std::printf("%-12s %6llu %8.2f %8.1f %12.0f %8llu %8llu %11.1f\n", name.c_str(),
                static_cast<unsigned long long>(t.files), mb, t.walk_secs > 0 ? mb / t.walk_secs : 0.0,
                t.walk_secs > 0 ? t.nodes / t.walk_secs : 0.0, static_cast<unsigned long long>(t.items),
                static_cast<unsigned long long>(t.members), t.compile_secs * 1e3);
  }

  // One line, many definitions.
  std::string line;
  const int defs = std::getenv("OUTLINE_WALK_DEFS") ? std::atoi(std::getenv("OUTLINE_WALK_DEFS")) : 20000;
  for (int i = 0; i < defs; ++i) line += "int f" + std::to_string(i) + "(void){return " + std::to_string(i) + ";}";
  line += "\n";
  const auto* c = env->extractor_set().get(pelnar::language::SupportLang::C);
  auto root = pelnar::core::Root::try_new(line, pelnar::language::SupportLang::C);
  if (c && root) {
    std::vector<pelnar::outline::SwallowRecovery> swallows;
    auto w0 = Clock::now();
    auto items = pelnar::outline::extract_with(*c, root->root(), swallows);
    double secs = seconds_since(w0);
    std::printf("one-line C file: %.2f MB, %zu items, %.1f MB/s\n", line.size() / 1e6, items ? items->size() : 0,
                line.size() / 1e6 / secs);
  }
  return 0;
}
