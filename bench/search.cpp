// search: the searcher and its channels on indexes of copies of the Python
// standard library, each figure printed beside its target.
//
//   search [--max-files N] [--copies K | --scale K1,K2,...] [--queries Q]
//          [--no-cache] [--first] [--threads T] [--check] [--rounds R] [--work W] [DIR]
//       (default: the first 400 .py files of the standard library, one
//        copy, 50 queries, 30 rounds; --max-files 0 takes every file;
//        copies under distinct directory names grow the graph toward a
//        million nodes, and --scale measures several copy counts side by
//        side; --no-cache keeps the searcher's caches off; --work keeps
//        each copied tree and its index under W and reuses an index
//        already built there; --rounds 0 skips the rebuild loop; --first
//        measures only each open and its first search; --threads caps
//        the pool; --check compares every channel list of the largest
//        index with the caches on and off)
//
// Prints, per copy count: nodes, the first search after an open (open and
// caches included), a whole search at k = 10 (all channels, no rerank)
// p50 / p95 on the pool, the time per node, and the searcher's cache
// bytes per node. Then, for the largest: the open and stamp throughput,
// the cache hit, the time per channel and the full vector scan at 1, 2, 4
// and 8 pool threads. Last, the resident memory of a process that edits,
// rebuilds and searches (the rendered search of the index and the typed
// search of its pinned generation) round after round.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "index/driver/build.h"
#include "kg/index_dir.h"
#include "search/ranked.h"
#include "search/report.h"
#include "search/run.h"
#include "search/searcher.h"
#include "python_files.h"
#include "stats.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelnar::bench::median;
using pelnar::bench::quantile;
using pelnar::bench::since;

namespace {

// CPU seconds of every thread of this process so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

void print_channel(const char* name, const std::vector<double>& secs) {
  std::printf("  %-18s mean %8.3f ms   median %8.3f ms\n", name, mean(secs) * 1e3, median(secs) * 1e3);
}

// Resident bytes of this process, after freed memory is handed back.
double rss_mb() {
  ::malloc_trim(0);
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

// Copies `files` (under `root`) `copies` times into `src`, each copy under
// its own directory, and builds `out` unless an index is already there.
bool ensure_index(const std::vector<fs::path>& files, const std::string& root, size_t copies, const std::string& src,
                  const std::string& out, bool reuse_ok) {
  std::error_code ec;
  const bool reuse = reuse_ok && fs::exists(out + "/CURRENT");
  auto t0 = Clock::now();
  if (!reuse) {
    for (size_t c = 0; c < copies; ++c) {
      for (const fs::path& f : files) {
        const fs::path to = fs::path(src) / ("c" + std::to_string(c)) / fs::relative(f, root);
        fs::create_directories(to.parent_path());
        fs::copy_file(f, to, fs::copy_options::overwrite_existing, ec);
      }
    }
    auto built = index::build_index(src, out);
    if (!built.ok()) {
      std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
      return false;
    }
  }
  std::printf("tree: %zu files, build %.2f s%s\n", files.size() * copies, since(t0), reuse ? " (reused)" : "");
  return true;
}

// Names of nodes spread over the graph.
std::vector<std::string> queries_of(const search::Searcher& s, size_t n_queries) {
  const uint64_t nodes = s.graph.node_count();
  std::vector<std::string> queries;
  for (uint64_t i = 0; queries.size() < n_queries && i < n_queries * 4; ++i) {
    auto node = s.graph.node((i * 7919 + 13) % nodes);
    if (node && !node->name.empty() && node->name.find('/') == std::string_view::npos)
      queries.emplace_back(node->name);
  }
  return queries;
}

struct Scale {
  size_t copies = 0;
  uint64_t nodes = 0;
  double first = 0, p50 = 0, p95 = 0, bytes_per_node = 0;
  double open = 0;  // of `first`: the open alone
};

// One fresh open and its first search, then every query at k = 10 with
// every channel on (BM25 included), no rerank.
Scale measure_scale(const std::string& out, size_t copies, size_t n_queries, bool no_cache, bool first_only) {
  Scale r;
  r.copies = copies;
  auto t0 = Clock::now();
  auto opened = search::Searcher::open(out);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return r;
  }
  std::shared_ptr<search::Searcher> s = std::move(opened).value();
  r.open = since(t0);
  if (no_cache) s->cache_limit = 0;
  s->bm25_enabled = true;
  const auto queries = queries_of(*s, n_queries);
  if (queries.empty()) return r;
  if (first_only) {
    // The same work, timed by part: wall and process CPU time.
    double wall[4], cpu[4];
    auto part = [&](int i, auto&& fn) {
      const double c0 = cpu_seconds();
      auto t = Clock::now();
      fn();
      wall[i] = since(t) * 1e3;
      cpu[i] = (cpu_seconds() - c0) * 1e3;
    };
    part(0, [&] { (void)s->embedding_root(); });
    part(1, [&] { (void)s->lexical_rows(); });
    part(2, [&] { (void)s->name_terms(); });
    part(3, [&] { (void)search::run_fused(*s, queries.front(), 10, {}); });
    std::printf("  %zu copies, first search parts, wall / cpu ms: open %.1f, root %.1f / %.1f, lexical rows %.1f / %.1f, "
                "name terms %.1f / %.1f, query %.1f / %.1f\n",
                copies, r.open * 1e3, wall[0], cpu[0], wall[1], cpu[1], wall[2], cpu[2], wall[3], cpu[3]);
  } else {
    (void)search::run_fused(*s, queries.front(), 10, {});
  }
  r.first = since(t0);
  r.nodes = s->graph.node_count();
  if (first_only) return r;
  std::vector<double> times;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& q : queries) {
      t0 = Clock::now();
      auto run = search::run_fused(*s, q, 10, {});
      times.push_back(since(t0));
      if (!run) std::fprintf(stderr, "search failed: %s\n", run.error().message().c_str());
    }
  }
  r.p50 = quantile(times, 0.5);
  r.p95 = quantile(times, 0.95);
  r.bytes_per_node = r.nodes ? static_cast<double>(s->cache_bytes()) / static_cast<double>(r.nodes) : 0;
  return r;
}

