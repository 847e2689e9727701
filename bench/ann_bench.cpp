// Dense retrieval figures on synthetic ann.bin files: load time per tier,
// queries per second of the three tiers, recall@10 of tiers 1 and 2
// against the exact tier, code-scan and int8-scan bandwidth at one and all
// threads, and lexical embeddings per second over this repository's
// function names. Default sizes are small; --full uses 10^5 vectors for
// tiers 0/1 and 10^6 for tier 2 (dim 256).
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ann/dense.h"
#include "ann/embed.h"
#include "ann/index.h"
#include "ann/kernels.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Writes values as raw bytes in the host's byte order, with no padding between them. The width on
// disk is that of T, so the header calls name T explicitly: a bare 0 would go out as a 4-byte int
// where 8 bytes are due.
struct Out {
  std::ofstream f;
  template <class T>
  void put(T v) { f.write(reinterpret_cast<const char*>(&v), sizeof v); }
};

// Clustered unit vectors: each vector is its cluster's centre plus noise.
struct Data {
  uint32_t dim;
  std::vector<float> v;  // n x dim
  std::vector<uint32_t> cluster;
  // The inverse of cluster: the vector numbers in each cluster, ascending. Clusters are drawn at
  // random, so a list may be empty.
  std::vector<std::vector<uint32_t>> members;
  // Up to eight other clusters for each one, nearest centre first; empty when there is a single
  // cluster.
  std::vector<std::vector<uint32_t>> near_clusters;
};

// The seed fixes every draw, so the same arguments repeat the same data with the same standard
// library. The order of draws matters too: centres first, then for each vector its cluster and its
// noise.
Data make_data(size_t n, uint32_t dim, uint32_t seed) {
  Data d{dim, {}, {}, {}, {}};
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  // About a thousand vectors per cluster: 10,000 vectors give 10 clusters, and fewer than 2,000
  // give one.
  const size_t K = std::max<size_t>(1, n / 1000);
  std::vector<float> centres(K * dim);
  for (auto& x : centres) x = nd(rng);
  for (size_t c = 0; c < K; ++c) ann::normalize({centres.data() + c * dim, dim});
  d.v.resize(n * dim);
  d.cluster.resize(n);
  d.members.resize(K);
  for (size_t p = 0; p < n; ++p) {
    const uint32_t c = static_cast<uint32_t>(rng() % K);
    d.cluster[p] = c;
    d.members[c].push_back(static_cast<uint32_t>(p));
    // Dividing by sqrt(dim) keeps the noise's overall length near 0.35 * 4 = 1.4 at any dimension.
    // At dim 256 each component gets a deviation of 1.4 / 16 = 0.0875.
    for (uint32_t j = 0; j < dim; ++j) d.v[p * dim + j] = centres[c * dim + j] + 0.35f * nd(rng) / std::sqrt(float(dim)) * 4;
    ann::normalize({d.v.data() + p * dim, dim});
  }
  d.near_clusters.resize(K);
  for (size_t c = 0; c < K; ++c) {
    std::vector<std::pair<float, uint32_t>> dist;
    for (size_t o = 0; o < K; ++o)
      if (o != c)
        dist.emplace_back(ann::l2_sq({centres.data() + c * dim, dim}, {centres.data() + o * dim, dim}), uint32_t(o));
    // The middle iterator must not pass the end, hence the min with the list's size. Pairs compare
    // by distance and then by cluster number, so ties come out in a fixed order.
    std::partial_sort(dist.begin(), dist.begin() + std::min<size_t>(8, dist.size()), dist.end());
    for (size_t i = 0; i < std::min<size_t>(8, dist.size()); ++i) d.near_clusters[c].push_back(dist[i].second);
  }
  return d;
}

