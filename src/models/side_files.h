// The side files of an index that a search reads beside its graph: the
// switches tuning writes at the top of an index directory, the encoder
// selection in the tool's home, and the search channels' files in a
// generation. Each is read as every index file is (util/index_file.h),
// no further than the bound its format sets; one that is there but is not
// a regular file (a FIFO, a link, a device, a folder) or runs past its
// bound is damage, which fails a search naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/index_file.h"

namespace pelnar::models {

struct SideFile {
  std::string_view name;
  uint64_t max_bytes;
};

// encoder.dir: "off" or one model directory's path.
inline constexpr uint64_t kSelectionMaxBytes = uint64_t{64} << 10;
// dense.channel ("on", "off"), ann.stamp (8 bytes), ann.calib (32 bytes).
inline constexpr uint64_t kSwitchMaxBytes = 4096;
// The JSON records: ann.model.json, ann.dense.json, ann.calibration.json.
inline constexpr uint64_t kRecordMaxBytes = uint64_t{1} << 20;
// ann.files: a run per file of the tree.
inline constexpr uint64_t kAnnFilesMaxBytes = uint64_t{1} << 30;

// At the top of an index directory.
inline constexpr SideFile kIndexSwitches[] = {{"encoder.dir", kSelectionMaxBytes},
                                              {"dense.channel", kSwitchMaxBytes}};

// In a generation. The mapped ones (ann.bin, ann.model.bin, ann.dense)
// have no bound but their own recorded lengths.
inline constexpr SideFile kGenerationSideFiles[] = {
    {"ann.model.json", kRecordMaxBytes},
    {"ann.stamp", kSwitchMaxBytes},
    {"ann.calib", kSwitchMaxBytes},
    {"ann.calibration.json", kRecordMaxBytes},
    {"ann.dense.json", kRecordMaxBytes},
    {"ann.files", kAnnFilesMaxBytes},
    {"postings.bin", util::kIndexFileMaxBytes},
    {"ann.bin", util::kNoSizeBound},
    {"ann.model.bin", util::kNoSizeBound},
    {"ann.dense", util::kNoSizeBound},
};

// The first side file of the generation `gen` that is damaged, as the
// reader says it ("<path>: is a FIFO"), or none.
std::optional<std::string> generation_side_file_damage(const std::string& gen);

// What fails a search of `index_dir` (its generation `gen`) for a damaged
// side file: one of the index's switches, the selection in the tool's home
// when the index leaves the choice to it, or a side file of the
// generation. The text names the file and how to repair it.
std::optional<std::string> search_side_file_damage(const std::string& index_dir, const std::string& gen);

}  // namespace pelnar::models
