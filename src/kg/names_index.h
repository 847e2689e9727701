// names.idx: "1INP", u32 count n, n u64 keys (XXH3-64 of a node's name),
// n u64 values (node ids), sorted by (key, id); exactly 8 + 16n bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kg/kg.h"
#include "util/atomic_file.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {

// Writes (key, id) pairs already in file order as `dir`/names.idx; a
// staging directory whose publisher syncs it may skip the file's own sync.
Result<Unit, IoError> write_names_index_pairs(const std::string& dir,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                                              util::AtomicFileWriter::Sync sync = util::AtomicFileWriter::Sync::Durable);

// Maps `dir`/names.idx and checks it (magic, size, count == node_count);
// none when missing or inconsistent.
std::optional<NamesIndex> open_names_index(const std::string& dir, uint64_t node_count);

}  // namespace pelnar::kg
