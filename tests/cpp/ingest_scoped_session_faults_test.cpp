// How a scoped session fails and what it asks of its universe and product
// source: every failure text of the session in a table of small fixtures
// over a scripted universe, the earliest failing file reported at any
// thread count, the include divergence check, routes asked at most once,
// the phase lines, and nothing thrown escaping.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/product.h"
#include "ingest/scoped_session/session.h"
#include "resolve/intern.h"
#include "resolve/reach.h"

namespace pelnar::ingest::scoped {
namespace {

using namespace pelnar::ingest::product;
using resolve::CandidateFacts;

// A universe answering from tables, counting the routes asked for; a name
// listed in `throws` makes candidates_named throw.
class ScriptedUniverse final : public resolve::UniverseView {
 public:
  // The transparent comparator lets a string_view be looked up without building a string first.
  std::map<std::string, std::vector<CandidateFacts>, std::less<>> candidates;
  std::vector<std::pair<uint64_t, std::string>> files;
  std::vector<std::pair<uint64_t, std::string>> route_list;
  // Maps a file key to the file's first row. Erasing an entry makes that file impossible to place,
  // though its candidates still name it.
  std::map<uint64_t, uint64_t> starts;
  std::string throws;
  // Mutable because routes() is const, and atomic so that the count stays exact if calls come from
  // several threads.
  mutable std::atomic<int> route_calls{0};

  std::vector<CandidateFacts> candidates_named(std::string_view name) const override {
    // Without the check for an empty `throws`, a universe that is not meant to throw would do so
    // when asked for an empty name.
    if (!throws.empty() && name == throws) throw std::runtime_error("universe gave up on " + throws);
    auto it = candidates.find(name);
    return it == candidates.end() ? std::vector<CandidateFacts>{} : it->second;
  }
  std::vector<std::pair<uint64_t, std::string>> all_file_entries() const override { return files; }
  std::vector<std::pair<uint64_t, std::string>> routes() const override {
    ++route_calls;
    return route_list;
  }
  std::optional<uint64_t> file_start_by_key(uint64_t key) const override {
    auto it = starts.find(key);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  }
};

// Answers products from a table and logs the paths it is asked for. The log shows how far a
// session got before it failed.
class ScriptedSource final : public ProductSource {
 public:
  std::map<std::string, std::vector<uint8_t>, std::less<>> products;
  // A plain vector without a lock. The tests compare its exact order, so it relies on products
  // being asked for one after another.
  mutable std::vector<std::string> asked;
  std::optional<std::vector<uint8_t>> product(std::string_view path) const override {
    // Logged before the lookup, so a path without a product is recorded too.
    asked.emplace_back(path);
    auto it = products.find(path);
    if (it == products.end()) return std::nullopt;
    return it->second;
  }
};

// `node` is the definition's own row and `key` identifies its file: the `Repo` candidate in
// /r/m.py is node 11 of a file that starts at row 10. Kind and export flag are the same for all
// candidates.
CandidateFacts cand(const char* path, uint64_t node, uint64_t key) {
  CandidateFacts c;
  c.path = path;
  c.node = node;
  c.file_key = key;
  c.kind = 8;
  c.exported = true;
  return c;
}

// Leaves the entity at its default, which has to fall within the one-entity layout that the
// fixtures use.
RefView ref_of(std::string_view name, uint8_t kind, uint8_t mode = 0) {
  RefView r;
  r.name = name;
  r.kind = kind;
  r.mode = mode;
  r.start = 1;
  r.end = 2;
  return r;
}

// Encodes a default product, so a closure file decodes without trouble and brings no content of
// its own.
std::vector<uint8_t> encoded_empty_product() {
  FileProduct p;
  Bytes b;
  EXPECT_TRUE(encode_product_into(p, b));
  return b;
}

// Layout for a view without items: its one entity is the file itself, at row 0.
const std::vector<uint64_t> kOneEntity = {0};

// A carried include graph without any file.
resolve::ReachGraph empty_reach() { return resolve::ReachGraph{{}, {0}, {}}; }

// Session file /r/s.py (key 1, row 0): calls go, only_js and twice, and a
// strictly typed receiver of type Repo. Its closure is /r/m.py (the
// receiver type) and /r/n.py (the first Python candidate of go and twice;
// only_js has none).
struct World {
  ScriptedUniverse universe;
  ScriptedSource source;
  ProductView view;
  resolve::ReachGraph reach = empty_reach();
  std::vector<SessionFile> files;

