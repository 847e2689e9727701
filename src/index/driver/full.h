// The full pipeline of a build: the language self-check, the staging
// directory, the product-pack writer thread, the stream in bucketed order,
// the limits, the link phase, the savers, the manifest and the commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "ingest/manifest.h"
#include "outline/extractor.h"

namespace pelnar::index {

inline constexpr uint64_t kMaxNodes = 4294967295u;
inline constexpr uint64_t kMaxHeapBytes = 4294967295u;

struct FullInputs {
  std::string index_dir;
  std::string source_dir;   // canonical source directory
  std::string source_root;  // its text, invalid UTF-8 replaced
  const ingest::Manifest* manifest = nullptr;  // with the build stamp
  std::string prior_dir;
  uint64_t reference_time_ns = 0;
  bool verify = false;
  const outline::OutlineExtractor* extractor = nullptr;
  const outline::ExtractionEnv* env = nullptr;
};

// The limit texts.
std::string node_limit_message(uint64_t nodes);
std::string heap_limit_message(uint64_t bytes);

// The order in which the stream takes the files: the manifest order for a
// flat pack; for a bucketed pack stably by bucket (the low 32 bits of the
// tree-relative path's file key masked by stream_bucket_count - 1), then
// by path.
std::vector<ingest::FileStat> stream_order(const std::vector<ingest::FileStat>& files, std::string_view root,
                                           bool bucketed);

// Runs the full pipeline. A failure leaves CURRENT and the prior
// generation untouched; the staging directory stays behind for a later
// commit's collection.
Result<IndexReport, IoError> run_full_pipeline(const FullInputs& in);

}  // namespace pelnar::index
