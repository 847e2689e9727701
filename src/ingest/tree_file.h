// Reading a file of the tree as the scan listed it. Between the scan and
// the read anyone who can write to the tree may swap the file for a link
// out of the tree, a FIFO, a device or another file; the read then takes
// nothing, never waits, and says why.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest.h"

namespace pelnar::ingest {

// Reads the file `stat` names into `out` (emptied first). The path is
// opened without following a link and without blocking; what it opens must
// be a regular file and, when the scan recorded its device and inode, that
// same file; at most `stat.size` bytes are read (what the file holds past
// its listed size was written after the scan, and the next build takes
// it). None when it was read; else why it was not, as the build names it:
// "could not be read: <system text>" or "changed while the build ran: ...".
std::optional<std::string> read_tree_file(const FileStat& stat, std::vector<uint8_t>& out);

// What read_tree_file would read, digested as it is read (XXH3-64, seed
// 0) in chunks: the memory it takes does not grow with the file.
struct TreeFileDigest {
  uint64_t hash = 0;
  uint64_t length = 0;  // bytes read: the listed size, or less when the file shrank
};
// Digests the file `stat` names into `out` under read_tree_file's rules;
// none when it was read, else why not, in read_tree_file's words.
std::optional<std::string> digest_tree_file(const FileStat& stat, TreeFileDigest& out);

// Why a listed entry whose metadata is now `now` is no longer what the scan
// listed as `stat` (a regular file, with its identity when known); none
// when it still is.
std::optional<std::string> changed_since_listed(const FileStat& stat, const struct stat& now);

// The text that names a file or folder changed while the build ran, with
// what it is now ("now a symbolic link", "replaced by another file").
std::string changed_reason(const std::string& what);

// For tests: called with the path of every file read_tree_file is about to
// open, so that a test can swap the file as another process might. An
// empty hook removes it; install it only while no build runs.
void set_tree_read_hook(std::function<void(const std::string& path)> hook);

}  // namespace pelnar::ingest
