// The phase trace (one time-stamped line per phase boundary on standard
// error while PELNAR_PHASE_TRACE is set) and ScalingProbe, which fits how a
// phase's elapsed time grows with the items it has processed and warns when
// the growth is clearly faster than linear.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnar::trace {

// Whether PELNAR_PHASE_TRACE is set now (to any value, even empty).
bool phase_trace_on();

// CPU seconds (user and system) the calling thread has used so far; 0 when
// they cannot be read.
double thread_cpu_seconds();

// Adds the calling thread's CPU time, in nanoseconds, to `*into` when it goes
// out of scope; does nothing when `into` is null (tracing off).
struct CpuTally {
  std::atomic<uint64_t>* into;
  ~CpuTally() {
    if (into) into->fetch_add(static_cast<uint64_t>(thread_cpu_seconds() * 1e9), std::memory_order_relaxed);
  }
};

// Writes "[phase <epoch seconds, 3 decimals>s] <text> [minflt=N majflt=N]"
// to standard error in one write when PELNAR_PHASE_TRACE is set (to any
// value, even empty). The counter part is left out when the process's
// resource usage cannot be read.
void phase_stamp(std::string_view text);

// The phase of the last stamp, stamped or not (trace on or off): its text
// up to the first colon ("stream", "link", "kg save"); empty before any.
// Names the phase a failure with no phase of its own happened in.
std::string last_phase();

// The trace line for `text` at `epoch_seconds` with the page-fault counts
// (none when unknown), newline included.
std::string phase_line(double epoch_seconds, std::string_view text,
                       std::optional<std::pair<long, long>> faults);

// The least-squares fit of one finished phase.
struct ScalingFit {
  double k = 0;       // slope of ln(time) against ln(items)
  size_t window = 0;  // samples that took part
};

// Fits the samples (ln items, ln seconds) taken at item counts of at least
// max(n / 8, 1); none when fewer than 3 take part or they do not spread.
std::optional<ScalingFit> fit_scaling(const std::vector<std::pair<double, double>>& samples,
                                      uint64_t n);

// The scaling trace line and the superlinear warning for a fit (each empty
// when not due), newlines included.
std::string scaling_trace_line(const char* phase, const ScalingFit& fit, uint64_t n,
                               double seconds);
std::string scaling_warning_line(const char* phase, const ScalingFit& fit, uint64_t n,
                                 double seconds);

class ScalingProbe {
 public:
  explicit ScalingProbe(const char* phase);

  // Called after each unit of work with the running item total; samples
  // when the total reaches the next checkpoint (64, 96, 144, ...).
  void record(uint64_t items) {
    if (items < next_checkpoint_) return;
    take_sample(items);
  }
  // Takes the final sample, fits, and reports on standard error.
  void finish(uint64_t n) &&;

  const std::vector<std::pair<double, double>>& samples() const { return samples_; }
  uint64_t next_checkpoint() const { return next_checkpoint_; }

 private:
  void take_sample(uint64_t items);
  double elapsed_seconds() const;

  const char* phase_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::pair<double, double>> samples_;
  uint64_t next_checkpoint_ = 64;
};

}  // namespace pelnar::trace
