// extract_cpu: the per-file extraction's CPU against the parse's, on one
// thread, the way a build's worker runs them.
//
//   extract_cpu [--rounds N] [DIR...]   (default: Debian's Python 3.11
//                                         standard library, 3 rounds)
//
// Every file of a language the extraction handles is read first; then, per
// file, the parse in a tree arena as a worker's (thread CPU time) and
// everything a build does with the tree after it (thread CPU time): the
// node-table pass with its shape check, the outline, the reference walk and
// the signer, settling and the parts. The arena lays the tree out in the
// order it was made, which the walks over it read faster than a tree from
// the allocator.
// Each phase keeps its fastest round. Prints files, MB, both times and the
// extraction as a share of the parse: the part of a full build's stream
// that this extraction adds to the bare parse.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/node_table.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "outline/extract.h"
#include "outline/extractor.h"
#include "source_files.h"

using namespace pelnar;

namespace {
double thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else roots.push_back(a);
  }
  if (roots.empty()) roots.push_back("/usr/lib/python3.11");
  auto env = outline::OutlineExtractor::create();
  if (!env) {
    std::fprintf(stderr, "extract_cpu: %s\n", env.error().c_str());
    return 1;
  }
  std::vector<tools::SourceFile> files;
  for (const std::string& r : roots) tools::collect_source_files(r, files);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::erase_if(files, [&](const tools::SourceFile& f) { return !outline::can_extract(*env, f.lang); });
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (const tools::SourceFile& f : files) {
    texts.push_back(tools::read_source(f.path));
    bytes += texts.back().size();
  }
  double best_parse = 1e300, best_extract = 1e300;
  core::NodeTable table;
  for (int r = 0; r < rounds; ++r) {
    double parse = 0, extract = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      // The tree goes before the arena scope closes, as in a worker.
      core::TreeArenaScope arena_scope;
      core::TreeArenaParses arena_parses(true);
      const double t0 = thread_cpu();
      auto doc = core::Root::try_new(texts[i], files[i].lang);
      const double t1 = thread_cpu();
      parse += t1 - t0;
      if (!doc) continue;
      core::TreeShape untabled;
      const bool tabled = table.build_for_walks(doc->root().raw(), &untabled);
      const core::TreeShape shape = tabled ? table.shape() : untabled;
      if (shape.nodes != 0) {
        auto parts = outline::extract_parts(*env, files[i].lang, files[i].path, texts[i], *doc,
                                            tabled ? &table : nullptr);
        (void)parts;
      }
      table.clear(size_t{1} << 14);
      extract += thread_cpu() - t1;
    }
    best_parse = std::min(best_parse, parse);
    best_extract = std::min(best_extract, extract);
  }
  std::printf("files %zu (%.1f MB), fastest of %d rounds, one thread\n", files.size(), bytes / 1e6, rounds);
  std::printf("parse       %8.3f s CPU\n", best_parse);
  std::printf("extraction  %8.3f s CPU  (%.1f%% of the parse)\n", best_extract, 100.0 * best_extract / best_parse);
  return 0;
}
