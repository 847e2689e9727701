// The extraction self-check through its extraction seam: the canary table,
// failure lines and messages, per-language verdicts and the skip switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/selfcheck.h"
#include "language/sg_lang.h"
#include "test_util.h"

namespace sc = pelnar::ingest::selfcheck;
using pelnar::ingest::Manifest;
using pelnar::language::SgLang;
using pelnar::language::SupportLang;

namespace {

using pelnar::testing_util::EnvGuard;
// An extraction that meets every minimum except for the languages listed,
// which get the counts given; it records what it was asked for.
struct FakeExtract {
  // Keyed by the last path component, such as "canary.go", and not by the full canary path.
  std::map<std::string, sc::CanaryCounts> short_of;  // by file name
  // Holds each request in call order, repeats included, so tests can tell both which canaries ran
  // and that none did.
  std::vector<std::string> asked;
  // The returned function captures this object by pointer, so the FakeExtract must outlive it and
  // stay where it is.
  sc::Extract fn() {
    return [this](std::string_view path, std::string_view) -> std::optional<sc::CanaryCounts> {
      asked.emplace_back(path);
      for (const auto& row : sc::canaries()) {
        if (row.path != path) continue;
        // "pelnar-selfcheck/canary.go" becomes "canary.go". Without a slash rfind gives npos, and
        // npos + 1 wraps to 0, which keeps the whole path.
        std::string name(path.substr(path.rfind('/') + 1));
        if (auto it = short_of.find(name); it != short_of.end()) return it->second;
        // Returns exactly the minimum, so a check that demanded more than the minimum would fail
        // here.
        return sc::CanaryCounts{row.min_items, row.min_refs};
      }
      return std::nullopt;
    };
  }
};

TEST(IngestSelfcheck, CanaryTable) {
  // Listed in table order: entry i is compared with row i, so a new canary must go in at the same
  // position in both.
  const std::vector<std::string> names = {
      "canary.rs", "canary.py", "canary.go", "canary.js", "canary.ts", "canary.tsx", "canary.c", "canary.cpp",
      "canary.java", "canary.cs", "canary.kt", "canary.swift", "canary.rb", "canary.php", "canary.dart",
      "canary.scala", "canary.lua", "canary.sh", "canary.ex", "canary.hs", "canary.sol", "canary.nix", "canary.tf",
      "canary.css", "canary.html", "canary.json", "canary.md", "canary.yml", "Dockerfile", "Makefile",
      "CMakeLists.txt", "canary.ini", "canary.xml", "canary.proto", "canary.graphql", "canary.sql", "canary.m",
      "canary.pl", "canary.zig", "canary.erl", "canary.ml", "canary.R", "canary.jl", "canary.ps1", "canary.vue",
      "canary.svelte", "canary.astro", "canary.jsdoc", "canary.toml"};
  // Keyed by minimum items, then minimum references. A pair that is missing here makes at() throw
  // below, which also fails the test.
  const std::map<std::pair<uint64_t, uint64_t>, std::set<std::string>> minimums = {
      {{2, 2}, {"canary.rs", "canary.py", "canary.go", "canary.js", "canary.ts", "canary.kt", "canary.swift",
                "canary.dart", "canary.m"}},
      {{1, 2}, {"canary.tsx", "canary.java", "canary.php", "canary.scala", "canary.lua", "canary.ex", "canary.pl",
                "canary.zig", "canary.erl", "canary.ml", "canary.R", "canary.jl"}},
      {{2, 1}, {"canary.c", "canary.cpp", "canary.vue", "canary.svelte"}},
      {{1, 1}, {"canary.cs", "canary.rb", "canary.sh", "canary.hs", "canary.sol", "canary.nix", "canary.tf",
                "canary.sql", "canary.ps1", "canary.astro"}},
      {{3, 0}, {"Dockerfile"}},
      {{2, 0}, {"Makefile", "canary.ini", "canary.graphql", "canary.toml"}},
      {{1, 0}, {"canary.css", "canary.html", "canary.json", "canary.md", "canary.yml", "CMakeLists.txt",
                "canary.xml", "canary.proto", "canary.jsdoc"}}};
  auto rows = sc::canaries();
  ASSERT_EQ(rows.size(), 49u);
  std::set<SupportLang> langs;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.path, "pelnar-selfcheck/" + names[i]);
    // The canary path has to lead to the row's own language through the ordinary path detection;
    // otherwise the canary would test a different grammar from the one it is listed for.
    auto lang = SgLang::from_path(r.path);
    ASSERT_TRUE(lang.has_value()) << r.path;
    EXPECT_TRUE(*lang == SgLang(r.lang)) << r.path;
    EXPECT_GE(r.source.size(), 10u) << r.path;
    EXPECT_LE(r.source.size(), 112u) << r.path;
    EXPECT_TRUE(minimums.at({r.min_items, r.min_refs}).count(names[i])) << r.path;
    langs.insert(r.lang);
  }
  // As many distinct languages as rows means that no language has two canaries.
  EXPECT_EQ(langs.size(), 49u);
}

