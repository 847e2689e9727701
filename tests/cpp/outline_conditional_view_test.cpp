// The conditional view: which lines count as conditional lines, what a view
// reads, what it costs, and that the view's parses never cost the file its
// tree.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "language/support_lang.h"
#include "outline/conditional_view.h"
#include "outline/extract.h"
#include "outline/extractor.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

// The text a view reads, its blanks left out.
std::string shown(std::string_view text, const std::vector<core::TextSpan>& masks) {
  std::string out;
  size_t pos = 0;
  for (const core::TextSpan& m : masks) {
    out.append(text.substr(pos, m.start - pos));
    pos = m.end;
  }
  out.append(text.substr(pos));
  return out;
}

size_t count_kind(TSNode node, std::string_view kind) {
  size_t n = std::string_view(ts_node_type(node)) == kind;
  for (uint32_t i = 0; i < ts_node_child_count(node); ++i) n += count_kind(ts_node_child(node, i), kind);
  return n;
}

// Lines whose first token is a conditional directive: one inside a
// comment or a string is text, a continuation belongs to its line (and a
// line continuing another is none), and C#'s `#region` is no conditional.
// The tree confirms them (also where the grammar reads an `#else` as an
// unknown directive), and the scan of a text without a tree finds the same.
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
      // An `#else` and `#endif` inside the body a branch opened.
      {SupportLang::C, "#ifdef W\nlong f(long x) {\n#else\nint f(int x) {\n#endif\n  return x;\n}\n",
       {"#ifdef W\n", "#else\n", "#endif\n"}},
      {SupportLang::C, "#define M(x) \\\n#if x\nconst char* s = \"/*\";\n#if A\nint a;\n#endif\n",
       {"#if A\n", "#endif\n"}},
      {SupportLang::Cpp, "auto s = R\"x(\n#if A\n)x\";\nint n = 1'000; /* a\n#if B\n*/\n#ifdef C\nint c;\n#endif\n",
       {"#ifdef C\n", "#endif\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = core::Root::try_new(c.text, c.lang);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> got;
    for (const ConditionalLine& l : conditional_lines(c.lang, c.text, root.value().root().raw()))
      got.push_back(c.text.substr(l.start, l.end - l.start));
    EXPECT_EQ(got, c.lines);
    std::vector<std::string> scanned;
    for (const ConditionalLine& l : conditional_lines(c.lang, c.text))
      scanned.push_back(c.text.substr(l.start, l.end - l.start));
    EXPECT_EQ(scanned, c.lines);
  }
}

