// The stream's byte budget: clamped costs, admission order under a full
// budget, and the stop flag ending a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ingest/budget.h"
#include "test_util.h"

namespace {

using pelnar::ingest::CompletionProbe;
using pelnar::ingest::ByteBudget;

using pelnar::testing_util::until;

// Admits `sizes` in order on a thread of its own, counting admissions.
struct Admitter {
  ByteBudget& budget;
  std::vector<uint64_t> sizes;
  std::atomic<bool>* stop = nullptr;
  std::atomic<size_t> admitted{0};
  std::atomic<bool> ended{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      for (uint64_t s : sizes) {
        if (!budget.acquire(s, stop)) break;
        admitted.fetch_add(1);
      }
      ended.store(true);
    });
  }
  // Waits until the admitter is blocked after `n` admissions.
  void blocked_after(size_t n) {
    until([&] { return admitted.load() == n && budget.waiters() == 1; });
  }
  ~Admitter() {
    if (thread.joinable()) thread.join();
  }
};

TEST(IngestBudget, CostIsTheSizeClampedToOneAndTheCapacity) {
  struct Case {
    uint64_t budget, bytes, cost;
  };
  const Case cases[] = {{100, 0, 1}, {100, 30, 30}, {100, 100, 100}, {100, 500, 100}, {0, 0, 1}, {0, 7, 1}};
  for (const Case& k : cases) {
    ByteBudget b(k.budget);
    EXPECT_EQ(b.cost(k.bytes), k.cost) << k.budget << " " << k.bytes;
    ASSERT_TRUE(b.acquire(k.bytes));
    EXPECT_EQ(b.in_flight(), k.cost);
    b.release(k.bytes);
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.peak(), k.cost);
  }
}

TEST(IngestBudget, OversizedFileWaitsForAnEmptyBudgetAndHoldsItAll) {
  ByteBudget budget(100);
  Admitter a{budget, {30, 500, 10}};
  a.start();
  a.blocked_after(1);  // 500 (cost 100) waits for the 30
  EXPECT_EQ(budget.in_flight(), 30u);
  budget.release(30);
  a.blocked_after(2);  // 10 waits for the 500
  EXPECT_EQ(budget.in_flight(), 100u);
  budget.release(500);
  until([&] { return a.ended.load(); });
  EXPECT_EQ(a.admitted.load(), 3u);
  EXPECT_EQ(budget.in_flight(), 10u);
  EXPECT_EQ(budget.peak(), 100u);
}

TEST(IngestBudget, ZeroBudgetKeepsOneFileInFlight) {
  ByteBudget budget(0);
  EXPECT_EQ(budget.capacity(), 1u);
  Admitter a{budget, {0, 40, 1 << 20, 3}};
  a.start();
  for (size_t n = 1; n < 4; ++n) {
    a.blocked_after(n);
    EXPECT_EQ(budget.in_flight(), 1u);
    budget.release(a.sizes[n - 1]);
  }
  until([&] { return a.ended.load(); });
  EXPECT_EQ(a.admitted.load(), 4u);
  EXPECT_EQ(budget.peak(), 1u);
}

TEST(IngestBudget, RaisedStopFlagEndsAWaitingAdmissionWithoutCharging) {
  ByteBudget budget(10);
  std::atomic<bool> stop{false};
  Admitter a{budget, {10, 5}, &stop};
  a.start();
  a.blocked_after(1);
  stop.store(true);
  budget.wake_all();
  until([&] { return a.ended.load(); });
  EXPECT_EQ(a.admitted.load(), 1u);
  EXPECT_EQ(budget.in_flight(), 10u);
  // A cost that fits is still charged with the flag up: only waiting stops.
  budget.release(10);
  EXPECT_TRUE(budget.acquire(5, &stop));
}

TEST(IngestBudget, ReleasesFromManyThreadsWakeTheAdmission) {
  // Eight releasers returning one byte each while admission keeps the
  // budget full: no wake-up is lost, every file is admitted.
  ByteBudget budget(4);
  constexpr int kFiles = 4000;
  std::atomic<int> admitted{0}, released{0};
  std::thread admission([&] {
    for (int i = 0; i < kFiles; ++i) {
      budget.acquire(1);
      admitted.fetch_add(1);
    }
  });
  std::vector<std::thread> releasers;
  for (int r = 0; r < 8; ++r) {
    releasers.emplace_back([&] {
      for (;;) {
        int done = released.load();
        if (done >= kFiles) return;
        if (done >= admitted.load()) {
          std::this_thread::yield();
          continue;
        }
        if (released.compare_exchange_weak(done, done + 1)) budget.release(1);
      }
    });
  }
  admission.join();
  for (auto& t : releasers) t.join();
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_LE(budget.peak(), 4u);
}

TEST(IngestBudget, ProbeCheckpointsGrowByHalfOrPastTheTotal) {
  CompletionProbe p;
  EXPECT_EQ(p.next_checkpoint(), 64u);
  p.done(100);
  EXPECT_EQ(p.next_checkpoint(), 101u);
  p.done(100);
  EXPECT_EQ(p.next_checkpoint(), 201u);
  p.done(0);  // an empty file counts one byte
  EXPECT_EQ(p.total(), 201u);
  EXPECT_EQ(p.next_checkpoint(), 301u);  // max(201 + 100, 202)
}

}  // namespace
