#include <gtest/gtest.h>

#include <vector>

#include "rules/transform/rewriter_splice.h"

namespace pelnar::rules {
namespace {

TEST(TransformSplice, SplicesAndJoins) {
  // Source "a, b, c" starting at byte 10 of its document.
  const std::string src = "a, b, c";
  std::vector<RewriteEdit> edits = {{10, 1, "A"}, {16, 1, "C"}};
  EXPECT_EQ(splice_edits(src, 10, edits, std::nullopt), "A, b, C");
  EXPECT_EQ(splice_edits(src, 10, edits, std::string(", ")), "A, C");
  // No edits: the text unchanged, or nothing when joined.
  EXPECT_EQ(splice_edits(src, 10, {}, std::nullopt), src);
  EXPECT_EQ(splice_edits(src, 10, {}, std::string("+")), "");
}

TEST(TransformSplice, NestedEditsAreDropped) {
  const std::string src = "f(g(x))";
  // The outer edit over the whole source, then an inner one inside it.
  std::vector<RewriteEdit> edits = {{0, 7, "OUT"}, {2, 4, "IN"}, {4, 1, "X"}};
  EXPECT_EQ(splice_edits(src, 0, edits, std::nullopt), "OUT");
  EXPECT_EQ(splice_edits(src, 0, edits, std::string(";")), "OUT");
  // Adjacent edits are both kept.
  std::vector<RewriteEdit> adjacent = {{0, 2, "1"}, {2, 2, "2"}};
  EXPECT_EQ(splice_edits(src, 0, adjacent, std::string("|")), "1|2");
}

TEST(TransformSplice, EditsOutsideTheSourceAreClipped) {
  const std::string src = "bc";  // bytes 1..3 of "abcd"
  // Widened over a sibling before and after the source.
  std::vector<RewriteEdit> before = {{0, 2, "X"}};
  EXPECT_EQ(splice_edits(src, 1, before, std::nullopt), "Xc");
  std::vector<RewriteEdit> after = {{2, 2, "Y"}};
  EXPECT_EQ(splice_edits(src, 1, after, std::nullopt), "bY");
  std::vector<RewriteEdit> both = {{0, 4, "Z"}};
  EXPECT_EQ(splice_edits(src, 1, both, std::nullopt), "Z");
  std::vector<RewriteEdit> huge = {{2, SIZE_MAX, "W"}};
  EXPECT_EQ(splice_edits(src, 1, huge, std::nullopt), "bW");
  // Entirely outside: dropped.
  std::vector<RewriteEdit> outside = {{10, 1, "Q"}};
  EXPECT_EQ(splice_edits(src, 1, outside, std::nullopt), "bc");
}

TEST(TransformSplice, InvalidUtf8BecomesReplacementCharacters) {
  // Splitting a multi-byte character leaves a maximal ill-formed subpart.
  const std::string src = "\xE2\x82\xAC";  // one character of 3 bytes
  std::vector<RewriteEdit> edits = {{0, 1, "x"}};
  EXPECT_EQ(splice_edits(src, 0, edits, std::nullopt), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelnar::rules
