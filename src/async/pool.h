// The process-wide pool of worker threads behind the awaitables: one
// first-in first-out job queue without a bound, and detached threads named
// "pelnar-async-{n}" started on demand, at most one per submission that finds
// no waiting worker, up to a maximum fixed when the pool is made. Workers
// never retire and the pool has no shutdown. The pool knows nothing of
// Python: a job is an opaque one-shot callable that reports its own outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.h"
#include "util/result.h"

namespace pelnar::async {

// An owned one-shot callable, movable to another thread.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Calls the job and destroys what it owned.
  void run() {
    auto impl = std::move(impl_);
    impl->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The system refused to start a worker thread (or, never while the pool
// exists, the queue was closed).
struct SubmitError {
  std::string text;  // "spawn pelnar async worker: {os error}"
  const std::string& message() const { return text; }
};

// Starts a detached thread with the given full name running `body`; the
// system's error text when it cannot. The default starts a std::thread.
using ThreadStarter =
    std::function<std::optional<std::string>(std::string name, std::function<void()> body)>;

struct PoolOptions {
  uint64_t max_workers = 1;
  std::string name_prefix = "pelnar-async-";
  ThreadStarter start;  // empty: the default starter
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  // Closes the queue: idle workers of a pool made by its owner end. The
  // process-wide pool is never destroyed.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `job` (never blocks) and starts one more worker when none waits
  // and fewer than the maximum have been started. A thread that cannot be
  // started gives its place back; the job stays queued for the next worker.
  Result<Unit, SubmitError> submit(Job job);

  uint64_t max_workers() const { return max_workers_; }
  uint64_t started() const { return started_.load(std::memory_order_acquire); }
  // Workers waiting on the queue that no queued job is already spoken for.
  uint64_t idle() const {
    int64_t spare = shared_->spare.load(std::memory_order_acquire);
    return spare > 0 ? static_cast<uint64_t>(spare) : 0;
  }

 private:
  struct Shared {
    // Waiting workers less queued jobs. A submitter takes one away after
    // queueing its job and a worker adds one before it waits, so a job whose
    // waiter wakes and takes it at once still counts as served, and a job
    // left with no waiter (below zero) starts a worker.
    std::atomic<int64_t> spare{0};
  };
  Result<Unit, SubmitError> spawn_worker(uint64_t n);

  util::Sender<Job> sender_;
  util::Receiver<Job> receiver_;
  uint64_t max_workers_;
  std::atomic<uint64_t> started_{0};
  std::shared_ptr<Shared> shared_;
  std::string prefix_;
  ThreadStarter start_;
};

// The process-wide pool, made at the first call (which reads
// PELNAR_ASYNC_WORKERS once); concurrent first callers all get the same pool.
// A fork()ed child makes a fresh pool of its own at its first call: the
// parent's workers do not exist in the child.
Pool& pool();

// The maximum number of workers for a PELNAR_ASYNC_WORKERS value: "[+]digits"
// above 0, else 8 per online processor, or 32 when that count is unknown
// (`online_processors` 0 or less).
uint64_t max_workers_for(std::optional<std::string_view> value, long online_processors);

// The operating-system name of a thread whose full name is `name`: Linux
// keeps 15 bytes, so longer names are cut (never inside a UTF-8 sequence).
std::string os_thread_name(std::string_view name);

// The full name of the calling pool worker; empty on any other thread.
const std::string& current_worker_name();

}  // namespace pelnar::async
