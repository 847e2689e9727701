// Tuning: reciprocal ranks, tallies and verdicts over a scripted runner,
// and the switches an applying run writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "search/tune.h"
#include "test_util.h"

namespace pelnar::search::tune {
namespace {

namespace fs = std::filesystem;
using index::records::SearchHitRecord;
using testing_util::ScratchDir;

// The default path contains neither "want" nor "parse", so a hit given just a name cannot match
// those texts by its path.
SearchHitRecord hit(std::string name, std::string path = "src/x.py") {
  SearchHitRecord h;
  h.node.name = std::move(name);
  h.node.path = std::move(path);
  return h;
}

// Hits in which "want" stands at position p (from 1); none for p = 0.
Hits at(int p) {
  // p may run from 0 to 4: at(2) gives a1, want, a2, a3, and at(4) puts want last. A larger p
  // would insert beyond the end of the three fillers.
  Hits h = {hit("a1"), hit("a2"), hit("a3")};
  if (p > 0) h.insert(h.begin() + (p - 1), hit("want"));
  return h;
}

std::string read(const std::string& path) {
  auto b = testing_util::read_bytes(path);
  return std::string(b.begin(), b.end());
}

// The result is 1 divided by the position, counted from 1, of the first hit whose name or path
// contains the expected text, so a match in third place gives 1/3. An empty expected text matches
// any hit, yet an empty list still gives 0.
TEST(TuneRank, ReciprocalRankTable) {
  struct Case {
    const char* what;
    Hits hits;
    std::string expected;  // lower-cased by the caller
    double rr;
  } cases[] = {
      {"second by name, any case", {hit("x"), hit("Parse_File")}, lower("Parse_File"), 0.5},
      {"path when the name misses", {hit("x"), hit("y"), hit("z", "pkg/Parse_File.py")},
       "parse_file", 1.0 / 3},
      {"first match wins", {hit("parse"), hit("parse")}, "parse", 1.0},
      {"no match", {hit("x")}, "parse", 0.0},
      {"empty expected matches the first hit", {hit("x"), hit("y")}, "", 1.0},
      {"empty list", {}, "", 0.0},
      {"full lower-case mapping", {hit("x"), hit("\xC4\xB0stanbul")}, "i\xCC\x87stanbul", 0.5},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(reciprocal_rank(c.hits, c.expected), c.rr) << c.what;
  // Both checks need Unicode lowering: a mapping of ASCII letters alone would leave these
  // multi-byte sequences as they are.
  EXPECT_EQ(lower("\xC4\xB0"), "i\xCC\x87");  // U+0130 lowers to two code points
  EXPECT_EQ(lower("ABC\xCE\xA3"), "abc\xCF\x82");  // final sigma by context
}

// Runs scripted per query text; records the k it was asked for.
class Script final : public QueryRunner {
 public:
  // A query text without an entry here makes run fail with "boom", which is how a test provokes a
  // runner error.
  std::map<std::string, QueryRuns> runs;
  std::vector<uint64_t> ks;
  Result<QueryRuns, std::string> run(std::string_view query, uint64_t k) override {
    ks.push_back(k);
    auto it = runs.find(std::string(query));
    if (it == runs.end()) return Err(std::string("boom"));
    return it->second;
  }
};

// One query per (off, on) position pair, measured for BM25 only.
Script bm25_script(std::vector<std::pair<int, int>> pairs, std::vector<TuneQuery>& queries) {
  Script s;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string q = "q" + std::to_string(i);
    // Each pair holds the hits with the feature off, then on. The two empty slots mean that the
    // reranker and the dense channel were not measured for this query.
    s.runs[q] = QueryRuns{std::nullopt, HitPair{at(pairs[i].first), at(pairs[i].second)}, std::nullopt};
    // The label is upper case while the hit is named "want", so these queries match only if
    // tune_with lowers the label first.
    queries.push_back(TuneQuery{q, "WANT"});
  }
  return s;
}

// A query is a win when its rank is better with the feature on. In the row with 2 wins and 1 loss
// the sums are 1/2 + 1/2 + 1 = 2 off and 1 + 1 + 0 = 2 on, so the means are equal and the verdict
// is false. In the row after it the sum rises from 1 to 1 + 1/3 + 1/3, but two losses against one
// win still give false.
TEST(TuneVerdict, Table) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> pairs;  // positions off, on (0: not found)
    uint64_t wins, losses;
    std::optional<bool> verdict;
  } cases[] = {
      {"no queries", {}, 0, 0, std::nullopt},
      {"better on", {{2, 1}}, 1, 0, true},
      {"worse on", {{1, 2}}, 0, 1, false},
      {"all equal", {{1, 1}, {0, 0}}, 0, 0, std::nullopt},
      {"means equal, wins = losses", {{1, 2}, {2, 1}}, 1, 1, std::nullopt},
      {"means equal, wins 2 losses 1", {{2, 1}, {2, 1}, {1, 0}}, 2, 1, false},
      {"mean up, wins < losses", {{0, 1}, {2, 3}, {2, 3}}, 1, 2, false},
      {"mean up, wins = losses", {{0, 1}, {1, 2}}, 1, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<TuneQuery> queries;
    Script s = bm25_script(c.pairs, queries);
    // With apply false the directory is not needed, so a path that does not exist will do.
    auto r = tune_with(s, "/nonexistent", queries, 10, false);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->bm25.queries, c.pairs.size()) << c.what;
    EXPECT_EQ(r->bm25.wins, c.wins) << c.what;
    EXPECT_EQ(r->bm25.losses, c.losses) << c.what;
    EXPECT_EQ(r->bm25.verdict, c.verdict) << c.what;
    double off = 0, on = 0;
    for (auto [a, b] : c.pairs) {
      off += a ? 1.0 / a : 0;
      on += b ? 1.0 / b : 0;
    }
    // Dividing by 1 when there are no queries keeps the expected means at 0 instead of 0/0.
    const double n = c.pairs.empty() ? 1 : static_cast<double>(c.pairs.size());
    EXPECT_DOUBLE_EQ(r->bm25.mean_off, off / n) << c.what;
    EXPECT_DOUBLE_EQ(r->bm25.mean_on, on / n) << c.what;
  }
}

