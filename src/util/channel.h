// A multi-producer, multi-consumer channel with an optional capacity.
// Senders and receivers are counted handles: when the last sender is gone a
// receiver drains what is queued and then sees the end; when the last
// receiver is gone every send fails and hands its value back.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelnar::util {

inline constexpr size_t kUnbounded = 0;

// When the two ends wake each other. By default every value sent wakes a
// waiting receiver and every value taken wakes a waiting sender; a channel
// between one thread and many can wake its lone end in bursts instead, so
// that thread is not woken (and a busy one put aside for it) once a value.
struct Wakes {
  // A send wakes a waiting receiver once at least this many values are
  // queued (at most the capacity: a full channel always wakes one), so up
  // to this many less one may wait until more come or every sender is
  // gone. Only for a receiver nothing waits on in the meantime.
  size_t receiver_at = 1;
  // A take wakes a waiting sender once at most this many values are left.
  size_t sender_at = SIZE_MAX;
};

namespace channel_detail {
template <class T>
struct Shared {
  Shared(size_t cap, Wakes w)
      : capacity(cap),
        receiver_at(std::clamp<size_t>(w.receiver_at, 1, cap == kUnbounded ? SIZE_MAX : cap)),
        sender_at(w.sender_at) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;  // kUnbounded: no limit
  size_t receiver_at;
  size_t sender_at;
  size_t senders = 0;
  size_t receivers = 0;
  bool full() const { return capacity != kUnbounded && queue.size() >= capacity; }
  // Queues `value`, lets go of `lk` and wakes a waiting receiver once
  // `receiver_at` values are queued.
  void push(T&& value, std::unique_lock<std::mutex>& lk) {
    queue.push_back(std::move(value));
    const bool wake = queue.size() >= receiver_at;
    lk.unlock();
    if (wake) not_empty.notify_one();
  }
  // Takes the front value (one is queued), lets go of `lk` and wakes a
  // waiting sender once at most `sender_at` values are left.
  T pop(std::unique_lock<std::mutex>& lk) {
    T v = std::move(queue.front());
    queue.pop_front();
    const bool wake = queue.size() <= sender_at;
    lk.unlock();
    if (wake) not_full.notify_one();
    return v;
  }
};
}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full. Fails (returning the value) when no
  // receiver is left or this handle was reset.
  std::optional<T> send(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    std::unique_lock lk(s_->mu);
    s_->not_full.wait(lk, [&] { return s_->receivers == 0 || !s_->full(); });
    if (s_->receivers == 0) return std::optional<T>(std::move(value));
    s_->push(std::move(value), lk);
    return std::nullopt;
  }
  // Never blocks: fails (returning the value) when the channel is full or
  // has no receiver.
  std::optional<T> try_send(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    std::unique_lock lk(s_->mu);
    if (s_->receivers == 0 || s_->full()) return std::optional<T>(std::move(value));
    s_->push(std::move(value), lk);
    return std::nullopt;
  }
  // Drops this handle's part in the channel.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->not_empty.notify_all();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for a value; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->not_empty.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    return s_->pop(lk);
  }
  // A queued value, or none without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    return s_->pop(lk);
  }
  size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->receivers == 0;
      if (last) s_->queue.clear();
    }
    if (last) s_->not_full.notify_all();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  std::shared_ptr<channel_detail::Shared<T>> s_;
};

// A new channel holding at most `capacity` values (kUnbounded: no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity, Wakes wakes = {}) {
  auto s = std::make_shared<channel_detail::Shared<T>>(capacity, wakes);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Spare values (emptied buffers, scratch blocks) waiting for their next
// use, at most `keep` of them: a give beyond that drops the value, and a
// take with none waiting answers none. Never blocks; copies share the
// spares. A default-made one keeps nothing.
template <class T>
class Spares {
 public:
  Spares() = default;
  explicit Spares(size_t keep) {
    auto [tx, rx] = channel<T>(std::max<size_t>(keep, 1));
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  std::optional<T> take() { return rx_.try_recv(); }
  void give(T value) { (void)tx_.try_send(std::move(value)); }

 private:
  Sender<T> tx_;
  Receiver<T> rx_;
};

}  // namespace pelnar::util
