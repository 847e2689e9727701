// Finding the live generation of an index directory.
#pragma once

#include <memory>
#include <optional>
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
    Linked,   // names a generation reached through a link, or lies below a
              // folder that is one: `link` ("gen", the generation, or a
              // folder above CURRENT) is that link
  };
  State state = State::Missing;
  std::string generation;  // Names, and Linked when read: `index_dir` + "/gen/<id>"
  std::string reason;      // Damaged: what is wrong, e.g. "is a FIFO"
  std::string link;        // Linked: the path that is a symbolic link
};

// Reads CURRENT. Its text, white space trimmed, must be valid UTF-8 free of
// NUL and name "gen/<id>": the path is relative, holds no ".." and, empty
// and "." components aside, is exactly "gen" and a name that does not
// begin with "."; "gen/<id>" must be a directory. Anything else (a FIFO, a
// device, a link of any kind, a directory, an oversized file, other text)
// is a damaged CURRENT. A CURRENT naming a generation where "gen" or the
// generation is a symbolic link is Linked: nothing is read through it.
// Every directory whose CURRENT is a regular file is noted as an index
// directory (util::note_index_dir), so nothing below it is opened through
// a link. Never blocks, never fails.
CurrentFile read_current(const std::string& index_dir);

// The complaint about a damaged CURRENT of `index_dir`, naming the file:
// "<index_dir>/CURRENT: <reason> ...".
std::string damaged_current_text(const std::string& index_dir, const std::string& reason);

// The complaint about a symbolic link inside an index (a Linked CURRENT's
// `link`, or a link inside a generation), naming it: "<link>: is a
// symbolic link; ...", with what repairs it (for a "gen" folder, which a
// build refuses to write through, putting the folder itself in its place).
std::string link_inside_text(const std::string& link);

// The first symbolic link inside the generation directory `gen`, at any
// level ("gen" and the generation themselves included), as
// link_inside_text says it; none when `gen` is no member of an index's
// "gen" directory (util::is_generation_member) or holds none. Notes the
// index directory above it (util::note_index_dir).
std::optional<std::string> generation_link(const std::string& gen);

// The generation directory named by `index_dir`/CURRENT, or `index_dir`
// itself when CURRENT is missing, damaged or Linked (see read_current). Never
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
