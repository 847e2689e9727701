/*
 * Checks how identifiers are split into words and put into another case, and how whole texts
 * change case. A Delimiter takes one character and its byte length at a time and returns the byte
 * range of a word when that character ends one. split_words yields the words found this way, and
 * apply_case recases and joins them for camel, snake, kebab and pascal. Lower, upper and
 * capitalize skip the splitting and work on the full text. Malformed UTF-8 is replaced when text
 * is recased but not when it is only split.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/transform/transform_case.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

using Seps = std::optional<std::vector<Separator>>;

// Copies the words into owned strings so that they compare directly with a table row.
std::vector<std::string> words_of(std::string_view text, const Delimiter& d) {
  std::vector<std::string> out;
  for (auto w : split_words(text, d)) out.emplace_back(w);
  return out;
}

// In seps, nullopt selects the default separators, while an empty list turns splitting off, so
// "fooBar" stays one word. The words field holds the pieces with their letters unchanged; case is
// applied only in the fields after it.
struct WordCaseRow {
  const char* text;
  Seps seps;
  std::vector<std::string> words;
  // The first word is lower-cased whole and later words only get a capital first letter, keeping
  // the rest: XMLParser gives xmlParser, but foo_BAR_baz gives fooBARBaz.
  const char* camel;
  const char* snake;
  const char* kebab;
  // Each word keeps its letters after the first, so XML stays XML.
  const char* pascal;
};

// In a run of capitals the last one belongs to the next word if a lower-case letter follows:
// XMLParser splits into XML and Parser. A capital after a digit also waits for that letter, so
// version2Parser splits before P while a1B stays whole. Separators produce no empty words, hence
// "___" has none.
TEST(TransformCase, WordCasesTable) {
  using S = Separator;
  const std::vector<WordCaseRow> rows = {
      {"fooBar", std::nullopt, {"foo", "Bar"}, "fooBar", "foo_bar", "foo-bar", "FooBar"},
      {"XMLParser", std::nullopt, {"XML", "Parser"}, "xmlParser", "xml_parser", "xml-parser", "XMLParser"},
      {"IOStream", std::nullopt, {"IO", "Stream"}, "ioStream", "io_stream", "io-stream", "IOStream"},
      {"getJSONResponseCode", std::nullopt, {"get", "JSON", "Response", "Code"}, "getJSONResponseCode",
       "get_json_response_code", "get-json-response-code", "GetJSONResponseCode"},
      {"foo_bar-baz", std::nullopt, {"foo", "bar", "baz"}, "fooBarBaz", "foo_bar_baz", "foo-bar-baz", "FooBarBaz"},
      {"foo_BAR_baz", std::nullopt, {"foo", "BAR", "baz"}, "fooBARBaz", "foo_bar_baz", "foo-bar-baz", "FooBARBaz"},
      {"user_ID", std::nullopt, {"user", "ID"}, "userID", "user_id", "user-id", "UserID"},
      {"version2Parser", std::nullopt, {"version2", "Parser"}, "version2Parser", "version2_parser",
       "version2-parser", "Version2Parser"},
      {"fooBar1Baz", std::nullopt, {"foo", "Bar1", "Baz"}, "fooBar1Baz", "foo_bar1_baz", "foo-bar1-baz", "FooBar1Baz"},
      {"A1b", std::nullopt, {"A", "1b"}, "a1b", "a_1b", "a-1b", "A1b"},
      {"a1B", std::nullopt, {"a1B"}, "a1b", "a1b", "a1b", "A1B"},
      {"ABc", std::nullopt, {"A", "Bc"}, "aBc", "a_bc", "a-bc", "ABc"},
      {"__init__", std::nullopt, {"init"}, "init", "init", "init", "Init"},
      {"my.file/name x", std::nullopt, {"my", "file", "name", "x"}, "myFileNameX", "my_file_name_x",
       "my-file-name-x", "MyFileNameX"},
      {"___", std::nullopt, {}, "", "", "", ""},
      {"", std::nullopt, {}, "", "", "", ""},
      {"fooBar", std::vector<S>{}, {"fooBar"}, "foobar", "foobar", "foobar", "FooBar"},
      {"foo_barBaz", std::vector<S>{S::Underscore}, {"foo", "barBaz"}, "fooBarBaz", "foo_barbaz", "foo-barbaz",
       "FooBarBaz"},
      {"foo_barBaz", std::vector<S>{S::CaseChange}, {"foo_bar", "Baz"}, "foo_barBaz", "foo_bar_baz",
       "foo_bar-baz", "Foo_barBaz"},
      {"foo-bar_baz", std::vector<S>{S::Dash}, {"foo", "bar_baz"}, "fooBar_baz", "foo_bar_baz", "foo-bar_baz",
       "FooBar_baz"},
      // Listing a separator twice, or caseChange last, changes nothing.
      {"foo_barBaz", std::vector<S>{S::Underscore, S::Underscore, S::CaseChange}, {"foo", "bar", "Baz"},
       "fooBarBaz", "foo_bar_baz", "foo-bar-baz", "FooBarBaz"},
      {"fooBar", std::vector<S>{S::Underscore}, {"fooBar"}, "foobar", "foobar", "foobar", "FooBar"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // words_of needs a ready Delimiter, whereas apply_case takes the optional list itself; the two
    // must agree on what nullopt and an empty list mean.
    Delimiter d = r.seps ? Delimiter::from(*r.seps) : Delimiter::default_delimiter();
    EXPECT_EQ(words_of(r.text, d), r.words);
    EXPECT_EQ(apply_case(StringCase::CamelCase, r.text, r.seps), r.camel);
    EXPECT_EQ(apply_case(StringCase::SnakeCase, r.text, r.seps), r.snake);
    EXPECT_EQ(apply_case(StringCase::KebabCase, r.text, r.seps), r.kebab);
    EXPECT_EQ(apply_case(StringCase::PascalCase, r.text, r.seps), r.pascal);
  }
}

TEST(TransformCase, WholeTextCasesTable) {
  struct Row {
    const char* text;
    const char* lower;
    const char* upper;
    const char* cap;
  };
  // Upper-casing can lengthen text: ß becomes SS, also when it is only the first letter. The
  // literals are broken before "e" because a hex escape takes in every hex digit that follows, and
  // e is one.
  const Row rows[] = {
      {"fooBar", "foobar", "FOOBAR", "FooBar"},
      {"foo_bar-baz", "foo_bar-baz", "FOO_BAR-BAZ", "Foo_bar-baz"},
      {"__init__", "__init__", "__INIT__", "__init__"},
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE", "Stra\xC3\x9F" "e"},
      {"\xC3\x9Fx", "\xC3\x9Fx", "SSX", "SSx"},
      {"___", "___", "___", "___"},
      {"", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Separators never matter for the whole-text cases.
    for (Seps seps : {Seps{}, Seps{std::vector<Separator>{}}}) {
      EXPECT_EQ(apply_case(StringCase::LowerCase, r.text, seps), r.lower);
      EXPECT_EQ(apply_case(StringCase::UpperCase, r.text, seps), r.upper);
      EXPECT_EQ(apply_case(StringCase::Capitalize, r.text, seps), r.cap);
    }
  }
}

// Capital sigma has two lower-case forms, CF 82 at the end of a word and CF 83 elsewhere, so
// letters cannot be lower-cased one by one without looking at their neighbours.
TEST(TransformCase, FinalSigmaAndNonAscii) {
  // ΟΔΟΣ lower-cases with a final sigma at the end of the word only.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
  // snake_case lower-cases each word: the sigma ends its word.
  EXPECT_EQ(apply_case(StringCase::SnakeCase, "\xCE\x9F\xCE\xA3_x", std::nullopt), "\xCE\xBF\xCF\x82_x");
  // Upper-case letters outside ASCII start words: äÖl -> ä, Öl.
  EXPECT_EQ(apply_case(StringCase::SnakeCase, "\xC3\xA4\xC3\x96l", std::nullopt), "\xC3\xA4_\xC3\xB6l");
  // Capitalize of a word starting with ß in pascalCase lengthens it.
  EXPECT_EQ(apply_case(StringCase::PascalCase, "\xC3\x9F" "a_b", std::nullopt), "SSaB");
}

// The calls build on each other, as each one starts from the state and offsets the previous one
// left.
TEST(TransformCase, DelimiterStates) {
  Delimiter d = Delimiter::default_delimiter();
  EXPECT_EQ(d.state(), Delimiter::CaseState::Lower);
  EXPECT_EQ(Delimiter::from(std::vector<Separator>{}).state(), Delimiter::CaseState::Off);
  // "AB" then "c": the run's last capital moves into the next word.
  EXPECT_FALSE(d.delimit('A', 1).value().end);  // empty word [0,0)
  EXPECT_EQ(d.state(), Delimiter::CaseState::Single);
  EXPECT_FALSE(d.delimit('B', 1).has_value());
  EXPECT_EQ(d.state(), Delimiter::CaseState::Run);
  // Two bytes have been read, but the word ends at 1: "A" is done and "B" opens the word that c
  // continues.
  EXPECT_EQ(d.delimit('c', 1), (WordRange{0, 1}));
  EXPECT_EQ(d.state(), Delimiter::CaseState::Lower);
  // The separator at byte 3 closes "Bc" and belongs to no word, so both offsets move past it to 4.
  EXPECT_EQ(d.delimit('_', 1), (WordRange{1, 3}));
  EXPECT_EQ(d.left(), 4u);
  EXPECT_EQ(d.right(), 4u);
}

TEST(TransformCase, InvalidUtf8IsReadAsReplacementCharacters) {
  // One U+FFFD per maximal ill-formed subpart: E2 82 is one truncated
  // sequence, FF stands alone.
  EXPECT_EQ(utf8::to_valid("a\xE2\x82" "b\xFF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Three bytes of an unfinished four-byte sequence count as one error.
  EXPECT_EQ(utf8::to_valid("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // C0 can never begin a sequence and AF cannot stand alone, which makes two errors. Likewise ED
  // may not be followed by A0, so the surrogate below gives three.
  EXPECT_EQ(utf8::to_valid("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::to_valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(apply_case(StringCase::UpperCase, "a\xE2\x82z", std::nullopt), "A\xEF\xBF\xBDZ");
  // The helpers take any bytes under the same policy, a cut-short sequence
  // at the very end included.
  EXPECT_EQ(capitalize("\xF0"), "\xEF\xBF\xBD");
  EXPECT_EQ(capitalize("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_lower("A\xF0\x9F"), "a\xEF\xBF\xBD");
  // Word ranges are byte offsets into the original text, so the truncated sequence comes back
  // unchanged in the first word.
  std::vector<std::string> words = words_of("ab\xE2\x82_cD", Delimiter::default_delimiter());
  EXPECT_EQ(words, (std::vector<std::string>{"ab\xE2\x82", "c", "D"}));
}

TEST(TransformCase, NamesRoundTrip) {
  // The name tables are indexed by enum value, so an enum and its table must be kept in the same
  // order.
  for (size_t i = 0; i < kStringCaseNames.size(); ++i)
    EXPECT_EQ(string_case_from_name(kStringCaseNames[i]), static_cast<StringCase>(i));
  for (size_t i = 0; i < kSeparatorNames.size(); ++i)
    EXPECT_EQ(separator_from_name(kSeparatorNames[i]), static_cast<Separator>(i));
  // Names must match exactly, including case.
  EXPECT_FALSE(string_case_from_name("camelcase"));
  EXPECT_FALSE(separator_from_name("Dash"));
}

}  // namespace
}  // namespace pelnar::rules
