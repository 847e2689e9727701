/*
 * Tests the table that maps an interned name to its candidate symbols and a path to its file node.
 * Symbols are added by hand or gathered from the definitions and edges of an in-memory writer,
 * where the owner of each row is worked out first and passed into the build. Lookups come after
 * finalizing, which groups symbols by name and keeps their order. Further tests hold the threaded
 * build to the same order and owners, and check how a path's language decides which candidates a
 * caller can reach.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kg/writer.h"
#include "language/sg_lang.h"
#include "resolve/intern.h"
#include "resolve/table.h"
#include "util/assert.h"

namespace pelnar::resolve {
namespace {

// The serial goes into the qualified name alone, so two definitions of one name in one file, such
// as the method and the import both called run, stay separate rows. The answer is the row number,
// which the tests use as edge end and as node id.
uint64_t define_numbered(kg::KgWriter& w, const std::string& name, const std::string& path, uint8_t kind, bool exported = false) {
  static int serial = 0;
  kg::Definition d;
  d.name = name;
  const std::string q = path + "#" + name + "#" + std::to_string(serial++);
  d.qualified_name = q;
  d.path = path;
  d.kind = kind;
  d.flags = exported ? 1 : 0;
  return w.define(d);
}

// Phase-trace lines written while `body` runs.
template <class F>
std::string traced(F&& body) {
  const char* old = std::getenv("PELNAR_PHASE_TRACE");
  // The value is copied because setenv may invalidate the pointer that getenv gave.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  body();
  std::string out = ::testing::internal::GetCapturedStderr();
  // A variable that was not set before is removed again rather than left empty, so later tests see
  // the environment they would have seen without this call.
  if (saved) setenv("PELNAR_PHASE_TRACE", saved->c_str(), 1);
  else unsetenv("PELNAR_PHASE_TRACE");
  return out;
}

TEST(ResolveTable, FinalizeGroupsByFirstOccurrenceKeepingOrder) {
  Interner in;
  SymbolTable t;
  const NameId a = in.intern("a"), b = in.intern("b"), never = in.intern("never");
  // Node 7 is added before node 3, so a result sorted by node id would differ from the order of
  // insertion that is expected below.
  t.add(b, Symbol{7, 0, 1, 8, 0});
  t.add(a, Symbol{1, 0, 1, 8, 0});
  t.add(b, Symbol{3, 0, 1, 8, 0});
  t.finalize();
  EXPECT_TRUE(t.pending.empty());
  auto cb = t.candidates(b);
  ASSERT_EQ(cb.size(), 2u);
  EXPECT_EQ(cb[0].node, 7u);
  EXPECT_EQ(cb[1].node, 3u);
  EXPECT_EQ(t.candidates(a).size(), 1u);
  EXPECT_TRUE(t.candidates(never).empty());
  // An id far beyond those interned here must give an empty list rather than a read past the
  // table.
  EXPECT_TRUE(t.candidates((63u << 26) + 1000).empty());
}

TEST(ResolveTable, FilesByNameSortedAndUnique) {
  Interner in;
  SymbolTable t;
  t.insert_file(in, "b/x.h", 2);
  t.insert_file(in, "a/x.h", 1);
  // The same path again, with another node: the list by name keeps one entry for it, and the path
  // now leads to node 3 instead of 2.
  t.insert_file(in, "b/x.h", 3);
  t.insert_file(in, "x.h", 4);
  t.finalize();
  const auto* list = t.files_named("x.h");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].first, "a/x.h");
  EXPECT_EQ((*list)[1].first, "b/x.h");
  EXPECT_EQ((*list)[2].first, "x.h");
  EXPECT_EQ(*t.file_of(in.peek("b/x.h")), 3u);
}

TEST(ResolveTable, BuildOverWriterOwnersImportsAndFiles) {
  auto w = kg::KgWriter::new_in_memory();
  Interner in;
  const uint64_t file = define_numbered(w, "m.py", "m.py", 0);
  const uint64_t cls = define_numbered(w, "Hidden", "m.py", 3, true);
  const uint64_t meth = define_numbered(w, "run", "m.py", 9);
  const uint64_t imp = define_numbered(w, "run", "m.py", 15);
  const uint64_t orphan = define_numbered(w, "unseen", "m.py", 8);
  w.add_edge(static_cast<uint32_t>(file), static_cast<uint32_t>(cls), 0);
  w.add_edge(static_cast<uint32_t>(cls), static_cast<uint32_t>(meth), 7);
  // Only names interned before the build become candidates. Neither Hidden nor unseen is interned
  // here, and the build must not add them, so peek still answers 0 for both afterwards.
  in.intern("run");
  const SymbolTable t = build_symbol_table_over(w, in, owner_rows_of(w));
  auto c = t.candidates(in.peek("run"));
  ASSERT_EQ(c.size(), 1u);  // the Import definition is never a candidate
  EXPECT_EQ(c[0].node, meth);
  EXPECT_EQ(c[0].owner, in.peek(kUnreferencedOwner));  // "Hidden" was never interned
  // Owner 0 means no owner, so the substitute name needs a nonzero id; otherwise a method of an
  // unreferenced class would look like a free function.
  EXPECT_NE(c[0].owner, 0u);
  EXPECT_EQ(in.peek("Hidden"), 0u);  // not a candidate: nothing references it
  EXPECT_EQ(in.peek("unseen"), 0u);
  // The test never interned the path itself; the build does that for the files it records.
  EXPECT_EQ(*t.file_of(in.peek("m.py")), file);
  (void)imp;
  (void)orphan;
  std::vector<uint64_t> bad(w.row_count(), kNoOwnerRow);
  bad[meth] = 999;  // an owner row without a definition gives owner 0
  const SymbolTable t2 = build_symbol_table_over(w, in, bad);
  EXPECT_EQ(t2.candidates(in.peek("run"))[0].owner, 0u);
}

TEST(ResolveTable, ParallelBuildAboveFourThousandRows) {
  // The largest size built without threads and the smallest built with them. The file definition
  // counts as a row, which is why the loop below starts at 1.
  for (const int rows : {4096, 4097}) {
    auto w = kg::KgWriter::new_in_memory();
    Interner in;
    in.intern("f");
    define_numbered(w, "p.c", "p.c", 0);
    for (int i = 1; i < rows; ++i) define_numbered(w, i % 2 ? "f" : "g", "p.c", 8);
    SymbolTable t;
    const std::string out = traced([&] { t = build_symbol_table_over(w, in, owner_rows_of(w)); });
    const bool parallel = rows > 4096;
    // The three trace lines are the only outward sign of which way was taken, as both must give
    // the same table.
    EXPECT_EQ(out.find("table: owner pass done") != std::string::npos, parallel) << rows;
    EXPECT_EQ(out.find("table: shards built") != std::string::npos, parallel) << rows;
    EXPECT_EQ(out.find("table: finalized") != std::string::npos, parallel) << rows;
    auto c = t.candidates(in.peek("f"));
    // Odd values of i reach 4095 in both runs, so f has 2048 rows, which is 4096 / 2 and also 4097
    // / 2 in integer division.
    ASSERT_EQ(c.size(), static_cast<size_t>(rows / 2));
    for (size_t i = 1; i < c.size(); ++i) EXPECT_LT(c[i - 1].node, c[i].node);
  }
}

// Many names over many interner shards, members owned through edges:
// every name's candidates are its rows in row order with their owners,
// however the parallel build lays out the symbol list.
TEST(ResolveTable, ParallelBuildKeepsEveryNamesRowsInOrder) {
  auto w = kg::KgWriter::new_in_memory();
  Interner in;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i));
  for (const auto& n : names) in.intern(n);
  in.intern("Owner");
  struct Expect {
    uint64_t row;
    bool owned;
    std::string path;
  };
  std::vector<std::vector<Expect>> expect(names.size());
  uint32_t file = 0, owner = 0;
  for (int i = 0; i < 12000; ++i) {
    const std::string path = "d/f" + std::to_string(i / 500) + ".py";
    // Every 500 definitions open a new file with its own Owner class, which makes 24 of each and
    // explains the count checked at the end.
    if (i % 500 == 0) {
      file = static_cast<uint32_t>(define_numbered(w, path, path, 0));
      owner = static_cast<uint32_t>(define_numbered(w, "Owner", path, 3));
      w.add_edge(file, owner, 0);
    }
    // Since 7 and 300 share no factor, each name gets 12000 / 300 = 40 rows, spread 300 steps
    // apart. For example, i = 43 gives 301 % 300 = 1, the name n1.
    const size_t k = static_cast<size_t>(i * 7) % names.size();
    const bool member = i % 3 == 0;
    const uint64_t row = define_numbered(w, names[k], path, member ? 9 : 8);
    if (member) w.add_edge(owner, static_cast<uint32_t>(row), 7);
    expect[k].push_back({row, member, path});
  }
  const SymbolTable t = build_symbol_table_over(w, in, owner_rows_of(w));
  for (size_t k = 0; k < names.size(); ++k) {
    auto c = t.candidates(in.peek(names[k]));
    ASSERT_EQ(c.size(), expect[k].size()) << names[k];
    for (size_t j = 0; j < c.size(); ++j) {
      EXPECT_EQ(c[j].node, expect[k][j].row) << names[k];
      // Members resolve to the name Owner, not to a particular class row, so one id is expected in
      // all files.
      EXPECT_EQ(c[j].owner, expect[k][j].owned ? in.peek("Owner") : 0u) << names[k];
      EXPECT_EQ(in.text_of(c[j].path), expect[k][j].path) << names[k];
    }
  }
  EXPECT_EQ(t.candidates(in.peek("Owner")).size(), 24u);
  ASSERT_NE(t.files_named("f3.py"), nullptr);
  EXPECT_EQ(t.files_named("f3.py")->size(), 1u);
}

// Over a long edge log the first owning edge of a row wins wherever the
// others lie; Defines edges from a File and other edge types own nothing.
TEST(ResolveTable, OwnerRowsOverLongEdgeLogs) {
  auto w = kg::KgWriter::new_in_memory();
  const uint64_t file = define_numbered(w, "m.py", "m.py", 0);
  const uint64_t a = define_numbered(w, "A", "m.py", 3);
  const uint64_t b = define_numbered(w, "B", "m.py", 3);
  const uint64_t m = define_numbered(w, "m", "m.py", 9);
  const uint64_t f = define_numbered(w, "f", "m.py", 11);
  const uint64_t g = define_numbered(w, "g", "m.py", 8);
  const uint64_t h = define_numbered(w, "h", "m.py", 8);
  auto edge = [&](uint64_t s, uint64_t t, uint16_t type) {
    w.add_edge(static_cast<uint32_t>(s), static_cast<uint32_t>(t), type);
  };
  edge(file, g, 0);  // from a File: not an owner
  edge(a, h, 3);     // another type
  // The filler is of a type that owns nothing. It pushes the owning edges far apart in a log of
  // more than 1.2 million, and b, its target, must still end without an owner.
  for (int i = 0; i < 600000; ++i) edge(a, b, 3);
  edge(b, m, 7);  // first owning edge of m
  // For g the edge from the file comes first but does not count, so this one decides, and the
  // later edge from b changes nothing.
  edge(a, g, 0);  // first owning edge of g
  for (int i = 0; i < 600000; ++i) edge(a, b, 3);
  edge(a, m, 7);
  edge(b, f, 8);
  edge(b, g, 8);
  // The writer has only seven rows, so this target has no place in the result, which must keep
  // exactly one entry per row.
  edge(a, 999, 7);  // past the rows
  const std::vector<uint64_t> owners = owner_rows_of(w);
  ASSERT_EQ(owners.size(), w.row_count());
  // Types 7 and 8 give an owner here, and so does type 0 when its source is not a File; type 3
  // gives none, which leaves h without one.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {file, kNoOwnerRow}, {a, kNoOwnerRow}, {b, kNoOwnerRow}, {m, b}, {f, b}, {g, a}, {h, kNoOwnerRow}};
  for (const auto& [row, owner] : want) EXPECT_EQ(owners[row], owner) << row;
}

}  // namespace
}  // namespace pelnar::resolve

// Languages that call each other directly share a family; every other
// language is one alone, and an extension none knows reaches any.
TEST(ResolveTable, LanguageFamiliesByExtension) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // A true row can hold because both paths share a family or because one of them has none, as with
  // Makefile. The false rows are the ones that show two known families kept apart.
  const Case cases[] = {
      {"src/a.c", "include/b.hpp", true},    {"a/b.m", "c/d.swift", true},   {"k.cu", "k.h", true},
      {"web/a.js", "web/b.TS", true},        {"web/a.tsx", "p/page.html", true}, {"x.vue", "y.svelte", true},
      {"A.java", "B.kt", true},              {"A.scala", "B.java", true},     {"lib/a.ex", "src/b.erl", true},
      {"a.py", "b.js", false},               {"a.go", "b.c", false},          {"a.rb", "b.py", false},
      {"A.java", "B.cs", false},             {"a.rs", "b.cpp", false},        {"a.php", "b.js", false},
      {"a.py", "style/site.css", false},     {"a.js", "b.css", false},
      {"a.py", "Makefile", true},            {"a.py", "notes.unknownext", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pelnar::resolve::same_language_family(pelnar::resolve::language_family(c.a),
                                                    pelnar::resolve::language_family(c.b)),
              c.same)
        << c.a << " / " << c.b;
}

// A file's language to the resolver is the one the parser reads it as:
// every ending the language table lists, the table's case rules included.
TEST(ResolveTable, FileLanguageIsTheParsersLanguage) {
  using pelnar::language::SupportLang;
  struct Case {
    std::string_view path;
    std::optional<SupportLang> want;
  };
  // Case counts for some endings and not for others: s.R and s.r are both R and MAKEFILE is
  // recognised, while a.PY has no language at all.
  const Case cases[] = {
      {"a/b.cts", SupportLang::TypeScript}, {"a/b.mts", SupportLang::TypeScript}, {"b.tsx", SupportLang::Tsx},
      {"u.cjs", SupportLang::JavaScript},   {"tool.py3", SupportLang::Python},    {"defs.bzl", SupportLang::Python},
      {"w.rbw", SupportLang::Ruby},         {"x.gemspec", SupportLang::Ruby},     {"m.ktm", SupportLang::Kotlin},
      {"s.R", SupportLang::R},              {"s.r", SupportLang::R},              {"a.PY", std::nullopt},
      {"MAKEFILE", SupportLang::Make},      {"notes.unknownext", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelnar::resolve::file_language(c.path), c.want) << c.path;
    const auto parsed = pelnar::language::SgLang::from_path(c.path);
    EXPECT_EQ(parsed.has_value(), c.want.has_value()) << c.path;
    // Both sides are tested before either is dereferenced; a mismatch in presence has already been
    // reported by the line above.
    if (parsed && c.want) EXPECT_EQ(parsed->builtin(), *c.want) << c.path;
  }
}

// A name defined in several families is read through the caller's family
// run: that family's entries and those of no known family, in list order;
// another family reaches those of no known family alone. A name of one
// family is that family's whole list, and no other's.
TEST(ResolveTable, FamilyRunsOfANameOfSeveralFamilies) {
  using namespace pelnar::resolve;
  Interner in;
  SymbolTable t;
  NodeId node = 1;
  auto add = [&](std::string_view name, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      Symbol s{node++, 0, in.intern(p), 1, 0};
      // The family has to be set before the symbol is added, because the runs are formed from the
      // families that the symbols carry.
      s.family = language_family(p);
      t.add(in.intern(name), s);
    }
  };
  add("run", {"a.py", "b.js", "c.py", "Makefile", "d.ts", "e.py"});  // nodes 1-6
  add("once", {"x.py", "y.py"});                                      // 7, 8
  add("make", {"Makefile", "z.py"});                                  // 9, 10
  add("nowhere", {"Makefile"});                                       // 11
  t.finalize();
  auto nodes = [&](std::string_view name, std::string_view caller) {
    std::vector<NodeId> out;
    for (const Symbol& s : t.candidates_of_family(in.intern(name), language_family(caller))) out.push_back(s.node);
    return out;
  };
  using Nodes = std::vector<NodeId>;
  // For a Python caller these are a.py, c.py, Makefile and e.py. The Makefile entry stays in its
  // listed place between the others instead of moving to the end.
  EXPECT_EQ(nodes("run", "q.py"), (Nodes{1, 3, 4, 6}));
  EXPECT_EQ(nodes("run", "q.tsx"), (Nodes{2, 4, 5}));
  EXPECT_EQ(nodes("run", "q.go"), (Nodes{4}));
  // A caller of no known family reads the whole list in its original order, not one family run
  // after another.
  EXPECT_EQ(nodes("run", "q.unknownext"), (Nodes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(nodes("once", "q.py"), (Nodes{7, 8}));
  // All entries of once are Python, so a JavaScript caller gets nothing rather than falling back
  // to the full list.
  EXPECT_EQ(nodes("once", "q.js"), Nodes{});
  EXPECT_EQ(nodes("make", "q.py"), (Nodes{9, 10}));
  // Here the Python entry drops out and the Makefile one remains, as it belongs to no known
  // family.
  EXPECT_EQ(nodes("make", "q.rb"), (Nodes{9}));
  EXPECT_EQ(nodes("nowhere", "q.rb"), (Nodes{11}));
}
