// The stream's scaling probe fits work completed against time: a run whose
// files all cost the same stays silent on one and on eight threads, however
// far admission runs ahead of the workers, while a run in which every file
// costs more than the one before still draws the superlinear warning.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/product.h"
#include "ingest/stream.h"
#include "resolve/intern.h"
#include "test_util.h"

namespace pelnar::ingest {
namespace {

using testing_util::ScratchDir;

// Files of 1,000 bytes each, named by their index.
std::vector<FileStat> equal_files(size_t n) {
  std::vector<FileStat> files;
  for (size_t i = 0; i < n; ++i) files.push_back({"/src/f" + std::to_string(i) + ".py", 1000, 1});
  return files;
}

// Sleeps `naps(i)` times a millisecond for file i, then answers a
// one-definition product, so every file goes through a committer. A file's
// cost is counted in naps so that a loaded machine's wake-up delay, paid
// once per nap, scales with it instead of flattening the growth.
struct TimedProducer {
  std::function<uint64_t(uint64_t)> naps;
  Result<StreamWork, IoError> operator()(const FileStat& f, std::vector<uint8_t>&, std::vector<uint8_t>&) const {
    const uint64_t i = std::stoull(f.path.substr(6));
    for (uint64_t n = naps(i); n > 0; --n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    product::FileProduct p;
    outline::OutlineItem it;
    it.entry.name = outline::Text::owned("f" + std::to_string(i));
    it.entry.signature = outline::Text::owned("def f()");
    it.entry.kind = product::intern_kind("function_definition");
    it.entry.symbol_type = outline::SymbolType::Function;
    it.entry.end_byte = 10;
    p.items.push_back(std::move(it));
    StreamWork w;
    w.kind = StreamWork::Kind::Parsed;
    w.path = f.path;
    w.product = std::move(p);
    return w;
  }
};

// The fit the phase trace reports for the stream.
struct Fit {
  double k = 0;
  double seconds = 0;
  size_t window = 0;
};

std::optional<Fit> scaling_line(const std::string& err) {
  std::smatch m;
  static const std::regex line(R"(\[scaling\] phase=stream k=(-?[0-9.]+) n=\d+ t=([0-9.]+)s \((\d+) samples)");
  if (!std::regex_search(err, m, line)) return std::nullopt;
  return Fit{std::stod(m[1]), std::stod(m[2]), static_cast<size_t>(std::stoul(m[3]))};
}

class StreamProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("PELNAR_PHASE_TRACE")) saved_ = v;
    ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("PELNAR_PHASE_TRACE", saved_->c_str(), 1);
    else ::unsetenv("PELNAR_PHASE_TRACE");
  }
  std::optional<std::string> saved_;
};

TEST_F(StreamProbeTest, WarnsOnlyWhenFilesGrowDearer) {
  struct Case {
    const char* what;
    const char* threads;
    size_t files;
    std::function<uint64_t(uint64_t)> naps;
    bool warns;
  };
  // Each run lasts well past the half second below which the probe never
  // warns, with a budget that admits every file at once.
  const std::vector<Case> cases = {
      {"equal files, one thread", "1", 300, [](uint64_t) { return uint64_t{2}; }, false},
      {"equal files, eight threads", "8", 2400, [](uint64_t) { return uint64_t{2}; }, false},
      {"each file dearer, one thread", "1", 40, [](uint64_t i) { return i + 1; }, true},
      {"each file dearer, eight threads", "8", 120, [](uint64_t i) { return i + 1; }, true},
  };
  // A run's verdict rests on sleeps, which a loaded machine stretches
  // unevenly over the run; a case stands when one of three runs gives it.
  constexpr int kAttempts = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto files = equal_files(c.files);
    const StreamSizes sizes = stream_sizes_for(files.size(), std::string_view(c.threads), std::nullopt, 1);
    ASSERT_FALSE(sizes.sequential);
    std::string runs;
    bool stands = false;
    for (int attempt = 0; attempt < kAttempts && !stands; ++attempt) {
      ScratchDir dir;
      resolve::Interner in;
      TimedProducer producer{c.naps};
      ::testing::internal::CaptureStderr();
      auto out = stream_apply_sized(sizes, in, files, uint64_t{64} << 20, dir.path(), dir.file("strings.heap.tmp"),
                                    nullptr, nullptr, std::cref(producer));
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out.value().stats.files_parsed, c.files);
      const auto fit = scaling_line(err);
      ASSERT_TRUE(fit.has_value()) << err;
      // The warning needs 4 samples and half a second: both are there, so
      // its absence is the probe's verdict.
      EXPECT_GE(fit->window, 4u) << err;
      EXPECT_GE(fit->seconds, 0.5) << err;
      const bool warned = err.find("warning: scaling.superlinear phase=stream") != std::string::npos;
      stands = warned == c.warns;
      runs += err;
    }
    EXPECT_TRUE(stands) << "expected " << (c.warns ? "a warning" : "no warning") << " in one of "
                        << kAttempts << " runs:\n" << runs;
  }
}

}  // namespace
}  // namespace pelnar::ingest
