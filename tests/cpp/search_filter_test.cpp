/*
 * Checks how symbol searches are narrowed: the class given to a path, the compiling of a
 * SearchFilter, and the predicate that accepts or rejects one node id. Most filter tests build a
 * small in-memory graph, compile a filter, run NodePredicate over the node ids and compare the
 * admitted symbols as "path:name" strings. The predicate needs the filter, its compiled form and
 * the graph, so compiling comes first. Prefixes are resolved against the real file system, so the
 * tests that use them set up scratch directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "index/path_class.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "search/filter.h"
#include "test_util.h"

namespace pelnar::search {
namespace {

using kg::Kg;
using kg::KgWriter;
using outline::SymbolType;
using testing_util::ScratchDir;

// Sealing consumes the writer, so every file has to be ingested before that step.
Kg graph_of(const std::vector<std::pair<std::string, std::vector<kg::test::Item>>>& files) {
  KgWriter w = KgWriter::new_in_memory();
  for (const auto& [path, items] : files) {
    w.ingest_file_with_spans(path, items);
    w.forget_identity_scope();
  }
  auto kg = KgWriter::seal(std::move(w));
  if (!kg) ADD_FAILURE() << kg.error().message();
  return std::move(kg).value();
}

kg::test::Item fn(std::string name, bool exported = false) {
  auto i = kg::test::item(std::move(name), SymbolType::Function);
  i.is_exported = exported;
  return i;
}

// "path:name" of every non-file node the filter admits.
std::set<std::string> admitted(const Kg& graph, const SearchFilter& filter) {
  auto compiled = CompiledSearchFilter::compile(filter);
  EXPECT_TRUE(compiled) << compiled.error().message();
  std::set<std::string> out;
  const NodePredicate pred(filter, compiled.value(), graph);
  for (kg::NodeId id = 0; id < graph.node_count(); ++id) {
    auto node = graph.node(id);
    if (node && node->kind == kg::SymbolKind::File) continue;
    if (pred(id)) out.insert(std::string(node->path) + ":" + std::string(node->name));
  }
  return out;
}

Kg sample() {
  return graph_of({{"src/a.py", {fn("foo", true), kg::test::item("Bar", SymbolType::Class)}},
                   {"src2/b.py", {fn("foo")}},
                   {"pkg/tests/util.py", {fn("helper", true)}},
                   {"a/b/mod.rs", {fn("m")}},
                   {"a/b/xmod.rs", {fn("x")}},
                   {"notes.zzq", {fn("n")}}});
}

// Pins precedence as well as matching: node_modules/pkg/test/x.js is 2 although it has a test
// directory, while test/generated/x.go is 1 rather than 3, so 2 beats 1 and 1 beats 3. Directory
// names match whole and case-sensitively, so latest/ and Tests/ both give 0, and backslashes
// separate components too.
TEST(SearchFilterPathClass, Table) {
  struct Case {
    const char* path;
    uint8_t cls;
  } cases[] = {
      {"third_party/lib/x.c", 2},   {"src/generated/api.go", 3}, {"src/api_generated.go", 3},
      {"src/vendor.go", 0},         {"spec", 1},                 {"node_modules/pkg/test/x.js", 2},
      {"a\\tests\\b.py", 1},        {"pkg/tests/util.py", 1},    {"a/b/test_x.py", 1},
      {"conftest.py", 1},           {"x.test.ts", 1},            {"foo_spec.rb", 1},
      {"Tests/x.py", 0},            {"latest/x.py", 0},          {"src/x.generated.ts", 3},
      {"__tests__/a.js", 1},        {"third-party//x", 2},       {"src/main.rs", 0},
      {"", 0},                      {"///", 0},                  {"test/generated/x.go", 1},
      {"x.spec.generated.ts", 1},   {"vendored/a_test.go", 2},   {"testdata", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index::path_class(c.path), c.cls) << c.path;
  }
}

TEST(SearchFilterCompile, KindAndLanguageErrors) {
  SearchFilter f;
  f.kind = "func";
  auto r = CompiledSearchFilter::compile(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown symbol kind 'func'");

  // The kind is checked before the language.
  f.lang = "nolang";
  r = CompiledSearchFilter::compile(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown symbol kind 'func'");

  // With the bad kind gone, the language left over from the previous step is what fails.
  f.kind.reset();
  r = CompiledSearchFilter::compile(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown language 'nolang'");

  f.lang = "py";
  r = CompiledSearchFilter::compile(f);
  ASSERT_TRUE(r);
  // The alias is stored as the language's display name.
  EXPECT_EQ(r.value().lang, "Python");
}

TEST(SearchFilterAdmits, EmptyFilterSkipsLookup) {
  const Kg graph = sample();
  SearchFilter empty;
  auto compiled = CompiledSearchFilter::compile(empty);
  ASSERT_TRUE(compiled);
  const NodePredicate all(empty, compiled.value(), graph);
  // An id past the end is admitted, which shows that an empty filter answers without touching the
  // graph.
  EXPECT_TRUE(all(graph.node_count() + 5));

  SearchFilter exported;
  exported.exported = true;
  auto c2 = CompiledSearchFilter::compile(exported);
  ASSERT_TRUE(c2);
  // One set field is enough to force the lookup, and an id with no node is then rejected.
  EXPECT_FALSE(NodePredicate(exported, c2.value(), graph)(graph.node_count() + 5));
  EXPECT_FALSE(c2.value().admits(graph, graph.node_count()));

  // A compiled form with nothing set still looks the node up.
  EXPECT_FALSE(compiled.value().admits(graph, graph.node_count()));
}

// Runs the rest of a test inside `dir`, so relative prefixes resolve
// against a directory the test controls, not wherever the tests were
// started; the working directory is restored on exit.
class WorkingDirIn {
 public:
  // The old directory is saved in the initializer list, before the body changes it. If the change
  // throws, the destructor does not run, and there is nothing to restore.
  explicit WorkingDirIn(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirIn() {
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  // A copy would restore the directory a second time, possibly while the original is still in use.
  WorkingDirIn(const WorkingDirIn&) = delete;
  WorkingDirIn& operator=(const WorkingDirIn&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(SearchFilterAdmits, FieldTable) {
  // "src/" below names no directory of the empty working directory.
  ScratchDir cwd;
  ASSERT_FALSE(cwd.path().empty());
  // Declared after cwd, so it is destroyed first and the process has left the scratch directory
  // before cwd's own destructor runs.
  WorkingDirIn in(cwd.path());
  const Kg graph = sample();
  struct Case {
    const char* what;
    SearchFilter filter;
    std::set<std::string> want;
  };
  // Starts from a default filter, so each row sets only the fields it is about.
  auto with = [](auto set) {
    SearchFilter f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"kind lower", with([](SearchFilter& f) { f.kind = "class"; }), {"src/a.py:Bar"}},
      {"kind upper", with([](SearchFilter& f) { f.kind = "CLASS"; }), {"src/a.py:Bar"}},
      {"suffix", with([](SearchFilter& f) { f.path = "mod.rs"; }),
       {"a/b/mod.rs:m", "a/b/xmod.rs:x"}},
      {"prefix missing dir kept as given", with([](SearchFilter& f) { f.prefix = "src/"; }),
       {"src/a.py:foo", "src/a.py:Bar"}},
      {"exported", with([](SearchFilter& f) { f.exported = true; }),
       {"src/a.py:foo", "pkg/tests/util.py:helper"}},
      {"exported and kind", with([](SearchFilter& f) {
         // Fields combine with "and": Bar is the only class and is not exported, so nothing is
         // left.
         f.exported = true;
         f.kind = "Class";
       }),
       {}},
      {"exclude tests", with([](SearchFilter& f) {
         // The language narrows the sample to its three Python files, and the test exclusion then
         // drops only helper in pkg/tests/util.py.
         f.exclude_tests = true;
         f.lang = "python";
       }),
       {"src/a.py:foo", "src/a.py:Bar", "src2/b.py:foo"}},
      {"lang alias", with([](SearchFilter& f) { f.lang = "rs"; }),
       {"a/b/mod.rs:m", "a/b/xmod.rs:x"}},
      {"lang display name", with([](SearchFilter& f) { f.lang = "Rust"; }),
       {"a/b/mod.rs:m", "a/b/xmod.rs:x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(graph, c.filter), c.want) << c.what;
  }
}

TEST(SearchFilterPrefix, CanonicalisedThroughSymlinkKeepsSlash) {
  ScratchDir dir;
  // Canonicalised first because the scratch path may itself run through a symlink, and the
  // expected strings must be fully resolved.
  const std::filesystem::path real = std::filesystem::canonical(dir.path()) / "real";
  std::filesystem::create_directories(real / "src");
  std::filesystem::create_directories(real / "src2");
  std::filesystem::create_directory_symlink(real, dir.file("link"));
  // Only the directories exist on disk; the two .py files are just paths in the graph.
  const std::string a = (real / "src" / "a.py").string();
  const std::string b = (real / "src2" / "b.py").string();
  const Kg graph = graph_of({{a, {fn("foo")}}, {b, {fn("bar")}}});

  SearchFilter f;
  f.prefix = dir.file("link") + "/src/";
  auto compiled = CompiledSearchFilter::compile(f);
  ASSERT_TRUE(compiled);
  // Compiling replaces the link with its target and keeps the trailing slash, without which src2
  // would slip in.
  EXPECT_EQ(compiled.value().prefix, (real / "src").string() + "/");
  EXPECT_EQ(admitted(graph, f), (std::set<std::string>{a + ":foo"}));

  // Without the slash the prefix is a plain byte prefix: src2 matches too.
  f.prefix = dir.file("link") + "/src";
  // The resolved prefix ends in "src", which also begins "src2/b.py" under the same directory.
  EXPECT_EQ(admitted(graph, f), (std::set<std::string>{a + ":foo", b + ":bar"}));
}

}  // namespace
}  // namespace pelnar::search
