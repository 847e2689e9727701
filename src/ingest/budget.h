// ByteBudget: the bound on source bytes in flight in the threaded stream.
// Admission charges a file's cost before handing it to the workers; the
// worker or committer that is done with the file releases the same cost.
// A file's cost is its size clamped to [1, capacity], so an empty file still
// counts and a file larger than the whole budget is admitted alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "trace/phase_trace.h"

namespace pelnar::ingest {

class ByteBudget {
 public:
  // Capacity max(budget, 1).
  explicit ByteBudget(uint64_t budget);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t cost(uint64_t bytes) const { return bytes < 1 ? 1 : (bytes > capacity_ ? capacity_ : bytes); }

  // Waits until the cost of `bytes` fits, charges it and answers true.
  // Answers false without charging once `stop` (when given) is up while
  // the cost does not fit: a stopped stream admits nothing more.
  bool acquire(uint64_t bytes, const std::atomic<bool>* stop = nullptr);
  // Returns the cost of `bytes` and wakes every waiter.
  void release(uint64_t bytes);
  // Wakes every waiter without releasing anything (after raising a stop
  // flag that `acquire` watches).
  void wake_all();

  uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  uint64_t peak() const { return peak_.load(std::memory_order_acquire); }
  // Threads waiting inside `acquire` right now.
  size_t waiters() const;

 private:
  bool try_charge(uint64_t cost);

  alignas(64) std::atomic<uint64_t> in_flight_{0};
  alignas(64) std::atomic<uint64_t> peak_{0};
  alignas(64) mutable std::mutex mu_;  // guards no data but `waiters_`
  std::condition_variable wakeup_;
  size_t waiters_ = 0;
  uint64_t capacity_;
};

// The stream's scaling probe, fed with completed work: the raw size of
// each file (an empty file counts 1) once the stream is done with it,
// absorbed by its committer or dropped by its worker. Work completed, not
// work admitted: admission runs up to the whole budget ahead of the
// workers, so admitted bytes pile up at the start and any threaded run
// would read as superlinear. Workers and committers feed it at once; the
// lock keeps its running total and samples in step. Checkpoints as the
// phase probe's: 64, then max(checkpoint x 1.5, total + 1).
class CompletionProbe {
 public:
  void done(uint64_t size) {
    std::lock_guard lk(mu_);
    total_ += size < 1 ? 1 : size;
    probe_.record(total_);
  }
  uint64_t total() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  uint64_t next_checkpoint() const {
    std::lock_guard lk(mu_);
    return probe_.next_checkpoint();
  }
  // Fits and reports; called once every file is done.
  void finish() {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    std::move(probe_).finish(total_);
  }

 private:
  mutable std::mutex mu_;
  trace::ScalingProbe probe_{"stream"};
  uint64_t total_ = 0;
  bool finished_ = false;
};

}  // namespace pelnar::ingest
