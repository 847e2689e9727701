// The last four steps of the defs-changed surgery (usage, sigs, data flow
// with reach.bin, names), run after steps 1 to 6 over a small prior
// generation with one edited file, compared with a full save of the edited
// tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice_test_util.h"
#include "families/usagestore.h"
#include "kg/names_index.h"
#include "kg/nodes_toc.h"
#include "kgstore/kgstore.h"

namespace pelnar::graph_splice::defs_changed {
namespace {

using namespace compose_test;
using families::dataflow::DataflowRow;
using families::evidence::EvidenceRow;
using families::sigstore::SigFamilyRow;

constexpr int kN = 12;
// Must lie between 2 and kN - 2. Tests index kEdited + 1 without wrapping, and FailureTexts takes
// file 0 as neither edited nor the referrer, which is file kEdited - 1.
constexpr int kEdited = 5;

// How the edited file changes: a function "g" appended after "f" or
// inserted before it (its "f" then calls "g"), or its method "m" removed
// (the file calling it is left with an unresolved reference).
enum class Edit { Append, InsertMid, Remove };

// One tree: every file holds class "C" with method "m" and function "f";
// each "f" calls the next file's "m" (file order is row order).
struct Gen {
  // Optional so that a Gen can start out empty; make_gen fills it last, once every edge is in the
  // writer.
  std::optional<kg::Kg> kg;
  std::vector<std::string> rel;
  std::vector<std::vector<uint64_t>> rows;  // per file, its rows in ordinal order
  std::vector<EvidenceRow> evidence;
  std::vector<DataflowRow> flows;
  // One row per "f", then one for the edited file's "g" when it exists, so the list is not in row
  // order.
  std::vector<SigFamilyRow> sigs;
  // Indexed by row; -1 marks a row that no file's list claims.
  std::vector<int> file_of_row;
  std::vector<std::map<std::string, uint64_t>> at;  // per file, name -> row
  std::vector<std::pair<int, PlanEdge>> calls;       // (calling file, calls edge)
  // The key comes from the relative path, while ingestion gets the path with kRoot in front.
  uint64_t key(int file) const { return kg::FileKey::of(rel[file]); }
};

std::vector<std::string> paths() {
  std::vector<std::string> rel;
  for (int i = 0; i < kN; ++i) rel.push_back("pkg/m" + std::to_string(i) + ".py");
  // Files are ordered by the low four bits of their key, so those sharing these bits sit together,
  // and the stable sort keeps ties in number order. An index into the result is therefore a
  // position: file 5 need not be "pkg/m5.py".
  std::stable_sort(rel.begin(), rel.end(), [](const std::string& a, const std::string& b) {
    return (kg::FileKey::of(a) & 15) < (kg::FileKey::of(b) & 15);
  });
  return rel;
}

// The outline items of file `i`: the edited file takes the edit's shape.
std::vector<kg::test::Item> items_of(int i, std::optional<Edit> edit) {
  using kg::test::item;
  using kg::test::member;
  std::vector<kg::test::Member> members;
  if (edit != Edit::Remove || i != kEdited) {
    members.push_back(member("m", SymbolType::Method, "(self)", true));
  }
  // "f" keeps the range 41 to 60 under every edit, and "g" takes 31 to 40 before it or 61 to 70
  // after it. The call spans that make_gen writes (45 to 50) thus stay inside "f" whichever edit
  // is chosen.
  std::vector<kg::test::Item> out{item("C", SymbolType::Class, "", members, 0, 30)};
  if (edit == Edit::InsertMid && i == kEdited) out.push_back(item("g", SymbolType::Function, "()", {}, 31, 40));
  out.push_back(item("f", SymbolType::Function, "()", {}, 41, 60));
  if (edit == Edit::Append && i == kEdited) out.push_back(item("g", SymbolType::Function, "()", {}, 61, 70));
  return out;
}

// Empty when the file has no such name, which is how make_gen notices that a callee was removed
// and whether a "g" exists.
std::optional<uint64_t> row_named(const Gen& g, int file, const std::string& name) {
  auto it = g.at[file].find(name);
  if (it == g.at[file].end()) return std::nullopt;
  return it->second;
}

// Builds a tree in two passes: the first ingests all files and records their rows, the second adds
// the calls. With no edit it gives the prior tree. The evidence, flows, edges and sigs are all
// written in this tree's own row numbers, so rows of two Gens can't be mixed without a mapping.
Gen make_gen(std::optional<Edit> edit) {
  Gen g;
  g.rel = paths();
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  for (int i = 0; i < kN; ++i) {
    w.forget_identity_scope();
    const auto items = items_of(i, edit);
    auto spans = w.ingest_file_with_spans(std::string(kRoot) + "/" + g.rel[i], items);
    // Spans come as the File node, then each item followed by its members.
    std::vector<std::string> names{""};
    for (const auto& it : items) {
      names.push_back(it.entry.name);
      for (const auto& m : it.members) names.push_back(m.entry.name);
    }
    // The names are matched to spans by position alone, so a length mismatch would mean wrong
    // names on rows. The loop below stops at the shorter list to stay in bounds after a failure.
    EXPECT_EQ(names.size(), spans.size());
    std::vector<uint64_t> rows;
    std::map<std::string, uint64_t> at;
    for (size_t k = 0; k < spans.size() && k < names.size(); ++k) {
      rows.push_back(spans[k].row);
      at[names[k]] = spans[k].row;
    }
    // Makes the index in this list the row's ordinal within its file, which the Fixture relies on
    // when it compares prior and fresh rows place by place.
    std::sort(rows.begin(), rows.end());
    g.rows.push_back(rows);
    g.at.push_back(at);
  }
  // A separate pass because a callee is usually in the next file, whose rows must already be
  // known. The last file wraps around: file 11 calls the "m" of file 0.
  for (int i = 0; i < kN; ++i) {
    const uint64_t f = *row_named(g, i, "f");
    // Only the edited file, and only when it has a "g", calls within itself. After Remove its "f"
    // still calls the "m" of file 6.
    const bool to_g = i == kEdited && (edit == Edit::Append || edit == Edit::InsertMid);
    const std::string callee_name = to_g ? "g" : "m";
    // Empty in one case, file 4 under Remove, since file 5 has lost its "m".
    const auto callee = row_named(g, to_g ? i : (i + 1) % kN, callee_name);
    EvidenceRow e;
    e.source = static_cast<uint32_t>(f);
    // The hash is set whether or not the callee resolves, so an unresolved call still counts as
    // naming "m".
    e.name_hash = util::name_hash(callee_name);
    e.span = {45, 50};
    e.edge_type = 1;
    if (callee) {
      e.target = static_cast<uint32_t>(*callee);
      e.confidence = 90;
      e.via = 1;
      e.candidates = 1;
      DataflowRow d;
      d.caller = static_cast<uint32_t>(f);
      d.callee = static_cast<uint32_t>(*callee);
      d.span_start = 46;
      d.span_end = 49;
      d.expression = "x" + std::to_string(i);
      g.flows.push_back(d);
      // The same edge goes into the graph and into the calls list, so the edges later handed to
      // the plan equal those in the full save.
      const PlanEdge call{static_cast<uint32_t>(f), static_cast<uint32_t>(*callee),
                          graph::edge_word(graph::EdgeType::Calls, 90)};
      w.add_edge(call.source, call.target, call.word);
      g.calls.push_back({i, call});
    } else {
      // An unresolved call keeps its evidence row but gets no data flow and no edge, so under
      // Remove the tree has 12 evidence rows and 11 flows.
      e.target_kind = families::evidence::kTargetExternal;
    }
    g.evidence.push_back(e);
    SigFamilyRow s;
    s.id = static_cast<uint32_t>(f);
    // The file index serves as a marker that tells one file's row from another's; 100, used for
    // "g" below, is outside the range 0 to 11.
    s.bytes[0] = static_cast<uint8_t>(i);
    s.shingles = 3;
    g.sigs.push_back(s);
  }
  auto seal = kg::KgWriter::seal(std::move(w));
  EXPECT_TRUE(seal) << seal.error().message();
  g.kg.emplace(std::move(seal).value());
  // Sized from the sealed graph, so this has to wait until after the seal.
  g.file_of_row.resize(g.kg->node_count(), -1);
  for (int i = 0; i < kN; ++i) {
    for (uint64_t r : g.rows[i]) g.file_of_row[r] = i;
  }
  if (auto gr = row_named(g, kEdited, "g")) {
    SigFamilyRow s;
    s.id = static_cast<uint32_t>(*gr);
    s.bytes[0] = 100;
    s.shingles = 4;
    g.sigs.push_back(s);
  }
  return g;
}

// The graph goes first because the node map that the families are saved with is read back from the
// directory. A failed assertion leaves only this function, and the caller carries on.
void save(const Gen& g, const std::string& dir) {
  auto saved = kgstore::save_with(*g.kg, dir, kg::SegmentLayout::bucketed(kRoot, std::nullopt, 0));
  ASSERT_TRUE(saved) << saved.error().message();
  auto nodes = families::IdMapNodes::from_dir(dir);
  ASSERT_TRUE(nodes);
  ASSERT_TRUE(families::evidence::save(dir, g.evidence, nodes.get()));
  ASSERT_TRUE(families::sigstore::save_sigs(dir, g.sigs, *nodes));
  ASSERT_TRUE(families::dataflow::save_family(dir, g.flows, *nodes, nullptr));
}

// The edited file's one-file graph.
kg::Kg seal_of(const Gen& fresh, Edit edit) {
  // A writer of its own, so the rows here are numbered without the other files. Calls are left
  // out; they reach the surgery through the edges of the changed-file plan.
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  w.ingest_file_with_spans(std::string(kRoot) + "/" + fresh.rel[kEdited], items_of(kEdited, edit));
  auto seal = kg::KgWriter::seal(std::move(w));
  EXPECT_TRUE(seal);
  return std::move(seal).value();
}

// Everything the surgery works on, with the context steps 1 to 6 would
// have left: the families carried, the shift and both maps, the changed
// files' prior evidence.
struct Fixture {
  // Declared first because the path members below are initialised from it, and members are built
  // in order of declaration.
  ScratchDir dir;
  Gen prior, fresh;
  std::optional<kg::Kg> prior_kg, seal;
  // Holds a pointer into the seal member, so the seal must not be replaced once this is filled,
  // and a copied Fixture would still point into the original.
  std::vector<SealGraph> seals;
  DefsChangedPlan plan;
  std::string prior_dir = dir.file("g1"), staging = dir.file("staging"), want = dir.file("want");
  std::optional<Surgery> s;

