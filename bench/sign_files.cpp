// The cost of signing during the walk: parses every Python file under a
// directory (default /usr/lib/python3.11) and walks each tree in pre-order,
// once without and once with a Signer fed every node (spans: the file's
// function definitions). Prints both times, the signer's overhead against
// parse + walk, and the C++ allocations the signer made per file and per
// node. Each pass runs `rounds` times (default 3) and keeps the fastest.
//
//   sign_files [directory] [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/tree_sitter.h"
#include "language/support_lang.h"
#include "similar/signer.h"

using namespace pelnar;
namespace fs = std::filesystem;

// Constant-initialized, so it is ready for allocations made by other static initializers before
// main.
static std::atomic<uint64_t> g_allocations{0};

// Replaces the global operator new for the whole program. The default array form calls it too and
// is counted, but direct malloc calls, as C code makes, are not.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc and must go back through free. The
// compiler may call the plain or the sized form, so both are replaced.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// The text and spans are loaded once in main, so the timed passes read nothing from disk.
struct File {
  std::string text;
  std::vector<similar::DefinitionSpan> spans;
};

struct PassFigures {
  double seconds = 0;
  uint64_t nodes = 0;
  uint64_t sketches = 0;
  uint64_t allocations = 0;
};

// Parses each file afresh in both modes, so parse and walk cost the same on either side and the
// difference between two passes is the signer's work. The allocation count covers the whole pass,
// parsing included.
static PassFigures run_pass(const std::vector<File>& files, bool sign) {
  PassFigures f;
  const uint64_t alloc0 = g_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (const File& file : files) {
    auto root = core::Root::try_new(file.text, language::SupportLang::Python);
    if (!root.ok()) continue;
    // A file without function definitions takes the plain walk even in a signing pass.
    if (sign && !file.spans.empty()) {
      similar::Signer signer(0x5157A11EDULL, file.spans);
      auto walk = root.value().root().dfs();
      while (auto n = walk.next()) {
        signer.visit(*n);
        ++f.nodes;
      }
      // finish is called on an rvalue and uses up the signer, which is why each file gets its own.
      f.sketches += std::move(signer).finish().size();
    } else {
      auto walk = root.value().root().dfs();
      while (auto n = walk.next()) {
        f.nodes += n->kind_id() != 0xFFFF;  // touch the node as the signer would
      }
    }
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.allocations = g_allocations.load() - alloc0;
  return f;
}

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/usr/lib/python3.11";
  // atoi returns 0 for text that is not a number; at least one round always runs.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<File> files;
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    File f{ss.str(), {}};
    auto root = core::Root::try_new(f.text, language::SupportLang::Python);
    if (!root.ok()) continue;  // not UTF-8, and the like
    auto walk = root.value().root().dfs();
    while (auto n = walk.next()) {
      if (n->kind() == "function_definition") {
        // Ids start at 1 and follow the pre-order walk, so an outer function has a lower id than
        // one nested in it.
        f.spans.push_back({n->range().start, n->range().end, static_cast<uint32_t>(f.spans.size() + 1)});
      }
    }
    bytes += f.text.size();
    files.push_back(std::move(f));
  }
  // Stopping here also keeps the per-file figure below from dividing by zero.
  if (files.empty()) {
    std::fprintf(stderr, "no Python files under %s\n", dir.c_str());
    return 1;
  }
  uint64_t spans = 0;
  for (const auto& f : files) spans += f.spans.size();
  PassFigures plain, signed_pass;
  // The huge start value lets the first round replace both records.
  plain.seconds = signed_pass.seconds = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Plain and signing passes alternate, so a slow drift of the machine touches both. The whole
    // record of the fastest round is kept, so its allocations belong to its time.
    auto a = run_pass(files, false);
    auto b = run_pass(files, true);
    if (a.seconds < plain.seconds) plain = a;
    if (b.seconds < signed_pass.seconds) signed_pass = b;
  }
  // Subtracting the plain pass removes the allocations of parsing and walking. The values are
  // converted first because an unsigned difference below zero would wrap.
  const double extra_allocs = static_cast<double>(signed_pass.allocations) - static_cast<double>(plain.allocations);
  std::printf("files             %zu (%.1f MB, %llu function spans)\n", files.size(), bytes / 1e6,
              static_cast<unsigned long long>(spans));
  std::printf("nodes             %llu\n", static_cast<unsigned long long>(signed_pass.nodes));
  std::printf("sketches          %llu\n", static_cast<unsigned long long>(signed_pass.sketches));
  std::printf("parse + walk      %.3f s\n", plain.seconds);
  std::printf("with signer       %.3f s\n", signed_pass.seconds);
  // For example, 2.0 s plain and 2.1 s signed print 5.0 %.
  std::printf("overhead          %.1f %%\n", 100.0 * (signed_pass.seconds - plain.seconds) / plain.seconds);
  std::printf("signer allocs     %.0f (%.2f per file, %.5f per node)\n", extra_allocs,
              extra_allocs / static_cast<double>(files.size()),
              extra_allocs / static_cast<double>(std::max<uint64_t>(signed_pass.nodes, 1)));
  return 0;
}
