// Opening the files of an encoder model (config.json, tokenizer.json,
// model.safetensors). They lie under the models root or a folder the user
// selected, both the user's own (as the global excludes file is), and
// model caches keep each file as a symbolic link to the blob it stores: a
// link to a regular file is followed. Everything else is refused as an
// index file is (util/index_file.h): a link to a FIFO, a device, a folder
// or to nothing, and such an entry in the file's own place, fail at once
// naming the file, never waited on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/index_file.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::util {

// Opens the model file at `path`, following a link at its name only to a
// regular file; the file opened is the one looked at (a link changed in
// between is refused). Errors as open_index_file's: the system's for a
// missing file, else InvalidData led by the path: "<path>: is a symbolic
// link to a FIFO", "<path>: is a symbolic link to nothing (No such file or
// directory)", "<path>: is larger than <max_bytes> bytes", ...
Result<IndexFile, IoError> open_model_file(const std::string& path, uint64_t max_bytes = kIndexFileMaxBytes);

// The whole model file, opened by open_model_file, read no further than
// its size when opened.
Result<std::vector<uint8_t>, IoError> read_model_file(const std::string& path,
                                                      uint64_t max_bytes = kIndexFileMaxBytes);

}  // namespace pelnar::util
