// Type-fact rules and their text helpers: the rule tables resolve in their
// grammars, written types are cleaned, and constructor expressions of five
// languages yield the type they name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "language/sg_lang.h"
#include "references/typefacts.h"
#include "util/unicode.h"

namespace pelnar::references {
namespace {

using language::SgLang;
using language::SupportLang;
using typefacts::clean_type_text;
using typefacts::constructor_name_at;
using typefacts::is_simple_name;

// Walks the built-in languages and checks both directions: the listed seven have facts, the others
// give a null pointer. For those with facts it checks each rule's kind and field names against the
// grammar, so a misspelt name in a rule table fails here with the language and kind in the trace.
TEST(TypeFactsRules, SevenLanguagesAndEveryRuleResolves) {
  const std::vector<SupportLang> with = {SupportLang::Go,   SupportLang::Java,       SupportLang::Kotlin, SupportLang::Python,
                                         SupportLang::Rust, SupportLang::TypeScript, SupportLang::Tsx};
  size_t count = 0;
  for (SupportLang l : language::all()) {
    SgLang lang(l);
    const ResolvedTypeFacts* facts = resolved_typefacts(lang);
    bool expected = std::find(with.begin(), with.end(), l) != with.end();
    EXPECT_EQ(facts != nullptr, expected) << lang.display();
    if (!facts) continue;
    ++count;
    // Asking twice gives the same address, so the resolved facts are kept rather than built anew.
    EXPECT_EQ(resolved_typefacts(lang), facts);
    // The resolved facts refer to the rule table itself, not to a copy. ASSERT is used because the
    // loop below compares addresses of rules.
    ASSERT_EQ(facts->rules.data(), typefact_rules(l).data());
    for (size_t i = 0; i < facts->rules.size(); ++i) {
      const TypeFactRule& r = facts->rules[i];
      SCOPED_TRACE(lang.display() + " " + std::string(r.kind));
      uint16_t id = lang.kind_to_id(r.kind);
      // Id 0 means the grammar lacks the kind. Going on with it would only add misleading failures
      // about slot 0.
      ASSERT_NE(id, 0);
      EXPECT_LT(id, facts->kind_table.size());
      // No two rules of one language share a kind, so every rule is reachable.
      EXPECT_EQ(facts->rule_for(id), &r);
      // The three fields are treated alike here: an absent or empty one is skipped, and a given
      // one must exist in the grammar.
      for (auto f : {std::optional<std::string_view>(r.name_field), r.type_field, r.value_field})
        if (f && !f->empty()) EXPECT_TRUE(lang.field_to_id(*f).has_value()) << *f;
      // Rules of these three types locate the names themselves and must leave `name_field` empty.
      // The equality below works both ways, so a rule of another type without a name field fails
      // as well.
      bool finds_own_names = r.rule_type == TypeFactRuleType::ParameterList ||
                             r.rule_type == TypeFactRuleType::DeclaratorList ||
                             r.rule_type == TypeFactRuleType::NameAndType;
      EXPECT_EQ(r.name_field.empty(), finds_own_names);
    }
    uint16_t largest = 0;
    // The table ends exactly at the largest kind id that has a rule. Larger ids are left to the
    // bounds check in `rule_for`.
    for (const TypeFactRule& r : facts->rules) largest = std::max(largest, lang.kind_to_id(r.kind));
    EXPECT_EQ(facts->kind_table.size(), largest + 1u);
  }
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(resolved_typefacts(SgLang::dynamic(U'$', 0)), nullptr);
  // TypeScript and TSX share one rule table but are separate grammars, and the same kind may have
  // a different id in each. So the resolved facts differ while the rules behind them are the same.
  const ResolvedTypeFacts* ts = resolved_typefacts(SupportLang::TypeScript);
  const ResolvedTypeFacts* tsx = resolved_typefacts(SupportLang::Tsx);
  EXPECT_NE(ts, tsx);
  EXPECT_EQ(ts->rules.data(), tsx->rules.data());
  // A kind without a rule, and ids beyond the table.
  const ResolvedTypeFacts* py = resolved_typefacts(SupportLang::Python);
  EXPECT_EQ(py->rule_for(SgLang(SupportLang::Python).kind_to_id("identifier")), nullptr);
  EXPECT_EQ(py->rule_for(0xFFFF), nullptr);
  EXPECT_EQ(py->rule_for(SgLang(SupportLang::Python).kind_to_id("parameters"))->rule_type,
            TypeFactRuleType::ParameterList);
}

// Leading colons, `&`, `*`, `mut`, `const` and spaces are peeled off in any mixture, as in `&
// const & mut Foo`. Type arguments are cut only when they close the text: `Vec<Foo>` becomes
// `Vec`, but `Foo<Bar>.Baz` and the unclosed `Foo<Bar` stay whole. Nothing is returned when
// nothing is left, as for `<T>`, or when the text is too long: 64 letters pass and 65 do not.
TEST(TypeFactsText, CleanTypeText) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {": Foo", "Foo"},
      {"&mut Foo", "Foo"},
      {"* const Foo", "Foo"},
      {"Vec<Foo>", "Vec"},
      {"Map<K, V>", "Map"},
      {"Foo<Bar>.Baz", "Foo<Bar>.Baz"},
      {"<T>", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"  ::Foo  ", "Foo"},
      {"&&*mut const Foo", "Foo"},
      {"mut mut Foo", "Foo"},
      {"const mut Foo", "Foo"},
      {"& const & mut Foo", "Foo"},
      {"Foo<Bar", "Foo<Bar"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0" "Foo" "\xE3\x80\x80", "Foo"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"Foo <T>", "Foo"},
      {"::", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_type_text(c.in), c.out) << "'" << c.in << "'";
}

// Letters and digits are meant in the Unicode sense, so an Arabic digit, a Roman numeral sign and
// a fraction sign pass, while a malformed byte does not. Some literals are split because a hex
// escape runs on over hex digits: written in one piece, the `be` of `ber` would become part of the
// escape.
TEST(TypeFactsText, IsSimpleName) {
  for (const char* yes : {"self", "$el", "_", "Foo42", "\xC3\x9C" "ber", "\xE5\x90\x8D\xE5\x89\x8D",
                          "x\xD9\xA3", "\xE2\x85\xAB", "\xC2\xBD"})
    EXPECT_TRUE(is_simple_name(yes)) << yes;
  for (const char* no : {"a.b", "a::B", "*args", "x y", "", "a-b", "\xFF", "Foo<T>"})
    EXPECT_FALSE(is_simple_name(no)) << no;
}

// Trimming reads an ASCII end from the back and anything else forward:
// both give what a forward decode would, malformed bytes kept.
TEST(TypeFactsText, TrimWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // The malformed cases guard the edges of decoding. In `a \xFF ` the last space goes, but the one
  // before the bad byte stays, since trimming stops at whatever is no space.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \t\n", "a b"},
      {"a\xC2\xA0", "a"},                  // NO-BREAK SPACE at the end
      {"a \xE3\x80\x80 \n", "a"},          // IDEOGRAPHIC SPACE among ASCII ones
      {"a\xC2\xA0x ", "a\xC2\xA0x"},         // inner space kept
      {"a \xFF ", "a \xFF"},                // a malformed byte is no space
      {"a\xC0\xA0", "a\xC0\xA0"},           // nor an overlong space
      {"\xC2\xA0\xC2\xA0", ""},
      {"\xE2\x80\x80" "a\xE2\x80\x8A", "a"},  // EN QUAD, HAIR SPACE
  };
  for (const Case& c : cases) EXPECT_EQ(util::trim_white_space(c.in), c.out) << "'" << c.in << "'";
}

// An empty `name` means that the expression names no type. `owned` tells whether the result
// carries its own string or is a slice of the parsed source.
struct CtorCase {
  SupportLang lang;
  std::string source;
  std::string kind;  // the first node of this kind is examined
  std::optional<std::string> name;
  bool owned = false;
};

class TypeFactsConstructor : public ::testing::TestWithParam<CtorCase> {};

TEST_P(TypeFactsConstructor, NameAt) {
  const CtorCase& c = GetParam();
  auto root = core::Root::try_new(c.source, SgLang(c.lang));
  ASSERT_TRUE(root.ok());
  std::optional<core::Node> target;
  // The walk meets a parent before its children, so for nested expressions of one kind the
  // outermost is taken. The cases with several `&` rely on this to start at the top.
  for (core::Node n : root->root().dfs()) {
    if (n.kind() == c.kind) {
      target = n;
      break;
    }
  }
  ASSERT_TRUE(target.has_value()) << "no " << c.kind << " in " << c.source;
  // The second argument is the depth to start from. Each step into a nested expression uses up
  // part of a fixed allowance, so tests start at 0 to have all of it.
  auto name = constructor_name_at(*target, 0);
  // Has to be an ASSERT: past this point both optionals are known to agree, which makes reading
  // `*c.name` below valid.
  ASSERT_EQ(name.has_value(), c.name.has_value()) << (name ? name->view() : "none");
  if (!name) return;
  EXPECT_EQ(name->view(), *c.name);
  EXPECT_EQ(name->is_owned(), c.owned);
  if (!name->is_owned()) {
    // A slice of the document's own text.
    const std::string& src = root->src();
    // Comparing addresses instead of text shows that the name was not copied. It also means such a
    // name is usable only while `root` is alive.
    EXPECT_GE(name->view().data(), src.data());
    EXPECT_LE(name->view().data() + name->view().size(), src.data() + src.size());
  }
}

// In Rust a trailing `::new` is dropped and the last path segment kept, so `crate::a::Foo::new`
// gives `Foo`, whereas a struct literal keeps its path as `a::Foo`. A plain call gives the
// function's name whether or not it is a type, as with `make`. Names qualified with a dot give
// none. A Go expression list is read through its first element. The generated test names are the
// positions in this list, so a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    TypeFacts, TypeFactsConstructor,
    ::testing::Values(
        CtorCase{SupportLang::Rust, "fn f() { let a = Foo::new(); }", "call_expression", "Foo", true},
        CtorCase{SupportLang::Rust, "fn f() { let a = crate::a::Foo::new(); }", "call_expression", "Foo", true},
        CtorCase{SupportLang::Rust, "fn f() { let a = Vec::<u8>::new(); }", "call_expression", std::nullopt},
        CtorCase{SupportLang::Rust, "fn f() { let a = make(); }", "call_expression", "make", false},
        CtorCase{SupportLang::Rust, "fn f() { let a = a::Foo { x: 1 }; }", "struct_expression", "a::Foo", false},
        CtorCase{SupportLang::Rust, "fn f() { let a = x.y(); }", "call_expression", std::nullopt},
        CtorCase{SupportLang::Python, "a = Foo()\n", "call", "Foo", false},
        CtorCase{SupportLang::Python, "a = mod.Foo()\n", "call", std::nullopt},
        CtorCase{SupportLang::Python, "a = [1]\n", "list", std::nullopt},
        CtorCase{SupportLang::Go, "package p\nfunc f() { a := &Foo{} }\n", "unary_expression", "Foo", true},
        CtorCase{SupportLang::Go, "package p\nfunc f() { a := NewFoo() }\n", "call_expression", "NewFoo", false},
        CtorCase{SupportLang::Go, "package p\nvar a, b = pkg.Foo{}, 1\n", "expression_list",
                 std::nullopt},
        CtorCase{SupportLang::Go, "package p\nvar a, b = Foo{}, 1\n", "expression_list", "Foo", true},
        // Three descents reach the literal at depth 3; a fourth is not taken.
        CtorCase{SupportLang::Go, "package p\nfunc f() { a := & & &Foo{} }\n", "unary_expression", "Foo", true},
        CtorCase{SupportLang::Go, "package p\nfunc f() { a := & & & &Foo{} }\n", "unary_expression",
                 std::nullopt},
        CtorCase{SupportLang::Java, "class A { void f() { var a = new Foo<>(); } }", "object_creation_expression",
                 "Foo", true},
        CtorCase{SupportLang::Java, "class A { void f() { var a = new a.Foo(); } }", "object_creation_expression",
                 std::nullopt},
        CtorCase{SupportLang::TypeScript, "const a = new Foo();", "new_expression", "Foo", false},
        CtorCase{SupportLang::TypeScript, "const a = new ns.Foo();", "new_expression", std::nullopt}),
    [](const ::testing::TestParamInfo<CtorCase>& i) { return "Case" + std::to_string(i.index); });

// Dropping `::new` from this text leaves an empty string, which must be reported as no name and
// not as an empty one.
TEST(TypeFactsText, ExactlyNewGivesNone) {
  // A call whose function text is exactly "::new".
  auto root = core::Root::try_new("fn f() { ::new(); }", SgLang(SupportLang::Rust));
  ASSERT_TRUE(root.ok());
  for (core::Node n : root->root().dfs()) {
    if (n.kind() != "call_expression") continue;
    auto f = n.field("function");
    ASSERT_TRUE(f.has_value());
    // Makes sure the grammar really presents the function as `::new`. Otherwise the check below
    // could pass for another reason.
    ASSERT_EQ(f->text(), "::new");
    EXPECT_FALSE(constructor_name_at(n, 0).has_value());
    return;
  }
  // Reached only if the walk found no call. Without it the test would pass having checked nothing.
  FAIL() << "no call_expression";
}

}  // namespace
}  // namespace pelnar::references
