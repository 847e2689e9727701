/*
 * Checks how Interner turns texts into ids and back. intern gives a text a nonzero id and repeats
 * it for the same text, peek answers 0 for a text it does not know, and text_of and name_hash_of
 * lead from an id back to its text. Each test builds its own Interner, so no ids carry over
 * between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "resolve/intern.h"
#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::resolve {
namespace {

TEST(ResolveInterner, SameTextSameIdAndTextRoundTrips) {
  Interner in;
  const NameId a = in.intern("alpha");
  EXPECT_NE(a, 0u);
  EXPECT_EQ(in.intern("alpha"), a);
  EXPECT_EQ(in.text_of(a), "alpha");
  const NameId empty = in.intern("");
  EXPECT_NE(empty, 0u);
  EXPECT_NE(empty, a);
  EXPECT_EQ(in.text_of(empty), "");
  EXPECT_EQ(in.peek("never"), 0u);
  EXPECT_EQ(in.peek("alpha"), a);
  EXPECT_EQ(in.peek(""), empty);
}

TEST(ResolveInterner, NameHashOfAnIdIsTheNameHashOfItsText) {
  Interner in;
  const std::vector<std::string> texts{"alpha", "", "a/much/longer/path/to/a/module.py", std::string(300, 'x')};
  for (const std::string& text : texts) {
    const NameId id = in.intern(text);
    EXPECT_EQ(in.name_hash_of(id), util::name_hash(text)) << text;
  }
  // Id 0 means "no name", so asking for its hash throws instead of returning a value.
  EXPECT_THROW((void)in.name_hash_of(0), InvariantError);
}

TEST(ResolveInterner, IdPacksShardFromHashAndIndex) {
  Interner in;
  std::vector<int> seen(64, 0);
  for (int i = 0; i < 2000; ++i) {
    const std::string t = "name" + std::to_string(i);
    const NameId id = in.intern(t);
    // Ids start at 1, hence the subtraction: id (5 << 26) + 1 gives shard 5, index 0.
    const uint32_t shard = (id - 1) >> 26;
    EXPECT_EQ(shard, Interner::shard_hash(t) & 63);
    // Ids of one shard increase by one per new text; the first is (s << 26) + 1.
    EXPECT_EQ(id, (shard << 26) + 1 + seen[shard]);
    ++seen[shard];
  }
}

TEST(ResolveInterner, SixteenThreadsGetOneIdPerText) {
  Interner in;
  constexpr int kThreads = 16, kTexts = 3000;
  std::vector<std::vector<NameId>> got(kThreads, std::vector<NameId>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // 7 and 3000 share no factor, so each thread interns each text once, starting from a
      // different one: thread 2 begins with t2, t9, t16.
      for (int i = 0; i < kTexts; ++i) got[t][i] = in.intern("t" + std::to_string((i * 7 + t) % kTexts));
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTexts; ++i) {
    const NameId id = in.peek("t" + std::to_string(i));
    ASSERT_NE(id, 0u);
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(got[t][i], in.peek("t" + std::to_string((i * 7 + t) % kTexts)));
}

TEST(ResolveInterner, ShardOverflowIsAnInternalFailureAndLeavesTheShardWhole) {
  Interner in(3);
  // Fill one shard to its capacity.
  std::vector<std::string> same_shard;
  const uint64_t shard = Interner::shard_hash("x0") & 63;
  // Collects four texts that land in the shard of "x0", one more than its capacity of 3.
  for (int i = 0; same_shard.size() < 4; ++i) {
    const std::string t = "x" + std::to_string(i);
    if ((Interner::shard_hash(t) & 63) == shard) same_shard.push_back(t);
  }
  for (int i = 0; i < 3; ++i) in.intern(same_shard[i]);
  try {
    in.intern(same_shard[3]);
    FAIL() << "expected an overflow";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "interner shard overflow");
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in.text_of(in.peek(same_shard[i])), same_shard[i]);
  // The refused text must not be left half registered.
  EXPECT_EQ(in.peek(same_shard[3]), 0u);
  EXPECT_THROW(in.text_of(0), InvariantError);
}

}  // namespace
}  // namespace pelnar::resolve
