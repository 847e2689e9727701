// A synthetic knowledge graph sealed, saved and loaded: seal, bucketed and
// flat save, load with a valid cache and with a rebuild from the edge
// family, name lookups, and a resave of a successor with 1% of the files
// changed (carried buckets are hard links). Prints seconds, resident
// memory, bytes written and files linked or written per step.
//
//   kg_store [files] [nodes per file] [edges per node] [directory]
//   (default 2000 files x 20 nodes x 5 edges; the large run is
//    kg_store 50000 20 5)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kg/identity.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kgstore/kgstore.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double secs(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The second field of statm is the resident size in pages, so 256 pages of 4096 bytes make 1 MiB.
// A file that cannot be opened or parsed gives 0 and the run goes on.
double rss_mib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A hard-linked file counts at its full size in each directory that holds it, so this is the size
// of a generation and not what a save wrote.
uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// The item handed to ingest_file_with_spans. build fills only entry; members stays empty and the
// two flags keep their defaults.
struct Item {
  struct Entry {
    std::string name, signature;
    outline::SymbolType symbol_type;
    uint64_t start_byte, end_byte;
  };
  struct Member {
    Entry entry;
    bool is_public;
  };
  std::vector<Member> members;
  Entry entry;
  bool is_import = false;
  bool is_exported = true;
};

// Files bucket-major for the hint; `changed` files get a renamed function.
kg::Kg build(uint64_t files, uint64_t per_file, uint64_t edges_per_node,
             const std::vector<bool>& changed) {
  // Must use the same hint as the layout given to the save, so that the order made here matches
  // its buckets. The mask in the sort relies on a power-of-two count.
  const uint32_t buckets = kg::bucket_count_for_hint(files);
  std::vector<std::string> paths;
  // Directories repeat every 97 files: file 100 is src/d3/f100.py. The key is taken from this
  // relative path; the /bench root is added only at ingest.
  for (uint64_t i = 0; i < files; ++i) paths.push_back("src/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".py");
  std::stable_sort(paths.begin(), paths.end(), [&](const auto& a, const auto& b) {
    return (kg::FileKey::of(a) & (buckets - 1)) < (kg::FileKey::of(b) & (buckets - 1));
  });
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  // One item fewer than per_file, since the node total printed by main counts one more per file.
  // per_file must be at least 1, or the unsigned subtraction wraps. The items are reused, and each
  // file overwrites the fields that build sets.
  std::vector<Item> items(per_file - 1);
  for (uint64_t f = 0; f < files; ++f) {
    w.forget_identity_scope();
    for (uint64_t k = 0; k + 1 < per_file; ++k) {
      auto& it = items[k];
      // f is the position after the sort, which is the same in each build, so a changed index
      // means the same path in each generation. Names repeat every 4096 files: file 5000 gets
      // fn0_904, or fn0_904_v2 when changed.
      it.entry.name = "fn" + std::to_string(k) + "_" + std::to_string(f % 4096) +
                      (changed[f] && k == 0 ? "_v2" : "");
      it.entry.signature = "(a, b)";
      it.entry.symbol_type = outline::SymbolType::Function;
      // Spans do not overlap: item 2 covers bytes 200 to 290, and ten bytes separate it from item
      // 3.
      it.entry.start_byte = k * 100;
      it.entry.end_byte = k * 100 + 90;
    }
    w.ingest_file_with_spans("/bench/" + paths[f], items);
  }
  const uint64_t n = w.row_count();
  // The fixed seed and an equal row count give each build the same edges, so generations differ
  // only in the renamed functions. A target may be the source itself.
  std::mt19937_64 rng(42);
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t e = 0; e < edges_per_node; ++e) {
      w.add_edge(static_cast<uint32_t>(s), static_cast<uint32_t>(rng() % n),
                 graph::edge_word(graph::EdgeType::Calls, 90));
    }
  }
  auto sealed = kg::KgWriter::seal(std::move(w));
  if (!sealed) {
    std::fprintf(stderr, "seal failed: %s\n", sealed.error().message().c_str());
    std::exit(1);
  }
  return std::move(sealed).value();
}