// Every channel list of each query at depth 50 (k = 10), with and without
// the searcher's caches, compared id for id and distance bit for bit.
void check_same(const std::string& out, size_t n_queries) {
  auto a = search::Searcher::open(out), b = search::Searcher::open(out);
  if (!a || !b) return;
  auto& cached = **a;
  auto& uncached = **b;
  uncached.cache_limit = 0;
  const auto queries = queries_of(cached, n_queries);
  size_t differ = 0;
  auto t0 = Clock::now();
  for (const std::string& q : queries) {
    auto x = search::channel_lists_with_bm25(cached, q, search::search_depth(10), {}, true, std::nullopt);
    auto y = search::channel_lists_with_bm25(uncached, q, search::search_depth(10), {}, true, std::nullopt);
    if (!x || !y) {
      ++differ;
      continue;
    }
    const bool same = x->name == y->name && x->vector == y->vector && x->graph == y->graph && x->bm25 == y->bm25 &&
                      x->vector_distances.size() == y->vector_distances.size() &&
                      std::equal(x->vector_distances.begin(), x->vector_distances.end(), y->vector_distances.begin(),
                                 [](float u, float v) { return std::bit_cast<uint32_t>(u) == std::bit_cast<uint32_t>(v); });
    if (!same) {
      ++differ;
      std::printf("  differs: '%s'\n", q.c_str());
    }
  }
  std::printf("same answers with caches on and off: %zu of %zu queries differ (%.1f s)  target: 0\n", differ,
              queries.size(), since(t0));
}

