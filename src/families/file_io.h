// Small file operations the family stores share: whole-file reads, writes
// through "<name>.tmp" and a rename, hard links with their fallbacks, and
// path comparison by components.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/index_file.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families {

// The whole file, read as every index file is (util/index_file.h: a
// regular file, not through a link, never blocking, no larger than
// `max_bytes`), or none when it cannot be.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path,
                                                    uint64_t max_bytes = util::kIndexFileMaxBytes);

// The same, or why not: the system's error, or what the entry is, naming it.
Result<std::vector<uint8_t>, IoError> read_file(const std::string& path,
                                                uint64_t max_bytes = util::kIndexFileMaxBytes);

// Writes `bytes` to `path` + ".tmp" (created or truncated, mode 0666 before
// the umask), optionally flushes it to stable storage (retrying when a
// signal interrupts the flush), closes it and renames it to `path`.
Result<Unit, IoError> write_via_tmp(const std::string& path, std::span<const uint8_t> bytes,
                                    bool sync = false);

// Writes `bytes` as the whole content of `path` (created or truncated, mode
// 0666 before the umask), optionally flushed to stable storage, and closes
// it.
Result<Unit, IoError> write_file(const std::string& path, std::span<const uint8_t> bytes,
                                 bool sync = false);

// rename(2), as an I/O error on failure.
Result<Unit, IoError> rename_file(const std::string& from, const std::string& to);

// Copies `from` (read as every index file is) to `to` (created or
// truncated; a link at its name fails the copy rather than being written
// through).
Result<Unit, IoError> copy_file(const std::string& from, const std::string& to);

// Hard-links `from` to `to` (util::link_index_file); false when the link
// cannot be made, `from` is not a regular file (a link, a FIFO, a device:
// see copy_file), or the name made is not the file checked (nothing is
// left at `to` then).
bool hard_link(const std::string& from, const std::string& to);

// How carry_file made `to`.
enum class Carried { Linked, Copied };
// Makes `to` hold the prior file `from`: a hard link checked as hard_link
// checks it, else a copy of the very file checked (its bytes and
// permission bits, written beside `to` and renamed over it). Fails only
// when `from` cannot be opened as an index file or the copy fails.
Result<Carried, IoError> carry_file(const std::string& from, const std::string& to);

// Removes a file, ignoring every failure.
void remove_quietly(const std::string& path);

// True when the two paths are equal component by component (after "."
// components and repeated separators are dropped).
bool same_path(const std::string& a, const std::string& b);

// Creates `dir` and its parents (mode 0777 before the umask).
Result<Unit, IoError> create_dirs(const std::string& dir);

// True when `path` names a directory (following links).
bool is_directory(const std::string& path);
// True when `path` names a regular file (following links).
bool is_regular_file(const std::string& path);
// The size of the regular file at `path` (not through a link), or none
// when its metadata is unreadable or it is of another kind.
std::optional<uint64_t> file_size(const std::string& path);

}  // namespace pelnar::families
