// Every answer a generation gives, as sorted text lines, so a composed
// generation can be compared with a full rebuild of the same tree: nodes
// with every field, adjacency, evidence rows, usage pairs, signature rows,
// similarity edges (part of the adjacency), data-flow rows and names lookups.
// Also the small helpers the compose tests write their trees with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence_store.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "families/usagestore.h"
#include "index/driver/build.h"
#include "kg/index_dir.h"
#include "kg/nodes_toc.h"
#include "kgstore/kgstore.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::compose_answers {

template <class... A>
std::string cat(const A&... a) {
  std::ostringstream o;
  (o << ... << a);
  return o.str();
}

struct Answers {
  std::vector<std::string> nodes, edges, evidence, usage, sigs, flows, names;
};

// The stored component size of node `id` ("-" when it has none).
inline std::string scc_size_of(const kg::Kg& g, uint64_t id) {
  auto at = g.locate(id);
  if (!at || at->first >= g.node_columns().size()) return "-";
  const auto& column = g.node_columns()[at->first].scc_size;
  auto size = column ? column->u32_at(at->second) : std::nullopt;
  return size ? std::to_string(*size) : "-";
}

// The answers of the generation `index_dir` names.
inline Answers answers_of(const std::string& index_dir) {
  Answers a;
  const std::string gen = kg::resolve_index_dir(index_dir);
  auto loaded = kgstore::load(gen);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().text());
  if (!loaded.ok()) return a;
  const kg::Kg& g = loaded.value();
  std::set<std::string> names;
  for (uint64_t id = 0; id < g.node_count(); ++id) {
    auto n = g.node(id);
    if (!n) {
      a.nodes.push_back(cat(id, " missing"));
      continue;
    }
    a.nodes.push_back(cat(id, " ", n->name, " ", n->path, " [", n->signature, "] k", int(n->kind.code), " ",
                          n->span_start, "-", n->span_end, " h", std::hex, n->content_hash, " e", n->exported,
                          " id", n->eid ? cat(std::hex, n->eid->hi, ".", n->eid->lo) : "-", " scc",
                          scc_size_of(g, id)));
    names.insert(std::string(n->name));
    auto targets = g.graph_out_targets(static_cast<uint32_t>(id));
    auto words = g.graph_out_edge_types(static_cast<uint32_t>(id));
    EXPECT_EQ(targets.size(), words.size());
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min(targets.size(), words.size()); ++i)
      out.push_back(cat(id, " -> ", targets[i], " w", std::hex, words[i]));
    std::sort(out.begin(), out.end());
    a.edges.insert(a.edges.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(g.has_names_index());
  for (const auto& name : names) {
    std::string line = name + ":";
    for (auto id : g.nodes_named(name)) line += cat(" ", id);
    a.names.push_back(line);
  }
  if (const auto* ev = kgstore::evidence_of(g)) {
    for (uint64_t id = 0; id < g.node_count(); ++id) {
      for (const auto& r : ev->edges_from(static_cast<uint32_t>(id))) {
        std::string members;
        for (uint32_t m : r.member_list()) members += cat(" ", m);
        a.evidence.push_back(cat(r.source, " -> ", r.target, " c", r.candidates, " [", r.span[0], ",", r.span[1],
                                 "] t", r.edge_type, " via", int(r.via), " conf", int(r.confidence), " kind",
                                 int(r.target_kind), " m", members, " n", std::hex, r.name_hash));
      }
    }
    std::sort(a.evidence.begin(), a.evidence.end());
  } else {
    ADD_FAILURE() << "no evidence store in " << gen;
  }
  if (auto usage = families::usagestore::UsageStore::open(gen)) {
    for (uint32_t b = 0; b < usage->bucket_count(); ++b)
      for (const auto& p : usage->rows_of_bucket(b)) a.usage.push_back(cat(std::hex, p.name_hash, " ", p.file_key));
    std::sort(a.usage.begin(), a.usage.end());
  } else {
    ADD_FAILURE() << "no usage family in " << gen;
  }
  auto map = kg::NodeIdMap::from_dir(gen);
  auto sigs = families::sigstore::SigStore::open(gen);
  EXPECT_TRUE(map && sigs);
  if (map && sigs) {
    const families::IdMapNodes nodes(*map);
    auto rows = sigs->rows(nodes);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& r : *rows)
        a.sigs.push_back(cat(r.id, " ", r.shingles, " ", std::hex, util::xxh3_64(r.bytes.data(), r.bytes.size(), 0)));
    std::sort(a.sigs.begin(), a.sigs.end());
  }
  if (auto flows = families::dataflow::load_dataflow(gen)) {
    for (const auto& d : *flows)
      a.flows.push_back(cat(d.caller, " -> ", d.callee, " [", d.span_start, ",", d.span_end, "] a", d.arg_index,
                            " p", d.param_index, " c", int(d.arg_class), " ", d.expression.value_or("-")));
    std::sort(a.flows.begin(), a.flows.end());
  } else {
    ADD_FAILURE() << "no data-flow rows in " << gen;
  }
  return a;
}

