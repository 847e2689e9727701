// build_index: the build driver's roads on copies of the Python standard
// library, each figure printed beside its target.
//
//   build_index [--max-files N] [--copies LIST] [--threads LIST]
//               [--repeat N] [DIR]
//       (default: the first 400 .py files of the standard library, one
//        copy, threads 1,2,4,8, three rounds; --max-files 0 takes every
//        file; --copies 1,12 builds the library and twelve copies of it in
//        one run; --copies 6 gives a tree of about 10,000 files for the
//        stamp-only figure)
//
// For each tree and thread count T it prints, side by side: the bare parse
// of the same files on T threads (read and tree-sitter parse, nothing
// else), a full build with PELNAR_INDEX_THREADS=T, the build over the
// parse (target at most 1.5 on 8 threads), each one's speed-up over one
// thread, and the build's peak RSS (each build runs in a fresh process of
// its own, so the figure is that build's alone, and its time runs from the
// fork to the build's return; target at most 1 GiB, marked met or
// missed on every row, and flat across thread counts: the lowest and
// highest peak of a tree follow its rows), and the CPU
// seconds (user + system) each spent. A shared machine's load shifts from
// one second to the next, so each row is --repeat rounds of a parse
// followed at once by a build: times, CPU and the build over the parse are
// the rounds' medians (the ratio taken within each round), the lowest and
// highest ratio follow it, and the peak is the highest. BENCH_TRACE=1
// turns the phase trace on for the builds. Then, on the last tree: an
// unchanged rebuild, a one-file stamp-only rebuild and the content id's
// throughput over the generation's artifacts.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/driver/build.h"
#include "index/content_id.h"
#include "kg/index_dir.h"
#include "language/sg_lang.h"
#include "python_files.h"
#include "stats.h"

using namespace pelnar;
using bench::median;
using bench::read_file;
using bench::since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<size_t> parse_list(const char* s) {
  std::vector<size_t> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    const size_t v = std::strtoull(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

double cpu_seconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double seconds = 0;
  double cpu = 0;  // user + system seconds
};

// Reads and parses every file once on `threads` threads.
Timing bare_parse(const std::vector<std::string>& paths, size_t threads) {
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  const TSLanguage* python = language::SgLang::from_path("x.py")->get_ts_language();
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, python);
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
        const std::string text = read_file(paths[i]);
        ts_tree_delete(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size())));
      }
      ts_parser_delete(parser);
    });
  }
  for (auto& th : pool) th.join();
  const double seconds = since(t0);
  ::getrusage(RUSAGE_SELF, &after);
  return {seconds, cpu_seconds(after) - cpu_seconds(before)};
}

// 1 GiB in the decimal megabytes the table prints.
constexpr double kGiBInMB = 1073741824.0 / 1e6;

// The hidden first argument of a child build (see build_in_child).
constexpr const char* kChildFlag = "--child-build";

struct ChildBuild {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  double peak_rss_mb = 0;
  std::string line;  // the build's report line, or its error
};

// The child's side of build_in_child: builds `src` into `out` and writes
// to the pipe end `fd` the seconds from `t0_ns` (the steady clock's count
// when the parent forked) to the build's return, a newline, and the build's
// report line or its error. The build's time ends where build_index
// returns: what the child's exit costs (the system taking back its pages)
// is the harness's.
int child_build(const char* src, const char* out, const char* fd, const char* t0_ns) {
  const Clock::time_point t0{Clock::duration{std::strtoll(t0_ns, nullptr, 10)}};
  auto r = index::build_index(src, out);
  const std::string line = std::to_string(since(t0)) + "\n" +
                           (r.ok() ? index::build_line(r.value()) : "failed: " + r.error().message());
  (void)!::write(std::atoi(fd), line.data(), line.size());
  return r.ok() ? 0 : 1;
}

