#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/pool.h"

namespace pelnar::async {
namespace {

using namespace std::chrono_literals;

// A latch-like gate with a generous hang guard (never a speed assertion).
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the jobs of one test record, in the order they ran.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::set<std::thread::id> threads;

  void add(int i) {
    std::lock_guard lk(mu);
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return order.size() >= n; });
  }
};

TEST(AsyncPool, TenSubmissionsWithTwoWorkersStartTwoThreadsAndRunInOrder) {
  Pool pool(PoolOptions{2, "pelnar-test-", {}});
  Log log;
  Gate first_running, release_first, release_second;
  // Job 0 holds the first worker, so job 1 finds no waiting worker and
  // starts the second; job 1 then holds the second worker while the first
  // drains the rest, one at a time, in submission order.
  ASSERT_TRUE(pool.submit(Job([&] {
    first_running.open();
    release_first.wait();
    log.add(0);
  })).ok());
  ASSERT_TRUE(first_running.wait());
  ASSERT_TRUE(pool.submit(Job([&] {
    release_second.wait();
    log.add(1);
  })).ok());
  for (int i = 2; i < 10; ++i) ASSERT_TRUE(pool.submit(Job([&log, i] { log.add(i); })).ok());
  EXPECT_EQ(pool.started(), 2u);

  release_first.open();
  ASSERT_TRUE(log.wait_for_count(9));
  release_second.open();
  ASSERT_TRUE(log.wait_for_count(10));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.order, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 1}));
  EXPECT_EQ(log.threads.size(), 2u);
  EXPECT_EQ(pool.started(), 2u);
}

TEST(AsyncPool, ConcurrentSubmittersNeverExceedTheMaximum) {
  static constexpr int kSubmitters = 8, kEach = 200;
  std::atomic<int> names_seen{0};
  std::mutex names_mu;
  std::set<std::string> names;
  // Count the threads the pool asks for, and the names it gives them.
  PoolOptions options{3, "pelnar-test-", {}};
  options.start = [&](std::string name, std::function<void()> body) -> std::optional<std::string> {
    {
      std::lock_guard lk(names_mu);
      names.insert(name);
    }
    names_seen.fetch_add(1);
    std::thread(std::move(body)).detach();
    return std::nullopt;
  };
  Pool pool(std::move(options));
  Log log;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(pool.submit(Job([&log, s, i] { log.add(s * kEach + i); })).ok());
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(log.wait_for_count(kSubmitters * kEach));
  EXPECT_LE(pool.started(), 3u);
  EXPECT_EQ(static_cast<uint64_t>(names_seen.load()), pool.started());
  std::lock_guard lk(names_mu);
  EXPECT_EQ(names.size(), pool.started());  // no number given twice
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "pelnar-test-0" || n == "pelnar-test-1" || n == "pelnar-test-2") << n;
  }
  std::lock_guard lk2(log.mu);
  EXPECT_LE(log.threads.size(), 3u);
}

TEST(AsyncPool, AWaitingWorkerTakesTheNextJobWithoutANewThread) {
  Pool pool(PoolOptions{4, "pelnar-test-", {}});
  Log log;
  ASSERT_TRUE(pool.submit(Job([&] { log.add(0); })).ok());
  ASSERT_TRUE(log.wait_for_count(1));
  // Each round hands the one waiting worker a job. The worker may wake and
  // take it before the submitter looks for a waiter; that job still had one.
  for (int round = 1; round <= 500; ++round) {
    // Wait until the worker is back on the queue (a hang guard, not a timing).
    for (int i = 0; i < 60000 && pool.idle() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.idle(), 1u);
    ASSERT_TRUE(pool.submit(Job([&log, round] { log.add(round); })).ok());
    ASSERT_TRUE(log.wait_for_count(round + 1));
    ASSERT_EQ(pool.started(), 1u) << "round " << round;
  }
}

TEST(AsyncPool, AThrowingJobLeavesTheWorkerRunning) {
  Pool pool(PoolOptions{1, "pelnar-test-", {}});
  Log log;
  ASSERT_TRUE(pool.submit(Job([] { throw std::runtime_error("boom"); })).ok());
  ASSERT_TRUE(pool.submit(Job([&] { log.add(1); })).ok());
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(pool.started(), 1u);
}

TEST(AsyncPool, AFailedThreadStartIsReportedAndGivesItsPlaceBack) {
  int attempts = 0;
  PoolOptions options{2, "pelnar-test-", {}};
  options.start = [&](std::string name, std::function<void()> body) -> std::optional<std::string> {
    if (attempts++ == 0) return std::string("Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(name, "pelnar-test-0");  // the returned place is used again
    std::thread(std::move(body)).detach();
    return std::nullopt;
  };
  Pool pool(std::move(options));
  Log log;
  auto r = pool.submit(Job([&] { log.add(0); }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "spawn pelnar async worker: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(pool.started(), 0u);
  // The refused job stayed queued: the next submission's worker runs both.
  ASSERT_TRUE(pool.submit(Job([&] { log.add(1); })).ok());
  ASSERT_TRUE(log.wait_for_count(2));
  EXPECT_EQ(pool.started(), 1u);
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.order, (std::vector<int>{0, 1}));
}

TEST(AsyncPool, WorkerLimitFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    long online;
    uint64_t want;
  };
  const Case cases[] = {
      {"4", 8, 4},
      {"+4", 8, 4},
      {"512", 1, 512},
      {"18446744073709551615", 8, UINT64_MAX},
      {std::nullopt, 8, 64},
      {std::nullopt, 64, 512},
      {std::nullopt, 0, 32},
      {std::nullopt, -1, 32},
      {"0", 2, 16},
      {"-4", 2, 16},
      {"+", 2, 16},
      {"-", 2, 16},
      {"", 2, 16},
      {" 4", 2, 16},
      {"4 ", 2, 16},
      {"++4", 2, 16},
      {"4x", 2, 16},
      {"18446744073709551616", 2, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(max_workers_for(c.value, c.online), c.want)
        << (c.value ? std::string(*c.value) : std::string("<unset>")) << " online " << c.online;
  }
}

TEST(AsyncPool, OsThreadNamesHoldFifteenBytes) {
  EXPECT_EQ(os_thread_name("pelnar-async-0"), "pelnar-async-0");
  EXPECT_EQ(os_thread_name("pelnar-async-99"), "pelnar-async-99");
  EXPECT_EQ(os_thread_name("pelnar-async-100"), "pelnar-async-10");
  // "pelnar-async-é" with the two-byte é across the cut loses it whole.
  EXPECT_EQ(os_thread_name("pelnar-async-\xC3\xA9"), "pelnar-async-\xC3\xA9");
  EXPECT_EQ(os_thread_name("pelnar-asyncs-\xC3\xA9"), "pelnar-asyncs-");
}

TEST(AsyncPool, WorkersCarryTheirFullName) {
  Pool pool(PoolOptions{1, "pelnar-async-test-", {}});
  std::string seen_full, seen_os;
  Gate done;
  ASSERT_TRUE(pool.submit(Job([&] {
    seen_full = current_worker_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen_os = buf;
    done.open();
  })).ok());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(seen_full, "pelnar-async-test-0");
  EXPECT_EQ(seen_os, "pelnar-async-te");
  EXPECT_TRUE(current_worker_name().empty());
}

}  // namespace
}  // namespace pelnar::async
