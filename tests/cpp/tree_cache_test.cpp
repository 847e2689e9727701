/*
 * Drives the parse cache through repeated grep_cached calls and checks it by its trace lines, its
 * stats() counters and the reuse context a parse leaves behind. A path is first only noted, then
 * stored on its second parse in the same language, and after that parsed with the stored version
 * as history. A snapshot attached to a stored entry moves into the context when changed text is
 * parsed, and take_reuse, which is given only a path, hands that context out once. The tests make
 * their own Cache objects, except the last, which runs the process-wide one in child processes.
 */
#include "tree_cache/tree_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "language/support_lang.h"
#include "util/hash.h"

namespace pelnar::tree_cache {
namespace {

using language::SupportLang;

// A C text of exactly `size` bytes (size >= 2): functions, then a comment
// padding the rest.
std::string c_text(size_t size, int salt = 0) {
  std::string out;
  // A line is 30 characters plus the digits of its two numbers, well under the 64 kept free, so
  // the text never overshoots and the subtraction below cannot wrap.
  for (int i = 0; out.size() + 64 < size; ++i) {
    out += "int f" + std::to_string(i) + "(int x) { return x + " + std::to_string(i + salt) + "; }\n";
  }
  const size_t rest = size - out.size();
  // The comment marks take four characters. A smaller rest arises only for sizes below four and
  // becomes newlines: c_text(2) is two of them.
  if (rest >= 4) {
    out += "/*";
    out.append(rest - 4, 'x');
    out += "*/";
  } else {
    out.append(rest, '\n');
  }
  return out;
}

// A minimum of 16 bytes lets texts of a few thousand bytes take part, so the budget sums stay
// small enough to follow by hand.
Policy small(uint64_t budget = Policy::kDefaultBudget) {
  Policy p;
  p.min = 16;
  p.budget = budget;
  return p;
}

// The tree must carry the text just passed, not a stored earlier one. A failed ASSERT here leaves
// only this helper, and the calling test goes on.
void parse(Cache& cache, language::SgLang lang, std::string_view path, std::string_view text) {
  auto root = cache.grep_cached(lang, path, text);
  ASSERT_TRUE(root);
  EXPECT_EQ(root.value().src(), text);
}

// Reports whatever hash and size a test gives it, so a snapshot of the wrong text, one that is too
// large, or one that fails while being measured can be staged without a real one.
struct FakeSnapshot : Snapshot {
  uint64_t hash;
  uint64_t bytes;
  bool throws = false;
  FakeSnapshot(uint64_t h, uint64_t b) : hash(h), bytes(b) {}
  uint64_t snapshot_source_hash() const override { return hash; }
  uint64_t snapshot_approx_bytes() const override {
    if (throws) throw std::runtime_error("size unavailable");
    return bytes;
  }
};

// The trace lines written while `fn` runs with the trace on.
template <class Fn>
std::string traced(Fn fn) {
  ::setenv("PELNAR_TREE_CACHE_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PELNAR_TREE_CACHE_TRACE");
  return out;
}

TEST(TreeCachePolicy, ValuesAndDefaults) {
  struct Row {
    std::optional<std::string_view> on, min, budget;
    bool enabled;
    uint64_t want_min, want_budget;
  };
  const uint64_t dm = Policy::kDefaultMin, db = Policy::kDefaultBudget;
  // Of the switch values here only "0" turns the cache off. For the numbers a leading plus is
  // accepted, while zero, words, a bare plus, a negative number and 2^64, one past the largest
  // uint64_t, fall back to the default; 2^64 - 1 is still taken as given.
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, dm, db},
      {"0", "1", "+77", false, 1, 77},
      {"00", "0", "0", true, dm, db},
      {"", "junk", "18446744073709551616", true, dm, db},
      {"false", "+", "-5", true, dm, db},
      {"\xff", "18446744073709551615", "12", true, UINT64_MAX, 12},
  };
  for (const Row& r : rows) {
    Policy p = Policy::from_values(r.on, r.min, r.budget);
    EXPECT_EQ(p.enabled, r.enabled);
    EXPECT_EQ(p.min, r.want_min);
    EXPECT_EQ(p.budget, r.want_budget);
  }
}

