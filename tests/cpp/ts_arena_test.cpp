// Tests for the per-thread tree arena (deps/patches/tree-sitter-arena.patch
// and core::TreeArenaScope): a file's tree parsed in the arena is deleted
// without its release walk, the arena's memory comes back whole when the
// scope closes, and nothing of it leaks into the runtime's caches, into
// parses outside the arena, or past the scope.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/node.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "core_test_util.h"
#include "language/support_lang.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace pelnar {
namespace {

using core::testing::sexp;
using language::SupportLang;

TSArenaStats arena_stats() {
  TSArenaStats s{};
  ts_arena_stats(&s);
  return s;
}

std::array<uint32_t, 8> cached_blocks(uint32_t* leaves) {
  std::array<uint32_t, 8> counts{};
  ts_cc_thread_stats(counts.data(), leaves);
  return counts;
}

// Every node of a tree, by the address of its subtree.
std::vector<const void*> node_ids(const core::Root& root) {
  std::vector<const void*> ids;
  TSTreeCursor cursor = ts_tree_cursor_new(root.root().raw());
  for (;;) {
    ids.push_back(ts_tree_cursor_current_node(&cursor).id);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return ids;
      }
    }
  }
}

// Where a node's subtree lies (a node's id is the address of the slot
// holding it: the tree's own field for the root).
const void* subtree_of(TSNode node) { return *static_cast<const void* const*>(node.id); }

bool in_region(const void* p, const TSArenaStats& s) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(s.region);
  return s.region != nullptr && at >= base && at - base < s.region_bytes;
}

using core::testing::python_functions;

// Forty nested blocks: the scanner's state (one byte per indent) outgrows
// the subtree's inline room and is kept in a block of its own.
std::string deep_python(int depth) {
  std::string t;
  for (int i = 0; i < depth; ++i) t += std::string(4 * i, ' ') + "if x" + std::to_string(i) + ":\n";
  t += std::string(4 * depth, ' ') + "y = [1, 2, 3]\n";
  for (int i = depth - 1; i >= 0; --i) t += std::string(4 * i, ' ') + "z" + std::to_string(i) + " = 0\n";
  return t;
}

struct Input {
  const char* name;
  SupportLang lang;
  std::string text;
};

std::vector<Input> inputs() {
  std::string wide = "values = [";
  for (int i = 0; i < 3000; ++i) wide += std::to_string(i) + ", ";
  wide += "]\n";
  return {
      {"empty", SupportLang::Python, ""},
      {"functions", SupportLang::Python, python_functions(60)},
      {"deep indentation", SupportLang::Python, deep_python(40)},
      {"wide list", SupportLang::Python, wide},
      {"errors", SupportLang::Python, "def f(:\n  return ((1 +\nclass :\n  x = = 2\n" + python_functions(5)},
      {"javascript", SupportLang::JavaScript, "function f(a) { return `x${a}` + [1, 2].map(x => x * 2); }\n"},
  };
}

core::Root parse(const Input& in) {
  auto root = core::Root::try_new(in.text, in.lang);
  EXPECT_TRUE(root.ok()) << in.name;
  return std::move(root).value();
}

TEST(TreeArena, ATreeParsedInTheScopeIsDroppedWithoutItsWalk) {
  const Input in{"functions", SupportLang::Python, python_functions(200)};
  const std::string expected = sexp(parse(in));

  core::TreeArenaScope scope;
  const TSArenaStats before = arena_stats();
  std::optional<core::Root> root;
  {
    core::TreeArenaParses in_arena(true);
    root = parse(in);
  }
  TSArenaStats s = arena_stats();
  EXPECT_EQ(s.live_trees, 1u);
  EXPECT_GT(s.used_bytes, 0u);
  EXPECT_TRUE(in_region(subtree_of(root->root().raw()), s));
  EXPECT_EQ(sexp(*root), expected);

  // A walk would give the tree's blocks and leaves to the thread's caches.
  uint32_t leaves_before = 0, leaves_after = 0;
  const auto blocks_before = cached_blocks(&leaves_before);
  root.reset();
  const auto blocks_after = cached_blocks(&leaves_after);
  EXPECT_EQ(blocks_after, blocks_before);
  EXPECT_EQ(leaves_after, leaves_before);
  s = arena_stats();
  EXPECT_EQ(s.trees_dropped, before.trees_dropped + 1);
  EXPECT_EQ(s.trees_walked, before.trees_walked);
  EXPECT_EQ(s.live_trees, 0u);
}