void report(const char* step, Clock::time_point t, double rss_before) {
  std::printf("%-34s %8.3f s   rss %8.1f MiB (%+.1f)\n", step, secs(t), rss_mib(),
              rss_mib() - rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  // At least two nodes per file, so that each file has a function for the change to rename.
  const uint64_t per_file = std::max<uint64_t>(2, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20);
  const uint64_t edges = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;
  const fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path();
  const std::string dir = (base / ("kg_store." + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  std::printf("kg_store: %llu files, %llu nodes, %llu edges, %u buckets, in %s\n",
              (unsigned long long)files, (unsigned long long)(files * per_file),
              (unsigned long long)(files * per_file * edges), kg::bucket_count_for_hint(files),
              dir.c_str());

  std::vector<bool> none(files, false), some(files, false);
  std::mt19937_64 pick(7);
  // Draws with replacement, so this is an upper limit: 2000 files give 20 draws and at most 20
  // changed files.
  for (uint64_t i = 0; i < std::max<uint64_t>(1, files / 100); ++i) some[pick() % files] = true;

  double r0 = rss_mib();
  auto t = Clock::now();
  kg::Kg kg = build(files, per_file, edges, none);
  report("ingest + seal", t, r0);
  // nullopt means no earlier generation to carry buckets from; the resaves below pass g1 in its
  // place.
  const auto layout = kg::SegmentLayout::bucketed("/bench", std::nullopt, files);

  const std::string g1 = dir + "/g1", flat = dir + "/flat", g2 = dir + "/g2";
  auto print_save = [](const char* step, Clock::time_point t0, const auto& r, const std::string& d) {
    std::printf("%-34s %8.3f s   %llu bytes on disk; node slabs written %llu linked %llu; "
                "edge slabs written %llu linked %llu\n",
                step, secs(t0), (unsigned long long)dir_bytes(d),
                (unsigned long long)r.nodes.written, (unsigned long long)r.nodes.linked,
                (unsigned long long)r.edges.written, (unsigned long long)r.edges.linked);
  };
  t = Clock::now();
  auto s1 = kgstore::save_with(kg, g1, layout);
  // The comma expression prints the message and then yields 1 as the exit status.
  if (!s1) return std::fprintf(stderr, "save: %s\n", s1.error().text().c_str()), 1;
  print_save("bucketed save", t, *s1, g1);
  t = Clock::now();
  auto s2 = kgstore::save_with(kg, flat, kg::SegmentLayout::flat());
  if (!s2) return std::fprintf(stderr, "flat save: %s\n", s2.error().text().c_str()), 1;
  print_save("flat save", t, *s2, flat);

  std::vector<std::string> names;
  std::mt19937_64 qrng(3);
  // Some lookups miss on purpose of the ranges: with 20 nodes per file k runs to 21 but functions
  // end at fn18, and with 2000 files the suffixes from 2000 up do not exist. About 42% of the
  // names are then present.
  for (uint64_t i = 0; i < 100000; ++i) {
    names.push_back("fn" + std::to_string(qrng() % (per_file + 2)) + "_" +
                    std::to_string(qrng() % 4096));
  }
  {
    // Each load has its own block, so its graph is destroyed before the next step reads its
    // starting memory.
    double r = rss_mib();
    t = Clock::now();
    auto loaded = kgstore::load(g1);
    if (!loaded) return std::fprintf(stderr, "load: %s\n", loaded.error().text().c_str()), 1;
    report("load bucketed, valid cache", t, r);
    t = Clock::now();
    uint64_t hits = 0;
    for (const auto& q : names) hits += loaded->nodes_named(q).size();
    std::printf("%-34s %8.3f s   %llu ids\n", "100k nodes_named (index)", secs(t),
                (unsigned long long)hits);
  }
  {
    // Every cache slab stale: each bucket is read from its edge slab.
    for (const auto& e : fs::directory_iterator(g1 + "/graph"))
      if (e.path().filename() != "toc.bin") fs::remove(e.path());
    // Read after the removal, which leaves only toc.bin in g1/graph. The valid-cache load has to
    // run earlier, as these files stay gone for the rest of the run.
    double r = rss_mib();
    t = Clock::now();
    auto loaded = kgstore::load(g1);
    if (!loaded) return std::fprintf(stderr, "load: %s\n", loaded.error().text().c_str()), 1;
    report("load bucketed, from the edge family", t, r);
  }
  {
    double r = rss_mib();
    t = Clock::now();
    auto loaded = kgstore::load(flat);
    if (!loaded) return std::fprintf(stderr, "load: %s\n", loaded.error().text().c_str()), 1;
    report("load flat", t, r);
  }
  // Random changes: with hundreds of files per bucket, 1% of the files
  // touch most buckets; a handful of files touches a handful.
  std::vector<bool> few(files, false);
  // Continues the same random sequence; repeated draws can leave fewer than five files.
  for (int i = 0; i < 5; ++i) few[pick() % files] = true;
  const std::pair<const char*, const std::vector<bool>*> resaves[] = {
      {"resave, 1% of files changed", &some}, {"resave, 5 files changed", &few}};
  for (const auto& [label, which] : resaves) {
    // The build lies outside the timed part, which starts after the old g2 is removed. Both
    // resaves start from g1, so the second does not build on the first.
    kg::Kg next = build(files, per_file, edges, *which);
    fs::remove_all(g2);
    t = Clock::now();
    // g1 and g2 share a parent directory, which keeps them on one file system as hard links
    // require.
    auto s3 = kgstore::save_with(next, g2, kg::SegmentLayout::bucketed("/bench", g1, files));
    if (!s3) return std::fprintf(stderr, "resave: %s\n", s3.error().text().c_str()), 1;
    // Uses the save's own byte counters, because a directory total would include linked slabs that
    // were not written.
    std::printf("%-34s %8.3f s   bytes written %llu (nodes) + %llu (edges); node slabs "
                "written %llu linked %llu; edge slabs written %llu linked %llu\n",
                label, secs(t),
                (unsigned long long)s3->nodes.bytes_written,
                (unsigned long long)s3->edges.bytes_written, (unsigned long long)s3->nodes.written,
                (unsigned long long)s3->nodes.linked, (unsigned long long)s3->edges.written,
                (unsigned long long)s3->edges.linked);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
