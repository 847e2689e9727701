#include "families/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "util/fs_ops.h"
#include "util/index_file.h"

namespace pelnar::families {

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<Unit, IoError> write_all(int fd, const uint8_t* p, size_t len, const std::string& path) {
  while (len != 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Unit{};
}

Result<Unit, IoError> sync_fd(int fd, const std::string& path) {
  for (;;) {
    if (::fsync(fd) == 0) return Unit{};
    if (errno != EINTR) return Err(IoError::last_os_error_at(path));
  }
}

// The reader's error led by the file's path (the system's errors do not
// name it), its kind and code kept.
IoError named(const std::string& path, const IoError& e) { return IoError{e.kind, e.os_code, util::error_at(path, e)}; }

}  // namespace

Result<Unit, IoError> write_file(const std::string& path, std::span<const uint8_t> bytes,
                                 bool sync) {
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  auto r = write_all(fd, bytes.data(), bytes.size(), path);
  if (r && sync) r = sync_fd(fd, path);
  // An unsynced file is synced with its generation before publication; its
  // bytes start for the disk now, so that sync finds little left to write.
  if (r && !sync) util::fs_ops::start_writeback(fd);
  if (::close(fd) != 0 && r && errno != EINTR) return Err(IoError::last_os_error_at(path));
  return r;
}

Result<Unit, IoError> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::last_os_error_at(to));
  return Unit{};
}

Result<std::vector<uint8_t>, IoError> read_file(const std::string& path, uint64_t max_bytes) {
  auto read = util::read_index_file(path, max_bytes);
  if (!read) return Err(named(path, read.error()));
  return read;
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path, uint64_t max_bytes) {
  auto read = util::read_index_file(path, max_bytes);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

Result<Unit, IoError> write_via_tmp(const std::string& path, std::span<const uint8_t> bytes,
                                    bool sync) {
  const std::string tmp = path + ".tmp";
  PELNAR_TRY(write_file(tmp, bytes, sync));
  return rename_file(tmp, path);
}

namespace {

// Copies the bytes of the opened file `in` (the index's file `from`) to
// `to` (created or truncated, never through a link at its name); with
// `mode`, gives it those bits.
Result<Unit, IoError> copy_opened(int in, const std::string& from, const std::string& to,
                                  std::optional<mode_t> mode) {
  int out = open_retry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (out < 0) return Err(IoError::last_os_error_at(to));
  Result<Unit, IoError> r = Unit{};
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = Err(IoError::last_os_error_at(from));
      break;
    }
    if (n == 0) break;
    r = write_all(out, buf, static_cast<size_t>(n), to);
    if (!r) break;
  }
  if (r && mode && ::fchmod(out, *mode & 07777) != 0) r = Err(IoError::last_os_error_at(to));
  if (r) util::fs_ops::start_writeback(out);
  if (::close(out) != 0 && r && errno != EINTR) return Err(IoError::last_os_error_at(to));
  return r;
}

}  // namespace

Result<Unit, IoError> copy_file(const std::string& from, const std::string& to) {
  // What is copied is an index's file, opened as one.
  auto opened = util::open_index_file(from, util::kNoSizeBound);
  if (!opened) return Err(named(from, opened.error()));
  return copy_opened(opened->fd.get(), from, to, std::nullopt);
}

bool hard_link(const std::string& from, const std::string& to) {
  // Only a regular file is carried, and only when the name made is that
  // very file: a link, a FIFO or a device in its place (or swapped in
  // meanwhile) is never made a name of the new generation.
  auto linked = util::link_index_file(from, to);
  return linked && linked->linked;
}

Result<Carried, IoError> carry_file(const std::string& from, const std::string& to) {
  PELNAR_TRY_ASSIGN(util::LinkedIndexFile linked, util::link_index_file(from, to));
  if (linked.linked) return Carried::Linked;
  // The bytes of the file checked, beside the name and renamed over it:
  // whatever lies at `to` meanwhile is replaced, never written through.
  const std::string tmp = to + ".tmp";
  remove_quietly(tmp);
  PELNAR_TRY(copy_opened(linked.source.fd.get(), from, tmp, linked.source.st.st_mode));
  PELNAR_TRY(rename_file(tmp, to));
  return Carried::Copied;
}

void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal().compare(
             std::filesystem::path(b).lexically_normal()) == 0;
}

Result<Unit, IoError> create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(IoError::os_at(dir, ec.value()));
  return Unit{};
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace pelnar::families
