// Finding the live generation of an index directory.
#pragma once

#include <memory>
#include <string>

#include "util/dir_lock.h"

namespace pelnar::kg {

// The generation directory named by `index_dir`/CURRENT ("gen/<id>\n"),
// or `index_dir` itself when CURRENT is missing, unreadable, not UTF-8,
// empty after trimming, absolute, holds a ".." component, begins with a
// "." component, or names no directory. Never fails.
std::string resolve_index_dir(const std::string& index_dir);

// The live generation of `index_dir` and its pin against collection (null
// when it is no member of a "gen" directory or cannot be locked). A
// generation that a concurrent commit's collection removes between the
// reading of CURRENT and the pin is no longer live: CURRENT is read again.
struct PinnedGeneration {
  std::string dir;
  std::shared_ptr<const util::SharedDirLock> pin;
};
PinnedGeneration resolve_and_pin(const std::string& index_dir);

}  // namespace pelnar::kg