TEST(IngestSelfcheck, FailureLinesAndMessage) {
  FakeExtract fake;
  // The map sorts canary.css before canary.go, but the message names Go first: failures follow the
  // table order. Go falls short on items only (1 of 2), yet its line states both counts.
  fake.short_of = {{"canary.css", {0, 0}}, {"canary.go", {1, 2}}};
  auto r = sc::verify_extraction(fake.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "extraction self-check failed for 2 languages: Go (items 1, expected \u22652; refs 2, expected "
            "\u22652); Css (items 0, expected \u22651; refs 0, expected \u22650). This binary's compiled-in "
            "grammars, outline rules, and reference specs are inconsistent (a stale or mid-refactor build?) "
            "\u2014 indexing with it would silently produce an incomplete knowledge graph. Rebuild from a clean "
            "tree. PELNAR_NO_SELFCHECK=1 bypasses this check (unsafe; the damage it prevents is silent).");
  // A failure does not stop the run; each canary is still extracted after the first one falls
  // short.
  EXPECT_EQ(fake.asked.size(), 49u);

  auto one = sc::failure_message({"X"});
  ASSERT_FALSE(one.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test, here for the
  // singular "1 language".
  EXPECT_EQ(one.error().rfind("extraction self-check failed for 1 language: X. ", 0), 0u);
  // With no failure lines there is nothing to report, and the result is success.
  EXPECT_TRUE(sc::failure_message({}).ok());

  // No product counts as nothing; a reference minimum of 0 fails on items only.
  const auto& dockerfile = sc::canaries()[28];
  // The row is picked by index, so this stops the test if the table order has changed.
  ASSERT_EQ(dockerfile.path, "pelnar-selfcheck/Dockerfile");
  EXPECT_EQ(sc::check_canary([](auto, auto) { return std::nullopt; }, dockerfile),
            "Dockerfile (items 0, expected \u22653; refs 0, expected \u22650)");
  EXPECT_EQ(sc::check_canary([](auto, auto) { return sc::CanaryCounts{3, 0}; }, dockerfile), std::nullopt);
}

TEST(IngestSelfcheck, ManifestChecksItsLanguagesOnce) {
  // Verdicts outlive a single call, so those left by earlier tests have to be dropped before
  // counting what is asked.
  sc::testing::reset_verdicts();
  FakeExtract fake;
  fake.short_of = {{"canary.md", {0, 0}}};
  Manifest m;
  // Two Python files share one canary and the unknown extension has none, so four files lead to
  // two extractions.
  m.files = {{"/r/a.py", 1, 1}, {"/r/b.py", 1, 1}, {"/r/README.md", 1, 1}, {"/r/x.unknown-ext", 1, 1}};
  auto r = sc::verify_extraction_for_manifest(fake.fn(), m);
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"pelnar-selfcheck/canary.py", "pelnar-selfcheck/canary.md"}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("1 language: Markdown (items 0"), std::string::npos);
  // A second build reuses the verdicts, whatever its extraction.
  FakeExtract healthy;
  // The healthy extraction would pass if it were asked. It is not, and the stored Markdown failure
  // comes back.
  auto again = sc::verify_extraction_for_manifest(healthy.fn(), m);
  EXPECT_TRUE(healthy.asked.empty());
  EXPECT_FALSE(again.ok());
  // A manifest without files succeeds even while a failed verdict is stored, because only the
  // languages it contains count.
  EXPECT_TRUE(sc::verify_extraction_for_manifest(healthy.fn(), Manifest{}).ok());

  // The default verdict is computed once.
  FakeExtract broken;
  broken.short_of = {{"canary.rs", {0, 0}}};
  EXPECT_FALSE(sc::verify_default_extraction(broken.fn()).ok());
  // The first call settled the verdict as failed, so a healthy extraction given later neither runs
  // nor changes it.
  EXPECT_FALSE(sc::verify_default_extraction(healthy.fn()).ok());
  EXPECT_TRUE(healthy.asked.empty());
  // Drops the failed verdicts made here, so that later tests in the same process do not inherit
  // them.
  sc::testing::reset_verdicts();
}