// Lays out a 48-byte header, n 8-byte ids, the n x dim floats, then the sign bits of each vector.
// The tag is the only thing that differs between the tier 0 and tier 1 files.
void write_flat(const std::string& path, const Data& d, uint32_t tag) {
  const size_t n = d.cluster.size();
  // Rounds up to whole 64-bit words: 256 components take 4 words, 65 would take 2.
  const uint32_t words = (d.dim + 63) / 64;
  Out o{std::ofstream(path, std::ios::binary)};
  // The comma operator runs these left to right, which fixes the order of the header fields.
  o.put<uint32_t>(0x414E4E35), o.put<uint32_t>(d.dim), o.put<uint64_t>(n), o.put<uint32_t>(tag),
      o.put<uint32_t>(words), o.put<uint32_t>(0), o.put<uint32_t>(0), o.put<uint64_t>(0), o.put<uint64_t>(1);
  // A vector's id is its position. write_graph numbers its vectors the same way, so hits from
  // different tiers can be compared by id.
  for (size_t p = 0; p < n; ++p) o.put<uint64_t>(p);
  o.f.write(reinterpret_cast<const char*>(d.v.data()), static_cast<std::streamsize>(d.v.size() * 4));
  for (size_t p = 0; p < n; ++p) {
    std::vector<uint64_t> w(words, 0);
    for (uint32_t j = 0; j < d.dim; ++j)
      if (d.v[p * d.dim + j] >= 0) w[j / 64] |= uint64_t{1} << (j % 64);
    for (uint64_t x : w) o.put(x);
  }
}

// A graph of random links inside each cluster and to its nearest clusters.
void write_graph(const std::string& path, const Data& d) {
  const size_t n = d.cluster.size();
  // Codes are stored at this padded stride rather than at dim, so row p starts at p * P.
  const uint64_t P = ann::padded_dim_of(d.dim);
  std::mt19937 rng(7);
  // Starts with 0 and gains one entry per vector, so the links of p are nb[offsets[p]] up to
  // nb[offsets[p + 1]], and the array has n + 1 entries.
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> nb;
  for (size_t p = 0; p < n; ++p) {
    const auto& own = d.members[d.cluster[p]];
    // Drawn with replacement, so a vector may link to itself or to the same neighbour twice. The
    // list holds at least p, so the modulo never divides by zero.
    for (int i = 0; i < 24; ++i) nb.push_back(own[rng() % own.size()]);
    for (uint32_t c : d.near_clusters[d.cluster[p]]) {
      const auto& m = d.members[c];
      // One link into each near cluster, which gives a vector at most 24 + 8 = 32 links. An empty
      // cluster is skipped, as the modulo would divide by zero.
      if (!m.empty()) nb.push_back(m[rng() % m.size()]);
    }
    offsets.push_back(nb.size());
  }
  Out o{std::ofstream(path, std::ios::binary)};
  // The same 48-byte header as in write_flat, with tag 2, no sign-bit words, and the link count in
  // the field that is 0 there.
  o.put<uint32_t>(0x414E4E35), o.put<uint32_t>(d.dim), o.put<uint64_t>(n), o.put<uint32_t>(2), o.put<uint32_t>(0),
      o.put<uint32_t>(0), o.put<uint32_t>(0), o.put<uint64_t>(nb.size()), o.put<uint64_t>(1);
  for (size_t p = 0; p < n; ++p) o.put<uint64_t>(p);
  for (uint64_t x : offsets) o.put(x);
  std::vector<float> scales(n), norms(n);
  // The zero fill also sets the padding after each row's dim codes, which the loop below leaves
  // untouched.
  std::vector<int8_t> codes(n * P, 0);
  for (size_t p = 0; p < n; ++p) {
    std::span<const float> v(d.v.data() + p * d.dim, d.dim);
    const float m = ann::max_abs(v);
    // Scale and multiplier are inverses. With a largest magnitude of 0.5 the multiplier is 254,
    // which takes 0.5 to 127, and the scale of about 0.0039 takes 127 back to 0.5.
    scales[p] = m / 127.0f;
    norms[p] = ann::sum_sq(v);
    // An all-zero vector has m == 0, and 127 / m would be infinite, so its codes are set to 0
    // directly.
    for (uint32_t j = 0; j < d.dim; ++j) codes[p * P + j] = m == 0 ? 0 : ann::quantize_component(v[j], 127.0f / m);
  }
  o.f.write(reinterpret_cast<const char*>(scales.data()), static_cast<std::streamsize>(n * 4));
  o.f.write(reinterpret_cast<const char*>(norms.data()), static_cast<std::streamsize>(n * 4));
  o.f.write(reinterpret_cast<const char*>(nb.data()), static_cast<std::streamsize>(nb.size() * 4));
  o.f.write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size()));
}

