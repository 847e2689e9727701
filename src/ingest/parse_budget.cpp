/*
 * Turns two environment settings into per-file parse limits and words the reason a file was
 * indexed without its tree. Limits grow with file size, and the arithmetic saturates or skips an
 * addend instead of wrapping, so a huge size cannot yield a tiny limit.
 */
#include "ingest/parse_budget.h"

#include <algorithm>

#include "util/env.h"

namespace pelnar::ingest {

std::string treeless_left_out_text(TreelessReason reason) {
  switch (reason) {
    case TreelessReason::OverBudget: return "parse over budget, indexed without its tree";
    case TreelessReason::TimedOut: return "parse timed out, indexed without its tree";
    case TreelessReason::OutOfMemory: return "out of memory, indexed without its tree";
    case TreelessReason::TooDeep: return "nested too deep, indexed without its tree";
    // The limit is read from the environment again at this call, then shifted back from bytes to
    // MiB.
    case TreelessReason::TooLarge:
      return "larger than " + std::to_string(FileParseBudget::current().max_file_bytes >> 20) +
             " MiB, indexed without its tree";
    case TreelessReason::None: break;
  }
  return "";
}

FileParseBudget FileParseBudget::from_values(std::optional<std::string_view> work_per_byte,
                                             std::optional<std::string_view> max_file_mb) {
  FileParseBudget b;
  if (work_per_byte) {
    if (auto n = env::parse_unsigned(*work_per_byte)) b.work_per_byte = *n;
  }
  if (max_file_mb) {
    // The bound keeps the shift from losing high bits; 16 becomes 16,777,216 bytes. An unparsable
    // or too large value leaves the default.
    if (auto n = env::parse_unsigned(*max_file_mb); n && *n <= (UINT64_MAX >> 20)) b.max_file_bytes = *n << 20;
  }
  return b;
}

FileParseBudget FileParseBudget::current() {
  return from_values(env::get("PELNAR_PARSE_BUDGET"), env::get("PELNAR_MAX_FILE_MB"));
}

namespace {
uint64_t scaled(uint64_t floor, uint64_t per_byte, uint64_t size) {
  if (per_byte != 0 && size > (UINT64_MAX - floor) / per_byte) return UINT64_MAX;
  return floor + per_byte * size;
}
}  // namespace

core::ParseLimits FileParseBudget::limits_for(uint64_t size) const {
  core::ParseLimits l;
  if (work_per_byte != 0) {
    const uint64_t floored = size > UINT64_MAX - kFloorBytes ? size : size + kFloorBytes;
    // Bytes charged are the size plus the floor, capped at the ceiling or 40% of the size,
    // whichever is larger. Dividing first avoids overflow: 1,000,003 gives 400,000.
    l.work = scaled(0, work_per_byte, std::min(floored, std::max(kCeilingBytes, size / 5 * 2)));
    l.cpu_ms = std::max(kBackstopFloorMs, l.work / kBackstopUnitsPerMs);
    l.depth = max_depth();
  }
  // Set even when a zero work budget leaves the other limits at their defaults.
  l.memory = scaled(kMemoryFloor, kMemoryPerByte, size);
  return l;
}

uint64_t FileParseBudget::climb_limit_for(uint64_t size) const {
  if (work_per_byte == 0) return 0;
  // Climbs scale with the work setting: twice kDefaultWorkPerByte allows twice kClimbsPerByte. The
  // minimum of 1 stops a small setting from rounding down to 0.
  const uint64_t per_byte = work_per_byte > UINT64_MAX / kClimbsPerByte
                                ? UINT64_MAX / kDefaultWorkPerByte
                                : std::max<uint64_t>(1, work_per_byte * kClimbsPerByte / kDefaultWorkPerByte);
  return scaled(0, per_byte, size > UINT64_MAX - kFloorBytes ? size : size + kFloorBytes);
}

}  // namespace pelnar::ingest
