/*
 * Checks two views that look up symbols by name: PriorUniverse over one sealed graph, and
 * OverlayUniverse, which lays rebuilt files over a prior graph and renumbers the rows behind them.
 * Small file specs are written into an in-memory writer, sealed, and paired with a table giving
 * each file a key, a first row and a row count. The main test writes the edited file set afresh
 * and demands equal answers from both views, so the overlay is judged against real row numbers.
 * The others pin row arithmetic, refusals and candidate filtering on graphs small enough to count
 * by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "resolve/scoped_universe/universe.h"

namespace pelnar::resolve {
namespace {

using kg::Kg;
using kg::KgWriter;
using kg::test::item;
using kg::test::Item;
using kg::test::member;
using outline::SymbolType;

// One file of a fixture: class K with method run, `funcs` functions named
// from a small pool (names collide across files), an import "os" and
// `routes` route definitions.
struct FileSpec {
  std::string path;
  // A file takes 4 + funcs + routes rows: the File row, K, its method run and the import, then
  // these. With 3 functions and no routes that is 7.
  int funcs = 0;
  int routes = 0;
};

// Keys run 1000, 1007, 1014 and so on, so none equals a position or a row number used here, and
// values such as 1 or 4242 belong to no file.
uint64_t key_of(size_t i) { return 1000 + 7 * i; }

// Writes `spec` into `w`; answers its row count.
uint32_t write_file(KgWriter& w, const FileSpec& spec, int salt) {
  static const char* pool[] = {"run", "walk", "load", "K", "save"};
  std::vector<Item> items;
  items.push_back(item("K", SymbolType::Class, "", {member("run", SymbolType::Method, "(self)", true)}));
  // The salt rotates the pool: with salt 0 functions 0 and 5 are both run, with salt 1 function 0
  // is walk. The index goes into the signature, so two functions of one name in a file still
  // differ.
  for (int i = 0; i < spec.funcs; ++i)
    items.push_back(item(pool[(i + salt) % 5], SymbolType::Function, "(" + std::to_string(i) + ")"));
  Item imp = item("os", SymbolType::Module);
  imp.is_import = true;
  items.push_back(imp);
  // Counting by difference takes in the rows that ingestion adds itself, such as the File row,
  // which no item above stands for.
  uint64_t before = w.row_count();
  w.ingest_file_with_spans(spec.path, items);
  // Routes are defined after the ingested items and so take the last rows of the file's block. The
  // name /r0 repeats between files; the path in the qualified name, as in f1.py::/r0, tells them
  // apart.
  for (int r = 0; r < spec.routes; ++r) {
    std::string name = "/r" + std::to_string(r);
    std::string q = spec.path + "::" + name;
    w.define(kg::Definition{name, q, spec.path, "", 17, 0, 0, 0, 0});
  }
  w.forget_identity_scope();
  return static_cast<uint32_t>(w.row_count() - before);
}

Kg seal_or_die(KgWriter w) {
  auto g = KgWriter::seal(std::move(w));
  if (!g) ADD_FAILURE() << g.error().message();
  return std::move(g).value();
}

struct Built {
  Kg graph;
  kg::NodeIdMap map;
};

// The graph of `files` in order, with its file table (keys by position).
Built build(const std::vector<FileSpec>& files, int salt) {
  KgWriter w = KgWriter::new_in_memory();
  std::vector<kg::FileRow> rows;
  for (size_t i = 0; i < files.size(); ++i) {
    // Files are written back to back, so each block starts where the one before it ended: three
    // files of 10 rows start at 0, 10 and 20.
    uint64_t first = w.row_count();
    uint32_t n = write_file(w, files[i], salt);
    rows.push_back({key_of(i), first, n});
  }
  // Read before the writer is moved into the seal, as a moved-from writer can't be relied on for
  // its count.
  uint64_t total = w.row_count();
  Kg g = seal_or_die(std::move(w));
  return Built{std::move(g), kg::NodeIdMap::from_parts({0, total}, std::move(rows))};
}

Kg fresh_graph(const FileSpec& spec, int salt) {
  KgWriter w = KgWriter::new_in_memory();
  write_file(w, spec, salt);
  return seal_or_die(std::move(w));
}

// Every query of `got` equals the same query of `want`.
void expect_same_universe(const UniverseView& got, const UniverseView& want, size_t files) {
  for (const char* name : {"run", "walk", "load", "K", "save", "os", "/r0", "/r1", "absent", ""})
    EXPECT_EQ(got.candidates_named(name), want.candidates_named(name)) << name;
  EXPECT_EQ(got.all_file_entries(), want.all_file_entries());
  EXPECT_EQ(got.routes(), want.routes());
  // The loop runs one past the last file on purpose: key_of(files) belongs to no file, and both
  // views must answer that alike too.
  for (size_t i = 0; i <= files; ++i)
    EXPECT_EQ(got.file_start_by_key(key_of(i)), want.file_start_by_key(key_of(i))) << i;
}

struct OverlayCase {
  const char* label;
  std::vector<FileSpec> prior;
  std::vector<std::pair<size_t, FileSpec>> edits;  // (file position, new content), caller order
};

// Fresh content is built with a different salt so names move around.
TEST(ScopedUniverseTest, OverlayMatchesExplicitlyRenumberedGraph) {
  auto six = [] {
    std::vector<FileSpec> v;
    for (int i = 0; i < 6; ++i) v.push_back({"f" + std::to_string(i) + ".py", 6, i % 2});
    return v;  // each file: File, K, run, 6 functions, os = 10 rows
  };
  const std::vector<OverlayCase> cases = {
      {"grow 10 to 13", six(), {{1, {"f1.py", 9, 2}}}},
      {"shrink 10 to 7", six(), {{1, {"f1.py", 3, 0}}}},
      {"blocks out of order", six(), {{5, {"f5.py", 8, 1}}, {1, {"f1.py", 2, 2}}}},
      {"first and last", six(), {{0, {"f0.py", 0, 0}}, {5, {"f5.py", 12, 3}}}},
      {"no edits", six(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Built prior = build(c.prior, 0);
    // An edit replaces a file's content at its old position, so keys derived from the position
    // still name the same files.
    std::vector<FileSpec> merged = c.prior;
    std::vector<Kg> fresh;
    fresh.reserve(c.edits.size());
    for (const auto& [pos, spec] : c.edits) {
      merged[pos] = spec;
      fresh.push_back(fresh_graph(spec, 1));
    }
    std::vector<OverlayInput> in;
    // Addresses into fresh are taken only once it is full; a later push_back that reallocated
    // would leave these pointers dangling.
    for (size_t i = 0; i < c.edits.size(); ++i)
      in.push_back({c.edits[i].second.path, key_of(c.edits[i].first), &fresh[i]});
    auto overlay = OverlayUniverse::build(prior.graph, prior.map, in);
    ASSERT_TRUE(overlay) << overlay.error().message();

    // Reference: the whole graph written afresh with the edits in place
    // (edited files written with the fresh salt).
    KgWriter w = KgWriter::new_in_memory();
    std::vector<kg::FileRow> rows;
    for (size_t i = 0; i < merged.size(); ++i) {
      bool edited = false;
      // Edits come in caller order, not file order, so all of them are searched for this position.
      for (const auto& e : c.edits) edited |= e.first == i;
      uint64_t first = w.row_count();
      // The salt must match the one given to fresh_graph above, or the edited files would hold
      // other function names than the overlay's.
      uint32_t n = write_file(w, merged[i], edited ? 1 : 0);
      rows.push_back({key_of(i), first, n});
    }
    uint64_t total = w.row_count();
    Kg ref_graph = seal_or_die(std::move(w));
    kg::NodeIdMap ref_map = kg::NodeIdMap::from_parts({0, total}, std::move(rows));
    expect_same_universe(*overlay, PriorUniverse(ref_graph, ref_map), c.prior.size());
  }
}

TEST(ScopedUniverseTest, GrowthShiftsLaterRowsAndHidesOldRows) {
  // Each file takes 10 rows: a.py has 0 to 9, b.py 10 to 19 and c.py 20 to 29.
  std::vector<FileSpec> files = {{"a.py", 6, 0}, {"b.py", 6, 0}, {"c.py", 6, 0}};
  Built prior = build(files, 0);
  ASSERT_EQ(prior.map.files()[1].first, 10u);
  Kg grown = fresh_graph({"b.py", 9, 0}, 0);
  ASSERT_EQ(grown.node_count(), 13u);
  auto u = OverlayUniverse::build(prior.graph, prior.map, {{"b.py", key_of(1), &grown}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->blocks()[0].new_start, 10u);
  // One displacement for the rows before the edited block and one for those after it, here 13 - 10
  // = 3.
  EXPECT_EQ(u->shifts(), (std::vector<uint64_t>{0, 3}));
  // Row 25 lies five past the start of c.py, which moves from 20 to 23, so it becomes 28. Row 9
  // lies before the edit and keeps its number.
  EXPECT_EQ(u->translate(25), 28u);
  EXPECT_EQ(u->translate(9), 9u);
  // The replaced rows have no counterpart in the new numbering, even though numbers 10 to 19 are
  // in use again by the new block.
  for (uint64_t r = 10; r < 20; ++r) EXPECT_EQ(u->translate(r), std::nullopt) << r;
  std::vector<uint64_t> b_rows;
  for (const auto& c : u->candidates_named("run"))
    if (c.path == "b.py") b_rows.push_back(c.node);
  ASSERT_FALSE(b_rows.empty());
  for (uint64_t id : b_rows) EXPECT_TRUE(id >= 10 && id <= 22) << id;
  EXPECT_EQ(u->file_start_by_key(key_of(2)), 23u);

  // Now b.py takes 4 + 3 = 7 rows, so c.py starts at 10 + 7 = 17 and row 25 becomes 22.
  Kg shrunk = fresh_graph({"b.py", 3, 0}, 0);
  auto s = OverlayUniverse::build(prior.graph, prior.map, {{"b.py", key_of(1), &shrunk}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->translate(25), 22u);  // displacement of -3 wraps back into range
  EXPECT_EQ(s->file_start_by_key(key_of(2)), 17u);
}

TEST(ScopedUniverseTest, BuildRefusesUnknownAndRepeatedFiles) {
  Built prior = build({{"a.py", 6, 0}, {"b.py", 6, 0}}, 0);
  Kg fresh = fresh_graph({"b.py", 2, 0}, 0);
  auto unknown = OverlayUniverse::build(prior.graph, prior.map, {{"z.py", 4242, &fresh}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "scoped: edited file outside the prior universe");
  // Both entries are identical, so a repeat is refused even when the two would not disagree about
  // the content.
  auto twice = OverlayUniverse::build(prior.graph, prior.map,
                                      {{"b.py", key_of(1), &fresh}, {"b.py", key_of(1), &fresh}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "scoped: edited file repeated in the overlay");
}

TEST(ScopedUniverseTest, PriorCandidatesSkipFilesImportsAndRowsOutsideTheTable) {
  Built prior = build({{"a.py", 2, 0}, {"b.py", 1, 1}}, 0);
  PriorUniverse u(prior.graph, prior.map);
  EXPECT_TRUE(u.candidates_named("os").empty());     // Import only
  EXPECT_TRUE(u.candidates_named("a.py").empty());   // File node name, if any
  EXPECT_TRUE(u.candidates_named("nothing").empty());
  auto ks = u.candidates_named("K");
  ASSERT_FALSE(ks.empty());
  EXPECT_EQ(ks[0].container, std::nullopt);  // contained by its file
  EXPECT_EQ(ks[0].file_key, key_of(0));
  EXPECT_EQ(ks[0].path, "a.py");
  bool method_seen = false;
  for (const auto& c : u.candidates_named("run"))
    if (c.kind == kg::SymbolKind::Method.code) {
      method_seen = true;
      EXPECT_EQ(c.container, std::optional<std::string>("K"));
    }
  EXPECT_TRUE(method_seen);
  EXPECT_EQ(u.routes().size(), 1u);
  EXPECT_EQ(u.file_start_by_key(key_of(1)), prior.map.files()[1].first);
  EXPECT_EQ(u.file_start_by_key(1), std::nullopt);

  // A file table that omits b.py: its definitions are no candidates.
  auto partial = kg::NodeIdMap::from_parts({0, prior.graph.node_count()}, {prior.map.files()[0]});
  // The graph still holds b.py and the declared row range still covers it; the absent table entry
  // alone keeps its rows out of the answers.
  PriorUniverse cut(prior.graph, partial);
  for (const auto& c : cut.candidates_named("run")) EXPECT_EQ(c.path, "a.py");
  EXPECT_EQ(cut.all_file_entries().size(), 1u);
}

// The first of candidates_named that a predicate takes, read the long way.
std::optional<CandidateFacts> first_of_all(const UniverseView& u, std::string_view name,
                                           const std::function<bool(const CandidateFacts&)>& take) {
  for (const CandidateFacts& c : u.candidates_named(name))
    if (take(c)) return c;
  return std::nullopt;
}

TEST(ScopedUniverseTest, FirstCandidateIsTheFirstOfAllCandidatesTaken) {
  Built prior = build({{"a.py", 3, 0}, {"b.py", 4, 1}, {"c.py", 2, 2}}, 0);
  PriorUniverse u(prior.graph, prior.map);
  const std::vector<std::pair<const char*, std::function<bool(const CandidateFacts&)>>> takes = {
      {"any", [](const CandidateFacts&) { return true; }},
      {"none", [](const CandidateFacts&) { return false; }},
      {"not a.py", [](const CandidateFacts& c) { return c.path != "a.py"; }},
      {"in c.py", [](const CandidateFacts& c) { return c.path == "c.py"; }},
      {"methods", [](const CandidateFacts& c) { return c.kind == kg::SymbolKind::Method.code; }},
  };
  for (const char* name : {"run", "walk", "load", "K", "save", "os", "absent"})
    for (const auto& [what, take] : takes)
      EXPECT_EQ(u.first_candidate_named(name, take), first_of_all(u, name, take)) << name << ", " << what;
  // Without this the comparisons above would also hold if both sides found nothing for every name.
  EXPECT_TRUE(u.first_candidate_named("run", takes[0].second).has_value());
}

}  // namespace
}  // namespace pelnar::resolve