TEST(TuneFacts, LabelledPresenceAndK) {
  Script s;
  // The pairs stand for the reranker, BM25 and the dense channel, in that order. This entry is
  // scripted now but plays no part until its query is added below.
  s.runs["enc"] = QueryRuns{HitPair{at(2), at(1)}, HitPair{at(1), at(1)}, HitPair{at(0), at(3)}};
  s.runs["plain"] = QueryRuns{std::nullopt, HitPair{at(1), at(1)}, std::nullopt};
  std::vector<TuneQuery> queries = {{"unlabelled", std::nullopt}, {"plain", "want"}};
  // Applying succeeds on a missing directory here because BM25 ties and the other two features
  // were not measured, which leaves no verdict to write.
  auto r = tune_with(s, "/nonexistent", queries, 0, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.ks, (std::vector<uint64_t>{1}));  // k = 0 runs as k = 1; unlabelled never run
  EXPECT_EQ(r->labelled, 1u);
  EXPECT_FALSE(r->encoder_present);
  EXPECT_FALSE(r->dense_present);
  EXPECT_EQ(r->reranker.queries, 0u);
  EXPECT_EQ(r->reranker.verdict, std::nullopt);
  EXPECT_EQ(r->bm25.queries, 1u);
  EXPECT_EQ(r->bm25.verdict, std::nullopt);  // nothing to apply, nothing written
  EXPECT_FALSE(r->wrote_encoder || r->wrote_bm25 || r->wrote_dense);

  queries.push_back({"enc", "want"});
  r = tune_with(s, "/nonexistent", queries, 7, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->encoder_present);
  EXPECT_TRUE(r->dense_present);
  EXPECT_EQ(r->reranker.queries, 1u);
  EXPECT_EQ(r->reranker.verdict, true);
  EXPECT_EQ(r->dense.queries, 1u);
  // Tallies count only the queries that measured their feature: both for BM25, but just "enc" for
  // the reranker and the dense channel.
  EXPECT_EQ(r->bm25.queries, 2u);

  // This text has no scripted run, so it fails the whole tuning call. The tab and quotes must
  // appear escaped in the message.
  queries.push_back({"a\t\"b\"", "want"});
  auto bad = tune_with(s, "/nonexistent", queries, 7, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "query \"a\\t\\\"b\\\"\": boom");
}

