/*
 * Checks the path from git history to weighted edges between files that change together. Log text
 * goes through count_pairs to raw pairs, which is the form the cache stores, and finalize turns
 * those into edges between listed source files. The early tests feed each step by hand, while the
 * later ones build real repositories and go through start, which yields a Pending that is skipped,
 * loaded from the cache or running git, and finish, which consumes it and returns the edges with
 * an optional notice. The commit limit comes from PELNAR_COCHANGE_COMMITS, state shared by the
 * whole process, so each test that depends on it sets or unsets it through a scoped guard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "index/driver/cochange.h"
#include "test_util.h"

namespace pelnar::index::cochange {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::read_text;
using testing_util::read_bytes;
using testing_util::write_text;

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace. That is why the printers stand between the two unnamed blocks; moved into one, they
// would be ignored and a failed comparison would no longer print the fields.
void PrintTo(const CochangeEdge& e, std::ostream* os) {
  *os << "{" << e.path_a << ", " << e.path_b << ", " << e.weight << "}";
}
void PrintTo(const RawPair& p, std::ostream* os) {
  *os << "{" << p.path_a << ", " << p.path_b << ", " << p.count << "}";
}

namespace {

// Sets or unsets an environment variable for one scope.
using testing_util::EnvGuard;

// A git repository in a scratch directory with a local identity.
class Repo {
 public:
  // root_ is computed from dir_, so dir_ has to stay declared first: members are initialised in
  // declaration order. canonical resolves symlinks, which matches the form in which git reports a
  // work tree's top level.
  Repo() : root_(fs::canonical(dir_.path()).string()) {}
  // Puts the repository in a subdirectory, so a test can choose an awkward directory name. The
  // directory must exist before canonical is called, as canonical fails on a missing path.
  explicit Repo(const std::string& sub) : root_() {
    fs::create_directories(fs::path(dir_.path()) / sub);
    root_ = fs::canonical(fs::path(dir_.path()) / sub).string();
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Must run before the first commit. The settings are local to the repository, so commits work on
  // a machine without a git identity and do not ask for a signing key when the user's own
  // configuration turns signing on.
  void init() {
    run({"init", "-q"});
    run({"config", "user.name", "Tester"});
    run({"config", "user.email", "tester@example.com"});
    run({"config", "commit.gpgsign", "false"});
  }
  // Commits new contents of `files` (paths below the repository).
  void commit(const std::vector<std::string>& files) {
    // The serial number goes into the contents, so a file committed again really differs. With
    // equal contents git would see no change and leave the file out of the commit's name list.
    ++serial_;
    for (const auto& f : files) {
      fs::create_directories(fs::path(path(f)).parent_path());
      write_text(path(f), "change " + std::to_string(serial_) + "\n");
    }
    // Stages the whole work tree and not just `files`, so an edit a test left uncommitted joins
    // the next commit. SubdirectoryRootWithCacheRoundTrip relies on this.
    run({"add", "-A"});
    run({"commit", "-q", "-m", "change " + std::to_string(serial_)});
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function; the
  // calling test records the failure but carries on.
  void run(const std::vector<std::string>& args) {
    auto r = git_output(root_, args);
    ASSERT_TRUE(r.ok()) << args[0] << ": " << r.error().text;
  }

 private:
  ScratchDir dir_;
  std::string root_;
  int serial_ = 0;
};

// Keeps the order given and joins each name to the root with a slash. Tests that take string views
// of these paths must keep the vector alive and unchanged while the views are in use.
std::vector<ingest::FileStat> file_list(const std::string& root,
                                        const std::vector<std::string>& rel) {
  std::vector<ingest::FileStat> out;
  for (const auto& r : rel) out.push_back(ingest::FileStat{root + "/" + r, 0, 0});
  return out;
}

// An optional single plus sign and digits are accepted. Blanks, suffixes, a minus sign and values
// too large for 64 bits give the default of 2000, while "0" is a value of its own that turns
// mining off.
TEST(CochangeSettings, CommitCountFromEnvironment) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  const Case cases[] = {{nullptr, 2000}, {"+50", 50},   {"50", 50},     {" 50", 2000},
                        {"50k", 2000},   {"-1", 2000},  {"0", 0},       {"", 2000},
                        {"+", 2000},     {"++5", 2000}, {"99999999999999999999", 2000}};
  for (const Case& c : cases) {
    // The guard lives for one iteration, so each case starts from the restored environment. A null
    // value unsets the variable, which differs from the empty string case even though both give
    // 2000.
    EnvGuard env("PELNAR_COCHANGE_COMMITS", c.value);
    EXPECT_EQ(commits_from_env(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(CochangeSettings, ShortReason) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Only the first line counts, trimmed of blanks and the carriage return. The "fatal: " prefix
  // goes only for the well-known message about a missing repository; the bad revision case keeps
  // it. A blank first line gives "git failed" even when a second line has text.
  const Case cases[] = {
      {"fatal: not a git repository (or any of the parent directories): .git\n", "not a git repository"},
      {"  fatal: bad revision 'x'\r\nmore text", "fatal: bad revision 'x'"},
      {"", "git failed"},
      {"   \nsecond line", "git failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_reason(c.text), c.want) << c.text;
}

// A commit's piece of git's "--format=%x01 --name-only" output.
std::string commit_piece(const std::vector<std::string>& files) {
  std::string s = "\x01\n";
  for (const auto& f : files) s += f + "\n";
  return s;
}

// Follows the counts from log text to edge weights: a pair needs two shared commits, and each one
// adds 20 up to a ceiling of 100.
TEST(CochangeCount, WeightsFollowSharedCommits) {
  // x shares 1..6 commits with a..f; a commit listing a path twice counts it once.
  std::string log;
  const std::vector<std::string> partners = {"a", "b", "c", "d", "e", "f"};
  // Partner i gets i + 1 commits, so the log holds 1 + 2 + 3 + 4 + 5 + 6 = 21 of them, the value
  // expected in `seen`.
  for (size_t i = 0; i < partners.size(); ++i)
    for (size_t n = 0; n <= i; ++n) log += commit_piece({"x", partners[i], "x"});
  log += "\x01\n\n  \n";  // an empty piece is no commit
  uint64_t seen = 0;
  auto pairs = count_pairs(log, 2000, seen);
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(seen, 21u);
  // The pair of x and a is absent because it was seen once only. x stands first as it does in the
  // commits, although it sorts after its partners; finalize is what puts the paths in order.
  std::vector<RawPair> want = {{"x", "b", 2}, {"x", "c", 3}, {"x", "d", 4}, {"x", "e", 5},
                               {"x", "f", 6}};
  EXPECT_EQ(*pairs, want);

  std::vector<std::string> rel = {"a", "b", "c", "d", "e", "f", "x"};
  auto files = file_list("/src", rel);
  std::vector<std::string_view> views;
  for (const auto& f : files) views.push_back(f.path);
  auto edges = finalize(*pairs, "", "/src", views);
  // Counts 2, 3 and 4 become 40, 60 and 80. Count 5 reaches 100 and count 6, which would be 120,
  // is held there.
  std::vector<CochangeEdge> want_edges = {{"/src/b", "/src/x", 40}, {"/src/c", "/src/x", 60},
                                          {"/src/d", "/src/x", 80}, {"/src/e", "/src/x", 100},
                                          {"/src/f", "/src/x", 100}};
  EXPECT_EQ(edges, want_edges);
}

// Git quotes a name holding a double quote, backslash or control byte; the
// count sees the name's own bytes, and a line that is not well quoted stands.
TEST(CochangeCount, QuotedNamesAreDecoded) {
  struct Case {
    std::string line;
    std::string name;
  };
  // \303\257 are the octal forms of bytes C3 AF, the UTF-8 for ï. The later rows stay as they are,
  // quotes included, since decoding fails: an unknown escape, an unescaped inner quote, a closing
  // quote that is itself escaped, two octal digits in place of three, \400 (256, too large for a
  // byte), a NUL, a byte that is not UTF-8, and an empty name.
  const Case cases[] = {
      {R"("svc/na\303\257ve.py")", "svc/na\u00efve.py"},
      {R"("a\tb.py")", "a\tb.py"},
      {R"("say \"hi\".py")", "say \"hi\".py"},
      {R"("back\\slash.py")", "back\\slash.py"},
      {R"("c\a\b\f\n\r\v\001.py")", std::string("c\a\b\f\n\r\v\x01.py")},
      {R"(plain "x".py)", R"(plain "x".py)"},
      {R"("bad\q.py")", R"("bad\q.py")"},
      {R"("unmatched.py)", R"("unmatched.py)"},
      {R"("in"side.py")", R"("in"side.py")"},
      {R"("ends\")", R"("ends\")"},
      {R"("short\12")", R"("short\12")"},
      {R"("big\400.py")", R"("big\400.py")"},
      {R"("nul\000.py")", R"("nul\000.py")"},
      {R"("lone\377.py")", R"("lone\377.py")"},
      {R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    uint64_t seen = 0;
    const std::string piece = commit_piece({c.line, "z.py"});
    // The piece is repeated because a pair seen in one commit would not be returned. The expected
    // count is therefore 2.
    auto pairs = count_pairs(piece + piece, 2000, seen);
    ASSERT_TRUE(pairs.ok()) << c.line;
    std::vector<RawPair> want = {{c.name, "z.py", 2}};
    EXPECT_EQ(*pairs, want) << c.line;
  }
}

// The limit is 50 files per commit. Two commits of 51 still raise `seen` to 2 but give no pairs,
// while 50 files give 50 * 49 / 2 = 1,225.
TEST(CochangeCount, BulkCommitsCountButAddNoPairs) {
  std::vector<std::string> bulk;
  for (int i = 0; i < 51; ++i) bulk.push_back("f" + std::to_string(i));
  std::vector<std::string> fifty(bulk.begin(), bulk.begin() + 50);
  uint64_t seen = 0;
  auto only_bulk = count_pairs(commit_piece(bulk) + commit_piece(bulk), 2000, seen);
  ASSERT_TRUE(only_bulk.ok());
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(only_bulk->empty());
  auto at_limit = count_pairs(commit_piece(fifty) + commit_piece(fifty), 2000, seen);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 50u * 49u / 2u);
}

TEST(CochangeCount, PairCapAbandonsCounting) {
  // With room for ten pairs: five files fill the table, known pairs still
  // count, the first new pair ends counting.
  const std::string five = commit_piece({"a", "b", "c", "d", "e"});
  uint64_t seen = 0;
  // Five files make 5 * 4 / 2 = 10 pairs, just the cap passed as the last argument. The second
  // commit only raises known counts, so reaching the cap is no error; exceeding it is.
  auto full = count_pairs(five + five, 9, seen, 10);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 10u);
  // The pair a and f is the eleventh, and it fails the whole count with no partial result. The 9
  // in the message is the limit passed in, not the number of commits in the log, which is three
  // here.
  auto past = count_pairs(five + commit_piece({"a", "f"}) + five, 9, seen, 10);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text,
            "co-change skipped: more than 10 distinct file pairs in the last 9 commits "
            "(lower PELNAR_COCHANGE_COMMITS)");
}

TEST(CochangeCount, FourMillionPairsAbandonMining) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "millions of checked hash-table steps; the cap's logic runs in PairCapAbandonsCounting";
#endif
  // 3,266 commits of 50 new files each add 1,225 new pairs apiece: past
  // 4,000,000 during the last one.
  std::string log;
  int next = 0;
  // Names are never reused, so 3,265 commits give 3,999,625 pairs, still under the cap, and one
  // more brings 4,000,850. Each pair is seen once only, which shows that the cap applies before
  // rare pairs are dropped. The cap argument is left out so that the default is tested.
  for (int c = 0; c < 3266; ++c) {
    log += "\x01\n";
    for (int f = 0; f < 50; ++f) log += "p" + std::to_string(next++) + "\n";
  }
  uint64_t seen = 0;
  auto r = count_pairs(log, 777, seen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "co-change skipped: more than 4000000 distinct file pairs in the last 777 commits "
            "(lower PELNAR_COCHANGE_COMMITS)");
}

// An edge stays when either end ranks the other among its 8 strongest, so a file can end up with
// more than 8 edges.
TEST(CochangeFinalize, StrongestNeighboursArePreferredBothWays) {
  // hub has twelve neighbours n00..n11: n00..n05 with count 5, n06..n11 with
  // count 3. Its 8 strongest are n00..n05 and the smaller paths n06, n07.
  // n11 is kept anyway: hub is among its own strongest.
  std::vector<RawPair> pairs;
  for (int i = 0; i < 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%02d", i);
    pairs.push_back({"hub", name, i < 6 ? 5u : 3u});
  }
  // n08, n09 and n10 each have eight stronger partners of their own.
  for (const char* n : {"n08", "n09", "n10"})
    for (int k = 0; k < 8; ++k) pairs.push_back({n, std::string(n) + "-peer" + std::to_string(k), 4});
  std::vector<std::string> rel = {"hub"};
  for (const auto& p : pairs)
    for (const auto& s : {p.path_a, p.path_b}) rel.push_back(s);
  std::sort(rel.begin(), rel.end());
  // unique removes only neighbouring duplicates, hence the sort before it. hub and n08 to n10
  // occur in many pairs but may be listed once.
  rel.erase(std::unique(rel.begin(), rel.end()), rel.end());
  auto files = file_list("/r", rel);
  std::vector<std::string_view> views;
  for (const auto& f : files) views.push_back(f.path);
  auto edges = finalize(pairs, "", "/r", views);
  std::vector<std::string> hub_partners;
  // hub may stand on either side of an edge, so both are looked at and the check does not depend
  // on how the paths sort.
  for (const auto& e : edges) {
    if (e.path_a == "/r/hub") hub_partners.push_back(e.path_b);
    if (e.path_b == "/r/hub") hub_partners.push_back(e.path_a);
  }
  std::sort(hub_partners.begin(), hub_partners.end());
  // Nine partners: the eight that hub prefers, and n11, which has no partner but hub. n08 to n10
  // drop out because their eight peers of count 4 push hub, with count 3, to ninth place, and hub
  // does not choose them either.
  std::vector<std::string> want = {"/r/n00", "/r/n01", "/r/n02", "/r/n03", "/r/n04",
                                   "/r/n05", "/r/n06", "/r/n07", "/r/n11"};
  EXPECT_EQ(hub_partners, want);
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return std::tie(a.path_a, a.path_b) < std::tie(b.path_a, b.path_b);
  }));
}

// With the prefix "svc", "svc/a.rs" maps to "/w/svc/a.rs". The pairs with svcx, lib and the
// unlisted gone.rs vanish although their counts are higher, which leaves the one pair of count 2
// and weight 40.
TEST(CochangeFinalize, PrefixSelectsPathsBelowTheSourceRoot) {
  std::vector<RawPair> pairs = {
      {"svc/a.rs", "svc/b.rs", 2}, {"svc/a.rs", "svcx/a.rs", 3},
      {"lib/b.rs", "svc/b.rs", 3}, {"svc/a.rs", "svc/gone.rs", 4},
  };
  auto files = file_list("/w/svc", {"a.rs", "b.rs"});
  // Listed on purpose, so that svcx/a.rs is dropped for lying outside the prefix and not for being
  // unknown. It has to be added before the views are taken, since growing the vector may move the
  // strings they point to.
  files.push_back({"/w/svcx/a.rs", 0, 0});
  std::vector<std::string_view> views;
  for (const auto& f : files) views.push_back(f.path);
  auto edges = finalize(pairs, "svc", "/w/svc", views);
  std::vector<CochangeEdge> want = {{"/w/svc/a.rs", "/w/svc/b.rs", 40}};
  EXPECT_EQ(edges, want);
}

TEST(CochangeCache, WrittenCacheReadsBack) {
  ScratchDir dir;
  std::string path = dir.file("cochange.cache");
  std::vector<RawPair> pairs = {{"a b.rs", "c.rs", 2}, {"d.rs", "e.rs", 7}};
  ASSERT_TRUE(save_cache(path, "abc123", 2000, pairs).ok());
  // The last header field is the byte length of the rows: 14 for the first, whose name contains a
  // blank, and 12 for the second, together 26. Rows are separated by tabs, so blanks in names need
  // no quoting.
  EXPECT_EQ(read_text(path), "pelnar-cochange/2 abc123 2000 26\n2\ta b.rs\tc.rs\n7\td.rs\te.rs\n");
  EXPECT_FALSE(fs::exists(dir.file("cochange.cache.tmp")));
  auto back = accept_cache(read_text(path), "abc123", 2000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pairs);
  // The header alone is an empty list.
  ASSERT_TRUE(save_cache(path, "abc123", 2000, {}).ok());
  EXPECT_EQ(read_text(path), "pelnar-cochange/2 abc123 2000 0\n");
}

// The tag, head, commit count and recorded row length must all match, and one bad row rejects the
// whole cache. Extra fields after the known ones are ignored, in the header as in the rows.
TEST(CochangeCache, AcceptanceRule) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    size_t pairs;
  };
  // A header recording the length of `rows`, then the rows.
  auto with = [](std::string rows) { return "pelnar-cochange/2 abc 2000 " + std::to_string(rows.size()) + "\n" + rows; };
  // Lengths are counted in bytes with line ends: "2\ta\tb\n" is 6 and the same row with a carriage
  // return 7. In the cut case the header takes 30 bytes, so 40 leaves 10 of the 12 recorded.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {"plain", with("2\ta\tb\n3\ta\tc\n"), true, 2},
      {"header only", with(""), true, 0},
      {"header without line feed", "pelnar-cochange/2 abc 2000 0", true, 0},
      {"plus count", "pelnar-cochange/2 abc +2000 6\n2\ta\tb\n", true, 1},
      {"leading zero", "pelnar-cochange/2 abc 02000 0\n", true, 0},
      {"extra header field", "pelnar-cochange/2 abc 2000 0 more\n", true, 0},
      {"carriage returns", "pelnar-cochange/2 abc 2000 7\r\n2\ta\tb\r\n", true, 1},
      {"extra row field", with("2\ta\tb\tc\n"), true, 1},
      {"last row without line feed", with("2\ta\tb"), true, 1},
      {"other commit count", "pelnar-cochange/2 abc 500 0\n", false, 0},
      {"other head", "pelnar-cochange/2 abd 2000 0\n", false, 0},
      {"other tag", "pelnar-cochange/3 abc 2000 0\n", false, 0},
      {"the tag before rows had a length", "pelnar-cochange/1 abc 2000\n", false, 0},
      {"double blank", "pelnar-cochange/2  abc 2000 0\n", false, 0},
      {"missing count", "pelnar-cochange/2 abc\n", false, 0},
      {"missing length", "pelnar-cochange/2 abc 2000\n", false, 0},
      {"grown past its last row", with("2\ta\tb\n") + std::string(4096, '\0'), false, 0},
      {"appended row", with("2\ta\tb\n") + "3\ta\tc\n", false, 0},
      {"cut inside its rows", with("2\ta\tb\n3\ta\tc\n").substr(0, 40), false, 0},
      {"two fields", with("2\ta\n"), false, 0},
      {"count not decimal", with("x2\ta\tb\n"), false, 0},
      {"count past 32 bits", with("4294967296\ta\tb\n"), false, 0},
      {"empty line between rows", with("2\ta\tb\n\n3\ta\tc\n"), false, 0},
      {"not UTF-8", with("2\ta\xff\tb\n"), false, 0},
  };
  for (const Case& c : cases) {
    auto r = accept_cache(c.text, "abc", 2000);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (r) EXPECT_EQ(r->size(), c.pairs) << c.name;
  }
}

TEST(CochangeCache, WriteFailureLeavesTheEarlierCache) {
  ScratchDir dir;
  std::string path = dir.file("cochange.cache");
  ASSERT_TRUE(save_cache(path, "abc", 2000, {}).ok());
  // A directory in the temporary file's place makes the open fail even for root, whom removed
  // write permission would not stop.
  fs::create_directories(dir.file("cochange.cache.tmp"));  // cannot be opened for writing
  EXPECT_FALSE(save_cache(path, "def", 2000, {}).ok());
  EXPECT_EQ(read_text(path), "pelnar-cochange/2 abc 2000 0\n");
}

// A tab would split a field, a line feed would end the row early, and a carriage return at the end
// of a row is dropped on reading, so such names could not be read back unchanged.
TEST(CochangeCache, NamesWithTabsOrLineBreaksAreNotCached) {
  ScratchDir dir;
  std::string path = dir.file("cochange.cache");
  ASSERT_TRUE(save_cache(path, "abc", 2000, {}).ok());
  for (const char* name : {"a\tb.rs", "a\nb.rs", "a.rs\r"}) {
    // The first pair could be stored, but one bad name refuses the whole save. A cache with just
    // the good rows would pass for a complete count later.
    std::vector<RawPair> pairs = {{"c.rs", "d.rs", 2}, {"c.rs", name, 3}};
    auto r = save_cache(path, "def", 2000, pairs);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(read_text(path), "pelnar-cochange/2 abc 2000 0\n");
  }
  EXPECT_FALSE(fs::exists(dir.file("cochange.cache.tmp")));
}

TEST(CochangeGit, OutputErrorsAndBothPipesDrained) {
  ScratchDir dir;
  // 300 kB of error output beside standard output: neither pipe may stall git.
  const std::vector<std::string> noisy = {
      "-c", "alias.noisy=!yes eeeeeeee | head -c 300000 >&2; echo out", "noisy"};
  // 300,000 bytes are more than a pipe normally holds. A reader that waited for the end of
  // standard output first would leave the child blocked on its error output, and neither would
  // finish. As the exit status is 0, the error text is not part of the result.
  auto r = git_output(dir.path(), noisy);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "out\n");
  const std::vector<std::string> failing = {
      "-c", "alias.failing=!printf '  first line\\nsecond\\n\\377 ' >&2; exit 3", "failing"};
  auto f = git_output(dir.path(), failing);
  ASSERT_FALSE(f.ok());
  // Blanks at both ends are trimmed while the inner line breaks stay. The lone byte FF is not
  // UTF-8 and becomes the replacement character U+FFFD, written as EF BF BD.
  EXPECT_EQ(f.error().text, "first line\nsecond\n\xEF\xBF\xBD");
  const std::vector<std::string> toplevel = {"rev-parse", "--show-toplevel"};
  // git also searches the parent directories, so this check needs a scratch directory that does
  // not lie inside a repository.
  auto outside = git_output(dir.path(), toplevel);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(short_reason(outside.error().text), "not a git repository");
}

TEST(CochangeGit, MissingGitIsANotice) {
  ScratchDir dir;
  EnvGuard commits("PELNAR_COCHANGE_COMMITS", nullptr);
  // PATH names only the empty scratch directory, so the program lookup fails. start then reports
  // the reason through skipped() right away, without waiting for finish.
  EnvGuard path("PATH", dir.path().c_str());
  const std::vector<std::string> args = {"rev-parse", "HEAD"};
  auto r = git_output(dir.path(), args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "git unavailable: No such file or directory");
  Pending p = start(dir.path(), dir.file("cochange.cache"));
  ASSERT_NE(p.skipped(), nullptr);
  EXPECT_EQ(*p.skipped(), "co-change skipped: git unavailable: No such file or directory");
}

TEST(CochangeMining, DisabledAndOutsideARepository) {
  ScratchDir dir;
  {
    // Scoped to this block, so the variable is back to its former value before the second guard
    // unsets it for the part outside a repository.
    EnvGuard env("PELNAR_COCHANGE_COMMITS", "0");
    Outcome o = finish(start(dir.path(), dir.file("cochange.cache")), dir.path(), {});
    EXPECT_EQ(o.notice, "co-change disabled (PELNAR_COCHANGE_COMMITS=0)");
    EXPECT_EQ(o.commits, 0u);
    // True although there is no cache: with mining off no edges can come of another run. The same
    // answer is expected below for a directory outside a repository.
    EXPECT_TRUE(inputs_unchanged(dir.path(), dir.file("cochange.cache")));
  }
  EnvGuard env("PELNAR_COCHANGE_COMMITS", nullptr);
  Pending p = start(dir.path(), dir.file("cochange.cache"));
  EXPECT_FALSE(p.running());
  Outcome o = finish(std::move(p), dir.path(), {});
  EXPECT_EQ(o.notice, "co-change skipped: not a git repository");
  EXPECT_TRUE(o.edges.empty());
  EXPECT_TRUE(inputs_unchanged(dir.path(), dir.file("cochange.cache")));
  EXPECT_FALSE(fs::exists(dir.file("cochange.cache")));
}

TEST(CochangeMining, SubdirectoryRootWithCacheRoundTrip) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", nullptr);
  Repo repo;
  repo.init();
  ScratchDir index;
  const std::string cache = index.file("cochange.cache");
  // Expected from this history: a and b share three commits (60), a and c two (40). lib and svcx
  // lie outside the source root, d and e meet once, and the bulk commits of 51 files are one over
  // the limit for pairs.
  for (int i = 0; i < 3; ++i) repo.commit({"svc/a.rs", "svc/b.rs", "lib/x.rs"});
  repo.commit({"svc/a.rs", "svc/c.rs", "svcx/a.rs"});
  repo.commit({"svc/a.rs", "svc/c.rs", "svcx/a.rs"});
  repo.commit({"svc/d.rs", "svc/e.rs"});  // once only: no edge
  std::vector<std::string> bulk;
  for (int i = 0; i < 51; ++i) bulk.push_back("svc/bulk/f" + std::to_string(i) + ".rs");
  repo.commit(bulk);
  repo.commit(bulk);

  const std::string root = repo.path("svc");
  std::vector<std::string> rel = {"a.rs", "b.rs", "c.rs", "d.rs", "e.rs"};
  for (int i = 0; i < 51; ++i) rel.push_back("bulk/f" + std::to_string(i) + ".rs");
  auto files = file_list(root, rel);
  std::vector<CochangeEdge> want = {{root + "/a.rs", root + "/b.rs", 60},
                                    {root + "/a.rs", root + "/c.rs", 40}};

  EXPECT_FALSE(inputs_unchanged(root, cache));  // no cache yet
  Pending first = start(root, cache);
  EXPECT_EQ(first.prefix(), "svc");
  // A full SHA-1 commit name has 40 hexadecimal digits.
  EXPECT_EQ(first.head().size(), 40u);
  EXPECT_TRUE(first.running());
  // Copied now because finish takes `first` by move, and the header check below still needs the
  // name.
  std::string head = first.head();
  Outcome o = finish(std::move(first), root, files);
  EXPECT_EQ(o.notice, std::nullopt);
  EXPECT_EQ(o.commits, 2000u);
  EXPECT_EQ(o.edges, want);
  std::string text = read_text(cache);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "pelnar-cochange/2 " + head + " 2000 " + std::to_string(text.size() - text.find('\n') - 1) + "\n");
  EXPECT_TRUE(inputs_unchanged(root, cache));

  // Same HEAD and commit count: the cache serves, with the same edges.
  Pending second = start(root, cache);
  // A loaded Pending carries the cached pairs. finish still matches them against the file list, so
  // the edges have to equal those of the mined run.
  ASSERT_NE(second.loaded(), nullptr);
  Outcome again = finish(std::move(second), root, files);
  EXPECT_EQ(again.edges, want);
  EXPECT_EQ(again.commits, 2000u);

  // A cache grown past its last row (a sparse tail of 1 GiB) is neither read
  // whole nor trusted: the history is mined again and the cache rewritten.
  fs::resize_file(cache, uint64_t{1} << 30);
  EXPECT_FALSE(inputs_unchanged(root, cache));
  Pending regrown = start(root, cache);
  EXPECT_TRUE(regrown.running());
  EXPECT_EQ(finish(std::move(regrown), root, files).edges, want);
  EXPECT_EQ(read_text(cache), text);
  EXPECT_TRUE(inputs_unchanged(root, cache));

  // Uncommitted edits keep the inputs; another commit count or a new HEAD moves them.
  write_text(repo.path("svc/a.rs"), "edited");
  EXPECT_TRUE(inputs_unchanged(root, cache));
  {
    EnvGuard fewer("PELNAR_COCHANGE_COMMITS", "500");
    EXPECT_FALSE(inputs_unchanged(root, cache));
    // Only the choice to mine again is tested here. p is dropped without finish, and the usual
    // limit returns with the end of the block.
    Pending p = start(root, cache);
    EXPECT_TRUE(p.running());
  }
  repo.commit({"svc/b.rs", "svc/c.rs"});  // with the edited a.rs
  EXPECT_FALSE(inputs_unchanged(root, cache));
  Pending third = start(root, cache);
  EXPECT_TRUE(third.running());
  Outcome moved = finish(std::move(third), root, files);
  // The new commit holds a, b and c, so a and b rise to four shared commits (80) and a and c to
  // three (60).
  std::vector<CochangeEdge> want_moved = {{root + "/a.rs", root + "/b.rs", 80},
                                          {root + "/a.rs", root + "/c.rs", 60}};
  EXPECT_EQ(moved.edges, want_moved);  // b and c changed together once only
  EXPECT_TRUE(inputs_unchanged(root, cache));
}

TEST(CochangeMining, HistoryOfBulkCommitsGivesNothingAndNoNotice) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", nullptr);
  Repo repo;
  repo.init();
  ScratchDir index;
  std::vector<std::string> bulk;
  for (int i = 0; i < 51; ++i) bulk.push_back("f" + std::to_string(i));
  repo.commit(bulk);
  repo.commit(bulk);
  Outcome o = finish(start(repo.root(), index.file("cochange.cache")), repo.root(),
                     file_list(repo.root(), bulk));
  EXPECT_EQ(o.notice, std::nullopt);
  EXPECT_TRUE(o.edges.empty());
  // This is the configured limit, not the number of commits found, which is two. An empty result
  // from a readable history is no failure, so there is no notice either.
  EXPECT_EQ(o.commits, 2000u);
}

TEST(CochangeMining, SourcePathWithShellMetacharacters) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", "+50");
  // If the path went through a shell, the substitutions would create pwned and pwned2 and the
  // redirection x; the lone apostrophe would also break simple single quoting.
  const std::string odd = "it's $(touch pwned) `touch pwned2`; & | > x";
  Repo repo(odd);
  repo.init();
  ScratchDir index;
  repo.commit({"a.py", "b.py"});
  repo.commit({"a.py", "b.py"});
  Pending p = start(repo.root(), index.file("cochange.cache"));
  EXPECT_EQ(p.commits(), 50u);
  Outcome o = finish(std::move(p), repo.root(), file_list(repo.root(), {"a.py", "b.py"}));
  EXPECT_EQ(o.notice, std::nullopt);
  std::vector<CochangeEdge> want = {{repo.path("a.py"), repo.path("b.py"), 40}};
  EXPECT_EQ(o.edges, want);
  EXPECT_TRUE(inputs_unchanged(repo.root(), index.file("cochange.cache")));
  const fs::path parent = fs::path(repo.root()).parent_path();
  // A stray command could run in the repository, beside it or in the test's own working directory,
  // so all three places are searched.
  for (const char* name : {"pwned", "pwned2", "x"}) {
    EXPECT_FALSE(fs::exists(parent / name)) << name;
    EXPECT_FALSE(fs::exists(fs::path(repo.root()) / name)) << name;
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
  }
}

// Paths outside ASCII come out of git unquoted, so they match the file list.
TEST(CochangeMining, NonAsciiPathsGetTheirEdges) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", "+50");
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"svc/\u00fcn\u00ef.py", "svc/plain.py"},
      {"svc/\u65e5\u672c.py", "svc/caf\u00e9 bar.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    Repo repo;
    repo.init();
    ScratchDir index;
    repo.commit({c.a, c.b});
    repo.commit({c.a, c.b});
    const std::string root = repo.path("svc");
    // Drops the four bytes of "svc/", as the file list is built below the source root and not the
    // repository root.
    const std::string a = std::string(c.a).substr(4), b = std::string(c.b).substr(4);
    Outcome o = finish(start(root, index.file("cochange.cache")), root, file_list(root, {a, b}));
    EXPECT_EQ(o.notice, std::nullopt);
    std::vector<CochangeEdge> want = {{root + "/" + a, root + "/" + b, 40}};
    std::vector<CochangeEdge> got = o.edges;
    for (auto& e : got)  // the pair's order follows the byte order of its paths
      if (e.path_a > e.path_b) std::swap(e.path_a, e.path_b);
    // Both cases need this swap: ü starts with byte C3 and 日 with E6, which sort after the ASCII
    // letters p and c that begin the partner names.
    if (want[0].path_a > want[0].path_b) std::swap(want[0].path_a, want[0].path_b);
    EXPECT_EQ(got, want);
  }
}

// Names git prints quoted map onto the file list. A name with a tab cannot
// be a cache row: its count is not cached and every run mines again.
TEST(CochangeMining, QuotedPathsGetTheirEdges) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", "+50");
  const struct {
    const char* a;
    const char* b;
    bool cached;
  } cases[] = {
      {"na\u00efve.py", "say \"hi\" \\ there.py", true},
      {"na\u00efve.py", "tab\there.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    Repo repo;
    repo.init();
    ScratchDir index;
    const std::string cache = index.file("cochange.cache");
    repo.commit({std::string("svc/") + c.a, std::string("svc/") + c.b});
    repo.commit({std::string("svc/") + c.a, std::string("svc/") + c.b});
    const std::string root = repo.path("svc");
    const auto files = file_list(root, {c.a, c.b});
    std::vector<CochangeEdge> want = {{root + "/" + c.a, root + "/" + c.b, 40}};
    if (want[0].path_a > want[0].path_b) std::swap(want[0].path_a, want[0].path_b);
    auto edges_of = [](const Outcome& o) {
      std::vector<CochangeEdge> got = o.edges;
      for (auto& e : got)
        if (e.path_a > e.path_b) std::swap(e.path_a, e.path_b);
      return got;
    };

    // A refused cache write does not spoil the run: the tab case too returns its edge of weight 40
    // and no notice, and differs only in leaving no cache file.
    Outcome first = finish(start(root, cache), root, files);
    EXPECT_EQ(first.notice, std::nullopt);
    EXPECT_EQ(edges_of(first), want);
    EXPECT_EQ(fs::exists(cache), c.cached);

    Pending again = start(root, cache);
    // loaded() and running() exclude each other here: the cached case starts no git log, the other
    // has to count again. Both end with the same edges.
    EXPECT_EQ(again.loaded() != nullptr, c.cached);
    EXPECT_EQ(again.running(), !c.cached);
    EXPECT_EQ(edges_of(finish(std::move(again), root, files)), want);
  }
}

// A Pending need not reach finish. Some are dropped at the end of their scope and one is
// overwritten while it may still have a git process, and a later run must still complete.
TEST(CochangeMining, DroppedOrReplacedPendingIsSafe) {
  EnvGuard env("PELNAR_COCHANGE_COMMITS", nullptr);
  Repo repo;
  repo.init();
  ScratchDir index;
  repo.commit({"a", "b"});
  for (int i = 0; i < 4; ++i) {
    Pending p = start(repo.root(), index.file("cochange.cache"));
    EXPECT_TRUE(p.running());
  }
  Pending q = start(repo.root(), index.file("cochange.cache"));
  // Move assignment replaces the first Pending before it was finished; finish then works on the
  // second alone.
  q = start(repo.root(), index.file("cochange.cache"));
  Outcome o = finish(std::move(q), repo.root(), {});
  EXPECT_EQ(o.notice, std::nullopt);
}

}  // namespace
}  // namespace pelnar::index::cochange