TEST(TreeCache, ThreeSightingsThenIncremental) {
  Cache cache(small());
  const std::string a = c_text(4000), b = c_text(4000, 1);
  std::string out = traced([&] {
    ASSERT_TRUE(cache.grep_cached(SupportLang::C, "/t/big.c", a));
    EXPECT_EQ(cache.stats().entries, 0u);
    ASSERT_TRUE(cache.grep_cached(SupportLang::C, "/t/big.c", a));
    EXPECT_EQ(cache.stats().entries, 1u);
    auto third = cache.grep_cached(SupportLang::C, "/t/big.c", b);
    ASSERT_TRUE(third);
    EXPECT_EQ(third.value().src(), b);
  });
  EXPECT_EQ(out,
            "[tree-cache] /t/big.c: history=false promote=false\n"
            "[tree-cache] /t/big.c: history=false promote=true\n"
            "[tree-cache] /t/big.c: history=true promote=true\n");
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.used, b.size());
  // The first parse stored nothing and the next two stored once each, hence 2. The third replaced
  // the entry of the second, which is why used is one text and not two.
  EXPECT_EQ(s.tick, 2u);
  EXPECT_TRUE(cache.wants_snapshot("/t/big.c"));
  EXPECT_FALSE(cache.wants_snapshot("/t/other.c"));
}

TEST(TreeCache, AnotherLanguageDemotes) {
  Cache cache(small());
  const std::string text = c_text(3000);
  std::string out = traced([&] {
    parse(cache, SupportLang::C, "x.h", text);
    parse(cache, SupportLang::C, "x.h", text);
    // The same path in another language counts as a first sighting: the C entry goes, and C++
    // needs two parses before a third one has history.
    parse(cache, SupportLang::Cpp, "x.h", text);
    EXPECT_FALSE(cache.wants_snapshot("x.h"));
    parse(cache, SupportLang::Cpp, "x.h", text);
    parse(cache, SupportLang::Cpp, "x.h", text);
  });
  EXPECT_EQ(out,
            "[tree-cache] x.h: history=false promote=false\n"
            "[tree-cache] x.h: history=false promote=true\n"
            "[tree-cache] x.h: history=false promote=false\n"
            "[tree-cache] x.h: history=false promote=true\n"
            "[tree-cache] x.h: history=true promote=true\n");
  EXPECT_EQ(cache.stats().used, text.size());
}

TEST(TreeCache, EvictsLeastRecentlyStoredAndRefusesWhatCannotFit) {
  const std::string text = c_text(1000);
  // Room for exactly three texts of 1000 bytes; filling the budget to the last byte is allowed.
  Cache cache(small(3000));
  for (const char* p : {"a.c", "b.c", "c.c"}) {
    parse(cache, SupportLang::C, p, text);
    parse(cache, SupportLang::C, p, text);
  }
  EXPECT_EQ(cache.stats().entries, 3u);
  // Re-storing a.c makes it the most recent: b.c goes first.
  parse(cache, SupportLang::C, "a.c", text);
  parse(cache, SupportLang::C, "d.c", text);
  // This second sighting wants to store 1000 bytes on top of the 3000 held, so one entry has to
  // leave.
  parse(cache, SupportLang::C, "d.c", text);
  EXPECT_TRUE(cache.wants_snapshot("a.c"));
  EXPECT_FALSE(cache.wants_snapshot("b.c"));
  EXPECT_TRUE(cache.wants_snapshot("c.c"));
  EXPECT_TRUE(cache.wants_snapshot("d.c"));
  EXPECT_EQ(cache.stats().used, 3000u);

  // Larger than the budget: the cache is emptied and the file not stored.
  const std::string big = c_text(3001);
  parse(cache, SupportLang::C, "big.c", big);
  parse(cache, SupportLang::C, "big.c", big);
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.used, 0u);
  // An evicted path is back to seen: its next parse stores again.
  std::string out = traced([&] { parse(cache, SupportLang::C, "b.c", text); });
  EXPECT_EQ(out, "[tree-cache] b.c: history=false promote=true\n");
}

// The minimum is inclusive: 1,048,576 bytes take part, while one byte less leaves neither a trace
// line nor a sighting.
TEST(TreeCache, DefaultMinimumBoundary) {
  Cache cache{Policy{}};
  const std::string under = c_text(1'048'575), at = c_text(1'048'576);
  ASSERT_EQ(under.size(), 1'048'575u);
  std::string out = traced([&] {
    ASSERT_TRUE(cache.grep_cached(SupportLang::C, "under.c", under));
    ASSERT_TRUE(cache.grep_cached(SupportLang::C, "at.c", at));
  });
  EXPECT_EQ(out, "[tree-cache] at.c: history=false promote=false\n");
  EXPECT_EQ(cache.stats().seen, 1u);
}

