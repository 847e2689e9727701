// The way into a build: `build_index` builds or refreshes the index
// directory of one source tree. The driver takes the first rung that
// applies: the unchanged exit, the stamp-only cutoff, the compose
// strategies, else the full pipeline; every road that publishes ends in a
// generation commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outline/extractor.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index {

inline constexpr std::string_view kCacheFastStat = "fast-stat";
inline constexpr std::string_view kCacheVerified = "verified";

// The result of one build, fields in their fixed order.
struct IndexReport {
  // Runtime-registered languages the environment's rules or reference
  // specs cover without a canary (the build's warnings); sorted, distinct.
  std::vector<std::string> unchecked_languages;
  std::optional<std::string> cochange_note;
  std::optional<std::string> similarity_note;
  std::optional<std::string> requests_note;
  std::string_view cache_check = kCacheFastStat;  // "fast-stat" or "verified"
  uint64_t files_parsed = 0;
  uint64_t files_replayed = 0;
  uint64_t files_with_parse_errors = 0;
  uint64_t parse_errors = 0;
  uint64_t parse_error_bytes = 0;
  uint64_t nodes = 0;
  uint64_t refs_resolved = 0;
  uint64_t refs_ambiguous = 0;
  uint64_t refs_external = 0;
  uint64_t refs_masked = 0;
  uint64_t cochange_pairs = 0;
  uint64_t similar_pairs = 0;
  uint64_t request_sites = 0;
  uint64_t request_sites_linked = 0;
  // Files the walk saw that the index does not hold (their paths, raw
  // bytes, sorted), and how many; the build names them in one warning line
  // on standard error.
  std::vector<std::string> left_out;
  // Why a file of left_out was left out, when it is not that its path is
  // not UTF-8: it could not be read (gone since the walk listed it, or
  // refused), or it is held without its tree (its parse ran over its
  // budget, or it is past the size cap; the index has its File node only):
  // (path, why).
  std::vector<std::pair<std::string, std::string>> left_out_reasons;
  uint64_t files_left_out = 0;
  bool unchanged = false;      // the unchanged exit was taken
  bool graph_carried = false;  // the prior graph was reused without change

  friend bool operator==(const IndexReport&, const IndexReport&) = default;
};

// The one-line rendering of a report: "unchanged — reused existing index
// ({} nodes)" or "parsed {} files ({} replayed from cache) → {} nodes;
// refs: {} resolved, {} ambiguous, {} external, {} masked", followed by
// "; {} files left out" when the walk saw files the index does not hold
// or files were held without their tree. No newline.
std::string build_line(const IndexReport& report);

// Builds or refreshes `index_dir` from `source_dir`. Reads
// PELNAR_VERIFY_CACHE (exactly "1" turns verification on) and builds with
// the default extraction environment. Every failure is an error value;
// the live generation stays untouched by a failed build. Safe to call from
// several threads at once.
Result<IndexReport, IoError> build_index(const std::string& source_dir, const std::string& index_dir);

// The driver with an explicit verification flag and extraction environment.
Result<IndexReport, IoError> build_index_inner(const std::string& source_dir, const std::string& index_dir,
                                               bool verify, const outline::ExtractionEnv& env);

// The in-flight source-byte budget of the streaming phase:
// PELNAR_STREAM_BUDGET_MB MiB when it is a non-zero unsigned decimal, else
// 24 MiB per online processor held within 64..768 MiB.
uint64_t stream_budget_bytes();
// The same from a setting and a processor count (0: unknown).
uint64_t stream_budget_bytes_for(std::optional<std::string_view> setting, uint64_t processors);

// The bucket count of the bucketed stream order for `files` files: the
// smallest power of two not below ceil(files / 512), within 16..4096.
uint32_t stream_bucket_count(uint64_t files);

}  // namespace pelnar::index
