#include "util/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "util/fs_ops.h"
#include "util/index_tree.h"

namespace pelnar::util {

namespace {

IoError wrong_kind(const std::string& path, mode_t mode) {
  return IoError::invalid_data(path + ": " + std::string(file_kind_text(mode)));
}

IoError too_large(const std::string& path, uint64_t max_bytes) {
  return IoError::invalid_data(path + ": is larger than " + std::to_string(max_bytes) + " bytes");
}

// Reads up to `len` bytes into `out`, looping over short reads; answers
// how many came (fewer at the end of the file).
Result<size_t, IoError> read_up_to(int fd, void* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, static_cast<char*>(out) + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The bytes of an opened file into a container of bytes (a vector, or a
// string for text), read as read_opened says.
template <class Bytes>
Result<Bytes, IoError> read_whole(const IndexFile& f, const std::string& path) {
  const uint64_t size = f.size();
  Bytes out;
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Err(IoError::other("out of memory: cannot read " + path + " (" + std::to_string(size) + " bytes)"));
  }
  PELNAR_TRY_ASSIGN(size_t got, read_up_to(f.fd.get(), out.data(), out.size()));
  out.resize(got);  // a file cut short meanwhile; one that grew is read to its size when opened
  return out;
}

}  // namespace

std::string_view file_kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

Result<IndexFile, IoError> open_index_file(const std::string& path, uint64_t max_bytes) {
  // The folder holding the file is opened first (from the index directory
  // down, never through a link, for a file inside an index); what its name
  // holds is looked at next, so that a device or a FIFO in a file's place
  // is not even opened; the check after the open settles it whatever
  // changed in between.
  PELNAR_TRY_ASSIGN(ParentDir parent, open_parent_dir(path));
  const char* name = parent.name.c_str();
  IndexFile f;
  if (::fstatat(parent.fd.get(), name, &f.st, AT_SYMLINK_NOFOLLOW) != 0) return Err(IoError::last_os_error());
  if (!S_ISREG(f.st.st_mode)) return Err(wrong_kind(path, f.st.st_mode));
  int raw;
  do {
    raw = ::openat(parent.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return Err(wrong_kind(path, st.st_mode));
    return Err(IoError::os(err));
  }
  f.fd.reset(raw);
  if (::fstat(f.fd.get(), &f.st) != 0) return Err(IoError::last_os_error());
  if (!S_ISREG(f.st.st_mode)) return Err(wrong_kind(path, f.st.st_mode));
  if (f.st.st_size < 0 || static_cast<uint64_t>(f.st.st_size) > max_bytes) return Err(too_large(path, max_bytes));
  return f;
}

Result<std::vector<uint8_t>, IoError> read_index_file(const std::string& path, uint64_t max_bytes) {
  PELNAR_TRY_ASSIGN(IndexFile f, open_index_file(path, max_bytes));
  return read_opened(f, path);
}

Result<std::vector<uint8_t>, IoError> read_opened(const IndexFile& f, const std::string& path) {
  return read_whole<std::vector<uint8_t>>(f, path);
}

Result<std::vector<uint8_t>, IoError> read_index_head(const std::string& path, size_t n) {
  PELNAR_TRY_ASSIGN(IndexFile f, open_index_file(path, kNoSizeBound));
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(n, f.size())));
  PELNAR_TRY_ASSIGN(size_t got, read_up_to(f.fd.get(), out.data(), out.size()));
  out.resize(got);
  return out;
}

Result<std::string, IoError> read_index_text(const std::string& path, uint64_t max_bytes) {
  PELNAR_TRY_ASSIGN(IndexFile f, open_index_file(path, max_bytes));
  return read_whole<std::string>(f, path);
}

Result<LinkedIndexFile, IoError> link_index_file(const std::string& from, const std::string& to) {
  LinkedIndexFile out;
  PELNAR_TRY_ASSIGN(out.source, open_index_file(from, kNoSizeBound));
  if (fs_ops::link(from.c_str(), to.c_str()) != 0) return out;
  // The name made is checked, not the name linked: between the open and
  // the link, the file (or a folder on its way) may have been swapped for
  // a link or for another file, and link(2) makes a name of whatever it
  // finds, a symbolic link included.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == out.source.st.st_dev &&
      st.st_ino == out.source.st.st_ino) {
    out.linked = true;
    return out;
  }
  if (fs_ops::unlink(to.c_str()) != 0 && errno != ENOENT)
    return Err(IoError::other(to + ": cannot remove a name carried by mistake: " + os_error_text(errno)));
  return out;
}

bool is_plain_file(const std::string& path) {
  auto parent = open_parent_dir(path);
  struct stat st {};
  return parent && ::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

std::optional<std::string> index_file_damage(const std::string& path, uint64_t max_bytes) {
  auto file = open_index_file(path, max_bytes);
  if (file || file.error().kind == IoKind::Os) return std::nullopt;
  return file.error().text();
}

std::string error_at(const std::string& path, const IoError& error) {
  if (error.text().starts_with(path + ": ")) return error.text();
  return path + ": " + error.text();
}

std::string error_reason(const std::string& path, const IoError& error) {
  if (error.kind == IoKind::Os) return os_error_text(error.os_code);
  const std::string lead = path + ": ";
  if (error.text().starts_with(lead)) return error.text().substr(lead.size());
  return error.text();
}

}  // namespace pelnar::util
