#include <gtest/gtest.h>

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

}  // namespace