inline void expect_same_answers(const std::string& composed, const std::string& full) {
  const Answers x = answers_of(composed);
  const Answers y = answers_of(full);
  EXPECT_FALSE(x.nodes.empty());
  EXPECT_EQ(x.nodes, y.nodes);
  EXPECT_EQ(x.edges, y.edges);
  EXPECT_EQ(x.evidence, y.evidence);
  EXPECT_EQ(x.usage, y.usage);
  EXPECT_EQ(x.sigs, y.sigs);
  EXPECT_EQ(x.flows, y.flows);
  EXPECT_EQ(x.names, y.names);
}

// ---- writing test trees ------------------------------------------------------

using testing_util::write_file;

inline void set_mtime(const std::string& path, long sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// A scratch source tree and the index directory built from it. `settle`
// gives every file an old modification time; `edit` rewrites one file with a
// later one.
struct SourceTree {
  testing_util::ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  void settle() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(src))
      if (e.is_regular_file()) set_mtime(e.path().string(), 1'600'000'000);
  }
  void edit(const std::string& rel, const std::string& text) const {
    write_file(src + "/" + rel, text);
    set_mtime(src + "/" + rel, 1'700'000'000);
  }
  // The live generation directory.
  std::string gen() const { return kg::resolve_index_dir(out); }
};

using testing_util::EnvGuard;

// A function body long enough to be signed, shared by near-clones.
inline std::string clone_body(std::string_view name, std::string_view callee) {
  return cat("def ", name,
             "(items, limit):\n"
             "    total = 0\n"
             "    for item in items:\n"
             "        if item.size > limit:\n"
             "            total += item.size * 2\n"
             "        elif item.size == limit:\n"
             "            total += ",
             callee,
             "(item)\n"
             "        else:\n"
             "            total -= item.weight\n"
             "    return total\n");
}

// ---- traced builds -----------------------------------------------------------

struct Built {
  index::IndexReport report;
  std::string trace;  // the phase lines the build wrote
};

// Builds `src` into `out` with the phase trace captured; `skip_selfcheck`
// leaves out the once-per-process extraction self-check.
inline Built build(const std::string& src, const std::string& out, bool skip_selfcheck = true) {
  EnvGuard trace("PELNAR_PHASE_TRACE", "1");
  std::optional<EnvGuard> skip;
  if (skip_selfcheck) skip.emplace("PELNAR_NO_SELFCHECK", "1");
  ::testing::internal::CaptureStderr();
  auto r = index::build_index(src, out);
  Built b;
  b.trace = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (r.ok()) b.report = r.value();
  return b;
}

// Whether the trace holds the phase line `text`.
inline bool has_line(const std::string& trace, std::string_view text) {
  return trace.find(std::string(text) + " [") != std::string::npos ||
         trace.find(std::string(text) + "\n") != std::string::npos;
}

// Path below `dir` -> XXH3-64 of the bytes, for every regular file.
inline std::map<std::string, uint64_t> file_digests(const std::string& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto bytes = testing_util::read_bytes(e.path().string());
    out[std::filesystem::relative(e.path(), dir).string()] = util::xxh3_64(bytes.data(), bytes.size(), 0);
  }
  return out;
}

}  // namespace pelnar::compose_answers
