// ref_walk: the reference walk over real sources, against the parse itself.
//
//   ref_walk [--max-files N] DIR...   (default: the Python standard library
//                                      and this repository's src/)
//
// Every file of a language with a reference spec is parsed, then walked with
// its type facts and one entity span covering the whole file (so every site
// is recorded), and the pending list is settled. Prints files, MB, records
// per second of walk time and the walk time as a share of the parse time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "references/builtin_specs.h"
#include "references/walk.h"
#include "source_files.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t max_files = 100000;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else roots.push_back(a);
  }
  if (roots.empty()) {
    roots.push_back("/usr/lib/python3.11");
    roots.push_back(std::string(PELNAR_SOURCE_DIR) + "/src");
  }
  std::vector<tools::SourceFile> files;
  for (const auto& r : roots) tools::collect_source_files(r, files);

  size_t nfiles = 0;
  uint64_t bytes = 0, refs = 0, bindings = 0, requests = 0;
  double parse_secs = 0, walk_secs = 0;
  for (const auto& f : files) {
    if (nfiles >= max_files) break;
    const references::ResolvedRefSpec* spec = references::resolved_ref_spec(f.lang);
    if (spec == nullptr) continue;
    std::string text = tools::read_source(f.path);
    if (text.size() > 2'000'000) continue;
    auto t0 = Clock::now();
    auto root = core::Root::try_new(text, f.lang);
    auto t1 = Clock::now();
    if (!root.ok()) continue;
    std::vector<references::EntitySpan> spans = {{0, uint32_t(text.size()), 0}};
    std::vector<util::EntityIdentity> ids = {util::EntityIdentity::qualified("file")};
    references::RefWalk walk;
    std::vector<references::RawBinding> binds;
    std::vector<references::RawRequest> reqs;
    std::vector<references::RawRef> out;
    references::walk_reference_tree(root.value().root(), std::nullopt, *spec, references::resolved_typefacts(f.lang),
                                    spans, ids, walk, binds, reqs, nullptr);
    references::finalize_references(std::move(walk), out);
    auto t2 = Clock::now();
    parse_secs += std::chrono::duration<double>(t1 - t0).count();
    walk_secs += std::chrono::duration<double>(t2 - t1).count();
    ++nfiles;
    bytes += text.size();
    refs += out.size();
    bindings += binds.size();
    requests += reqs.size();
  }
  double mb = bytes / 1e6;
  std::printf("files=%zu MB=%.1f parse=%.3fs walk=%.3fs walk/parse=%.1f%% walk MB/s=%.1f\n", nfiles, mb, parse_secs,
              walk_secs, parse_secs > 0 ? 100.0 * walk_secs / parse_secs : 0.0, walk_secs > 0 ? mb / walk_secs : 0.0);
  std::printf("references=%llu (%.0f/s) bindings=%llu (%.0f/s) requests=%llu (%.0f/s)\n",
              (unsigned long long)refs, walk_secs > 0 ? refs / walk_secs : 0.0, (unsigned long long)bindings,
              walk_secs > 0 ? bindings / walk_secs : 0.0, (unsigned long long)requests,
              walk_secs > 0 ? requests / walk_secs : 0.0);
  return 0;
}
