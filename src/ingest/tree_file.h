// Reading a file of the tree as the scan listed it. Between the scan and
// the read anyone who can write to the tree may swap the file for a link
// out of the tree, a FIFO, a device or another file; the read then takes
// nothing, never waits, and says why. The small files the walk consults
// (ignore files, git configuration, a ".git" pointer file, "commondir")
// are read the same way, and no further than a bound.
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

// The most of a small file the walk consults (an ignore file, a git
// configuration, a ".git" pointer file, "commondir") that it reads: far
// above any real one (the largest ignore files hold some thousands of
// lines). One larger is not read at all.
inline constexpr uint64_t kMaxIgnoreFileBytes = uint64_t{2} << 20;

// What reading a small file the walk consults gave: its text, nothing (no
// such file), or why it was skipped, as the build names it ("could not be
// read: <system text>", "a symbolic link, not followed", "not a regular
// file: a FIFO", "larger than 2 MiB").
struct ConsultedFile {
  std::optional<std::string> text;
  std::optional<std::string> skipped;
};

// Whether a link at the file's own name is followed. A file of the tree
// (".gitignore", ".ignore") is not: a repository can carry a link to
// anything. The repository's exclude file and the user's global excludes
// are the user's own files and are followed, as git follows them.
enum class ConsultedLinks : bool { NotFollowed, Followed };

// Reads `name` (relative to `dir_fd`, or a path with AT_FDCWD): only a
// regular file, opened without blocking, and at most `bound` bytes of it
// (one that holds more is skipped whole).
ConsultedFile read_consulted_file(int dir_fd, const std::string& name, ConsultedLinks links,
                                  uint64_t bound = kMaxIgnoreFileBytes);

// The text of the small file at `path` (a link at its name followed: a git
// configuration, a ".git" pointer file, "commondir"); none when it is
// absent or cannot be read as one.
std::optional<std::string> read_consulted_text(const std::string& path);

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