TEST(IngestSelfcheck, DynamicLanguageCanaries) {
  // If the variable were inherited as 1, the check would be skipped and the failures expected
  // below would come back as success.
  EnvGuard off("PELNAR_NO_SELFCHECK", nullptr);
  // The last two values are the minimums: 2 outline items and 1 reference.
  pelnar::outline::DynamicLangCanary c{"mylang", "x.my", "src", 2, 1};
  auto counts = [](std::optional<sc::CanaryCounts> v) {
    // v is captured by copy because the inner function is called after counts has returned.
    return [v](std::string_view, std::string_view) { return v; };
  };
  // With no dynamic canaries the check succeeds, although this extraction produces nothing.
  EXPECT_TRUE(sc::verify_env_extraction(counts(std::nullopt), {}).ok());
  EXPECT_EQ(sc::verify_env_extraction(counts(std::nullopt), {c}).error(),
            "extraction self-check failed for dynamic language 'mylang': canary 'x.my' produced no product \u2014 "
            "the language is not extractable in this environment (missing rules/spec, or the extension is not "
            "registered)");
  // Five references do not make up for one item where two are needed; each count is held to its
  // own minimum.
  EXPECT_EQ(sc::verify_env_extraction(counts(sc::CanaryCounts{1, 5}), {c}).error(),
            "extraction self-check failed for dynamic language 'mylang': canary 'x.my' yielded 1 outline item(s), "
            "expected at least 2 \u2014 grammar/rules mismatch");
  EXPECT_EQ(sc::verify_env_extraction(counts(sc::CanaryCounts{2, 0}), {c}).error(),
            "extraction self-check failed for dynamic language 'mylang': canary 'x.my' yielded 0 reference(s), "
            "expected at least 1 \u2014 ref spec mismatch");
  EXPECT_TRUE(sc::verify_env_extraction(counts(sc::CanaryCounts{2, 1}), {c}).ok());

  // Only the exact value "1" skips the check; "10" and an empty value leave it on.
  for (auto [value, skipped] : {std::pair{"1", true}, std::pair{"10", false}, std::pair{"", false}}) {
    EnvGuard g("PELNAR_NO_SELFCHECK", value);
    EXPECT_EQ(sc::skip_requested(), skipped) << value;
    ::testing::internal::CaptureStderr();
    // This extraction yields no product and would fail if it ran, so success here can only come
    // from the skip. The warning must appear in that case and nothing may be printed otherwise.
    auto r = sc::verify_env_extraction(counts(std::nullopt), {c});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.ok(), skipped) << value;
    EXPECT_EQ(err, skipped ? std::string(sc::env_skip_warning()) : std::string()) << value;
  }
  EXPECT_EQ(sc::skip_warning(),
            "warning: PELNAR_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will index "
            "silently\n");
}

}  // namespace

namespace {

// Every canary with the built-in rules and specs, one line per shortfall.
TEST(IngestSelfcheck, BuiltinCanariesPass) {
  auto env = pelnar::outline::OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  auto extract = sc::extraction_of(*env);
  std::vector<std::string> failures;
  for (const auto& row : sc::canaries()) {
    // check_canary returns a line only on a shortfall. The lines are gathered rather than asserted
    // one at a time, so a single run shows every language that falls short.
    if (auto line = sc::check_canary(extract, row)) failures.push_back(std::string(row.path) + ": " + *line);
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Repeats the check with the extractor itself passed in, in place of the extraction function
  // used above.
  EXPECT_TRUE(sc::verify_extraction(*env).ok());
}

}  // namespace