  // `referrer`: the file calling the edited file's "m" is a changed file
  // too (a dirty referrer).
  Fixture(Edit edit, bool referrer, const std::function<void(const std::string&)>& damage = {}) {
    prior = make_gen(std::nullopt);
    fresh = make_gen(edit);
    save(prior, prior_dir);
    save(fresh, want);
    // Runs after both saves and before the prior is loaded, so the surgery meets the damaged
    // directory. The damage must leave the graph itself loadable, as the loaded value is taken
    // right after.
    if (damage) damage(prior_dir);
    auto loaded = kgstore::load(prior_dir);
    EXPECT_TRUE(loaded) << loaded.error().text();
    prior_kg.emplace(std::move(loaded).value());
    seal.emplace(seal_of(fresh, edit));

    const uint64_t key = kg::FileKey::of(fresh.rel[kEdited]);
    seals.push_back({key, &*seal});
    UnmovedEntry u{key, {}};
    // Marks each prior ordinal whose name is the same in the fresh file. With rows in item order,
    // prior File, C, m, f against fresh File, C, m, g, f gives 1, 1, 1, 0. Append gives all ones,
    // and Remove gives 1, 1, 0, 0, the last because the fresh file has no fourth row.
    for (size_t o = 0; o < prior.rows[kEdited].size(); ++o) {
      auto before = prior.kg->node_name(prior.rows[kEdited][o]);
      auto after = o < fresh.rows[kEdited].size() ? fresh.kg->node_name(fresh.rows[kEdited][o])
                                                  : std::nullopt;
      u.unmoved.push_back(before == after ? 1 : 0);
    }
    plan.unmoved.push_back(u);
    std::vector<int> changed{kEdited};
    // The caller is the file before the edited one: (5 + 12 - 1) % 12 = 4. Adding kN keeps the
    // remainder from going negative for file 0.
    if (referrer) changed.push_back((kEdited + kN - 1) % kN);
    for (int file : changed) {
      ChangedFilePlan c;
      c.file_key = fresh.key(file);
      // Rows are picked from the fresh tree by the file owning their source, so the plan speaks in
      // successor row numbers.
      for (const auto& e : fresh.evidence) {
        if (fresh.file_of_row[e.source] == file) c.evidence.push_back(e);
      }
      for (const auto& d : fresh.flows) {
        if (fresh.file_of_row[d.caller] == file) c.dataflow.push_back(d);
      }
      plan.files.push_back(c);
    }
    // Carries the sigs of every file, not just the changed ones.
    plan.sig_rows = fresh.sigs;

    for (ChangedFilePlan& c : plan.files) {
      for (const auto& [file, call] : fresh.calls) {
        if (fresh.key(file) == c.file_key) c.edges.push_back(call);
      }
    }
    // Steps 1 to 6 as the surgery runs them.
    fs::create_directories(staging);
    auto ctx = surgery_identity(staging, prior_dir, *prior_kg, seals, plan);
    EXPECT_TRUE(ctx) << ctx.error().message();
    // Leaves the surgery empty after a failure, which run() then reports as an error instead of
    // dereferencing it.
    if (!ctx) return;
    s.emplace(std::move(ctx).value());
    for (auto step : {surgery_scc, surgery_nodes, surgery_evidence, surgery_edges,
                      surgery_graph_cache}) {
      auto done = step(*s);
      EXPECT_TRUE(done) << done.error().message();
    }
  }

