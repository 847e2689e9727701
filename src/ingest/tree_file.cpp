#include "ingest/tree_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/hash.h"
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

namespace {

// Opens the file `stat` names as the scan listed it into `fd`, its
// metadata now in `st`; none when it was, else why not.
std::optional<std::string> open_as_listed(const FileStat& stat, util::OwnedFd& fd, struct stat& st) {
  if (tree_read_hook()) tree_read_hook()(stat.path);
  // What the path holds now is looked at first, so that a device or a FIFO
  // put in the file's place is not even opened; the check after the open
  // settles it whatever changed in between.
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
  fd.reset(raw);
  if (::fstat(fd.get(), &st) != 0) return read_failure_reason(errno);
  return changed_since_listed(stat, st);
}

constexpr size_t kChunk = 65536;

// Reads `fd` from its start in chunks handed to `take`, until `want` bytes
// or its end; none, or why not.
template <class Take>
std::optional<std::string> read_chunks(int fd, uint64_t want, Take&& take) {
  uint8_t chunk[kChunk];
  uint64_t got = 0;
  while (got < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, want - got));
    const ssize_t n = ::read(fd, chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure_reason(errno);
    }
    if (n == 0) break;
    take(chunk, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_tree_file(const FileStat& stat, std::vector<uint8_t>& out) {
  out.clear();
  util::OwnedFd fd;
  struct stat st {};
  if (auto why = open_as_listed(stat, fd, st)) return why;
  const uint64_t want = stat.size;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)))));
  auto why = read_chunks(fd.get(), want, [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  if (why) out.clear();
  return why;
}

std::optional<std::string> digest_tree_file(const FileStat& stat, TreeFileDigest& out) {
  out = TreeFileDigest{};
  util::OwnedFd fd;
  struct stat st {};
  if (auto why = open_as_listed(stat, fd, st)) return why;
  util::Xxh3Stream hash;
  uint64_t length = 0;
  if (auto why = read_chunks(fd.get(), stat.size, [&](const uint8_t* p, size_t n) {
        hash.update(p, n);
        length += n;
      }))
    return why;
  out.hash = hash.digest();
  out.length = length;
  return std::nullopt;
}

void set_tree_read_hook(std::function<void(const std::string& path)> hook) { tree_read_hook() = std::move(hook); }

}  // namespace pelnar::ingest