// An index directory whose CURRENT names a generation holding `record`.
struct IndexDir {
  ScratchDir dir;
  std::string gen;
  explicit IndexDir(std::optional<std::string> record) {
    gen = dir.file("gen/0123456789abcdef0123456789abcdef");
    fs::create_directories(gen);
    testing_util::write_text(dir.file("CURRENT"), "gen/0123456789abcdef0123456789abcdef\n");
    // Without a record the generation directory stays empty, which is the state where a BM25
    // verdict has nothing to rewrite.
    if (record) testing_util::write_text(gen + "/ann.model.json", *record);
  }
};

// PELNAR_HOME for one test.
struct HomeEnv {
  // Stays empty if the variable was not set, so that the destructor unsets it again instead of
  // leaving an empty value.
  std::optional<std::string> old;
  explicit HomeEnv(const std::string& home) {
    if (const char* v = std::getenv("PELNAR_HOME")) old = v;
    ::setenv("PELNAR_HOME", home.c_str(), 1);
  }
  ~HomeEnv() {
    if (old) ::setenv("PELNAR_HOME", old->c_str(), 1);
    else ::unsetenv("PELNAR_HOME");
  }
};

// Fields chosen to show what a rewrite changes: the hash "+00FF" comes back as 32 lower-case
// digits, "extra" is dropped, the escaped quotes in the note survive, and bm25 flips to true.
const char* kRecord =
    "{\"model_id\":\"static-m\",\"dim\":256,\"normalization\":\"l2\",\"version\":3,"
    "\"learned\":true,\"tier\":\"flat\",\"weights_hash\":\"+00FF\",\"note\":\"warm \\\"x\\\"\","
    "\"retrofit\":\"none\",\"train_kinds\":\"all\",\"bm25\":false,\"extra\":1}";

