// Embedded-language regions of the four host languages.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/injection.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {

using Regions = std::vector<std::pair<std::string, std::string>>;  // (language, region text)

// Parses the text as the host language and turns each injected region into a (language, text)
// pair, in the order extract_injections gives them. The text is cut out of the source by the
// region's byte offsets and stored as its own string, so the result stays usable after the parsed
// tree is gone.
Regions regions_of(std::string_view src, SupportLang host) {
  Root root = testing::parse(src, host);
  Regions out;
  for (const InjectionRegion& r : extract_injections(host, root.root())) {
    // These cases expect one range per region; a different count is recorded as a failure, and
    // only the first range's text is compared.
    EXPECT_EQ(r.ranges.size(), 1u);
    const TSRange& range = r.ranges.front();
    out.emplace_back(r.lang, root.src().substr(range.start_byte, range.end_byte - range.start_byte));
  }
  return out;
}

// The expected list is compared as a vector, so the order of regions counts as well as their
// content. An empty list states that the host yields no region at all.
struct Case {
  const char* what;
  SupportLang host;
  const char* src;
  Regions expected;
};

TEST(Injection, RegionsPerHost) {
  // Region text is the exact source slice, whitespace included. In the first astro case it begins
  // with the newline after the opening fence and stops before the newline ahead of the closing
  // one, giving "\nconst title = 'x';".
  const Case cases[] = {
      {"html: scripts before styles whatever the document order", SupportLang::Html,
       "<style lang=\"scss\">a{}</style><script>let x=1;</script>",
       {{"js", "let x=1;"}, {"scss", "a{}"}}},
      {"html: lang attribute, LANG ignored, type before lang", SupportLang::Html,
       "<script lang=\"ts\">a</script><script LANG=\"ts\">b</script>"
       "<script type=\"module\" lang=\"tsx\">c</script>",
       {{"ts", "a"}, {"js", "b"}, {"tsx", "c"}}},
      {"html: value as written", SupportLang::Html, "<script lang='typescript'>a</script>",
       {{"typescript", "a"}}},
      {"html: an empty lang value falls back to the default", SupportLang::Html,
       "<script lang=\"\">a</script><style lang=''>b</style>", {{"js", "a"}, {"css", "b"}}},
      {"html: empty script has no region", SupportLang::Html, "<script></script><style>p{}</style>",
       {{"css", "p{}"}}},
      {"html: two scripts are two regions", SupportLang::Html,
       "<div><script>a</script></div><script>b</script>", {{"js", "a"}, {"js", "b"}}},
      {"vue", SupportLang::Vue,
       "<template><p>{{ x }}</p></template>\n<script setup lang=\"ts\">const x = 1</script>\n"
       "<style scoped>p { color: red }</style>\n",
       {{"ts", "const x = 1"}, {"css", "p { color: red }"}}},
      {"svelte", SupportLang::Svelte,
       "<script>let n = 0;</script>\n<button>{n}</button>\n<style lang=\"scss\">b{}</style>\n",
       {{"js", "let n = 0;"}, {"scss", "b{}"}}},
      {"astro: front matter block first, then scripts, then styles", SupportLang::Astro,
       "---\nconst title = 'x';\n---\n<style>h1{}</style>\n<h1>{title}</h1>\n<script>go()</script>\n",
       {{"ts", "\nconst title = 'x';"}, {"js", "go()"}, {"css", "h1{}"}}},
      {"astro: without front matter, lang attribute read", SupportLang::Astro,
       "<div><script lang=\"ts\">let a: number = 1</script></div>\n<style lang=\"scss\">p{}</style>\n",
       {{"ts", "let a: number = 1"}, {"scss", "p{}"}}},
      {"svelte: empty script has no region", SupportLang::Svelte, "<script></script><style>a{}</style>",
       {{"css", "a{}"}}},
      {"markdown is not a host", SupportLang::Markdown, "# t\n\n<script>x</script>\n", {}},
      {"javascript is not a host", SupportLang::JavaScript, "let a = '<script>x</script>';", {}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, including one raised inside regions_of.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(regions_of(c.src, c.host), c.expected);
  }
}

// Rows and columns count from zero and the end is exclusive. The script sits on row 1 after two
// spaces, and its opening tag takes eight characters, so the content starts at column 10; "x()" is
// three long, so it ends at 13.
TEST(Injection, RangesCarryPoints) {
  Root root = testing::parse("<p>\n  <script>x()</script>\n</p>", SupportLang::Html);
  auto regions = extract_injections(SupportLang::Html, root.root());
  // Stops the test here on a wrong count, since the next line indexes the first region.
  ASSERT_EQ(regions.size(), 1u);
  const TSRange& r = regions[0].ranges[0];
  EXPECT_EQ(r.start_point.row, 1u);
  EXPECT_EQ(r.start_point.column, 10u);
  EXPECT_EQ(r.end_point.row, 1u);
  EXPECT_EQ(r.end_point.column, 13u);
}

// The value comes back as written, even for a language such as "coffee", and an earlier type
// attribute does not hide it. A lang attribute without a value gives nullopt.
TEST(Injection, FindLang) {
  Root root = testing::parse("<script type=\"x\" lang=\"coffee\">a</script><script lang>b</script>", SupportLang::Html);
  auto first = testing::first_of_kind(root, "script_element");
  ASSERT_TRUE(first);
  EXPECT_EQ(find_lang(SupportLang::Html, *first), "coffee");
  // The two scripts are written with nothing between them, so the next sibling is the second
  // script.
  auto second = first->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(find_lang(SupportLang::Html, *second), std::nullopt);
}

}  // namespace
}  // namespace pelnar::core
