// pelnar_parse: parses every file of a known language under the given
// directories and prints, per language, how many files and bytes were parsed,
// how many trees carry error nodes, and the parse throughput.
//
//   pelnar_parse [--threads N] [--repeat R] DIR...
//   pelnar_parse --largest N DIR...
//
// --largest: the N largest files of each language, one at a time: size,
// the parse's work units (core/parse_limits.h) per byte, its CPU time, the
// work limit an index build gives a file of that size (ingest/parse_budget.h,
// at the current PELNAR_PARSE_BUDGET) and what the limit leaves, and whether
// the tree has errors.
//
// Hidden directories (".git", ".venv", ...) are skipped.

#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/parse_budget.h"
#include "language/sg_lang.h"
#include "source_files.h"

using pelnar::language::SgLang;

namespace {

// One file to parse, with its text in memory. Workers only read the jobs, so several threads may
// parse the same one at once when the run is repeated.
struct Job {
  std::string path;
  SgLang lang;
  std::string text;
};

// Counts for one language. Each worker fills its own set and merges it at the end. A file parsed R
// times under --repeat R adds to every count R times.
struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t with_errors = 0;
  uint64_t nodes = 0;
};

// Walks the tree in preorder with one cursor instead of recursion, so a deeply nested tree cannot
// exhaust the call stack. A root with children A and B, where A has one leaf, gives 4: root, A,
// the leaf, then up to A and across to B.
uint64_t count_nodes(TSNode root) {
  uint64_t n = 0;
  TSTreeCursor c = ts_tree_cursor_new(root);
  for (;;) {
    ++n;
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    // Climbs until some ancestor has a next sibling, which the outer loop then counts. Nodes
    // passed on the way up were counted on the way down. The climb fails only at the node the
    // cursor started from, and that ends the walk.
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return n;
      }
    }
  }
}

