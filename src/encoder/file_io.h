// Small POSIX file helpers of the encoder: whole-file reads, looped reads and
// writes. Errors are the operating system's text only (os_error_text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/index_file.h"
#include "util/model_file.h"
#include "util/result.h"

namespace pelnar::encoder::io {

// Reads the whole model file as every model file is read
// (util/model_file.h: a regular file or a link to one, never blocking, at
// most `max_bytes`); the error is the reason only ("No such file or
// directory", "is a FIFO", "is a symbolic link to a FIFO"; callers add
// their own prefix).
Result<std::vector<uint8_t>, std::string> read_file(const std::string& path,
                                                    uint64_t max_bytes = util::kIndexFileMaxBytes);

// Reads exactly `len` bytes from `fd`, looping over short reads; an early end
// of file is an error ("unexpected end of file").
Result<Unit, std::string> read_exact(int fd, uint8_t* out, size_t len);

// Writes all of `len` bytes to `fd`, looping over short writes.
Result<Unit, std::string> write_all(int fd, const uint8_t* data, size_t len);

// Creates or truncates `path` and writes `data` to it.
Result<Unit, std::string> write_file(const std::string& path, const uint8_t* data, size_t len);

}  // namespace pelnar::encoder::io
