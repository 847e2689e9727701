// The conditional view: which lines count as conditional lines, what a view
// reads, and that the view's parses never cost the file its tree.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <string>
#include <vector>

#include "core/node.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "language/support_lang.h"
#include "outline/conditional_view.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

std::string read_ranges(std::string_view text, const std::vector<TSRange>& ranges) {
  std::string out;
  for (const TSRange& r : ranges) out.append(text.substr(r.start_byte, r.end_byte - r.start_byte));
  return out;
}

// Lines whose first token is a conditional directive, confirmed by the
// tree: one inside a comment or a string is text, a continuation belongs to
// its line, and C#'s `#region` is no conditional.
TEST(ConditionalView, LinesAreTheTreesDirectives) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {SupportLang::CSharp,
       "class A\n#if X\n  : B\n#endif\n{\n  /*\n#if Y\n  */\n  string s = @\"\n#else\n\";\n#region R\n#endregion\n}\n",
       {"#if X\n", "#endif\n"}},
      {SupportLang::C,
       "#if defined(A) && \\\n    defined(B)\nint a;\n#  else /* two\n lines */\nint b;\n#endif\n",
       {"#if defined(A) && \\\n    defined(B)\n", "#  else /* two\n lines */\n", "#endif\n"}},
      {SupportLang::Cpp, "int f() {\n  return 1;\n}\n  #ifdef X\nint g();\n  #endif", {"  #ifdef X\n", "  #endif"}},
      {SupportLang::Python, "#if X\nx = 1\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = core::Root::try_new(c.text, c.lang);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> got;
    for (const ConditionalLine& l : conditional_lines(c.lang, c.text, root.value().root().raw()))
      got.push_back(c.text.substr(l.start, l.end - l.start));
    EXPECT_EQ(got, c.lines);
  }
}

// A view reads the text without the lines; of a group it marks, only the
// longest branch (the first of equal ones), nested groups of the others
// left out with them.
TEST(ConditionalView, ViewsLeaveOutLinesAndLaterBranches) {
  const std::string text =
      "int a;\n#if X\nint b;\n#if Y\nint c;\n#else\nint d;\n#endif\n#elif Z\nint e;\n#else\nint f;\n#endif\n"
      "int g;\n#ifdef W\nint h;\n#else\nint i;";
  auto root = core::Root::try_new(text, SupportLang::C);
  ASSERT_TRUE(root.ok());
  const std::vector<ConditionalLine> lines = conditional_lines(SupportLang::C, text, root.value().root().raw());
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<ConditionalGroup> groups = conditional_groups(lines, static_cast<uint32_t>(text.size()));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(read_ranges(text, view_ranges(text, lines, groups, {})),
            "int a;\nint b;\nint c;\nint d;\nint e;\nint f;\nint g;\nint h;\nint i;");
  EXPECT_EQ(read_ranges(text, view_ranges(text, lines, groups, {true, false, true})),
            "int a;\nint b;\nint c;\nint d;\nint g;\nint h;\n");
  EXPECT_EQ(read_ranges(text, view_ranges(text, lines, groups, {false, true, false})),
            "int a;\nint b;\nint c;\nint e;\nint f;\nint g;\nint h;\nint i;");
  // The ranges' points are the text's rows and columns.
  const std::vector<TSRange> ranges = view_ranges(text, lines, groups, {});
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[1].start_byte, text.find("int b;"));
  EXPECT_EQ(ranges[1].start_point.row, 2u);
  EXPECT_EQ(ranges[1].start_point.column, 0u);
  // `#if !X #include "old.h" #else <the file> #endif` keeps the file.
  const std::string guarded = "#if !NEW_ABI\n# include \"old.h\"\n#else\nint a;\nint b;\nint c;\n#endif\n";
  auto guarded_root = core::Root::try_new(guarded, SupportLang::Cpp);
  ASSERT_TRUE(guarded_root.ok());
  const auto guarded_lines = conditional_lines(SupportLang::Cpp, guarded, guarded_root.value().root().raw());
  const auto guarded_groups = conditional_groups(guarded_lines, static_cast<uint32_t>(guarded.size()));
  EXPECT_EQ(read_ranges(guarded, view_ranges(guarded, guarded_lines, guarded_groups, {true})), "int a;\nint b;\nint c;\n");
}

// The view the extraction takes names the class after itself; a view that
// would pass the work the file's limit leaves is dropped and the file keeps
// its own tree, its parse never stopped.
TEST(ConditionalView, AViewOverTheWorkLeftIsDroppedNotTheFile) {
  const std::string text =
      "public abstract partial class JsonReader\n#if HAVE_ASYNC_DISPOSABLE\n    : IAsyncDisposable\n#endif\n{\n"
      "    public void Read() { }\n}\n";
  auto raw = core::Root::try_new(text, SupportLang::CSharp);
  ASSERT_TRUE(raw.ok());
  const uint64_t raw_work = core::last_parse_use().work;
  ASSERT_TRUE(ts_node_has_error(raw.value().root().raw()));
  {
    auto view = conditional_view(SupportLang::CSharp, raw.value());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->reads_part());
    EXPECT_EQ(error_count(view->root().raw()), 0u);
    EXPECT_EQ(view->src(), text);
  }
  {
    // Enough for the file's own parse, a few units to spare.
    core::ParseLimitScope scope({raw_work + 10, 0});
    auto again = core::Root::try_new(text, SupportLang::CSharp);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(conditional_view(SupportLang::CSharp, again.value()));
    EXPECT_EQ(scope.stopped(), core::ParseStop::None);
  }
  // A tree without errors is its own view.
  auto clean = core::Root::try_new("#if X\nclass A { }\n#endif\n", SupportLang::CSharp);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(conditional_view(SupportLang::CSharp, clean.value()));
}

}  // namespace
}  // namespace pelnar::outline
