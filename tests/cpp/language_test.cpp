/*
 * Checks how languages are found by path, name or YAML text, how node kinds and fields are looked
 * up, and whether the linked grammars work. Tests that walk the whole language list take it from
 * SgLang::all_languages(), so a new language joins them automatically, but it also needs a fixture
 * file and changes to the fixed totals of 49, 80 and 115. The digest tests compare the ways to
 * reach one grammar's digest, and the stamp test runs this same binary again as a child to compare
 * values between processes.
 */
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>
#include <sstream>
#include <string>

#include "language/grammar_digest.h"
#include "language/sg_lang.h"
#include "language/support_lang.h"

using pelnar::language::SgLang;
using pelnar::language::SupportLang;
namespace lang = pelnar::language;

namespace {

// Returns the display name, or nullopt when the path maps to no language, so a table row can tell
// "no match" from any real name.
std::optional<std::string> lookup(const char* path) {
  auto l = SgLang::from_path(path);
  if (!l) return std::nullopt;
  return l->display();
}

struct PathCase {
  const char* path;
  const char* expected;  // nullptr: no language
};

// Whole file names match in any ASCII case, so "cmakelists.TXT" is CMake while "notes.txt" is
// nothing. Extensions do not fold: "a.TS" has no language, and R is found for both "a.R" and
// "a.r". A trailing slash or "/." is dropped before the last component is taken, so "dir/a.py/" is
// Python, but "a/.." has no file name to use.
TEST(LanguagePath, TableOfPaths) {
  const PathCase cases[] = {
      {"src/Makefile", "Make"}, {"makefile", "Make"}, {"MAKEFILE", "Make"},
      {"GNUmakefile", "Make"}, {"build.mk", "Make"}, {"Makefile.am", nullptr},
      {"Dockerfile", "Dockerfile"}, {"dockerfile", "Dockerfile"}, {"Dockerfile.dev", nullptr},
      {"x.dockerfile", "Dockerfile"}, {"Containerfile", "Dockerfile"},
      {"CMakeLists.txt", "CMake"}, {"cmakelists.TXT", "CMake"}, {"notes.txt", nullptr},
      {".editorconfig", "Ini"}, {".bashrc", nullptr}, {"a.R", "R"}, {"a.r", "R"},
      {"a.TS", nullptr}, {"a.h", "C"}, {"a.scss", "Css"}, {"a.props", "Xml"},
      {"archive.tar.gz", nullptr}, {"dir/a.py/", "Python"}, {"a/..", nullptr},
      {"a.py/.", "Python"}, {"/", nullptr}, {"", nullptr}, {"./", nullptr},
      {"..x", nullptr}, {"x/..py", "Python"}, {"lib.rs", "Rust"}, {"a.tsx", "Tsx"},
      {"a.mts", "TypeScript"}, {"a.php", "Php"}, {"a.m", "ObjectiveC"}, {"a.t", "Perl"},
      {"a.svelte", "Svelte"}, {"a.vue", "Vue"}, {"a.astro", "Astro"}, {"a.jsdoc", "JsDoc"},
      {"a.\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto got = lookup(c.path);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.expected) << c.path;
    }
  }
}

TEST(LanguageName, AliasesIgnoreAsciiCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"TypeScript", "TypeScript"}, {"ts", "TypeScript"}, {"TYPESCRIPT", "TypeScript"},
      {"tsx", "Tsx"}, {"Dockerfile", "Dockerfile"}, {"docker", "Dockerfile"},
      {"golang", "Go"}, {"c++", "Cpp"}, {"objective-c", "ObjectiveC"}, {"properties", "Ini"},
      {"GnuMake", "Make"}, {"yml", "Yaml"}, {"pwsh", "PowerShell"}, {"ML", "OCaml"},
  };
  for (const auto& [name, expected] : cases) {
    auto l = SgLang::from_str(name);
    ASSERT_TRUE(l.ok()) << name;
    EXPECT_EQ(l->display(), expected) << name;
  }
  // Names must match in full and are not trimmed: "py " fails although "py" is close to it. File
  // extensions are a separate table, since "h" is refused here while "a.h" gives C by path. The
  // error value is the rejected input, unchanged.
  for (const char* unknown : {"h", "", "pythonx", "py ", "Rust2"}) {
    auto l = SgLang::from_str(unknown);
    ASSERT_FALSE(l.ok()) << unknown;
    EXPECT_EQ(l.error(), unknown);
  }
}

// Pins the order and size of the language tables. The totals change with any added or removed
// alias or extension, so such an edit has to update them here too.
TEST(LanguageName, DisplayRoundTripsForEveryLanguage) {
  auto all = SgLang::all_languages();
  ASSERT_EQ(all.size(), 49u);
  size_t aliases = 0, extensions = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].is_builtin());
    // For a built-in language word1() equals its position in the list, so reordering the languages
    // changes this value.
    EXPECT_EQ(all[i].word1(), i);
    auto back = SgLang::from_str(all[i].display());
    ASSERT_TRUE(back.ok()) << all[i].display();
    EXPECT_EQ(*back, all[i]);
    aliases += lang::aliases(all[i].builtin()).size();
    extensions += lang::extensions(all[i].builtin()).size();
  }
  EXPECT_EQ(aliases, 80u);
  EXPECT_EQ(extensions, 115u);
}