// CPU time of the calling thread alone, so waiting does not count. Only the difference between two
// calls on the same thread is meaningful.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The largest files of each language against the build's parse budget.
int largest(std::vector<pelnar::tools::SourceFile> files, size_t per_language) {
  // Display name to pairs of size and index into files. Size comes first so that sorting the pairs
  // orders by size.
  std::map<std::string, std::vector<std::pair<uint64_t, size_t>>> by_lang;
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(files[i].path, ec);
    if (!ec) by_lang[files[i].lang.display()].push_back({size, i});
  }
  const pelnar::ingest::FileParseBudget budget = pelnar::ingest::FileParseBudget::current();
  std::printf("%-10s %9s %11s %7s %7s %7s %11s %5s %6s  %s\n", "language", "bytes", "units", "u/byte", "lex/b",
              "cpu s", "limit", "used", "errors", "path");
  TSParser* parser = ts_parser_new();
  for (auto& [name, list] : by_lang) {
    std::sort(list.begin(), list.end(), std::greater<>());
    if (list.size() > per_language) list.resize(per_language);
    for (const auto& [size, i] : list) {
      const std::string text = pelnar::tools::read_source(files[i].path);
      const TSLanguage* g = files[i].lang.get_ts_language();
      ts_parser_set_language(parser, g);
      // Both counters are read before and after the parse and subtracted, so the figures cover
      // this file alone although one parser serves them all.
      const uint64_t units0 = ts_parser_work_units(parser);
      const uint64_t lex0 = ts_parser_lexer_advances(parser);
      const double t0 = thread_cpu_seconds();
      TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
      const double cpu = thread_cpu_seconds() - t0;
      const uint64_t units = ts_parser_work_units(parser) - units0;
      const uint64_t lex = ts_parser_lexer_advances(parser) - lex0;
      // The limit is only compared with the units spent and is not set on the parser, so the used
      // column can pass 100%. 300 units against a limit of 200 print as 150%.
      const uint64_t limit = budget.limits_for(text.size()).work;
      // An empty text, which is also what an unreadable file yields, divides by 1 instead of 0.
      const double n = text.empty() ? 1.0 : double(text.size());
      std::printf("%-10s %9zu %11llu %7.1f %7.1f %7.2f %11llu %4.0f%% %6s  %s\n", name.c_str(), text.size(),
                  (unsigned long long)units, double(units) / n, double(lex) / n, cpu, (unsigned long long)limit,
                  limit ? 100.0 * double(units) / double(limit) : 0.0,
                  !tree ? "failed" : ts_node_has_error(ts_tree_root_node(tree)) ? "yes" : "no", files[i].path.c_str());
      if (tree) ts_tree_delete(tree);
      ts_language_delete(g);
    }
  }
  ts_parser_delete(parser);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  int repeat = 1;
  size_t largest_n = 0;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--largest" && i + 1 < argc) largest_n = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "-h" || a == "--help") {
      std::printf("usage: pelnar_parse [--threads N] [--repeat R] DIR...\n"
                  "       pelnar_parse --largest N DIR...\n");
      return 0;
    } else roots.push_back(a);
  }
  if (roots.empty()) {
    std::fprintf(stderr, "pelnar_parse: no directory given\n");
    return 2;
  }
  std::vector<pelnar::tools::SourceFile> files;
  for (const auto& r : roots) pelnar::tools::collect_source_files(r, files);
  if (largest_n != 0) return largest(std::move(files), largest_n);
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  for (auto& f : files) jobs.push_back({std::move(f.path), f.lang, {}});
  // All texts are loaded before the clock starts, so disk speed stays out of the throughput; the
  // price is holding every file in memory at once.
  for (auto& j : jobs) j.text = pelnar::tools::read_source(j.path);

  std::map<std::string, Tally> tallies;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    TSParser* parser = ts_parser_new();
    std::map<std::string, Tally> local;
    for (;;) {
      size_t i = next.fetch_add(1);
      // Tickets run through the whole job list once per repeat: with 3 jobs and 2 repeats, ticket
      // 4 is job 1. With no jobs the bound is 0, so the loop ends before the modulo could divide
      // by zero.
      if (i >= jobs.size() * static_cast<size_t>(repeat)) break;
      const Job& job = jobs[i % jobs.size()];
      const TSLanguage* g = job.lang.get_ts_language();
      ts_parser_set_language(parser, g);
      TSTree* tree = ts_parser_parse_string(parser, nullptr, job.text.data(), static_cast<uint32_t>(job.text.size()));
      Tally& t = local[job.lang.display()];
      if (tree) {
        TSNode root = ts_tree_root_node(tree);
        t.files += 1;
        t.bytes += job.text.size();
        t.with_errors += ts_node_has_error(root) ? 1 : 0;
        t.nodes += count_nodes(root);
        ts_tree_delete(tree);
      }
      ts_language_delete(g);
    }
    ts_parser_delete(parser);
    // Taken once per worker, after its last parse, so threads do not contend for the lock while
    // parsing.
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [k, v] : local) {
      Tally& t = tallies[k];
      t.files += v.files;
      t.bytes += v.bytes;
      t.with_errors += v.with_errors;
      t.nodes += v.nodes;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  // Wall time from before the threads start until all have joined, so it includes counting nodes
  // and merging tallies as well as parsing.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  Tally total;
  std::printf("%-12s %8s %12s %10s %12s\n", "language", "files", "bytes", "errors", "nodes");
  for (const auto& [name, t] : tallies) {
    std::printf("%-12s %8llu %12llu %10llu %12llu\n", name.c_str(), (unsigned long long)t.files,
                (unsigned long long)t.bytes, (unsigned long long)t.with_errors, (unsigned long long)t.nodes);
    total.files += t.files;
    total.bytes += t.bytes;
    total.with_errors += t.with_errors;
    total.nodes += t.nodes;
  }
  std::printf("%-12s %8llu %12llu %10llu %12llu\n", "total", (unsigned long long)total.files,
              (unsigned long long)total.bytes, (unsigned long long)total.with_errors,
              (unsigned long long)total.nodes);
  std::printf("threads %u, %.3f s, %.1f MB/s\n", threads, secs, total.bytes / 1e6 / std::max(secs, 1e-9));
  return 0;
}
