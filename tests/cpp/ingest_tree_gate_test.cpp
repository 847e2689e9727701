// The stream's tree gate: small files pass freely, large ones share the
// capacity in the order they asked, and a lease gives its charge back when
// it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ingest/tree_gate.h"
#include "test_util.h"

namespace {

using pelnar::ingest::TreeGate;

constexpr uint64_t kPerByte = TreeGate::kTreeBytesPerSourceByte;

using pelnar::testing_util::until;

// Enters `source_bytes` on a thread of its own and holds the lease until
// told to let go.
struct Holder {
  TreeGate& gate;
  uint64_t source_bytes;
  std::atomic<bool> entered{false};
  std::atomic<bool> let_go{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      TreeGate::Lease lease = gate.enter(source_bytes);
      entered.store(true);
      until([&] { return let_go.load(); });
    });
  }
  void finish() {
    let_go.store(true);
    thread.join();
  }
};

TEST(TreeGate, ChargesOnlyFilesAboveTheWorkersShare) {
  // Capacity 800 estimated bytes over 4 workers: a share of 200, that is
  // files of up to 200 / kPerByte source bytes pass freely.
  TreeGate gate(800 * kPerByte, 4);
  struct Case {
    uint64_t source_bytes;
    uint64_t cost;
  } cases[] = {
      {0, 0}, {200, 0}, {201, 201 * kPerByte}, {800, 800 * kPerByte}, {5000, 800 * kPerByte},
  };
  for (const Case& c : cases) {
    TreeGate::Lease lease = gate.enter(c.source_bytes);
    EXPECT_EQ(lease.cost(), c.cost) << c.source_bytes;
  }
  EXPECT_EQ(gate.peak(), 800 * kPerByte);
}

TEST(TreeGate, LargeFilesWaitForRoomAndSmallOnesDoNot) {
  TreeGate gate(1000 * kPerByte, 4);
  TreeGate::Lease first = gate.enter(600);
  Holder second{gate, 600};
  second.start();
  // The second large file does not fit beside the first; a small one
  // passes all the same.
  EXPECT_EQ(gate.enter(100).cost(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.entered.load());
  first.reset();
  until([&] { return second.entered.load(); });
  second.finish();
  EXPECT_EQ(gate.peak(), 600 * kPerByte);
}

TEST(TreeGate, AWaitingFileIsNotOvertakenByALaterOneThatWouldFit) {
  TreeGate gate(1000 * kPerByte, 4);
  TreeGate::Lease held = gate.enter(300);
  Holder big{gate, 900};  // does not fit beside the 300
  big.start();
  until([&] { return gate.waiting() == 1; });
  // 600 would fit beside the 300, but the 900 asked first.
  Holder later{gate, 600};
  later.start();
  until([&] { return gate.waiting() == 2; });
  held.reset();
  until([&] { return big.entered.load(); });
  EXPECT_EQ(gate.waiting(), 1u);  // 900 + 600 is over the capacity
  EXPECT_FALSE(later.entered.load());
  big.finish();
  until([&] { return later.entered.load(); });
  later.finish();
  EXPECT_EQ(gate.peak(), 900 * kPerByte);
}

TEST(TreeGate, CapacityFollowsTheBudgetWithoutOverflow) {
  EXPECT_EQ(TreeGate::capacity_for(192u << 20), uint64_t{768} << 20);
  EXPECT_EQ(TreeGate::capacity_for(UINT64_MAX / 2), UINT64_MAX);
  TreeGate gate(0, 0);  // raised to 1 byte and 1 worker
  EXPECT_EQ(gate.capacity(), 1u);
  EXPECT_EQ(gate.enter(UINT64_MAX).cost(), 1u);
}

}  // namespace
