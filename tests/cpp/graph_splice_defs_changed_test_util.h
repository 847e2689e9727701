// Trees for the defs-changed surgery tests: a prior generation, an edited
// tree saved in full (what the surgery must reproduce), the edited files'
// one-file seal graphs and the plan a planning driver would hand over.
//
// Every file holds, in row order: its File node, class C with method m,
// `mid` functions h0.., function f (unless dropped), `tail` functions g0...
// Each f calls the next file's m; `calls` adds more calls edges. Every calls
// edge has one evidence row and one data-flow row.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph_splice/defs_changed/plan.h"
#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice_test_util.h"

namespace pelnar::dc_test {

using namespace compose_test;
using graph_splice::defs_changed::ChangedFilePlan;
using graph_splice::defs_changed::DefsChangedPlan;
using graph_splice::defs_changed::SealGraph;
using graph_splice::defs_changed::UnmovedEntry;

// A calls edge from definition `from` of file `from_file` to `to` of
// `to_file` (names as in the row layout: "m", "f", "h0", "g1", ...).
struct Call {
  int from_file = 0;
  std::string from;
  int to_file = 0;
  std::string to;
};

struct DcShape {
  std::map<int, int> mid;   // file -> functions inserted before f
  std::map<int, int> tail;  // file -> functions appended after f
  std::set<int> no_f;       // files whose f is removed
  std::vector<Call> calls;  // calls beyond f -> next file's m
};

// The definitions of file i, after its File node, with their spans.
struct Def {
  std::string name;
  uint32_t start = 0, end = 0;
};

inline std::vector<Def> defs_of(const DcShape& s, int i) {
  std::vector<Def> out;
  uint32_t at = 31;
  auto fn = [&](std::string name) {
    out.push_back({std::move(name), at, at + 19});
    at += 20;
  };
  const int mid = s.mid.count(i) ? s.mid.at(i) : 0;
  const int tail = s.tail.count(i) ? s.tail.at(i) : 0;
  for (int k = 0; k < mid; ++k) fn("h" + std::to_string(k));
  if (!s.no_f.count(i)) fn("f");
  for (int k = 0; k < tail; ++k) fn("g" + std::to_string(k));
  return out;
}

inline std::vector<kg::test::Item> items_of(const DcShape& s, int i) {
  std::vector<kg::test::Item> items{
      kg::test::item("C", SymbolType::Class, "",
                     {kg::test::member("m", SymbolType::Method, "(self)", true)}, 0, 30)};
  for (const Def& d : defs_of(s, i)) {
    items.push_back(kg::test::item(d.name, SymbolType::Function, "()", {}, d.start, d.end));
  }
  return items;
}

// Row names of file i in row order ("" for the File node).
inline std::vector<std::string> row_names(const DcShape& s, int i) {
  std::vector<std::string> out{"", "C", "m"};
  for (const Def& d : defs_of(s, i)) out.push_back(d.name);
  return out;
}

inline std::vector<std::string> tree_paths() {
  std::vector<std::string> rel;
  for (int i = 0; i < kFiles; ++i) rel.push_back("pkg/m" + std::to_string(i) + ".py");
  // Files in bucket order, so that row order is the bucketed order.
  std::stable_sort(rel.begin(), rel.end(), [](const std::string& a, const std::string& b) {
    return (kg::FileKey::of(a) & 15) < (kg::FileKey::of(b) & 15);
  });
  return rel;
}

struct DcTree {
  std::optional<kg::Kg> kg;
  std::vector<std::string> rel;
  std::vector<uint64_t> first;                      // per file, its first row
  std::vector<std::map<std::string, uint64_t>> at;  // per file, name -> row
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // calls edges (rows), in source order
  std::vector<std::string> callee;                  // per calls edge, the callee name
  uint64_t row(int file, const std::string& name) const { return at[file].at(name); }
  uint64_t key(int file) const { return kg::FileKey::of(rel[file]); }
};

// All calls of a shape as (from file, from name, to file, to name).
inline std::vector<Call> calls_of(const DcShape& s) {
  std::vector<Call> out;
  for (int i = 0; i < kFiles; ++i) {
    if (!s.no_f.count(i)) out.push_back({i, "f", (i + 1) % kFiles, "m"});
  }
  out.insert(out.end(), s.calls.begin(), s.calls.end());
  return out;
}

inline void ingest_file(kg::KgWriter& w, const DcShape& s, const std::string& rel, int i,
                        DcTree* t) {
  w.forget_identity_scope();
  auto spans = w.ingest_file_with_spans(std::string(kRoot) + "/" + rel, items_of(s, i));
  const auto names = row_names(s, i);
  EXPECT_EQ(spans.size(), names.size());
  if (t == nullptr) return;
  t->first.push_back(spans[0].row);
  std::map<std::string, uint64_t> at;
  for (size_t k = 0; k < names.size() && k < spans.size(); ++k) at[names[k]] = spans[k].row;
  t->at.push_back(std::move(at));
}

inline DcTree make_dc_tree(const DcShape& s) {
  DcTree t;
  t.rel = tree_paths();
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (int i = 0; i < kFiles; ++i) ingest_file(w, s, t.rel[i], i, &t);
  auto calls = calls_of(s);
  for (const Call& c : calls) {
    t.calls.emplace_back(t.row(c.from_file, c.from), t.row(c.to_file, c.to));
    t.callee.push_back(c.to);
  }
  for (const auto& [from, to] : t.calls) {
    w.add_edge(static_cast<uint32_t>(from), static_cast<uint32_t>(to),
               edge_word(EdgeType::Calls, 90));
  }
  auto kg = kg::KgWriter::seal(std::move(w));
  EXPECT_TRUE(kg) << kg.error().message();
  t.kg.emplace(std::move(kg).value());
  return t;
}

// The one-file graph of file i as its seal would hold it.
inline kg::Kg seal_of(const DcShape& s, int i) {
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  ingest_file(w, s, tree_paths()[i], i, nullptr);
  auto kg = kg::KgWriter::seal(std::move(w));
  EXPECT_TRUE(kg) << kg.error().message();
  return std::move(kg).value();
}

inline families::evidence::EvidenceRow evidence_of(const DcTree& t, size_t k) {
  families::evidence::EvidenceRow r;
  r.source = static_cast<uint32_t>(t.calls[k].first);
  r.target = static_cast<uint32_t>(t.calls[k].second);
  r.name_hash = util::name_hash(t.callee[k]);
  const auto n = t.kg->node(t.calls[k].first);
  r.span = {n->span_start + 2, n->span_start + 6};
  r.edge_type = 1;
  r.confidence = 90;
  r.candidates = 1;
  return r;
}

inline families::dataflow::DataflowRow flow_of(const DcTree& t, size_t k) {
  families::dataflow::DataflowRow d;
  d.caller = static_cast<uint32_t>(t.calls[k].first);
  d.callee = static_cast<uint32_t>(t.calls[k].second);
  const auto n = t.kg->node(t.calls[k].first);
  d.span_start = n->span_start + 3;
  d.span_end = n->span_start + 5;
  d.expression = "x";
  return d;
}

// Nodes, edges, graph cache, evidence, usage, sigs (empty) and data flow.
inline void save_dc_generation(const DcTree& t, const std::string& dir) {
  auto saved = kgstore::save_with(*t.kg, dir, kg::SegmentLayout::bucketed(kRoot, std::nullopt, 0));
  ASSERT_TRUE(saved) << saved.error().message();
  auto nodes = families::IdMapNodes::from_dir(dir);
  ASSERT_TRUE(nodes);
  std::vector<families::evidence::EvidenceRow> ev;
  std::vector<families::dataflow::DataflowRow> df;
  for (size_t k = 0; k < t.calls.size(); ++k) {
    ev.push_back(evidence_of(t, k));
    df.push_back(flow_of(t, k));
  }
  ASSERT_TRUE(families::evidence::save(dir, ev, nodes.get()));
  ASSERT_TRUE(families::sigstore::save_sigs(dir, {}, *nodes));
  ASSERT_TRUE(families::dataflow::save_family(dir, df, *nodes, nullptr));
}

// The changed-file plan of file i, taken from the edited tree.
inline ChangedFilePlan changed_file(const DcTree& fresh, int i) {
  ChangedFilePlan f;
  f.file_key = fresh.key(i);
  const uint64_t lo = fresh.first[i];
  const uint64_t hi = lo + fresh.at[i].size();
  for (size_t k = 0; k < fresh.calls.size(); ++k) {
    const auto [from, to] = fresh.calls[k];
    if (from < lo || from >= hi) continue;
    f.edges.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                       edge_word(EdgeType::Calls, 90)});
    f.evidence.push_back(evidence_of(fresh, k));
    f.dataflow.push_back(flow_of(fresh, k));
  }
  return f;
}

