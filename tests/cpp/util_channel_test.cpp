#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.h"

namespace {

using pelnar::util::channel;
using pelnar::util::kUnbounded;
using pelnar::util::Wakes;

// A waiting end that is never woken leaves its threads blocked for good:
// the test binary then ends at once rather than hold up the whole run.
template <class T>
void ready_or_exit(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  std::fprintf(stderr, "a waiting end of a channel was never woken\n");
  std::fflush(stderr);
  std::_Exit(1);
}

// Producers send numbered values through a channel to consumers; every
// value must arrive once, each producer's in the order sent (values are
// taken one at a time, so a consumer sees any producer's values in order).
struct Case {
  std::string name;
  size_t capacity;
  Wakes wakes;
  int producers;
  int consumers;
};

TEST(Channel, EveryValueArrivesOnceUnderEveryWakeSetting) {
  const std::vector<Case> cases = {
      {"default, bounded", 4, {}, 3, 2},
      {"refill at half", 64, Wakes{.sender_at = 32}, 3, 4},
      {"refill when one is left", 4, Wakes{.sender_at = 1}, 3, 2},
      {"refill when empty", 4, Wakes{.sender_at = 0}, 1, 3},
      {"receiver woken by batches", 64, Wakes{.receiver_at = 8}, 4, 1},
      {"batch beyond the capacity", 3, Wakes{.receiver_at = 100}, 2, 1},
      {"batch, unbounded", kUnbounded, Wakes{.receiver_at = 16}, 3, 1},
      {"both", 16, Wakes{.receiver_at = 4, .sender_at = 8}, 3, 1},
  };
  constexpr uint32_t kEach = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<uint64_t>(c.capacity, c.wakes);
    auto run = std::async(std::launch::async, [&, tx = std::move(tx), rx = std::move(rx)]() mutable {
      std::vector<std::thread> producers;
      for (int p = 0; p < c.producers; ++p) {
        producers.emplace_back([p, out = tx]() mutable {
          for (uint32_t i = 0; i < kEach; ++i) EXPECT_FALSE(out.send(uint64_t(p) << 32 | i).has_value());
        });
      }
      tx.reset();
      std::vector<std::vector<uint64_t>> seen(static_cast<size_t>(c.consumers));
      std::vector<std::thread> consumers;
      for (int k = 0; k < c.consumers; ++k) {
        consumers.emplace_back([in = rx, &mine = seen[static_cast<size_t>(k)]]() mutable {
          while (auto v = in.recv()) mine.push_back(*v);
        });
      }
      rx.reset();
      for (auto& t : producers) t.join();
      for (auto& t : consumers) t.join();
      return seen;
    });
    ready_or_exit(run);
    const auto seen = run.get();
    std::vector<uint32_t> count(static_cast<size_t>(c.producers), 0);
    for (const auto& mine : seen) {
      std::vector<int64_t> last(static_cast<size_t>(c.producers), -1);
      for (uint64_t v : mine) {
        const auto p = static_cast<size_t>(v >> 32);
        const auto i = static_cast<int64_t>(v & 0xffffffffu);
        ASSERT_LT(p, count.size());
        EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
        last[p] = i;
        ++count[p];
      }
    }
    for (uint32_t n : count) EXPECT_EQ(n, kEach);
  }
}

// A receiver left waiting with fewer values than its batch is woken when
// the last sender goes, and then drains them.
TEST(Channel, ABatchedReceiverGetsWhatIsLeftWhenTheSendersGo) {
  auto [tx, rx] = channel<int>(64, Wakes{.receiver_at = 32});
  auto drained = std::async(std::launch::async, [in = std::move(rx)]() mutable {
    std::vector<int> got;
    while (auto v = in.recv()) got.push_back(*v);
    return got;
  });
  // Let the receiver start waiting on the empty channel first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tx.send(i).has_value());
  tx.reset();
  ready_or_exit(drained);
  EXPECT_EQ(drained.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A sender waiting on a full channel whose refill mark is low is woken
// once receivers bring the queue down to it, and the channel still ends
// when the last receiver goes (the sender's value comes back).
TEST(Channel, ARefillingSenderIsWokenAtTheMarkAndSeesTheReceiversGo) {
  auto [tx, rx] = channel<int>(4, Wakes{.sender_at = 1});
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(tx.send(i).has_value());
  auto fifth = std::async(std::launch::async, [&tx] { return tx.send(4); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
  ready_or_exit(fifth);
  EXPECT_FALSE(fifth.get().has_value());
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), 4);

  for (int i = 0; i < 4; ++i) ASSERT_FALSE(tx.send(i).has_value());
  auto refused = std::async(std::launch::async, [&tx] { return tx.send(9); });
  rx.reset();
  ready_or_exit(refused);
  EXPECT_EQ(refused.get(), std::optional<int>(9));
}

}  // namespace