std::vector<std::vector<float>> queries(const Data& d, size_t count) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t p = rng() % d.cluster.size();
    // Each query is a stored vector with slight noise, so it has a close neighbour in the data.
    // The result is not normalized again.
    std::vector<float> q(d.v.begin() + p * d.dim, d.v.begin() + (p + 1) * d.dim);
    for (float& x : q) x += 0.02f * nd(rng);
    out.push_back(q);
  }
  return out;
}

ann::AnnIndex load_timed(const std::string& path, const char* what) {
  const auto t = Clock::now();
  auto ix = ann::AnnIndex::load(path);
  if (!ix) {
    std::fprintf(stderr, "load failed: %s\n", ix.error().message().c_str());
    std::exit(1);
  }
  std::printf("  load %-28s %10.3f ms\n", what, secs(t) * 1e3);
  return std::move(ix).value();
}

// Runs the queries one after another on the calling thread. Answers are appended in query order,
// which lets recall pair them by index; with a null pointer the hits are dropped.
double qps(const ann::AnnIndex& ix, const std::vector<std::vector<float>>& qs,
           std::vector<std::vector<ann::AnnHit>>* answers) {
  const auto t = Clock::now();
  for (const auto& q : qs) {
    auto hits = ix.search(q, 10);
    if (answers) answers->push_back(std::move(hits));
  }
  return double(qs.size()) / secs(t);
}

