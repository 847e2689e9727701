// The regular-expression engine behind regex rules and replace transforms:
// its classes and word boundaries follow Unicode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/kind_matcher.h"
#include "core/regex.h"
#include "rules/transform/transform_text.h"

namespace pelnar::core {
namespace {

struct MatchRow {
  const char* pattern;
  const char* text;
  bool want;
};

TEST(CoreRegex, UnicodeClassesAndBoundaries) {
  const MatchRow rows[] = {
      // \w and \W: letters of every script, marks, digits, connectors.
      {R"(^\w+$)", "日本", true},
      {R"(^\w+$)", "café", true},
      {R"(^\w+$)", "nai\xCC\x88ve_x1", true},  // combining diaeresis
      {R"(^\w+$)", "Ωμέγα", true},
      {R"(^\W+$)", "日本", false},
      {R"(^\W+$)", "—… ", true},
      // \d and \D: every decimal digit.
      {R"(^\d+$)", "٣٤٥", true},  // Arabic-Indic
      {R"(^\d+$)", "१२३", true},  // Devanagari
      {R"(^\D+$)", "٣", false},
      // \s and \S: Unicode white space.
      {"^\\s+$", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", true},  // U+3000, U+00A0, U+2028
      {R"(\S)", "\xE2\x80\x83", false},                    // U+2003
      // The same classes inside brackets, plain and negated.
      {R"(^[\w-]+$)", "日本-語", true},
      {R"(^[^\w]+$)", "日", false},
      {R"(^[\W\d]+$)", "—٣", true},
      {R"(^[\s\d]+$)", "\xE3\x80\x80٣", true},
      {R"(^[^\D]+$)", "٣", true},
      {R"(^[^\S]+$)", "\xE3\x80\x80", true},
      // \b and \B between non-ASCII word characters.
      {R"(\b日本\b)", "日本 語", true},
      {R"(\b本)", "日本", false},
      {R"(\B本)", "日本", true},
      {R"(\Bé)", "café", true},
      {R"(é\b)", "café!", true},
      {R"(\bcafé\b)", "xcafé", false},
      {R"(\bΩ)", "αΩ", false},
  };
  for (const MatchRow& r : rows) {
    auto re = Regex::compile(r.pattern);
    ASSERT_TRUE(re.ok()) << r.pattern << ": " << re.error();
    EXPECT_EQ((*re)->is_match(r.text), r.want) << r.pattern << " on " << r.text;
  }
}

TEST(CoreRegex, ReplaceUsesTheSameClasses) {
  struct Row {
    const char* pattern;
    const char* by;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {R"(\w+)", "<$0>", "日本 café ٣٤", "<日本> <café> <٣٤>"},
      {R"(\d)", "#", "a٣b१", "a#b#"},
      {R"(\b)", "|", "日本 語", "|日本| |語|"},
      {R"(\s+)", "_", "a\xE3\x80\x80\xC2\xA0" "b", "a_b"},
      {R"((?P<w>\w+)\W+(?P<v>\w+))", "$v $w", "東京—大阪", "大阪 東京"},
  };
  for (const Row& r : rows) {
    auto re = Regex::compile(r.pattern);
    ASSERT_TRUE(re.ok()) << r.pattern;
    EXPECT_EQ(rules::replace_all(**re, r.by, r.text), r.want) << r.pattern;
  }
}

TEST(CoreRegex, CompileErrorsExplainThemselves) {
  auto bad = Regex::compile("(");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("unclosed group"), std::string::npos) << bad.error();
  auto matcher = RegexMatcher::try_new("[z-a]");
  ASSERT_FALSE(matcher.ok());
  EXPECT_EQ(matcher.error().message(), "Parsing text matcher fails.");
  EXPECT_FALSE(matcher.error().engine_error.empty());
}

TEST(CoreRegex, GroupsAndSearchFromAnOffset) {
  auto re = Regex::compile(R"((?P<a>\d)(x)?)");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ((*re)->group_count(), 3u);
  EXPECT_EQ((*re)->group_index("a"), std::optional<size_t>(1));
  EXPECT_FALSE((*re)->group_index("b"));
  std::vector<std::optional<RegexSpan>> groups;
  ASSERT_TRUE((*re)->find_at("1 2x", 1, groups));
  ASSERT_TRUE(groups[0] && groups[1] && groups[2]);
  EXPECT_EQ(groups[0]->start, 2u);
  EXPECT_EQ(groups[0]->end, 4u);
  ASSERT_TRUE((*re)->find_at("1 2x", 0, groups));
  EXPECT_FALSE(groups[2]);  // took no part
  // The text before the start still counts for \b.
  auto word = Regex::compile(R"(\bb)");
  ASSERT_TRUE(word.ok());
  EXPECT_FALSE((*word)->find_at("ab", 1, groups));
  // A boundary right after a non-ASCII word character, searched from there.
  auto boundary = Regex::compile(R"(\b)");
  ASSERT_TRUE(boundary.ok());
  ASSERT_TRUE((*boundary)->find_at("語", 3, groups));
  EXPECT_EQ(groups[0]->start, 3u);
}

// Expressions of literal text, or of a group of literal alternatives, are
// decided without the engine; each must answer as the engine's own search
// does, and forms that only look literal must still go to the engine.
TEST(CoreRegex, LiteralExpressionsAnswerAsTheEngine) {
  const char* patterns[] = {"^async$", "^_", "^pub", "^(private|protected)$", "^(private|protected)", "(?:get|set)",
                            "public", "^$", "^", "$", "", "_$", "^(|a)$", "^a|b$", "^a.b$", "^(a)(b)$", "(?i)^abc$",
                            "^\\$", "^a b$", "^(get|post|put|delete)$", "^/", "^A$", "^(on|once)$", "^x$"};
  const char* texts[] = {"async", "async ", " async", "Async", "_x", "x_", "_", "", "pub fn", "pu", "private",
                         "protected", "privateX", "getter", "a_set", "publicly", "a", "b", "ab", "aab", "a.b",
                         "axb", "abc", "ABC", "$", "a b", "post", "/path", "p/", "A", "a\nA", "x\n", "on",
                         "\xFFasync", "async\xFF", "x"};
  for (const char* p : patterns) {
    auto re = Regex::compile(p);
    ASSERT_TRUE(re.ok()) << p;
    std::vector<std::optional<RegexSpan>> groups;
    for (const char* t : texts)
      EXPECT_EQ(re.value()->is_match(t), re.value()->find_at(t, 0, groups)) << p << " on '" << t << "'";
  }
}

// An expression ending in the rest of the text (`[\s\S]*$`, as signature
// templates cut a body off) is searched by the part before that tail: each
// must find what the engine finds for the same expression wrapped in a
// group (which it searches whole), groups included, from every offset.
TEST(CoreRegex, RestOfTextTailsAnswerAsTheEngine) {
  const char* patterns[] = {
      R"(^((?:[^{(]|\((?:[^()]|\([^()]*\))*\))*?)\s*\{[\s\S]*$)",
      R"(\n[\s\S]*$)",
      R"(\s*\{[\s\S]*$)",
      R"([\s\S]*$)",
      R"(x?[\S\s]*$)",
      R"((?P<w>\w+)\s*=[\s\S]*$)",
      R"(a|b[\s\S]*$)",        // the tail is one alternative's only
      R"((a|b)c[\s\S]*$)",
      R"(a\[\s\S]*$)",         // no class: an escaped bracket
      R"([\]\[][\s\S]*$)",      // a class holding ']' and '['
      R"([[:alpha:]]+[\s\S]*$)",
      R"((?m)b[\s\S]*$)",      // `$` at every line end
      R"(\b[\s\S]*$)",
      R"(é[\s\S]*$)",
  };
  const char* texts[] = {"",          "a",         "b",          "void f(int a) { body; }", "ac\nbc\nx",
                         "class C\n{ }", "k = v\nw",  "a[x b",     "]a ]b",                    "é\xFF tail",
                         "x\xFF\nb",  "line\nline\n", "f((a)(b)) {", "one two"};
  for (const char* p : patterns) {
    auto re = Regex::compile(p);
    auto whole = Regex::compile(std::string("(?:") + p + ")");
    ASSERT_TRUE(re.ok() && whole.ok()) << p;
    std::vector<std::optional<RegexSpan>> got, want;
    for (std::string_view t : texts) {
      for (size_t from = 0; from <= t.size(); ++from) {
        const bool found = re.value()->find_at(t, from, got);
        ASSERT_EQ(found, whole.value()->find_at(t, from, want)) << p << " on '" << t << "' from " << from;
        if (!found) continue;
        ASSERT_EQ(got.size(), want.size());
        for (size_t g = 0; g < got.size(); ++g) {
          ASSERT_EQ(got[g].has_value(), want[g].has_value()) << p << " group " << g << " on '" << t << "'";
          if (!got[g]) continue;
          EXPECT_EQ(got[g]->start, want[g]->start) << p << " group " << g << " on '" << t << "' from " << from;
          EXPECT_EQ(got[g]->end, want[g]->end) << p << " group " << g << " on '" << t << "' from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelnar::core
