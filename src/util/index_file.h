// Opening the files an index reads: every file of a generation, the files
// of the older flat layout, the side files beside them (encoder.dir,
// dense.channel, cochange.cache, the search channels' files) and the
// tool's home and model files. Each is opened one way: not through a
// symbolic link at its own name nor, inside an index directory, at any
// folder on its way (util/index_tree.h: a generation's files and folders
// are never links the index made; hard links carried between generations
// are plain files),
// without blocking (a FIFO or a device put in a file's place is never
// waited on, nor opened at all when it is there before the open), only when
// it is a regular file, and read no further than a bound its format sets
// (its recorded length, or a bound far above any real one). A file of the
// wrong kind is an error naming it, never a hang and never a read without
// end. Tree files have a reader of their own (ingest/tree_file.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/owned_fd.h"
#include "util/result.h"

namespace pelnar::util {

// The bound of a file read whole whose format records no length of its
// own and sets no smaller bound: far above any the index writes.
inline constexpr uint64_t kIndexFileMaxBytes = uint64_t{4} << 30;
// No bound but the file's own size (memory maps: a mapping costs address
// space, not memory, and each reader checks the lengths it records).
inline constexpr uint64_t kNoSizeBound = UINT64_MAX;

// What an entry that is not a regular file is, as errors say it: "is a
// FIFO", "is a symbolic link", "is a directory", "is a device", "is a
// socket".
std::string_view file_kind_text(mode_t mode);

// An index file opened for reading, and what fstat said of it.
struct IndexFile {
  OwnedFd fd;
  struct stat st {};
  uint64_t size() const { return static_cast<uint64_t>(st.st_size); }
};

// Opens `path` as described above. The error is the system's for an
// entry that cannot be looked at or opened (ENOENT for a missing file,
// kind Os, without the path), or, of kind InvalidData and led by the path,
// what the entry is: "<path>: is a FIFO", "<path>: is a symbolic link",
// "<path>: is larger than <max_bytes> bytes", ...; a folder on the way
// that is a link is named instead ("<folder>: is a symbolic link").
Result<IndexFile, IoError> open_index_file(const std::string& path, uint64_t max_bytes = kIndexFileMaxBytes);

// The whole file, opened by open_index_file with `max_bytes`, read no
// further than its size when opened. Memory running out is an error of
// kind Other naming the file ("out of memory: cannot read <path> (<n>
// bytes)").
Result<std::vector<uint8_t>, IoError> read_index_file(const std::string& path,
                                                      uint64_t max_bytes = kIndexFileMaxBytes);
// The bytes of a file opened by open_index_file, read as above.
Result<std::vector<uint8_t>, IoError> read_opened(const IndexFile& file, const std::string& path);
// At most the first `n` bytes of the file, opened by open_index_file
// without a bound on its size.
Result<std::vector<uint8_t>, IoError> read_index_head(const std::string& path, size_t n);
// The same, as text (any bytes).
Result<std::string, IoError> read_index_text(const std::string& path, uint64_t max_bytes);

// Makes `to` a new name of the index file `from`: opens `from` as
// open_index_file does, hard-links it (fs_ops::link) and then checks the
// name made: a regular file, the very file opened (its device and inode).
// `linked` is false when the link could not be made, or when the name made
// is anything else (the file, or a folder on its way, swapped for a link
// or for another file meanwhile: link(2) names whatever it finds, a
// symbolic link included), which is then removed again. `source` is the
// file opened, for a caller that copies its bytes instead. The error is
// open_index_file's, or a wrong name that could not be removed.
struct LinkedIndexFile {
  IndexFile source;
  bool linked = false;
};
Result<LinkedIndexFile, IoError> link_index_file(const std::string& from, const std::string& to);

// Whether `path` is a regular file, no link at its own name nor (below an
// index directory) at any folder on its way.
bool is_plain_file(const std::string& path);

// Whether the file at `path` is there but is not what the index reads: the
// reader's own complaint about it ("<path>: is a FIFO", "<path>: is larger
// than <max_bytes> bytes", ...), or none when it opens or is missing (or
// cannot be opened for a reason of the system's).
std::optional<std::string> index_file_damage(const std::string& path, uint64_t max_bytes);

// A reader's error (of the functions above, about `path`) led by the path:
// the system's errors do not name it, the reader's own do.
std::string error_at(const std::string& path, const IoError& error);
// The same without the path: "is a FIFO", "No such file or directory".
std::string error_reason(const std::string& path, const IoError& error);

}  // namespace pelnar::util
