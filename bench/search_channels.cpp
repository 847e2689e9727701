// search_channels: the time per query of each search channel on an index of
// the Python standard library, at k = 10 and k = 1000.
//
//   search_channels [--max-files N] [--queries Q] [--dense-rows R] [DIR]
//       (default: the first 400 .py files of the standard library, 40
//        queries taken from node names spread over the graph, a synthetic
//        dense sidecar of 100,000 rows; --max-files 0 takes every file,
//        --dense-rows 1000000 gives the 1M-row figure)
//
// Prints, per channel and k, the mean and p95 milliseconds per query: name,
// graph, vector, BM25 ranked from postings.bin against BM25 exhaustive over
// every node name, and the whole search (channels, fusion, rerank); then
// the dense scan (int8 scan and 16-bit rescoring, in place over the
// mapping) on a synthetic d = 768 sidecar, in rows per second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "encoder/f16.h"
#include "index/driver/build.h"
#include "index/dense_sidecar.h"
#include "index/postings.h"
#include "search/filter.h"
#include "search/report.h"
#include "search/run.h"
#include "search/searcher.h"
#include "util/bytes.h"
#include "python_files.h"
#include "stats.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double mean_ms = 0;
  double p95_ms = 0;
};

// Runs `body` once per query with no warm-up call, so whatever the first query has to load into
// memory counts in its own time.
Figures time_each(const std::vector<std::string>& queries,
                  const std::function<void(const std::string&)>& body) {
  std::vector<double> ms;
  ms.reserve(queries.size());
  for (const std::string& q : queries) {
    auto t0 = Clock::now();
    body(q);
    // The second clock reading is taken before the push, so storing the sample is not part of the
    // figure.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // With no samples the mean would divide by zero and `ms.size() - 1` would wrap around, so the
  // zeroed figures are returned instead.
  if (ms.empty()) return {};
  Figures f;
  for (double x : ms) f.mean_ms += x;
  f.mean_ms /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  // The index is truncated, not interpolated: 40 samples give 0.95 * 40 = 38, the second largest,
  // and 10 samples give 9, the largest.
  f.p95_ms = ms[std::min(ms.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(ms.size())))];
  return f;
}