// A prior generation "g1", the edited tree saved in full as "want", the
// loaded prior graph, the seals of the edited files and the plan (edited
// files first, then the dirty referrers). A prior row keeps its ordinal
// when the edited file has the same definition at the same ordinal.
struct DcFixture {
  ScratchDir dir;
  DcShape prior_shape, fresh_shape;
  DcTree prior, fresh;
  std::vector<kg::Kg> seal_graphs;
  std::vector<SealGraph> seals;
  DefsChangedPlan plan;
  std::optional<kg::Kg> loaded;
  std::string g1, want, staging;

  // `save_want` false leaves "want" unsaved (for tests that only refuse).
  DcFixture(const DcShape& p, const DcShape& f, const std::vector<int>& edited,
            const std::vector<int>& dirty, bool save_want = true)
      : prior_shape(p), fresh_shape(f), prior(make_dc_tree(p)), fresh(make_dc_tree(f)) {
    g1 = dir.file("g1");
    want = dir.file("want");
    staging = dir.file("staging");
    save_dc_generation(prior, g1);
    if (save_want) save_dc_generation(fresh, want);
    fs::create_directories(staging);
    auto l = kgstore::load(g1);
    EXPECT_TRUE(l);
    if (l) loaded.emplace(std::move(l).value());
    seal_graphs.reserve(edited.size());
    for (int i : edited) {
      seal_graphs.push_back(seal_of(f, i));
      seals.push_back({fresh.key(i), &seal_graphs.back()});
      UnmovedEntry u;
      u.file_key = fresh.key(i);
      const auto before = row_names(p, i), after = row_names(f, i);
      for (size_t o = 0; o < before.size(); ++o) {
        u.unmoved.push_back(o < after.size() && before[o] == after[o] ? 1 : 0);
        // A definition on another ordinal of the edited file only moved.
        auto to = std::find(after.begin(), after.end(), before[o]);
        if (!u.unmoved.back() && to != after.end()) {
          plan.moved.rows.emplace_back(prior.first[i] + o, fresh.first[i] + (to - after.begin()));
        }
      }
      plan.unmoved.push_back(std::move(u));
      plan.files.push_back(changed_file(fresh, i));
    }
    for (int i : dirty) plan.files.push_back(changed_file(fresh, i));
    std::sort(plan.moved.rows.begin(), plan.moved.rows.end());
  }
};

