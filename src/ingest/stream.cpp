#include "ingest/stream.h"

#include <unistd.h>

#include <algorithm>

#include "util/env.h"

namespace pelnar::ingest {

StreamSizes stream_sizes_for(uint64_t files, std::optional<std::string_view> threads,
                             std::optional<std::string_view> cap, uint64_t online) {
  StreamSizes s;
  std::optional<uint64_t> t = threads ? env::parse_unsigned(*threads) : std::nullopt;
  s.threads = (t && *t > 0) ? *t : (online > 0 ? online : 1);
  std::optional<uint64_t> c = cap ? env::parse_unsigned(*cap) : std::nullopt;
  // A cap below the least shard size would leave no valid size: raise it.
  const uint64_t shard_cap = std::max(c ? *c : kDefaultShardCap, kMinShardFiles);
  s.files = files;
  // ceil(N / 2T), without forming 2T.
  uint64_t z = files == 0 ? 0 : (files - 1) / s.threads / 2 + 1;
  z = std::clamp(z, kMinShardFiles, shard_cap);
  s.shard_size = z;
  s.sequential = z >= files;
  s.shards = files == 0 ? 0 : (files - 1) / z + 1;
  s.committers = std::min(std::max<uint64_t>(s.threads / 2, 1), s.shards);
  return s;
}

StreamSizes stream_sizes(uint64_t files) {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return stream_sizes_for(files, env::get("PELNAR_INDEX_THREADS"), env::get("PELNAR_SHARD_CAP"),
                          n > 0 ? static_cast<uint64_t>(n) : 1);
}

}  // namespace pelnar::ingest
