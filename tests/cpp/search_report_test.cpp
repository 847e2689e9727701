/*
 * Checks what a search over a small saved graph returns, both for ordinary queries and for quoted
 * phrases joined by AND. Most tests save a graph into a scratch directory, open it with
 * open_searcher, and then compare two views of the same search: report for the structured hits,
 * rendered for the printed lines. The last test goes through cached_searcher instead and edits the
 * index's files between calls, so its steps depend on their order. It also changes PELNAR_HOME,
 * which the whole process shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "search/phrases.h"
#include "search/report.h"
#include "search_test_util.h"
#include "test_util.h"

namespace pelnar::search {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;
using testing::save_graph;
using testing_util::ScratchDir;
using testing_util::write_text;

using testing::open_searcher;

// A failed search comes back as text starting with "error: ", so a comparison shows the message
// instead of dereferencing a result that holds no value.
std::string rendered(const Searcher& s, std::string_view q, uint64_t k, bool explain) {
  auto r = search_rendered_filtered(s, q, k, explain, SearchFilter{});
  return r.ok() ? *r : "error: " + r.error().message();
}

// Finite scores print with four decimals, so 1/60 = 0.01666... becomes 0.0167. NaN and the
// infinities have fixed spellings of their own.
TEST(SearchReport, ScoreText) {
  struct Case {
    float score;
    const char* want;
  } cases[] = {{1.0f / 60.0f, "0.0167"},
               {3.0f / 60.0f, "0.0500"},
               {0.0f, "0.0000"},
               {1.5f, "1.5000"},
               {std::numeric_limits<float>::quiet_NaN(), "NaN"},
               {std::numeric_limits<float>::infinity(), "inf"},
               {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(score_text(c.score), c.want) << c.want;
}

TEST(SearchReport, OrdinaryQueryLinesAndRecords) {
  ScratchDir dir;
  // The edge {1, 0} makes bar call foo. Its indexes count functions across the files, so file
  // nodes do not shift them.
  auto saved = save_graph(dir.path(), {{"src/a.py", {"foo", "bar"}}, {"src/b.py", {"foo_bar_baz"}}}, {{1, 0}});
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  const std::string foo = std::to_string(saved.functions[0]);
  std::string plain = rendered(*s, "foo", 5, false);
  // foo is first in three channels (name, vector and graph), and its score is 3/60 = 0.0500.
  EXPECT_TRUE(plain.starts_with("0.0500  foo [Function] src/a.py\n")) << plain;
  std::string explained = rendered(*s, "foo", 5, true);
  EXPECT_TRUE(explained.starts_with("0.0500  foo [Function] src/a.py  (id " + foo +
                                    "; name#1; vector#1; graph#1)\n"))
      << explained;
  // Explaining lengthens lines but must not add or remove one.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), std::count(explained.begin(), explained.end(), '\n'));

  auto rep = report(*s, "foo", 5, SearchFilter{});
  ASSERT_TRUE(rep.ok());
  EXPECT_FALSE(rep->multi);
  ASSERT_FALSE(rep->hits.empty());
  EXPECT_EQ(rep->hits[0].node.name, "foo");
  EXPECT_FLOAT_EQ(rep->hits[0].score, 3.0f / 60.0f);
  ASSERT_EQ(rep->hits[0].channels.size(), 3u);
  EXPECT_EQ(rep->hits[0].channels[2].channel, "graph");
  EXPECT_FALSE(rep->hits[0].channels[2].phrase);

  // A single quoted phrase is ordinary text.
  EXPECT_FALSE(report(*s, "\"foo\"", 5, SearchFilter{})->multi);
  // Filter errors end the search.
  SearchFilter bad;
  bad.kind = "Gadget";
  auto err = search_rendered_filtered(*s, "foo", 5, false, bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "unknown symbol kind 'Gadget'");
}

TEST(SearchReport, ConjunctionSurvivorsAndElimination) {
  ScratchDir dir;
  // "open" is a token of open_file and open_socket, "file" of open_file and read_file. Each pool
  // therefore holds two functions, and close_pipe is in neither.
  auto saved = save_graph(dir.path(), {{"src/x.py", {"open_file", "read_file", "open_socket"}},
                                       {"src/y.py", {"close_pipe"}}});
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  const uint64_t open_file = saved.functions[0];

  auto rep = report(*s, "\"open\" AND \"file\"", 10, SearchFilter{});
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  ASSERT_TRUE(rep->multi);
  EXPECT_FALSE(rep->multi->eliminated);
  EXPECT_EQ(rep->multi->phrases, (std::vector<std::string>{"open", "file"}));
  EXPECT_EQ(rep->multi->depth, s->graph.node_count());  // fewer nodes than 50: one rung
  // Only open_file holds a token of both phrases.
  ASSERT_EQ(rep->hits.size(), 1u);
  EXPECT_EQ(rep->hits[0].node.id, open_file);
  ASSERT_FALSE(rep->hits[0].channels.empty());
  // Records count phrases from 0, while the printed line counts them from 1, as p1 and p2.
  EXPECT_EQ(rep->hits[0].channels.front().phrase, std::optional<uint32_t>(0));
  EXPECT_EQ(rep->hits[0].channels.back().phrase, std::optional<uint32_t>(1));
  // Pools: the candidates holding each phrase's token.
  EXPECT_EQ(rep->multi->pools, (std::vector<uint64_t>{2, 2}));

  std::string line = rendered(*s, "\"open\" AND \"file\"", 10, true);
  EXPECT_TRUE(line.starts_with(score_text(rep->hits[0].score) + "  open_file [Function] src/x.py  (id " +
                               std::to_string(open_file) + "; p1:name#"))
      << line;
  EXPECT_NE(line.find("; p2:"), std::string::npos) << line;

  auto none = report(*s, "\"open\" AND \"zebra\"", 10, SearchFilter{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->hits.empty());
  // The record names the second phrase as index 1, and the message below prints it as 2/2.
  EXPECT_EQ(none->multi->eliminated, std::optional<uint64_t>(1));
  // The query holds a single backslash inside the phrase, and the message prints it doubled.
  EXPECT_EQ(rendered(*s, "\"open\" AND \"zeb\\ra\"", 10, false),
            "(no results: phrase 2/2 \"zeb\\\\ra\" eliminated all candidates; per-phrase pools: 2, 0 at "
            "depth " + std::to_string(s->graph.node_count()) + ")\n");
}

TEST(SearchReport, PhraseCountLimit) {
  ScratchDir dir;
  save_graph(dir.path(), {{"src/x.py", {"alpha", "beta"}}});
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  // Joins n copies of the quoted word: query(2) is "alpha" AND "alpha". Repeated phrases are not
  // merged, so 64 copies count as 64 phrases and one more goes over the limit.
  auto query = [](size_t n) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i ? " AND \"alpha" : "\"alpha") + std::string("\"");
    return q;
  };
  auto ok = report(*s, query(64), 3, SearchFilter{});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->multi->phrases.size(), 64u);
  EXPECT_EQ(ok->hits.size(), 1u);
  auto refused = search_rendered_filtered(*s, query(65), 3, false, SearchFilter{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kTooManyPhrases);
}

TEST(SearchReport, RungsDeepenOnlyWhenTooFewSurvive) {
  ScratchDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) names.push_back("item" + std::to_string(i));
  names.push_back("open_file");
  save_graph(dir.path(), {{"src/x.py", names}});
  auto s = open_searcher(dir.path());
  ASSERT_TRUE(s);
  // With 50 nodes or fewer the first rung would already cover the graph, and the two depths
  // compared below could not differ.
  ASSERT_GT(s->graph.node_count(), 50u);
  // With k = 1 the single survivor, open_file, is enough, so the search stops at the first rung of
  // 50. No name holds "zebra", so the second query goes on to the full node count.
  auto found = report(*s, "\"open\" AND \"file\"", 1, SearchFilter{});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->multi->depth, 50u);
  EXPECT_EQ(found->hits.size(), 1u);
  auto deeper = report(*s, "\"open\" AND \"zebra\"", 1, SearchFilter{});
  ASSERT_TRUE(deeper.ok());
  EXPECT_EQ(deeper->multi->depth, s->graph.node_count());
}

// Points PELNAR_HOME at a directory for one scope and puts the earlier state back, so that later
// tests in the process are not affected.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("PELNAR_HOME")) old_ = old;
    ::setenv("PELNAR_HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("PELNAR_HOME", old_->c_str(), 1);
    else ::unsetenv("PELNAR_HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SearchReport, CachedSearcherKeys) {
  ScratchDir home, index;
  // Declared after home, so it is destroyed first and the variable is restored while home still
  // exists.
  ScopedHome scoped(home.path());
  const std::string g1 = "gen/" + std::string(31, '0') + "1", g2 = "gen/" + std::string(31, '0') + "2";
  fs::create_directories(index.file(g1));
  fs::create_directories(index.file(g2));
  save_graph(index.file(g1), {{"src/a.py", {"foo"}}});
  save_graph(index.file(g2), {{"src/a.py", {"foo", "bar"}}});
  write_text(index.file("CURRENT"), g1 + "\n");

  auto a = cached_searcher(index.path());
  ASSERT_TRUE(a.ok());
  // Comparing pointers shows that the same Searcher object is handed out, not an equal one opened
  // again.
  EXPECT_EQ(cached_searcher(index.path())->get(), a->get());
  // The generation looked up directly shares the entry.
  EXPECT_EQ(cached_searcher(index.file(g1))->get(), a->get());
  EXPECT_EQ(*search_index_impl(index.path(), "foo", 3, false), rendered(**a, "foo", 3, false));

  // CURRENT still names g1 here, so a different searcher can only come from the encoder choice
  // being part of what identifies an entry.
  write_text(index.file("encoder.dir"), "off\n");
  auto off = cached_searcher(index.path());
  EXPECT_NE(off->get(), a->get());
  EXPECT_FALSE((*off)->encoder);

  write_text(index.file("CURRENT"), g2 + "\n");
  auto b = cached_searcher(index.path());
  EXPECT_NE(b->get(), off->get());
  // Three nodes are the file, foo and bar of g2; g1 would give two.
  EXPECT_EQ((*b)->graph.node_count(), 3u);

  // A failed open is not remembered.
  ScratchDir empty;
  // The same path fails first and must open once a graph has been saved there.
  EXPECT_FALSE(cached_searcher(empty.file("nothing")).ok());
  fs::create_directories(empty.file("nothing"));
  save_graph(empty.file("nothing"), {{"src/a.py", {"foo"}}});
  EXPECT_TRUE(cached_searcher(empty.file("nothing")).ok());
}

}  // namespace
}  // namespace pelnar::search
