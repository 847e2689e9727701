// Kind selectors, An+B positions and range columns.
#include <gtest/gtest.h>

#include <string>

#include "rules/engine/nth_child.h"
#include "rules/engine/rule.h"
#include "rules/engine/selector.h"

namespace pelnar::rules {
namespace {

// Every name that is not "bad" is a kind; ids are 1 + name length.
uint16_t fake_lookup(std::string_view name) {
  // Kind id 0 stands for an unknown kind and surfaces as InvalidKind in the Errors test. Other ids
  // depend on length alone, so "a" gives 2 and "bb" gives 3. Names of equal length share an id: a,
  // b, c and x all print as K2 below.
  return name == "bad" ? 0 : static_cast<uint16_t>(1 + name.size());
}

Result<Rule, SelectorError> sel(std::string_view text) { return parse_kind_selector(text, fake_lookup); }

// Declared ahead because shape and shape_list call each other.
std::string shape(const Rule& r);

// An empty list gives empty text, which is how "Any[]" arises for a blank selector.
std::string shape_list(const std::vector<Rule>& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + shape(members[i]);
  return out;
}

// Only End is told apart; each other kind of stop prints as "nb".
std::string stop_name(const StopBy& s) { return s.kind == StopBy::Kind::End ? "end" : "nb"; }

// A compact description of a compiled selector tree.
std::string shape(const Rule& r) {
  // The tag must agree with the type asked of get_if in each case, since the results are
  // dereferenced without a null check.
  switch (r.tag()) {
    case Rule::Tag::Kind: return "K" + std::to_string(r.get_if<core::KindMatcher>()->kind_id());
    case Rule::Tag::All: return "All[" + shape_list(r.get_if<Rule::AllRule>()->members()) + "]";
    case Rule::Tag::Any: return "Any[" + shape_list(r.get_if<Rule::AnyRule>()->members()) + "]";
    case Rule::Tag::Not: return "Not(" + shape(*r.get_if<Not>()->rule) + ")";
    case Rule::Tag::Inside: {
      const Inside* i = r.get_if<Inside>();
      return "Inside/" + stop_name(i->stop_by) + "(" + shape(*i->rule) + ")";
    }
    case Rule::Tag::Has: {
      const Has* h = r.get_if<Has>();
      return "Has/" + stop_name(h->stop_by) + "(" + shape(*h->rule) + ")";
    }
    case Rule::Tag::Follows: {
      const Follows* f = r.get_if<Follows>();
      return "Follows/" + stop_name(f->stop_by) + "(" + shape(*f->rule) + ")";
    }
    case Rule::Tag::NthChild: {
      const NthChild* n = r.get_if<NthChild>();
      // The optional parts appear only when set, so a plain 2n+1 prints as "Nth(2,1)" and the
      // counted-from-the-end form as "Nth(2,1,rev)".
      std::string out = "Nth(" + std::to_string(n->position.step) + "," + std::to_string(n->position.offset) +
                        (n->reverse ? ",rev" : "");
      if (n->of_rule) out += ",of " + shape(*n->of_rule);
      return out + ")";
    }
    // No expected shape contains "?", so a selector that compiles to a tag without a case above
    // fails its row.
    default: return "?";
  }
}

// The outer Any holds one All per comma-separated selector. The rightmost part of a selector is
// the node being matched, and what stands to its left becomes a relation on it: "a > bb" gives K3
// with Inside/nb(K2). A blank gives Inside/end, "+" gives Follows/nb and "~" gives Follows/end.
// Blanks around a combinator do not count as a combinator of their own. Blank text and a trailing
// comma at the top level are accepted.
TEST(RulesRuleSelector, Shapes) {
  struct Case {
    const char* text;
    const char* shape;
  };
  const Case cases[] = {
      {"a", "Any[All[K2]]"},
      {"  a  ", "Any[All[K2]]"},
      {"", "Any[]"},
      {" \t ", "Any[]"},
      {"a, bb", "Any[All[K2],All[K3]]"},
      {"a,", "Any[All[K2]]"},
      {"a>bb", "Any[All[All[K3],Inside/nb(All[K2])]]"},
      {"a >bb", "Any[All[All[K3],Inside/nb(All[K2])]]"},
      {"a> bb", "Any[All[All[K3],Inside/nb(All[K2])]]"},
      {"a > bb", "Any[All[All[K3],Inside/nb(All[K2])]]"},
      {"a bb", "Any[All[All[K3],Inside/end(All[K2])]]"},
      {"a \tbb", "Any[All[All[K3],Inside/end(All[K2])]]"},
      {"a + bb", "Any[All[All[K3],Follows/nb(All[K2])]]"},
      {"a ~ bb", "Any[All[All[K3],Follows/end(All[K2])]]"},
      // Combinators associate to the left.
      {"a > b c", "Any[All[All[K2],Inside/end(All[All[K2],Inside/nb(All[K2])])]]"},
      {"a :not(b)", "Any[All[All[Not(All[K2])],Inside/end(All[K2])]]"},
      {"a:not(b)", "Any[All[K2,Not(All[K2])]]"},
      {":has(x)", "Any[All[Has/end(All[K2])]]"},
      {":has(> x)", "Any[All[Has/nb(All[K2])]]"},
      {":is(a, bb)", "Any[All[Any[All[K2],All[K3]]]]"},
      {":nth-child(2n+1)", "Any[All[Nth(2,1)]]"},
      {":nth-last-child( 2 n + 1 )", "Any[All[Nth(2,1,rev)]]"},
      {":nth-child(2n+1 of a)", "Any[All[Nth(2,1,of All[K2])]]"},
  };
  for (const Case& c : cases) {
    auto r = sel(c.text);
    // The assertion ends the test before value() is read from a failed result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().debug();
    EXPECT_EQ(shape(r.value()), c.shape) << c.text;
  }
}

// Several rows mark the edge of what Shapes accepts. A trailing comma is refused inside ":is(a,)"
// though "a," is fine. A tab straight after a name is illegal, while "a \tbb" with a space first
// is a combinator. ":foo" reports the missing parenthesis and ":foo(a)" the unknown name, so the
// parenthesis is looked for before the name is judged. Pseudo-class names are case-sensitive, and
// illegal characters are reported whole, not byte by byte.
TEST(RulesRuleSelector, Errors) {
  using K = SelectorError::Kind;
  struct Case {
    const char* text;
    K kind;
    const char* message;
  };
  const Case cases[] = {
      {":is(a,)", K::MissingSelector, "Missing Selector"},
      {"a >", K::MissingSelector, "Missing Selector"},
      {"a,,b", K::MissingSelector, "Missing Selector"},
      {":is()", K::MissingSelector, "Missing Selector"},
      {"a\tb", K::IllegalCharacter, "Illegal character \t encountered"},
      {"1a", K::IllegalCharacter, "Illegal character 1 encountered"},
      {"\xc3\xa9t", K::IllegalCharacter, "Illegal character \xc3\xa9 encountered"},
      // Malformed UTF-8 (an overlong space, a surrogate) is no white space
      // and is reported as U+FFFD.
      {"a\xc0\xa0", K::IllegalCharacter, "Illegal character \xef\xbf\xbd encountered"},
      {"\xed\xa0\x80", K::IllegalCharacter, "Illegal character \xef\xbf\xbd encountered"},
      {":not(a, b)", K::ExpectedRightParen, "Expected ')' to close pseudo-class"},
      {":nth-child(2 ofa)", K::ExpectedRightParen, "Expected ')' to close pseudo-class"},
      {":foo(a)", K::UnknownPseudoClass, "Unknown pseudo-class 'foo'"},
      {":HAS(a)", K::UnknownPseudoClass, "Unknown pseudo-class 'HAS'"},
      {":foo", K::ExpectedLeftParen, "Expected '(' after pseudo-class"},
      {":has (a)", K::ExpectedLeftParen, "Expected '(' after pseudo-class"},
      {"a::has(b)", K::UnexpectedToken, "Unexpected token"},
      {"a: has(b)", K::UnexpectedToken, "Unexpected token"},
      {"a)", K::UnexpectedToken, "Unexpected token"},
      {"a b)", K::UnexpectedToken, "Unexpected token"},
      {"a:has(b)c", K::UnexpectedToken, "Unexpected token"},
      {"a.b", K::Unsupported, "class-selector is not supported yet"},
      {".a", K::Unsupported, "class-selector is not supported yet"},
      {"bad", K::InvalidKind, "Invalid Kind"},
      {":nth-child(odd)", K::InvalidNthChild, "Invalid nth-child"},
      {":nth-child()", K::InvalidNthChild, "Invalid nth-child"},
      {":nth-child(n n)", K::InvalidNthChild, "Invalid nth-child"},
  };
  for (const Case& c : cases) {
    auto r = sel(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // The chain runs from the outer message to its cause. The outer text stays general, and the
  // cause carries the offending name.
  auto bad = sel("bad");
  EXPECT_EQ(error_chain(bad.error()), (std::vector<std::string>{"Invalid Kind", "Kind `bad` is invalid."}));
  auto odd = sel(":nth-child(odd)");
  EXPECT_EQ(error_chain(odd.error()), (std::vector<std::string>{"Invalid nth-child", "Invalid syntax"}));
}

// The parser must turn extreme nesting into a TooDeep error. The limit itself is not fixed here,
// only that 100000 levels exceed it and that three pass.
TEST(RulesRuleSelector, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += ":not(";
  deep += "a";
  for (int i = 0; i < 100000; ++i) deep += ")";
  auto r = sel(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SelectorError::Kind::TooDeep);

  // This text has no parentheses, yet it is just as deep: combinators associate to the left, so
  // each " > a" wraps everything before it in one more Inside.
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += " > a";
  auto c = sel(chain);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), SelectorError::Kind::TooDeep);

  EXPECT_TRUE(sel(":not(:not(:not(a)))").ok());
}

TEST(RulesRuleNthChild, Positions) {
  struct Case {
    const char* text;
    int32_t step, offset;
  };
  // A bare number has step 0, and a bare n has step 1 and offset 0. Blanks are dropped even
  // between digits, so "2 3" reads as 23. The smallest 32-bit value is accepted, which means the
  // sign has to take part in the range check: its digits alone are one too large for an int32_t.
  const Case ok[] = {{"n", 1, 0},   {"N", 1, 0},   {"2n+1", 2, 1}, {"-n+3", -1, 3},  {"+5", 0, 5},
                     {"5", 0, 5},   {"-5", 0, -5}, {"0n+0", 0, 0}, {"2 3", 0, 23},  {"2 n + 1", 2, 1},
                     {"-n-2147483647", -1, -2147483647}, {"-2147483648", 0, INT32_MIN}};
  for (const Case& c : ok) {
    auto r = parse_nth_position(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().debug();
    EXPECT_EQ(r.value(), (NthPosition{c.step, c.offset})) << c.text;
  }
  // The last three rows are overflow cases. 2147483648 is one past the largest int32_t, the next
  // does not fit in 64 bits either, and 4294967297 would turn into 1 if it were cut to 32 bits.
  const char* syntax[] = {"", "  ", "3+2", "2n3", "+-1", "n+", "-n-n", "+", "nn",
                          "2147483648", "99999999999999999999n", "4294967297"};
  for (const char* t : syntax) {
    auto r = parse_nth_position(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().kind(), NthChildError::Kind::InvalidSyntax) << t;
    EXPECT_EQ(r.error().message(), "Invalid syntax");
  }
  // A letter that is not part of the notation has its own error kind and names the first such
  // character. Reached through ":nth-child(odd)", the same word is reported as "Invalid syntax"
  // instead.
  auto odd = parse_nth_position("odd");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().kind(), NthChildError::Kind::IllegalCharacter);
  EXPECT_EQ(odd.error().message(), "Illegal character o encountered");

  // A position given as a number goes through the same range limit as text: 2^31 is refused, while
  // 7 becomes step 0 with offset 7.
  EXPECT_FALSE(nth_position_from(NthChildSimple{uint64_t{2147483648ull}}).ok());
  EXPECT_EQ(nth_position_from(NthChildSimple{uint64_t{7}}).value(), (NthPosition{0, 7}));
}

TEST(RulesRuleNthChild, PositionTest) {
  // Gives one digit per position from 1 to 7; positions count from 1, not 0.
  auto hits = [](NthPosition p) {
    std::string out;
    for (uint64_t i = 1; i <= 7; ++i) out += p.matches(i) ? '1' : '0';
    return out;
  };
  // A position i matches when i = step * k + offset for some k of 0 or more. {-1,3} gives 3, 2, 1
  // and then leaves the valid range; {3,-1} gives -1, 2, 5.
  EXPECT_EQ(hits({2, 1}), "1010101");
  EXPECT_EQ(hits({-1, 3}), "1110000");
  EXPECT_EQ(hits({0, 0}), "0000000");
  EXPECT_EQ(hits({0, 2}), "0100000");
  EXPECT_EQ(hits({3, -1}), "0100100");
  // With this offset, i - offset is already 2147483648 for i = 1, so the arithmetic needs more
  // than 32 bits.
  EXPECT_EQ(hits({-1, -2147483647}), "0000000");
  EXPECT_EQ(hits({INT32_MIN, INT32_MAX}), "0000000");
  // The match comes from k = 0, where even the most extreme step adds nothing.
  EXPECT_TRUE((NthPosition{INT32_MIN, 1}).matches(1));
}

TEST(RulesRuleRange, ValidityAndColumns) {
  using P = RangePosition;
  // Equal start and end are valid. Lines are compared first, and a missing column orders before
  // column 0, so it is fine as a start on the same line but refused as an end after column 5.
  EXPECT_TRUE(RangeMatcher::try_new(P{3, 5}, P{3, 5}).ok());
  EXPECT_FALSE(RangeMatcher::try_new(P{3, 5}, P{3, std::nullopt}).ok());
  EXPECT_TRUE(RangeMatcher::try_new(P{3, std::nullopt}, P{3, 0}).ok());
  EXPECT_FALSE(RangeMatcher::try_new(P{4, std::nullopt}, P{3, 9}).ok());
  EXPECT_FALSE(RangeMatcher::try_new(P{3, 6}, P{3, 5}).ok());
  EXPECT_EQ(RangeMatcher::try_new(P{4, 0}, P{3, 0}).error().message(),
            "The start position must be before the end position.");

  // The second line starts at byte 3. Byte 2 is the newline itself and still belongs to the first
  // line, at column 2.
  std::string text = "ab\n\xc3\xa9\xc3\xa9x\r\ty";
  EXPECT_EQ(char_column(text, 0), 0u);
  EXPECT_EQ(char_column(text, 2), 2u);
  EXPECT_EQ(char_column(text, 3), 0u);
  EXPECT_EQ(char_column(text, 7), 2u);  // after two two-byte characters
  EXPECT_EQ(char_column(text, 10), 5u);  // CR and tab count once each
}

}  // namespace
}  // namespace pelnar::rules
