// Run sizes of the streaming build from the file count and its settings.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ingest/stream.h"

using pelnar::ingest::stream_sizes_for;

namespace {

TEST(IngestStream, SizesFollowTheFileCountAndThreadCount) {
  struct Case {
    uint64_t files;
    const char* threads;
    const char* cap;
    uint64_t z, s, c;
    bool sequential;
  };
  const Case cases[] = {
      {200, "8", nullptr, 16, 13, 4, false},
      {2000, "8", nullptr, 64, 32, 4, false},
      {16, "8", nullptr, 16, 1, 1, true},
      {0, "8", nullptr, 16, 0, 0, true},
      {16, "1", nullptr, 16, 1, 1, true},
      {20, "1", nullptr, 16, 2, 1, false},
      {2000, "8", "1000000", 125, 16, 4, false},
      {2000, "8", "3", 16, 125, 4, false},  // a cap below 16 is raised to 16
      {2000, "8", "0", 16, 125, 4, false},
      {2000, "8", "", 64, 32, 4, false},
      {2000, "8", "+", 64, 32, 4, false},
      {2000, "8", "-", 64, 32, 4, false},
      {2000, "8", "abc", 64, 32, 4, false},
      {2000, "8", "+32", 32, 63, 4, false},
  };
  for (const Case& k : cases) {
    auto s = stream_sizes_for(k.files, k.threads ? std::optional<std::string_view>(k.threads) : std::nullopt,
                              k.cap ? std::optional<std::string_view>(k.cap) : std::nullopt, 2);
    SCOPED_TRACE(std::to_string(k.files) + " " + k.threads + " " + (k.cap ? k.cap : "unset"));
    EXPECT_EQ(s.shard_size, k.z);
    EXPECT_EQ(s.shards, k.s);
    EXPECT_EQ(s.committers, k.c);
    EXPECT_EQ(s.sequential, k.sequential);
  }
}

TEST(IngestStream, ThreadSettingFallsBackToTheOnlineCount) {
  struct Case {
    std::optional<std::string_view> setting;
    uint64_t online, threads;
  };
  const Case cases[] = {
      {"+4", 6, 4}, {"4", 6, 4},  {"0", 6, 6},  {"-4", 6, 6},
      {"", 6, 6},   {"4x", 6, 6}, {std::nullopt, 6, 6}, {"0", 0, 1},
      {"99999999999999999999999", 3, 3},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(stream_sizes_for(100, k.setting, std::nullopt, k.online).threads, k.threads)
        << (k.setting ? *k.setting : "unset");
  }
  // A huge thread count keeps the shard size at its floor.
  auto s = stream_sizes_for(1000, "18446744073709551615", std::nullopt, 1);
  EXPECT_EQ(s.shard_size, 16u);
  EXPECT_EQ(s.shards, 63u);
}

}  // namespace
