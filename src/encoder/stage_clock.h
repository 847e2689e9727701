// Per-pass stage timing of the forward pass. When PELNAR_ENCODER_TRACE is
// present in the environment (any value, empty included; read once per
// process) each pass adds its stage times into five buckets and prints one
// line to standard error at its end; otherwise timing costs one flag test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "encoder/gemm.h"

namespace pelnar::encoder {

enum class Stage : uint8_t { Gemm = 0, Attention = 1, Gate = 2, Norm = 3, Other = 4 };

class StageClock {
 public:
  StageClock();
  explicit StageClock(bool enabled) : enabled_(enabled) {}

  // The process-wide switch, decided at its first use.
  static bool trace_enabled();

  template <class F>
  decltype(auto) time(Stage bucket, F&& stage) {
    if (!enabled_) return stage();
    const auto t0 = std::chrono::steady_clock::now();
    struct Add {
      StageClock* self;
      Stage bucket;
      std::chrono::steady_clock::time_point t0;
      ~Add() { self->add(bucket, std::chrono::steady_clock::now() - t0); }
    } add{this, bucket, t0};
    return stage();
  }

  // The trace line (with its line feed) for a batch of `tokens` tokens.
  std::string line(GemmBackend backend, uint64_t tokens) const;
  // Writes the line to standard error in one write when enabled.
  void report(GemmBackend backend, uint64_t tokens) const;

  bool enabled() const { return enabled_; }
  double seconds(Stage bucket) const { return seconds_[static_cast<int>(bucket)]; }

 private:
  void add(Stage bucket, std::chrono::steady_clock::duration d);

  bool enabled_;
  double seconds_[5] = {0, 0, 0, 0, 0};
};

}  // namespace pelnar::encoder
