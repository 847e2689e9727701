// The side families at scale: evidence, sigs and usage over 4096 buckets.
// Saves a generation, saves a successor with 1% of the buckets changed,
// applies a usage delta touching 1% of the buckets, then opens the stores
// and asks edges_from for 100k random sources. Prints seconds, bytes
// written, slabs written and linked, and the resident set size.
//
//   bench_families [scale] [directory]
//
// scale 1 is 1M evidence rows, 1M sig rows and 5M usage rows; the default
// 0.05 keeps a run short.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "families/evidence.h"
#include "families/evidence_store.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "families/usagestore.h"

using namespace pelnar;
using namespace pelnar::families;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmRSS is the current resident size and VmHWM its peak. strtoull skips the padding after the
// six-character tag and stops at the unit; 204800 kB prints as 200 MiB. If /proc cannot be read,
// the result is an empty string.
std::string rss() {
  std::ifstream in("/proc/self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) {
      out += line.substr(0, 6) + " " + std::to_string(std::strtoull(line.c_str() + 6, nullptr, 10) / 1024) + " MiB  ";
    }
  }
  return out;
}

void report(const char* step, double s, const SaveStats& st) {
  std::printf("%-34s %8.3f s  %10.1f MiB written  %5llu written  %5llu linked  %5llu kept  %s\n",
              step, s, st.bytes_written / 1048576.0,
              static_cast<unsigned long long>(st.written),
              static_cast<unsigned long long>(st.linked), static_cast<unsigned long long>(st.kept),
              rss().c_str());
}

