#include "ingest/tree_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/owned_fd.h"

namespace pelnar::ingest {
namespace {

std::function<void(const std::string&)>& tree_read_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "now a symbolic link";
  if (S_ISFIFO(mode)) return "now a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "now a device";
  if (S_ISDIR(mode)) return "now a directory";
  if (S_ISSOCK(mode)) return "now a socket";
  return "now not a regular file";
}

}  // namespace

std::string changed_reason(const std::string& what) { return "changed while the build ran: " + what; }

std::optional<std::string> changed_since_listed(const FileStat& stat, const struct stat& now) {
  if (!S_ISREG(now.st_mode)) return changed_reason(kind_of(now.st_mode));
  if ((stat.dev != 0 || stat.ino != 0) &&
      (static_cast<uint64_t>(now.st_dev) != stat.dev || static_cast<uint64_t>(now.st_ino) != stat.ino)) {
    return changed_reason("replaced by another file");
  }
  return std::nullopt;
}

std::optional<std::string> read_tree_file(const FileStat& stat, std::vector<uint8_t>& out) {
  out.clear();
  if (tree_read_hook()) tree_read_hook()(stat.path);
  // What the path holds now is looked at first, so that a device or a FIFO
  // put in the file's place is not even opened; the check after the open
  // settles it whatever changed in between.
  struct stat st {};
  if (::lstat(stat.path.c_str(), &st) != 0) return read_failure_reason(errno);
  if (auto why = changed_since_listed(stat, st)) return why;
  int raw;
  do {
    raw = ::open(stat.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) return changed_reason("now a symbolic link");
    return read_failure_reason(errno);
  }
  util::OwnedFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return read_failure_reason(errno);
  if (auto why = changed_since_listed(stat, st)) return why;
  const uint64_t want = stat.size;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)))));
  uint8_t chunk[65536];
  uint64_t got = 0;
  while (got < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, want - got));
    const ssize_t n = ::read(fd.get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return read_failure_reason(e);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
    got += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

void set_tree_read_hook(std::function<void(const std::string& path)> hook) { tree_read_hook() = std::move(hook); }

}  // namespace pelnar::ingest
