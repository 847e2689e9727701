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

// The admission's scaling probe: fed with every admitted file's raw size
// (an empty file counts 1), sampled at checkpoints 64, then
// max(checkpoint x 1.5, total + 1).
struct AdmissionProbe {
  trace::ScalingProbe probe{"stream"};
  uint64_t total = 0;
  void feed(uint64_t size) {
    total += size < 1 ? 1 : size;
    probe.record(total);
  }
  void finish() && { std::move(probe).finish(total); }
};

}  // namespace pelnar::ingest