TEST(TreeArena, ManyFilesKeepTheArenaAndTheCachesConsistent) {
  const std::vector<Input> all = inputs();
  std::vector<std::string> expected;
  for (const Input& in : all) expected.push_back(sexp(parse(in)));

  const TSArenaStats start = arena_stats();
  uint64_t files = 0;
  const void* stale = nullptr;  // a node of a tree whose scope has closed
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < all.size(); ++i) {
      core::TreeArenaScope scope;
      std::optional<core::Root> doc, region, outside;
      {
        core::TreeArenaParses in_arena(true);
        doc = parse(all[i]);
        // A second parse while the first tree lives (as an embedded
        // region's would be).
        region = parse(all[(i + 1) % all.size()]);
        core::TreeArenaParses kept_out(false);
        outside = parse(all[(i + 2) % all.size()]);
      }
      const TSArenaStats s = arena_stats();
      ASSERT_EQ(sexp(*doc), expected[i]) << all[i].name;
      ASSERT_EQ(sexp(*region), expected[(i + 1) % all.size()]);
      ASSERT_EQ(sexp(*outside), expected[(i + 2) % all.size()]);
      EXPECT_EQ(s.live_trees, 2u);
      EXPECT_FALSE(in_region(subtree_of(outside->root().raw()), s));
      stale = subtree_of(doc->root().raw());
      files += 2;
    }
    const TSArenaStats s = arena_stats();
    EXPECT_EQ(s.used_bytes, 0u);
    EXPECT_EQ(s.live_trees, 0u);
    EXPECT_FALSE(s.active);
  }
  const TSArenaStats end = arena_stats();
  EXPECT_EQ(end.trees_dropped - start.trees_dropped, files);
  EXPECT_EQ(end.trees_walked, start.trees_walked);
  EXPECT_EQ(end.resets_skipped, start.resets_skipped);
  EXPECT_LE(end.kept_bytes, uint64_t{32} << 20);
#if defined(__SANITIZE_ADDRESS__)
  // What the arena took back is poisoned: a tree used after its scope is
  // reported.
  EXPECT_TRUE(__asan_address_is_poisoned(stale));
#else
  (void)stale;
#endif

  // Parses outside the arena take nothing from it: no block of the arena
  // went to the caches or pools they draw from.
  for (size_t i = 0; i < all.size(); ++i) {
    core::Root root = parse(all[i]);
    EXPECT_EQ(sexp(root), expected[i]);
    for (const void* id : node_ids(root)) ASSERT_FALSE(in_region(id, end)) << all[i].name;
  }
}

TEST(TreeArena, ParseLimitsHoldInTheArena) {
  const Input in{"functions", SupportLang::Python, python_functions(2000)};
  {
    auto whole = core::Root::try_new(in.text, in.lang);
    ASSERT_TRUE(whole.ok());
  }
  const uint64_t work = core::last_parse_use().work;

  core::TreeArenaScope scope;
  core::TreeArenaParses in_arena(true);
  {
    // The arena's bytes are the parse's memory (as seen at its last
    // progress check).
    auto whole = core::Root::try_new(in.text, in.lang);
    ASSERT_TRUE(whole.ok());
    const uint64_t used = arena_stats().used_bytes;
    EXPECT_GT(used, in.text.size());
    EXPECT_GT(core::last_parse_use().peak_memory, used / 2);
    EXPECT_EQ(core::last_parse_use().work, work);
  }
  {
    core::ParseLimitScope limits({0, 64 * 1024});
    auto cut = core::Root::try_new(in.text, in.lang);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Memory);
    EXPECT_GT(core::last_parse_use().peak_memory, 64u * 1024);
  }
  {
    core::ParseLimitScope limits({work / 4, 0});
    auto cut = core::Root::try_new(in.text, in.lang);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Work);
  }
  // The stopped parses made no tree.
  EXPECT_EQ(arena_stats().live_trees, 0u);
}

