// compose_build: the build ladder's compose rungs on a copy of the Python
// standard library. Builds the tree once, then applies one edit kind at a
// time to one file and rebuilds, printing the rung that ran, the wall time,
// the files parsed and the bytes written into the new generation (files
// that are not hard links to the prior generation), against a full rebuild
// of the same tree into a fresh directory.
//
//   compose_build [--max-files N] [--file-index I] [DIR]   (default 1000 files)
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/build/build.h"
#include "index/compose/defs_changed.h"
#include "index/compose/respan.h"
#include "kg/index_dir.h"
#include "python_files.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write(const std::string& path, const std::string& text, long mtime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::set<std::pair<dev_t, ino_t>> inodes(const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
  }
  return out;
}

// Bytes of the regular files of `gen` that are not links to a file of `prior`.
uint64_t bytes_written(const std::string& gen, const std::set<std::pair<dev_t, ino_t>>& prior) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(gen, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!prior.count({st.st_dev, st.st_ino})) n += static_cast<uint64_t>(st.st_size);
  }
  return n;
}

std::string rung_of(const index::IndexReport& r) {
  const std::string note = r.similarity_note.value_or("");
  if (note == index::compose::kRespanNote) return "respan";
  if (note.rfind("defs-stable compose", 0) == 0) return "defs-stable";
  if (note == index::compose::kDefsChangedNote) return "defs-changed";
  return r.unchanged ? "unchanged" : "full";
}

// The text after the first line that ends a "def ...:" header at column 0,
// or npos.
size_t after_first_def(const std::string& text) {
  const size_t at = text.find("\ndef ");
  if (at == std::string::npos) return at;
  size_t colon = text.find(":\n", at);
  return colon == std::string::npos ? colon : colon + 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 1000, file_index = SIZE_MAX;
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--file-index" && i + 1 < argc) file_index = std::strtoull(argv[++i], nullptr, 10);
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;
  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  if (files.empty()) {
    std::fprintf(stderr, "no Python files under %s\n", root.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/pelnar-compose-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl, src = work + "/src", out = work + "/out";
  std::vector<std::string> rel;
  for (const fs::path& f : files) {
    const fs::path to = fs::path(src) / fs::relative(f, root);
    fs::create_directories(to.parent_path());
    write(to.string(), read(f), 1'600'000'000);
    rel.push_back(fs::relative(f, root).string());
  }
  // The edited file: the given one, else the first from the middle on with
  // two top-level functions.
  if (file_index >= rel.size()) {
    for (size_t i = rel.size() / 2; i < rel.size() + rel.size() / 2; ++i) {
      const std::string t = read(fs::path(src) / rel[i % rel.size()]);
      const size_t first = t.find("\ndef ");
      if (first != std::string::npos && t.find("\ndef ", first + 1) != std::string::npos) {
        file_index = i % rel.size();
        break;
      }
    }
    if (file_index >= rel.size()) file_index = rel.size() / 2;
  }
  const std::string edited = (fs::path(src) / rel[file_index]).string();
  const std::string original = read(edited);
  std::printf("tree: %zu files; edited file: %s (%zu bytes)\n", rel.size(), rel[file_index].c_str(), original.size());

  auto t0 = Clock::now();
  auto first = index::build_index(src, out);
  if (!first.ok()) {
    std::fprintf(stderr, "first build failed: %s\n", first.error().message().c_str());
    return 1;
  }
  std::printf("first build: %.3f s\n", since(t0));

  struct Edit {
    const char* name;
    std::function<std::string(const std::string&)> apply;
  };
  const std::vector<Edit> edits = {
      {"blank line in a body",
       [](const std::string& t) {
         const size_t at = after_first_def(t);
         return at == std::string::npos ? t + "\n" : t.substr(0, at) + "\n" + t.substr(at);
       }},
      {"changed call site",
       [](const std::string& t) {
         const size_t at = after_first_def(t);
         return at == std::string::npos ? t : t.substr(0, at) + "    len(())\n" + t.substr(at);
       }},
      {"appended function", [](const std::string& t) { return t + "\n\ndef _compose_bench_tail():\n    return 0\n"; }},
      {"function inserted first", [](const std::string& t) { return "def _compose_bench_head():\n    return 0\n\n\n" + t; }},
  };
  std::printf("%-26s %-13s %10s %8s %14s | %10s %14s\n", "edit", "rung", "time ms", "parsed", "bytes written",
              "full ms", "full bytes");
  long mtime = 1'700'000'000;
  for (const Edit& e : edits) {
    write(edited, e.apply(original), ++mtime);
    const std::string prior = kg::resolve_index_dir(out);
    const auto prior_inodes = inodes(prior);
    t0 = Clock::now();
    auto r = index::build_index(src, out);
    const double inc = since(t0);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: build failed: %s\n", e.name, r.error().message().c_str());
      return 1;
    }
    const uint64_t inc_bytes = bytes_written(kg::resolve_index_dir(out), prior_inodes);
    // The full rebuild of the same tree, from scratch.
    const std::string full = work + "/full";
    std::error_code ec;
    fs::remove_all(full, ec);
    ::setenv("PELNAR_VERIFY_CACHE", "1", 1);
    t0 = Clock::now();
    auto f = index::build_index(src, full);
    const double full_s = since(t0);
    ::unsetenv("PELNAR_VERIFY_CACHE");
    const uint64_t full_bytes = f.ok() ? bytes_written(kg::resolve_index_dir(full), {}) : 0;
    std::printf("%-26s %-13s %10.1f %8llu %14llu | %10.1f %14llu\n", e.name, rung_of(r.value()).c_str(), inc * 1e3,
                static_cast<unsigned long long>(r.value().files_parsed), static_cast<unsigned long long>(inc_bytes),
                full_s * 1e3, static_cast<unsigned long long>(full_bytes));
    // Back to the original text so every edit starts from the same tree.
    write(edited, original, ++mtime);
    (void)index::build_index(src, out);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
