// The graph side of incremental update on synthetic generations: a full
// save against a respan (one file's spans move by 8 bytes) and a
// defs-stable composition (one file's function calls another method), at
// two tree sizes. Prints per edit the wall time against the full save and
// the files and bytes of the successor that are not links to the prior
// generation; those should not grow with the tree.
//
//   compose_edit [files...]   (default 500 4000)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "graph_splice/defs_stable.h"
#include "graph_splice/respan.h"
#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "graph/edge_type.h"
#include "kg/identity.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kgstore/kgstore.h"
#include "util/hash.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double secs(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

struct Tree {
  std::optional<kg::Kg> kg;
  std::vector<std::string> rel;
  std::vector<uint64_t> fn, method;
};

// File 0 moved by `by` bytes; file 0's function calls `target` (default the
// next file's method).
Tree build(size_t files, uint32_t by, size_t target) {
  const uint32_t buckets = kg::bucket_count_for_hint(files);
  Tree t;
  for (size_t i = 0; i < files; ++i) t.rel.push_back("pkg/m" + std::to_string(i) + ".py");
  std::stable_sort(t.rel.begin(), t.rel.end(), [&](const auto& a, const auto& b) {
    return (kg::FileKey::of(a) & (buckets - 1)) < (kg::FileKey::of(b) & (buckets - 1));
  });
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (size_t i = 0; i < files; ++i) {
    w.forget_identity_scope();
    const uint32_t off = i == 0 ? by : 0;
    std::vector<Item> items(2);
    items[0].entry = {"C", "", outline::SymbolType::Class, off, 30 + off};
    items[0].members = {{{"m", "(self)", outline::SymbolType::Method, 0, 0}, true}};
    items[1].entry = {"f", "()", outline::SymbolType::Function, 31 + off, 50 + off};
    auto spans = w.ingest_file_with_spans("/repo/" + t.rel[i], items);
    t.method.push_back(spans[2].row);
    t.fn.push_back(spans[3].row);
  }
  for (size_t i = 0; i < files; ++i) {
    const size_t j = i == 0 ? target : (i + 1) % files;
    w.add_edge(static_cast<uint32_t>(t.fn[i]), static_cast<uint32_t>(t.method[j]),
               graph::edge_word(graph::EdgeType::Calls, 90));
  }
  auto kg = kg::KgWriter::seal(std::move(w));
  if (!kg) {
    std::fprintf(stderr, "seal: %s\n", kg.error().message().c_str());
    std::exit(1);
  }
  t.kg.emplace(std::move(kg).value());
  return t;
}

families::evidence::EvidenceRow evidence(const Tree& t, size_t i, size_t target, uint32_t off) {
  families::evidence::EvidenceRow r;
  r.source = static_cast<uint32_t>(t.fn[i]);
  r.target = static_cast<uint32_t>(t.method[target]);
  r.name_hash = util::name_hash("m");
  r.span = {35 + off, 40 + off};
  r.edge_type = 1;
  r.confidence = 90;
  return r;
}

families::dataflow::DataflowRow flow(const Tree& t, size_t i, size_t target, uint32_t off) {
  families::dataflow::DataflowRow d;
  d.caller = static_cast<uint32_t>(t.fn[i]);
  d.callee = static_cast<uint32_t>(t.method[target]);
  d.span_start = 36 + off;
  d.span_end = 39 + off;
  return d;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

void save(const Tree& t, const std::string& dir) {
  const size_t n = t.rel.size();
  check(bool(kgstore::save_with(*t.kg, dir, kg::SegmentLayout::bucketed("/repo", std::nullopt, n))),
        "save");
  auto nodes = families::IdMapNodes::from_dir(dir);
  check(nodes != nullptr, "node map");
  std::vector<families::evidence::EvidenceRow> ev;
  std::vector<families::dataflow::DataflowRow> df;
  for (size_t i = 0; i < n; ++i) {
    ev.push_back(evidence(t, i, (i + 1) % n, 0));
    df.push_back(flow(t, i, (i + 1) % n, 0));
  }
  check(bool(families::evidence::save(dir, ev, nodes.get())), "evidence");
  check(bool(families::sigstore::save_sigs(dir, {}, *nodes)), "sigs");
  check(bool(families::dataflow::save_dataflow(dir, df)), "dataflow");
}

// Files of `next` that are not links to the same name in `prior`.
std::pair<size_t, uint64_t> written(const std::string& next, const std::string& prior) {
  size_t files = 0;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(next)) {
    if (!e.is_regular_file()) continue;
    struct stat a, b;
    const std::string rel = fs::relative(e.path(), next).string();
    if (::stat(e.path().c_str(), &a) == 0 && ::stat((prior + "/" + rel).c_str(), &b) == 0 &&
        a.st_ino == b.st_ino) {
      continue;
    }
    ++files;
    bytes += e.file_size();
  }
  return {files, bytes};
}