// One full build of `src` into a fresh `out` with PELNAR_INDEX_THREADS =
// `threads`, in a child process whose peak RSS is the build's own. The
// child runs this program again rather than a copy of this process: a
// forked copy would start with the parent's heap (the bare parse's freed
// memory) shared copy-on-write, count its pages in the build's peak and
// make the build's first writes to them fault and flush every core's TLB,
// which no build run by a user pays.
ChildBuild build_in_child(const std::string& src, const std::string& out, size_t threads) {
  std::error_code ec;
  fs::remove_all(out, ec);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("PELNAR_INDEX_THREADS", std::to_string(threads).c_str(), 1);
    if (std::getenv("BENCH_TRACE")) ::setenv("PELNAR_PHASE_TRACE", "1", 1);
    const std::string fd = std::to_string(fds[1]);
    const std::string start = std::to_string(t0.time_since_epoch().count());
    const char* args[] = {"build_index", kChildFlag, src.c_str(), out.c_str(), fd.c_str(), start.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildBuild b;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) b.line.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return b;
  b.seconds = since(t0);
  if (const size_t eol = b.line.find('\n'); eol != std::string::npos) {
    char* end = nullptr;
    const double returned = std::strtod(b.line.c_str(), &end);
    if (end == b.line.c_str() + eol && returned > 0) b.seconds = returned;
    b.line.erase(0, eol + 1);
  }
  b.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!b.ok && b.line.empty()) {
    if (WIFSIGNALED(status)) b.line = "the child build ended on signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) == 127) b.line = "the child build did not start";
    else b.line = "the child build ended with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
  }
  b.cpu = cpu_seconds(ru);
  b.peak_rss_mb = static_cast<double>(ru.ru_maxrss) * 1024 / 1e6;  // ru_maxrss is in KiB
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == kChildFlag) return child_build(argv[2], argv[3], argv[4], argv[5]);
  size_t max_files = 400, repeat = 3;
  std::vector<size_t> copy_counts{1}, thread_counts{1, 2, 4, 8};
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) copy_counts = parse_list(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) thread_counts = parse_list(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;
  if (copy_counts.empty()) copy_counts = {1};
  if (thread_counts.empty()) thread_counts = {1};

  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  if (files.empty()) {
    std::fprintf(stderr, "no .py files under %s\n", root.c_str());
    return 1;
  }
  std::error_code ec;
  char tmpl[] = "/tmp/pelnar-build-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  std::printf("%u cores; each build runs in its own process\n", std::max(1u, std::thread::hardware_concurrency()));

  std::string src, out;
  size_t n = 0, copies = 1;
  for (size_t k : copy_counts) {
    copies = k;
    src = work + "/src" + std::to_string(k);
    out = work + "/out" + std::to_string(k);
    std::vector<std::string> paths;
    uint64_t bytes = 0;
    for (size_t c = 0; c < copies; ++c) {
      for (const fs::path& f : files) {
        const fs::path to = fs::path(src) / ("c" + std::to_string(c)) / fs::relative(f, root);
        fs::create_directories(to.parent_path());
        std::string text = read_file(f);
        std::ofstream(to, std::ios::binary) << text;
        bytes += text.size();
        paths.push_back(to.string());
      }
    }
    n = paths.size();
    std::printf("\ntree: %zu cop%s, %zu files, %.1f MB\n", copies, copies == 1 ? "y" : "ies", n, bytes / 1e6);
    std::printf("%zu round%s per row, medians\n", repeat, repeat == 1 ? "" : "s");
    std::printf("%7s %10s %10s %8s %11s %8s %8s %10s %10s %10s   %s\n", "threads", "parse s", "build s", "x parse",
                "x range", "parse+", "build+", "peak MB", "parse cpu", "build cpu", "build");
    double parse_one = 0, build_one = 0;
    double peak_low = 0, peak_high = 0;
    for (size_t t : thread_counts) {
      std::vector<double> parse_s, build_s, ratio, parse_cpu, build_cpu;
      double peak = 0;
      std::string line;
      for (size_t round = 0; round < repeat; ++round) {
        const Timing parse = bare_parse(paths, t);
        const ChildBuild b = build_in_child(src, out, t);
        if (!b.ok) {
          std::fprintf(stderr, "full build on %zu threads failed: %s\n", t, b.line.c_str());
          fs::remove_all(work, ec);
          return 1;
        }
        parse_s.push_back(parse.seconds);
        build_s.push_back(b.seconds);
        ratio.push_back(b.seconds / parse.seconds);
        parse_cpu.push_back(parse.cpu);
        build_cpu.push_back(b.cpu);
        peak = std::max(peak, b.peak_rss_mb);
        line = b.line;
      }
      const double p = median(parse_s), bs = median(build_s), x = median(ratio);
      const auto [x_low, x_high] = std::minmax_element(ratio.begin(), ratio.end());
      char range[32];
      std::snprintf(range, sizeof range, "%.2f-%.2f", *x_low, *x_high);
      if (parse_one == 0) parse_one = p;
      if (build_one == 0) build_one = bs;
      peak_low = peak_low == 0 ? peak : std::min(peak_low, peak);
      peak_high = std::max(peak_high, peak);
      // Speed-ups over the first row (one thread by default).
      std::printf("%7zu %10.3f %10.3f %8.2f %11s %7.2fx %7.2fx %10.1f %10.2f %10.2f   %s%s%s\n", t, p, bs, x,
                  range, parse_one / p, build_one / bs, peak, median(parse_cpu), median(build_cpu),
                  line.c_str(), t == 8 ? (x <= 1.5 ? "  [<= 1.5x parse: met]" : "  [<= 1.5x parse: MISSED]") : "",
                  peak <= kGiBInMB ? "  [peak <= 1 GiB: met]" : "  [peak <= 1 GiB: MISSED]");
    }
    std::printf("peak RSS across %zu thread counts: %.1f to %.1f MB (highest / lowest %.2f)\n",
                thread_counts.size(), peak_low, peak_high, peak_low > 0 ? peak_high / peak_low : 0.0);
    std::printf("targets: build <= 1.5 x parse on 8 threads; peak RSS <= 1024 MiB (%.1f MB) and flat across threads\n",
                kGiBInMB);
  }

  auto t0 = Clock::now();
  auto same = index::build_index(src, out);
  const double same_s = since(t0);
  std::printf("\nunchanged rebuild:        %8.1f ms target < 50 ms  (unchanged: %s)\n", same_s * 1e3,
              same.ok() && same.value().unchanged ? "yes" : "no");

  // The first incremental build of a process also runs the once-per-process
  // extraction self-check; the second shows the steady cost.
  const std::string touched = (fs::path(src) / "c0" / fs::relative(files[files.size() / 2], root)).string();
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