// The channels, the cache hit and the full scan of the largest index.
void detail(const std::string& out, size_t n_queries, bool no_cache) {
  std::vector<double> opens;
  std::shared_ptr<search::Searcher> s;
  Clock::time_point t0;
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    auto opened = search::Searcher::open(out);
    opens.push_back(since(t0));
    if (!opened) return;
    s = std::move(opened).value();
  }
  if (no_cache) s->cache_limit = 0;
  uint64_t seg_bytes = 0;
  for (const auto& seg : s->graph.segments()) seg_bytes += seg.bytes().size();
  std::vector<double> stamps;
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    volatile uint64_t st = search::open_steps::generation_stamp(s->graph);
    (void)st;
    stamps.push_back(since(t0));
  }
  const uint64_t nodes = s->graph.node_count();
  std::printf("graph: %llu nodes, node segments %.1f MB\n", static_cast<unsigned long long>(nodes), seg_bytes / 1e6);
  std::printf("open (median of 5):       %8.2f ms; stamp %.2f ms = %.2f GB/s\n", median(opens) * 1e3,
              median(stamps) * 1e3, seg_bytes / median(stamps) / 1e9);

  auto first = search::cached_searcher(out);
  if (!first) return;
  constexpr int kHits = 20000;
  t0 = Clock::now();
  for (int i = 0; i < kHits; ++i) {
    auto hit = search::cached_searcher(out);
    if (!hit) return;
  }
  std::printf("cache hit:                %8.2f us  target: microseconds\n", since(t0) / kHits * 1e6);

  // The first search's parts on a fresh open.
  {
    auto fresh = search::Searcher::open(out);
    if (!fresh) return;
    auto& f = **fresh;
    if (no_cache) f.cache_limit = 0;
    t0 = Clock::now();
    (void)f.embedding_root();
    const double root = since(t0);
    t0 = Clock::now();
    (void)f.lexical_rows();
    const double rows = since(t0);
    t0 = Clock::now();
    (void)f.name_terms();
    const double names = since(t0);
    std::printf("first search parts:       root %.1f ms, lexical rows %.1f ms, name terms %.1f ms\n", root * 1e3,
                rows * 1e3, names * 1e3);
  }

  const auto queries = queries_of(*s, n_queries);
  const uint64_t depth = search::search_depth(10);
  search::SearchFilter none;
  auto compiled = search::CompiledSearchFilter::compile(none);
  const search::NodePredicate admit(none, *compiled, s->graph);
  std::vector<double> t_vec, t_name, t_graph, t_bm25;
  // Built before the channels are timed.
  (void)s->embedding_root();
  (void)s->lexical_rows();
  (void)s->name_terms();
  for (const std::string& q : queries) {
    const auto qv = search::static_query_vector(*s, q);
    t0 = Clock::now();
    auto vec = search::vector_channel(*s, qv, depth, none, admit);
    t_vec.push_back(since(t0));
    const auto tokens = search::QueryTokens::of(q);
    t0 = Clock::now();
    auto names = search::name_channel(*s, q, tokens, depth, admit, true);
    t_name.push_back(since(t0));
    t0 = Clock::now();
    auto graph = search::graph_channel(s->graph, names);
    t_graph.push_back(since(t0));
    t0 = Clock::now();
    auto bm25 = search::bm25_list(*s, tokens, depth, nullptr, true);
    t_bm25.push_back(since(t0));
  }
  std::printf("channels at k = 10 over %zu queries (postings %s, ann index %s, calibration %llu):\n", queries.size(),
              s->postings ? "yes" : "no", s->ann ? "yes" : "no", static_cast<unsigned long long>(s->calibration));
  auto slowest = [&](const std::vector<double>& t) {
    const size_t i = static_cast<size_t>(std::max_element(t.begin(), t.end()) - t.begin());
    return "slowest '" + queries[i] + "'";
  };
  print_channel("vector", t_vec);
  std::printf("    %s\n", slowest(t_vec).c_str());
  print_channel("name", t_name);
  std::printf("    %s\n", slowest(t_name).c_str());
  print_channel("graph", t_graph);
  print_channel(s->postings ? "bm25" : "bm25 (exhaustive)", t_bm25);

  // The full vector scan by pool size.
  s->calibration = 0;
  std::printf("full vector scan at depth 50:\n");
  double one = 0;
  for (int threads : {1, 2, 4, 8}) {
    tbb::task_arena arena(threads);
    std::vector<double> runs;
    arena.execute([&] {
      for (int i = 0; i < 5; ++i) {
        const auto qv = search::static_query_vector(*s, queries[static_cast<size_t>(i) % queries.size()]);
        t0 = Clock::now();
        auto vec = search::vector_channel(*s, qv, depth, none, admit);
        runs.push_back(since(t0));
      }
    });
    const double m = median(runs);
    if (threads == 1) one = m;
    std::printf("  %d thread%s %8.2f ms  speed-up %.2f  %.1f M nodes/s\n", threads, threads == 1 ? ": " : "s:",
                m * 1e3, one / m, nodes / m / 1e6);
  }
}