void run(size_t files, const std::string& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string g1 = root + "/g1";
  auto t0 = Clock::now();
  const Tree prior = build(files, 0, 1 % files);
  save(prior, g1);
  const double full = secs(t0);
  std::printf("files %zu: full build+save %.3f s\n", files, full);

  // Respan: file 0's spans move by 8.
  {
    const Tree fresh = build(files, 8, 1 % files);
    graph_splice::respan::FileRespan f;
    f.file_key = kg::FileKey::of(fresh.rel[0]);
    for (uint64_t r = fresh.method[0] - 2; r < fresh.method[0] + 2; ++r) {
      auto n = fresh.kg->node(r);
      f.row_spans.push_back({n->span_start, n->span_end, n->content_hash});
    }
    f.ref_remap[{35, 40, util::name_hash("m")}] = {43, 48};
    f.span_remap[{36, 39}] = {44, 47};
    const std::string next = root + "/respan";
    fs::create_directories(next);
    auto t = Clock::now();
    auto r = graph_splice::respan::respan_generation(next, g1, std::vector{f});
    const double s = secs(t);
    check(bool(r), "respan");
    auto [n, b] = written(next, g1);
    std::printf("  respan       %.4f s (%.1f%% of full)  new files %zu  bytes %llu\n", s,
                100 * s / full, n, static_cast<unsigned long long>(b));
  }
  // Defs-stable: file 0's function calls the method of file 2.
  {
    const size_t target = 2 % files;
    const Tree fresh = build(files, 0, target);
    auto loaded = kgstore::load(g1);
    check(bool(loaded), "load");
    graph_splice::defs_stable::DefsStablePlan plan;
    graph_splice::defs_stable::DefsStableFilePlan f;
    f.file_key = kg::FileKey::of(fresh.rel[0]);
    for (uint64_t r = fresh.method[0] - 2; r < fresh.method[0] + 2; ++r) {
      auto n = fresh.kg->node(r);
      f.spans.push_back({n->span_start, n->span_end, n->content_hash});
    }
    f.evidence.push_back(evidence(fresh, 0, target, 0));
    f.edges.push_back({static_cast<uint32_t>(fresh.fn[0]), static_cast<uint32_t>(fresh.method[target]),
                       graph::edge_word(graph::EdgeType::Calls, 90)});
    f.dataflow.push_back(flow(fresh, 0, target, 0));
    plan.files.push_back(std::move(f));
    const std::string next = root + "/defs_stable";
    fs::create_directories(next);
    auto t = Clock::now();
    auto r = graph_splice::defs_stable::compose_defs_stable(next, g1, loaded.value(), plan);
    const double s = secs(t);
    check(bool(r), "defs-stable");
    auto [n, b] = written(next, g1);
    std::printf("  defs-stable  %.4f s (%.1f%% of full)  new files %zu  bytes %llu\n", s,
                100 * s / full, n, static_cast<unsigned long long>(b));
  }
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {500, 4000};
  const std::string root =
      (fs::temp_directory_path() / ("compose-edit-" + std::to_string(::getpid()))).string();
  for (size_t n : sizes) run(n, root);
  return 0;
}
