// The unchanged exit: the scanned tree is exactly the one the live
// generation was built from, so the build returns at once (adding only a
// missing names index). Files written within 2 seconds of the prior
// manifest are re-hashed against their stored products ("racy" files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/driver/rung.h"
#include "ingest/manifest.h"

namespace pelnar::index {

// A file whose recorded time lies within 2 seconds of the reference time.
bool is_racy(uint64_t mtime_ns, uint64_t reference_ns);

// True when every racy file of `files` (paths in `skip` excepted) still
// hashes to its stored product's content hash. Opens the prior pack only
// when some file is racy.
bool racy_files_match(const std::vector<ingest::FileStat>& files, uint64_t reference_ns,
                      const std::string& prior_dir, const std::string& root,
                      const std::unordered_set<std::string>* skip = nullptr);

struct UnchangedInputs {
  const PriorContext* prior = nullptr;
  uint64_t prior_stamp = 0;
  std::string prior_dir;
  bool verify = false;
  bool sigs_usable = true;
};

// The exit's report, or none when it is not taken. Never fails.
std::optional<IndexReport> try_unchanged_exit(const UnchangedInputs& in);

}  // namespace pelnar::index
