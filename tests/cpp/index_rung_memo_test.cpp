#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "index/driver/rung.h"

namespace pelnar::index {
namespace {

// A check started ahead answers check_once for its name, once, whatever
// the check check_once is handed; another name is asked in line.
TEST(RungMemoTest, AStartedCheckAnswersForItsName) {
  for (const bool answer : {true, false}) {
    RungMemo memo;
    std::atomic<int> started_asked{0}, inline_asked{0};
    memo.start_check("gate", [&] {
      ++started_asked;
      return answer;
    });
    auto in_line = [&] {
      ++inline_asked;
      return !answer;
    };
    EXPECT_EQ(memo.check_once("gate", in_line), answer);
    EXPECT_EQ(memo.check_once("gate", in_line), answer);
    EXPECT_EQ(started_asked.load(), 1);
    EXPECT_EQ(inline_asked.load(), 0);
    EXPECT_EQ(memo.check_once("other", in_line), !answer);
    EXPECT_EQ(inline_asked.load(), 1);
  }
}

// What a started check throws reaches the caller of check_once, as it
// would have in line; a check started twice runs once; a started check
// nobody asks for is waited for when the memo goes.
TEST(RungMemoTest, AStartedCheckThrowsWhereItIsAskedAndIsWaitedFor) {
  {
    RungMemo memo;
    memo.start_check("gate", []() -> bool { throw std::runtime_error("git went away"); });
    try {
      memo.check_once("gate", [] { return true; });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "git went away");
    }
  }
  std::atomic<int> runs{0};
  {
    RungMemo memo;
    for (int i = 0; i < 2; ++i)
      memo.start_check("gate", [&] {
        ++runs;
        return true;
      });
  }
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace pelnar::index
