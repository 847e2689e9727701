// build_index: the build driver's roads on a copy of the Python standard
// library, each figure printed beside its target.
//
//   build_index [--max-files N] [--copies K] [DIR]
//       (default: the first 400 .py files of the standard library, one
//        copy; --max-files 0 takes every file; --copies 6 gives a tree of
//        about 10,000 files for the stamp-only figure)
//
// Prints: the floor (single-thread parse of the same files with the pinned
// grammar, divided by the cores), a full build with its phase times (the
// phase trace is switched on for it), an unchanged rebuild, a one-file
// stamp-only rebuild and the content id's throughput over the generation's
// artifacts.
#include <fcntl.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/driver/build.h"
#include "index/content_id.h"
#include "kg/index_dir.h"
#include "language/sg_lang.h"
#include "python_files.h"

using namespace pelnar;
using bench::read_file;
using bench::since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t max_files = 400, copies = 1;
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) copies = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;

  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  std::error_code ec;

  char tmpl[] = "/tmp/pelnar-build-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl, src = work + "/src", out = work + "/out";
  std::vector<std::string> texts;
  uint64_t bytes = 0;
  for (size_t c = 0; c < copies; ++c) {
    for (const fs::path& f : files) {
      const fs::path to = fs::path(src) / ("c" + std::to_string(c)) / fs::relative(f, root);
      fs::create_directories(to.parent_path());
      std::string text = read_file(f);
      std::ofstream(to, std::ios::binary) << text;
      bytes += text.size();
      if (c == 0) texts.push_back(std::move(text));
    }
  }
  const size_t n = files.size() * copies;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("tree: %zu files, %.1f MB, %u cores\n", n, bytes / 1e6, cores);

  // The floor: one thread parsing every file of the tree once.
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language::SgLang::from_path("x.py")->get_ts_language());
  auto t0 = Clock::now();
  for (size_t c = 0; c < copies; ++c)
    for (const std::string& t : texts)
      ts_tree_delete(ts_parser_parse_string(parser, nullptr, t.data(), static_cast<uint32_t>(t.size())));
  const double parse1 = since(t0);
  ts_parser_delete(parser);
  const double floor = parse1 / cores;
  std::printf("parse, one thread:        %8.3f s  (floor = / %u cores = %.3f s)\n", parse1, cores, floor);

  ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  t0 = Clock::now();
  auto full = index::build_index(src, out);
  const double full_s = since(t0);
  ::unsetenv("PELNAR_PHASE_TRACE");
  if (!full.ok()) {
    std::fprintf(stderr, "full build failed: %s\n", full.error().message().c_str());
    return 1;
  }
  std::printf("full build:               %8.3f s  target <= %.3f s (1.5 x floor)  %s\n", full_s, 1.5 * floor,
              index::build_line(full.value()).c_str());

  t0 = Clock::now();
  auto same = index::build_index(src, out);
  const double same_s = since(t0);
  std::printf("unchanged rebuild:        %8.1f ms target < 50 ms  (unchanged: %s)\n", same_s * 1e3,
              same.ok() && same.value().unchanged ? "yes" : "no");

  // The first incremental build of a process also runs the once-per-process
  // extraction self-check; the second shows the steady cost.
  const std::string touched = (fs::path(src) / "c0" / fs::relative(files[n / copies / 2], root)).string();
  for (int round = 0; round < 2; ++round) {
    timespec ts[2] = {{12345 + round, 0}, {12345 + round, 0}};
    ::utimensat(AT_FDCWD, touched.c_str(), ts, 0);
    if (round == 1 && std::getenv("BENCH_TRACE")) ::setenv("PELNAR_PHASE_TRACE", "1", 1);
    t0 = Clock::now();
    auto stamp = index::build_index(src, out);
    const double stamp_s = since(t0);
    ::unsetenv("PELNAR_PHASE_TRACE");
    std::printf("one-file stamp-only%s %8.1f ms target < 200 ms on 10,000 files  (carried: %s, %zu files)\n",
                round == 0 ? " (1st):" : ":      ", stamp_s * 1e3,
                stamp.ok() && stamp.value().graph_carried ? "yes" : "no", n);
  }

  const std::string gen = kg::resolve_index_dir(out);
  std::vector<std::string> names = index::generation_artifact_names(gen);
  uint64_t gen_bytes = 0;
  for (const std::string& name : names) gen_bytes += fs::file_size(fs::path(gen) / name, ec);
  (void)index::content_id_fold(gen, names);  // warm
  t0 = Clock::now();
  auto id = index::content_id_fold(gen, names);
  const double id_s = since(t0);
  std::printf("content id:               %8.2f GB/s over %.1f MB  target: near read bandwidth%s\n",
              id_s > 0 ? gen_bytes / id_s / 1e9 : 0.0, gen_bytes / 1e6, id.ok() ? "" : " (failed)");

  fs::remove_all(work, ec);
  return 0;
}
