// Peak memory of large files: one file per MB of its text, and many on more threads.
//
//   large_file_memory [MB[js]...] [--files N] [--each MB]
//                                    (default: 5 25 20js; 48 of 2)
//   large_file_memory --step parse|extract|build MB[js]
//                                    (one step in this process, for a heap
//                                    profiler such as heaptrack)
//
// For a generated file of each size (Python of ordinary functions, or with
// "js" one line of minified-style JavaScript), each step
// runs in its own child process and reports the child's peak RSS beyond the
// process's resident size before the step, per MB of source: the bare parse
// (the tree), the parse plus the extraction of one file (tree, outline,
// references, product), and an index build of a tree holding only that file.
// The target: extraction costs no more than a small multiple of the file's
// size beyond its tree. Last on each row, the build's whole peak RSS (the
// process's start included) per MB, beside the figures measured before
// (25 MB Python: 86x, 20 MB one-line JavaScript: 130x).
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

// One line of minified-style JavaScript of about `bytes` bytes.
std::string minified_js_file(size_t bytes) {
  std::string t;
  t.reserve(bytes + 256);
  for (size_t i = 0; t.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    t += "var a" + n + "=function(b,c){if(b>c){return b.x+c[" + std::to_string(i % 97) + "]}else{return f" +
         std::to_string(i % 13) + "(b,\"s" + n + "\",{k:c,v:[1,2,3]})}};";
  }
  return t;
}

// A generated file: Python of ordinary functions, or one-line JavaScript.
struct Generated {
  const char* name;
  std::string (*text)(size_t bytes);
};
constexpr Generated kPython{"big.py", python_file};
constexpr Generated kMinifiedJs{"big.min.js", minified_js_file};

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `step` in a child; its peak RSS (KiB) above the RSS when it started,
// and in `whole` (when given) the child's whole peak.
long child_peak_kib(const std::function<void()>& step, long* whole = nullptr) {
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
    long extra[2] = {ru.ru_maxrss - base, ru.ru_maxrss};
    (void)!write(fds[1], extra, sizeof extra);
    _exit(0);
  }
  close(fds[1]);
  long extra[2] = {-1, -1};
  (void)!read(fds[0], extra, sizeof extra);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (whole) *whole = extra[1];
  return extra[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--step") == 0) {
    auto ex = outline::OutlineExtractor::create();
    if (!ex) return 1;
    const std::string step = argv[2];
    const Generated& kind = std::strstr(argv[3], "js") ? kMinifiedJs : kPython;
    const std::string text = kind.text(std::strtoull(argv[3], nullptr, 10) << 20);
    const fs::path dir = fs::temp_directory_path() / ("large_file_memory." + std::to_string(getpid()));
    if (step == "parse") {
      auto r = core::Root::try_new(text, std::strstr(argv[3], "js") ? language::SupportLang::JavaScript
                                                                    : language::SupportLang::Python);
    } else if (step == "extract") {
      auto p = ingest::extract_product(ex.value(), kind.name, text);
    } else if (step == "build") {
      fs::create_directories(dir / "src");
      std::ofstream(dir / "src" / kind.name, std::ios::binary) << text;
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
  std::vector<std::string> sizes;
  size_t files = 48, each = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--each") == 0 && i + 1 < argc) each = std::strtoull(argv[++i], nullptr, 10);
    else sizes.push_back(argv[i]);
  }
  if (sizes.empty()) sizes = {"5", "25", "20js"};
  auto ex = outline::OutlineExtractor::create();
  if (!ex) return 1;
  // The rules are compiled on their first use: once here, so that the
  // children's figures hold what grows with the file, not that fixed cost.
  (void)ingest::extract_product(ex.value(), "warm.py", python_file(1));
  (void)ingest::extract_product(ex.value(), "warm.js", minified_js_file(1));
  const fs::path dir = fs::temp_directory_path() / ("large_file_memory." + std::to_string(getpid()));
  std::printf("peak RSS beyond the start of each step, per MB of source (target: extraction within %.0fx\n"
              "the file's size beyond its tree, the parse's peak); then the build's whole peak RSS per MB\n"
              "(the process's start included), beside what it was (25 MB Python: 86x, 20 MB JavaScript: 130x)\n",
              kTargetBeyondTree);
  std::printf("%8s %10s %10s %10s %16s %8s %14s\n", "MB", "parse x", "extract x", "build x", "extract - parse",
              "target", "build peak x");
  for (const std::string& size : sizes) {
    const Generated& kind = size.find("js") != std::string::npos ? kMinifiedJs : kPython;
    const size_t mb = std::strtoull(size.c_str(), nullptr, 10);
    const std::string text = kind.text(mb << 20);
    const language::SupportLang lang =
        &kind == &kMinifiedJs ? language::SupportLang::JavaScript : language::SupportLang::Python;
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / kind.name, std::ios::binary) << text;
    const double src_kib = static_cast<double>(text.size()) / 1024.0;
    const long parse = child_peak_kib([&] { auto r = core::Root::try_new(text, lang); });
    const long extract = child_peak_kib([&] {
      auto p = ingest::extract_product(ex.value(), (dir / "src" / kind.name).string(), text);
    });
    long whole = 0;
    const long build = child_peak_kib([&] {
      auto r = index::build_index((dir / "src").string(), (dir / "out").string());
      if (!r) std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    }, &whole);
    const double beyond = (extract - parse) / src_kib;
    std::printf("%5zu %-2s %10.1f %10.1f %10.1f %16.1f %5.0fx %s %10.1f\n", mb, &kind == &kMinifiedJs ? "js" : "py",
                parse / src_kib, extract / src_kib, build / src_kib, beyond, kTargetBeyondTree,
                beyond <= kTargetBeyondTree ? "met" : "MISSED", whole / src_kib);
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