TEST(TuneApply, RewrittenTierRecordGolden) {
  IndexDir ix(kRecord);
  // The tier record may be a hard link shared with another generation: it
  // is replaced, never written in place.
  ScratchDir other;
  fs::create_hard_link(ix.gen + "/ann.model.json", other.file("ann.model.json"));
  ScratchDir home;
  HomeEnv env(home.path());

  Script s;
  // The reranker falls from 1 to 1/2, so the encoder is switched off. BM25 rises from 1/2 to 1, so
  // it is switched on. The dense ranks are equal and give no verdict.
  s.runs["q"] = QueryRuns{HitPair{at(1), at(2)}, HitPair{at(2), at(1)}, HitPair{at(1), at(1)}};
  std::vector<TuneQuery> queries = {{"q", "want"}};
  auto r = tune_with(s, ix.dir.path(), queries, 10, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->wrote_encoder, std::optional<std::string>("off"));
  EXPECT_EQ(read(ix.dir.file("encoder.dir")), "off\n");
  EXPECT_EQ(r->wrote_bm25, std::optional<bool>(true));
  // The literal is split after \x92 because a hex escape takes in every hex digit that follows,
  // and the digits of "1.000" would otherwise join it.
  EXPECT_EQ(read(ix.gen + "/ann.model.json"),
            "{\"model_id\":\"static-m\",\"dim\":256,\"normalization\":\"l2\",\"version\":3,"
            "\"learned\":true,\"tier\":\"flat\",\"weights_hash\":\"000000000000000000000000000000ff\","
            "\"retrofit\":\"none\",\"train_kinds\":\"all\",\"bm25\":true,\"bm25_gate\":\"manual: "
            "pelnar tune (bm25: 1 queries, mean RR 0.500\xE2\x86\x92" "1.000, 1W/0L)\",\"note\":"
            "\"warm \\\"x\\\"\"}\n");
  EXPECT_EQ(read(other.file("ann.model.json")), kRecord);
  EXPECT_EQ(r->dense.verdict, std::nullopt);  // equal ranks: no dense switch
  EXPECT_FALSE(r->wrote_dense);
  EXPECT_FALSE(fs::exists(ix.dir.file("dense.channel")));
  for (const auto& e : fs::directory_iterator(ix.gen))
    EXPECT_EQ(e.path().filename(), "ann.model.json");  // no temporary left behind

  // Without a note and a hash; a third of a hit for the mean.
  IndexDir bare(
      "{\"model_id\":\"m\",\"dim\":8,\"normalization\":\"none\",\"version\":1,\"learned\":false}");
  Script s2;
  s2.runs["q"] = QueryRuns{std::nullopt, HitPair{at(1), at(3)}, std::nullopt};
  auto r2 = tune_with(s2, bare.dir.path(), queries, 10, true);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  // Fields missing from the old record are written with defaults: tier "lexical", a null hash,
  // retrofit "none" and train_kinds "all". The mean with BM25 on is 1/3, printed as 0.333.
  EXPECT_EQ(read(bare.gen + "/ann.model.json"),
            "{\"model_id\":\"m\",\"dim\":8,\"normalization\":\"none\",\"version\":1,"
            "\"learned\":false,\"tier\":\"lexical\",\"weights_hash\":null,\"retrofit\":\"none\","
            "\"train_kinds\":\"all\",\"bm25\":false,\"bm25_gate\":\"manual: pelnar tune (bm25: 1 "
            "queries, mean RR 1.000\xE2\x86\x92" "0.333, 0W/1L)\"}\n");
  EXPECT_FALSE(r2->wrote_encoder);
  EXPECT_FALSE(fs::exists(bare.dir.file("encoder.dir")));
}

// When the reranker wins, the encoder to use is pinned in the index's encoder.dir. The index's own
// choice comes first unless it is "off" or blank; then the home directory's file is used with
// surrounding whitespace trimmed, so " /models/enc \n" becomes "/models/enc".
TEST(TuneApply, EncoderSelectionAndDenseSwitch) {
  struct Case {
    const char* what;
    std::optional<std::string> own;     // index's encoder.dir
    std::optional<std::string> global;  // home's encoder.dir
    std::optional<std::string> wrote;
  } cases[] = {
      {"global names the encoder", std::nullopt, " /models/enc \n", "/models/enc"},
      {"own choice wins", "/mine\n", "/models/enc\n", "/mine"},
      {"own off: the global choice", "off\n", "/models/enc\n", "/models/enc"},
      {"global off is pinned as it is", "  ", "off", "off"},
      {"global empty is pinned as it is", std::nullopt, "\n", ""},
      {"neither: nothing written", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    IndexDir ix(std::nullopt);
    ScratchDir home;
    HomeEnv env(home.path());
    if (c.own) testing_util::write_text(ix.dir.file("encoder.dir"), *c.own);
    if (c.global) testing_util::write_text(home.file("encoder.dir"), *c.global);
    Script s;
    // BM25 ties on purpose: these indexes have no tier record, and a BM25 verdict would end the
    // run with an error before the dense switch is written.
    s.runs["q"] = QueryRuns{HitPair{at(2), at(1)}, HitPair{at(1), at(1)}, HitPair{at(2), at(1)}};
    std::vector<TuneQuery> queries = {{"q", "want"}};
    auto r = tune_with(s, ix.dir.path(), queries, 10, true);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->wrote_encoder, c.wrote) << c.what;
    // A pinned empty choice is still written, as a file holding just a newline.
    if (c.wrote) EXPECT_EQ(read(ix.dir.file("encoder.dir")), *c.wrote + "\n") << c.what;
    EXPECT_EQ(r->wrote_bm25, std::nullopt) << c.what;
    EXPECT_EQ(r->wrote_dense, std::optional<bool>(true)) << c.what;
    EXPECT_EQ(read(ix.dir.file("dense.channel")), "on\n") << c.what;
  }
}

