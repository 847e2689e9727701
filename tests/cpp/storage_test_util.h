// Helpers shared by the storage tests: a scratch directory, hex decoding,
// and sparse golden file images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"
#include "util/bytes.h"

namespace pelnar::testing_util {


// Overwrites the little-endian value at byte `at` of a file image.
template <class T>
void put(std::vector<uint8_t>& img, size_t at, T v) {
  util::store_le<T>(img.data() + at, v);
}

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  auto nib = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(c - 'a' + 10);
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// A file image given as its length and its non-zero runs.
struct GoldenRun {
  size_t offset;
  const char* hex;
};
struct GoldenImage {
  size_t length;
  std::vector<GoldenRun> runs;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(length, 0);
    for (const auto& r : runs) {
      auto b = from_hex(r.hex);
      std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(r.offset));
    }
    return out;
  }
};

}  // namespace pelnar::testing_util
