// What a build allows one file's parse: work and memory in proportion to the
// file's size, and a size past which the file is not parsed at all. A file
// over either is indexed without its tree (its File node and nothing that
// needs a tree), and the build names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/parse_limits.h"

namespace pelnar::ingest {

// Why a file was indexed without its tree.
enum class TreelessReason : uint8_t {
  None,
  OverBudget,  // its parse ran out of work or memory and was stopped
  TooLarge,    // it is past the size cap and was not parsed
  TimedOut,    // its parse passed the CPU-time backstop and was stopped
  OutOfMemory, // its parse or extraction could not get memory
  TooDeep,     // its tree nests deeper than FileParseBudget::kMaxDepth
};

// Why the build left the file out, as its warning says it.
std::string treeless_left_out_text(TreelessReason reason);

struct FileParseBudget {
  // Work units (see core/parse_limits.h) per source byte, counting every
  // file as at least kFloorBytes long. Ordinary source takes 5 to 40 per
  // byte; text on which a grammar goes super-linear soon takes thousands. A
  // unit takes 15 to 130 ns on this machine whatever the text
  // (bench/parse_scaling prints the rates), so the limit bounds the parse's
  // time as well.
  static constexpr uint64_t kDefaultWorkPerByte = 150;
  static constexpr uint64_t kFloorBytes = 50'000;
  // A large file is counted as at most kCeilingBytes long (about 100
  // million units, a few seconds, at the default), or as 2/5 of its size
  // when that is more, which still leaves ordinary source of any size
  // within its limit.
  static constexpr uint64_t kCeilingBytes = uint64_t{640} << 10;
  // With a work limit, the parse's CPU time is also bounded, at a
  // microsecond per unit of the limit and at least 10 s: some twenty times
  // what the limit takes, a backstop for work the units would miss.
  static constexpr uint64_t kBackstopUnitsPerMs = 1000;
  static constexpr uint64_t kBackstopFloorMs = 10'000;
  // Runtime memory: a floor plus a multiple of the size, well above what the
  // tree of ordinary source holds.
  static constexpr uint64_t kMemoryPerByte = 96;
  static constexpr uint64_t kMemoryFloor = uint64_t{512} << 20;
  static constexpr uint64_t kDefaultMaxFileMiB = 32;

  uint64_t work_per_byte = kDefaultWorkPerByte;  // 0: no work limit
  uint64_t max_file_bytes = kDefaultMaxFileMiB << 20;  // 0: no size cap

  // From PELNAR_PARSE_BUDGET (work units per byte, 0 turns the work limit
  // off) and PELNAR_MAX_FILE_MB (MiB, 0 turns the cap off); unset or junk
  // give the defaults.
  static FileParseBudget from_values(std::optional<std::string_view> work_per_byte,
                                     std::optional<std::string_view> max_file_mb);
  // From the environment, read now (the settings are read per file, so a
  // change applies to the next build).
  static FileParseBudget current();

  core::ParseLimits limits_for(uint64_t size) const;
  // The most the extraction's climbs from nodes to the root may cost
  // (core::TreeShape::climb_cost) on a file of `size` bytes: kClimbsPerByte
  // per byte at the default work setting, the file counted as at least
  // kFloorBytes long; 0 (no limit) without a work limit.
  static constexpr uint64_t kClimbsPerByte = 200;
  uint64_t climb_limit_for(uint64_t size) const;
  // The deepest tree (core::TreeShape::depth, hidden nodes included) a file
  // is indexed with: some hundred times what hand-written code reaches (a
  // generated chain of operators nests a level per operator, so 100 KB of
  // `a + a + ...` still fits). A deeper file is held without its tree and
  // named as nested too deep; a parse whose stack passes it (an entry per
  // level open, at least) stops there, before its tree takes the memory of
  // all the levels. 0 (no limit) without a work limit.
  static constexpr uint32_t kMaxDepth = 100'000;
  uint32_t max_depth() const { return work_per_byte == 0 ? 0 : kMaxDepth; }
  bool too_large(uint64_t size) const { return max_file_bytes != 0 && size > max_file_bytes; }
};

}  // namespace pelnar::ingest