// Rounds of: edit one file, rebuild, the rendered search of the index and
// the typed search of its live generation (as a pinned index searches).
void rounds(const std::vector<fs::path>& files, const std::string& root, const std::string& work, int n) {
  if (n <= 0 || files.empty()) return;
  const std::string src = work + "/src", out = work + "/out";
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ensure_index(files, root, 1, src, out, false)) return;
  const fs::path edited = fs::path(src) / "c0" / fs::relative(files.front(), root);
  std::vector<double> rss;
  auto t0 = Clock::now();
  for (int i = 1; i <= n; ++i) {
    {
      std::ofstream f(edited, std::ios::app);
      f << "\ndef edited_round_" << i << "():\n    return " << i << "\n";
    }
    auto built = index::build_index(src, out);
    if (!built.ok()) {
      std::fprintf(stderr, "round %d: build failed: %s\n", i, built.error().message().c_str());
      return;
    }
    auto text = search::search_index_impl(out, "edited_round_" + std::to_string(i), 10, false);
    auto typed = search::search_records_filtered(kg::resolve_index_dir(out), "edited_round", 10, {});
    if (!text || !typed || typed->empty()) std::fprintf(stderr, "round %d: search failed\n", i);
    rss.push_back(rss_mb());
  }
  std::printf("rebuild-and-search rounds (%zu files, %.1f s): RSS", files.size(), since(t0));
  for (int i : {1, 5, 10, 20, 30})
    if (i <= n) std::printf("  #%d %.1f MB", i, rss[static_cast<size_t>(i - 1)]);
  const double tail = rss.size() >= 10 ? rss.back() - rss[9] : 0;
  std::printf("\n  growth from round 10 to %d: %+.1f MB  target: flat (no growth per round)\n", n, tail);
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400, n_queries = 50;
  std::vector<size_t> scale{1};
  bool no_cache = false, first_only = false, check = false;
  size_t threads = 0;
  int n_rounds = 30;
  std::string root = PELNAR_PY_STDLIB, keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) scale = {std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10))};
    else if (a == "--scale" && i + 1 < argc) {
      scale.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) scale.push_back(std::max<size_t>(1, std::stoull(item)));
    } else if (a == "--no-cache") no_cache = true;
    else if (a == "--first") first_only = true;
    else if (a == "--check") check = true;
    else if (a == "--threads" && i + 1 < argc) threads = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--rounds" && i + 1 < argc) n_rounds = std::atoi(argv[++i]);
    else if (a == "--work" && i + 1 < argc) keep = argv[++i];
    else if (a == "--queries" && i + 1 < argc) n_queries = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;
  std::optional<tbb::global_control> pool;
  if (threads > 0) pool.emplace(tbb::global_control::max_allowed_parallelism, threads);
  if (scale.empty()) scale = {1};
  std::sort(scale.begin(), scale.end());

  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  if (files.empty()) {
    std::fprintf(stderr, "no .py files under %s\n", root.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/pelnar-search-bench-XXXXXX";
  if (keep.empty() && !::mkdtemp(tmpl)) return 1;
  const std::string work = keep.empty() ? std::string(tmpl) : keep;
  const std::string tag = files.size() == pelnar::bench::python_files(root, SIZE_MAX).size()
                              ? "all"
                              : std::to_string(files.size());

  std::vector<Scale> results;
  std::string largest;
  for (size_t copies : scale) {
    const std::string dir = work + "/f" + tag + "-c" + std::to_string(copies);
    if (!ensure_index(files, root, copies, dir + "/src", dir + "/out", !keep.empty())) return 1;
    results.push_back(measure_scale(dir + "/out", copies, n_queries, no_cache, first_only));
    largest = dir + "/out";
  }
  std::printf("\nwhole search, k = 10, all channels, no rerank, %d pool threads%s:\n",
              tbb::this_task_arena::max_concurrency(), no_cache ? ", caches off" : "");
  std::printf("  %6s %10s %14s %10s %10s %10s %12s %14s\n", "copies", "nodes", "first search", "(open)", "p50", "p95",
              "ns/node p50", "cache B/node");
  for (const Scale& r : results)
    std::printf("  %6zu %10llu %11.1f ms %7.1f ms %7.3f ms %7.3f ms %12.3f %14.1f\n", r.copies,
                static_cast<unsigned long long>(r.nodes), r.first * 1e3, r.open * 1e3, r.p50 * 1e3, r.p95 * 1e3,
                r.nodes ? r.p50 * 1e9 / static_cast<double>(r.nodes) : 0.0, r.bytes_per_node);
  std::printf("  targets at ~1,000,000 nodes: first search < 1000 ms, p50 < 5 ms, p95 < 10 ms, "
              "cache <= ~200 B/node; ns/node about even across sizes (linear)\n\n");
  if (first_only) return 0;

  if (check) check_same(largest, n_queries);
  detail(largest, n_queries, no_cache);
  std::printf("\n");
  rounds(std::vector<fs::path>(files.begin(), files.begin() + static_cast<ptrdiff_t>(std::min<size_t>(files.size(), 200))),
         root, work + "/rounds", n_rounds);
  std::error_code ec;
  if (keep.empty()) fs::remove_all(work, ec);
  return 0;
}
