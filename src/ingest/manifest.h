// The manifest: the path-sorted list of a tree's source files with their
// sizes and modification times, and the build's extraction stamp; its file
// form `manifest.bin` and the lenient reader of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "language/sg_lang.h"
#include "util/io_error.h"
#include "util/recorded_read.h"
#include "util/result.h"

namespace pelnar::ingest {

struct FileStat {
  std::string path;       // root joined with the path below it, valid UTF-8
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // 0 before the epoch
  // The file the scan listed, its device and inode (both 0 when unknown, as
  // in a manifest read back): a read takes only that file. Never saved, and
  // not part of the comparison.
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileStat& a, const FileStat& b) {
    return a.path == b.path && a.size == b.size && a.mtime_ns == b.mtime_ns;
  }
};

// Called by several walker threads at once: must not change shared state.
using LangFilter = std::function<bool(language::SgLang)>;

// The modification time of a stat record in nanoseconds since the epoch
// (wrapping at 64 bits; 0 before the epoch), or "invalid timestamp".
Result<uint64_t, IoError> mtime_ns_of(int64_t seconds, int64_t nanoseconds);

struct Manifest {
  std::vector<FileStat> files;  // sorted by path bytes
  uint64_t stamp = 0;
  // Source files the scan saw but cannot hold: their path is not valid
  // UTF-8, so it could not be read back from the index. Raw bytes, sorted;
  // never saved.
  std::vector<std::string> left_out;
  // Source files the scan listed but could not read the metadata of (gone
  // since their directory was read, or refused), each with the reason; in
  // path order, never saved.
  std::vector<std::pair<std::string, std::string>> unreadable;
  // Folders the scan left out, with everything below them (they could not
  // be read, or were no longer the folder listed), each with the reason; in
  // path order, never saved.
  std::vector<std::pair<std::string, std::string>> unreadable_dirs;
  // Ignore files the scan skipped, their patterns not applied (they could
  // not be read, were no regular file or were past the bound), each with
  // the reason; in path order, never saved.
  std::vector<std::pair<std::string, std::string>> ignore_files_skipped;

  // Scans `root` with walker_thread_count() threads (or `threads` when
  // non-zero): regular files whose language passes `filter` (a path that
  // is not valid UTF-8 goes to `left_out`, a file whose metadata cannot be
  // read to `unreadable`, a folder below the root the walk leaves out to
  // `unreadable_dirs`, an ignore file it skips to `ignore_files_skipped`).
  // The first error of the walk is returned and nothing else.
  static Result<Manifest, IoError> scan(const std::string& root, const LangFilter& filter,
                                        size_t threads = 0);

  // The bytes of `manifest.bin`.
  std::vector<uint8_t> encode() const;
  // Writes `manifest.bin` at `path` with one create-or-truncate write.
  Result<Unit, IoError> save(const std::string& path) const;

  // The saved part: files and stamp.
  friend bool operator==(const Manifest& a, const Manifest& b) { return a.files == b.files && a.stamp == b.stamp; }
};

// Why a file is left out of the index when reading it failed with
// `errno_value`: "could not be read: " and the system's text.
std::string read_failure_reason(int errno_value);

// A prior manifest as read back, with the modification time of its file.
struct PriorManifest {
  Manifest manifest;
  uint64_t file_mtime_ns = 0;  // 0 when unknown or before the epoch
};

// Decodes `manifest.bin` bytes leniently: a short file, a wrong magic or
// version give an empty manifest with stamp 0; entries are read while they
// fit and the rest is ignored.
Manifest decode_manifest(const uint8_t* data, size_t len);

// Whether the regular file at `path` (not through a link) is a whole
// `manifest.bin`: the magic, the version, and exactly the entries the
// header counts, each a non-empty path free of NUL, with nothing
// after them. A truncated file, or one with bytes beyond, is not one.
bool is_manifest_file(const std::string& path);

// Reads `manifest.bin` no further than its entries; none when it cannot be
// read or is longer than its entries (grown, appended to). Never an error.
std::optional<PriorManifest> read_manifest(const std::string& path);
// What the manifest's format records of its length, for util::read_recorded.
util::MeasureLength manifest_length();

}  // namespace pelnar::ingest
