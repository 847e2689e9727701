#include "util/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace pelnar::util {

std::shared_ptr<const SharedDirLock> SharedDirLock::try_acquire(const std::string& dir, Failure* why) {
  auto fail = [why](Failure f) {
    if (why != nullptr) *why = f;
    return nullptr;
  };
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno == ENOENT ? Failure::Gone : Failure::Other);
  std::shared_ptr<const SharedDirLock> lock(new SharedDirLock(fd));
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail(errno == EWOULDBLOCK ? Failure::Exclusive : Failure::Other);
  // A collector may have removed the directory between the open and the
  // lock: a directory with no links left is gone.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Failure::Other);
  if (st.st_nlink == 0) return fail(Failure::Gone);
  return lock;
}

bool is_generation_member(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  if (p.parent_path().filename() != "gen") return false;
  // The index directory above names its live generation in CURRENT. (A
  // directory that is itself an index must never be pinned: its commits
  // take an exclusive lock on it and would wait for ever.)
  struct stat st {};
  const std::string current = (p.parent_path().parent_path() / "CURRENT").string();
  return ::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::shared_ptr<const SharedDirLock> pin_generation(const std::string& dir, bool* gone) {
  if (gone != nullptr) *gone = false;
  if (!is_generation_member(dir)) return nullptr;
  SharedDirLock::Failure why{};
  auto lock = SharedDirLock::try_acquire(dir, &why);
  if (!lock && gone != nullptr)
    *gone = why == SharedDirLock::Failure::Gone || why == SharedDirLock::Failure::Exclusive;
  return lock;
}

}  // namespace pelnar::util
