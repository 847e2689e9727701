/*
 * Checks the text functions behind the transforms on plain strings, with no YAML and no syntax
 * tree. substring_chars cuts by character position, replace_all expands group references in the
 * replacement, and both turn ill-formed bytes into U+FFFD. The last test pins the wording of
 * transform errors and which of them carry a cause.
 */
#include <gtest/gtest.h>


#include "rules/transform/transform_error.h"
#include "rules/transform/transform_text.h"

namespace pelnar::rules {
namespace {

TEST(TransformText, SubstringTable) {
  struct Row {
    const char* text;
    std::optional<int32_t> start, end;
    const char* want;
  };
  // Positions count characters and the end is exclusive. In `abcdef` a start of -3 becomes 3 and
  // an end of -1 becomes 5; -10 is raised to 0 and 100 lowered to 6. A start at or past the end
  // gives an empty text. The two-byte é counts as one character.
  const Row rows[] = {
      {"abcdef", -3, std::nullopt, "def"},
      {"abcdef", std::nullopt, -1, "abcde"},
      {"abcdef", 10, std::nullopt, ""},
      {"abcdef", 4, 2, ""},
      {"abcdef", -10, std::nullopt, "abcdef"},
      {"abcdef", std::nullopt, std::nullopt, "abcdef"},
      {"abcdef", 2, 2, ""},
      {"abcdef", 0, 100, "abcdef"},
      {"h\xC3\xA9llo", 1, 3, "\xC3\xA9l"},
      {"\xF0\x9F\x98\x80x\xE2\x82\xAC", -2, std::nullopt, "x\xE2\x82\xAC"},
      {"", std::nullopt, std::nullopt, ""},
      {"abc", INT32_MIN, INT32_MAX, "abc"},
      // Ill-formed bytes count as one U+FFFD per maximal subpart.
      {"a\xE2\x82" "b\xF0", 1, std::nullopt, "\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xF0", -1, std::nullopt, "\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) EXPECT_EQ(substring_chars(r.text, r.start, r.end), r.want) << r.text;
}

TEST(TransformText, ReplaceTable) {
  struct Row {
    const char* re;
    const char* by;
    const char* text;
    const char* want;
  };
  // A name without braces runs as far as it can, so `$1x` asks for group `1x` while `${1}x` is
  // group 1 and an x. `$$` writes one dollar, twice in `foo`. `a*` on `baaa` matches empty before
  // `b` and then `aaa`, with no further empty match right behind it.
  const Row rows[] = {
      {"o", "0", "foo", "f00"},
      {"o", "$$", "foo", "f$$"},
      {"(o)", "${1}x", "fo", "fox"},
      {"(o)", "[$2]", "fo", "f[]"},
      {"(o)", "$1x", "fo", "f"},            // group named "1x" does not exist
      {"(?P<v>o)", "<$v>", "foo", "f<o><o>"},
      {"(?P<v>o)", "${v}_", "fo", "fo_"},
      {"(a)|(b)", "[$1$2]", "ab", "[a][b]"},  // a group that did not take part is empty
      {"o", "$", "fo", "f$"},
      {"o", "a$-b", "fo", "fa$-b"},
      {"o", "${1", "fo", "f${1"},
      {"o", "$0$0", "fo", "foo"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"a*", "-", "baaa", "-b-"},
      {"", "-", "\xC3\xA9", "-\xC3\xA9-"},
      {"^", ">", "ab", ">ab"},
      {"z", "y", "abc", "abc"},
      {"", "-", "a\xFF", "-a-\xEF\xBF\xBD-"},
  };
  for (const auto& r : rows) {
    auto re = core::Regex::compile(r.re);
    ASSERT_TRUE(re.ok()) << r.re;
    EXPECT_EQ(replace_all(**re, r.by, r.text), r.want) << r.re << " / " << r.by << " / " << r.text;
  }
}

TEST(TransformText, ErrorMessages) {
  EXPECT_EQ(TransformError::from_parse(ParseTransError::syntax("x")).message(), "Cannot parse transform string.");
  EXPECT_EQ(TransformError::cyclic("A").message(), "`A` has a cyclic dependency.");
  EXPECT_EQ(TransformError::already_defined("A").message(), "Transform var `A` has already defined.");
  EXPECT_EQ(TransformError::malformed_var("$a").message(), "source `$a` should be $-prefixed.");
  EXPECT_EQ(TransformError::malformed_var("A").debug_string(), "MalformedVar(A)");
  auto p = TransformError::from_parse(ParseTransError::arg_value("bad"));
  ASSERT_NE(p.cause(), nullptr);
  EXPECT_EQ(p.cause()->message(), "Invalid argument value.");
  // A cyclic dependency arises among the transforms themselves, so there is no underlying error
  // and the cause is null.
  EXPECT_EQ(TransformError::cyclic("A").cause(), nullptr);
}

}  // namespace
}  // namespace pelnar::rules
