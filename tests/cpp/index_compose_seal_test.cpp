// Sealing an edited file for a defs-changed composition: the comparison of
// its prior rows with its fresh one-file graph (changed names, unmoved
// flags, the Route/Channel guard).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/compose/common.h"
#include "index/compose/seal.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "kg/identity.h"
#include "kg/index_dir.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "test_util.h"

namespace pelnar::index::compose {
namespace {

using kg::test::Item;
using kg::test::item;
using outline::SymbolType;

struct SealedGraph {
  std::optional<kg::Kg> graph;
  uint64_t start = 0;  // first row of the last file
  uint32_t count = 0;  // its rows
};

// A graph of `files` under /r/f<i>.py; start and count describe the last.
SealedGraph graph_of(const std::vector<std::vector<Item>>& files, int first_index = 0) {
  kg::KgWriter w = kg::KgWriter::new_in_memory();
  SealedGraph b;
  uint64_t rows_before = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    w.forget_identity_scope();
    auto spans = w.ingest_file_with_spans("/r/f" + std::to_string(first_index + i) + ".py", files[i]);
    b.start = spans.front().row;
    rows_before = b.start;
  }
  auto sealed = kg::KgWriter::seal(std::move(w));
  EXPECT_TRUE(sealed.ok());
  b.graph.emplace(std::move(sealed).value());
  b.count = static_cast<uint32_t>(b.graph->node_count() - rows_before);
  return b;
}

Item fn(const std::string& name, const std::string& sig = "()") {
  return item(name, SymbolType::Function, sig);
}

TEST(IndexComposeSeal, ComparesPriorRowsWithTheFreshGraph) {
  struct Case {
    const char* what;
    std::vector<Item> before, after;
    std::vector<std::string> changed;
    std::vector<uint8_t> unmoved;  // file node first
    bool route_moved = false;
  };
  const std::vector<Case> cases = {
      {"function inserted mid-file moves the later ordinals",
       {fn("a"), fn("b"), fn("c")},
       {fn("a"), fn("x"), fn("b"), fn("c")},
       {"b", "c", "x"},
       {1, 1, 0, 0}},
      {"same definitions in place", {fn("a"), fn("b")}, {fn("a"), fn("b")}, {}, {1, 1, 1}},
      {"last function removed", {fn("a"), fn("b"), fn("c")}, {fn("a"), fn("b")}, {"c"}, {1, 1, 1, 0}},
      {"signature changed", {fn("a"), fn("b")}, {fn("a"), fn("b", "(x)")}, {"b"}, {1, 1, 0}},
      {"ordinary rename", {fn("a"), fn("b")}, {fn("a"), fn("bb")}, {"b", "bb"}, {1, 1, 0}},
      {"route removed", {item("/home", SymbolType::Route), fn("a")}, {fn("a")}, {"/home", "a"}, {1, 0, 0},
       true},
      {"channel added", {fn("a")}, {fn("a"), item("events", SymbolType::Channel)}, {"events"}, {1, 1},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The edited file is the second of the prior graph; the fresh graph
    // holds it alone under the same path.
    SealedGraph prior = graph_of({{fn("other")}, c.before});
    SealedGraph fresh = graph_of({c.after}, 1);
    ASSERT_EQ(fresh.start, 0u);
    SealComparison got = compare_file_rows(*prior.graph, prior.start, prior.count, *fresh.graph);
    EXPECT_EQ(got.changed_names, c.changed);
    EXPECT_EQ(got.unmoved, c.unmoved);
    EXPECT_EQ(got.route_moved, c.route_moved);
  }
}

TEST(IndexComposeSeal, ChangedNamesAreSortedAndUnique) {
  // Two definitions named "dup" whose second one moves: the name is listed once.
  SealedGraph prior = graph_of({{fn("zeta"), fn("dup"), fn("dup", "(a)"), fn("Alpha")}});
  SealedGraph fresh = graph_of({{fn("zeta"), fn("dup"), fn("beta"), fn("dup", "(a)"), fn("Alpha")}});
  SealComparison got = compare_file_rows(*prior.graph, prior.start, prior.count, *fresh.graph);
  EXPECT_EQ(got.changed_names, (std::vector<std::string>{"Alpha", "beta", "dup"}));
  EXPECT_EQ(got.unmoved, (std::vector<uint8_t>{1, 1, 1, 0, 0}));
}

TEST(IndexComposeSeal, MovedNamesKeepTheirDefinitionsOnTheMatchedRows) {
  struct Case {
    const char* what;
    std::vector<Item> before, after;
    std::vector<std::string> moved;
  };
  const std::vector<Case> cases = {
      {"function inserted first", {fn("a"), fn("b")}, {fn("x"), fn("a"), fn("b")}, {"a", "b"}},
      {"function inserted mid-file", {fn("a"), fn("b"), fn("c")}, {fn("a"), fn("x"), fn("b"), fn("c")},
       {"b", "c"}},
      {"first function removed", {fn("a"), fn("b"), fn("c")}, {fn("b"), fn("c")}, {"b", "c"}},
      // A name whose second definition is new is changed, not moved.
      {"a second definition of a name", {fn("a"), fn("b")}, {fn("x"), fn("a"), fn("a", "(y)"), fn("b")}, {"b"}},
      // Only one place may differ: rows between two edits are not matched.
      {"two insertions", {fn("a"), fn("b"), fn("c")}, {fn("x"), fn("a"), fn("b"), fn("y"), fn("c")}, {"c"}},
      {"two definitions swap places", {fn("a"), fn("b")}, {fn("b"), fn("a")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SealedGraph prior = graph_of({{fn("other")}, c.before});
    SealedGraph fresh = graph_of({c.after}, 1);
    SealComparison got = compare_file_rows(*prior.graph, prior.start, prior.count, *fresh.graph);
    EXPECT_EQ(got.moved_names, c.moved);
    for (const auto& m : got.moved_names) {
      EXPECT_TRUE(std::binary_search(got.changed_names.begin(), got.changed_names.end(), m)) << m;
    }
  }
}

// ---- sealing edited files of a built index -----------------------------------

namespace fs = std::filesystem;

using testing_util::EnvGuard;

// Two Python files built once; `stat` rewrites one and gives its entry.
struct Built2 {
  testing_util::ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  std::string root;
  std::optional<PriorGraph> prior;
  std::shared_ptr<const ingest::pack::PackReader> pack;
  resolve::Interner interner;
  std::optional<outline::OutlineExtractor> extractor;

  Built2() {
    fs::create_directories(src);
    std::ofstream(src + "/a.py") << "def one():\n    return 1\n\n\ndef two():\n    return one()\n";
    std::ofstream(src + "/b.py") << "from a import two\n\n\ndef three():\n    return two()\n";
    EnvGuard skip("PELNAR_NO_SELFCHECK", "1");
    auto r = build_index(src, out);
    EXPECT_TRUE(r.ok());
    root = fs::canonical(src).string();
    const std::string gen = kg::resolve_index_dir(out);
    prior = load_prior_graph(gen);
    pack = ingest::pack::PackReader::open_rooted(gen, root);
    auto x = outline::OutlineExtractor::create();
    EXPECT_TRUE(x.ok());
    extractor.emplace(std::move(x).value());
  }
  ingest::FileStat stat(const std::string& rel, const std::string& text) const {
    std::ofstream(src + "/" + rel, std::ios::trunc) << text;
    return ingest::FileStat{root + "/" + rel, text.size(), 1'700'000'000'000'000'000ull};
  }
  SealContext context(const kg::NodeIdMap& map) {
    return SealContext{*extractor, *pack, interner, root, map, prior->graph};
  }
};

TEST(IndexComposeSeal, SealsAnEditedFileAgainstItsPriorRows) {
  Built2 b;
  ASSERT_TRUE(b.prior && b.pack);
  const auto file = b.stat("a.py", "def one():\n    return 1\n\n\ndef mid():\n    return 0\n\n\ndef two():\n    return one()\n");
  auto seals = seal_edited_files(b.context(b.prior->map), std::vector<ingest::FileStat>{file});
  ASSERT_TRUE(seals.has_value());
  ASSERT_EQ(seals->size(), 1u);
  const EditedSeal& s = seals->front();
  EXPECT_EQ(s.path, file.path);
  EXPECT_EQ(s.file_key, kg::FileKey::of("a.py"));
  bool found = false;
  for (const auto& f : b.prior->map.files()) {
    if (f.key != s.file_key) continue;
    found = true;
    EXPECT_EQ(s.prior_start, f.first);
    EXPECT_EQ(s.prior_count, f.count);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(s.changed_names, (std::vector<std::string>{"mid", "two"}));
  EXPECT_EQ(s.unmoved, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(s.graph.node_count(), 4u);
  EXPECT_EQ(s.node_ids.size(), 4u);
  // The product is the one the pack will store: manifest size and time.
  auto view = ingest::product::decode_product_view(s.product);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value().size, file.size);
  EXPECT_EQ(view.value().mtime_ns, file.mtime_ns);
}

TEST(IndexComposeSeal, DeclinesWithTheLineOfItsReason) {
  struct Case {
    const char* what;
    std::string text;   // the new a.py
    bool drop_from_map; // the prior file table loses a.py
    std::string line;   // after "defs-changed: ineligible (<path>)"
  };
  const std::vector<Case> cases = {
      {"a syntax error changes the error accounting", "def one():\n    return 1\n\nx = = 1\n", false,
       ": error accounting"},
      {"a file outside the prior universe", "def one():\n    return 2\n", true, ": outside the prior universe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built2 b;
    ASSERT_TRUE(b.prior && b.pack);
    std::vector<kg::FileRow> files;
    for (const auto& f : b.prior->map.files())
      if (!c.drop_from_map || f.key != kg::FileKey::of("a.py")) files.push_back(f);
    const kg::NodeIdMap map = kg::NodeIdMap::from_parts(b.prior->map.bases(), files);
    // b.py is fine; a.py declines, so nothing is sealed.
    const std::vector<ingest::FileStat> edited = {b.stat("a.py", c.text),
                                                  b.stat("b.py", "def three():\n    return 3\n")};
    EnvGuard trace("PELNAR_PHASE_TRACE", "1");
    ::testing::internal::CaptureStderr();
    auto seals = seal_edited_files(b.context(map), edited);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(seals.has_value());
    EXPECT_NE(err.find("defs-changed: ineligible (" + edited[0].path + ")" + c.line), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace pelnar::index::compose