TEST(TreeArena, ATreeKeptPastItsScopeKeepsItsMemory) {
  const Input in{"deep indentation", SupportLang::Python, deep_python(40)};
  const std::string expected = sexp(parse(in));
  const TSArenaStats start = arena_stats();
  std::optional<core::Root> kept;
  {
    core::TreeArenaScope scope;
    core::TreeArenaParses in_arena(true);
    kept = parse(in);
  }
  TSArenaStats s = arena_stats();
  EXPECT_EQ(s.resets_skipped, start.resets_skipped + 1);
  EXPECT_GT(s.used_bytes, 0u);
  EXPECT_EQ(sexp(*kept), expected);
  kept.reset();
  EXPECT_EQ(arena_stats().trees_dropped, start.trees_dropped + 1);
  {
    core::TreeArenaScope scope;
    core::TreeArenaParses in_arena(true);
    EXPECT_EQ(sexp(parse(in)), expected);
  }
  // The next close found every tree deleted and took it all back.
  s = arena_stats();
  EXPECT_EQ(s.used_bytes, 0u);
  EXPECT_EQ(s.resets_skipped, start.resets_skipped + 1);
}

// A reading of a file parsed from its tree in the arena (a conditional
// view: blanks in place of some lines) lives outside the arena and shares
// the tree's unchanged subtrees: the file's tree is still dropped without
// its walk, the reading stays whole after it, and once both are gone the
// arena comes back whole.
TEST(TreeArena, AReadingParsedFromAnArenaTreeLeavesTheArenaWhole) {
  std::string text = "int split(int a\n#ifdef WIDE\n    , int b\n#endif\n    ) {\n  return a;\n}\n";
  for (int i = 0; i < 50; ++i) text += "int f" + std::to_string(i) + "(int x) { return x; }\n";
  const std::vector<core::TextSpan> masks = {{16, 28}, {40, 47}};
  ASSERT_EQ(text.substr(16, 12), "#ifdef WIDE\n");
  ASSERT_EQ(text.substr(40, 7), "#endif\n");
  auto fresh = core::Root::try_new_masked(text, SupportLang::C, masks);
  ASSERT_TRUE(fresh.ok());
  const std::string expected = sexp(fresh.value());

  core::TreeArenaScope scope;
  const TSArenaStats start = arena_stats();
  std::optional<core::Root> own;
  {
    core::TreeArenaParses in_arena(true);
    auto parsed = core::Root::try_new(text, SupportLang::C);
    ASSERT_TRUE(parsed.ok());
    own = std::move(parsed).value();
  }
  EXPECT_EQ(arena_stats().live_trees, 1u);
  auto view = core::Root::try_new_masked(text, SupportLang::C, masks, &*own, masks);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(sexp(view.value()), expected);
  EXPECT_EQ(arena_stats().live_trees, 1u);
  own.reset();
  TSArenaStats s = arena_stats();
  EXPECT_EQ(s.live_trees, 0u);
  EXPECT_EQ(s.trees_dropped, start.trees_dropped + 1);
  EXPECT_EQ(sexp(view.value()), expected);
  { auto gone = std::move(view).value(); }
  core::reclaim_tree_arena();
  EXPECT_EQ(arena_stats().used_bytes, 0u);
}

