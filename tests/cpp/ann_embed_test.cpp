#include <gtest/gtest.h>

#include <cmath>

#include "ann/embed.h"

namespace pelnar {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, IdentifierRules) {
  struct {
    std::string text;
    Tokens want;
  } cases[] = {
      {"", {}},
      {"___", {}},
      {"snake_case_name", {"snake", "case", "name"}},
      {"kebab-case", {"kebab", "case"}},
      {"src/main.go", {"src", "main", "go"}},
      {"getXMLParser", {"get", "xmlparser"}},
      {"XMLReader", {"xmlreader"}},
      {"parseJSON2XML", {"parse", "json2", "xml"}},
      {"Vec3D", {"vec3", "d"}},
      {"v2beta", {"v2beta"}},
      {"utf8", {"utf8"}},
      {"x86_64", {"x86", "64"}},
      {"\xC3\x84rger\xC3\x96l", {"\xC3\xA4rger", "\xC3\xB6l"}},
      // ΟΔΟΣ -> οδοσ, no final sigma.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
      // U+0130 + "stanbul" -> i U+0307 stanbul.
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},
      // 日本Tokyo: ideographs leave the flag false.
      {"\xE6\x97\xA5\xE6\x9C\xAC" "Tokyo", {"\xE6\x97\xA5\xE6\x9C\xAC" "tokyo"}},
      // x²Y: superscript two is numeric.
      {"x\xC2\xB2Y", {"x\xC2\xB2", "y"}},
      // cafe + U+0301: the combining accent ends the token.
      {"cafe\xCC\x81", {"cafe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ann::embed::tokenize(c.text), c.want) << c.text;
  const Tokens istanbul = ann::embed::tokenize("\xC4\xB0stanbul");
  ASSERT_EQ(istanbul.size(), 1u);
  EXPECT_EQ(istanbul[0].size(), 10u);  // nine characters, U+0307 taking two bytes
}

TEST(EmbedLexical, GoldenVectors) {
  ann::LexicalEmbedder lex{256};
  EXPECT_EQ(ann::embed::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  std::vector<float> v(256, 9.0f);
  lex.embed("a", v);
  for (size_t i = 0; i < 256; ++i) {
    if (i == 140 || i == 161) {
      EXPECT_EQ(v[i], 0.70710677f) << i;
    } else {
      EXPECT_EQ(v[i], 0.0f) << i;
    }
  }
  lex.embed("setFile", v);
  EXPECT_EQ(v[35], 0.0f);
  EXPECT_EQ(v[92], -0.70710677f);
  EXPECT_EQ(v[58], -0.70710677f);
  lex.embed("___", v);
  for (float x : v) EXPECT_EQ(x, 0.0f);
  // Parts never join into one token.
  std::vector<float> a(256), b(256);
  std::string_view parts[] = {"get", "Value"};
  lex.embed(parts, a);
  lex.embed("get Value", b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(lex.provenance(), (ann::ModelProvenance{"lexical-hash", "l2", 256, 2, false}));
}

}  // namespace
}  // namespace pelnar
