// Respan: the product comparison that decides it, and builds over position-
// only edits whose composed generation must answer exactly as a full
// rebuild of the same tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/driver/cochange.h"
#include "index/compose/respan.h"
#include "ingest/product.h"
#include "index_compose_answers.h"
#include "kg/index_dir.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::index::compose {
namespace {

namespace fs = std::filesystem;
namespace product = ingest::product;
using compose_answers::cat;
using testing_util::ScratchDir;

// ---- the product comparison ---------------------------------------------------

outline::OutlineItem item(std::string_view name, uint64_t start) {
  // The item covers 20 bytes from `start`, and its row is the start divided by ten: an item at 40
  // ends at 60 and is on row 4. The one member begins 5 bytes in, so it moves along with its item.
  outline::OutlineItem it;
  it.entry.name = outline::Text::owned(std::string(name));
  it.entry.signature = outline::Text::owned("(x)");
  it.entry.kind = product::intern_kind("function_definition");
  it.entry.symbol_type = outline::SymbolType::Function;
  it.entry.start_byte = start;
  it.entry.end_byte = start + 20;
  it.entry.start_row = start / 10;
  outline::OutlineMember m;
  m.entry.name = outline::Text::owned("inner");
  m.entry.kind = product::intern_kind("identifier");
  m.entry.role = 1;
  m.entry.start_byte = start + 5;
  it.members.push_back(std::move(m));
  return it;
}

product::ProductRef ref(std::string_view name, uint32_t start) {
  product::ProductRef r;
  r.name = std::string(name);
  r.entity = 1;
  r.start = start;
  // The end follows from the name's length, so a reference `g` at 15 covers 15 to 16. The site map
  // test looks up exactly these offsets.
  r.end = start + static_cast<uint32_t>(name.size());
  r.receiver = "self";
  r.args.push_back({std::string("k"), std::string("v"), 0, 1});
  return r;
}

// A product with one of everything; `by` moves every position.
product::FileProduct sample(uint32_t by) {
  // Size, modification time and source hash shift with `by` as well. The accepted case therefore
  // also shows that these file facts do not stand in the way of a respan.
  product::FileProduct p;
  p.size = 100 + by;
  p.mtime_ns = 7 + by;
  p.source_hash = 99 + by;
  p.extraction_identity = 0xabc;
  p.error_nodes = 1;
  p.error_bytes = 3;
  p.error_spans = {{10 + by, 12 + by}};
  p.swallows = {{4 + by, 2}};
  p.items = {item("f", 0 + by), item("g", 40 + by)};
  // The references start at 15 and 30, or at 18 and 33 when moved by 3. Their names and order do
  // not depend on `by`, as the comparison requires of a position-only edit.
  p.refs = {ref("g", 15 + by), ref("h", 30 + by)};
  p.params = {{1, {{"x", std::string("int")}}}};
  p.returns = {{"f", "int"}};
  product::ProductSignature sig;
  sig.entity = 1;
  sig.shingles = 9;
  // A uniform fill makes a change to a single byte of the sketch, as one case below does, enough
  // to be the sole difference.
  sig.sketch.fill(3);
  p.signatures = {sig};
  p.requests = {{"GET", "/a", 1, 50, 60}};
  return p;
}

product::Bytes encoded(const product::FileProduct& p) {
  product::Bytes b;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(product::encode_product_into(p, b));
  return b;
}

// Sends both products through encoding and decoding, so the comparison sees views like those read
// from stored products. The encoded bytes are kept in named locals and stay alive until the
// comparison is over.
std::optional<std::string> reject(const product::FileProduct& a, const product::FileProduct& b) {
  const product::Bytes x = encoded(a), y = encoded(b);
  auto va = product::decode_product_view(x);
  auto vb = product::decode_product_view(y);
  EXPECT_TRUE(va.ok() && vb.ok());
  // This text is not among the expected labels, so a product that fails to decode fails its case
  // instead of passing as accepted.
  if (!va.ok() || !vb.ok()) return "undecodable";
  auto label = views_respan_reject(va.value(), vb.value());
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

// Where the defs-stable comparison ignores references, sketches and requests, this one rejects a
// change in them. Nothing but positions may differ, because the composed generation reuses the
// relations of the prior one.
TEST(IndexComposeRespan, ViewsRejectNamesTheFirstDifferingField) {
  struct Case {
    const char* label;  // null: accepted
    std::function<void(product::FileProduct&)> change;
  };
  const std::vector<Case> cases = {
      {nullptr, [](product::FileProduct&) {}},
      {"grammar digest", [](product::FileProduct& p) { p.extraction_identity ^= 1; }},
      {"error accounting", [](product::FileProduct& p) { p.error_bytes += 1; }},
      {"error accounting", [](product::FileProduct& p) { p.error_nodes += 1; }},
      {"error span count", [](product::FileProduct& p) { p.error_spans.push_back({1, 2}); }},
      {"swallow recoveries", [](product::FileProduct& p) { p.swallows[0].lifted += 1; }},
      {"swallow recoveries", [](product::FileProduct& p) { p.swallows.clear(); }},
      {"entity params", [](product::FileProduct& p) { p.params[0].params[0].annotation.reset(); }},
      {"returns", [](product::FileProduct& p) { p.returns[0].type = "str"; }},
      {"near-clone sketches", [](product::FileProduct& p) { p.signatures[0].sketch[63] = 4; }},
      {"near-clone sketches", [](product::FileProduct& p) { p.signatures[0].shingles += 1; }},
      {"request sites", [](product::FileProduct& p) { p.requests[0].target = "/b"; }},
      {"outline items", [](product::FileProduct& p) { p.items[1].entry.name = outline::Text::owned("g2"); }},
      {"outline items", [](product::FileProduct& p) { p.items[0].members[0].is_public = false; }},
      {"outline items", [](product::FileProduct& p) { p.items[0].is_exported = false; }},
      {"reference count", [](product::FileProduct& p) { p.refs.pop_back(); }},
      {"reference fields", [](product::FileProduct& p) { p.refs[1].name = "h2"; }},
      {"reference fields", [](product::FileProduct& p) { p.refs[0].receiver_type = "T"; }},
      {"reference fields", [](product::FileProduct& p) { p.refs[0].args[0].expr = "w"; }},
      {"reference fields", [](product::FileProduct& p) { p.refs[0].mode = 2; }},
      // First label wins: items and references differ, sketches and
      // requests are equal.
      {"outline items",
       [](product::FileProduct& p) {
         // Dropping `g` and one reference breaks two checks at once. The label shows that the
         // outline is compared before the references are counted.
         p.items.pop_back();
         p.refs.pop_back();
       }},
      {"grammar digest",
       [](product::FileProduct& p) {
         // The returns are gone too, but the digest is compared first and names the reason.
         p.extraction_identity ^= 1;
         p.returns.clear();
       }},
  };
  const product::FileProduct prior = sample(0);
  for (const Case& c : cases) {
    // Every case is judged against a moved fresh product: positions never
    // count.
    product::FileProduct fresh = sample(3);
    c.change(fresh);
    SCOPED_TRACE(c.label ? c.label : "accepted");
    // Comparing optionals covers both outcomes: an empty one must come back for an accepted
    // product, and the exact label for a rejected one.
    EXPECT_EQ(reject(prior, fresh), c.label ? std::optional<std::string>(c.label) : std::nullopt);
  }
}

// The site maps translate a reference's old offsets into its new ones. One map is keyed by offsets
// and name, the other by offsets alone, and a key that would need two different targets makes the
// whole file unusable for respan.
TEST(IndexComposeRespan, SiteMapsRefuseAConflictingRemap) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> prior_starts;  // (start, name index)
    std::vector<uint32_t> fresh_starts;
    bool ok;
    // Expected sizes of `ref_remap` and `span_remap`. They are looked at only when the maps are
    // accepted, so refused cases leave them at 0.
    size_t by_name, by_pos;
  };
  const char* names[] = {"g", "h"};
  const std::vector<Case> cases = {
      {"distinct sites", {{15, 0}, {30, 1}}, {18, 33}, true, 2, 2},
      {"one site twice, moving together", {{15, 0}, {15, 0}}, {18, 18}, true, 1, 1},
      {"one site twice, moving apart", {{15, 0}, {15, 0}}, {18, 19}, false, 0, 0},
      // Same offsets under two names: separate name keys, one position key
      // that must move once.
      {"two names at one site, moving together", {{15, 0}, {15, 1}}, {18, 18}, true, 2, 1},
      {"two names at one site, moving apart", {{15, 0}, {15, 1}}, {18, 19}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    product::FileProduct a = sample(0), b = sample(0);
    // The references of the sample are dropped on both sides, which leaves the case's own sites as
    // the sole input to the maps.
    a.refs.clear();
    b.refs.clear();
    // The reference at index i on one side corresponds to index i on the other, so `prior_starts`
    // and `fresh_starts` must have the same length in each case.
    for (size_t i = 0; i < c.prior_starts.size(); ++i) {
      a.refs.push_back(ref(names[c.prior_starts[i].second], c.prior_starts[i].first));
      b.refs.push_back(ref(names[c.prior_starts[i].second], c.fresh_starts[i]));
      a.refs.back().end = c.prior_starts[i].first + 1;
      b.refs.back().end = c.fresh_starts[i] + 1;
    }
    const product::Bytes x = encoded(a), y = encoded(b);
    auto va = product::decode_product_view(x);
    auto vb = product::decode_product_view(y);
    ASSERT_TRUE(va.ok() && vb.ok());
    ::pelnar::graph_splice::respan::FileRespan file;
    // Worked through for one site moving apart: two references at 15 to 16 would have to go to 18
    // to 19 and also to 19 to 20. One key cannot hold both, so the call returns false.
    EXPECT_EQ(add_site_maps(va.value(), vb.value(), file), c.ok);
    // After a refusal the contents of `file` are not looked at, and callers should not rely on
    // them either.
    if (!c.ok) continue;
    EXPECT_EQ(file.ref_remap.size(), c.by_name);
    EXPECT_EQ(file.span_remap.size(), c.by_pos);
    // The key is start, end and name hash. Each accepted case begins with `g` at 15 moving to 18,
    // so this one lookup fits them all and must yield 18 to 19.
    const std::array<uint32_t, 3> key{15, 16, util::name_hash("g")};
    // Checked first because `at` throws when the key is absent.
    ASSERT_TRUE(file.ref_remap.count(key));
    EXPECT_EQ(file.ref_remap.at(key), (std::array<uint32_t, 2>{18, 19}));
  }
}

// ---- builds ---------------------------------------------------------------------

using compose_answers::EnvGuard;
using compose_answers::set_mtime;
using compose_answers::write_file;
using compose_answers::Built;
// Respan builds keep the extraction self-check.
Built build_with_selfcheck(const std::string& src, const std::string& out) {
  return compose_answers::build(src, out, /*skip_selfcheck=*/false);
}
using compose_answers::file_digests;

// `pad_top` shifts the whole file, while `in_body` shifts only what follows the first statement of
// `helper`. For a position-only edit both must be blank lines or comments; with both empty this is
// the text the tree starts with.
std::string util_text(const std::string& pad_top, const std::string& in_body) {
  return pad_top +
         "import os\n\n\n"
         "def helper(x, y=2):\n"
         "    total = os.path.join(x, 'a')\n" +
         in_body +
         "    return other(total, y)\n\n\n"
         "def other(a, b):\n"
         "    return a * b\n\n\n"
         "class Shape:\n"
         "    def area(self):\n"
         "        return helper(1)\n";
}

// Twelve Python files in two packages; every file calls into pkg/util.py.
struct RespanTree : compose_answers::SourceTree {
  RespanTree() {
    write_file(src + "/pkg/__init__.py", "");
    write_file(src + "/pkg/util.py", util_text("", ""));
    for (int i = 0; i < 10; ++i) {
      // Even numbers go to app and odd ones to pkg, five files each. Tests that name app/m0.py or
      // pkg/m1.py depend on this split.
      const std::string sub = i % 2 ? "pkg" : "app";
      write_file(cat(src, "/", sub, "/m", i, ".py"),
            cat("from pkg.util import helper, Shape\n\n\ndef f", i, "(v):\n    s = Shape()\n    return helper(v, ", i,
                ") + s.area()\n"));
    }
    // Called after the last file is written, so that it covers the whole tree.
    settle();
  }
};



// Each case makes an edit that moves text without changing meaning. The test then checks that
// respan did the work, that it shared the prior generation's slabs instead of rewriting them, and
// that the answers match a full rebuild.
TEST(IndexComposeRespan, PositionOnlyEditsEqualAFullRebuild) {
  struct Case {
    const char* name;
    std::function<void(const RespanTree&)> change;
    // The number of files the case edits. It also sets the replay count, 12 minus this, and the
    // upper bound on rewritten data-flow slabs.
    uint64_t parsed;
  };
  const std::vector<Case> cases = {
      {"blank line at the top", [](const RespanTree& t) { t.edit("pkg/util.py", util_text("\n", "")); }, 1},
      {"comment inside a function",
       [](const RespanTree& t) { t.edit("pkg/util.py", util_text("", "    # keep the join\n")); }, 1},
      {"two files moved",
       [](const RespanTree& t) {
         // Combines both kinds of shift: two lines above the import and a blank line inside
         // `helper`, so the positions in one file do not all move by the same amount.
         t.edit("pkg/util.py", util_text("# header\n\n", "\n"));
         // Repeats the text the constructor writes for file 0 with a comment line on top. If that
         // template changes, this copy has to follow, or the edit stops being position-only.
         t.edit("app/m0.py", "# m0\nfrom pkg.util import helper, Shape\n\n\ndef f0(v):\n    s = Shape()\n"
                             "    return helper(v, 0) + s.area()\n");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RespanTree t;
    build_with_selfcheck(t.src, t.out);
    // Resolved before the second build, because afterwards the same call leads to the new
    // generation.
    const std::string prior = kg::resolve_index_dir(t.out);
    const auto before = file_digests(prior);
    c.change(t);
    Built b = build_with_selfcheck(t.src, t.out);
    EXPECT_EQ(b.report.cochange_note, std::string(kRespanNote));
    EXPECT_EQ(b.report.similarity_note, std::string(kRespanNote));
    EXPECT_EQ(b.report.requests_note, std::string(kRespanNote));
    EXPECT_EQ(b.report.files_parsed, c.parsed);
    EXPECT_EQ(b.report.files_replayed, 12 - c.parsed);
    // No reference is resolved anew. The relations found by the first build still hold, as only
    // their offsets have moved.
    EXPECT_EQ(b.report.refs_resolved, 0u);
    EXPECT_EQ(b.report.cache_check, "fast-stat");
    EXPECT_FALSE(b.report.unchanged);
    EXPECT_EQ(b.trace.find("ineligible"), std::string::npos) << b.trace;
    EXPECT_NE(kg::resolve_index_dir(t.out), prior);
    // The prior generation is untouched, and relation slabs are its own
    // files, linked.
    EXPECT_EQ(file_digests(prior), before);
    const std::string now = kg::resolve_index_dir(t.out);
    size_t linked = 0;
    for (const char* family : {"edges", "usage", "sigs"}) {
      for (const auto& e : fs::directory_iterator(now + "/" + family)) {
        const std::string name = e.path().filename().string();
        // The tables of contents are left out of the check; it is the slabs that must be shared.
        if (name == "toc.bin") continue;
        struct stat x, y;
        ASSERT_EQ(::stat(e.path().c_str(), &x), 0);
        ASSERT_EQ(::stat((prior + "/" + family + "/" + name).c_str(), &y), 0) << name;
        // Equal inode numbers mean that both paths are hard links to one file, so the slab was
        // neither copied nor rewritten.
        EXPECT_EQ(x.st_ino, y.st_ino) << family << "/" << name;
        ++linked;
      }
    }
    // Guards against empty family directories, for which the loop above would pass without
    // comparing anything.
    EXPECT_GT(linked, 0u);
    // Data-flow slabs are written afresh only for the edited files' buckets.
    size_t rewritten = 0, carried = 0;
    for (const auto& e : fs::directory_iterator(now + "/dataflow")) {
      const std::string name = e.path().filename().string();
      if (name == "toc.bin") continue;
      struct stat x, y;
      ASSERT_EQ(::stat(e.path().c_str(), &x), 0);
      ASSERT_EQ(::stat((prior + "/dataflow/" + name).c_str(), &y), 0) << name;
      // The conditional selects which counter to raise: a shared inode counts as carried, a
      // different one as rewritten.
      ++(x.st_ino == y.st_ino ? carried : rewritten);
    }
    // An upper bound and not an exact count, because two edited files may fall into the same
    // bucket and then rewrite a single slab.
    EXPECT_LE(rewritten, c.parsed);
    EXPECT_GT(carried, 0u);

    const std::string full = t.dir.file("full");
    {
      // Scoped to this block, so the setting applies to the reference build and not to the
      // comparison after it.
      EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
      Built f = build_with_selfcheck(t.src, full);
      // Confirms that the yardstick was not itself made by respan.
      EXPECT_NE(f.report.cochange_note, std::string(kRespanNote));
    }
    compose_answers::expect_same_answers(t.out, full);
    // The composed build has to report the size of the whole graph, not just of the files it
    // parsed.
    EXPECT_EQ(b.report.nodes, compose_answers::answers_of(full).nodes.size());
  }
}

TEST(IndexComposeRespan, OtherEditsDeclineToAFullRebuild) {
  struct Case {
    const char* name;
    std::function<void(const RespanTree&)> change;
    const char* line;  // the phase line, or null for a silent decline
  };
  const std::vector<Case> cases = {
      {"a call site renamed",
       [](const RespanTree& t) {
         std::string s = util_text("", "");
         // Searching for the call with its first argument skips the definition `def other(a, b)`.
         // Five characters are replaced, so the line becomes `return helper(total, y)` and the
         // outline stays as it was.
         s.replace(s.find("other(total"), 5, "helper");
         t.edit("pkg/util.py", s);
       },
       "respan: ineligible (%/pkg/util.py): reference fields"},
      {"a function added",
       [](const RespanTree& t) { t.edit("pkg/util.py", util_text("", "") + "\n\ndef tail():\n    return 0\n"); },
       "respan: ineligible (%/pkg/util.py): outline items"},
      {"not UTF-8", [](const RespanTree& t) { t.edit("pkg/m1.py", "x = '\xff'\n"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RespanTree t;
    build_with_selfcheck(t.src, t.out);
    c.change(t);
    Built b = build_with_selfcheck(t.src, t.out);
    EXPECT_NE(b.report.cochange_note, std::string(kRespanNote));
    if (c.line) {
      std::string line = c.line;
      // The percent sign stands for the canonical source root, which is known only at run time and
      // is how the trace spells the path.
      line.replace(line.find('%'), 1, fs::canonical(t.src).string());
      EXPECT_NE(b.trace.find(line), std::string::npos) << b.trace;
    } else {
      // A file that is not valid UTF-8 is turned away without a respan line of its own, so the
      // absence of such a line is the expected result.
      EXPECT_EQ(b.trace.find("respan:"), std::string::npos) << b.trace;
    }
    const std::string full = t.dir.file("full");
    {
      EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
      build_with_selfcheck(t.src, full);
    }
    compose_answers::expect_same_answers(t.out, full);
  }
}

}  // namespace
}  // namespace pelnar::index::compose

namespace pelnar::index::compose {
namespace {

void git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = cochange::git_output(dir, args);
  // A fatal assertion leaves this helper and not the test that called it. After a failed command
  // the calling test runs on, and later checks may fail as a consequence.
  ASSERT_TRUE(r.ok()) << args[0] << ": " << r.error().text;
}

// In a repository, an uncommitted position-only edit takes respan; once the
// edit is committed the co-change inputs have moved and respan declines
// with its line. Both builds equal full rebuilds.
TEST(IndexComposeRespan, CoChangeInputsGateTheCompose) {
  RespanTree t;
  git(t.src, {"init", "-q"});
  // Identity and signing are set in the scratch repository itself, so the commits do not depend on
  // the settings of the machine that runs the test.
  git(t.src, {"config", "user.name", "Tester"});
  git(t.src, {"config", "user.email", "tester@example.com"});
  git(t.src, {"config", "commit.gpgsign", "false"});
  git(t.src, {"add", "-A"});
  git(t.src, {"commit", "-q", "-m", "one"});
  // The first build comes after the commit, so the prior generation is made with this history as
  // its co-change input.
  build_with_selfcheck(t.src, t.out);

  // Left uncommitted on purpose: the file moves while the history stays as the first build saw it.
  t.edit("pkg/util.py", util_text("\n", ""));
  Built b = build_with_selfcheck(t.src, t.out);
  EXPECT_EQ(b.report.cochange_note, std::string(kRespanNote));
  {
    EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
    build_with_selfcheck(t.src, t.dir.file("full1"));
  }
  compose_answers::expect_same_answers(t.out, t.dir.file("full1"));

  // One more blank line than the generation just composed, so this edit is position-only as well.
  // The commit that follows is then the sole ground for declining.
  t.edit("pkg/util.py", util_text("\n\n", ""));
  git(t.src, {"add", "-A"});
  git(t.src, {"commit", "-q", "-m", "two"});
  b = build_with_selfcheck(t.src, t.out);
  EXPECT_NE(b.report.cochange_note, std::string(kRespanNote));
  EXPECT_NE(b.trace.find("respan: ineligible (co-change inputs moved)"), std::string::npos) << b.trace;
  {
    EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
    // A second directory name, because full1 already holds a generation that this build could
    // start from.
    build_with_selfcheck(t.src, t.dir.file("full2"));
  }
  compose_answers::expect_same_answers(t.out, t.dir.file("full2"));
}

// A damaged prior generation: a table of contents that does not parse (of
// a family or of the nodes) is noticed before any compose strategy runs, so
// respan never starts; the build takes the full pipeline and its result
// equals a full rebuild.
TEST(IndexComposeRespan, DamagedPriorFallsBack) {
  struct Case {
    const char* file;
    size_t keep;       // bytes kept of the file
    const char* line;  // the defect the build notices
  };
  const std::vector<Case> cases = {
      {"evidence/toc.bin", 24, "evidence/toc.bin: unreadable table of contents"},
      {"nodes/toc.bin", 30, "nodes/toc.bin: unreadable table of contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RespanTree t;
    build_with_selfcheck(t.src, t.out);
    const std::string prior = kg::resolve_index_dir(t.out);
    const std::string path = prior + "/" + c.file;
    auto bytes = testing_util::read_bytes(path);
    // The file must be longer than the part kept, otherwise resizing would not cut it and the case
    // would test an undamaged generation.
    ASSERT_GT(bytes.size(), c.keep);
    bytes.resize(c.keep);
    fs::remove(path);
    testing_util::write_bytes(path, bytes);
    // The same blank line that respan accepts in the position-only test, so it is the cut file
    // that keeps the strategy from running.
    t.edit("pkg/util.py", util_text("\n", ""));
    Built b = build_with_selfcheck(t.src, t.out);
    EXPECT_NE(b.report.cochange_note, std::string(kRespanNote));
    EXPECT_NE(b.trace.find("] build: prior generation damaged ("), std::string::npos) << b.trace;
    EXPECT_NE(b.trace.find(c.line), std::string::npos) << b.trace;
    // Not even an ineligible line may appear, since the damage has to be noticed before the
    // strategy is tried.
    EXPECT_EQ(b.trace.find("respan:"), std::string::npos) << b.trace;
    for (const auto& e : fs::directory_iterator(t.out + "/gen"))
      EXPECT_EQ(e.path().filename().string().rfind(".staging-", 0), std::string::npos) << e.path();
    {
      EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
      build_with_selfcheck(t.src, t.dir.file("full"));
    }
    compose_answers::expect_same_answers(t.out, t.dir.file("full"));
  }
}

}  // namespace
}  // namespace pelnar::index::compose
