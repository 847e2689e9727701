// Builds a segment of 10 million rows (a u32 and a u64 column), publishes
// it, then opens it and scans both columns in place: the first scan takes
// the page faults of the fresh mapping, the second runs on mapped pages.
// Prints the time of each step and the scan rate, to compare with the
// machine's memory bandwidth.
//
//   segment_scan [rows] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "mem/pod_column.h"
#include "segment/segment.h"
#include "util/atomic_file.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const std::string path = (dir / ("segment_scan." + std::to_string(::getpid()) + ".pseg")).string();

  std::vector<uint32_t> a(rows);
  std::vector<uint64_t> b(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    a[i] = static_cast<uint32_t>(i * 2654435761u);
    b[i] = i * 0x9E3779B97F4A7C15ull;
  }

  auto t = Clock::now();
  segment::SegmentBuilder builder;
  if (!builder.add_u32("a", a).ok() || !builder.add_u64("b", b).ok()) return 1;
  auto image = builder.build();
  if (!image) {
    std::fprintf(stderr, "build: %s\n", image.error().text().c_str());
    return 1;
  }
  const double build_ms = ms_since(t);
  t = Clock::now();
  if (auto w = util::write_file_atomic(path, *image); !w) {
    std::fprintf(stderr, "write: %s\n", w.error().text().c_str());
    return 1;
  }
  const double write_ms = ms_since(t);
  const double mib = static_cast<double>(image->size()) / (1 << 20);
  image->clear();
  image->shrink_to_fit();

  t = Clock::now();
  auto seg = segment::Segment::open_file(path);
  const double open_us = ms_since(t) * 1000;
  if (!seg) {
    std::fprintf(stderr, "open: %s\n", seg.error().text().c_str());
    return 1;
  }

  auto scan = [&](const char* label) {
    auto t0 = Clock::now();
    auto ia = seg->column_index("a");
    auto ib = seg->column_index("b");
    auto sa = seg->column_at(*ia)->as_slice();
    const auto& db = seg->columns()[*ib];
    auto cb = mem::PodColumn<uint64_t>::from_mapped_le(seg->store(), db.data_offset, db.data_len);
    if (!sa || !cb) return;
    uint64_t sum_a = std::accumulate(sa->begin(), sa->end(), uint64_t{0});
    uint64_t xor_b = 0;
    for (uint64_t v : cb->as_span()) xor_b ^= v;
    const double ms = ms_since(t0);
    const double bytes = static_cast<double>(sa->size_bytes() + cb->bytes().size());
    std::printf("%-12s %9.1f ms  %7.2f GB/s  (checks %llu %llu)\n", label, ms,
                bytes / ms / 1e6, static_cast<unsigned long long>(sum_a),
                static_cast<unsigned long long>(xor_b));
  };

  std::printf("rows           %llu\n", static_cast<unsigned long long>(rows));
  std::printf("file           %.1f MiB\n", mib);
  std::printf("build          %9.1f ms\n", build_ms);
  std::printf("write+fsync    %9.1f ms\n", write_ms);
  std::printf("open           %9.1f us\n", open_us);
  scan("scan 1st");
  scan("scan 2nd");
  std::filesystem::remove(path);
  return 0;
}