// A view blanks the lines of the groups it marks; of a group read by one
// branch, every branch but the longest (the first of equal ones), nested
// groups of the others left out with them. A line no conditional opened is
// a group of its own.
TEST(ConditionalView, ViewsBlankLinesAndLaterBranches) {
  const std::string text =
      "int a;\n#if X\nint b;\n#if Y\nint c;\n#else\nint d;\n#endif\n#elif Z\nint e;\n#else\nint f;\n#endif\n"
      "int g;\n#ifdef W\nint h;\n#else\nint i;";
  auto root = core::Root::try_new(text, SupportLang::C);
  ASSERT_TRUE(root.ok());
  const std::vector<ConditionalLine> lines = conditional_lines(SupportLang::C, text, root.value().root().raw());
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<ConditionalGroup> groups = conditional_groups(lines, static_cast<uint32_t>(text.size()));
  ASSERT_EQ(groups.size(), 3u);
  const std::vector<bool> all(3, true);
  EXPECT_EQ(shown(text, view_masks(groups, all, {})),
            "int a;\nint b;\nint c;\nint d;\nint e;\nint f;\nint g;\nint h;\nint i;");
  EXPECT_EQ(shown(text, view_masks(groups, all, {true, false, true})),
            "int a;\nint b;\nint c;\nint d;\nint g;\nint h;\n");
  EXPECT_EQ(shown(text, view_masks(groups, all, {false, true, false})),
            "int a;\nint b;\nint c;\nint e;\nint f;\nint g;\nint h;\nint i;");
  // Only the marked groups' lines.
  EXPECT_EQ(shown(text, view_masks(groups, {false, true, false}, {})),
            "int a;\n#if X\nint b;\nint c;\nint d;\n#elif Z\nint e;\n#else\nint f;\n#endif\nint g;\n#ifdef W\nint h;\n"
            "#else\nint i;");
  // `#if !X #include "old.h" #else <the file> #endif` keeps the file.
  const std::string guarded = "#if !NEW_ABI\n# include \"old.h\"\n#else\nint a;\nint b;\nint c;\n#endif\n";
  auto guarded_root = core::Root::try_new(guarded, SupportLang::Cpp);
  ASSERT_TRUE(guarded_root.ok());
  const auto guarded_lines = conditional_lines(SupportLang::Cpp, guarded, guarded_root.value().root().raw());
  const auto guarded_groups = conditional_groups(guarded_lines, static_cast<uint32_t>(guarded.size()));
  EXPECT_EQ(shown(guarded, view_masks(guarded_groups, {}, {true})), "int a;\nint b;\nint c;\n");
  // A stray `#endif` and `#else`.
  const std::vector<ConditionalLine> stray = {{0, 7, ConditionalRole::Close}, {10, 16, ConditionalRole::Branch}};
  const std::vector<ConditionalGroup> alone = conditional_groups(stray, 20);
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[0], (ConditionalGroup{0, 7, {0}, {7}, 7}));
  EXPECT_EQ(alone[1], (ConditionalGroup{10, 16, {10}, {16}, 16}));
}

// One header a conditional splits among many functions whose conditionals
// the grammar reads: the view blanks that conditional alone, keeps the
// grammar's tree of the others, and its parse, made from the file's tree,
// costs a small part of the file's.
TEST(ConditionalView, AViewCostsWhatItsConditionalsDo) {
  std::string text = "int split(int a\n#ifdef WIDE\n    , int b\n#endif\n    ) {\n  return a;\n}\n";
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    text += "int f" + n + "(int x) {\n#ifdef DEBUG\n  x += " + n + ";\n#endif\n  return helper(x);\n}\n";
  }
  auto raw = core::Root::try_new(text, SupportLang::C);
  ASSERT_TRUE(raw.ok());
  const uint64_t raw_work = core::last_parse_use().work;
  ASSERT_TRUE(ts_node_has_error(raw.value().root().raw()));
  auto view = conditional_view(SupportLang::C, raw.value());
  ASSERT_TRUE(view);
  EXPECT_LT(core::last_parse_use().work, raw_work / 20);
  EXPECT_TRUE(view->reads_part());
  EXPECT_EQ(view->src(), text);
  EXPECT_EQ(error_count(view->root().raw()), 0u);
  EXPECT_EQ(count_kind(view->root().raw(), "preproc_ifdef"), 300u);
  EXPECT_EQ(count_kind(view->root().raw(), "function_definition"), 301u);
}

// A view is parsed under the file's limits in a scope of its own: one that
// runs out is dropped and the file keeps its own tree, its parse never
// stopped. A tree without errors is its own view.
TEST(ConditionalView, AViewThatRunsOutIsDroppedNotTheFile) {
  const std::string text =
      "public abstract partial class JsonReader\n#if HAVE_ASYNC_DISPOSABLE\n    : IAsyncDisposable\n#endif\n{\n"
      "    public void Read() { }\n}\n";
  auto raw = core::Root::try_new(text, SupportLang::CSharp);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(ts_node_has_error(raw.value().root().raw()));
  {
    auto view = conditional_view(SupportLang::CSharp, raw.value());
    ASSERT_TRUE(view);
    EXPECT_EQ(error_count(view->root().raw()), 0u);
  }
  {
    core::ParseLimitScope scope({1, 0});
    EXPECT_FALSE(conditional_view(SupportLang::CSharp, raw.value()));
    EXPECT_FALSE(conditional_view_of_text(SupportLang::CSharp, text));
    EXPECT_EQ(scope.stopped(), core::ParseStop::None);
  }
  auto clean = core::Root::try_new("#if X\nclass A { }\n#endif\n", SupportLang::CSharp);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(conditional_view(SupportLang::CSharp, clean.value()));
}

