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

ConsultedFile read_consulted_file(int dir_fd, const std::string& name, ConsultedLinks links, uint64_t bound) {
  const bool follow = links == ConsultedLinks::Followed;
  auto skipped = [](std::string why) {
    ConsultedFile f;
    f.skipped = std::move(why);
    return f;
  };
  auto not_regular = [](const struct stat& st) -> std::optional<std::string> {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::string("a symbolic link, not followed");
    if (S_ISFIFO(st.st_mode)) return std::string("not a regular file: a FIFO");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::string("not a regular file: a device");
    if (S_ISDIR(st.st_mode)) return std::string("not a regular file: a directory");
    if (S_ISSOCK(st.st_mode)) return std::string("not a regular file: a socket");
    return std::string("not a regular file");
  };
  const std::string too_large = "larger than " + (bound % (uint64_t{1} << 20) == 0
                                                      ? std::to_string(bound >> 20) + " MiB"
                                                      : std::to_string(bound) + " bytes");
  // Looked at before it is opened, so that a FIFO or a device is never
  // opened; the check after the open settles it.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return skipped(read_failure_reason(errno));
  }
  if (auto why = not_regular(st)) return skipped(std::move(*why));
  int raw;
  do {
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno == ELOOP && !follow) return skipped("a symbolic link, not followed");
    return skipped(read_failure_reason(errno));
  }
  util::OwnedFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return skipped(read_failure_reason(errno));
  if (auto why = not_regular(st)) return skipped(std::move(*why));
  // A file of the kernel's (under /proc) lists no size and may hold any
  // amount: a chunk past the bound is asked for, and tells.
  if (static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) > bound) return skipped(too_large);
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  if (auto why = read_chunks(fd.get(), bound + kChunk, [&](const uint8_t* p, size_t n) {
        text.append(reinterpret_cast<const char*>(p), n);
      }))
    return skipped(std::move(*why));
  if (text.size() > bound) return skipped(too_large);
  ConsultedFile f;
  f.text = std::move(text);
  return f;
}

std::optional<std::string> read_consulted_text(const std::string& path) {
  return read_consulted_file(AT_FDCWD, path, ConsultedLinks::Followed).text;
}

void set_tree_read_hook(std::function<void(const std::string& path)> hook) { tree_read_hook() = std::move(hook); }

}  // namespace pelnar::ingest
