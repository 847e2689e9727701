// stream_ingest: the streaming phase of a full build over real sources.
//
//   stream_ingest [--max-files N] [--budget-mb B] [--threads LIST] [--copies LIST] [DIR...]
//       (default: 1200 files of the Python standard library, a 64 MB
//        budget, threads 1,2,4,8, one copy; --max-files 0 takes every
//        file; --copies 1,12 streams the files and then twelve copies of
//        them in one run)
//
// For each thread count T it streams the files with the real producer
// (fresh extraction of every file, products handed to a sink that drops
// them) and prints files/s, MB/s, the budget's peak in-flight bytes
// against the budget, the run's peak RSS and the main writer's string heap
// size. Then it parses the same files bare (read and tree-sitter parse, T
// threads) and prints the stream's time over the bare parse's (target at
// most 1.5 on 8 threads) and both speed-ups over the first row.
#include <stdlib.h>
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
#include <thread>
#include <vector>

#include "ingest/producer.h"
#include "ingest/stream.h"
#include "outline/extractor.h"
#include "resolve/intern.h"
#include "source_files.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set size in bytes from /proc/self/status (0 when unreadable).
uint64_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Samples the RSS every few milliseconds while alive; `peak` is the highest.
struct RssSampler {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::thread thread;
  RssSampler() {
    peak = rss_bytes();
    thread = std::thread([this] {
      while (!done.load()) {
        const uint64_t r = rss_bytes();
        if (r > peak.load()) peak = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  uint64_t stop() {
    done = true;
    thread.join();
    return peak.load();
  }
};

std::vector<uint64_t> parse_list(const char* s) {
  std::vector<uint64_t> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    const uint64_t v = std::strtoull(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

double bare_parse(const std::vector<ingest::FileStat>& files, const std::vector<language::SgLang>& langs,
                  uint64_t threads) {
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      TSParser* parser = ts_parser_new();
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        const std::string text = tools::read_source(files[i].path);
        const TSLanguage* g = langs[i].get_ts_language();
        ts_parser_set_language(parser, g);
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
        ts_tree_delete(tree);
        ts_language_delete(g);
      }
      ts_parser_delete(parser);
    });
  }
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 1200;
  uint64_t budget_mb = 64;
  std::vector<uint64_t> thread_counts{1, 2, 4, 8};
  std::vector<uint64_t> copy_counts{1};
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--budget-mb" && i + 1 < argc) budget_mb = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--threads" && i + 1 < argc) thread_counts = parse_list(argv[++i]);
    else if (a == "--copies" && i + 1 < argc) copy_counts = parse_list(argv[++i]);
    else roots.push_back(a);
  }
  if (max_files == 0) max_files = SIZE_MAX;
  if (roots.empty()) roots.push_back(PELNAR_PY_STDLIB);

