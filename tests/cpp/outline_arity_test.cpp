// The argument counts a callable takes, read from its parameter list in the
// languages that pick among overloads by their arguments, and the key of a
// signature line's parameter types that tells an override from an overload.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/tree_sitter.h"
#include "outline/arity.h"
#include "resolve/table.h"
#include "util/arity.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

// The first node of kind `kind` in pre-order.
std::optional<core::Node> first_of_kind(const core::Node& root, std::string_view kind) {
  for (const core::Node& n : root.dfs())
    if (n.kind() == kind) return n;
  return std::nullopt;
}

// The kind is the grammar's name for the declaration node, and want is the packed count expected
// for it.
struct ArityCase {
  const char* name;
  SupportLang lang;
  const char* source;
  const char* kind;
  uint8_t want;
};

TEST(OutlineArity, ParameterListsOfLanguagesWithOverloads) {
  // The packed values give the least count, the most, and whether the list is open-ended. The
  // Kotlin default makes b optional, so f takes 1 to 2 arguments. An open-ended parameter does not
  // add to the least: "String fmt, Object... args" needs 1. A C# extension method can be called on
  // its first argument or with it in the list, so no single count fits.
  const ArityCase cases[] = {
      {"java: fixed", SupportLang::Java, "class A { int f(int a, String b) { return 0; } }", "method_declaration",
       util::pack_arity(2, 2, false)},
      {"java: none", SupportLang::Java, "class A { void f() {} }", "method_declaration", util::pack_arity(0, 0, false)},
      {"java: varargs", SupportLang::Java, "class A { void f(String fmt, Object... args) {} }", "method_declaration",
       util::pack_arity(1, 0, true)},
      {"java: receiver parameter passes nothing", SupportLang::Java, "class A { void f(A this, int x) {} }",
       "method_declaration", util::pack_arity(1, 1, false)},
      {"java: seven parameters", SupportLang::Java,
       "class A { void f(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {} }", "method_declaration",
       util::pack_arity(7, 7, false)},
      {"java: constructor", SupportLang::Java, "class A { A(int x, /* c */ int y) {} }", "constructor_declaration",
       util::pack_arity(2, 2, false)},
      {"kotlin: a default value", SupportLang::Kotlin, "fun f(a: Int, b: Int = 2) = a + b", "function_declaration",
       util::pack_arity(1, 2, false)},
      {"kotlin: vararg", SupportLang::Kotlin, "fun <T> T.f(vararg xs: CharSequence?): T = this",
       "function_declaration", util::pack_arity(0, 0, true)},
      {"c#: params and an optional one", SupportLang::CSharp,
       "class A { void F(int a, int b = 1, params int[] rest) {} }", "method_declaration", util::pack_arity(1, 2, true)},
      {"c#: an extension method's count is not known", SupportLang::CSharp,
       "static class E { static void F(this string s, int a) {} }", "method_declaration", util::kUnknownArity},
      {"python: no overloads, no count", SupportLang::Python, "def f(a, b=1):\n    pass\n", "function_definition",
       util::kUnknownArity},
  };
  for (const ArityCase& c : cases) {
    // A failed parse or a missing declaration ends the test through ASSERT, since nothing after it
    // could be checked.
    auto parsed = core::Root::try_new(c.source, c.lang);
    ASSERT_TRUE(parsed.ok()) << c.name;
    const core::Root root = std::move(parsed).value();
    const std::optional<core::Node> decl = first_of_kind(root.root(), c.kind);
    ASSERT_TRUE(decl) << c.name;
    EXPECT_EQ(callable_arity(*decl, c.lang), c.want) << c.name;
  }
}

