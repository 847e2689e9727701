// Peak memory of large files: one file per MB of its text, and many on more threads.
//
//   large_file_memory [MB...] [--files N] [--each MB]   (default: 5 25; 48 of 2)
//   large_file_memory --step parse|extract|build MB
//                                    (one step in this process, for a heap
//                                    profiler such as heaptrack)
//
// For a generated Python file of ordinary functions of each size, each step
// runs in its own child process and reports the child's peak RSS beyond the
// process's resident size before the step, per MB of source: the bare parse
// (the tree), the parse plus the extraction of one file (tree, outline,
// references, product), and an index build of a tree holding only that file.
// The target: extraction costs no more than a small multiple of the file's
// size beyond its tree.
//
// Then a tree of many such files (--files N of --each MB, default 48 of
// 2 MB, each large enough to wait at the stream's tree gate, and enough of
// them for the stream to run side by side) built on 1, 2, 4 and 8 threads:
// each build's peak RSS beside the bound the gate keeps, the one-thread
// peak plus the gate's capacity, so that memory does not grow with the
// thread count beyond it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/tree_sitter.h"
#include "index/driver/build.h"
#include "ingest/extracted.h"
#include "ingest/tree_gate.h"
#include "language/support_lang.h"
#include "outline/extractor.h"

using namespace pelnar;
namespace fs = std::filesystem;

namespace {

// "A small multiple of its size beyond its tree".
constexpr double kTargetBeyondTree = 8.0;

std::string python_file(size_t bytes) {
  std::string t;
  t.reserve(bytes + 256);
  for (size_t i = 0; t.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    t += "def function_" + n + "(alpha, beta=None):\n    \"\"\"Adds things.\"\"\"\n    total = helper(alpha) + " + n +
         "\n    if beta:\n        total += beta.value\n    return total\n\n";
  }
  return t;
}

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `step` in a child; its peak RSS (KiB) above the RSS when it started.
long child_peak_kib(const std::function<void()>& step) {
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long base = rss_kib();
    step();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long extra = ru.ru_maxrss - base;
    (void)!write(fds[1], &extra, sizeof extra);
    _exit(0);
  }
  close(fds[1]);
  long extra = -1;
  (void)!read(fds[0], &extra, sizeof extra);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return extra;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--step") == 0) {
    auto ex = outline::OutlineExtractor::create();
    if (!ex) return 1;
    const std::string step = argv[2];
    const std::string text = python_file(std::strtoull(argv[3], nullptr, 10) << 20);
    const fs::path dir = fs::temp_directory_path() / ("large_file_memory." + std::to_string(getpid()));
    if (step == "parse") {
      auto r = core::Root::try_new(text, language::SupportLang::Python);
    } else if (step == "extract") {
      auto p = ingest::extract_product(ex.value(), "big.py", text);
    } else if (step == "build") {
      fs::create_directories(dir / "src");
      std::ofstream(dir / "src" / "big.py", std::ios::binary) << text;
      auto r = index::build_index((dir / "src").string(), (dir / "out").string());
      fs::remove_all(dir);
    } else {
      return 2;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%s: peak RSS %.1f MB\n", step.c_str(), ru.ru_maxrss / 1024.0);
    return 0;
  }
  std::vector<size_t> sizes;
  size_t files = 48, each = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--each") == 0 && i + 1 < argc) each = std::strtoull(argv[++i], nullptr, 10);
    else sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {5, 25};
  auto ex = outline::OutlineExtractor::create();
  if (!ex) return 1;
  // Python's rules are compiled on their first use: once here, so that the
  // children's figures hold what grows with the file, not that fixed cost.
  (void)ingest::extract_product(ex.value(), "warm.py", python_file(1));
  const fs::path dir = fs::temp_directory_path() / ("large_file_memory." + std::to_string(getpid()));
  std::printf("peak RSS beyond the start of each step, per MB of source (target: extraction within %.0fx\n"
              "the file's size beyond its tree, the parse's peak)\n",
              kTargetBeyondTree);
  std::printf("%6s %14s %14s %14s %16s %8s\n", "MB", "parse x", "extract x", "build x", "extract - parse", "target");
  for (size_t mb : sizes) {
    const std::string text = python_file(mb << 20);
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "big.py", std::ios::binary) << text;
    const double src_kib = static_cast<double>(text.size()) / 1024.0;
    const long parse = child_peak_kib([&] { auto r = core::Root::try_new(text, language::SupportLang::Python); });
    const long extract = child_peak_kib([&] {
      auto p = ingest::extract_product(ex.value(), (dir / "src" / "big.py").string(), text);
    });
    const long build = child_peak_kib([&] {
      auto r = index::build_index((dir / "src").string(), (dir / "out").string());
      if (!r) std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    });
    const double beyond = (extract - parse) / src_kib;
    std::printf("%6zu %14.1f %14.1f %14.1f %16.1f %5.0fx %s\n", mb, parse / src_kib, extract / src_kib,
                build / src_kib, beyond, kTargetBeyondTree, beyond <= kTargetBeyondTree ? "met" : "MISSED");
    std::fflush(stdout);
    fs::remove_all(dir);
  }

  // Several large files on more and more threads.
  if (files == 0 || each == 0) return 0;
  const std::string text = python_file(each << 20);
  fs::create_directories(dir / "src");
  for (size_t i = 0; i < files; ++i) std::ofstream(dir / "src" / ("big" + std::to_string(i) + ".py"), std::ios::binary) << text;
  const double capacity_mb = static_cast<double>(ingest::TreeGate::capacity_for(index::stream_budget_bytes())) / 1e6;
  std::printf("\n%zu files of %zu MB: peak RSS of a build beyond its start (target: at most the 1-thread peak\n"
              "plus the tree gate's capacity, %.0f MB)\n",
              files, each, capacity_mb);
  std::printf("%8s %12s %10s\n", "threads", "peak MB", "target");
  double one = 0;
  for (const char* threads : {"1", "2", "4", "8"}) {
    fs::remove_all(dir / "out");
    const long peak = child_peak_kib([&] {
      ::setenv("PELNAR_INDEX_THREADS", threads, 1);
      auto r = index::build_index((dir / "src").string(), (dir / "out").string());
      if (!r) std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    });
    const double peak_mb = static_cast<double>(peak) * 1024.0 / 1e6;
    if (one == 0) one = peak_mb;
    std::printf("%8s %12.1f %10s\n", threads, peak_mb, peak_mb <= one + capacity_mb ? "met" : "MISSED");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
