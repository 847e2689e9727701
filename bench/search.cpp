// search: the searcher and its channels on an index of a copy of the Python
// standard library, each figure printed beside its target.
//
//   search [--max-files N] [--copies K] [--queries Q] [--no-cache] [DIR]
//       (default: the first 400 .py files of the standard library, one
//        copy, 50 queries; --no-cache keeps the searcher's node vectors
//        and name terms off; --max-files 0 takes every file; copies under
//        distinct directory names grow the graph toward a million nodes)
//
// Prints: the open time with the generation stamp's throughput, the cache
// hit, the time per channel at k = 10 (depth 50) and of a whole search
// without rerank, and the full vector scan at 1, 2, 4 and 8 pool threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "index/driver/build.h"
#include "search/report.h"
#include "search/run.h"
#include "search/searcher.h"
#include "python_files.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

void print_channel(const char* name, const std::vector<double>& secs) {
  std::printf("  %-8s mean %8.3f ms   median %8.3f ms\n", name, mean(secs) * 1e3, median(secs) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400, copies = 1, n_queries = 50;
  bool no_cache = false;
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--copies" && i + 1 < argc) copies = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--no-cache") no_cache = true;
    else if (a == "--queries" && i + 1 < argc) n_queries = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;

  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  std::error_code ec;
  if (files.empty()) {
    std::fprintf(stderr, "no .py files under %s\n", root.c_str());
    return 1;
  }

  char tmpl[] = "/tmp/pelnar-search-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl, src = work + "/src", out = work + "/out";
  for (size_t c = 0; c < copies; ++c) {
    for (const fs::path& f : files) {
      const fs::path to = fs::path(src) / ("c" + std::to_string(c)) / fs::relative(f, root);
      fs::create_directories(to.parent_path());
      fs::copy_file(f, to, fs::copy_options::overwrite_existing, ec);
    }
  }
  auto t0 = Clock::now();
  auto built = index::build_index(src, out);
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    return 1;
  }
  std::printf("tree: %zu files, build %.2f s\n", files.size() * copies, since(t0));

  // Open: five opens, the median, and the stamp's own throughput.
  std::vector<double> opens;
  std::shared_ptr<search::Searcher> s;
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    auto opened = search::Searcher::open(out);
    opens.push_back(since(t0));
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      return 1;
    }
    s = std::move(opened).value();
  }
  // Without the searcher's node vectors and name terms every query embeds
  // and tokenizes every node again.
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

  // Cache hit.
  auto first = search::cached_searcher(out);
  if (!first) return 1;
  constexpr int kHits = 20000;
  t0 = Clock::now();
  for (int i = 0; i < kHits; ++i) {
    auto hit = search::cached_searcher(out);
    if (!hit) return 1;
  }
  std::printf("cache hit:                %8.2f us  target: microseconds\n", since(t0) / kHits * 1e6);

  // Queries: names of nodes spread over the graph.
  std::vector<std::string> queries;
  for (uint64_t i = 0; queries.size() < n_queries && i < n_queries * 4; ++i) {
    auto node = s->graph.node((i * 7919 + 13) % nodes);
    if (node && !node->name.empty() && node->name.find('/') == std::string_view::npos)
      queries.emplace_back(node->name);
  }

  // Per channel at k = 10 (depth 50), then whole searches.
  const uint64_t depth = search::search_depth(10);
  search::SearchFilter none;
  auto compiled = search::CompiledSearchFilter::compile(none);
  const search::NodePredicate admit(none, *compiled, s->graph);
  std::vector<double> t_vec, t_name, t_graph, t_bm25, t_run;
  (void)s->embedding_root();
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
    t0 = Clock::now();
    auto run = search::run_fused(*s, q, 10, none);
    t_run.push_back(since(t0));
  }
  std::printf("channels at k = 10 over %zu queries (postings %s, ann index %s, calibration %llu):\n", queries.size(),
              s->postings ? "yes" : "no", s->ann ? "yes" : "no", static_cast<unsigned long long>(s->calibration));
  print_channel("vector", t_vec);
  print_channel("name", t_name);
  print_channel("graph", t_graph);
  print_channel(s->postings ? "bm25" : "bm25 (exhaustive)", t_bm25);
  std::printf("search, all channels, no rerank: median %.3f ms on %llu nodes  target < 5 ms on 1,000,000 nodes\n",
              median(t_run) * 1e3, static_cast<unsigned long long>(nodes));

  // The full vector scan (every node embedded and measured) by pool size.
  s->calibration = 0;
  std::printf("full vector scan at depth 50:\n");
  double one = 0;
  for (int threads : {1, 2, 4, 8}) {
    tbb::task_arena arena(threads);
    std::vector<double> runs;
    arena.execute([&] {
      const auto qv = search::static_query_vector(*s, queries.front());
      for (int i = 0; i < 3; ++i) {
        t0 = Clock::now();
        auto vec = search::vector_channel(*s, qv, depth, none, admit);
        runs.push_back(since(t0));
      }
    });
    const double m = median(runs);
    if (threads == 1) one = m;
    std::printf("  %d thread%s %8.2f ms  speed-up %.2f (target: near %d)  %.1f M nodes/s\n", threads,
                threads == 1 ? ": " : "s:", m * 1e3, one / m, threads, nodes / m / 1e6);
  }
  fs::remove_all(work, ec);
  return 0;
}
