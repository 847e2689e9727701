/*
 * Admits large parses in ticket order under one mutex. enter() draws a ticket and waits for its
 * turn and room; the Lease it returns gives the charge back through give_back(). Small files touch
 * neither lock nor counters, so peak() and waiting() leave them out.
 */
#include "ingest/tree_gate.h"

#include <algorithm>

#include "util/bytes.h"

namespace pelnar::ingest {

uint64_t TreeGate::capacity_for(uint64_t budget_bytes) {
  return util::checked_mul(budget_bytes, kCapacityPerBudgetByte).value_or(UINT64_MAX);
}

TreeGate::TreeGate(uint64_t capacity, uint64_t workers)
    : capacity_(std::max<uint64_t>(capacity, 1)), share_(capacity_ / std::max<uint64_t>(workers, 1)) {}

TreeGate::Lease& TreeGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = other.gate_;
    cost_ = other.cost_;
    other.gate_ = nullptr;
  }
  return *this;
}

void TreeGate::Lease::reset() {
  if (!gate_) return;
  TreeGate* gate = gate_;
  gate_ = nullptr;
  gate->give_back(cost_);
}

TreeGate::Lease TreeGate::enter(uint64_t source_bytes) {
  const uint64_t estimate = util::checked_mul(source_bytes, kTreeBytesPerSourceByte).value_or(UINT64_MAX);
  // With capacity 1000 and 4 workers the share is 250: 3 source bytes (192) pass, 4 (256) queue.
  if (estimate <= share_) return Lease();
  const uint64_t cost = std::min(estimate, capacity_);
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  // in_use_ never exceeds capacity_, so the subtraction cannot wrap.
  wakeup_.wait(lock, [&] { return serving_ == ticket && cost <= capacity_ - in_use_; });
  ++serving_;
  in_use_ += cost;
  peak_ = std::max(peak_, in_use_);
  lock.unlock();
  // The next in line may fit beside this one.
  wakeup_.notify_all();
  return Lease(this, cost);
}

void TreeGate::give_back(uint64_t cost) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= cost;
  }
  // Wakes every waiter, since notify_one could pick one whose ticket is not being served.
  wakeup_.notify_all();
}

uint64_t TreeGate::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t TreeGate::waiting() const {
  std::lock_guard lock(mu_);
  return next_ticket_ - serving_;
}

}  // namespace pelnar::ingest
