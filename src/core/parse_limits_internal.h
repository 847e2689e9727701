// The watch the parse functions keep over one runtime parse (see
// parse_limits.h).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string_view>

#include "core/parse_limits.h"

namespace pelnar::core {

inline constexpr std::string_view kParseStoppedWork = "parse stopped: over its work budget";
inline constexpr std::string_view kParseStoppedMemory = "parse stopped: over its memory budget";
inline constexpr std::string_view kParseStoppedTime = "parse stopped: over its time limit";
inline constexpr std::string_view kParseStoppedOutOfMemory = "parse stopped: out of memory";
inline constexpr std::string_view kParseStoppedDepth = "parse stopped: nested too deep";

// Created just before a parse with `parser`, destroyed right after it:
// carries the calling thread's limits into the progress callback, and
// records the parse's use for last_parse_use() and the enclosing scope.
class ParseWatch {
 public:
  explicit ParseWatch(TSParser* parser);
  ~ParseWatch();
  ParseWatch(const ParseWatch&) = delete;
  ParseWatch& operator=(const ParseWatch&) = delete;

  TSParseOptions options();
  ParseStop stop() const { return stop_; }

 private:
  static bool progress(TSParseState* state);
  uint64_t work() const;

  TSParser* parser_;
  uint64_t work0_;
  int64_t bytes0_;
  ParseLimits limits_;
  uint64_t peak_ = 0;
  uint64_t checks_ = 0;
  double cpu0_ = 0;  // thread CPU seconds at the start, when time is limited
  uint64_t as_limit_ = 0;   // the address-space limit, 0 without one
  uint64_t next_look_ = 0;  // the held bytes at which the address space is looked at next
  ParseStop stop_ = ParseStop::None;
};

}  // namespace pelnar::core
