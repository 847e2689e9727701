// The defs-changed strategy through whole builds of a twelve-file Python
// tree: edits that add, remove or move definitions are composed (its note
// and its phase lines show it ran), and the composed generation answers
// exactly as a full rebuild of the same tree; the prior generation's bytes
// stay as they were. Past the dirty-file cap, for edits that change no
// definition, and over a damaged prior edge slab, the strategy declines and
// the build still equals a full one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/compose/defs_changed.h"
#include "index_compose_answers.h"
#include "kg/index_dir.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::index::compose {
namespace {

namespace fs = std::filesystem;
using compose_answers::cat;
using compose_answers::expect_same_answers;
using testing_util::ScratchDir;

using compose_answers::EnvGuard;
using compose_answers::set_mtime;
using compose_answers::write_file;
using compose_answers::Built;
using compose_answers::build;
using compose_answers::has_line;
using compose_answers::file_digests;
using compose_answers::clone_body;


const std::string kUtil =
    "def helper(x):\n    return x + 1\n\n\ndef other(x):\n    return x * 2\n\n\n" + clone_body("accumulate", "helper");
const std::string kShapes =
    "class Shape:\n    def area(self):\n        return 0\n\n    def describe(self):\n        return 'shape'\n";

// Twelve files: pkg/util.py defines helper, other and a near-clone;
// `users` files call helper (the first also calls other); the rest are
// fillers, one holding the clone's twin.
struct DefsChangedTree : compose_answers::SourceTree {
  explicit DefsChangedTree(int users) {
    write_file(src + "/pkg/__init__.py", "");
    write_file(src + "/pkg/util.py", kUtil);
    write_file(src + "/pkg/shapes.py", kShapes);
    for (int i = 1; i <= users; ++i) {
      const std::string extra = i == 1 ? " + other(v)" : "";
      const std::string import = i == 1 ? "helper, other" : "helper";
      write_file(cat(src, "/pkg/use", i, ".py"),
            cat("from pkg.util import ", import, "\n\n\ndef use", i, "(v):\n    return helper(v)", extra, "\n"));
    }
    write_file(src + "/pkg/twin.py", clone_body("gather", "len"));
    for (int i = 1; i <= 12 - 4 - users; ++i)
      write_file(cat(src, "/pkg/plain", i, ".py"), cat("def plain", i, "(v):\n    return v * ", i, "\n"));
    settle();
  }
};


std::string full_rebuild(const DefsChangedTree& t) {
  const std::string out = t.dir.file("full");
  EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
  Built b = build(t.src, out);
  EXPECT_EQ(b.trace.find("defs-changed surgery"), std::string::npos);
  return out;
}



TEST(IndexComposeDefsChangedBuild, EditsThatMoveDefinitionsComposeAndEqualAFullRebuild) {
  struct Case {
    const char* name;
    std::function<void(const DefsChangedTree&)> change;
    std::string progress;  // the planning line
    uint64_t parsed;
  };
  const std::vector<Case> cases = {
      {"a function inserted before helper, three files calling it",
       [](const DefsChangedTree& t) { t.edit("pkg/util.py", "def added(y):\n    return helper(y)\n\n\n" + kUtil); },
       "defs-changed: 1 edited files, 4 affected names -> 3 dirty files", 4},
      {"a function appended, called by nobody",
       [](const DefsChangedTree& t) { t.edit("pkg/util.py", kUtil + "\n\ndef tail():\n    return 0\n"); },
       "defs-changed: 1 edited files, 1 affected names -> 0 dirty files", 1},
      {"a called function removed",
       [](const DefsChangedTree& t) {
         t.edit("pkg/util.py", "def helper(x):\n    return x + 1\n\n\n" + clone_body("accumulate", "helper"));
       },
       "defs-changed: 1 edited files, 2 affected names -> 1 dirty files", 2},
      {"one file grows by three, a later one shrinks by one",
       [](const DefsChangedTree& t) {
         t.edit("pkg/util.py",
                "def a1():\n    return 1\n\n\ndef a2():\n    return 2\n\n\ndef a3():\n    return 3\n\n\n" + kUtil);
         t.edit("pkg/shapes.py", "class Shape:\n    def area(self):\n        return 0\n");
       },
       "defs-changed: 2 edited files, 7 affected names -> 3 dirty files", 5},
      // A second copy of a function inserted first: a definition of its
      // own (numbered), so the file's later rows move as for any insertion.
      {"a duplicate function inserted first",
       [](const DefsChangedTree& t) { t.edit("pkg/util.py", "def helper(x):\n    return x + 1\n\n\n" + kUtil); },
       "defs-changed: 1 edited files, 3 affected names -> 3 dirty files", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefsChangedTree t(3);
    build(t.src, t.out);
    const std::string prior = t.gen();
    const auto before = file_digests(prior);
    c.change(t);
    Built b = build(t.src, t.out);
    EXPECT_TRUE(has_line(b.trace, c.progress)) << b.trace;
    EXPECT_TRUE(has_line(b.trace, "defs-changed: scoped resolution done")) << b.trace;
    EXPECT_TRUE(has_line(b.trace, "defs-changed: pairing repaired")) << b.trace;
    EXPECT_TRUE(has_line(b.trace, "defs-changed surgery: names done")) << b.trace;
    EXPECT_EQ(b.report.similarity_note, std::string(kDefsChangedNote));
    EXPECT_EQ(b.report.cochange_note, std::string(kDefsChangedNote));
    EXPECT_EQ(b.report.requests_note, std::string(kDefsChangedNote));
    EXPECT_EQ(b.report.cache_check, "fast-stat");
    EXPECT_EQ(b.report.files_parsed, c.parsed);
    EXPECT_EQ(b.report.files_replayed, 12u - c.parsed);
    EXPECT_NE(t.gen(), prior);
    EXPECT_EQ(file_digests(prior), before) << "the prior generation changed";
    expect_same_answers(t.out, full_rebuild(t));
  }
}

// A function inserted first moves every later row of its file. Files that
// only share a name with those definitions (each calls a helper of its
// own) are not resolved again; the one file calling into the edited file
// is, and the composed index equals a full rebuild. Before, every file
// naming "helper" was dirty: five, past the cap of three.
TEST(IndexComposeDefsChangedBuild, AFunctionInsertedFirstDirtiesOnlyTheFilesWithEdgesIntoIt) {
  DefsChangedTree t(1);
  for (int i = 1; i <= 4; ++i)
    write_file(cat(t.src, "/pkg/plain", i, ".py"),
          cat("def helper(v):\n    return v\n\n\ndef plain", i, "(v):\n    return helper(v) * ", i, "\n"));
  t.settle();
  build(t.src, t.out);
  const std::string prior = t.gen();
  const auto before = file_digests(prior);
  t.edit("pkg/util.py", "def head():\n    return 0\n\n\n" + kUtil);
  Built b = build(t.src, t.out);
  EXPECT_TRUE(has_line(b.trace, "defs-changed: 1 edited files, 4 affected names -> 1 dirty files")) << b.trace;
  // The near-clone "accumulate" moved: its pair with "gather" is carried
  // to its new row, and gather's similarity rows are written again.
  EXPECT_TRUE(has_line(b.trace, "defs-changed: 3 moved rows keep their pairs, 1 partner ends retargeted"))
      << b.trace;
  EXPECT_TRUE(has_line(b.trace, "defs-changed surgery: names done")) << b.trace;
  EXPECT_EQ(b.report.similarity_note, std::string(kDefsChangedNote));
  EXPECT_EQ(b.report.files_parsed, 2u);
  EXPECT_EQ(file_digests(prior), before) << "the prior generation changed";
  expect_same_answers(t.out, full_rebuild(t));
}

// A function inserted first moves two functions that call each other: the
// calls keep their ends under the moved rows, so the component sizes are
// carried, and the moved pair keeps its size 2 on its new rows (the answers
// compare every node's stored size with a full rebuild's).
TEST(IndexComposeDefsChangedBuild, AFunctionInsertedAboveACallCycleCarriesItsSizes) {
  const std::string ring = "def ping(n):\n    return pong(n - 1)\n\n\ndef pong(n):\n    return ping(n)\n";
  DefsChangedTree t(1);
  write_file(t.src + "/pkg/plain1.py", ring);
  t.settle();
  build(t.src, t.out);
  t.edit("pkg/plain1.py", "def head():\n    return 0\n\n\n" + ring);
  Built b = build(t.src, t.out);
  EXPECT_TRUE(has_line(b.trace, "defs-changed surgery: scc carried")) << b.trace;
  EXPECT_TRUE(has_line(b.trace, "defs-changed surgery: names done")) << b.trace;
  EXPECT_EQ(b.report.similarity_note, std::string(kDefsChangedNote));
  expect_same_answers(t.out, full_rebuild(t));
}

// A prior generation written before the adjacency cache had its family
// (here: its graph/ directory gone, so its first load writes graph.bin and
// graph.stamp as such a generation has them) still composes; the successor
// gets the whole family and equals a full rebuild.
TEST(IndexComposeDefsChangedBuild, APriorWithoutTheCacheFamilyComposesAndEqualsAFullRebuild) {
  DefsChangedTree t(3);
  build(t.src, t.out);
  const std::string prior = t.gen();
  std::filesystem::remove_all(prior + "/graph");
  t.edit("pkg/util.py", "def added(y):\n    return helper(y)\n\n\n" + kUtil);
  Built b = build(t.src, t.out);
  EXPECT_TRUE(has_line(b.trace, "defs-changed surgery: names done")) << b.trace;
  EXPECT_TRUE(std::filesystem::exists(prior + "/graph.bin"));
  EXPECT_TRUE(std::filesystem::exists(t.gen() + "/graph/toc.bin"));
  EXPECT_FALSE(std::filesystem::exists(t.gen() + "/graph.bin"));
  expect_same_answers(t.out, full_rebuild(t));
}

TEST(IndexComposeDefsChangedBuild, DeclinesWithItsLinesAndTheBuildStillEqualsAFullRebuild) {
  struct Case {
    const char* name;
    int users;
    std::function<void(const DefsChangedTree&)> change;
    std::string line;  // a line that must appear; empty: none
  };
  const std::vector<Case> cases = {
      {"four dirty files past the cap of three", 4,
       [](const DefsChangedTree& t) { t.edit("pkg/util.py", "def added(y):\n    return 1\n\n\n" + kUtil); },
       "defs-changed: escalating (4 dirty files past the cap 3)"},
      // Four files' call sites change: too many for defs-stable, and no
      // definition changed, so defs-changed does not take it either.
      {"call sites only", 3,
       [](const DefsChangedTree& t) {
         t.edit("pkg/use1.py", "from pkg.util import helper, other\n\n\ndef use1(v):\n    return other(v)\n");
         for (int i = 2; i <= 3; ++i)
           t.edit(cat("pkg/use", i, ".py"),
                  cat("from pkg.util import helper\n\n\ndef use", i, "(v):\n    return helper(v) * 2\n"));
         t.edit("pkg/plain1.py", "def plain1(v):\n    return abs(v)\n");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefsChangedTree t(c.users);
    build(t.src, t.out);
    c.change(t);
    Built b = build(t.src, t.out);
    if (!c.line.empty()) EXPECT_TRUE(has_line(b.trace, c.line)) << b.trace;
    EXPECT_EQ(b.trace.find("defs-changed: scoped resolution done"), std::string::npos) << b.trace;
    EXPECT_NE(b.report.similarity_note, std::string(kDefsChangedNote));
    expect_same_answers(t.out, full_rebuild(t));
  }
}

TEST(IndexComposeDefsChangedBuild, DamagedPriorEdgeSlabFallsBackAndTheBuildEqualsAFullRebuild) {
  DefsChangedTree t(3);
  build(t.src, t.out);
  // Every prior edge slab with rows gets one stray byte.
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(t.gen() + "/edges")) {
    if (e.path().filename() == "toc.bin" || e.file_size() <= 20) continue;
    std::ofstream(e.path(), std::ios::binary | std::ios::app) << 'x';
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
  t.edit("pkg/util.py", "def added(y):\n    return helper(y)\n\n\n" + kUtil);
  Built b = build(t.src, t.out);
  // The lengths disagree with the table of contents: the build notices
  // before any compose strategy runs and takes the full pipeline.
  EXPECT_NE(b.trace.find("build: prior generation damaged ("), std::string::npos) << b.trace;
  EXPECT_EQ(b.trace.find("defs-changed: scoped resolution done"), std::string::npos) << b.trace;
  EXPECT_NE(b.report.similarity_note, std::string(kDefsChangedNote));
  expect_same_answers(t.out, full_rebuild(t));
}

}  // namespace
}  // namespace pelnar::index::compose
