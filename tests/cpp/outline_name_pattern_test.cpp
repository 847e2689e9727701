// The outline's name pattern: classes and boundaries follow Unicode, the
// search is unanchored over the name and then the signature, and a pattern
// that does not compile gives a clear error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/support_lang.h"
#include "outline_test_util.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

const char* kRules =
    "id: fn\nlanguage: Python\nrole: item\nsymbolType: function\n"
    "rule:\n  kind: function_definition\n  all:\n    - has: {field: name, pattern: $N}\n"
    "    - has: {field: parameters, pattern: $P}\n"
    "name: $N\nsignature: $N$P\n";

const char* kSource =
    "def \xE9\x96\xA2\xE6\x95\xB0():\n    pass\n"          // 関数
    "def f\xD9\xA1\xD9\xA2():\n    pass\n"                  // f١٢ (Arabic-Indic digits)
    "def caf\xC3\xA9(na\xC3\xAFve):\n    pass\n"            // café(naïve)
    "def plain(x):\n    pass\n";

const std::vector<std::string> kNames = {"\xE9\x96\xA2\xE6\x95\xB0", "f\xD9\xA1\xD9\xA2", "caf\xC3\xA9", "plain"};

// The names of kNames that appear as item names in the outline of kSource.
std::vector<std::string> kept(const std::string& pattern) {
  auto re = compile_name_pattern(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.error());
  if (!re) return {"<no pattern>"};
  OutlineExtractorOptions o;
  o.name_pattern = std::move(re).value();
  auto ex = compile_yaml(kRules, std::move(o));
  if (!ex) return {"<no rules>"};
  std::string dump = outline_of(*ex, parse(kSource, SupportLang::Python));
  std::vector<std::string> out;
  for (const auto& n : kNames)
    if (dump.find("\"" + n + "\"") != std::string::npos) out.push_back(n);
  return out;
}

TEST(OutlineNamePattern, UnicodeClassesAndSignatureFallback) {
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", kNames},                                    // the empty pattern keeps everything
      {"^\\w+$", kNames},                              // CJK, Arabic-Indic and accented letters are word characters
      {"\\d", {kNames[1]}},                            // Arabic-Indic digits are digits
      {"\\d\\d$", {kNames[1]}},
      {"\xC3\xA9\\b", {kNames[2]}},                    // a boundary after a non-ASCII letter, before "("
      {"\\b\xC3\xAF", {}},                             // no boundary inside "naïve"
      {"\\bna\xC3\xAFve\\b", {kNames[2]}},             // found only in the signature
      {"\\(x\\)", {kNames[3]}},                        // found only in the signature
      {"lai", {kNames[3]}},                            // unanchored: a match anywhere in the name
      {"^ain", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.pattern), c.names) << c.pattern;
}

TEST(OutlineNamePattern, InvalidPatternError) {
  for (const char* bad : {"(", "[z-a]", "\\p{NoSuchClass}"}) {
    auto re = compile_name_pattern(bad);
    ASSERT_FALSE(re.ok()) << bad;
    const std::string prefix = std::string("Invalid name pattern `") + bad + "`: ";
    EXPECT_EQ(re.error().rfind(prefix, 0), 0u) << re.error();
    EXPECT_GT(re.error().size(), prefix.size()) << re.error();
  }
}

}  // namespace
}  // namespace pelnar::outline