// Pools all queries rather than averaging per query: 200 queries with 10 true hits each make a
// total of 2,000, and 1,900 found give 0.95. Rank within the hits is ignored. got needs an entry
// for each one in truth, and an empty truth gives 0.
double recall(const std::vector<std::vector<ann::AnnHit>>& got, const std::vector<std::vector<ann::AnnHit>>& truth) {
  size_t hit = 0, total = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    std::set<uint64_t> t;
    for (auto& h : truth[i]) t.insert(h.id);
    for (auto& h : got[i]) hit += t.count(h.id);
    total += truth[i].size();
  }
  return total ? double(hit) / double(total) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at.
  const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  const size_t n_flat = full ? 100000 : 10000;
  const size_t n_graph = full ? 1000000 : 100000;
  const uint32_t dim = 256;
  // The process id keeps runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("ann_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int all_threads = tbb::this_task_arena::max_concurrency();
  std::printf("ann_bench: dim %u, tiers 0/1 at %zu vectors, tier 2 at %zu (avx2 %s, %d threads)\n", dim, n_flat,
              n_graph, ann::use_avx2() ? "on" : "off", all_threads);

  // Tiers 0, 1 and 2 on the same vectors for recall.
  const Data small = make_data(n_flat, dim, 1);
  write_flat((dir / "t0").string(), small, 0);
  write_flat((dir / "t1").string(), small, 1);
  write_graph((dir / "t2s").string(), small);
  const auto qs = queries(small, 200);
  auto t0 = load_timed((dir / "t0").string(), "tier 0");
  auto t1 = load_timed((dir / "t1").string(), "tier 1");
  auto t2s = load_timed((dir / "t2s").string(), "tier 2 (same n)");
  std::vector<std::vector<ann::AnnHit>> a0, a1, a2;
  std::printf("  tier 0 queries/s %12.1f\n", qps(t0, qs, &a0));
  std::printf("  tier 1 queries/s %12.1f\n", qps(t1, qs, &a1));
  // Called only for its answers; the rate at this size is not printed.
  qps(t2s, qs, &a2);
  std::printf("  recall@10 vs tier 0: tier 1 %.3f, tier 2 %.3f\n", recall(a1, a0), recall(a2, a0));

  // Tier 2 at the large size: load is one map, whatever n.
  const Data big = make_data(n_graph, dim, 2);
  write_graph((dir / "t2").string(), big);
  auto t2 = load_timed((dir / "t2").string(), "tier 2 (large n)");
  const auto big_qs = queries(big, 1000);
  const double q2 = qps(t2, big_qs, nullptr);
  std::printf("  tier 2 queries/s %12.1f  (%.3f ms per query)\n", q2, 1e3 / q2);

  // Code scan and dense int8 scan bandwidth.
  const double code_bytes = double(n_graph) * (ann::padded_dim_of(dim) + 8 + 8);
  // scan_i8 gets its own random codes at the unpadded width with one scale for all rows, so its
  // candidates mean nothing and only the bandwidth counts.
  std::vector<int8_t> codes(n_graph * dim);
  std::vector<float> scales(n_graph, 0.01f);
  std::mt19937 rng(5);
  // Gives -127 to 127 and never -128. The subtraction may wrap as unsigned, but the narrowing cast
  // restores the sign: a remainder of 0 becomes -127, and 254 becomes 127.
  for (auto& c : codes) c = static_cast<int8_t>(rng() % 255 - 127);
  // Quantized once outside the timed region, so scan_i8's time covers the scan alone.
  const auto dq = ann::dense::quantize_query(big_qs[0]);
  for (int threads : {1, all_threads}) {
    // Limits the TBB work started inside execute to this many threads.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // Best of five runs each.
      double s1 = 1e9, s2 = 1e9;
      std::optional<std::vector<ann::AnnHit>> r;
      std::vector<ann::dense::Candidate> c;
      for (int rep = 0; rep < 5; ++rep) {
        auto t = Clock::now();
        r = t2.scan_codes(big_qs[0], 10, [](uint64_t) { return true; });
        s1 = std::min(s1, secs(t));
        t = Clock::now();
        c = ann::dense::scan_i8(codes, dim, scales, n_graph, dq.codes, dq.scale, 40, [](uint64_t) { return true; });
        s2 = std::min(s2, secs(t));
      }
      std::printf("  %2d thread(s): code scan %6.2f GB/s (%zu hits), scan_i8 %6.2f GB/s (%zu kept)\n", threads,
                  code_bytes / s1 / 1e9, r ? r->size() : 0, double(codes.size()) / s2 / 1e9, c.size());
    });
  }

  // Lexical embeddings of this repository's function names.
  std::vector<std::string> names;
  const std::filesystem::path src = std::filesystem::path(PELNAR_BENCH_SOURCE_DIR) / "src";
  if (std::filesystem::exists(src)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
      if (!e.is_regular_file() || e.path().extension() != ".h") continue;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A rough scan rather than a parse: it takes any identifier directly followed by an opening
      // parenthesis, so calls and macros count too, and repeats are kept. From "foo(bar, 3)" it
      // takes foo only, and "if (" with its space is passed over.
      for (size_t i = 0; i < text.size();) {
        if (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_') {
          size_t j = i;
          while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
          if (j < text.size() && text[j] == '(') names.push_back(text.substr(i, j - i));
          i = j;
        } else {
          ++i;
        }
      }
    }
  }
  if (!names.empty()) {
    ann::LexicalEmbedder lex{256};
    // Must match the embedder's dimension above.
    std::vector<float> out(256);
    const auto t = Clock::now();
    size_t done = 0;
    for (int rep = 0; rep < 20; ++rep)
      for (const auto& nm : names) {
        lex.embed(nm, out);
        ++done;
      }
    std::printf("  lexical embeddings/s %12.0f (%zu names)\n", double(done) / secs(t), names.size());
  }
  // The indexes are still open here. On POSIX systems removing a mapped file leaves the mapping
  // usable until it is unmapped.
  std::filesystem::remove_all(dir);
  return 0;
}
