// The build stamp recorded in a generation's manifest, and the check that
// no two source files share a file key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index {

// The build stamp: the extraction stamp under the build's outline rules.
uint64_t build_stamp(uint64_t rules_fingerprint);

// The collision text for two tree-relative paths sharing `key`.
std::string file_key_collision_message(std::string_view first, std::string_view second,
                                       uint64_t key);

// Fails with the collision text when two distinct tree-relative forms of
// `paths` (in manifest order) share a file key.
Result<Unit, IoError> check_file_keys(std::string_view root, const std::vector<std::string>& paths);

}  // namespace pelnar::index
