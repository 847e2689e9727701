// Peak memory of one large file, per MB of its text.
//
//   large_file_memory [MB...]        (default: 5 25)
//
// For a generated Python file of ordinary functions of each size, each step
// runs in its own child process and reports the child's peak RSS beyond the
// process's resident size before the step, per MB of source: the bare parse
// (the tree), the parse plus the extraction of one file (tree, outline,
// references, product), and an index build of a tree holding only that file.
// The target: extraction costs no more than a small multiple of the file's
// size beyond its tree.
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
#include "language/support_lang.h"
#include "outline/extractor.h"

using namespace pelnar;
namespace fs = std::filesystem;

namespace {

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
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {5, 25};
  auto ex = outline::OutlineExtractor::create();
  if (!ex) return 1;
  const fs::path dir = fs::temp_directory_path() / ("large_file_memory." + std::to_string(getpid()));
  std::printf("peak RSS beyond the start of each step, per MB of source (target: extraction within a small\n"
              "multiple of the file's size beyond its tree)\n");
  std::printf("%6s %14s %14s %14s %16s\n", "MB", "parse x", "extract x", "build x", "extract - parse");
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
    std::printf("%6zu %14.1f %14.1f %14.1f %16.1f\n", mb, parse / src_kib, extract / src_kib, build / src_kib,
                (extract - parse) / src_kib);
    std::fflush(stdout);
    fs::remove_all(dir);
  }
  return 0;
}
