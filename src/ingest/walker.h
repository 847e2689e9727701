// A parallel directory walker. It skips entries whose name begins with ".",
// honours ".ignore" files everywhere and ".gitignore", the repository's
// exclude file and the global excludes file inside a git repository
// (ignore files of directories above the root count too), never follows
// symbolic links, and hands every other entry, or an error, to a visitor of
// the calling thread. A visitor that answers Quit stops every thread. An
// entry gone between the listing of its directory and its use (a file
// deleted meanwhile, a directory removed before it is opened) is passed
// over; the visitor meets a file's absence when it reads its metadata. A
// directory below the root that cannot be read (no permission, from the
// start or since its parent was listed) or is no longer the directory its
// parent listed (a link or another directory in its place) is left out,
// with all below it, and handed to the visitor's `left_out` with why; the
// walk goes on. A directory is opened without following a link and without
// blocking. An ignore file is read with read_consulted_file: one that cannot
// be read, is no regular file (a ".gitignore" or ".ignore" that is a link
// is not followed) or is past kMaxIgnoreFileBytes is skipped, its patterns
// not applied, and handed to the visitor's `ignore_file_skipped` with why.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

enum class EntryType : unsigned char { File, Dir, Symlink, Other };

struct DirEntry {
  std::string path;  // the root joined with the path below it (raw bytes)
  EntryType type = EntryType::Other;
  int dir_fd = -1;    // the entry's directory, open while the visitor runs
  const char* name = nullptr;
  // The entry's own metadata (a link is not followed).
  Result<struct stat, IoError> metadata() const;
};

enum class WalkState : unsigned char { Continue, Quit };

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkState visit(const DirEntry& entry) = 0;
  virtual WalkState error(IoError err) = 0;
  // A directory the walk leaves out, with why ("could not be read: ...",
  // "changed while the build ran: ...").
  virtual WalkState left_out(const std::string& path, std::string why) {
    (void)path;
    (void)why;
    return WalkState::Continue;
  }
  // An ignore file the walk skipped, with why ("could not be read: ...",
  // "a symbolic link, not followed", ...). Those read before the walk (above
  // the root, the global excludes) go to the first visitor made.
  virtual WalkState ignore_file_skipped(const std::string& path, std::string why) {
    (void)path;
    (void)why;
    return WalkState::Continue;
  }
};

// The online processor count, at most 16; 1 when unknown.
size_t walker_thread_count();

// Walks `root` on `threads` threads (at least 1). Each thread makes its own
// visitor with `make_visitor` and drops it when it ends. An exception that
// escapes a visitor is handed to that thread's visitor as an error (or, from
// `make_visitor`, to `on_panic`) and stops the walk.
void walk_parallel(const std::string& root, size_t threads,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor,
                   const std::function<void(IoError)>& on_panic);

// For tests: called with the path of every entry a walk lists, after its
// directory was read and before the entry is looked at (its type, its
// visitor), so that a test can remove it in between as another process
// might. An empty hook removes it; install it only while no walk runs.
void set_listed_entry_hook(std::function<void(const std::string& path)> hook);
// For tests: called with the path of every directory below the root just
// before the walk opens it (after its parent listed it and its identity was
// taken). An empty hook removes it; install it only while no walk runs.
void set_opening_dir_hook(std::function<void(const std::string& path)> hook);

}  // namespace pelnar::ingest
