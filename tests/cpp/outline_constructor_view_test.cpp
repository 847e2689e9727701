// The Kotlin constructor view: which spans it blanks (a primary constructor
// on a line after its class header, and nothing that only looks like one),
// and that the file's tree stands when no view is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/node.h"
#include "core/tree_sitter.h"
#include "language/support_lang.h"
#include "outline/constructor_view.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

std::vector<std::string> blanked(const std::string& text) {
  auto root = core::Root::try_new(text, SupportLang::Kotlin);
  EXPECT_TRUE(root.ok());
  std::vector<std::string> out;
  for (const core::TextSpan& s : split_constructor_spans(text, root->root().raw()))
    out.push_back(text.substr(s.start, s.end - s.start));
  return out;
}

TEST(OutlineConstructorView, BlanksWhatStandsBetweenHeaderAndParameters) {
  struct Case {
    const char* text;
    std::vector<std::string> spans;
  };
  const std::vector<Case> cases = {
      {"class W<T>\nconstructor(val x: T) {\n}\n", {"constructor"}},
      {"class W\n  @Inject internal constructor(x: Int)\n", {"@Inject internal constructor"}},
      {"value class U\n@PublishedApi\ninternal constructor(s: IntArray)\nclass V\n",
       {"@PublishedApi\ninternal constructor"}},
      {"class Q<in T : (Int) -> Unit> // c\n@field:A(\"(\") private constructor(t: T)\n",
       {"@field:A(\"(\") private constructor"}},
      // Read by the grammar: on the header's line, or a secondary
      // constructor in a body.
      {"class W internal constructor(x: Int) {\n}\n", {}},
      {"class W(x: Int) {\n  val y = 1\n  constructor() : this(1)\n}\n", {}},
      // No header: a class literal, a word of a comment or a string.
      {"val k = Foo::class\nconstructor(1)\n", {}},
      {"// a class C\nconstructor(1)\n", {}},
      {"val s = \"class C\"\nconstructor(1)\n", {}},
      // Not a constructor: a call on the next line, another word first.
      {"class W\nconstructorX(1)\n", {}},
      {"class W\nfun constructor(x: Int) = x\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(blanked(c.text), c.spans) << c.text;
}

TEST(OutlineConstructorView, TakenOnlyWhereItMends) {
  const auto lang = language::SgLang(SupportLang::Kotlin);
  // Mended: no error left, the class holds its body.
  const std::string split = "@A\nclass W<T>\ninternal constructor(x: T) {\n  fun f() = 1\n}\nclass V\n";
  auto raw = core::Root::try_new(split, lang);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(ts_node_has_error(raw->root().raw()));
  auto view = constructor_view(lang, *raw);
  ASSERT_TRUE(view);
  EXPECT_FALSE(ts_node_has_error(view->root().raw()));
  EXPECT_EQ(view->src(), split);
  // A file without the shape, or whose other errors the view does not
  // touch, keeps its own tree.
  for (const std::string text : {"class W {\n  fun f( = 1\n}\n", "class W\nconstructor(x: Int) {\n}\nfun g( = 1\n"}) {
    auto other = core::Root::try_new(text, lang);
    ASSERT_TRUE(other.ok());
    auto v = constructor_view(lang, *other);
    if (text.find("constructor") == std::string::npos) {
      EXPECT_FALSE(v) << text;
    } else {
      ASSERT_TRUE(v) << text;
      EXPECT_TRUE(ts_node_has_error(v->root().raw())) << "the other error stays: " << text;
    }
  }
  EXPECT_FALSE(constructor_view(language::SgLang(SupportLang::Java), *raw));
}

}  // namespace
}  // namespace pelnar::outline
