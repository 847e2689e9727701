/*
 * Checks how transforms read from YAML are compiled for a language and put into a usable order.
 * transform_map reads each entry, and compile_transform_map turns sources such as $B into
 * metavariables and sorts the result so that a transform follows the one it reads. Bad sources,
 * unreadable transform strings and cycles come back as errors. The last test calls compile_trans
 * and order_transforms directly to control the input order.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "rules/transform/transform_compile.h"
#include "rules/reader/yaml_document.h"
#include "rules/reader/rule_reader.h"
#include "rules_test_util.h"

namespace pelnar::rules {
namespace {

using core::MetaVariable;
using core::SupportLang;


TEST(TransformCompile, SourcesBecomeMetaVariables) {
  auto single = parse_meta_var("$A", kPy);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->kind, MetaVariable::Kind::Capture);
  EXPECT_EQ(single->name->view(), "A");
  auto multi = parse_meta_var("$$$ARGS", kPy);
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi->kind, MetaVariable::Kind::MultiCapture);
  EXPECT_EQ(multi->name->view(), "ARGS");

  // The whole source must be one metavariable: lower-case names, trailing text and the empty
  // string are refused, and the message quotes the source as written.
  for (const char* bad : {"A", "$a", "", "$A B", "convert($A"}) {
    auto r = parse_meta_var(bad, kPy);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, TransformError::Kind::MalformedVar);
    EXPECT_EQ(r.error().message(), "source `" + std::string(bad) + "` should be $-prefixed.");
  }
  // These are valid metavariables in a pattern but capture nothing under a name, so a transform
  // could not read them; they get their own error kind.
  for (const char* unnamed : {"$_", "$$$", "$_X", "$$$_"}) {
    auto r = parse_meta_var(unnamed, kPy);
    ASSERT_FALSE(r.ok()) << unnamed;
    EXPECT_EQ(r.error().kind, TransformError::Kind::UnnamedVar) << unnamed;
  }
}

std::unordered_map<std::string, Transformation> transform_map(std::string_view yaml) {
  auto v = read_yaml_value(yaml);
  EXPECT_TRUE(v.ok());
  // The map is unordered, so the order of the YAML lines is lost and the compiler has to derive
  // its own.
  std::unordered_map<std::string, Transformation> out;
  for (const auto& e : v->entries()) {
    auto t = read_transformation(e.value);
    EXPECT_TRUE(t.ok()) << e.key.text();
    out.emplace(e.key.text(), std::move(*t));
  }
  return out;
}

// The links are D to C to B. $A and $X are not keys of the map, so they impose no order and are no
// error.
TEST(TransformCompile, OrdersByDependency) {
  auto map = transform_map(R"(
C: substring($B, startChar=1)
B: convert($A, toCase=upperCase)
D: {replace: {source: $C, replace: x, by: y}}
E: substring($X,)
)");
  auto t = compile_transform_map(map, kPy);
  ASSERT_TRUE(t.ok()) << t.error().debug_string();
  std::vector<std::string> names;
  for (const auto& [name, trans] : *t) names.push_back(name);
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(names.size(), 4u);
  // Only linked pairs are compared; E may land anywhere.
  EXPECT_LT(pos("B"), pos("C"));
  EXPECT_LT(pos("C"), pos("D"));
  EXPECT_EQ(dependency_of((*t)[pos("D")].second), "C");
}

TEST(TransformCompile, Errors) {
  auto self = compile_transform_map(transform_map("A: substring($A,)"), kPy);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "`A` has a cyclic dependency.");
  // Just the kind is checked for the two-step cycle, as an unordered map does not settle whether A
  // or B is met first.
  auto pair = compile_transform_map(transform_map("A: substring($B,)\nB: substring($A,)"), kPy);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().kind, TransformError::Kind::Cyclic);
  auto parse = compile_transform_map(transform_map("A: substring $B"), kPy);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().message(), "Cannot parse transform string.");
  EXPECT_EQ(parse.error().cause()->kind, ParseTransError::Kind::Syntax);
  auto malformed = compile_transform_map(transform_map("A: {substring: {source: B}}"), kPy);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(), "source `B` should be $-prefixed.");
  auto unnamed = compile_transform_map(transform_map("A: convert($$$, toCase=lowerCase)"), kPy);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().kind, TransformError::Kind::UnnamedVar);
}

// Each V(i) reads V(i+1), so the items arrive in exactly the wrong order and must be reversed.
// V3999 reads $V4000, which is not in the list, and therefore comes first.
TEST(TransformCompile, LongChainsOrderWithoutRecursion) {
  std::vector<std::pair<std::string, CompiledTrans>> items;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    std::string src = "$V" + std::to_string(i + 1);
    auto t = compile_trans(Trans<std::string>(Substring<std::string>{src, std::nullopt, std::nullopt}), kPy);
    ASSERT_TRUE(t.ok());
    items.emplace_back("V" + std::to_string(i), std::move(*t));
  }
  auto ordered = order_transforms(std::move(items));
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->front().first, "V" + std::to_string(n - 1));
  EXPECT_EQ(ordered->back().first, "V0");
}

}  // namespace
}  // namespace pelnar::rules