  World() {
    universe.files = {{0, "/r/s.py"}, {10, "/r/m.py"}, {20, "/r/n.py"}, {40, "/r/x.js"}};
    universe.starts = {{1, 0}, {2, 10}, {3, 20}, {5, 40}};
    // /r/s.py is the session file itself, so it stays out of the closure although it is listed
    // first. The same goes for `go` on the next line.
    universe.candidates["Repo"] = {cand("/r/s.py", 0, 1), cand("/r/m.py", 11, 2)};
    universe.candidates["go"] = {cand("/r/s.py", 0, 1), cand("/r/x.js", 41, 5), cand("/r/n.py", 21, 3)};
    universe.candidates["only_js"] = {cand("/r/x.js", 42, 5)};
    universe.candidates["twice"] = {cand("/r/n.py", 22, 3)};
    source.products["/r/m.py"] = encoded_empty_product();
    source.products["/r/n.py"] = encoded_empty_product();
    // The last reference has mode 2 and gets the receiver type `Repo` below. That pair is what
    // brings /r/m.py into the closure; the name `fetch` has no candidates.
    view.refs = {ref_of("go", 0), ref_of("only_js", 0), ref_of("twice", 0), ref_of("fetch", 0, 2)};
    view.refs.back().receiver_type = "Repo";
    // The session file points at this object's own `view`, so a World must be used where it was
    // built. A copy would still refer to the view of the original.
    files = {SessionFile{"/r/s.py", &view, kOneEntity, 0, 1}};
  }

  // Uses a new interner per run so that no ids carry over. `cap` is held against the closure of 2
  // files, and without `with_reach` the session gets a null graph.
  Result<std::vector<ScopedOutcome>, resolve::ScopedError> run(uint64_t cap, bool with_reach = true) {
    resolve::Interner interner;
    return resolve_session(interner, universe, resolve::Resolver{}, source, files, cap,
                           with_reach ? &reach : nullptr);
  }
};

// Besides the text, each case fixes which products were asked for, and this pins the order of the
// phases. Layout, universe and cap failures come before any fetch, a missing product ends the
// fetching, and placement and the include graph are checked after both products were read.
TEST(ScopedSessionFaults, EachFailureTextOfTheSession) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    uint64_t cap;
    bool with_reach;
    std::string text;
    std::vector<std::string> asked;  // products asked for, in order
  };
  // The two damaged graphs must be declined with the same text as a missing one. In the first the
  // offsets drop from 5 to 1; in the second a target of 7 points into a list with a single path.
  const std::vector<Case> cases = {
      {"the closure is checked against the cap before anything is fetched", [](World&) {}, 1, true,
       "scoped: closure of 2 files exceeds the decode cap (1)", {}},
      {"a cap of 0", [](World&) {}, 0, true, "scoped: closure of 2 files exceeds the decode cap (0)", {}},
      {"the first missing product in path order",
       [](World& w) { w.source.products.clear(); }, 2, true, "scoped: no packed product for /r/m.py",
       {"/r/m.py"}},
      {"a product that does not decode",
       [](World& w) { w.source.products["/r/n.py"] = {1, 2, 3}; }, 2, true,
       "scoped: product decode (/r/n.py): truncated product", {"/r/m.py", "/r/n.py"}},
      {"a closure file the universe cannot place", [](World& w) { w.universe.starts.erase(2); }, 2, true,
       "scoped: /r/m.py missing from the universe", {"/r/m.py", "/r/n.py"}},
      {"no carried include graph", [](World&) {}, 2, false,
       "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline", {"/r/m.py", "/r/n.py"}},
      {"a carried graph whose offsets decrease",
       [](World& w) { w.reach = resolve::ReachGraph{{"/r/a.h", "/r/s.py"}, {0, 5, 1}, {0}}; }, 2, true,
       "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline", {"/r/m.py", "/r/n.py"}},
      {"a carried graph whose targets pass its paths",
       [](World& w) { w.reach = resolve::ReachGraph{{"/r/s.py"}, {0, 1}, {7}}; }, 2, true,
       "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline", {"/r/m.py", "/r/n.py"}},
      {"an inconsistent session file",
       [](World& w) { w.files[0].layout = {}; }, 2, true, "scoped: layout mapping length 0 != fresh layout 1",
       {}},
      {"a universe that throws",
       [](World& w) { w.universe.throws = "twice"; }, 2, true, "scoped: universe gave up on twice", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case, since the setup changes it and the log of asked paths must start
    // empty.
    World w;
    c.setup(w);
    auto r = w.run(c.cap, c.with_reach);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(w.source.asked, c.asked);
  }
  // Counterpart to the table: the untouched fixture passes with a cap of 2, equal to the closure
  // size, so the bound is inclusive. The total of 4 covers all four references, including those
  // without a usable candidate.
  World ok;
  auto r = ok.run(2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].stats.total(), 4u);
  EXPECT_EQ(ok.source.asked, (std::vector<std::string>{"/r/m.py", "/r/n.py"}));
}

