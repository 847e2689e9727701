#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace {

// A fault or a multi-byte character at every offset of a run of ASCII, so
// that each block width of the ASCII scan is crossed before, at and after
// it.
TEST(Utf8Valid, FindsWhatFollowsEveryLengthOfAscii) {
  struct Case {
    const char* inserted;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true},          // two bytes
      {"\xe2\x82\xac", true},      // three
      {"\xf0\x9f\x98\x80", true},  // four
      {"\xff", false},             // never a byte of UTF-8
      {"\xc3", false},             // cut short
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xc0\xaf", false},         // an overlong form
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{40}}) {
        const std::string text = std::string(before, 'a') + c.inserted + std::string(after, 'b');
        EXPECT_EQ(pelnar::utf8::valid(text), c.valid) << "before " << before << " after " << after;
      }
    }
  }
  EXPECT_TRUE(pelnar::utf8::valid(std::string(1000, 'x')));
  EXPECT_TRUE(pelnar::utf8::valid(""));
}

}  // namespace