  std::vector<tools::SourceFile> found;
  for (const auto& r : roots) tools::collect_source_files(r, found);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // An even spread over the tree when only part of it is taken.
  const size_t step = std::max<size_t>(1, found.size() / std::min(max_files, std::max<size_t>(found.size(), 1)));
  std::vector<ingest::FileStat> files;
  std::vector<language::SgLang> langs;
  uint64_t total_bytes = 0;
  for (size_t i = 0; i < found.size() && files.size() < max_files; i += step) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(found[i].path, ec);
    if (ec) continue;
    const auto mtime = std::filesystem::last_write_time(found[i].path, ec);
    files.push_back({found[i].path, size,
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               mtime.time_since_epoch())
                                               .count())});
    langs.push_back(found[i].lang);
    total_bytes += size;
  }
  if (copy_counts.empty()) copy_counts = {1};
  const uint64_t budget = budget_mb << 20;
  std::printf("%zu files, %.1f MB, budget %llu MB, %u cores\n", files.size(), double(total_bytes) / 1e6,
              (unsigned long long)budget_mb, std::thread::hardware_concurrency());

  auto extractor = outline::OutlineExtractor::create();
  if (!extractor) {
    std::fprintf(stderr, "extractor: %s\n", extractor.error().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/stream-ingest-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  const std::vector<ingest::FileStat> base_files = files;
  const std::vector<language::SgLang> base_langs = langs;
  for (uint64_t copies : copy_counts) {
    // Copy k of file i lives at <dir>/c<k>/<i>-<name>; one copy streams the
    // files where they are.
    files.clear();
    langs.clear();
    uint64_t bytes = 0;
    for (uint64_t k = 0; k < copies; ++k) {
      for (size_t i = 0; i < base_files.size(); ++i) {
        ingest::FileStat f = base_files[i];
        if (copies > 1) {
          const std::filesystem::path to = std::filesystem::path(dir) / ("c" + std::to_string(k)) /
                                           (std::to_string(i) + "-" + std::filesystem::path(f.path).filename().string());
          std::error_code ec;
          std::filesystem::create_directories(to.parent_path(), ec);
          std::filesystem::copy_file(f.path, to, std::filesystem::copy_options::overwrite_existing, ec);
          if (ec) continue;
          f.path = to.string();
        }
        files.push_back(f);
        langs.push_back(base_langs[i]);
        bytes += f.size;
      }
    }
    const double mb = double(bytes) / 1e6;
    std::printf("\n%llu cop%s: %zu files, %.1f MB\n", (unsigned long long)copies, copies == 1 ? "y" : "ies",
                files.size(), mb);
    std::printf("%7s %10s %8s %14s %10s %10s %10s %10s %10s %8s %8s %8s\n", "threads", "files/s", "MB/s",
                "peak_bytes", "budget", "rss MB", "heap MB", "stream s", "bare s", "x bare", "stream+", "bare+");
    double stream_first = 0, bare_first = 0;  // the first row's times: speed-ups are over it
    for (uint64_t t : thread_counts) {
      ingest::ProducerEnv env;
      env.products_dir = dir + "/no-products";
      env.rules_fingerprint = extractor.value().rules_fingerprint();
      env.extractor = &extractor.value();
      auto producer = [&](const ingest::FileStat& f, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        return ingest::produce(env, f, a, b);
      };
      auto sink = std::make_shared<const ingest::FreshProductSink>(
          [&env](std::string, ingest::pack::Buffer bytes) -> Result<Unit, IoError> {
            env.pool.give(std::move(bytes));
            return Unit{};
          });
      resolve::Interner interner;
      const auto sizes = ingest::stream_sizes_for(files.size(), std::to_string(t), std::nullopt, t);
      RssSampler rss;
      const auto t0 = Clock::now();
      double heap_mb = 0;
      uint64_t parsed = 0, peak = 0;
      {
        auto out = ingest::stream_apply_sized(sizes, interner, files, budget, dir, dir + "/strings.heap.tmp",
                                              nullptr, sink, producer);
        if (!out) {
          rss.stop();
          std::fprintf(stderr, "stream failed: %s\n", out.error().message().c_str());
          return 1;
        }
        heap_mb = double(out.value().writer.heap().len()) / 1e6;
        parsed = out.value().stats.files_parsed;
        peak = out.value().stats.peak_bytes;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const uint64_t peak_rss = rss.stop();
      const double bare = bare_parse(files, langs, t);
      if (stream_first == 0) stream_first = secs, bare_first = bare;
      std::printf("%7llu %10.1f %8.2f %14llu %10llu %10.1f %10.1f %10.3f %10.3f %8.2f %7.2fx %7.2fx   (%llu parsed)%s\n",
                  (unsigned long long)t, files.size() / secs, mb / secs, (unsigned long long)peak,
                  (unsigned long long)budget, peak_rss / 1e6, heap_mb, secs, bare, secs / bare,
                  stream_first / secs, bare_first / bare, (unsigned long long)parsed,
                  t == 8 ? (secs <= 1.5 * bare ? "  [<= 1.5x bare: met]" : "  [<= 1.5x bare: MISSED]") : "");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
