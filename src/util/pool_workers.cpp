#include "util/pool_workers.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace pelnar::util {

void start_pool_workers() {
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  if (threads == 1) return;
  // One task per thread, each held until all are running at once: the pool
  // has to start every worker to run them. Workers busy in another arena may
  // never come, so the wait is bounded.
  std::atomic<int> running{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  tbb::parallel_for(
      tbb::blocked_range<int>(0, threads, 1),
      [&](const tbb::blocked_range<int>&) {
        running.fetch_add(1, std::memory_order_relaxed);
        while (running.load(std::memory_order_relaxed) < threads && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      },
      tbb::simple_partitioner());
}

}  // namespace pelnar::util
