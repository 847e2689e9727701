// Pinning a directory against removal by a cooperating collector: a shared
// flock(2) on the directory, held as long as the object lives. Collectors
// try an exclusive lock without waiting before they remove a directory and
// leave it when the try fails. Locks taken through separate opens conflict
// even within one process, and a fork()ed child shares its parent's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/owned_fd.h"

namespace pelnar::util {

class SharedDirLock {
 public:
  // Why a lock could not be taken.
  enum class Failure {
    Gone,       // no such directory (any more): it was removed or never existed
    Exclusive,  // a collector holds it while removing it
    Other,      // it cannot be opened or locked for another reason
  };

  // Takes a shared lock on `dir` without waiting.
  static std::shared_ptr<const SharedDirLock> try_acquire(const std::string& dir, Failure* why = nullptr);

  SharedDirLock(const SharedDirLock&) = delete;
  SharedDirLock& operator=(const SharedDirLock&) = delete;

 private:
  explicit SharedDirLock(int fd) : fd_(fd) {}
  OwnedFd fd_;  // closing releases the lock
};

// True when `dir` is a member of an index's "gen" directory (its parent is
// named "gen" and the directory above that holds CURRENT): the directories
// a collection may remove.
bool is_generation_member(const std::string& dir);

// A shared lock on `dir` when it is a generation directory (null for any
// other directory and on failure). `gone` is set when the generation was
// removed, or is being removed, by a collection.
std::shared_ptr<const SharedDirLock> pin_generation(const std::string& dir, bool* gone = nullptr);

}  // namespace pelnar::util
