/*
 * Checks the path from pattern text to match. First the meta-variable character is swapped for an
 * expando character that the target grammar can read, then the text is parsed and reduced to a
 * pattern node, and that node is searched for in parsed source. The early tests fix the swap for
 * built-in and registered languages; the later ones cover compile errors, the kinds a pattern can
 * match and the variables it binds. Registered grammars are state of the whole process, so the
 * test that publishes them does its work in a child process.
 */
#include <map>
#include <set>

#include "core/language.h"
#include "language/registry.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

// The same table goes through two overloads: one is given the expando character directly, the
// other looks it up from the language. Python serves for the second because its expando character
// is also µ.
TEST(PreProcess, BuiltinLanguages) {
  struct Case {
    std::string in;
    std::string out;  // with µ as the expando character
  };
  // A run of `$` is replaced as a whole when an upper-case letter or `_` follows it, or when it is
  // a bare `$$$`. Before a lower-case letter, a digit or a space, one or two `$` stay as they are,
  // so `$1 $ x $$` comes back unchanged. The last row puts a two-byte character in front to check
  // that offsets are counted correctly.
  const std::vector<Case> cases = {
      {"$A + $$$REST", "\u00b5A + \u00b5\u00b5\u00b5REST"},
      {"$a + 1", "$a + 1"},
      {"$$B $_ $$$", "\u00b5\u00b5B \u00b5_ \u00b5\u00b5\u00b5"},
      {"$1 $ x $$", "$1 $ x $$"},
      {"$$$$X", "\u00b5\u00b5\u00b5\u00b5X"},
      {"\u00e9$A", "\u00e9\u00b5A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pre_process_pattern(U'\u00b5', c.in), c.out);
    EXPECT_EQ(pre_process_pattern(SgLang(SupportLang::Python), c.in).view(), c.out);
  }
  // JavaScript's expando character is `$` itself, so nothing changes and the result borrows the
  // input instead of owning a copy.
  CowStr js = pre_process_pattern(SgLang(SupportLang::JavaScript), "$A");
  EXPECT_FALSE(js.is_owned());
  // The expando character for C takes four bytes in UTF-8, so the text grows from two bytes to
  // five. Code that reuses offsets from before the replacement would be wrong here.
  EXPECT_EQ(pre_process_pattern(SgLang(SupportLang::C), "$A").view(), "\U00010000A");
  EXPECT_EQ(pre_process_pattern(SgLang(SupportLang::Html), "$A").view(), "zA");
  EXPECT_EQ(pre_process_pattern(SgLang(SupportLang::Sql), "$A").view(), "_A");
}

TEST(PreProcess, ExpandoTableCoversEveryBuiltinLanguage) {
  // The five counts add up to 49, so a newly added language has to be entered both here and in the
  // name lists below.
  std::map<char32_t, int> counts;
  for (SupportLang l : language::all()) ++counts[builtin_expando_char(l)];
  EXPECT_EQ(counts[U'$'], 13);
  EXPECT_EQ(counts[U'\u00b5'], 16);
  EXPECT_EQ(counts[U'_'], 13);
  EXPECT_EQ(counts[U'z'], 4);
  EXPECT_EQ(counts[U'\U00010000'], 3);
  EXPECT_EQ(builtin_expando_char(SupportLang::Go), U'\u00b5');
  EXPECT_EQ(builtin_expando_char(SupportLang::Yaml), U'$');
  EXPECT_EQ(builtin_expando_char(SupportLang::Zig), U'_');
  EXPECT_EQ(builtin_expando_char(SupportLang::ObjectiveC), U'\U00010000');

  // Every language by name, so that two languages swapped in the table
  // cannot go unnoticed.
  const std::map<char32_t, std::vector<std::string_view>> groups = {
      {U'$', {"Bash", "Dart", "Java", "JavaScript", "JsDoc", "Json", "Lua", "Markdown", "Scala",
              "Solidity", "Tsx", "TypeScript", "Yaml"}},
      {U'\u00b5', {"CMake", "CSharp", "Dockerfile", "Elixir", "Go", "Haskell", "Hcl", "Julia",
                   "Kotlin", "Make", "Php", "PowerShell", "Python", "Ruby", "Rust", "Swift"}},
      {U'_', {"Erlang", "Css", "GraphQL", "Ini", "OCaml", "Nix", "Proto", "Perl", "R", "Sql",
              "Toml", "Xml", "Zig"}},
      {U'z', {"Html", "Astro", "Svelte", "Vue"}},
      {U'\U00010000', {"C", "Cpp", "ObjectiveC"}},
  };
  // Turned round to map a name to its character. `emplace` ignores a name that is already there,
  // so one listed twice leaves the map short and the size check fails.
  std::map<std::string_view, char32_t> expected;
  for (const auto& [c, names] : groups)
    for (std::string_view n : names) expected.emplace(n, c);
  ASSERT_EQ(expected.size(), language::kSupportLangCount);
  for (SupportLang l : language::all()) {
    std::string_view name = language::display_name(l);
    SCOPED_TRACE(std::string(name));
    // Must stop the test on a missing name, because `at` below would throw.
    ASSERT_TRUE(expected.count(name));
    EXPECT_EQ(builtin_expando_char(l), expected.at(name));
    EXPECT_EQ(expando_char(SgLang(l)), expected.at(name));
    // The character users write stays `$` whatever the expando character is; only the text given
    // to the parser differs.
    EXPECT_EQ(meta_var_char(SgLang(l)), U'$');
  }
}

TEST(PreProcess, EveryGrammarReadsItsExpandoCharacterAsAMetaVariable) {
  // A lone meta-variable compiles to a capture in every grammar whose
  // snippet reduces to one leaf (Markdown's block grammar wraps it in a
  // paragraph); a lone ellipsis is refused everywhere.
  for (SupportLang l : language::all()) {
    SCOPED_TRACE(std::string(language::display_name(l)));
    auto single = Pattern::try_new("$A", l);
    ASSERT_TRUE(single.ok()) << single.error().message();
    if (l != SupportLang::Markdown) {
      ASSERT_EQ(single->node().tag, PatternNode::Tag::Variable);
      EXPECT_EQ(single->node().var, MetaVariable::capture(intern_var("A"), true));
    }
    auto multi = Pattern::try_new("$$$A", l);
    // An assertion that stops the test, since `error()` is read next and is only meaningful on a
    // failed result.
    ASSERT_FALSE(multi.ok());
    EXPECT_EQ(multi.error().kind, PatternError::Kind::RootMultiMetaVar);
  }
}

// Registering grammars is once per process, so this runs in a re-executed
// child of the test binary.
TEST(PreProcess, RegisteredGrammarsReplaceEveryMetaVariableCharacter) {
  // Has to be set before `EXPECT_EXIT`: this style re-executes the binary, where the other one
  // only forks the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check leaves with its own status, 1 to 5, so the exit code reported by a failed run tells
  // which step went wrong.
  auto body = [] {
    auto reg = std::make_unique<language::DynamicRegistry>();
    const TSLanguage* js = language::grammar(SupportLang::JavaScript);
    // Both entries share the JavaScript grammar and the meta-variable character `$`. They differ
    // in the expando character alone, so a different result below can only come from that.
    reg->langs.push_back({"js-underscore", js, nullptr, U'$', U'_'});
    reg->langs.push_back({"js-dollar", js, nullptr, U'$', U'$'});
    if (language::publish_dynamic_registry(std::move(reg)) != nullptr) std::_Exit(1);
    // The second argument is the entry's index in `langs`, so the order of the two `push_back`
    // calls matters.
    const SgLang under = SgLang::dynamic(U'_', 0);
    const SgLang same = SgLang::dynamic(U'$', 1);
    // Every occurrence, whatever follows it, string literals included.
    CowStr a = pre_process_pattern(under, "f('$x', $A, $$$B, $1)");
    // `$x` and `$1` are replaced here, though the built-in rule tested above would leave both
    // alone.
    if (a.view() != "f('_x', _A, ___B, _1)" || !a.is_owned()) std::_Exit(2);
    CowStr b = pre_process_pattern(same, "f($A)");
    // With equal characters there is nothing to replace, so the text must come back borrowed, as
    // for JavaScript.
    if (b.view() != "f($A)" || b.is_owned()) std::_Exit(3);
    // The parsed pattern is read with the expando character.
    auto p = Pattern::try_new("$A", under);
    if (!p.ok() || p->node().tag != PatternNode::Tag::Variable ||
        !(p->node().var == MetaVariable::capture(intern_var("A"), true)))
      std::_Exit(4);
    auto multi = Pattern::try_new("$$$B", under);
    // The error quotes the text after replacement, hence `___B` and not `$$$B`.
    if (multi.ok() || multi.error().message().find("`___B`") == std::string::npos) std::_Exit(5);
    std::_Exit(0);
  };
  // The body runs in the child, so the registry of the parent process stays unset for the tests
  // that follow.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// One failing compile. Without a selector the text is compiled as a whole pattern; with one, the
// text is context and the selector names the node kind to take from it.
struct ErrorCase {
  std::string text;
  SupportLang lang;
  std::optional<std::string> selector;
  PatternError::Kind kind;
  std::string message;
};

Result<Pattern, PatternError> compile(std::string_view text, SupportLang lang,
                                      std::optional<std::string> selector) {
  // `try_new` does its own replacement, so it gets the raw text.
  if (!selector) return Pattern::try_new(text, lang);
  // `build_pattern` expects text that has already been through the replacement. `pre` is a local
  // so that the view handed over stays valid until the call returns.
  CowStr pre = pre_process_pattern(SgLang(lang), text);
  return build_pattern(lang, PatternSource{pre.view(), *selector});
}

TEST(Pattern, Errors) {
  using K = PatternError::Kind;
  // Messages quote the replaced text: `$$$ARGS` looks untouched for JavaScript, while Python's
  // `$$$X` shows up as `µµµX`. The selector rows separate two failures: `no_such_kind` is unknown
  // to the grammar, whereas `class_body` is a real kind that does not occur in `a = 1`.
  const std::vector<ErrorCase> cases = {
      {"", SupportLang::JavaScript, std::nullopt, K::NoContent,
       "No AST root is detected. Please check the pattern source ``."},
      {"   \n", SupportLang::Python, std::nullopt, K::NoContent,
       "No AST root is detected. Please check the pattern source `   \n`."},
      {"foo(); bar();", SupportLang::JavaScript, std::nullopt, K::MultipleNode,
       "Multiple AST nodes are detected. Please check the pattern source `foo(); bar();`."},
      {"$$$ARGS", SupportLang::JavaScript, std::nullopt, K::RootMultiMetaVar,
       "Standalone multi meta variable `$$$ARGS` is invalid. Use `$VAR` or wrap `$$$VAR` in a "
       "larger pattern."},
      {"$$$", SupportLang::JavaScript, std::nullopt, K::RootMultiMetaVar,
       "Standalone multi meta variable `$$$` is invalid. Use `$VAR` or wrap `$$$VAR` in a larger "
       "pattern."},
      {"$$$X", SupportLang::Python, std::nullopt, K::RootMultiMetaVar,
       "Standalone multi meta variable `\u00b5\u00b5\u00b5X` is invalid. Use `$VAR` or wrap "
       "`$$$VAR` in a larger pattern."},
      {"class A { $F }", SupportLang::JavaScript, "no_such_kind", K::InvalidKind,
       "Kind `no_such_kind` is invalid."},
      {"a = 1", SupportLang::JavaScript, "(", K::InvalidKind, "Kind `(` is invalid."},
      {"a = 1", SupportLang::JavaScript, "class_body", K::NoSelectorInContext,
       "Fails to create Contextual pattern: selector `class_body` matches no node in the context "
       "`a = 1`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = compile(c.text, c.lang, c.selector);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, c.kind);
    EXPECT_EQ(p.error().message(), c.message);
  }
  // Errors built by hand, to check the formatting apart from any compile. No row above yields the
  // `Parse` kind.
  PatternError ctx{K::NoSelectorInContext, "a = 1", "class_body"};
  EXPECT_EQ(ctx.debug(), "NoSelectorInContext { context: \"a = 1\", selector: \"class_body\" }");
  EXPECT_EQ((PatternError{K::Parse, std::string(kParseFailed), {}}).message(),
            "Fails to parse the pattern query: `general error when tree-sitter fails to parse.`");
}

TEST(Pattern, DeeplyNestedPatternIsRefusedNotCrashed) {
  // The brackets balance, so the text is valid JavaScript and depth is the sole ground for
  // refusing it. The limit lies somewhere between the 100 levels accepted below and these 5000.
  std::string text(5000, '[');
  text += "$A";
  text += std::string(5000, ']');
  auto p = Pattern::try_new(text, SupportLang::JavaScript);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, PatternError::Kind::TooDeep);
  // Moderate nesting is fine.
  std::string ok = std::string(100, '[') + "$A" + std::string(100, ']');
  EXPECT_TRUE(Pattern::try_new(ok, SupportLang::JavaScript).ok());
}

TEST(Pattern, SingleMetaVariableHasNoKindRestriction) {
  Pattern p = pattern("$A", SupportLang::JavaScript);
  EXPECT_EQ(p.node().tag, PatternNode::Tag::Variable);
  // An empty root kind and an empty kind set mean no restriction, not that nothing can match.
  EXPECT_FALSE(p.root_kind());
  EXPECT_FALSE(p.potential_kinds());
  EXPECT_EQ(p.strictness(), Strictness::Smart);
  // Under smart it matches every named, non-extra node.
  Root r = parse("f(a) // c\n", SupportLang::JavaScript);
  // The expected number is counted from the tree itself. The trailing comment is a named node but
  // an extra, so it is left out. Equal totals also show that matches nested inside other matches
  // are reported.
  size_t named = 0, found = 0;
  for (auto& n : r.root().dfs()) named += n.is_named() && !n.is_extra();
  for (auto& m : r.root().find_all(p)) {
    EXPECT_TRUE(m.node.is_named());
    ++found;
  }
  EXPECT_EQ(found, named);
}

TEST(Pattern, ContextualPatternSelectsByKind) {
  // `$F = $V` alone would parse as an assignment; the class around it makes the parser read a
  // field, which the selector then picks out.
  CowStr ctx = pre_process_pattern(SgLang(SupportLang::JavaScript), "class A { $F = $V }");
  auto p = build_pattern(SupportLang::JavaScript, PatternSource{ctx.view(), "field_definition"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  uint16_t field_kind = SgLang(SupportLang::JavaScript).kind_to_id("field_definition");
  EXPECT_EQ(p->root_kind(), field_kind);
  EXPECT_EQ(p->potential_kinds(), KindSet::single(field_kind));
  Root r = parse("class B { x = 1; y = 2 }", SupportLang::JavaScript);
  auto all = r.root().find_all(*p).collect();
  ASSERT_EQ(all.size(), 2u);
  // Matches come in source order, so the second one is `y = 2`.
  EXPECT_EQ(all[1].env.get_match("F")->text(), "y");
  // A selector naming the snippet's root kind selects the root itself.
  auto whole = build_pattern(SupportLang::JavaScript, PatternSource{"a = 1", "program"});
  ASSERT_TRUE(whole.ok());
  // Without a selector a snippet is reduced towards its inner node, as `foo` is to an identifier
  // in the next test. Naming `program` keeps the root.
  EXPECT_EQ(whole->root_kind(), SgLang(SupportLang::JavaScript).kind_to_id("program"));
}

TEST(Pattern, PotentialKinds) {
  Pattern call = pattern("foo($A)", SupportLang::JavaScript);
  uint16_t call_kind = SgLang(SupportLang::JavaScript).kind_to_id("call_expression");
  // The set lets a search pass over nodes of other kinds, so it must hold each kind the pattern
  // could match.
  EXPECT_EQ(call.potential_kinds(), KindSet::single(call_kind));
  Pattern leaf = pattern("foo", SupportLang::JavaScript);
  EXPECT_EQ(leaf.potential_kinds(), KindSet::single(SgLang(SupportLang::JavaScript).kind_to_id("identifier")));
  call.set_strictness(Strictness::Template);
  // `Template` strictness lifts the restriction on the same pattern object, so the set has to be
  // worked out from the current strictness and not fixed at compile time.
  EXPECT_FALSE(call.potential_kinds());
}

TEST(Pattern, CollectVars) {
  Pattern p = pattern("f($A, $$$B, $_C, $$$)", SupportLang::JavaScript);
  std::set<std::string, std::less<>> names;
  collect_vars(p.node(), names);
  // `$_C` and the bare `$$$` bind no name, so four variables in the text give two names. An
  // ellipsis with a name, like `$$$B`, counts.
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"A", "B"}));
}

TEST(Pattern, PythonAndCUseTheirExpandoCharacters) {
  // Parsed as `µA + µµµREST`, since `$` is not part of a Python identifier.
  Pattern py = pattern("$A + $$$REST", SupportLang::Python);
  Root r = parse("x + y\n", SupportLang::Python);
  auto m = r.root().find(py);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->env.get_match("A")->text(), "x");
  Pattern c = pattern("$F($$$ARGS);", SupportLang::C);
  Root rc = parse("int main() { g(1, 2); }", SupportLang::C);
  auto mc = rc.root().find(c);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->env.get_match("F")->text(), "g");
  // Three nodes, not two: an ellipsis takes the siblings as they stand, so the comma between `1`
  // and `2` is captured as well.
  EXPECT_EQ(mc->env.get_multiple_matches("ARGS")->size(), 3u);
  // The binding's handle behaves as the indexing side's.
  auto via_py = Pattern::try_new("$F($$$ARGS);", PyLang(SupportLang::C));
  ASSERT_TRUE(via_py.ok());
  EXPECT_TRUE(rc.root().find(*via_py));
}

}  // namespace
}  // namespace pelnar::core
