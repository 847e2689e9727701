/*
 * Checks the one-line form of a transform, such as `substring($A, startChar=1)`, as parsed by
 * parse_trans_string. `ok` and `fail` wrap that call for text that must parse and text that must
 * not. The cases run from plain use through lenient spacing and commas to the reading of values,
 * and end with the errors. Several rows hold two faults at once, and the one reported fixes the
 * order in which the parser checks: splitting, then names, then required arguments, then the
 * regex.
 */
#include <gtest/gtest.h>

#include <string>

#include "rules/transform/transform_string.h"

namespace pelnar::rules {
namespace {

using K = ParseTransError::Kind;

// For text that has to parse; on failure the input and the debug text of its error are printed.
Trans<std::string> ok(std::string_view s) {
  auto r = parse_trans_string(s);
  EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error().debug_string());
  return std::move(r).value();
}

ParseTransError fail(std::string_view s) {
  auto r = parse_trans_string(s);
  EXPECT_FALSE(r.ok()) << s;
  // A parsed result has no error to hand back. This made-up one carries a payload that no row
  // expects, so the caller's comparison fails too.
  if (r.ok()) return ParseTransError::syntax("<parsed>");
  return std::move(r).error();
}

TEST(TransformString, ParsesEachKind) {
  // The negative end is stored as written. Counting from the end of the text happens only when the
  // substring is cut.
  auto sub = ok("substring($A, startChar=1, endChar=-2)");
  ASSERT_EQ(sub.kind(), TransKind::Substring);
  const auto* s = sub.get_if<Substring<std::string>>();
  EXPECT_EQ(s->source, "$A");
  EXPECT_EQ(s->start_char, 1);
  EXPECT_EQ(s->end_char, -2);

  // Quotes hide the characters the splitter looks for: the comma in the pattern, and the equals
  // sign and parentheses in `by`.
  auto rep = ok("replace($B, replace='a,b', by=\"x=(y)\")");
  const auto* r = rep.get_if<Replace<std::string>>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->replace->pattern(), "a,b");
  EXPECT_EQ(r->by, "x=(y)");

  auto conv = ok("convert($C, toCase=snakeCase, separatedBy=[dash, caseChange])");
  const auto* c = conv.get_if<Convert<std::string>>();
  EXPECT_EQ(c->to_case, StringCase::SnakeCase);
  EXPECT_EQ(c->separated_by, (std::vector<Separator>{Separator::Dash, Separator::CaseChange}));

