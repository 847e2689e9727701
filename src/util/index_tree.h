// Opening inside an index's directory without following a link at any
// level. The index makes no symbolic link anywhere under its directory: a
// `gen` folder, a generation or a folder of one (`nodes`, `names`, ...)
// that is a link names someone else's files, and nothing is read through
// it. The process notes each index directory it finds (kg::read_current
// does, for every directory whose CURRENT it reads); below a noted
// directory every folder on the way to a file is opened relative to the
// folder above it, with O_NOFOLLOW, so that a link at any level fails the
// open naming the link. Above it the path is the user's, links and all.
#pragma once

#include <optional>
#include <string>

#include "util/io_error.h"
#include "util/owned_fd.h"
#include "util/result.h"

namespace pelnar::util {

// Records `dir` as an index directory of this process (the path as it is
// written: paths below it are recognised by their text, "." components and
// repeated separators aside). A process keeps the last 64 it noted.
void note_index_dir(const std::string& dir);

// The folder that holds the last component of `path`, opened O_PATH, and
// that component's name. When `path` lies below a noted index directory,
// each folder from that directory down is opened relative to the one
// above it and never through a link: one that is a link is an error of
// kind InvalidData led by its path ("<folder>: is a symbolic link"); one
// missing or of another kind is the system's error (ENOENT, ENOTDIR).
// Elsewhere the parent folder is opened by its path.
struct ParentDir {
  OwnedFd fd;
  std::string name;
};
Result<ParentDir, IoError> open_parent_dir(const std::string& path);

// The folder on the way to `path` that `error` (of an open of `path` made
// as open_parent_dir makes it) names as a symbolic link; none for any
// other error, and for one about `path` itself.
std::optional<std::string> linked_folder(const std::string& path, const IoError& error);

// The folder `path`, opened for reading as open_parent_dir opens the
// folders on its way, itself no link either.
Result<OwnedFd, IoError> open_index_folder(const std::string& path);

// What a walk of the tree below an index folder looks for.
enum class TreeCheck {
  Links,          // a symbolic link at any level
  LinksAndReads,  // also an entry neither folder nor regular file, and a
                  // folder or file that cannot be opened for reading
};

// An entry a walk found, and what is wrong with it ("is a symbolic link",
// "is a FIFO", "Permission denied").
struct TreeDamage {
  std::string path;
  std::string reason;
  std::string text() const { return path + ": " + reason; }
};

// The first entry below the folder `dir` (opened by open_index_folder,
// walked without following a link, 8 levels deep at most) that `check`
// finds; `dir` itself, or a folder above it, when that is what fails to
// open. None when the tree has none, or when `dir` is missing.
std::optional<TreeDamage> tree_damage(const std::string& dir, TreeCheck check);

}  // namespace pelnar::util