TEST(TreeArena, OnlyTheScopedThreadsGuardedParsesUseIt) {
  const Input in{"functions", SupportLang::Python, python_functions(20)};
  const TSArenaStats start = arena_stats();
  {
    // A guard without a scope, and a scope without a guard.
    core::TreeArenaParses in_arena(true);
    core::Root root = parse(in);
    EXPECT_FALSE(in_region(subtree_of(root.root().raw()), arena_stats()));
  }
  {
    core::TreeArenaScope scope;
    core::Root root = parse(in);
    EXPECT_FALSE(in_region(subtree_of(root.root().raw()), arena_stats()));
    EXPECT_EQ(arena_stats().live_trees, 0u);
  }
  core::TreeArenaScope scope;
  core::TreeArenaParses in_arena(true);
  core::Root mine = parse(in);
  // Another thread's parses meanwhile are its own business.
  std::thread other([&] {
    core::Root theirs = parse(in);
    EXPECT_EQ(arena_stats().live_trees, 0u);
    EXPECT_EQ(sexp(theirs), sexp(mine));
  });
  other.join();
  const TSArenaStats s = arena_stats();
  EXPECT_EQ(s.live_trees, 1u);
  EXPECT_TRUE(in_region(subtree_of(mine.root().raw()), s));
  EXPECT_EQ(s.trees_dropped, start.trees_dropped);
}

TEST(TreeArena, ARegionOfTheSizeAskedHoldsWhatFitsAndTheRestIsTheAllocators) {
  // Under an address-space limit a build asks for smaller regions: a
  // tree larger than its thread's region is whole all the same, what did
  // not fit taken from the allocator; a thread holding a region of the
  // other size takes the new one at its next reset.
  const Input in{"functions", SupportLang::Python, python_functions(2000)};
  const std::string expected = sexp(parse(in));
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const Input small{"small", SupportLang::Python, python_functions(2)};
  ts_arena_set_reserve(uint64_t{8} << 30);
  std::thread worker([&] {
    {
      core::TreeArenaScope scope;
      core::TreeArenaParses in_arena(true);
      parse(small);
    }
    EXPECT_EQ(arena_stats().region_bytes, uint64_t{8} << 30);
    ts_arena_set_reserve(kMiB + 4095);  // a whole MiB is kept
    {
      core::TreeArenaScope scope;
      core::TreeArenaParses in_arena(true);
      // The old region serves this scope; its close gives it up.
      EXPECT_EQ(sexp(parse(in)), expected);
    }
    EXPECT_EQ(arena_stats().region, nullptr);
    for (int round = 0; round < 2; ++round) {
      core::TreeArenaScope scope;
      core::TreeArenaParses in_arena(true);
      std::optional<core::Root> root = parse(in);
      const TSArenaStats s = arena_stats();
      EXPECT_EQ(s.region_bytes, kMiB);
      EXPECT_TRUE(s.overflowed);
      EXPECT_EQ(sexp(*root), expected);
    }
    TSArenaStats s = arena_stats();
    EXPECT_EQ(s.used_bytes, 0u);
    EXPECT_FALSE(s.overflowed);
    // None at all, once the region of the other size is given up.
    ts_arena_set_reserve(0);
    for (int round = 0; round < 2; ++round) {
      core::TreeArenaScope scope;
      core::TreeArenaParses in_arena(true);
      core::Root root = parse(in);
      EXPECT_EQ(sexp(root), expected);
    }
    s = arena_stats();
    EXPECT_EQ(s.region, nullptr);
    EXPECT_EQ(s.used_bytes, 0u);
  });
  worker.join();
  // A build's threads reserve whole regions again without an address-space
  // limit, a sixteenth of it among them under one.
  core::fit_tree_arenas_to_address_space(8);
  const uint64_t limit = core::address_space_limit();
  const uint64_t want = limit == 0 ? uint64_t{8} << 30 : limit / 16 / 8 / kMiB * kMiB;
  std::thread after([&] {
    core::TreeArenaScope scope;
    core::TreeArenaParses in_arena(true);
    parse(small);
    EXPECT_EQ(arena_stats().region_bytes, want);
  });
  after.join();
}

}  // namespace
}  // namespace pelnar
