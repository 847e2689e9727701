#include "util/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

namespace pelnar::util {
namespace {

// While a trimmer lives, requests return at once and its thread meets
// them, several waiting requests by one pass; the latest trimmer takes
// them, and with none left the caller trims again.
TEST(TrimBeside, RequestsAreMetOnItsThread) {
  TrimBeside outer;
  return_free_memory();
  outer.flush();
  EXPECT_EQ(outer.passes(), 1u);
  {
    TrimBeside inner;
    for (int i = 0; i < 50; ++i) return_free_memory();
    inner.flush();
    EXPECT_GE(inner.passes(), 1u);
    EXPECT_LE(inner.passes(), 50u);
    EXPECT_EQ(outer.passes(), 1u);
  }
  return_free_memory();
  outer.flush();
  EXPECT_EQ(outer.passes(), 2u);

  // Requests from many threads at once are all met.
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([] {
      for (int i = 0; i < 20; ++i) return_free_memory();
    });
  for (auto& t : askers) t.join();
  outer.flush();
  EXPECT_GE(outer.passes(), 3u);
}

// A pending request is met before the trimmer's thread is joined.
TEST(TrimBeside, DestructorMeetsAPendingRequest) {
  for (int i = 0; i < 20; ++i) {
    TrimBeside t;
    return_free_memory();
  }
  return_free_memory();  // no trimmer: the caller trims
}

struct Counted {
  std::atomic<int>* freed;
  std::thread::id* on;
  explicit Counted(std::atomic<int>* f, std::thread::id* o) : freed(f), on(o) {}
  Counted(Counted&& c) noexcept : freed(std::exchange(c.freed, nullptr)), on(c.on) {}
  ~Counted() {
    if (!freed) return;
    *on = std::this_thread::get_id();
    ++*freed;
  }
};

// Each dropped value is freed once, on another thread, by the time the
// dropper is gone.
TEST(FreeBeside, FreesEachValueOnceOnAnotherThread) {
  std::atomic<int> freed{0};
  std::vector<std::thread::id> on(3);
  {
    FreeBeside frees;
    for (auto& id : on) frees.drop(Counted(&freed, &id));
  }
  EXPECT_EQ(freed.load(), 3);
  for (const auto& id : on) EXPECT_NE(id, std::this_thread::get_id());
}

// The resident set grows by the pages a large block has touched.
TEST(ResidentBytes, GrowsWithTouchedPages) {
  const std::optional<uint64_t> before = resident_bytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0u);
  constexpr size_t kBlock = size_t{64} << 20;
  std::vector<char> block(kBlock, 1);
  const std::optional<uint64_t> after = resident_bytes();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + kBlock / 2);
  EXPECT_EQ(block[kBlock - 1], 1);
}

// Holds a few hundred mebibytes resident, past the floor below which no
// trim is made, and has many threads give back free memory at once.
void trim_from_many_threads_at_once() {
  std::vector<char> held(size_t{320} << 20, 1);
  std::atomic<int> waiting{16};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      for (int i = 0; i < 10; ++i) return_free_memory();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.back(), 1);
}

// Run by the test below with an allocator preloaded in glibc's place.
TEST(ForeignAllocatorChild, DISABLED_TrimFromManyThreads) {
  EXPECT_FALSE(glibc_allocates());
  trim_from_many_threads_at_once();
}

// Under another allocator glibc's arenas are never set up by the process;
// trimming them from several threads at once crashed it. Nothing reaches
// them then. (A sanitized build has its sanitizer's allocator in place.)
TEST(ReturnFreeMemory, ManyThreadsAtOnceUnderAnotherAllocator) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(glibc_allocates());
  trim_from_many_threads_at_once();
#else
  EXPECT_TRUE(glibc_allocates());
  const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  if (!std::filesystem::exists(jemalloc)) GTEST_SKIP() << "no " << jemalloc << " to preload";
  std::vector<std::string> env;
  for (std::string& e : testing_util::environment())
    if (e.rfind("LD_PRELOAD=", 0) != 0) env.push_back(std::move(e));
  env.push_back("LD_PRELOAD=" + jemalloc);
  for (int run = 0; run < 16; ++run) {
    const pid_t pid = testing_util::spawn_child_test("ForeignAllocatorChild.DISABLED_TrimFromManyThreads", env);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ", status " << status;
  }
#endif
}

}  // namespace
}  // namespace pelnar::util
