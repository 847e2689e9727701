// What the driver lends to the incremental rungs of a build, and what each
// rung answers: an error, not applicable (try the next rung), or a
// finished report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "ingest/manifest.h"
#include "util/io_error.h"

namespace pelnar::index {

struct PriorContext {
  ingest::Manifest current;                  // the scan, with the build stamp
  std::vector<ingest::FileStat> prior_entries;  // the prior "manifest.bin"
  std::string source_root;                   // canonical, invalid UTF-8 replaced
  uint64_t reference_time_ns = 0;            // mtime of the prior "manifest.bin"; 0 unknown
};

struct RungOutcome {
  enum class Kind : uint8_t { NotApplicable, Done, Failed };
  Kind kind = Kind::NotApplicable;
  std::optional<IndexReport> report;  // Done
  IoError error;                      // Failed

  static RungOutcome not_applicable() { return {}; }
  static RungOutcome done(IndexReport r) { return {Kind::Done, std::move(r), {}}; }
  static RungOutcome failed(IoError e) { return {Kind::Failed, std::nullopt, std::move(e)}; }
};

// True when the index's products drop directory holds an entry. Blobs
// dropped there are products the full pipeline takes instead of
// extracting; a build carried forward from the prior generation would
// neither use nor consume them.
bool drop_directory_in_use(const std::string& index_dir);

}  // namespace pelnar::index