// pwrite may take fewer bytes than asked, so this advances pointer and offset until all are
// written. It returns false on an error or a zero-byte write, when part of the data may already be
// in the file. The offset is explicit, so the descriptor's own position plays no part.
bool pwrite_all(int fd, const void* data, size_t len, uint64_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t w = ::pwrite(fd, p, len, static_cast<off_t>(at));
    if (w <= 0) return false;
    p += w;
    len -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

// Writes a sidecar of `n` random rows of dimension `d` (and its record)
// into `dir`, row by row, so memory stays at one row.
bool write_sidecar(const std::string& dir, uint64_t n, uint64_t d, uint64_t stamp) {
  // The layout gives the file size and the offsets of the scale, code and half sections. A shape
  // it refuses ends here, before any file is created.
  auto layout = index::dense::layout_of(n, d);
  if (!layout) return false;
  const int fd = ::open((dir + "/ann.dense").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The file gets its full size first, because each row is then written in four pieces at
  // far-apart offsets.
  bool ok = ::ftruncate(fd, static_cast<off_t>(layout->required)) == 0;
  // The 32 header bytes are little-endian fields: the stamp at 8, the row count at 16, the
  // dimension at 24. Bytes 28 to 31 stay zero, and the row ids start right after, at 32.
  uint8_t head[32] = {};
  std::memcpy(head, "PDNS", 4);
  util::store_le<uint32_t>(head + 4, 1);
  util::store_le<uint64_t>(head + 8, stamp);
  util::store_le<uint64_t>(head + 16, n);
  util::store_le<uint32_t>(head + 24, static_cast<uint32_t>(d));
  ok = ok && pwrite_all(fd, head, sizeof head, 0);
  // The fixed seed makes repeated runs with the same standard library write the same rows.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(d);
  std::vector<int8_t> codes(d);
  std::vector<uint8_t> halves(2 * d);
  for (uint64_t r = 0; ok && r < n; ++r) {
    float m = 0;
    for (float& x : v) {
      x = u(rng);
      m = std::max(m, std::fabs(x));
    }
    // Each row has its own scale, which maps its largest magnitude to 127, so the codes stay
    // within -127..127 and fit an int8. With m = 0.9, a value of -0.9 becomes -127 and 0.3 becomes
    // 42. A row of zeros has scale 0 and gets zero codes instead of a division by zero.
    const float scale = m / 127;
    for (uint64_t c = 0; c < d; ++c) {
      codes[c] = static_cast<int8_t>(scale > 0 ? std::round(v[c] / scale) : 0);
      util::store_le<uint16_t>(halves.data() + 2 * c, encoder::f16::float_to_half(v[c]));
    }
    uint8_t id[8];
    util::store_le<uint64_t>(id, r);
    // Row r lands at r times the entry size in each section. For r = 2 and d = 768 the id goes to
    // byte 48, and the scale, codes and halves go 8, 1536 and 3072 bytes into their sections. The
    // first failed write also ends the row loop.
    ok = pwrite_all(fd, id, 8, 32 + 8 * r) && pwrite_all(fd, &scale, 4, layout->scales + 4 * r) &&
         pwrite_all(fd, codes.data(), d, layout->codes + r * d) &&
         pwrite_all(fd, halves.data(), 2 * d, layout->halves + 2 * r * d);
  }
  // close stands first so that it runs even when an earlier write failed; with `ok` first, the
  // short circuit would leave the descriptor open.
  ok = (::close(fd) == 0) && ok;
  FILE* f = std::fopen((dir + "/ann.dense.json").c_str(), "w");
  if (!f) return false;
  // The stamp repeats the one in the binary header, and the identity has the same hex digits as
  // the U128 that main passes to load. Change them together.
  std::fprintf(f,
               "{\"coverage\":%llu,\"population\":%llu,\"surface\":\"name signature basename doc body\","
               "\"rerank_surface\":\"name signature basename\",\"stamp\":%llu,"
               "\"model_identity\":\"abcdef\",\"weights_digest\":\"ff\",\"gemm_path\":\"blas\","
               "\"measured_s_per_token\":0.001,\"covered_tokens\":1,\"fill_secs\":1}",
               static_cast<unsigned long long>(n), static_cast<unsigned long long>(n),
               static_cast<unsigned long long>(stamp));
  // fclose flushes the buffered text, so a failed write can first show here; `ok` still carries
  // the result of the binary file.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400, query_count = 40;
  uint64_t dense_rows = 100000;
  std::string root = PELNAR_PY_STDLIB;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The query count is held to at least 1 because the stride over the node ids divides by it. An
    // argument that is not an option followed by a value is taken as the directory, and the last
    // one wins.
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--dense-rows" && i + 1 < argc) dense_rows = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--queries" && i + 1 < argc) query_count = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else root = a;
  }
  if (max_files == 0) max_files = SIZE_MAX;

  const std::vector<fs::path> files = pelnar::bench::python_files(root, max_files);
  std::error_code ec;

  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/pelnar-search-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl, src = work + "/src", out = work + "/out";
  for (const fs::path& f : files) {
    // Keeping the path relative to the root stops files of the same name in different directories
    // from overwriting each other.
    const fs::path to = fs::path(src) / fs::relative(f, root);
    fs::create_directories(to.parent_path());
    fs::copy_file(f, to, fs::copy_options::overwrite_existing, ec);
  }
  auto t0 = Clock::now();
  auto built = index::build_index(src, out);
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    return 1;
  }
  std::printf("index: %zu files built in %.2f s\n", files.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());

  t0 = Clock::now();
  auto opened = search::Searcher::open(out);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  // `s` refers to the searcher that `opened` holds, so `opened` has to stay alive for all the
  // timings below.
  const search::Searcher& s = **opened;
  std::printf("searcher open: %.1f ms, %llu nodes, postings %s, ann %s, dense %s\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
              static_cast<unsigned long long>(s.graph.node_count()), s.postings ? "yes" : "no",
              s.ann ? "yes" : "no", s.dense ? "yes" : "no");

  // Queries: names spread evenly over the node ids.
  std::vector<std::string> queries;
  const uint64_t n = s.graph.node_count();
  // With 100,000 nodes and 40 queries the stride is 2500. A rejected name is not replaced by its
  // neighbour, so fewer queries than asked may result; with fewer nodes than queries the stride is
  // 1.
  for (uint64_t i = 0; i < n && queries.size() < query_count; i += std::max<uint64_t>(1, n / query_count)) {
    auto name = s.graph.node_name(i);
    if (name && name->size() >= 3 && name->find('/') == std::string_view::npos) queries.emplace_back(*name);
  }
  std::printf("queries: %zu\n", queries.size());

  const search::SearchFilter filter;
  auto compiled = search::CompiledSearchFilter::compile(filter);
  if (!compiled.ok()) return 1;
  // The default filter is compiled and its predicate built once, outside the timed calls.
  const search::NodePredicate admit(filter, *compiled, s.graph);

  for (uint64_t k : {uint64_t{10}, uint64_t{1000}}) {
    // The single channels run to this depth, derived from k, while the whole search is given k
    // itself.
    const uint64_t depth = search::search_depth(k);
    auto line = [&](const char* what, Figures f) {
      std::printf("k=%-5llu %-16s mean %8.3f ms  p95 %8.3f ms\n", static_cast<unsigned long long>(k), what,
                  f.mean_ms, f.p95_ms);
    };
    // Splitting the query into tokens happens inside the timed body here and in the BM25 lines.
    line("name", time_each(queries, [&](const std::string& q) {
           search::name_channel(s, q, search::QueryTokens::of(q), depth, admit, true);
         }));
    // The graph channel starts from the name channel's hits, so this figure includes a full name
    // search; compare it with the line above to see the graph's share.
    line("graph", time_each(queries, [&](const std::string& q) {
           search::graph_channel(s.graph, search::name_channel(s, q, search::QueryTokens::of(q), depth,
                                                               admit, true));
         }));
    // Building the query vector is timed together with the scan.
    line("vector", time_each(queries, [&](const std::string& q) {
           auto v = search::static_query_vector(s, q);
           (void)search::vector_channel(s, v, depth, filter, admit);
         }));
    // An index opened without postings prints no ranked line; the exhaustive one works from the
    // graph and still runs.
    if (s.postings) {
      line("bm25 ranked", time_each(queries, [&](const std::string& q) {
             s.postings->bm25_ranked(search::QueryTokens::of(q).terms, depth, nullptr);
           }));
    }
    line("bm25 exhaustive", time_each(queries, [&](const std::string& q) {
           index::postings::bm25_exhaustive(s.graph, search::QueryTokens::of(q).sequence, depth, nullptr);
         }));
    line("whole search", time_each(queries, [&](const std::string& q) {
           (void)search::run(s, q, k, filter);
         }));
  }

  // The dense scan on a synthetic sidecar.
  const uint64_t d = 768;
  const std::string dense_dir = work + "/dense";
  fs::create_directories(dense_dir);
  t0 = Clock::now();
  if (!write_sidecar(dense_dir, dense_rows, d, 42)) {
    std::fprintf(stderr, "writing the synthetic sidecar failed\n");
    fs::remove_all(work, ec);
    return 1;
  }
  std::printf("dense sidecar: %llu rows x %llu written in %.2f s\n", static_cast<unsigned long long>(dense_rows),
              static_cast<unsigned long long>(d), std::chrono::duration<double>(Clock::now() - t0).count());
  auto side = index::dense::DenseSidecar::load(dense_dir, 42, index::dense::U128{0xabcdef, 0}, d, dense_rows);
  if (!side) {
    std::fprintf(stderr, "the synthetic sidecar did not load\n");
    fs::remove_all(work, ec);
    return 1;
  }
  // This seed differs from the writer's, so the queries do not replay the stored rows.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> q(d);
  for (uint64_t k : {uint64_t{10}, uint64_t{1000}}) {
    const int reps = 5;
    std::vector<double> secs;
    for (int r = 0; r < reps; ++r) {
      // The query vector is refilled before the clock starts, so generating it is not timed.
      for (float& x : q) x = u(rng);
      t0 = Clock::now();
      auto ids = side->search_scored(q, search::search_depth(k), nullptr);
      secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (ids.empty()) std::fprintf(stderr, "dense scan found nothing\n");
    }
    // The median of five runs is the third fastest, so one slow scan does not move it.
    const double mid = bench::median(secs);
    // For example, 100,000 rows in 5 ms give 20 M rows/s and, at 768 bytes a row, 15.36 GB/s. Only
    // the int8 codes count as bytes, not the 16-bit values read for rescoring.
    std::printf("k=%-5llu dense scan       median %8.3f ms  %.1f M rows/s  %.2f GB/s of int8 codes\n",
                static_cast<unsigned long long>(k), mid * 1e3, dense_rows / mid / 1e6, dense_rows * d / mid / 1e9);
  }
  fs::remove_all(work, ec);
  return 0;
}