// The views spend what the file's own parse left of its limits: their
// parses and the scans around them, counted in work units, stay within it,
// and a reading that does not fit is dropped (the file keeps its own tree).
// A file's parse through the extraction spends at most its limit in all.
TEST(ConditionalView, TheViewsSpendWhatTheFilesParseLeft) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    text += "#ifdef WIDE\nstatic long s" + n + "(long a, long b)\n#else\nstatic int s" + n + "(int a)\n#endif\n{\n"
            "  return a;\n}\n";
  }
  auto raw = core::Root::try_new(text, SupportLang::C);
  ASSERT_TRUE(raw.ok());
  const uint64_t raw_work = core::last_parse_use().work;
  uint64_t before = core::thread_parse_work();
  auto view = conditional_view(SupportLang::C, raw.value(), ViewAllowance{});
  ASSERT_TRUE(view);
  EXPECT_EQ(error_count(view->root().raw()), 0u);
  const uint64_t view_work = core::thread_parse_work() - before;
  ASSERT_GT(view_work, 0u);
  // Less than the views take: none is read, and no more is spent.
  before = core::thread_parse_work();
  EXPECT_FALSE(conditional_view(SupportLang::C, raw.value(), ViewAllowance{view_work / 2, std::nullopt}));
  EXPECT_LE(core::thread_parse_work() - before, view_work / 2);
  EXPECT_FALSE(conditional_view(SupportLang::C, raw.value(), ViewAllowance{0, std::nullopt}));

  // Through the extraction under a limit between the file's own parse and
  // it with its views: the file keeps its tree, read within the limit.
  const uint64_t limit = raw_work + view_work / 2;
  core::ParseLimitScope scope({limit, 0});
  before = core::thread_parse_work();
  auto doc = parse_for_extraction(SupportLang::C, "a.c", text);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->reads_part());
  EXPECT_LE(core::thread_parse_work() - before, limit);
  EXPECT_EQ(scope.stopped(), core::ParseStop::None);
}

// Where no reading parses (another class's conditional opens a brace it
// never closes), the view that mends the header's errors and makes none is
// read: the class keeps its name. Where even that is not read (the file's
// own tree), the definition the tree names after the condition is left
// out, never named so.
TEST(ConditionalView, NoDefinitionIsNamedAfterADirectivesSymbol) {
  const std::string text =
      "namespace N\n{\n    public class Reader\n#if HAVE_ASYNC_DISPOSABLE\n        : System.IAsyncDisposable\n"
      "#endif\n    {\n        public void Read() { }\n    }\n\n    public class Reader2\n    {\n#if false\n"
      "        void Broken() {\n#endif\n        public void M() { }\n    }\n}\n";
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  auto raw = core::Root::try_new(text, SupportLang::CSharp);
  ASSERT_TRUE(raw.ok());
  auto view = conditional_view(SupportLang::CSharp, raw.value());
  ASSERT_TRUE(view);
  EXPECT_GT(error_count(view->root().raw()), 0u);
  EXPECT_LT(error_count(view->root().raw()), error_count(raw.value().root().raw()));
  auto names = [&](const core::Root& doc) {
    std::vector<std::string> out;
    auto parts = extract_parts(env.value(), SupportLang::CSharp, "a.cs", text, doc);
    EXPECT_TRUE(parts);
    if (!parts) return out;
    for (const OutlineItem& item : parts->items) out.emplace_back(item.entry.name.view());
    return out;
  };
  EXPECT_EQ(names(*view), (std::vector<std::string>{"N", "Reader", "Reader2"}));
  const std::vector<std::string> own = names(raw.value());
  EXPECT_EQ(std::count(own.begin(), own.end(), "HAVE_ASYNC_DISPOSABLE"), 0);
  EXPECT_EQ(std::count(own.begin(), own.end(), "Reader2"), 1);
}

}  // namespace
}  // namespace pelnar::outline
