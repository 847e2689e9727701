// Finding the live generation of an index directory.
#pragma once

#include <memory>
#include <string>

#include "util/dir_lock.h"

namespace pelnar::kg {

// CURRENT holds no more than this many bytes; a larger one is damaged.
inline constexpr size_t kCurrentMaxBytes = 4096;

// What `index_dir`/CURRENT says, read without following a link, without
// blocking and no further than kCurrentMaxBytes.
struct CurrentFile {
  enum class State {
    Missing,  // no entry of that name (or `index_dir` is no directory)
    Damaged,  // anything but a regular file naming an existing generation
    Names,    // names the generation directory `generation`
  };
  State state = State::Missing;
  std::string generation;  // Names: `index_dir` + "/gen/<id>"
  std::string reason;      // Damaged: what is wrong, e.g. "is a FIFO"
};

// Reads CURRENT. Its text, white space trimmed, must be valid UTF-8 free of
// NUL and name "gen/<id>": the path is relative, holds no ".." and, empty
// and "." components aside, is exactly "gen" and a name that does not
// begin with "."; "gen/<id>" must be a directory. Anything else (a FIFO, a
// device, a link of any kind, a directory, an oversized file, other text)
// is a damaged CURRENT. Never blocks, never fails.
CurrentFile read_current(const std::string& index_dir);

// The complaint about a damaged CURRENT of `index_dir`, naming the file:
// "<index_dir>/CURRENT: <reason> ...".
std::string damaged_current_text(const std::string& index_dir, const std::string& reason);

// The generation directory named by `index_dir`/CURRENT, or `index_dir`
// itself when CURRENT is missing or damaged (see read_current). Never
// fails: a query that must not read a directory whose CURRENT is damaged
// asks read_current, as kgstore::load does.
std::string resolve_index_dir(const std::string& index_dir);

// The live generation of `index_dir` and its pin against collection (null
// when it is no member of a "gen" directory or cannot be locked). A
// generation that a concurrent commit's collection removes between the
// reading of CURRENT and the pin is no longer live: CURRENT is read again.
// `current` is what CURRENT said at the last reading.
struct PinnedGeneration {
  std::string dir;
  std::shared_ptr<const util::SharedDirLock> pin;
  CurrentFile current;
};
PinnedGeneration resolve_and_pin(const std::string& index_dir);

}  // namespace pelnar::kg
