// Building and writing a family's buckets side by side, in bucket order.
#pragma once

#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families {

// Runs build(b) for every bucket b below `count`, at most `window` at once
// on the current task arena, buckets handed out in order; then take(b,
// value) for each on one thread, in bucket order. The first failing bucket
// (in bucket order) ends the run with its error: no bucket above it is
// started once it has failed, and none above it is taken. Answers that
// error, or none.
template <class T, class Build, class Take>
std::optional<IoError> for_buckets_in_order(uint32_t count, uint32_t window, Build&& build, Take&& take) {
  struct Done {
    uint32_t bucket = 0;
    std::optional<Result<T, IoError>> result;  // none when skipped
  };
  std::atomic<uint32_t> failed_at{count};
  std::optional<IoError> failure;
  uint32_t next = 0;
  tbb::parallel_pipeline(
      std::max<uint32_t>(window, 1),
      tbb::make_filter<void, uint32_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> uint32_t {
                                         if (next >= count || next > failed_at.load()) {
                                           fc.stop();
                                           return 0;
                                         }
                                         return next++;
                                       }) &
          tbb::make_filter<uint32_t, Done>(tbb::filter_mode::parallel,
                                           [&](uint32_t b) {
                                             Done d;
                                             d.bucket = b;
                                             if (b > failed_at.load()) return d;
                                             d.result.emplace(build(b));
                                             if (!*d.result) {
                                               uint32_t at = failed_at.load();
                                               while (b < at && !failed_at.compare_exchange_weak(at, b)) {
                                               }
                                             }
                                             return d;
                                           }) &
          tbb::make_filter<Done, void>(tbb::filter_mode::serial_in_order, [&](Done d) {
            // A skipped bucket lies above one that failed, which came first.
            if (failure || !d.result) return;
            if (!*d.result) {
              failure = std::move(*d.result).error();
              return;
            }
            take(d.bucket, std::move(*d.result).value());
          }));
  return failure;
}

}  // namespace pelnar::families
