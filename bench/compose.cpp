// bench_compose: incremental rebuilds of a copy of the Python standard
// library after one-file edits of several kinds (a blank line, a new call
// site, an appended function, a function inserted first), each against a
// full rebuild of the same tree.
//
//   bench_compose [--max-files N] [--copies K] [--no-full] [--keep DIR]
//                 [--edit TEXT] [--repeat N] [DIR]
//       (default: the first 400 .py files of the standard library, one
//        copy; --max-files 0 takes every file; --copies 25 with the
//        default gives a tree of 10,000 files; --no-full skips the full
//        rebuilds; --keep keeps the tree and its index in DIR between runs;
//        --edit runs only the edit kinds whose name contains TEXT;
//        --repeat makes each edit N times in a row, one line each)
//
// Per edit kind it prints the rung the build took (from its pass notes),
// the wall time, the files parsed and the bytes of the new generation that
// are not hard links to the prior one, then the same figures for a full
// rebuild (cache checks on, a fresh index directory). Targets: bytes follow
// the touched buckets, not the tree; a one-file edit composes in under a
// tenth of a full rebuild, and under 200 ms on 10,000 files.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/compose/defs_stable.h"
#include "index/compose/respan.h"
#include "kg/index_dir.h"
#include "python_files.h"

using namespace pelnar;
using bench::read_file;
using bench::since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// (device, inode) of every regular file under a generation.
std::map<std::pair<dev_t, ino_t>, uint64_t> inodes(const std::string& dir) {
  std::map<std::pair<dev_t, ino_t>, uint64_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[{st.st_dev, st.st_ino}] = st.st_size;
  }
  return out;
}

// Bytes of `now`'s files that are not links to a file of `prior`, in all
// and by top-level name (a family directory or a file).
std::pair<uint64_t, std::map<std::string, uint64_t>> bytes_written(const std::string& prior, const std::string& now) {
  const auto old = inodes(prior);
  uint64_t n = 0;
  std::map<std::string, uint64_t> by_name;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(now, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || old.count({st.st_dev, st.st_ino})) continue;
    n += st.st_size;
    by_name[*fs::relative(it->path(), now).begin()] += st.st_size;
  }
  return {n, by_name};
}

// "name size, ..." for the names that wrote at least 64 KiB, largest first.
std::string largest(const std::map<std::string, uint64_t>& by_name) {
  std::vector<std::pair<uint64_t, std::string>> v;
  for (const auto& [name, size] : by_name)
    if (size >= 64 * 1024) v.push_back({size, name});
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (const auto& [size, name] : v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.2f MB", size / 1e6);
    out += (out.empty() ? "" : ",") + std::string(" ") + name + buf;
  }
  return out.empty() ? " none" : out;
}

std::string rung_of(const index::IndexReport& r) {
  const std::string note = r.similarity_note.value_or("");
  if (note == index::compose::kRespanNote) return "respan";
  if (note == index::compose::kDefsStableNote) return "defs-stable";
  if (note.starts_with("defs-changed")) return "defs-changed";
  if (r.graph_carried) return "stamp-only";
  return "full";
}

struct Edit {
  const char* kind;
  // Rewrites the text; false when the file offers no place for the edit.
  std::function<bool(std::string&)> apply;
};

