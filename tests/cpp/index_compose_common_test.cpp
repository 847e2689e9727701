// The ground the compose strategies share, on a small built index: the
// pre-checks, the per-file fresh work against the prior generation, and the
// publication of a composed generation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/compose/common.h"
#include "index/commit.h"
#include "index/compose/fresh.h"
#include "ingest/manifest.h"
#include "ingest/pack/reader.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "resolve/scoped_universe/similar_repair.h"
#include "test_util.h"

namespace pelnar::index::compose {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;

using testing_util::write_file;

using testing_util::EnvGuard;

// Four Python files built once; `cx` is the prior manifest as both sides.
struct BuiltTree {
  // Declared before src and out because both are initialised from it, and members are initialised
  // in declaration order.
  ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  std::string prior;
  PriorContext cx;

  // Builds the index for real, then fills `cx` from the manifest that build wrote. Failures are
  // recorded with EXPECT, since gtest's ASSERT macros cannot be used in a constructor; after a
  // failed read `cx` stays empty and the test carries on to its own checks.
  BuiltTree() {
    write_file(src + "/a.py", "def alpha():\n    return beta()\n");
    write_file(src + "/b.py", "def beta():\n    return 1\n\nclass Gamma:\n    def run(self):\n        alpha()\n");
    write_file(src + "/c.py", "import a\n\ndef gamma(x):\n    return a.alpha() + x\n");
    write_file(src + "/d/e.py", "X = 1\n\ndef eps():\n    pass\n");
    auto r = build_index(src, out);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    prior = kg::resolve_index_dir(out);
    auto m = ingest::read_manifest(prior + "/manifest.bin");
    EXPECT_TRUE(m.has_value());
    if (!m) return;
    cx.current = m->manifest;
    // Both sides start out equal, so a test decides exactly what has changed by altering
    // `cx.current` afterwards.
    cx.prior_entries = m->manifest.files;
    // The manifest's paths are compared with this root as text in index_of, so it must be spelled
    // in its resolved form even when the scratch directory is reached through a symbolic link.
    cx.source_root = fs::canonical(src).string();
    cx.reference_time_ns = m->file_mtime_ns;
  }
  // Position of a file in the manifest, from its path below the source root, such as "d/e.py". An
  // unknown name fails the test but still returns 0, so the caller goes on with the first entry.
  size_t index_of(const std::string& name) const {
    for (size_t i = 0; i < cx.current.files.size(); ++i)
      if (cx.current.files[i].path == cx.source_root + "/" + name) return i;
    ADD_FAILURE() << name;
    return 0;
  }
  // Makes an entry count as changed by one nanosecond in the current list alone. The prior entry
  // and the file on disk stay as they were, so the shared tree can be used again.
  void touch_entry(size_t i) { cx.current.files[i].mtime_ns += 1; }
};

TEST(IndexComposeCommon, PrecheckCases) {
  struct Case {
    const char* name;
    // Runs just before precheck and may alter the context, the files on disk or the environment.
    std::function<void(BuiltTree&)> before;
    std::optional<size_t> limit;
    std::optional<std::vector<std::string>> want;  // none: declines
  };
  const std::vector<Case> cases = {
      {"one touched entry", [](BuiltTree& b) { b.touch_entry(b.index_of("b.py")); }, 64, {{"b.py"}}},
      {"nothing changed", [](BuiltTree&) {}, 64, std::nullopt},
      {"flat pack format",
       [](BuiltTree& b) {
         ::setenv("PELNAR_FORMAT", "flat", 1);
         // The declining cases below also touch an entry. Without that, precheck would decline
         // because nothing changed and the condition under test would prove nothing.
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"a family table of contents missing",
       [](BuiltTree& b) {
         fs::remove(b.prior + "/usage/toc.bin");
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"products table of contents missing",
       [](BuiltTree& b) {
         fs::remove(b.prior + "/products/toc.bin");
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"the products drop directory holds a blob",
       [](BuiltTree& b) {
         // This lies under the index directory itself, not under the prior generation, whose own
         // products directory is left complete.
         write_file(b.out + "/products/a.ppb", "x");
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"manifest grew",
       [](BuiltTree& b) {
         // Only the current list grows, to five entries against four prior ones, so entries can no
         // longer be paired by position.
         b.cx.current.files.push_back({b.cx.source_root + "/z.py", 1, 1});
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"a path differs",
       [](BuiltTree& b) {
         // The count still matches here; only the path at position 1 differs from the prior entry
         // at the same position.
         b.cx.current.files[1].path += "x";
         b.touch_entry(0);
       },
       64, std::nullopt},
      {"racy unchanged file rewritten",
       [](BuiltTree& b) {
         // c.py's entry stays, its bytes change, and the prior manifest's
         // time lies 1.5 s after its recorded time.
         const size_t c = b.index_of("c.py");
         // 1.5 s is less than the 2 s window, so an equal entry is not proof enough that c.py is
         // unchanged. Its bytes have to be looked at, and they no longer match.
         b.cx.reference_time_ns = b.cx.current.files[c].mtime_ns + 1'500'000'000;
         write_file(b.cx.current.files[c].path, "def gamma(y):\n    return 2\n");
         b.touch_entry(b.index_of("a.py"));
       },
       64, std::nullopt},
      {"racy unchanged file intact",
       [](BuiltTree& b) {
         // Same timing as the case before, but the bytes are untouched: the closer look passes and
         // c.py is not listed as changed. Nothing is written to disk, so the shared tree will do.
         const size_t c = b.index_of("c.py");
         b.cx.reference_time_ns = b.cx.current.files[c].mtime_ns + 1'500'000'000;
         b.touch_entry(b.index_of("a.py"));
       },
       64, {{"a.py"}}},
      {"rewritten file with the reference time unknown",
       [](BuiltTree& b) {
         const size_t c = b.index_of("c.py");
         // Zero stands for an unknown time. c.py is given the time 1 s on both sides, which would
         // lie within 2 s of zero if zero were taken as a real time; the expected result shows
         // that the content check is skipped instead.
         b.cx.reference_time_ns = 0;
         b.cx.current.files[c].mtime_ns = 1'000'000'000;
         b.cx.prior_entries[c].mtime_ns = 1'000'000'000;
         write_file(b.cx.current.files[c].path, "def gamma(y):\n    return 2\n");
         b.touch_entry(b.index_of("a.py"));
       },
       64, {{"a.py"}}},
      {"rewritten file just outside the racy window",
       [](BuiltTree& b) {
         // Exactly 2 s is already outside the window, so the equal entry is believed and the
         // rewrite goes unseen. Only a.py is reported.
         const size_t c = b.index_of("c.py");
         b.cx.reference_time_ns = b.cx.current.files[c].mtime_ns + 2'000'000'000;
         write_file(b.cx.current.files[c].path, "def gamma(y):\n    return 2\n");
         b.touch_entry(b.index_of("a.py"));
       },
       64, {{"a.py"}}},
      {"more changed files than the limit",
       [](BuiltTree& b) {
         // All four entries change against a limit of 3. The next case allows 4 and is accepted,
         // so the limit is inclusive.
         for (size_t i = 0; i < b.cx.current.files.size(); ++i) b.touch_entry(i);
       },
       3, std::nullopt},
      {"as many changed files as the limit",
       [](BuiltTree& b) {
         for (size_t i = 0; i < b.cx.current.files.size(); ++i) b.touch_entry(i);
       },
       4, {{"a.py", "b.py", "c.py", "d/e.py"}}},
      {"no limit",
       [](BuiltTree& b) {
         for (size_t i = 0; i < b.cx.current.files.size(); ++i) b.touch_entry(i);
       },
       std::nullopt, {{"a.py", "b.py", "c.py", "d/e.py"}}},
  };
  // Cases that change files on disk get a tree of their own.
  const std::set<std::string> own_tree = {"a family table of contents missing", "products table of contents missing",
                                          "the products drop directory holds a blob",
                                          "racy unchanged file rewritten",
                                          "rewritten file just outside the racy window",
                                          "rewritten file with the reference time unknown"};
  // Built once for the cases that leave the disk alone. A case that changes files must have its
  // exact name in `own_tree`, or its damage would carry over into the cases after it.
  BuiltTree shared;
  const PriorContext shared_cx = shared.cx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BuiltTree> own;
    if (own_tree.count(c.name)) own.emplace();
    BuiltTree& b = own ? *own : shared;
    // The shared tree gets its untouched context back before each case, since earlier cases have
    // altered it. A tree of its own already starts with a new one.
    b.cx = own ? b.cx : shared_cx;
    // Made before the case's step runs, because the flat format case sets this same variable and
    // the guard has to be in place by then.
    EnvGuard format("PELNAR_FORMAT", nullptr);
    c.before(b);
    auto got = precheck("respan", b.out, b.prior, b.cx, c.limit);
    // Has to stop the test on a mismatch: past this point an accepted result means that `c.want`
    // holds a list to compare with.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    std::vector<std::string> names;
    // Cuts off the root and the '/' after it. The names keep the order of the returned indices, so
    // the comparison checks that order too.
    for (size_t i : *got) names.push_back(b.cx.current.files[i].path.substr(b.cx.source_root.size() + 1));
    EXPECT_EQ(names, *c.want);
  }
}

// The distance counts in both directions, and the limit is exclusive: 1,999,999,999 ns apart is
// inside, 2,000,000,000 ns is outside.
TEST(IndexComposeCommon, RacyWindowBoundary) {
  EXPECT_TRUE(within_racy_window(10, 10));
  EXPECT_TRUE(within_racy_window(1'999'999'999, 0));
  EXPECT_TRUE(within_racy_window(0, 1'999'999'999));
  EXPECT_FALSE(within_racy_window(2'000'000'000, 0));
  EXPECT_FALSE(within_racy_window(0, 2'000'000'000));
}

// The prior similarity read beside other work equals the one read alone;
// what the work throws reaches the caller once the reads are done; a prior
// without its sigs family gives no rows.
TEST(IndexComposeCommon, PriorSimilarityIsReadBesideTheWork) {
  ScratchDir dir;
  // One body under three names gives three signed functions that are all alike, hence 3 rows and 3
  // pairs: first with second, first with third, second with third. The last two cross files.
  const std::string body =
      "(items, limit):\n    total = 0\n    for item in items:\n        if item.size > limit:\n"
      "            total += item.size * 2 + item.weight\n        else:\n            total -= item.size\n"
      "    return total, len(items), limit\n";
  write_file(dir.file("src/a.py"), "def first" + body + "\n\ndef second" + body);
  write_file(dir.file("src/b.py"), "def third" + body);
  ASSERT_TRUE(build_index(dir.file("src"), dir.file("out")).ok());
  const std::string gen = kg::resolve_index_dir(dir.file("out"));
  auto prior = load_prior_graph(gen);
  ASSERT_TRUE(prior.has_value());

  bool ran = false;
  // The work only sets a flag, which shows that it ran; the rows and pairs are then held against
  // the same reads made one after the other.
  PriorSimilarity got = prior_similarity_beside(gen, *prior, [&] { ran = true; });
  EXPECT_TRUE(ran);
  auto store = families::sigstore::SigStore::open(gen);
  ASSERT_TRUE(store);
  const families::IdMapNodes nodes(prior->map);
  ASSERT_TRUE(got.rows.has_value());
  EXPECT_EQ(got.rows->size(), 3u);
  EXPECT_EQ(*got.rows, store->rows(nodes).value());
  EXPECT_EQ(got.pairs.size(), 3u);
  EXPECT_EQ(got.pairs, resolve::scoped::similar_pairs_of_kg(prior->graph));

  EXPECT_THROW(prior_similarity_beside(gen, *prior, [] { throw std::runtime_error("work failed"); }),
               std::runtime_error);

  // Comes last because the reads above need this directory. The rows vanish with it, while the
  // pairs stay the same, as they are taken from the prior graph and not from the signatures.
  fs::remove_all(gen + "/sigs");
  PriorSimilarity without = prior_similarity_beside(gen, *prior, [] {});
  EXPECT_FALSE(without.rows.has_value());
  EXPECT_EQ(without.pairs, got.pairs);
}

TEST(IndexComposeCommon, FreshWorkOfAnUneditedFileMatchesThePriorGeneration) {
  BuiltTree b;
  auto prior = load_prior_graph(b.prior);
  ASSERT_TRUE(prior.has_value());
  auto pack = ingest::pack::PackReader::open_rooted(b.prior, b.cx.source_root);
  ASSERT_TRUE(pack);
  outline::OutlineExtractor ex = outline::OutlineExtractor::create().value();
  // Shared by all the files of the loop, so sealing one file has to work with an interner that
  // already holds names from others.
  resolve::Interner interner;
  for (const ingest::FileStat& f : b.cx.current.files) {
    SCOPED_TRACE(f.path);
    // The same product reached in two ways: extracted anew from the source on disk, and read from
    // the prior generation's pack.
    auto fresh = fresh_product_bytes(ex, f);
    ASSERT_TRUE(fresh.has_value());
    auto stored = prior_product_bytes(*pack, f.path);
    ASSERT_TRUE(stored.has_value());
    // Same bytes, same stat: the product is re-made byte for byte.
    EXPECT_EQ(*fresh, std::vector<uint8_t>(stored->begin(), stored->end()));

    auto one = seal_one_file(interner, f.path, *fresh);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->node_ids.size(), one->graph.node_count());
    // The row gives the run of node ids the file owns in the prior graph: `count` ids starting at
    // `first`. Node j of the file sealed alone therefore corresponds to prior node `first` + j.
    auto row = find_file_row(prior->map, file_key_of(f.path, b.cx.source_root));
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->count, one->graph.node_count());
    NodeAgreement a = compare_nodes(one->graph, prior->graph, row->first, row->count);
    EXPECT_EQ(a.kind, NodeAgreement::Kind::Agree);
    // Checked before the loop, which indexes `spans` by the node's position within the file.
    ASSERT_EQ(a.spans.size(), row->count);
    for (uint32_t j = 0; j < row->count; ++j) {
      auto n = prior->graph.node(row->first + j);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(a.spans[j].span_start, n->span_start);
      EXPECT_EQ(a.spans[j].span_end, n->span_end);
      EXPECT_EQ(a.spans[j].content_hash, n->content_hash);
    }
    // Against another file's rows the names differ.
    auto other = find_file_row(prior->map, file_key_of(b.cx.current.files[0].path == f.path
                                                           ? b.cx.current.files[1].path
                                                           : b.cx.current.files[0].path,
                                                       b.cx.source_root));
    ASSERT_TRUE(other.has_value());
    // The smaller count keeps the range within the other file's rows when that file has fewer
    // nodes than this one.
    const uint32_t n = std::min(other->count, row->count);
    EXPECT_NE(compare_nodes(one->graph, prior->graph, other->first, n).kind, NodeAgreement::Kind::Agree);
  }
  // A file the prior generation does not hold gives an empty result from both lookups, so callers
  // have to test before they dereference.
  EXPECT_FALSE(find_file_row(prior->map, file_key_of(b.src + "/nope.py", b.cx.source_root)).has_value());
  EXPECT_FALSE(prior_product_bytes(*pack, b.cx.source_root + "/nope.py").has_value());
}

TEST(IndexComposeCommon, FreshReadsRefuseWhatIsNotUtf8OrNotThere) {
  ScratchDir d;
  write_file(d.file("ok.py"), "x = 1\n");
  // The byte 0xFF occurs in no valid UTF-8 sequence.
  write_file(d.file("bad.py"), std::string("x = '\xff'\n"));
  // The recorded time of 1 is not the file's real one and the read still succeeds, so the time in
  // the entry is not checked here.
  EXPECT_EQ(read_utf8_file({d.file("ok.py"), 6, 1}), std::optional<std::string>("x = 1\n"));
  EXPECT_FALSE(read_utf8_file({d.file("bad.py"), 9, 1}).has_value());
  EXPECT_FALSE(read_utf8_file({d.file("missing.py"), 6, 1}).has_value());
  outline::OutlineExtractor ex = outline::OutlineExtractor::create().value();
  EXPECT_FALSE(fresh_product_bytes(ex, {d.file("bad.py"), 9, 1}).has_value());
  resolve::Interner interner;
  // Bytes that do not form a product have to come back as an empty result, not as an exception.
  const std::vector<uint8_t> junk = {'P', 'P', 'R', 'D', 1, 2, 3};
  EXPECT_FALSE(seal_one_file(interner, "x.py", junk).has_value());
  // Keys are taken below the root, with or without its trailing '/'.
  EXPECT_EQ(file_key_of("/r/s/a.py", "/r/s"), file_key_of("/r/s/a.py", "/r/s/"));
  EXPECT_EQ(file_key_of("/r/s/a.py", "/r/s"), kg::FileKey::of("a.py"));
}

// Carries every prior file into the staging directory, as a graph side
// that changes nothing would.
Result<Unit, IoError> carry_all(const std::string& prior, const std::string& staging) {
  // The iterator visits a directory before its contents, so each target directory exists by the
  // time files are copied into it.
  for (const auto& e : fs::recursive_directory_iterator(prior)) {
    const fs::path rel = fs::relative(e.path(), prior);
    // Publication writes the pack and the manifest itself, and fails when something already stands
    // at either place, so both are left out here.
    if (rel.begin()->string() == "products" || rel == "manifest.bin") continue;
    std::error_code ec;
    if (e.is_directory())
      fs::create_directories(fs::path(staging) / rel, ec);
    else
      fs::copy_file(e.path(), fs::path(staging) / rel, ec);
    // The first failure ends the walk and leaves a partial copy behind; removing the staging
    // directory is up to the caller.
    if (ec) return Err(IoError::os(ec.value()));
  }
  return Unit{};
}

TEST(IndexComposeCommon, PublishCommitsAndReports) {
  BuiltTree b;
  const size_t a = b.index_of("a.py");
  b.touch_entry(a);
  outline::OutlineExtractor ex = outline::OutlineExtractor::create().value();
  // Made after the touch, so the product comes from the same entry that the new manifest will
  // list.
  auto bytes = fresh_product_bytes(ex, b.cx.current.files[a]);
  ASSERT_TRUE(bytes.has_value());
  std::vector<FreshProduct> fresh{{b.cx.current.files[a].path, *bytes}};
  const std::string prior = b.prior;
  GraphSide side = [&](const std::string& s) { return carry_all(prior, s); };
  // All values differ, so fields that were mixed up would show. The last four come back below as
  // resolved, ambiguous, external and masked.
  ComposeCounts counts{1, 2, 3, 4, 5};
  // `fresh` holds a copy of the product bytes, so `bytes` can still be compared after the move.
  RungOutcome o = publish_and_report("respan", "the note", b.out, b.prior, b.cx, side, std::move(fresh), counts);
  ASSERT_EQ(o.kind, RungOutcome::Kind::Done) << o.error.text();
  const IndexReport& r = *o.report;
  EXPECT_EQ(r.cochange_note, "the note");
  EXPECT_EQ(r.similarity_note, "the note");
  EXPECT_EQ(r.requests_note, "the note");
  EXPECT_EQ(r.cache_check, "fast-stat");
  EXPECT_EQ(r.files_parsed, 1u);
  // One fresh product was handed over, so of the four files one counts as parsed and three as
  // replayed.
  EXPECT_EQ(r.files_replayed, b.cx.current.files.size() - 1);
  EXPECT_EQ((std::vector<uint64_t>{r.refs_resolved, r.refs_ambiguous, r.refs_external, r.refs_masked}),
            (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_FALSE(r.unchanged);
  EXPECT_FALSE(r.graph_carried);
  // `b.prior` still names the old generation, so the live one is resolved again. The single
  // changed time is enough to give it another name, although the graph files were only copied.
  const std::string now = kg::resolve_index_dir(b.out);
  EXPECT_NE(now, b.prior);
  // Loaded through the index directory, so the node count is checked against what a reader would
  // now find.
  auto loaded = kgstore::load(b.out);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(r.nodes, loaded.value().node_count());
  // The new manifest and pack: a's entry has its new time, the others are
  // carried.
  auto m = ingest::read_manifest(now + "/manifest.bin");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->manifest, b.cx.current);
  auto pack = ingest::pack::PackReader::open_rooted(now, b.cx.source_root);
  ASSERT_TRUE(pack);
  auto fresh_entry = prior_product_bytes(*pack, b.cx.current.files[a].path);
  ASSERT_TRUE(fresh_entry.has_value());
  EXPECT_EQ(std::vector<uint8_t>(fresh_entry->begin(), fresh_entry->end()), *bytes);
  // Only a.py was passed in as fresh, so finding the others shows that their products were carried
  // over from the prior pack.
  for (const auto& f : b.cx.current.files) EXPECT_TRUE(prior_product_bytes(*pack, f.path).has_value()) << f.path;
}

TEST(IndexComposeCommon, GraphSideFailureDeclinesWithItsLineAndLeavesNoStaging) {
  BuiltTree b;
  b.touch_entry(0);
  const std::string before = kg::resolve_index_dir(b.out);
  // Turns on the phase trace, which is captured from stderr below to look for the fallback line.
  EnvGuard trace("PELNAR_PHASE_TRACE", "1");
  GraphSide side = [](const std::string& s) -> Result<Unit, IoError> {
    // Leaves a file behind before failing, so the cleanup has to deal with a staging directory
    // that is not empty.
    write_file(s + "/half.bin", "x");
    return Err(IoError::other("slab went missing"));
  };
  ::testing::internal::CaptureStderr();
  RungOutcome o = publish_and_report("defs-stable", "n", b.out, b.prior, b.cx, side, {}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failing graph side only declines, which leaves the full pipeline to do the build. Failures
  // of the publication itself, as in the next test, end as Failed.
  EXPECT_EQ(o.kind, RungOutcome::Kind::NotApplicable);
  EXPECT_NE(err.find("defs-stable: fell back to the full pipeline: slab went missing"), std::string::npos) << err;
  EXPECT_EQ(kg::resolve_index_dir(b.out), before);
  for (const auto& e : fs::directory_iterator(b.out + "/gen"))
    EXPECT_EQ(e.path().filename().string().rfind(".staging-", 0), std::string::npos) << e.path();
}

TEST(IndexComposeCommon, PublishFailuresAreErrors) {
  BuiltTree b;
  b.touch_entry(0);
  const std::string before = kg::resolve_index_dir(b.out);
  // The staging directory cannot be made: "gen" is a file.
  {
    // An index directory apart from the built tree, so blocking its "gen" does not disturb the
    // cases that follow. The graph side succeeds, so it cannot be the cause of the failure.
    ScratchDir d;
    write_file(d.file("idx/gen"), "not a directory");
    RungOutcome o = publish_and_report("respan", "n", d.file("idx"), b.prior, b.cx,
                                       [](const std::string&) -> Result<Unit, IoError> { return Unit{}; }, {}, {});
    EXPECT_EQ(o.kind, RungOutcome::Kind::Failed);
    EXPECT_FALSE(o.error.text().empty());
  }
  // The pack cannot be published, or the manifest not saved, because the
  // graph side left something in the way.
  for (const char* blocker : {"products", "manifest.bin/"}) {
    SCOPED_TRACE(blocker);
    const std::string prior = b.prior;
    RungOutcome o = publish_and_report(
        "respan", "n", b.out, b.prior, b.cx,
        [&](const std::string& s) -> Result<Unit, IoError> {
          // Everything else is carried first, so the blocker is the only thing wrong. It does not
          // clash with the copy, which skips both names.
          PELNAR_TRY(carry_all(prior, s));
          if (std::string_view(blocker).ends_with("/"))
            fs::create_directories(s + "/" + blocker + "x");
          else
            write_file(s + "/" + blocker, "in the way");
          return Unit{};
        },
        {}, {});
    EXPECT_EQ(o.kind, RungOutcome::Kind::Failed);
    EXPECT_FALSE(o.error.text().empty());
  }
  // None of the failures moved the index on: it still resolves to the generation that was live
  // before.
  EXPECT_EQ(kg::resolve_index_dir(b.out), before);
}

}  // namespace
}  // namespace pelnar::index::compose

namespace pelnar::index::compose {
namespace {

// An entry already at the staging path (here a symbolic link) is not the
// build's: it is neither followed nor removed, and the staging directory
// takes the next name.
TEST(IndexComposeCommon, LeftoverStagingLinkIsLeftAloneNotFollowed) {
  BuiltTree b;
  b.touch_entry(0);
  ScratchDir elsewhere;
  write_file(elsewhere.file("keep/precious.txt"), "keep me");
  // Has to be read after the tree is built, as builds take staging names too. Nothing may create
  // another staging directory between here and the publish call, or the predicted name would be
  // wrong and the link never met.
  const uint64_t next = staging_nonce() + 1;
  const std::string staging =
      b.out + "/gen/.staging-" + std::to_string(::getpid()) + "-" + std::to_string(next);
  fs::create_directory_symlink(elsewhere.file("keep"), staging);
  std::string seen;
  GraphSide side = [&](const std::string& s) -> Result<Unit, IoError> {
    // The path is recorded and the graph side then fails on purpose: the test needs the chosen
    // name and the cleanup, not a finished generation.
    seen = s;
    return Err(IoError::other("stop here"));
  };
  RungOutcome o = publish_and_report("respan", "n", b.out, b.prior, b.cx, side, {}, {});
  EXPECT_EQ(o.kind, RungOutcome::Kind::NotApplicable);
  EXPECT_FALSE(seen.empty());
  EXPECT_NE(seen, staging);
  EXPECT_TRUE(fs::exists(elsewhere.file("keep/precious.txt")));
  // symlink_status looks at the link itself; a plain status would follow it and report on the
  // directory behind it.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(staging)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(seen)));  // the build's own staging is gone
}

}  // namespace
}  // namespace pelnar::index::compose