  // The list keeps its order and its repeated `a`. Parsing does not look the ids up, so names
  // without a rewriter are fine here.
  auto rw = ok("rewrite($$$D, rewriters=[a, b, a], joinBy=', ')");
  const auto* w = rw.get_if<Rewrite<std::string>>();
  EXPECT_EQ(w->source, "$$$D");
  EXPECT_EQ(w->rewriters, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(w->join_by, ", ");
}

TEST(TransformString, WhiteSpaceParenthesesAndCommasAreLenient) {
  auto padded = ok("  substring (  $A  ,  startChar  =  1 ,  endChar = 3  )  ");
  const auto* p = padded.get_if<Substring<std::string>>();
  EXPECT_EQ(p->source, "$A");
  EXPECT_EQ(p->start_char, 1);
  EXPECT_EQ(p->end_char, 3);
  // No closing parenthesis, several of them, trailing and repeated commas.
  for (const char* s : {"substring($A, startChar=1", "substring($A, startChar=1)))",
                        "substring($A, startChar=1,)", "substring($A, startChar=1,,, )"}) {
    // Closing parentheses are stripped from the end and not paired with the opening one, so none
    // or three of them make no difference.
    auto t = ok(s);
    EXPECT_EQ(t.get_if<Substring<std::string>>()->start_char, 1) << s;
  }
  // A source and one comma only: both positions unset.
  auto bare = ok("substring($A,)");
  // The comma is what makes this text valid: `substring($A)` without it is a syntax error in
  // ErrorsTable.
  EXPECT_FALSE(bare.get_if<Substring<std::string>>()->start_char);
  EXPECT_FALSE(bare.get_if<Substring<std::string>>()->end_char);
  // A key written twice keeps its last value.
  EXPECT_EQ(ok("substring($A, startChar=1, startChar=2)").get_if<Substring<std::string>>()->start_char, 2);
  // Non-ASCII white space is trimmed too (U+3000 and U+00A0).
  EXPECT_EQ(ok("\xE3\x80\x80substring($A,\xC2\xA0startChar=4)").get_if<Substring<std::string>>()->start_char, 4);
}

TEST(TransformString, ValuesAreReadAsYamlText) {
  // A text argument takes any scalar's text unresolved.
  EXPECT_EQ(ok("rewrite($A, rewriters=[r], joinBy=null)").get_if<Rewrite<std::string>>()->join_by, "null");
  // The number is kept as the text "1". The record form is stricter and refuses `by: 1`.
  EXPECT_EQ(ok("replace($A, replace=x, by=1)").get_if<Replace<std::string>>()->by, "1");
  // Every ")" at the end is dropped, so a bare value loses its ")"; a quoted
  // one keeps it.
  EXPECT_EQ(ok("replace($A, replace=x, by=f(y))").get_if<Replace<std::string>>()->by, "f(y");
  EXPECT_EQ(ok("replace($A, replace=x, by='f(y)')").get_if<Replace<std::string>>()->by, "f(y)");
  // A string case as a YAML tag on an empty value.
  EXPECT_EQ(ok("convert($A, toCase=!kebabCase)").get_if<Convert<std::string>>()->to_case, StringCase::KebabCase);
  // An empty separator list differs from none.
  auto empty = ok("convert($A, toCase=camelCase, separatedBy=[])");
  ASSERT_TRUE(empty.get_if<Convert<std::string>>()->separated_by.has_value());
  EXPECT_TRUE(empty.get_if<Convert<std::string>>()->separated_by->empty());
  EXPECT_FALSE(ok("convert($A, toCase=camelCase)").get_if<Convert<std::string>>()->separated_by);
}

TEST(TransformString, ErrorsTable) {
  struct Row {
    const char* text;
    K kind;
    // What the error blames: the whole input with its spaces for a syntax error, otherwise just
    // the name or key.
    const char* payload;
  };
  // Some payloads need tracing. In `$A,, startChar=1` the key runs from the first comma to the
  // equals sign, which gives `, startChar`. In `replace=()` the final `)` is stripped and leaves
  // `(`, a broken regex, yet the missing `by` is reported because the regex is compiled later. A
  // missing argument is named `to_case`, not `toCase` as the user writes it.
  const Row rows[] = {
      {"  substring $A ", K::Syntax, "  substring $A "},
      {"substring($A)", K::Syntax, "substring($A)"},
      {"substring($A, startChar)", K::Syntax, "substring($A, startChar)"},
      {"replace($A, replace='abc, by=x)", K::Syntax, "replace($A, replace='abc, by=x)"},
      {"convert($A, separatedBy=[dash, toCase=camelCase)", K::Syntax,
       "convert($A, separatedBy=[dash, toCase=camelCase)"},
      {"foo($A)", K::Syntax, "foo($A)"},  // splitting fails before the name is checked
      {"Substring($A, startChar=1)", K::InvalidTransform, "Substring"},
      {"($A, startChar=1)", K::InvalidTransform, ""},
      {"substring($A, toCase=camelCase)", K::InvalidArg, "toCase"},
      {"convert($A, foo=1)", K::InvalidArg, "foo"},  // before the missing toCase
      {"substring($A,, startChar=1)", K::InvalidArg, ", startChar"},
      {"convert($A, separatedBy=[dash])", K::RequiredArg, "to_case"},
      {"replace($A, replace=()", K::RequiredArg, "by"},
      {"replace($A, by=x)", K::RequiredArg, "replace"},
      {"rewrite($A, joinBy=x)", K::RequiredArg, "rewriters"},
  };
  for (const auto& r : rows) {
    auto e = fail(r.text);
    EXPECT_EQ(e.kind, r.kind) << r.text << " -> " << e.debug_string();
    EXPECT_EQ(e.payload, r.payload) << r.text;
  }
  EXPECT_EQ(fail("substring($A)").message(), "`substring($A)` has syntax error.");
  // The comma gets this text past the splitting step, so the unknown name is what fails. Without
  // it the result would be a syntax error, as for `foo($A)`.
  EXPECT_EQ(fail("Foo($A,)").message(), "`Foo` is not a valid transformation.");
  EXPECT_EQ(fail("substring($A, x=1)").message(), "`x` is not a valid argument.");
  EXPECT_EQ(fail("convert($A,)").message(), "Argument `to_case` is required.");
}

TEST(TransformString, ValueErrorsKeepTheirCause) {
  for (const char* s : {
           "substring($A, startChar=)",             // empty value
           "substring($A, startChar=abc)",          // not an integer
           "substring($A, startChar=2147483648)",   // beyond i32
           "substring($A, startChar='1')",          // quoted text is not an integer
           "convert($A, toCase=camelcase)",         // wrong letter case
           "convert($A, toCase=1)",
           "convert($A, toCase=camelCase, separatedBy=dash)",  // not a list
           "rewrite($A, rewriters=r1)",
           "replace($A, replace=[a, by=x)",         // ']' missing: syntax, below
       }) {
    auto r = parse_trans_string(s);
    ASSERT_FALSE(r.ok()) << s;
    // The bracket never closes, so the comma before `by` counts as part of the list and splitting
    // fails before a value is read. The other rows all reach the reading of a value.
    if (std::string_view(s).find("[a,") != std::string_view::npos) {
      EXPECT_EQ(r.error().kind, K::Syntax);
      continue;
    }
    // Every bad value shares this kind and message; what exactly was wrong is found only in the
    // cause.
    EXPECT_EQ(r.error().kind, K::ArgValue) << s << " -> " << r.error().debug_string();
    EXPECT_EQ(r.error().message(), "Invalid argument value.");
    EXPECT_TRUE(r.error().cause().has_value());
  }
  // The smallest i32 is still accepted, while 2147483648 in the list above is one more than the
  // largest.
  EXPECT_EQ(ok("substring($A, startChar=-2147483648)").get_if<Substring<std::string>>()->start_char, INT32_MIN);

  // Here `by` is present, so the parser gets as far as compiling the regex, unlike the
  // `replace=()` row of ErrorsTable.
  auto re = parse_trans_string("replace($A, replace='(', by=x)");
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().kind, K::Regex);
  EXPECT_EQ(re.error().message(), "Invalid regex.");
  EXPECT_FALSE(re.error().cause()->empty());
}

}  // namespace
}  // namespace pelnar::rules