  // Stops at the first failing step and returns its error. A failure in the names step therefore
  // implies that usage, sigs and data flow went through.
  Result<Unit, IoError> run() {
    if (!s) return Err(IoError::other("no surgery context"));
    PELNAR_TRY(surgery_usage(*s));
    PELNAR_TRY(surgery_sigs(*s));
    PELNAR_TRY(surgery_dataflow(*s));
    return surgery_names(*s);
  }
};

std::vector<families::usagestore::UsagePair> usage_rows(const std::string& dir) {
  auto store = families::usagestore::UsageStore::open(dir);
  EXPECT_TRUE(store) << dir;
  std::vector<families::usagestore::UsagePair> out;
  // An unreadable store gives an empty list, but the expectation above has already failed the
  // test, so two empty results can't pass as equal.
  if (!store) return out;
  for (uint32_t b = 0; b < store->bucket_count(); ++b) {
    auto rows = store->rows_of_bucket(b);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// The map must belong to the generation in the directory, since it is what turns stored entries
// into rows: the successor map for staging, the full save's own map for the other side.
std::vector<SigFamilyRow> sig_rows(const std::string& dir, const kg::NodeIdMap& map) {
  auto store = families::sigstore::SigStore::open(dir);
  EXPECT_TRUE(store) << dir;
  const families::IdMapNodes nodes(map);
  auto rows = store ? store->rows(nodes) : std::nullopt;
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<SigFamilyRow>{};
}

struct EditCase {
  const char* name;
  Edit edit;
  // Needed for Remove, where file 4's call goes from resolved to unresolved and its rows have to
  // be replaced.
  bool referrer;
};

// A prior written before the names family: its whole names.idx, no family.
void to_whole_names_index(const std::string& d) {
  // The family goes before the load, so the whole index is written from a graph opened without it.
  fs::remove_all(d + "/names");
  auto g = kgstore::load(d);
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_TRUE(g->write_names_index(d));
}

TEST(DefsChangedFamilies, APriorWithTheWholeNamesIndexGetsOneAgain) {
  Fixture fx(Edit::InsertMid, true, to_whole_names_index);
  auto ran = fx.run();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(fs::exists(fx.staging + "/names.idx"));
  EXPECT_FALSE(fs::exists(fx.staging + "/names"));
  auto got = kgstore::load(fx.staging);
  auto want = kgstore::load(fx.want);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(want) << want.error().text();
  ASSERT_TRUE(got->has_names_index());
  // The two sides hold the names in different forms, one whole index against slabs, so they are
  // compared by lookups and not by bytes. "absent" covers a name that neither tree has.
  EXPECT_TRUE(got->names_index()->slabs.empty());
  EXPECT_FALSE(want->names_index()->slabs.empty());
  for (const char* name : {"C", "m", "f", "g", "absent"}) {
    EXPECT_EQ(got->nodes_named(name), want->nodes_named(name)) << name;
  }
}

TEST(DefsChangedFamilies, EqualAFullSaveOfTheEditedTree) {
  const EditCase cases[] = {
      {"appended function", Edit::Append, false},
      {"function inserted mid-file", Edit::InsertMid, true},
      {"method removed", Edit::Remove, true},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.edit, c.referrer);
    // Taken after the Fixture has run steps 1 to 6, so it covers only what the last four steps do
    // to the prior.
    const auto before = snapshot(fx.prior_dir);
    auto ran = fx.run();
    ASSERT_TRUE(ran) << ran.error().message();

    // The successor numbering is the one a full save of the edited tree gives.
    auto want_map = kg::NodeIdMap::from_dir(fx.want);
    ASSERT_TRUE(want_map);
    // The comparisons below are in row numbers, so they mean something only if both sides number
    // the nodes alike.
    EXPECT_EQ(fx.s->successor_map.bases(), want_map->bases());
    EXPECT_EQ(usage_rows(fx.staging), usage_rows(fx.want));
    EXPECT_EQ(sig_rows(fx.staging, fx.s->successor_map), sig_rows(fx.want, *want_map));
    EXPECT_EQ(families::dataflow::load_dataflow(fx.staging), families::dataflow::load_dataflow(fx.want));
    // The names family: every slab as the full save writes it, the slabs
    // of buckets without an edited file still the prior's links.
    EXPECT_EQ(testing_util::files_under(fx.staging + "/names"), testing_util::files_under(fx.want + "/names"));
    EXPECT_FALSE(fs::exists(fx.staging + "/names.idx"));
    size_t linked = 0;
    for (const auto& e : fs::directory_iterator(fx.staging + "/names")) {
      const std::string name = e.path().filename().string();
      // Equal bytes can't tell a link from a rewritten copy, so this asks whether both paths are
      // the same file. The table of contents is left out of the count.
      if (name != "toc.bin" && fs::equivalent(e.path(), fx.prior_dir + "/names/" + name)) ++linked;
    }
    EXPECT_GT(linked, 0u);
    // The successor loads with its names index, and lookups through it
    // answer as the full save's.
    auto got = kgstore::load(fx.staging);
    auto want = kgstore::load(fx.want);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(want) << want.error().text();
    EXPECT_TRUE(got->has_names_index());
    for (const char* name : {"C", "m", "f", "g", "absent"}) {
      EXPECT_EQ(got->nodes_named(name), want->nodes_named(name)) << name;
    }
    // The prior generation is untouched.
    EXPECT_EQ(snapshot(fx.prior_dir), before);
  }
}

TEST(DefsChangedFamilies, UsageFollowsTheEditAndKeepsUntouchedBucketsLinked) {
  Fixture fx(Edit::Append, false);
  ASSERT_TRUE(fx.run());
  auto usage = families::usagestore::UsageStore::open(fx.staging);
  ASSERT_TRUE(usage);
  const uint64_t edited = kg::FileKey::of(fx.fresh.rel[kEdited]);
  const uint64_t next = kg::FileKey::of(fx.fresh.rel[kEdited + 1]);
  auto m_files = usage->files_of(util::name_hash("m"));
  auto g_files = usage->files_of(util::name_hash("g"));
  // The edited file stopped naming "m" and started naming "g"; every other
  // file still names "m".
  EXPECT_EQ(std::count(m_files.begin(), m_files.end(), edited), 0);
  EXPECT_EQ(std::count(m_files.begin(), m_files.end(), next), 1);
  // All 12 files name "m" in the prior; after the edit 11 do.
  EXPECT_EQ(m_files.size(), size_t{kN - 1});
  EXPECT_EQ(g_files, std::vector<uint64_t>{edited});
  // A bucket neither name falls in is still the prior file.
  const uint32_t count = usage->bucket_count();
  // Masking with count - 1 picks a bucket only when the count is a power of two. Both names may
  // fall in the same bucket, which the loop handles as well.
  const uint32_t touched[] = {util::name_hash("m") & (count - 1), util::name_hash("g") & (count - 1)};
  for (uint32_t b = 0; b < count; ++b) {
    if (b == touched[0] || b == touched[1]) continue;
    const std::string name = "usage/" + kg::bucket_file_name(b, ".idx");
    EXPECT_EQ(inode(fx.staging + "/" + name), inode(fx.prior_dir + "/" + name)) << name;
  }
  // The data flow of the file after the edited one now reaches its
  // successor rows: the edited file grew by one row.
  auto flows = families::dataflow::load_dataflow(fx.staging);
  ASSERT_TRUE(flows);
  const uint32_t later_f = static_cast<uint32_t>(*row_named(fx.fresh, kEdited + 1, "f"));
  // The edited file goes from four nodes (File, C, m, f) to five, so rows after it rise by one.
  // Counting from row 0, the "f" of file 6 moves from 27 to 28.
  EXPECT_EQ(later_f, *row_named(fx.prior, kEdited + 1, "f") + 1);
  EXPECT_EQ(std::count_if(flows->begin(), flows->end(),
                          [&](const DataflowRow& d) { return d.caller == later_f; }),
            1);
}

TEST(DefsChangedFamilies, ReachFileIsCarriedWhenThePriorHasOne) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    Fixture fx(Edit::Append, false, [&](const std::string& dir) {
      if (present) testing_util::write_bytes(dir + "/reach.bin", {1, 2, 3});
    });
    // A leftover in the staging directory is replaced, never written through.
    testing_util::write_bytes(fx.staging + "/reach.bin", {9});
    ASSERT_TRUE(fx.run());
    if (present) {
      // The same inode shows a link, and the prior's unchanged bytes show that the leftover {9}
      // was unlinked first and not overwritten in place.
      EXPECT_EQ(inode(fx.staging + "/reach.bin"), inode(fx.prior_dir + "/reach.bin"));
      EXPECT_EQ(testing_util::read_bytes(fx.prior_dir + "/reach.bin"), (std::vector<uint8_t>{1, 2, 3}));
    } else {
      // With no prior file to carry, the step leaves what is in staging as it was.
      EXPECT_EQ(testing_util::read_bytes(fx.staging + "/reach.bin"), std::vector<uint8_t>{9});
    }
  }
}

TEST(DefsChangedFamilies, PhaseLinesInStepOrder) {
  Fixture fx(Edit::InsertMid, true);
  ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  // Capture starts after the Fixture is built, so lines from the earlier steps stay out. The
  // capture and the variable are both undone before the assertion, which could otherwise return
  // early and leak them into later tests.
  auto ran = fx.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PELNAR_PHASE_TRACE");
  ASSERT_TRUE(ran) << ran.error().message();
  size_t at = 0;
  for (const char* line : {"defs-changed surgery: usage done", "defs-changed surgery: sigs done",
                           "defs-changed surgery: dataflow done", "defs-changed surgery: names sorted",
                           "defs-changed surgery: names done"}) {
    // Each search starts where the previous line was found, so a line printed too early is not
    // found and the test fails.
    const size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    at = found;
  }
}

// Rewrites the data flow of `dir` with one more row: as the family when
// `family`, else as the dataflow.bin a generation written before the family
// holds (which can hold rows the family cannot encode).
void add_flow(const std::string& dir, uint32_t caller, uint32_t callee, bool family = false) {
  auto rows = families::dataflow::load_dataflow(dir);
  ASSERT_TRUE(rows);
  DataflowRow d;
  d.caller = caller;
  d.callee = callee;
  rows->push_back(d);
  // Removed only after the rows were read from it. In the dataflow.bin form no family directory
  // may remain beside the file.
  fs::remove_all(dir + "/dataflow");
  if (family) {
    // Saving as a family resolves rows through the node map, so the cases with rows past the last
    // node use the other form.
    auto nodes = families::IdMapNodes::from_dir(dir);
    ASSERT_TRUE(nodes);
    ASSERT_TRUE(families::dataflow::save_family(dir, *rows, *nodes, nullptr));
  } else {
    ASSERT_TRUE(families::dataflow::save_dataflow(dir, *rows));
  }
}

TEST(DefsChangedFamilies, FailureTexts) {
  // Prior rows of the layout both trees share.
  const Gen prior = make_gen(std::nullopt);
  // The Fixture builds its prior by the same call, so these rows hold there too. InsertMid puts
  // "g" ahead of this "f", which makes it a moved row.
  const uint32_t moved_f = static_cast<uint32_t>(*row_named(prior, kEdited, "f"));
  const uint32_t other_f = static_cast<uint32_t>(*row_named(prior, 0, "f"));
  // The node count is the first number past the last row, so it tests the exact boundary; beyond +
  // 7 lies further out.
  const uint32_t beyond = static_cast<uint32_t>(prior.kg->node_count());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* text;
  };
  const Case cases[] = {
      {"data flow missing", [](const std::string& d) { fs::remove_all(d + "/dataflow"); },
       "defs-changed: prior dataflow unreadable"},
      {"data-flow TOC cut short",
       [](const std::string& d) { fs::resize_file(d + "/dataflow/toc.bin", 20); },
       "defs-changed: prior dataflow unreadable"},
      {"data-flow slab cut short",
       [](const std::string& d) { fs::resize_file(d + "/dataflow/" + kg::bucket_file_name(0, ".bin"), 19); },
       "defs-changed: prior dataflow unreadable"},
      {"dataflow.bin cut short",
       [](const std::string& d) {
         // Switches to dataflow.bin so that there is a file to cut. Row 0 to row 0 is within the
         // nodes, so the cut is the only thing wrong.
         add_flow(d, 0, 0);
         fs::resize_file(d + "/dataflow.bin", 20);
       },
       "defs-changed: prior dataflow unreadable"},
      {"unchanged file's data-flow slab reaching a moved row",
       [&](const std::string& d) { add_flow(d, other_f, moved_f, true); },
       "defs-changed: a carried row targets the edited block"},
      {"data flow owned by no node",
       [&](const std::string& d) { add_flow(d, beyond, other_f); },
       "defs-changed: dataflow row outside the universe"},
      {"data flow reaching past the nodes",
       [&](const std::string& d) { add_flow(d, other_f, beyond + 7); },
       "defs-changed: dataflow row outside the universe"},
      {"unchanged file's data flow reaching a moved row",
       [&](const std::string& d) { add_flow(d, other_f, moved_f); },
       "defs-changed: a carried row targets the edited block"},
      {"names family missing", [](const std::string& d) { fs::remove_all(d + "/names"); },
       "defs-changed: prior generation has no name index"},
      {"name slab row past its bucket",
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d + "/names")) {
           if (e.path().filename() == "toc.bin" || fs::file_size(e.path()) <= 24) continue;
           auto bytes = testing_util::read_bytes(e.path().string());
           // Four bytes of 0xff read as 4294967295, a row no bucket here can hold. Every slab over
           // 24 bytes is altered, so the test need not know which one is read first.
           std::fill(bytes.end() - 4, bytes.end(), 0xff);
           testing_util::write_bytes(e.path().string(), bytes);
         }
       },
       "defs-changed: prior name slab row outside its bucket"},
      {"names.idx missing (older prior)",
       [](const std::string& d) {
         // Both steps are needed: the first drops the family and the second drops the index that
         // replaced it, leaving neither form.
         to_whole_names_index(d);
         fs::remove(d + "/names.idx");
       },
       "defs-changed: prior generation has no name index"},
      {"name pair past the nodes (older prior)",
       [](const std::string& d) {
         to_whole_names_index(d);
         auto bytes = testing_util::read_bytes(d + "/names.idx");
         std::fill(bytes.end() - 8, bytes.end(), 0xff);
         testing_util::write_bytes(d + "/names.idx", bytes);
       },
       "defs-changed: prior name index row outside the universe"},
      {"usage table of contents damaged",
       [](const std::string& d) { fs::resize_file(d + "/usage/toc.bin", 7); },
       "usage delta requires a readable prior family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Fixture itself expects steps 1 to 6 to succeed, so each kind of damage must be one that
    // only the last four steps notice.
    Fixture fx(Edit::InsertMid, true, c.damage);
    const auto before = snapshot(fx.prior_dir);
    auto ran = fx.run();
    ASSERT_FALSE(ran);
    // Compares the whole text, so a case also fails if some other check trips first.
    EXPECT_EQ(ran.error().message(), c.text);
    // The snapshot already includes the damage, so this shows that a failed run changes nothing
    // more in the prior.
    EXPECT_EQ(snapshot(fx.prior_dir), before);
  }
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
