// The streaming build's entry: run sizes from the file count and the
// PELNAR_INDEX_THREADS / PELNAR_SHARD_CAP settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnar::ingest {

inline constexpr uint64_t kMinShardFiles = 16;
inline constexpr uint64_t kDefaultShardCap = 64;

// T threads, Z files per shard, N files, S shards, C committers.
struct StreamSizes {
  uint64_t threads = 1;
  uint64_t shard_size = kMinShardFiles;
  uint64_t files = 0;
  uint64_t shards = 0;
  uint64_t committers = 0;
  bool sequential = true;  // one shard covers every file
};

// T: `threads` when it parses to a number above 0, else `online` (1 when
// 0). CAP: `cap` when it parses, else 64, raised to 16 when smaller.
// Z = clamp(ceil(N / 2T), 16, CAP); sequential when Z >= N;
// S = ceil(N / Z); C = min(max(T / 2, 1), S).
StreamSizes stream_sizes_for(uint64_t files, std::optional<std::string_view> threads,
                             std::optional<std::string_view> cap, uint64_t online);
// The same with the environment and the online processor count.
StreamSizes stream_sizes(uint64_t files);

}  // namespace pelnar::ingest
