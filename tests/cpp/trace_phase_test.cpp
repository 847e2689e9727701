/*
 * Pins the trace and warning lines to exact text and the growth probe to its checkpoints, fit and
 * thresholds. Formatting and fitting get fixed numbers, so their results do not depend on a clock;
 * the stamp and the finished probe are observed through captured stderr. The tests share a fixture
 * because PELNAR_PHASE_TRACE belongs to the whole process and has to be put back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "trace/phase_trace.h"

namespace pelnar::trace {
namespace {

class PhaseTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("PELNAR_PHASE_TRACE");
    // Copied into a string because the pointer from getenv may not survive a later setenv; nullopt
    // keeps "unset" apart from "empty".
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("PELNAR_PHASE_TRACE", saved_->c_str(), 1);
    } else {
      unsetenv("PELNAR_PHASE_TRACE");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(PhaseTraceTest, LineFormat) {
  EXPECT_EQ(phase_line(12.3456, "seal: compact", std::pair<long, long>(12, 0)),
            "[phase 12.346s] seal: compact [minflt=12 majflt=0]\n");
  EXPECT_EQ(phase_line(1700000000.5, "kg load: nodes", std::nullopt),
            "[phase 1700000000.500s] kg load: nodes\n");
}

TEST_F(PhaseTraceTest, StampWritesOnlyWhenTheVariableIsSet) {
  unsetenv("PELNAR_PHASE_TRACE");
  ::testing::internal::CaptureStderr();
  phase_stamp("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("PELNAR_PHASE_TRACE", "", 1);  // even the empty value turns it on
  ::testing::internal::CaptureStderr();
  phase_stamp("kg save: start");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[phase \d+\.\d{3}s\] kg save: start \[minflt=\d+ majflt=\d+\]\n)")))
      << out;
}

TEST_F(PhaseTraceTest, ProbeCheckpointsGrowByHalf) {
  ScalingProbe probe("stream");
  std::vector<uint64_t> seen;
  uint64_t last = 0;
  for (uint64_t items = 1; items <= 1100; ++items) {
    probe.record(items);
    // The first record already differs from 0, so the starting checkpoint 64 is listed. Each later
    // one adds half, rounded down: 729 + 364 = 1093, then 1093 + 546 = 1639, so the loop has to
    // reach 1093.
    if (probe.next_checkpoint() != last) {
      last = probe.next_checkpoint();
      seen.push_back(last);
    }
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{64, 96, 144, 216, 324, 486, 729, 1093, 1639}));
  // A jump past the checkpoint moves it just beyond the total.
  ScalingProbe jump("link");
  jump.record(5000);
  // Half again would give 96, which 5000 has already passed, so the result is 5000 + 1.
  EXPECT_EQ(jump.next_checkpoint(), 5001u);
}

std::vector<std::pair<double, double>> samples_at(std::initializer_list<double> items, double k) {
  std::vector<std::pair<double, double>> s;
  // The points lie exactly on a line of slope k in log-log space, so a fit must return k; the -10
  // only shifts the line.
  for (double c : items) s.emplace_back(std::log(c), k * std::log(c) - 10);
  return s;
}

// The window starts at an eighth of the final count: 10000 / 8 = 1250 leaves one sample of the
// third case, and a single point has no slope.
TEST_F(PhaseTraceTest, FitWindowAndSlope) {
  // Samples at 64 ... 324 plus the final one at 400: threshold ln 50 keeps all six.
  auto fit = fit_scaling(samples_at({64, 96, 144, 216, 324, 400}, 1.0), 400);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->window, 6u);
  EXPECT_NEAR(fit->k, 1.0, 1e-9);
  // Only the final sample: no fit.
  EXPECT_FALSE(fit_scaling(samples_at({100}, 1.0), 100).has_value());
  // Samples below n / 8 do not count.
  EXPECT_FALSE(fit_scaling(samples_at({64, 96, 144, 10000}, 2.0), 10000).has_value());
  // All at one item count: no spread, no fit.
  EXPECT_FALSE(fit_scaling(samples_at({500, 500, 500, 500}, 2.0), 500).has_value());
}

TEST_F(PhaseTraceTest, ScalingLinesAndWarningThreshold) {
  ScalingFit three{2.0, 3};
  EXPECT_EQ(scaling_trace_line("stream", three, 400, 1.234),
            "[scaling] phase=stream k=2.00 n=400 t=1.23s (3 samples in window)\n");
  EXPECT_EQ(scaling_warning_line("stream", three, 400, 5.0), "");  // fewer than 4 samples

  ScalingFit edge{1.35, 4};
  // Slope 1.35, four samples and 0.5 s each sit exactly on their limit, so the bounds are
  // inclusive; the calls below miss one limit each.
  EXPECT_EQ(scaling_warning_line("link", edge, 9000, 0.5),
            "warning: scaling.superlinear phase=link k=1.35 (n=9000, 0.5s) \xE2\x80\x94 time is "
            "growing faster than items within this run; a per-item cost proportional to corpus "
            "size stays flat in-run and is NOT visible to this probe\n");
  EXPECT_EQ(scaling_warning_line("link", edge, 9000, 0.49), "");
  EXPECT_EQ(scaling_warning_line("link", ScalingFit{1.34, 9}, 9000, 3.0), "");
}

TEST_F(PhaseTraceTest, ShortProbeIsSilent) {
  setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  ScalingProbe probe("stream");
  // Ten items stay below the first checkpoint of 64.
  probe.record(10);
  std::move(probe).finish(100);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pelnar::trace
