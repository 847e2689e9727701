/*
 * Parses one JavaScript call and finds it with an ellipsis pattern, covering the path from source
 * text to match.
 */
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

TEST(CoreSmoke, ParsesAndMatches) {
  Root root = parse("foo(a, b)", SupportLang::JavaScript);
  Pattern p = pattern("foo($$$ARGS)", SupportLang::JavaScript);
  auto m = root.root().find(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->node.kind(), "call_expression");
}

}  // namespace
}  // namespace pelnar::core