TEST(TreeCache, ReuseContextCarriesEditAndSnapshot) {
  Cache cache(small());
  const std::string a = c_text(4000);
  std::string b = a;
  // Three lines of 32 bytes and "int " come before offset 100, so the byte there is the f of f3.
  // The inserted space differs from it, which makes the common prefix exactly 100.
  b.insert(100, " ");
  parse(cache, SupportLang::C, "p.c", a);
  parse(cache, SupportLang::C, "p.c", a);
  EXPECT_FALSE(take_reuse("p.c"));  // stored without a previous version
  // The hash must be that of the text stored for the path at this moment, or the next changed
  // parse yields no context. The snapshot's 500 bytes count against the budget beside the text's
  // 4000.
  cache.store_snapshot("p.c", std::make_unique<FakeSnapshot>(util::xxh3_64(a), 500));
  EXPECT_EQ(cache.stats().used, a.size() + 500);

  ASSERT_TRUE(cache.grep_cached(SupportLang::C, "p.c", b));
  // The snapshot left with the context; the new entry has none.
  EXPECT_EQ(cache.stats().used, b.size());
  auto ctx = take_reuse("p.c");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->path, "p.c");
  EXPECT_EQ(ctx->delta.common_prefix, 100u);
  EXPECT_EQ(ctx->delta.old_len, a.size());
  EXPECT_EQ(ctx->delta.new_len, b.size());
  EXPECT_EQ(ctx->snapshot->snapshot_approx_bytes(), 500u);
  // Taking moves the context out, so a second request finds nothing.
  EXPECT_FALSE(take_reuse("p.c"));

  // Taken for another path: dropped.
  cache.store_snapshot("p.c", std::make_unique<FakeSnapshot>(util::xxh3_64(b), 10));
  parse(cache, SupportLang::C, "p.c", a);
  EXPECT_FALSE(take_reuse("q.c"));
  EXPECT_FALSE(take_reuse("p.c"));

  // A snapshot of another text is discarded: no context.
  cache.store_snapshot("p.c", std::make_unique<FakeSnapshot>(12345, 10));
  parse(cache, SupportLang::C, "p.c", b);
  EXPECT_FALSE(take_reuse("p.c"));
  EXPECT_EQ(cache.stats().used, b.size());
}