// Edits every surgery test runs: the edited and dirty files, and whether
// the component sizes are carried. kA and kB are files in different node
// buckets, kA first.
inline constexpr int kA = 9;
inline constexpr int kB = 30;
inline constexpr int kReferrer = 20;

struct DcEdit {
  const char* what;
  DcShape prior, fresh;
  std::vector<int> edited, dirty;
  bool sizes_carried;
};

inline std::vector<DcEdit> dc_edits() {
  std::vector<DcEdit> out;
  {
    // Two functions appended: every prior row keeps its ordinal, no call
    // changes, the component sizes are carried.
    DcEdit e{"grow by 2", {}, {}, {kA}, {}, true};
    e.fresh.tail[kA] = 2;
    out.push_back(e);
  }
  {
    // Three functions appended to one file, f removed from a later one:
    // its call goes away, the sizes are recomputed.
    DcEdit e{"+3 and -1", {}, {}, {kA, kB}, {}, false};
    e.fresh.tail[kA] = 3;
    e.fresh.no_f.insert(kB);
    out.push_back(e);
  }
  {
    // A function inserted before f: f moves, and the file calling it is a
    // dirty referrer. Every call keeps its ends under the moved rows: the
    // sizes are carried.
    DcEdit e{"insert with referrer", {}, {}, {kA}, {kReferrer}, true};
    e.prior.calls.push_back({kReferrer, "m", kA, "f"});
    e.fresh = e.prior;
    e.fresh.mid[kA] = 1;
    out.push_back(e);
  }
  {
    // An appended function closes a call cycle through another bucket: the
    // sizes are recomputed, that bucket's slab is rebuilt.
    DcEdit c{"new cycle", {}, {}, {kB}, {}, false};
    c.fresh.tail[kB] = 1;
    // f_B calls m_{B+1}; m_{B+1} now calls g0 of B, which calls f_B.
    c.fresh.calls.push_back({kB, "g0", kB, "f"});
    c.fresh.calls.push_back({kB + 1, "m", kB, "g0"});
    c.dirty = {kB + 1};
    out.push_back(c);
  }
  {
    // A function appended to a file whose f sits in a call cycle with the
    // next file's m: the sizes are carried, f keeps its size 2 and the new
    // function gets 1.
    DcEdit e{"grow beside a cycle", {}, {}, {kA}, {}, true};
    e.prior.calls.push_back({kA + 1, "m", kA, "f"});
    e.fresh = e.prior;
    e.fresh.tail[kA] = 1;
    out.push_back(e);
  }
  {
    // Two functions inserted before an f that sits in a call cycle with the
    // next file's m: f moves and keeps its size 2 on its new row.
    DcEdit e{"insert before a cycle", {}, {}, {kA}, {kA + 1}, true};
    e.prior.calls.push_back({kA + 1, "m", kA, "f"});
    e.fresh = e.prior;
    e.fresh.mid[kA] = 2;
    out.push_back(e);
  }
  {
    // A function inserted before an f whose call changes (it now calls h0,
    // the new function, too): the calls moved, the sizes are recomputed.
    DcEdit e{"insert before a changed call", {}, {}, {kA}, {}, false};
    e.fresh.mid[kA] = 1;
    e.fresh.calls.push_back({kA, "f", kA, "h0"});
    out.push_back(e);
  }
  {
    // f removed from a file whose f sat in that cycle: the caller is a
    // dirty referrer, the sizes are recomputed and the caller's bucket
    // loses its size 2.
    DcEdit e{"cycle broken by a removal", {}, {}, {kA}, {kA + 1}, false};
    e.prior.calls.push_back({kA + 1, "m", kA, "f"});
    e.fresh.no_f.insert(kA);
    out.push_back(e);
  }
  return out;
}

}  // namespace pelnar::dc_test