// Unlike from_str, whose error echoes the input, the YAML reader fails with one fixed sentence
// that does not contain the bad name.
TEST(LanguageYaml, ReadsNamesOrFailsWithFixedText) {
  auto ok = lang::sg_lang_from_yaml_string("RUST");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->display(), "Rust");
  auto bad = lang::sg_lang_from_yaml_string("klingon");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "data did not match any variant of untagged enum SgLang");
}

// Kind lookup reports "not found" as 0, while field lookup returns an empty optional. Anonymous
// tokens such as "(" count as not found, even in grammars that contain them, and the loop holds
// every language to that.
TEST(LanguageKinds, NamedKindsAndFields) {
  SgLang py(SupportLang::Python);
  EXPECT_NE(py.kind_to_id("function_definition"), 0);
  EXPECT_EQ(py.kind_to_id("("), 0);  // anonymous
  EXPECT_EQ(py.kind_to_id("no_such_kind"), 0);
  EXPECT_EQ(py.kind_to_id("E"), 0);
  EXPECT_EQ(py.kind_to_id(""), 0);
  EXPECT_TRUE(py.field_to_id("name").has_value());
  EXPECT_FALSE(py.field_to_id("no_such_field").has_value());
  for (SgLang l : SgLang::all_languages()) EXPECT_EQ(l.kind_to_id("("), 0) << l.display();
}

// An empty optional marks a language that hosts no others. The position of "coffee" is checked as
// well as the count, so the order of the Html list matters.
TEST(LanguageInjections, HostsAndOthers) {
  auto html = SgLang(SupportLang::Html).injectable_languages();
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->size(), 8u);
  EXPECT_EQ((*html)[7], "coffee");
  auto svelte = SgLang(SupportLang::Svelte).injectable_languages();
  ASSERT_TRUE(svelte.has_value());
  EXPECT_EQ(svelte->size(), 4u);
  EXPECT_FALSE(SgLang(SupportLang::Python).injectable_languages().has_value());
}

// A file that cannot be opened gives an empty string, which the fixture test turns into its
// "missing fixture" failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every built-in grammar loads with a supported ABI and parses a small
// fixture of its own language without an error node.
TEST(LanguageGrammars, EveryLanguageParsesItsFixture) {
  // One parser serves all languages; setting the language on each pass replaces the previous
  // grammar.
  TSParser* parser = ts_parser_new();
  for (SgLang l : SgLang::all_languages()) {
    // The grammar obtained here is released at the end of the pass with ts_language_delete, after
    // the tree made with it is gone.
    const TSLanguage* g = l.get_ts_language();
    uint32_t abi = ts_language_abi_version(g);
    EXPECT_GE(abi, 13u) << l.display();
    EXPECT_LE(abi, 15u) << l.display();
    std::string path = std::string(PELNAR_TEST_FIXTURES) + "/languages/" + l.display() + ".txt";
    std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << "missing fixture " << path;
    ASSERT_TRUE(ts_parser_set_language(parser, g)) << l.display();
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree);
    // ts_node_string allocates the text and the caller must free it. It is built before the error
    // check because that check prints it on failure.
    char* sexp = ts_node_string(root);
    EXPECT_FALSE(ts_node_has_error(root)) << l.display() << ": " << sexp;
    EXPECT_GT(ts_node_child_count(root), 0u) << l.display();
    free(sexp);
    ts_tree_delete(tree);
    ts_language_delete(g);
  }
  ts_parser_delete(parser);
}

// The digest computed straight from a grammar must equal the ones returned for the SgLang and for
// its built-in value.
TEST(GrammarDigest, CachedAndDirectAgree) {
  for (SgLang l : SgLang::all_languages()) {
    const TSLanguage* g = l.get_ts_language();
    auto direct = lang::grammar_digest_of(g);
    // The result is still read after this release, so it must not point into the grammar.
    ts_language_delete(g);
    ASSERT_TRUE(direct.ok()) << l.display();
    EXPECT_EQ(*direct, lang::grammar_digest(l)) << l.display();
    EXPECT_EQ(*direct, lang::grammar_digest(l.builtin())) << l.display();
  }
}

// A set drops duplicates, so two grammars sharing a digest would leave fewer than 49 entries.
TEST(GrammarDigest, DigestsDifferAcrossGrammars) {
  std::set<uint64_t> seen;
  for (SgLang l : SgLang::all_languages()) seen.insert(lang::grammar_digest(l));
  EXPECT_EQ(seen.size(), 49u);
}

// Prints the stamp; run as a child process by the test below.
TEST(GrammarStamp, DISABLED_Print) { std::printf("STAMP=%016llx\n", (unsigned long long)lang::global_grammar_stamp()); }

TEST(GrammarStamp, SameInAnotherProcess) {
  uint64_t here = lang::global_grammar_stamp();
  EXPECT_EQ(here, lang::global_grammar_stamp());
  // The path names this process by number because popen starts a shell, in which /proc/self would
  // mean another program. The child needs the extra flag to run a test whose name starts with
  // DISABLED_.
  std::string cmd = "/proc/" + std::to_string(getpid()) +
                    "/exe --gtest_also_run_disabled_tests --gtest_filter=GrammarStamp.DISABLED_Print";
  // The deleter is pclose, which also waits for the child, so an early return from an assertion
  // leaves no open pipe.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  char line[256];
  std::string out;
  while (fgets(line, sizeof line, pipe.get())) out += line;
  // Uses the same 16-digit, zero-padded format as the printing test. The stamp is searched for
  // within the output because googletest prints its own lines around it.
  char expected[64];
  std::snprintf(expected, sizeof expected, "STAMP=%016llx", (unsigned long long)here);
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
