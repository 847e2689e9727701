/*
 * Checks the parser that splits a query of quoted phrases joined by AND, and the text shown when
 * such a query finds nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "search/phrases.h"

namespace pelnar::search {
namespace {

using Phrases = std::optional<std::vector<std::string>>;

// The whole query must fit the form or the result is nullopt: at least two phrases, an upper-case
// AND with white space on both sides, and nothing left over. Phrases are trimmed, and one that is
// then empty rejects the query.
TEST(SearchPhrases, ParserTable) {
  struct Case {
    std::string query;
    Phrases want;
  } cases[] = {
      {"\"open file\" AND \"read\"", std::vector<std::string>{"open file", "read"}},
      {"  \"a\"\tAND\n\" b c \"  AND \"d\" ", std::vector<std::string>{"a", "b c", "d"}},
      // U+3000 and U+00A0 are white space too.
      {"\"a\"\u3000AND\u00a0\"b\"", std::vector<std::string>{"a", "b"}},
      {"\"only one\"", std::nullopt},
      {"\"a\" and \"b\"", std::nullopt},
      {"\"a\" AND\"b\"", std::nullopt},
      {"\"a\"AND \"b\"", std::nullopt},
      {"\"a\" \"b\"", std::nullopt},
      {"\"a\" AND \"\"", std::nullopt},
      {"\"a\" AND \"   \"", std::nullopt},
      {"\"a\" AND \"b", std::nullopt},
      {"\"a\" AND \"b\" AND", std::nullopt},
      {"\"a\" AND \"b\" x", std::nullopt},
      {"\"a\" ANDY \"b\"", std::nullopt},
      {"x \"a\" AND \"b\"", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_and_phrases(c.query), c.want) << c.query;
}

TEST(SearchPhrases, ManyPhrasesParse) {
  for (size_t n : {size_t{64}, size_t{65}}) {
    std::string q;
    // For n = 2 this builds "p0" AND "p1", quotes included.
    for (size_t i = 0; i < n; ++i) q += (i ? " AND \"p" : "\"p") + std::to_string(i) + "\"";
    auto got = parse_and_phrases(q);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), n);
    EXPECT_EQ(got->back(), "p" + std::to_string(n - 1));
  }
}

// The row with a NUL passes its length, 9, because a plain literal would end at that byte.
// Printable letters beyond ASCII stay as they are.
TEST(SearchPhrases, NoResultsLineEscapes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {std::string("l\nc\rt\tz\0!", 9), "\"l\\nc\\rt\\tz\\0!\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"soft\u00adhyphen", "\"soft\\u{ad}hyphen\""},
      {"nb\u00a0sp", "\"nb\\u{a0}sp\""},
      {"line\u2028sep", "\"line\\u{2028}sep\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_escaped(c.text), c.want) << c.want;

  // The phrase index counts from 0 but is printed from 1, so 1 becomes "2/2".
  EXPECT_EQ(no_results_line(1, {"open", "x\"y"}, {12, 0}, 50),
            "(no results: phrase 2/2 \"x\\\"y\" eliminated all candidates; per-phrase pools: 12, 0 "
            "at depth 50)\n");
}

}  // namespace
}  // namespace pelnar::search
