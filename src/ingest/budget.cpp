/*
 * Keeps the cost in flight within a fixed capacity. Charging is a lock-free compare-and-swap; the
 * mutex and condition variable serve just the threads that must wait. A release lowers the counter
 * first and then wakes all waiters, and each of them competes for the room again.
 */
#include "ingest/budget.h"

#include "util/assert.h"

namespace pelnar::ingest {

// Costs are at least 1, so a capacity of 0 could admit nothing.
ByteBudget::ByteBudget(uint64_t budget) : capacity_(budget < 1 ? 1 : budget) {}

bool ByteBudget::try_charge(uint64_t cost) {
  uint64_t cur = in_flight_.load(std::memory_order_acquire);
  // Compared by subtraction so that no sum can overflow: with capacity 10 and 7 in flight, a cost
  // of 4 exceeds 3 and is refused.
  while (cost <= capacity_ - cur) {
    if (in_flight_.compare_exchange_weak(cur, cur + cost, std::memory_order_acq_rel, std::memory_order_acquire)) {
      const uint64_t now = cur + cost;
      uint64_t p = peak_.load(std::memory_order_relaxed);
      while (p < now && !peak_.compare_exchange_weak(p, now, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      }
      return true;
    }
  }
  return false;
}

bool ByteBudget::acquire(uint64_t bytes, const std::atomic<bool>* stop) {
  const uint64_t c = cost(bytes);
  for (;;) {
    if (try_charge(c)) return true;
    std::unique_lock lk(mu_);
    // Re-tested under the lock: a release or a stop between the failed
    // charge and the wait either shows here or its broadcast reaches us.
    if (c <= capacity_ - in_flight_.load(std::memory_order_acquire)) continue;
    if (stop && stop->load(std::memory_order_acquire)) return false;
    ++waiters_;
    wakeup_.wait(lk);
    --waiters_;
  }
}

void ByteBudget::release(uint64_t bytes) {
  const uint64_t c = cost(bytes);
  uint64_t cur = in_flight_.load(std::memory_order_acquire);
  do {
    PELNAR_ASSERT(cur >= c, "a budget release returns no more than was charged");
  } while (!in_flight_.compare_exchange_weak(cur, cur - c, std::memory_order_acq_rel, std::memory_order_acquire));
  wake_all();
}

void ByteBudget::wake_all() {
  std::lock_guard lk(mu_);
  wakeup_.notify_all();
}

size_t ByteBudget::waiters() const {
  std::lock_guard lk(mu_);
  return waiters_;
}

}  // namespace pelnar::ingest