// The universe has no candidates and the include graph is valid, so the interner is the one thing
// that can fail here. Its failure has to come back as an error value at one thread and at eight.
TEST(ScopedSessionFaults, AnInternerOutOfIdsFailsTheSessionInsteadOfTheProcess) {
  // 65 distinct texts over 64 shards of one id each: some shard overflows.
  std::vector<std::string> names;
  for (int i = 0; i < 65; ++i) names.push_back("name" + std::to_string(i));
  ProductView view;
  for (const std::string& n : names) view.refs.push_back(ref_of(n, 0));
  ScriptedUniverse universe;
  ScriptedSource source;
  const resolve::ReachGraph reach = empty_reach();
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    // A failing ASSERT inside the lambda returns from the lambda only, so the loop goes on to the
    // next thread count.
    arena.execute([&] {
      // Created anew for each thread count, because the previous run has already used up ids.
      resolve::Interner tiny(1);
      const std::vector<SessionFile> files = {SessionFile{"/r/a.py", &view, kOneEntity, 0, 1}};
      auto r = resolve_session(tiny, universe, resolve::Resolver{}, source, files, 8, &reach);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "scoped: interner shard overflow");
    });
  }
}

TEST(ScopedSessionFaults, TheEarliestFailingFileIsReportedAtAnyThreadCount) {
  // 64 files; from file 9 on every third fails, each with a text of its own.
  ProductView view;
  view.refs = {ref_of("go", 0)};
  std::vector<std::vector<uint64_t>> layouts;
  // A failing file i gets a layout of length i where 1 is expected, so its error text carries its
  // own number. Files 9, 12, 15 and so on up to 63 fail, and a report of length 12 would mean that
  // a later file had won.
  for (size_t i = 0; i < 64; ++i) layouts.push_back(std::vector<uint64_t>(i >= 9 && i % 3 == 0 ? i : 1, 0));
  std::vector<SessionFile> files;
  for (size_t i = 0; i < 64; ++i)
    files.push_back(SessionFile{"/r/f" + std::to_string(i) + ".py", &view, layouts[i], i, 1});
  ScriptedUniverse universe;
  ScriptedSource source;
  const resolve::ReachGraph reach = empty_reach();
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    // Repeated because scheduling differs from run to run; a result that depended on which thread
    // finished first might not show up in a single round.
    for (int round = 0; round < 20; ++round) {
      arena.execute([&] {
        resolve::Interner interner;
        auto r = resolve_session(interner, universe, resolve::Resolver{}, source, files, 8, &reach);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "scoped: layout mapping length 9 != fresh layout 1");
      });
    }
  }
}

// Session file /r/a.c including "A.h", "B.h" and "A.h" again.
struct Includes {
  ScriptedUniverse universe;
  ScriptedSource source;
  ProductView view;
  std::vector<SessionFile> files;
  Includes() {
    universe.files = {{0, "/r/a.c"}, {5, "/r/A.h"}, {6, "/r/B.h"}, {7, "/r/Z.h"}};
    // `A.h` is included twice on purpose. The repeat must not count when the includes are compared
    // with the carried row, yet it is still resolved as a reference of its own.
    view.refs = {ref_of("A.h", 2), ref_of("B.h", 2), ref_of("A.h", 2)};
    files = {SessionFile{"/r/a.c", &view, kOneEntity, 0, 1}};
  }
  // A cap of 0 is enough because include references add no files to the closure.
  Result<std::vector<ScopedOutcome>, resolve::ScopedError> run(const resolve::ReachGraph& reach) {
    resolve::Interner interner;
    return resolve_session(interner, universe, resolve::Resolver{}, source, files, 0, &reach);
  }
};