TEST(OutlineArity, CountsAdmittedByAPackedArity) {
  // For an open-ended list the most is no limit: it is 0 here, and yet 200 arguments are admitted
  // below.
  const uint8_t two_or_three = util::pack_arity(2, 3, false), any_from_one = util::pack_arity(1, 0, true);
  EXPECT_FALSE(util::arity_admits(two_or_three, 1));
  EXPECT_TRUE(util::arity_admits(two_or_three, 2));
  EXPECT_TRUE(util::arity_admits(two_or_three, 3));
  EXPECT_FALSE(util::arity_admits(two_or_three, 4));
  EXPECT_FALSE(util::arity_admits(any_from_one, 0));
  EXPECT_TRUE(util::arity_admits(any_from_one, 200));
  // Something unknown on either side admits the call, so a candidate is not ruled out for lack of
  // information.
  EXPECT_TRUE(util::arity_admits(util::kUnknownArity, 9));
  EXPECT_TRUE(util::arity_admits(two_or_three, util::kUnknownCount));
  // Least counts past 6: exact counts up to 20, else 7 or more.
  struct Large {
    unsigned least, most;
    bool variadic;
    uint8_t count;
    bool admits;
  };
  // Up to 20 an exact count stays exact: 20 admits neither 19 nor 21. For 7 to 9 and for 25, the
  // rows try a count that belongs and one below 7, which must still be refused.
  const Large large[] = {
      {7, 7, false, 7, true},    {7, 7, false, 0, false},   {7, 7, false, 6, false},  {7, 7, false, 8, false},
      {20, 20, false, 20, true}, {20, 20, false, 19, false}, {20, 20, false, 21, false},
      {7, 0, true, 6, false},    {7, 0, true, 7, true},     {7, 0, true, 200, true},
      {7, 9, false, 9, true},    {7, 9, false, 3, false},    {25, 25, false, 25, true}, {25, 25, false, 6, false},
  };
  for (const Large& l : large) {
    const uint8_t a = util::pack_arity(l.least, l.most, l.variadic);
    // A large count must not pack to the mark for unknown, or it would admit any number of
    // arguments.
    EXPECT_NE(a, util::kUnknownArity) << l.least;
    EXPECT_EQ(util::arity_admits(a, l.count), l.admits) << l.least << "-" << l.most << " with " << int(l.count);
    EXPECT_EQ(util::arity_of_flags(util::node_flags(false, a)), a);
  }
  // Every packed arity of a least count up to 6 reads as it did.
  EXPECT_TRUE(util::arity_admits(util::pack_arity(6, 6, false), 6));
  // Six and seven lie on either side of the border between the two ways of packing.
  EXPECT_FALSE(util::arity_admits(util::pack_arity(6, 6, false), 7));
  // The first argument of node_flags is true here and false in the loop, and the arity comes back
  // unchanged in both cases.
  EXPECT_EQ(util::arity_of_flags(util::node_flags(true, two_or_three)), two_or_three);
}

TEST(OutlineArity, ParameterTypesKeyTellsAnOverrideFromAnOverload) {
  using resolve::parameter_types_key;
  struct Pair {
    const char* a;
    const char* b;
    const char* name;
    bool same;
  };
  // Parameter names, return types, modifiers and annotations do not count, but the types are
  // compared as written, so Object and K differ. A comma inside a default string or between type
  // arguments does not split a parameter, and blanks inside a type make no difference. In the last
  // pair the number of parameters differs.
  const Pair pairs[] = {
      {"public Object get(Object key) {", "public V get(final Object k) {", "get", true},
      {"public Object get(Object key) {", "public V get(K key) {", "get", false},
      {"public Object get(Object key) {", "@Override public Object get(@Nullable final Object other) {", "get", true},
      {"public E get(int index) {", "public V get(Object key) {", "get", false},
      {"override fun get(key: K): V? = m[key]", "fun get(k: K): V?", "get", true},
      {"fun f(a: Int, b: String = \"x, y\")", "fun f(x: Int, y: String)", "f", true},
      {"void run(Map<String, List<Integer>> m)", "void run(Map<String,List<Integer>> other)", "run", true},
      {"<T> T pick(List<T> xs, int i)", "<T> T pick(List<T> ys)", "pick", false},
  };
  for (const Pair& p : pairs) {
    // The key is one byte, so different type lists can share a value: unequal keys prove a
    // difference, equal ones do not prove sameness. Zero means that no key could be formed, so
    // both are checked against it first; otherwise two failures would pass as a match.
    const uint8_t a = parameter_types_key(p.a, p.name), b = parameter_types_key(p.b, p.name);
    EXPECT_NE(a, 0) << p.a;
    EXPECT_NE(b, 0) << p.b;
    EXPECT_EQ(a == b, p.same) << p.a << " / " << p.b;
  }
  // A parameter list the line does not close, or a name it does not call.
  EXPECT_EQ(parameter_types_key("public static String format(final String pattern,", "format"), 0);
  EXPECT_EQ(parameter_types_key("public int size() {", "get"), 0);
}

}  // namespace
}  // namespace pelnar::outline