// The first `return f(args)` line of a method body whose call is simple
// (a dotted name, plain arguments) wrapped in one more call: a new call
// site, the definitions unchanged.
bool wrap_return(std::string& text) {
  static const std::regex simple(R"(^[A-Za-z_][A-Za-z0-9_.]*\([A-Za-z0-9_., ]*\)$)");
  size_t at = 0;
  while ((at = text.find("\n        return ", at)) != std::string::npos) {
    const size_t start = at + 16;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    if (std::regex_match(text.substr(start, end - start), simple)) {
      text.insert(end, ")");
      text.insert(start, "str(");
      return true;
    }
    at = start;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400, copies = 1, repeat = 1;
  bool with_full = true;
  std::string keep, only;
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) copies = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--no-full") with_full = false;
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--edit" && i + 1 < argc) only = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;
  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  if (files.empty()) {
    std::fprintf(stderr, "no Python files under %s\n", root.c_str());
    return 1;
  }

  char tmpl[] = "/tmp/pelnar-compose-bench-XXXXXX";
  if (keep.empty() && !::mkdtemp(tmpl)) return 1;
  const std::string work = keep.empty() ? std::string(tmpl) : keep, src = work + "/src", out = work + "/out";
  const bool reuse = !keep.empty() && fs::exists(out + "/CURRENT");
  std::vector<fs::path> copied;
  for (size_t c = 0; c < copies; ++c) {
    for (const fs::path& f : files) {
      const fs::path to = fs::path(src) / ("c" + std::to_string(c)) / fs::relative(f, root);
      if (c == 0) copied.push_back(to);
      if (reuse) continue;
      fs::create_directories(to.parent_path());
      write(to, read_file(f));
    }
  }
  // Sources older than the prior manifest by far, so no file is racy.
  if (!reuse)
    for (auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::printf("tree: %zu files\n", files.size() * copies);

  auto t0 = Clock::now();
  if (!reuse) {
    auto first = index::build_index(src, out);
    if (!first.ok()) {
      std::fprintf(stderr, "first build failed: %s\n", first.error().message().c_str());
      return 1;
    }
    std::printf("first build: %.3f s\n", since(t0));
  }
  std::fflush(stdout);
  // The first incremental build of a process runs the extraction
  // self-check once; a touched file takes it here (stamp-only).
  fs::last_write_time(copied.front(), fs::file_time_type::clock::now() - std::chrono::minutes(30));
  if (!index::build_index(src, out).ok()) return 1;

  const std::vector<Edit> edits = {
      {"blank line", [](std::string& t) { t.insert(0, "\n"); return true; }},
      {"changed call site", wrap_return},
      {"appended function",
       [](std::string& t) {
         // A name the file does not define yet (a kept tree is edited again).
         std::string name = "_bench_added";
         while (t.find("def " + name + "(") != std::string::npos) name += "_";
         t += "\n\ndef " + name + "(x):\n    return x\n";
         return true;
       }},
      // Every later row of the file moves: the files with edges into those
      // rows are resolved again, and the similarity partners of the moved
      // rows get their rows rewritten. A name the file does not define yet,
      // so a kept tree gets a new row each time.
      {"function inserted first",
       [](std::string& t) {
         std::string name = "_bench_head";
         while (t.find("def " + name + "(") != std::string::npos) name += "_";
         t.insert(0, "def " + name + "():\n    return 0\n\n\n");
         return true;
       }},
  };
  // On a tree of 10,000 files or more a one-file edit has a second
  // target: a new generation in under 200 ms.
  const bool large = files.size() * copies >= 10'000;
  std::printf("%-24s %-13s %9s %6s %12s | %9s %12s  target: time < 0.1 x full%s\n", "edit", "rung", "ms", "parsed",
              "bytes", "full ms", "full bytes", large ? "; < 200 ms" : "");
  int serial = 0;
  for (const Edit& e : edits) {
    if (std::string(e.kind).find(only) == std::string::npos) continue;
    for (size_t rep = 0; rep < repeat; ++rep) {
      // The first file in the middle of the tree that offers a place.
      fs::path target;
      std::string text;
      for (size_t k = 0; k < copied.size() && target.empty(); ++k) {
        const fs::path& p = copied[(copied.size() / 2 + k) % copied.size()];
        std::string t = read_file(p);
        if (e.apply(t)) target = p, text = std::move(t);
      }
      if (target.empty()) {
        std::printf("%-24s (no file offers a place)\n", e.kind);
        continue;
      }
      const std::string prior = kg::resolve_index_dir(out);
      write(target, text);
      t0 = Clock::now();
      auto r = index::build_index(src, out);
      const double ms = since(t0) * 1e3;
      if (!r.ok()) {
        std::fprintf(stderr, "%s: build failed: %s\n", e.kind, r.error().message().c_str());
        return 1;
      }
      const auto [written, written_by_name] = bytes_written(prior, kg::resolve_index_dir(out));

      double full_ms = 0;
      uint64_t full_bytes = 0;
      bool full_ok = false;
      if (with_full) {
        const std::string full = work + "/full" + std::to_string(serial++);
        ::setenv("PELNAR_VERIFY_CACHE", "1", 1);
        t0 = Clock::now();
        full_ok = index::build_index(src, full).ok();
        full_ms = since(t0) * 1e3;
        ::unsetenv("PELNAR_VERIFY_CACHE");
        for (const auto& [id, size] : inodes(kg::resolve_index_dir(full))) full_bytes += size;
        std::error_code ec;
        fs::remove_all(full, ec);
      }
      std::printf("%-24s %-13s %9.1f %6llu %12llu | %9.1f %12llu  %s%s\n", e.kind, rung_of(r.value()).c_str(), ms,
                  static_cast<unsigned long long>(r.value().files_parsed), static_cast<unsigned long long>(written),
                  full_ms, static_cast<unsigned long long>(full_bytes),
                  !with_full ? "-" : full_ok ? (ms < full_ms / 10 ? "met" : "missed") : "full build failed",
                  large ? (ms < 200 ? "; met" : "; missed") : "");
      std::printf("%-24s written:%s\n", "", largest(written_by_name).c_str());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  if (keep.empty()) fs::remove_all(work, ec);
  return 0;
}
