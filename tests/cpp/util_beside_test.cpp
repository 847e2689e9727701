#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/beside.h"

namespace {

using pelnar::util::run_beside;

TEST(RunBeside, AnswersOnAnotherThreadAndPassesOnWhatItThrows) {
  const std::thread::id caller = std::this_thread::get_id();
  auto where = run_beside([] { return std::this_thread::get_id(); });
  EXPECT_NE(where.get(), caller);

  const std::string text = "kept";
  auto copy = run_beside([text] { return text + " whole"; });
  EXPECT_EQ(copy.get(), "kept whole");

  auto thrown = run_beside([]() -> int { throw std::runtime_error("no answer"); });
  try {
    (void)thrown.get();
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no answer");
  }
}

// A caller that throws before it reads the answer goes past the work only
// once the work is over, so the work never outlives what it reads.
TEST(RunBeside, ACallerLeavingByAThrowWaitsForTheWork) {
  std::atomic<bool> done{false};
  try {
    auto work = run_beside([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
      return 1;
    });
    throw std::runtime_error("the caller's own failure");
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(done.load());
  }
}

}  // namespace