TEST(TreeCache, StaleContextDoesNotOutliveLaterParse) {
  Cache cache(small(100'000));
  const std::string a = c_text(4000);
  std::string b = a;
  b[200] = 'y';
  parse(cache, SupportLang::C, "s.c", a);
  parse(cache, SupportLang::C, "s.c", a);
  cache.store_snapshot("s.c", std::make_unique<FakeSnapshot>(util::xxh3_64(a), 1));
  parse(cache, SupportLang::C, "s.c", b);  // context left untaken
  // Six bytes are too few to be stored, yet the call must still clear the waiting context, which
  // describes the step from a to b and not this text.
  parse(cache, SupportLang::C, "s.c", "int x;");  // below the minimum
  EXPECT_FALSE(take_reuse("s.c"));
}

TEST(TreeCache, SnapshotBudgetRules) {
  const std::string text = c_text(1000);
  Cache cache(small(2500));
  cache.store_snapshot("a.c", std::make_unique<FakeSnapshot>(0, 1));  // no entry: dropped
  EXPECT_EQ(cache.stats().used, 0u);
  for (const char* p : {"a.c", "b.c"}) {
    parse(cache, SupportLang::C, p, text);
    parse(cache, SupportLang::C, p, text);
  }
  // Over budget: the older entry is evicted to make room.
  cache.store_snapshot("b.c", std::make_unique<FakeSnapshot>(0, 400));
  EXPECT_EQ(cache.stats().used, 2400u);
  // Both texts and the old snapshot make 2400. With 600 in place of 400 the sum would be 2600,
  // over the 2500 allowed, so a.c goes and 1000 + 600 remain.
  cache.store_snapshot("b.c", std::make_unique<FakeSnapshot>(0, 600));
  EXPECT_FALSE(cache.wants_snapshot("a.c"));
  EXPECT_EQ(cache.stats().used, 1600u);
  // Replacing counts only the new snapshot.
  cache.store_snapshot("b.c", std::make_unique<FakeSnapshot>(0, 800));
  EXPECT_EQ(cache.stats().used, 1800u);
  // Too large even alone: the entry is evicted with it, nothing is left.
  cache.store_snapshot("b.c", std::make_unique<FakeSnapshot>(0, 5000));
  CacheStats s = cache.stats();
  EXPECT_EQ(s.used, 0u);
  EXPECT_EQ(s.entries, 0u);
}

TEST(TreeCache, EightThreadsKeepAccountingExact) {
  // Three paths are common to the threads and each thread has one more. With texts of 3000 to 5100
  // bytes these eleven can need more than the budget, so evictions mix with stores.
  Cache cache(small(40'000));
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) texts.push_back(c_text(3000 + 700 * i, i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        const std::string path = (round % 2 == 0) ? "shared" + std::to_string(round % 3) + ".c"
                                                  : "own" + std::to_string(t) + ".c";
        const std::string& text = texts[(t + round) % texts.size()];
        auto root = cache.grep_cached(SupportLang::C, path, text);
        // Another thread may have stored a different text under a shared path; the result must
        // still be the tree of this call's own text.
        EXPECT_TRUE(root && root.value().src() == text);
        // The question and the store are separate calls, so the entry may be evicted or replaced
        // in between. The store must cope with that and keep the totals exact.
        if (cache.wants_snapshot(path)) {
          cache.store_snapshot(path, std::make_unique<FakeSnapshot>(util::xxh3_64(text), 100 + t));
        }
        take_reuse(path);
      }
    });
  }
  for (auto& th : threads) th.join();
  CacheStats s = cache.stats();
  EXPECT_EQ(s.used, s.accounted);
  EXPECT_LE(s.used, 40'000u);
  EXPECT_GT(s.entries, 0u);
  EXPECT_FALSE(s.broken);
}

TEST(TreeCache, BrokenCacheBehavesAsUncached) {
  Cache cache(small());
  const std::string text = c_text(2000);
  parse(cache, SupportLang::C, "b.c", text);
  parse(cache, SupportLang::C, "b.c", text);
  auto snap = std::make_unique<FakeSnapshot>(util::xxh3_64(text), 10);
  snap->throws = true;
  // The exception comes from asking the snapshot for its size. It must not reach the caller; the
  // cache is marked broken instead.
  cache.store_snapshot("b.c", std::move(snap));  // throws inside the lock
  EXPECT_TRUE(cache.stats().broken);
  EXPECT_FALSE(cache.wants_snapshot("b.c"));
  std::string out = traced([&] {
    auto root = cache.grep_cached(SupportLang::C, "b.c", text);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.value().src(), text);
  });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(take_reuse("b.c"));
}

// The process policy is read once: each row runs in a process of its own,
// started afresh (a fork would inherit a policy and a cache made before it).
TEST(TreeCachePolicy, ProcessSettingsInChildProcesses) {
  // In this style the child runs the binary again and goes through the test up to its own
  // EXPECT_EXIT. The variables are set inside the lambda, so the parent's environment stays as it
  // was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* on;
    const char* min;
    size_t size;
    size_t want_seen;
  };
  // A minimum of 0 means the default of 1,048,576, so one byte less is not seen. With a minimum of
  // 1 a single byte is enough, but the empty text is not.
  const Row rows[] = {
      {"0", nullptr, 1'048'576, 0},
      {nullptr, "0", 1'048'575, 0},
      {nullptr, "0", 1'048'576, 1},
      {nullptr, "1", 1, 1},
      {nullptr, "1", 0, 0},
  };
  for (const Row& r : rows) {
    const std::string text = r.size >= 2 ? c_text(r.size) : std::string(r.size, ' ');
    auto row = [&r, &text] {
      if (r.on) ::setenv("PELNAR_TREE_CACHE", r.on, 1); else ::unsetenv("PELNAR_TREE_CACHE");
      if (r.min) ::setenv("PELNAR_TREE_CACHE_MIN", r.min, 1); else ::unsetenv("PELNAR_TREE_CACHE_MIN");
      ::unsetenv("PELNAR_TREE_CACHE_BUDGET");
      bool ok = grep_cached(SupportLang::C, "/r/f.c", text).ok();
      // Changing the variable later changes nothing.
      ::setenv("PELNAR_TREE_CACHE", "0", 1);
      // A second path shows whether the switch was read again: if it were, this file would go
      // unnoted and seen would be 1 instead of 2.
      ok = ok && grep_cached(SupportLang::C, "/r/g.c", text).ok();
      const size_t seen = Cache::process().stats().seen;
      // The count reaches the parent as the exit status, and 100 cannot be mistaken for the
      // expected 0 or 2.
      _exit(ok ? static_cast<int>(seen) : 100);
    };
    EXPECT_EXIT(row(), ::testing::ExitedWithCode(static_cast<int>(r.want_seen * 2)), "")
        << "min=" << (r.min ? r.min : "-") << " size=" << r.size;
  }
}

}  // namespace
}  // namespace pelnar::tree_cache