// Callers dereference the returned result at once: an error has already printed its message and
// ended the process with status 1.
template <class R>
R must(R r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::strtod(argv[1], nullptr) : 0.05;
  // The process id keeps runs that share a directory apart, and the removal at the end takes only
  // this subdirectory.
  const std::filesystem::path root =
      (argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path()) /
      ("bench_families." + std::to_string(::getpid()));
  const uint32_t buckets = 4096;
  const uint64_t ev_rows = static_cast<uint64_t>(1'000'000 * scale);
  const uint64_t sig_rows = static_cast<uint64_t>(1'000'000 * scale);
  const uint64_t usage_rows = static_cast<uint64_t>(5'000'000 * scale);
  // The floor of 16 nodes per bucket gives each bucket at least one file even at tiny scales. The
  // default scale has 50,000 evidence rows, hence 100,000 nodes and 6,250 files.
  const uint64_t nodes = std::max<uint64_t>(2 * ev_rows, buckets * 16);
  const uint64_t files = nodes / 16;
  std::printf("scale %.3f: %llu evidence, %llu sig, %llu usage rows; %llu nodes in %llu files, %u buckets\n",
              scale, (unsigned long long)ev_rows, (unsigned long long)sig_rows,
              (unsigned long long)usage_rows, (unsigned long long)nodes,
              (unsigned long long)files, buckets);

  // Files of 16 nodes, spread evenly over the buckets.
  std::vector<uint64_t> bases(buckets + 1);
  std::vector<FileRows> file_rows;
  // Dividing before multiplying by 16 puts each bucket's start on a file boundary. With 6,250
  // files bases begins 0, 16, 48, 64, and the extra last entry, 100,000, closes the last bucket.
  for (uint32_t b = 0; b <= buckets; ++b) bases[b] = files * b / buckets * 16;
  // The multiplier is odd, so distinct f give distinct keys modulo 2^64. The usage pairs below
  // repeat this formula, so their keys name files of this table.
  for (uint64_t f = 0; f < files; ++f) file_rows.push_back({0x9E3779B97F4A7C15ull * (f + 1), f * 16, 16});
  auto map = std::make_shared<TableNodeMap>(bases, file_rows);

  // The fixed seed makes runs of the same scale draw the same rows; adding or moving a draw
  // changes those after it.
  std::mt19937_64 rng(7);
  auto node = [&] { return static_cast<uint32_t>(rng() % nodes); };
  std::vector<evidence::EvidenceRow> ev(ev_rows);
  for (auto& r : ev) {
    r.source = node();
    r.target = rng() % 8 == 0 ? kNoNodeId : node();
    r.name_hash = static_cast<uint32_t>(rng());
    r.candidates = 1;
    r.span = {static_cast<uint32_t>(rng() % 10000), 0};
    r.span[1] = r.span[0] + 10;
    r.edge_type = 1;
    r.via = 2;
    r.confidence = 80;
  }
  std::vector<sigstore::SigFamilyRow> sigs(sig_rows);
  for (auto& r : sigs) {
    r.id = node();
    r.shingles = static_cast<uint32_t>(rng() % 100);
    for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
  }
  std::vector<usagestore::UsagePair> usage(usage_rows);
  for (auto& p : usage) p = {static_cast<uint32_t>(rng()), 0x9E3779B97F4A7C15ull * (rng() % files + 1)};

  // Evidence (with its usage family) and sigs in generations a and b; the
  // larger standalone usage family in ua, ub and uc.
  const std::string a = (root / "a").string(), b = (root / "b").string();
  const std::string ua = (root / "ua").string(), ub = (root / "ub").string(),
                    uc = (root / "uc").string();
  for (const std::string& d : {a, b, ua, ub, uc}) std::filesystem::create_directories(d);

  auto t = Clock::now();
  auto ev_a = must(evidence::save(a, ev, map.get()), "evidence save");
  // Folds the usage counters into the evidence ones, so the row covers both families.
  report("evidence save (+usage of evidence)", secs_since(t), ev_a->evidence += ev_a->usage);
  t = Clock::now();
  auto sig_a = must(sigstore::save_sigs(a, sigs, *map), "sigs save");
  report("sigs save", secs_since(t), *sig_a);
  t = Clock::now();
  auto use_a = must(usagestore::save(ua, usage, buckets), "usage save");
  report("usage save", secs_since(t), *use_a);

  // 1% of the buckets change.
  std::set<uint32_t> changed;
  while (changed.size() < buckets / 100) changed.insert(static_cast<uint32_t>(rng() % buckets));
  // changed holds 4096 / 100 = 40 distinct buckets. The edits leave source, id and name_hash
  // alone, so a row stays in its bucket and rows of other buckets equal those of the first save.
  for (auto& r : ev) {
    if (changed.count(*map->bucket_of(r.source))) r.confidence = 81;
  }
  for (auto& r : sigs) {
    if (changed.count(*map->bucket_of(r.id))) r.shingles += 1;
  }
  for (auto& p : usage) {
    // Usage pairs are bucketed by the low 12 bits of name_hash, not through the node map; the mask
    // needs a power-of-two bucket count. Hash 0x12345678 falls in bucket 0x678.
    if (changed.count(p.name_hash & (buckets - 1))) p.file_key += 1;
  }
  t = Clock::now();
  auto ev_b = must(evidence::save(b, ev, map.get(), &a), "evidence resave");
  // Must come before the report, whose += adds the usage counters and so ends the count of
  // evidence slabs alone.
  std::printf("  (evidence slabs: %llu written, %llu linked)\n",
              (unsigned long long)ev_b->evidence.written, (unsigned long long)ev_b->evidence.linked);
  report("evidence resave, 1% changed", secs_since(t), ev_b->evidence += ev_b->usage);
  t = Clock::now();
  report("sigs resave, 1% changed", secs_since(t),
         *must(sigstore::save_sigs(b, sigs, *map, &a), "sigs resave"));
  t = Clock::now();
  report("usage resave, 1% changed", secs_since(t),
         *must(usagestore::save(ub, usage, buckets, &ua), "usage resave"));

  // A usage delta touching 1% of the buckets.
  std::vector<usagestore::UsagePair> removals, additions;
  // Takes about a quarter of the pairs in the changed buckets, copied from the data already saved
  // to ub.
  for (const auto& p : usage) {
    if (changed.count(p.name_hash & (buckets - 1)) && rng() % 4 == 0) removals.push_back(p);
  }
  // The set drops duplicate pairs and yields the additions in sorted order.
  std::set<usagestore::UsagePair> add;
  for (uint32_t bkt : changed) {
    // The shift clears the low 12 bits for the bucket number, and the cast keeps 20 random bits
    // above it: bucket 5 with bits 0xABCDE gives hash 0xABCDE005.
    for (int k = 0; k < 20; ++k) add.insert({static_cast<uint32_t>((rng() << 12) | bkt), rng()});
  }
  additions.assign(add.begin(), add.end());
  t = Clock::now();
  report("usage delta, 1% of buckets", secs_since(t),
         *must(usagestore::apply_delta(uc, ub, buckets, removals, additions), "usage delta"));

  t = Clock::now();
  auto store = evidence::EvidenceStore::open(b, [&](const std::string&) { return map; });
  const double open_s = secs_since(t);
  if (!store) {
    std::fprintf(stderr, "evidence store did not open\n");
    return 1;
  }
  t = Clock::now();
  // A failed open here prints FAILED and the run goes on, while the queries below cannot do
  // without the evidence store.
  const bool sigs_open = sigstore::SigStore::open(b).has_value();
  const bool usage_open = usagestore::UsageStore::open(ub).has_value();
  const double open2_s = secs_since(t);
  std::printf("%-34s %8.3f s  (sigs + usage open %.3f s, %s)  %s\n", "evidence store open", open_s,
              open2_s, sigs_open && usage_open ? "ok" : "FAILED", rss().c_str());
  const int queries = 100'000;
  uint64_t found = 0;
  t = Clock::now();
  // The sum is printed, so the calls have a visible result. The time includes drawing the random
  // source; many sources have no rows, as there are at least twice as many nodes as rows.
  for (int q = 0; q < queries; ++q) found += store->edges_from(node()).size();
  const double q_s = secs_since(t);
  std::printf("%-34s %8.3f s  %.2f us per call, %llu rows returned  %s\n", "100k edges_from", q_s,
              q_s * 1e6 / queries, (unsigned long long)found, rss().c_str());

  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