// The fresh includes are compared with the carried row as an ordered list, so the right files in
// another order also decline the session.
TEST(ScopedSessionFaults, FreshIncludesMustMatchTheCarriedRowAsStored) {
  const std::string diverge =
      "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline";
  // paths: 0 /r/A.h, 1 /r/B.h, 2 /r/Z.h, 3 /r/a.c
  const std::vector<std::string> paths = {"/r/A.h", "/r/B.h", "/r/Z.h", "/r/a.c"};
  struct Case {
    const char* what;
    resolve::ReachGraph reach;
    bool passes;
  };
  // A graph is paths, offsets and targets, and path i owns the targets from offset i up to offset
  // i + 1. In the first case /r/A.h owns targets[0], which is 2 for Z.h, and /r/a.c at index 3
  // owns targets[1] and [2], which are 0 and 1 for A.h and B.h. The second case holds the same two
  // files reversed.
  const std::vector<Case> cases = {
      {"A then B, as the encoder stores it; A.h includes Z.h", {paths, {0, 1, 1, 1, 3}, {2, 0, 1}}, true},
      {"B then A", {paths, {0, 0, 0, 0, 2}, {1, 0}}, false},
      {"only A", {paths, {0, 0, 0, 0, 1}, {0}}, false},
      {"A, B and Z", {paths, {0, 0, 0, 0, 3}, {0, 1, 2}}, false},
      {"the file is not in the carried graph", {{"/r/A.h", "/r/B.h"}, {0, 0, 0}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Includes in;
    auto r = in.run(c.reach);
    if (c.passes) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Three import references, each resolved to its file.
      EXPECT_EQ(r.value()[0].stats.resolved, 3u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), diverge);
    }
  }
  // Without include references a file absent from the carried graph passes.
  Includes none;
  // With the references gone there is nothing to compare, so it does not matter that /r/a.c has no
  // row in the graph below.
  none.view.refs.clear();
  auto r = none.run(resolve::ReachGraph{{"/r/A.h"}, {0, 0}, {}});
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST(ScopedSessionFaults, RoutesAreAskedOnceAndOnlyForRequestRows) {
  ScriptedUniverse universe;
  universe.files = {{0, "/r/a.py"}, {1, "/r/b.py"}, {9, "/r/api.py"}};
  universe.route_list = {{10, "GET /api/items"}};
  ScriptedSource source;
  const resolve::ReachGraph reach = empty_reach();
  ProductView plain;
  ProductView asking;
  asking.requests = {RequestView{"GET", "/api/items", 0, 3, 9}};
  // Resets the counter before each session, so the expected counts are per session and not a
  // running total.
  auto run = [&](std::vector<SessionFile> files) {
    universe.route_calls = 0;
    resolve::Interner interner;
    return resolve_session(interner, universe, resolve::Resolver{}, source, files, 0, &reach);
  };
  // A file without requests must not cause the routes to be read at all.
  auto r = run({SessionFile{"/r/a.py", &plain, kOneEntity, 0, 1}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(universe.route_calls, 0);
  EXPECT_TRUE(r.value()[0].request_edges.empty());

  // Two asking files with a plain one between them: the routes are still read once, and the
  // results must stay in the order of the files. /r/b.py appears twice, at the same row, with
  // different products.
  r = run({SessionFile{"/r/a.py", &asking, kOneEntity, 0, 1}, SessionFile{"/r/b.py", &plain, kOneEntity, 1, 1},
           SessionFile{"/r/b.py", &asking, kOneEntity, 1, 1}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(universe.route_calls, 1);
  ASSERT_EQ(r.value().size(), 3u);
  // The edge runs from the file's row 0 to the route's node 10. Its last number packs two values,
  // 95 above the low byte and 13 in it, which makes 24333.
  EXPECT_EQ(r.value()[0].request_edges, (std::vector<ScopedEdge>{{0, 10, (95 << 8) | 13}}));
  EXPECT_TRUE(r.value()[1].request_edges.empty());
  EXPECT_EQ(r.value()[2].request_edges, (std::vector<ScopedEdge>{{1, 10, (95 << 8) | 13}}));
}

// Even without files the session goes through its phases and reports them, in the order checked at
// the end.
TEST(ScopedSessionFaults, AnEmptySessionWritesItsThreePhaseLines) {
  ScriptedUniverse universe;
  ScriptedSource source;
  const resolve::ReachGraph reach = empty_reach();
  ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  // The trace variable is set before the session and removed right after it, so later tests in the
  // same process run without the trace.
  testing::internal::CaptureStderr();
  resolve::Interner interner;
  auto r = resolve_session(interner, universe, resolve::Resolver{}, source, {}, 0, &reach);
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("PELNAR_PHASE_TRACE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value().empty());
  // The search begins at the closing bracket, so whatever the line prints before it is not part of
  // the check.
  const size_t a = err.find("] scoped: closure 0 files over 0 call names (0 session files)");
  const size_t b = err.find("] scoped: closure decoded");
  const size_t c = err.find("] scoped: table ready");
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // Having no files does not excuse a missing include graph: a null pointer declines the session
  // here as well.
  auto declined = resolve_session(interner, universe, resolve::Resolver{}, source, {}, 0, nullptr);
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().message(),
            "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline");
}

}  // namespace
}  // namespace pelnar::ingest::scoped
