/*
 * Sums stage durations in seconds and formats them as one trace line. The header's time() passes
 * each measured duration to add(), and report() turns the five sums into text and writes it, or
 * does nothing when the clock is off.
 */
#include "encoder/stage_clock.h"

#include <cstdio>
#include <cstdlib>

#include "encoder/file_io.h"

namespace pelnar::encoder {

bool StageClock::trace_enabled() {
  static const bool on = std::getenv("PELNAR_ENCODER_TRACE") != nullptr;
  return on;
}

StageClock::StageClock() : enabled_(trace_enabled()) {}

void StageClock::add(Stage bucket, std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return;
  // Whole seconds and the rest are converted apart: 2500000000 ns gives 2 + 0.5. Zero or negative
  // durations were dropped above, so a sum never shrinks.
  const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  seconds_[static_cast<int>(bucket)] += secs;
}

std::string StageClock::line(GemmBackend backend, uint64_t tokens) const {
  const double total = (((seconds_[0] + seconds_[1]) + seconds_[2]) + seconds_[3]) + seconds_[4];
  char buf[512];
  const std::string name(backend_name(backend));
  std::snprintf(buf, sizeof buf,
                "encoder trace (%s, %llu tokens): gemm %.3fs attention %.3fs gate %.3fs norm %.3fs other %.3fs = "
                "%.3fs\n",
                name.c_str(), static_cast<unsigned long long>(tokens), seconds_[0], seconds_[1], seconds_[2],
                seconds_[3], seconds_[4], total);
  return buf;
}

void StageClock::report(GemmBackend backend, uint64_t tokens) const {
  if (!enabled_) return;
  const std::string text = line(backend, tokens);
  (void)io::write_all(2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace pelnar::encoder
