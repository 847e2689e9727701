// The defs-stable compose strategy: its product comparison, its file cap,
// and builds over a small Python tree where an edit that only moves
// references inside function bodies is composed, and the composed
// generation answers exactly as a full rebuild of the same tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence_store.h"
#include "families/node_map.h"
#include "families/sigstore.h"
#include "families/usagestore.h"
#include "index/driver/build.h"
#include "index/compose/defs_stable.h"
#include "kg/identity.h"
#include "kg/index_dir.h"
#include "kg/nodes_toc.h"
#include "kgstore/kgstore.h"
#include "index_compose_answers.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::index::compose {
namespace {

namespace fs = std::filesystem;
using ingest::product::ParamsView;
using ingest::product::ParamView;
using ingest::product::ProductView;
using ingest::product::ReturnView;
using testing_util::ScratchDir;


// ---- the product comparison ------------------------------------------------

outline::OutlineEntry entry(std::string_view name, std::string_view sig, outline::SymbolType t, uint64_t at) {
  // All positions derive from `at`: at 20 the entry spans bytes 20 to 30 and sits on row 20. The
  // texts are borrowed from the arguments, so pass strings that outlive the product, as the
  // literals used here do.
  outline::OutlineEntry e;
  e.name = outline::Text::borrowed(name);
  e.signature = outline::Text::borrowed(sig);
  e.kind = "function_definition";
  e.symbol_type = t;
  e.start_byte = at;
  e.end_byte = at + 10;
  e.start_row = at;
  return e;
}

// A product with a class holding one method, a function, parameters and a
// return; `at` moves every position.
ProductView base_view(uint64_t at) {
  ProductView v;
  v.extraction_identity = 7;
  v.error_nodes = 1;
  v.error_bytes = 3;
  // The span moves with `at`, from {0, 2} in the prior product to {40, 42} in the fresh one, while
  // the number of spans stays one. A moved span must pass; one span more must not.
  v.error_spans = {{static_cast<uint32_t>(at), static_cast<uint32_t>(at + 2)}};
  // The first value moves with `at` and must not count as a difference. The `lifted` count does
  // not move, and a case below changes it to 3 to be rejected.
  v.swallows = {{static_cast<uint32_t>(at), 2}};
  outline::OutlineItem cls;
  cls.entry = entry("C", "class C", outline::SymbolType::Class, at);
  outline::OutlineMember m;
  m.entry = entry("run", "def run(self)", outline::SymbolType::Method, at + 1);
  // Set to a value other than 0, so that the agreeing case can reset it to 0 and show that a
  // member's role is left out of the comparison.
  m.entry.role = 1;
  cls.members.push_back(m);
  outline::OutlineItem fn;
  fn.entry = entry("f", "def f(x)", outline::SymbolType::Function, at + 20);
  v.items = {cls, fn};
  // The entity number 3 does not depend on `at`: it is not a position, and a case that changes it
  // to 2 expects a rejection.
  v.params = {ParamsView{3, {ParamView{"x", std::string_view("int")}}}};
  v.returns = {ReturnView{"f", "int"}};
  // One reference has to exist here, because the agreeing case renames refs[0] before it appends
  // another.
  v.refs.push_back({});
  v.refs[0].name = "g";
  v.refs[0].start = static_cast<uint32_t>(at + 25);
  return v;
}

// Each case edits a product whose positions are all 40 further on than the prior one's. A returned
// label is therefore owed to the edit and not to the move, and the null label shows that the move
// alone is accepted.
TEST(IndexComposeDefsStable, ComparisonTableGivesTheFirstFailingLabel) {
  struct Case {
    const char* label;  // nullptr: the products agree
    std::function<void(ProductView&)> edit;
  };
  const std::vector<Case> cases = {
      {nullptr, [](ProductView&) {}},
      // References, requests, sketches and the kind text are not compared.
      {nullptr,
       [](ProductView& v) {
         // The name and the number of references both change. This is the kind of edit the
         // strategy exists for, since a retargeted call alters references and leaves definitions
         // alone.
         v.refs[0].name = "h";
         v.refs.push_back({});
         v.requests.push_back({});
         // Static because the signature appended below holds a span over this array, and the
         // product is compared after the lambda has returned. A plain local array would leave that
         // span dangling.
         static const std::array<uint8_t, ingest::product::kSketchSize> sketch{};
         v.signatures.push_back({std::span<const uint8_t, ingest::product::kSketchSize>(sketch), 1, 5});
         v.items[0].entry.kind = "class_definition";
         v.items[0].members[0].entry.role = 0;
       }},
      {"grammar digest", [](ProductView& v) { v.extraction_identity = 8; }},
      {"error accounting", [](ProductView& v) { v.error_bytes = 4; }},
      {"error accounting", [](ProductView& v) { v.error_nodes = 2; }},
      {"error span count", [](ProductView& v) { v.error_spans.push_back({}); }},
      {"swallow recoveries", [](ProductView& v) { v.swallows.push_back({}); }},
      {"swallow recoveries", [](ProductView& v) { v.swallows[0].lifted = 3; }},
      {"definition set", [](ProductView& v) { v.items.pop_back(); }},
      {"definition set", [](ProductView& v) { v.items[1].entry.name = outline::Text::borrowed("g"); }},
      {"definition set", [](ProductView& v) { v.items[1].entry.signature = outline::Text::borrowed("def f()"); }},
      {"definition set", [](ProductView& v) { v.items[1].entry.symbol_type = outline::SymbolType::Method; }},
      {"definition set", [](ProductView& v) { v.items[1].is_import = true; }},
      {"definition set", [](ProductView& v) { v.items[1].is_exported = false; }},
      {"definition set", [](ProductView& v) { v.items[0].members.clear(); }},
      {"definition set", [](ProductView& v) { v.items[0].members[0].is_public = false; }},
      {"definition set", [](ProductView& v) { v.items[0].members[0].entry.name = outline::Text::borrowed("go"); }},
      {"entity params", [](ProductView& v) { v.params[0].params[0].annotation.reset(); }},
      {"entity params", [](ProductView& v) { v.params[0].entity = 2; }},
      {"entity params", [](ProductView& v) { v.params.clear(); }},
      {"returns", [](ProductView& v) { v.returns[0].type = "str"; }},
      {"returns", [](ProductView& v) { v.returns.push_back({}); }},
      // First label wins.
      {"grammar digest",
       [](ProductView& v) {
         // Returns, definitions and grammar digest all differ now. The expected label shows that
         // the digest is compared ahead of the other two.
         v.returns.clear();
         v.items.clear();
         v.extraction_identity = 9;
       }},
      {"definition set",
       [](ProductView& v) {
         // With returns and a function name both changed, the definition set has to be reported,
         // which fixes its place before returns.
         v.returns.clear();
         v.items[1].entry.name = outline::Text::borrowed("g");
       }},
  };
  const ProductView prior = base_view(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label ? c.label : "agree");
    // Built anew for each case so that edits do not pile up. At 40 the class starts at 40, its
    // method at 41, the function at 60 and the reference at 65.
    ProductView fresh = base_view(40);  // every position moved
    c.edit(fresh);
    auto got = views_defs_stable_reject(prior, fresh);
    if (c.label) {
      // Stops the test before an empty optional is dereferenced. It also ends the loop, so later
      // cases do not run after this failure.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.label);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(IndexComposeDefsStable, FileCapIsAQuarterOfTheTreeAtLeastOne) {
  // The quarter is rounded down and then raised to at least one: 7 / 4 gives 1, 8 / 4 and 11 / 4
  // give 2, 12 / 4 gives 3, and an empty tree still gets 1.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {11, 2}, {12, 3}, {400, 100}};
  for (auto [files, cap] : cases) EXPECT_EQ(defs_stable_file_cap(files), cap) << files;
}

// ---- builds ------------------------------------------------------------------

using compose_answers::EnvGuard;
using compose_answers::set_mtime;
using compose_answers::write_file;
using compose_answers::Built;
using compose_answers::build;
using compose_answers::has_line;
using compose_answers::file_digests;
using compose_answers::clone_body;


// Nine Python files in a package, calling across files, with classes,
// methods, imports and a pair of near-clones.
struct StableTree : compose_answers::SourceTree {
  // The file count matters: nine files give a cap of 9 / 4 = 2, and the tests over this tree edit
  // at most two files in one build. Adding or removing files here also changes the parsed and
  // replayed counts that a test expects.
  StableTree() {
    write_file(src + "/pkg/__init__.py", "");
    write_file(src + "/pkg/base.py",
          "class Shape:\n    def area(self):\n        return 0\n\n    def describe(self):\n"
          "        return str(self.area())\n");
    write_file(src + "/pkg/util.py",
          "def helper(x):\n    return x + 1\n\n\ndef other(x):\n    return x * 2\n\n\ndef third(x):\n"
          "    return helper(x) - other(x)\n");
    write_file(src + "/pkg/square.py",
          "from pkg.base import Shape\nfrom pkg.util import helper\n\n\nclass Square(Shape):\n"
          "    def area(self):\n        return helper(self.side) ** 2\n");
    // calc.py and calc2.py receive the same body under two function names, which makes them
    // near-clones. Both import `helper` and `other`, so a test can switch the callee in the body
    // without touching the imports.
    write_file(src + "/pkg/calc.py", "from pkg.util import helper, other\n\n\n" + clone_body("accumulate", "helper"));
    write_file(src + "/pkg/calc2.py", "from pkg.util import helper, other\n\n\n" + clone_body("gather", "helper"));
    write_file(src + "/pkg/main.py",
          "from pkg.square import Square\nfrom pkg.calc import accumulate\n\n\ndef run():\n"
          "    s = Square()\n    return accumulate([s], 3) + s.describe()\n");
    write_file(src + "/pkg/report.py",
          "from pkg.util import third, other\n\n\ndef report(v):\n    return third(v)\n");
    write_file(src + "/pkg/cli.py", "from pkg.main import run\n\n\ndef main():\n    print(run())\n");
    // Comes last, once the files are written. A test that adds files to the tree afterwards has to
    // call it again before its first build.
    settle();
  }
};


// A full build of the same tree into a fresh directory, cache checks on.
std::string full_rebuild(const StableTree& t, const std::string& name) {
  // `name` must be a directory this tree has not built into yet. With no earlier generation there,
  // the build has nothing to compose from and can serve as the yardstick.
  const std::string out = t.dir.file(name);
  EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
  Built b = build(t.src, out);
  // Makes sure the yardstick did not take the strategy under test, since comparing one composed
  // generation with another would prove little.
  EXPECT_EQ(b.trace.find("defs-stable: scoped resolution done"), std::string::npos);
  return out;
}

using compose_answers::Answers;
using compose_answers::answers_of;
using compose_answers::expect_same_answers;



// Builds once, retargets calls in two files and builds again. The trace and the notes show which
// strategy ran, the comparison with a full rebuild shows that its answers are right, and the
// counters show how much work it did.
TEST(IndexComposeDefsStable, ChangedCallSitesComposeAndEqualAFullRebuild) {
  StableTree t;
  build(t.src, t.out);
  const std::string prior_gen = t.gen();
  // Digests are taken before the edits, so that the check after the second build can tell whether
  // composing wrote into the generation it started from.
  const auto prior_files = file_digests(prior_gen);
  // Calls retargeted inside bodies: one file calls a different existing
  // function, the near-clone's body moves away from its twin.
  t.edit("pkg/report.py", "from pkg.util import third, other\n\n\ndef report(v):\n    return other(v) + third(v)\n");
  // `gather` now calls `other` where its twin `accumulate` still calls `helper`. Name and
  // signature stay the same, so the definition set does not change although the body does.
  t.edit("pkg/calc2.py", "from pkg.util import helper, other\n\n\n" + clone_body("gather", "other"));
  Built b = build(t.src, t.out);
  // The trace has to show the stages themselves. Equal answers alone would not do, because a build
  // that declined to the full pipeline would give them too.
  EXPECT_TRUE(has_line(b.trace, "defs-stable: scoped resolution done")) << b.trace;
  EXPECT_TRUE(has_line(b.trace, "defs-stable: sigs family loaded")) << b.trace;
  EXPECT_TRUE(has_line(b.trace, "defs-stable: prior pairs extracted")) << b.trace;
  EXPECT_EQ(b.report.similarity_note, std::string(kDefsStableNote));
  EXPECT_EQ(b.report.cochange_note, std::string(kDefsStableNote));
  EXPECT_EQ(b.report.requests_note, std::string(kDefsStableNote));
  EXPECT_EQ(b.report.cache_check, "fast-stat");
  // The two edited files are parsed and the rest of the nine are replayed: 2 + 7 = 9.
  EXPECT_EQ(b.report.files_parsed, 2u);
  EXPECT_EQ(b.report.files_replayed, 7u);
  EXPECT_FALSE(b.report.unchanged);
  EXPECT_NE(t.gen(), prior_gen);
  EXPECT_EQ(file_digests(prior_gen), prior_files);  // the prior generation never changes

  const std::string full = full_rebuild(t, "full");
  expect_same_answers(t.out, full);
  // The near-clones are still paired (with the score of their new bodies).
  const Answers composed = answers_of(t.out);
  EXPECT_TRUE(std::any_of(composed.edges.begin(), composed.edges.end(),
                          [](const std::string& e) { return e.ends_with("0c"); }));
  // The comparison above would also hold if both generations had no signatures or no data flow at
  // all. These checks rule out that empty agreement.
  EXPECT_FALSE(composed.sigs.empty());
  EXPECT_FALSE(composed.flows.empty());

  // The counters cover the edited files' references only: as many as the
  // evidence rows held by the two files' nodes.
  auto g = kgstore::load(t.gen());
  auto map = kg::NodeIdMap::from_dir(t.gen());
  // Both the graph and the id map are dereferenced below, so a failed load has to end the test
  // here.
  ASSERT_TRUE(g.ok() && map);
  // The map identifies files by a key made from the path relative to the source root, hence no
  // leading directory here.
  std::set<uint64_t> keys = {kg::FileKey::of("pkg/report.py"), kg::FileKey::of("pkg/calc2.py")};
  uint64_t rows = 0;
  const auto* ev = kgstore::evidence_of(g.value());
  ASSERT_NE(ev, nullptr);
  // A file's nodes have consecutive ids from `first` up to but not including `first + count`: with
  // first 10 and count 3 they are 10, 11 and 12. Summing the evidence rows over these ids gives
  // the number of references the two files hold.
  for (const auto& f : map->files())
    if (keys.count(f.key))
      for (uint64_t id = f.first; id < f.first + f.count; ++id) rows += ev->edges_from(static_cast<uint32_t>(id)).size();
  const auto& r = b.report;
  // Without this, a build that counted nothing could agree with an empty evidence store, as 0
  // equals 0.
  EXPECT_GT(r.refs_resolved, 0u);
  // The four outcomes together must account for each row once. Counting references of replayed
  // files as well would push the sum above `rows`.
  EXPECT_EQ(r.refs_resolved + r.refs_ambiguous + r.refs_external + r.refs_masked, rows);
}

// A walk long enough to be signed, unlike the near-clones of calc.py.
std::string walk_body(std::string_view name) {
  // Only the function name varies, so two walks with different names have identical bodies. The
  // body calls `helper`, which the file that holds it has to import.
  return std::string("def ") + std::string(name) +
         "(nodes, depth):\n"
         "    seen = set()\n"
         "    stack = list(nodes)\n"
         "    while stack:\n"
         "        node = stack.pop()\n"
         "        if node.key in seen:\n"
         "            continue\n"
         "        seen.add(node.key)\n"
         "        for child in node.children:\n"
         "            if child.depth < depth:\n"
         "                stack.append(helper(child))\n"
         "    return sorted(seen)\n";
}

// An edited file whose signed definition keeps its sketch has its rows
// rewritten with their pairs carried unchanged, whether or not another
// edit moves some pairs in the same build.
TEST(IndexComposeDefsStable, EditedFilesKeepTheirCarriedPairs) {
  const std::string walk_file = "from pkg.util import helper, other\n\n\n" + walk_body("walk_a") +
                                "\n\ndef tail(x):\n    return helper(x)\n";
  // Differs from `walk_file` in the callee inside `tail` and nowhere else. The text of `walk_a` is
  // the same in both, which is why its sketch survives the edit while its file still counts as
  // changed.
  const std::string retargeted = "from pkg.util import helper, other\n\n\n" + walk_body("walk_a") +
                                 "\n\ndef tail(x):\n    return other(x)\n";
  struct Case {
    const char* name;
    bool sketch_moves;  // calc2.py is edited too, moving its near-clone's pairs
  };
  // The two walk files bring the tree to 11 files, whose cap is 11 / 4 = 2. The second case edits
  // two files and so stays within it.
  for (const Case& c : {Case{"only the walk's file", false}, Case{"with a near-clone moved", true}}) {
    SCOPED_TRACE(c.name);
    StableTree t;
    write_file(t.src + "/pkg/walk.py", walk_file);
    write_file(t.src + "/pkg/walk2.py", "from pkg.util import helper\n\n\n" + walk_body("walk_b"));
    // The constructor settled the tree before the walk files existed, so it is settled again
    // before the first build.
    t.settle();
    build(t.src, t.out);
    t.edit("pkg/walk.py", retargeted);
    if (c.sketch_moves)
      t.edit("pkg/calc2.py", "from pkg.util import helper, other\n\n\n" + clone_body("gather", "other"));
    Built b = build(t.src, t.out);
    EXPECT_TRUE(has_line(b.trace, "defs-stable: scoped resolution done")) << b.trace;
    EXPECT_EQ(b.report.similarity_note, std::string(kDefsStableNote));
    expect_same_answers(t.out, full_rebuild(t, "full"));
    // The two walks are still paired.
    const Answers composed = answers_of(t.out);
    // calc.py and calc2.py yield edges of this kind too, so finding a single one would say nothing
    // about the walks. The count has to reach four.
    EXPECT_GE(std::count_if(composed.edges.begin(), composed.edges.end(),
                            [](const std::string& e) { return e.ends_with("0c"); }),
              4);
  }
}

// Each case makes a tree the strategy must refuse, then checks three things: the reason in the
// trace, no staging directory left behind, and answers equal to a full rebuild. A refusal may cost
// time but must not change the result.
TEST(IndexComposeDefsStable, DeclinesWithTheirLinesAndTheBuildStillEqualsAFullRebuild) {
  struct Case {
    const char* name;
    std::function<void(StableTree&)> change;
    // A value that begins with a slash is the tail of an ineligible line. The loop puts the
    // message and the root of the scratch tree in front of it, as that root is not known until the
    // test runs.
    std::string line;
    bool resolved = false;  // the session ran before the decline
    bool starts = false;    // some phase line starts with `line`
  };
  const std::vector<Case> cases = {
      {"a new function",
       [](StableTree& t) {
         // `report` itself is unchanged. The added function `extra` alone makes the outline
         // differ, which gives the same label as in the comparison table.
         t.edit("pkg/report.py",
                "from pkg.util import third, other\n\n\ndef report(v):\n    return third(v)\n\n\ndef extra():\n"
                "    return 1\n");
       },
       "/pkg/report.py): definition set"},
      {"reach.bin missing",
       [](StableTree& t) {
         // Removed after the first build, from the generation the second one would compose from.
         // The edit that follows keeps the definitions and would be eligible, so the missing file
         // is what causes the decline.
         fs::remove(t.gen() + "/reach.bin");
         t.edit("pkg/report.py", "from pkg.util import third, other\n\n\ndef report(v):\n    return other(v)\n");
       },
       "defs-stable: scoped resolution declined: scoped: prior generation lacks reach.bin \u2014 declining to the "
       "full pipeline"},
      {"damaged prior edge slabs",
       [](StableTree& t) {
         // One byte more on every edge slab: their lengths disagree with
         // the table of contents, so the build takes no compose strategy.
         for (const auto& e : fs::directory_iterator(t.gen() + "/edges"))
           if (e.path().filename() != "toc.bin") std::ofstream(e.path(), std::ios::binary | std::ios::app) << 'x';
         // The same harmless edit as in the case before, so that the damage to the slabs is the
         // only thing that can turn the strategy away.
         t.edit("pkg/report.py", "from pkg.util import third, other\n\n\ndef report(v):\n    return other(v)\n");
       },
       "] build: prior generation damaged (", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StableTree t;
    build(t.src, t.out);
    c.change(t);
    Built b = build(t.src, t.out);
    // The manifest path holds the canonical root.
    const std::string line = c.line.front() == '/' ? "defs-stable: ineligible (" + fs::canonical(t.src).string() + c.line
                                                   : c.line;
    // With `starts` set, the text is searched for anywhere in the trace, because what follows the
    // opening parenthesis is not spelled out in the case. The other cases go through has_line.
    EXPECT_TRUE(c.starts ? b.trace.find(line) != std::string::npos : has_line(b.trace, line)) << line << "\n"
                                                                                               << b.trace;
    EXPECT_EQ(has_line(b.trace, "defs-stable: scoped resolution done"), c.resolved);
    // A strategy that gives up must not leave a half-built generation next to the finished ones.
    for (const auto& e : fs::directory_iterator(t.out + "/gen"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging")) << e.path();
    EXPECT_NE(b.report.similarity_note, std::string(kDefsStableNote));
    expect_same_answers(t.out, full_rebuild(t, "full"));
  }
}

// Both trees get the same edit, whose calls lead to b.py and c.py. With 7 files the cap is 7 / 4 =
// 1, below the two needed, and the session declines; with 8 files it is 2, which is just enough.
TEST(IndexComposeDefsStable, TheSessionDecodesAtMostAQuarterOfTheTree) {
  // The edited file calls into two other files: a tree of 7 files lets the
  // session decode one of them, a tree of 8 files two.
  struct Case {
    int files;
    std::string line;
  };
  const std::vector<Case> cases = {
      {7, "defs-stable: scoped resolution declined: scoped: closure of 2 files exceeds the decode cap (1)"},
      {8, "defs-stable: scoped resolution done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    ScratchDir dir;
    const std::string src = dir.file("src"), out = dir.file("out");
    write_file(src + "/a.py", "def run():\n    return one() + two()\n");
    write_file(src + "/b.py", "def one():\n    return 1\n");
    write_file(src + "/c.py", "def two():\n    return 2\n");
    // Fillers start at 3 because a.py, b.py and c.py already exist: four of them make 7 files and
    // five make 8. They hold a lone assignment and no calls, so they raise the cap without
    // enlarging the closure.
    for (int i = 3; i < c.files; ++i) write_file(src + "/f" + std::to_string(i) + ".py", "X = " + std::to_string(i) + "\n");
    for (const auto& e : fs::directory_iterator(src)) set_mtime(e.path().string(), 1'600'000'000);
    build(src, out);
    // Swaps the two calls and adds a constant. The file changes, while `run` keeps its signature
    // and still reaches both other files.
    write_file(src + "/a.py", "def run():\n    return two() + one() + 1\n");
    // Stamped later than the time given to the whole tree before the first build, so the file's
    // modification time shows the edit as well as its contents.
    set_mtime(src + "/a.py", 1'700'000'000);
    Built b = build(src, out);
    EXPECT_TRUE(has_line(b.trace, c.line)) << b.trace;
  }
}

}  // namespace
}  // namespace pelnar::index::compose