TEST(TuneApply, NoTierRecordStopsAfterTheEncoderSwitch) {
  IndexDir ix(std::nullopt);
  ScratchDir home;
  HomeEnv env(home.path());
  Script s;
  // All three features get a verdict: reranker false, BM25 true, dense false. They are applied in
  // that order, so the BM25 error leaves encoder.dir already written and dense.channel untouched.
  s.runs["q"] = QueryRuns{HitPair{at(1), at(2)}, HitPair{at(2), at(1)}, HitPair{at(1), at(2)}};
  std::vector<TuneQuery> queries = {{"q", "want"}};
  auto r = tune_with(s, ix.dir.path(), queries, 10, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no committed tier record \xE2\x80\x94 build/warm the index first");
  EXPECT_EQ(read(ix.dir.file("encoder.dir")), "off\n");
  EXPECT_FALSE(fs::exists(ix.dir.file("dense.channel")));

  // Without apply nothing is written and the report is returned.
  IndexDir quiet(std::nullopt);
  // The same script and queries with apply false reach the BM25 verdict without needing a tier
  // record.
  auto q = tune_with(s, quiet.dir.path(), queries, 10, false);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->bm25.verdict, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(quiet.dir.file("encoder.dir")));
}

TEST(TuneApply, WriteFailuresNameTheirFile) {
  // A regular file where the index directory should be.
  ScratchDir d;
  // Using a file as a directory fails for root too, so these two checks need no exception for the
  // user running them.
  testing_util::write_text(d.file("file"), "x");
  const std::string not_a_dir = d.file("file");
  TuneReport enc;
  enc.labelled = 1;
  enc.encoder_present = true;
  // The other tallies keep their default of no verdict, so this report can reach only the encoder
  // write.
  enc.reranker.verdict = false;
  auto e = apply_verdicts(not_a_dir, enc);
  ASSERT_FALSE(e.ok());
  // rfind with position 0 tests for a prefix, so the message may go on after the system's error
  // text.
  EXPECT_EQ(e.error().message().rfind("writing " + not_a_dir + "/encoder.dir: Not a directory", 0), 0u)
      << e.error().message();

  TuneReport dense;
  dense.labelled = 1;
  dense.dense_present = true;
  dense.dense.verdict = false;
  auto w = apply_verdicts(not_a_dir, dense);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("writing " + not_a_dir + "/dense.channel: Not a directory", 0), 0u)
      << w.error().message();

  // A read-only generation: the record is read but cannot be replaced
  // (root ignores the permission, so only others see the failure).
  IndexDir ix(kRecord);
  // Read and execute allow the record to be found and opened, but without write permission no file
  // can be created or renamed in the directory.
  fs::permissions(ix.gen, fs::perms::owner_read | fs::perms::owner_exec);
  TuneReport bm;
  bm.labelled = 1;
  // One query rising from 0.5 to 1.0 gives a true verdict, which is what makes apply_verdicts
  // attempt the rewrite.
  bm.bm25 = FeatureTally::of(1, 0.5, 1.0, 1, 0);
  auto t = apply_verdicts(ix.dir.path(), bm);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // directory read-only.
  fs::permissions(ix.gen, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message().rfind("rewriting tier record: ", 0), 0u) << t.error().message();
  }
}

}  // namespace
}  // namespace pelnar::search::tune
