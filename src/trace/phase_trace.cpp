/*
 * Writes phase and scaling lines to standard error, and fits elapsed time against item counts as a
 * power law. phase_stamp keeps the phase name under a mutex whether or not tracing is on, and
 * builds and writes a line only when it is. A probe gathers (ln items, ln seconds) pairs at
 * widening checkpoints; finish adds a last pair, hands them to fit_scaling, and writes the trace
 * line only under tracing but a due warning regardless.
 */
#include "trace/phase_trace.h"


#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/env.h"

namespace pelnar::trace {

namespace {

constexpr const char* kTraceVar = "PELNAR_PHASE_TRACE";

bool trace_on() { return env::get(kTraceVar).has_value(); }

// One write(2) per line so that lines from different threads never
// interleave; a failure to write standard error is ignored.
void write_stderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // write may take fewer bytes than asked, so the loop moves on by the count taken; an interrupted
  // call is retried from the same place.
  while (left != 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string format(const char* fmt, auto... args) {
  // The first call only measures. The buffer has one byte more for the NUL that snprintf writes,
  // and resize cuts it off again.
  int len = std::snprintf(nullptr, 0, fmt, args...);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

bool phase_trace_on() { return trace_on(); }

double thread_cpu_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string phase_line(double epoch_seconds, std::string_view text,
                       std::optional<std::pair<long, long>> faults) {
  std::string line = format("[phase %.3fs] ", epoch_seconds);
  line.append(text);
  if (faults) line += format(" [minflt=%ld majflt=%ld]", faults->first, faults->second);
  line.push_back('\n');
  return line;
}

namespace {
std::mutex g_phase_mu;
std::string g_phase;  // the name of the last phase stamped
}  // namespace

std::string last_phase() {
  std::lock_guard lock(g_phase_mu);
  return g_phase;
}

void phase_stamp(std::string_view text) {
  const size_t colon = text.find(':');
  // Text with no colon, or with one at position 0, leaves the earlier name in place.
  if (colon != std::string_view::npos && colon > 0) {
    // Locking or storing the name can throw; the stamp then still goes on to its trace line.
    try {
      std::lock_guard lock(g_phase_mu);
      g_phase.assign(text.substr(0, colon));
    } catch (...) {
    }
  }
  if (!trace_on()) return;
  std::optional<std::pair<long, long>> faults;
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) == 0) faults = std::pair<long, long>(ru.ru_minflt, ru.ru_majflt);
  struct timespec ts = {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  double secs = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  write_stderr(phase_line(secs, text, faults));
}

std::optional<ScalingFit> fit_scaling(const std::vector<std::pair<double, double>>& samples,
                                      uint64_t n) {
  // For n = 800 the floor is ln 100, so a sample at 96 items is left out. The max keeps the log
  // defined for n = 0.
  const double h = std::log(std::max(static_cast<double>(n) * 0.125, 1.0));
  std::vector<std::pair<double, double>> window;
  for (const auto& s : samples) {
    if (s.first >= h) window.push_back(s);
  }
  if (window.size() < 3) return std::nullopt;
  double mx = 0, my = 0;
  for (const auto& [x, y] : window) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(window.size());
  my /= static_cast<double>(window.size());
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : window) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  // Negated so that a NaN spread is refused too, before the division. The slope is the exponent:
  // time that quadruples when items double gives ln 4 / ln 2 = 2.
  if (!(sxx > 2.220446049250313e-16)) return std::nullopt;
  return ScalingFit{sxy / sxx, window.size()};
}

std::string scaling_trace_line(const char* phase, const ScalingFit& fit, uint64_t n,
                               double seconds) {
  return format("[scaling] phase=%s k=%.2f n=%llu t=%.2fs (%zu samples in window)\n", phase,
                fit.k, static_cast<unsigned long long>(n), seconds, fit.window);
}

std::string scaling_warning_line(const char* phase, const ScalingFit& fit, uint64_t n,
                                 double seconds) {
  // All three limits must hold: k = 1.5 over 4 samples in 0.4 s gives an empty string, which
  // finish does not write.
  if (!(fit.k >= 1.35 && fit.window >= 4 && seconds >= 0.5)) return {};
  return format(
      "warning: scaling.superlinear phase=%s k=%.2f (n=%llu, %.1fs) \xE2\x80\x94 time is growing "
      "faster than items within this run; a per-item cost proportional to corpus size stays "
      "flat in-run and is NOT visible to this probe\n",
      phase, fit.k, static_cast<unsigned long long>(n), seconds);
}

ScalingProbe::ScalingProbe(const char* phase)
    : phase_(phase), start_(std::chrono::steady_clock::now()) {
  samples_.reserve(32);
}

double ScalingProbe::elapsed_seconds() const {
  auto d = std::chrono::steady_clock::now() - start_;
  double e = std::chrono::duration<double>(d).count();
  return e > 0 ? e : 0.0;
}

void ScalingProbe::take_sample(uint64_t items) {
  double e = elapsed_seconds();
  // Zero elapsed time has no logarithm, so no pair is stored, yet the checkpoint still advances.
  if (e > 0) samples_.emplace_back(std::log(static_cast<double>(items)), std::log(e));
  uint64_t next;
  if (__builtin_add_overflow(next_checkpoint_, next_checkpoint_ / 2, &next)) next = UINT64_MAX;
  // Past the checkpoint's own growth by half, a jump in the total counts: 500 items at checkpoint
  // 64 make the next one 501, not 96, so a repeated total is not sampled again.
  next_checkpoint_ = std::max(next, items == UINT64_MAX ? items : items + 1);
}

void ScalingProbe::finish(uint64_t n) && {
  // Read once, so the last sample and both report lines use the same time.
  double e = elapsed_seconds();
  if (n > 0 && e > 0) samples_.emplace_back(std::log(static_cast<double>(n)), std::log(e));
  auto fit = fit_scaling(samples_, n);
  if (!fit) return;
  if (trace_on()) write_stderr(scaling_trace_line(phase_, *fit, n, e));
  std::string warning = scaling_warning_line(phase_, *fit, n, e);
  if (!warning.empty()) write_stderr(warning);
}

}  // namespace pelnar::trace
