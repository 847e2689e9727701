// scoped_session: re-resolving one file of a built tree with the scoped
// session, against the link phase of the full build of the same tree.
//
//   scoped_session [--max-files N] [--cap C] [DIR...]
//       (default: the first 400 .py files of the standard library, then
//        the C++ and Python sources of this repository; --max-files 0
//        takes every file; --cap sets the decode cap, 256 by default)
//
// For each tree: the full build's time and its link phase (table build to
// resolve done, read from the phase trace), then the session over the file
// with the largest stored product: closure files decoded, outcome rows and
// the session's time (best of five). The session's cost follows its file
// and closure, not the tree.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "ingest/apply.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "ingest/scoped_session/session.h"
#include "kg/identity.h"
#include "kg/index_dir.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kgstore/kgstore.h"
#include "python_files.h"
#include "resolve/reach.h"

using namespace pelnar;
using bench::read_file;
using bench::since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The sources of this repository the benchmark indexes.
std::vector<fs::path> repo_files(const std::string& root, size_t max_files) {
  std::vector<fs::path> out;
  for (const char* sub : {"src", "tests", "bench", "tools"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(root) / sub, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".py" || ext == ".c"))
        out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > max_files) out.resize(max_files);
  return out;
}

// Seconds from the first "link: table build start" to "link: resolve done"
// in a phase trace.
std::optional<double> link_seconds(const std::string& trace) {
  auto stamp_of = [&](const std::string& text) -> std::optional<double> {
    const size_t at = trace.find("s] " + text);
    if (at == std::string::npos) return std::nullopt;
    const size_t open = trace.rfind("[phase ", at);
    if (open == std::string::npos) return std::nullopt;
    return std::strtod(trace.c_str() + open + 7, nullptr);
  };
  auto a = stamp_of("link: table build start");
  auto b = stamp_of("link: resolve done");
  if (!a || !b) return std::nullopt;
  return *b - *a;
}

class CountingSource final : public ingest::scoped::ProductSource {
 public:
  explicit CountingSource(const ingest::pack::PackReader& pack) : inner_(pack) {}
  std::optional<std::vector<uint8_t>> product(std::string_view path) const override {
    ++asked;
    return inner_.product(path);
  }
  mutable uint64_t asked = 0;

 private:
  ingest::scoped::PackProductSource inner_;
};

void run_tree(const std::string& label, const std::string& root, const std::vector<fs::path>& files,
              uint64_t cap) {
  char tmpl[] = "/tmp/pelnar-scoped-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string work = tmpl, src = work + "/src", out = work + "/out";
  for (const fs::path& f : files) {
    const fs::path to = fs::path(src) / fs::relative(f, root);
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << read_file(f);
  }

  // The full build, its phase trace captured from standard error.
  const std::string trace_path = work + "/trace.txt";
  ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int tfd = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(tfd, 2);
  const auto t0 = Clock::now();
  auto built = index::build_index(src, out);
  const double full_s = since(t0);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(tfd);
  ::unsetenv("PELNAR_PHASE_TRACE");
  if (!built.ok()) {
    std::printf("%s: build failed: %s\n", label.c_str(), built.error().message().c_str());
    fs::remove_all(work);
    return;
  }
  const auto link_s = link_seconds(read_file(trace_path));

  const std::string gen = kg::resolve_index_dir(out);
  const std::string canon = fs::canonical(src).string();
  auto graph = kgstore::load(out);
  auto map = kg::NodeIdMap::from_dir(gen);
  auto pack = ingest::pack::PackReader::open_rooted(gen, canon);
  auto reach = resolve::ReachGraph::decode(
      [&] {
        const std::string s = read_file(gen + "/reach.bin");
        return std::vector<uint8_t>(s.begin(), s.end());
      }());
  if (!graph.ok() || !map || !pack || !reach) {
    std::printf("%s: generation could not be loaded\n", label.c_str());
    fs::remove_all(work);
    return;
  }

  // The file with the largest stored product.
  std::string pick;
  size_t pick_bytes = 0;
  for (const fs::path& f : files) {
    const std::string p = canon + "/" + fs::relative(f, root).string();
    if (auto body = pack->get(p); body && body->size() > pick_bytes) {
      pick = p;
      pick_bytes = body->size();
    }
  }
  auto body = pack->get(pick);
  const std::vector<uint8_t> bytes(body->begin(), body->end());
  auto view = ingest::product::decode_product_view(bytes);
  auto owned = ingest::product::decode_product(bytes);
  if (!view.ok() || !owned.ok()) return;
  std::vector<uint64_t> layout;
  {
    resolve::Interner scratch;
    kg::KgWriter w = kg::KgWriter::new_in_memory();
    std::vector<resolve::Reference> refs;
    for (const kg::EntitySpan& s :
         ingest::apply_product_with_args(scratch, pick, std::move(owned).value(), w, refs, nullptr))
      layout.push_back(s.row);
  }
  const std::string rel = pick.substr(canon.size() + 1);
  const std::vector<ingest::scoped::ScopedFileInput> inputs = {
      {pick, &view.value(), layout, kg::FileKey::of(rel)}};

  double best = 1e30;
  uint64_t decoded = 0, edges = 0, evidence = 0;
  std::string failure;
  for (int round = 0; round < 5; ++round) {
    resolve::Interner interner;
    CountingSource source(*pack);
    const auto s0 = Clock::now();
    auto r = ingest::scoped::scoped_resolve_files(interner, graph.value(), *map, resolve::Resolver{}, source, inputs,
                                                  cap, &*reach);
    best = std::min(best, since(s0));
    decoded = source.asked;
    if (!r.ok()) {
      failure = r.error().message();
      break;
    }
    edges = r.value()[0].edges.size();
    evidence = r.value()[0].evidence.size();
  }

  std::printf("%s: %zu files, %llu nodes\n", label.c_str(), files.size(),
              static_cast<unsigned long long>(built.value().nodes));
  std::printf("  full build          %8.3f s\n", full_s);
  if (link_s) std::printf("  link phase          %8.3f s\n", *link_s);
  std::printf("  session file        %s (%zu product bytes, %zu references)\n", rel.c_str(), pick_bytes,
              view.value().refs.size());
  if (!failure.empty()) {
    std::printf("  session declined    %s\n", failure.c_str());
  } else {
    std::printf("  closure decoded     %llu files (cap %llu)\n", static_cast<unsigned long long>(decoded),
                static_cast<unsigned long long>(cap));
    std::printf("  outcome             %llu edges, %llu evidence rows\n", static_cast<unsigned long long>(edges),
                static_cast<unsigned long long>(evidence));
    std::printf("  session             %8.3f ms (best of 5)\n", best * 1e3);
    if (link_s && *link_s > 0) std::printf("  session / link      %8.4f\n", best / *link_s);
  }
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400;
  uint64_t cap = 256;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--cap" && i + 1 < argc) cap = std::strtoull(argv[++i], nullptr, 10);
    else roots.push_back(a);
  }
  if (max_files == 0) max_files = SIZE_MAX;
  if (roots.empty()) {
    run_tree("python standard library", PELNAR_PY_STDLIB, bench::python_files(PELNAR_PY_STDLIB, max_files), cap);
    run_tree("this repository", PELNAR_SOURCE_DIR, repo_files(PELNAR_SOURCE_DIR, max_files), cap);
  } else {
    for (const std::string& r : roots) run_tree(r, r, bench::python_files(r, max_files), cap);
  }
  return 0;
}
