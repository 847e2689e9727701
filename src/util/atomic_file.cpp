#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/fs_ops.h"

namespace pelnar::util {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// write(2) the whole range, retrying on interruption and short writes.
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
  if (fs_ops::fsync(fd, path.c_str()) == 0) return Unit{};
  return Err(IoError::last_os_error_at(path));
}

// Makes a rename inside the directory of `path` durable: the new directory
// entry reaches stable storage only when the directory itself is synced.
Result<Unit, IoError> sync_parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0                ? std::string("/")
                                                      : path.substr(0, slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::last_os_error_at(dir));
  auto r = sync_fd(fd, dir);
  ::close(fd);
  return r;
}

}  // namespace

std::string unique_temp_name(const std::string& path) {
  uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return path + "." + std::to_string(static_cast<long long>(::getpid())) + "." +
         std::to_string(n) + ".tmp";
}

Result<AtomicFileWriter, IoError> AtomicFileWriter::create(std::string path,
                                                           size_t buffer_size, Sync sync) {
  AtomicFileWriter w;
  w.sync_ = sync;
  w.path_ = std::move(path);
  // A temporary left behind by a crashed process whose id has since been
  // reused can hold the name; take the next one instead.
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    w.temp_path_ = unique_temp_name(w.path_);
    do {
      fd = ::open(w.temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Err(IoError::last_os_error_at(w.path_));
  w.fd_ = fd;
  w.buffer_ = WriteBuffer(buffer_size == 0 ? 1 : buffer_size);
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      temp_path_(std::move(o.temp_path_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      buffered_(std::exchange(o.buffered_, 0)),
      sync_(o.sync_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    temp_path_ = std::move(o.temp_path_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    buffered_ = std::exchange(o.buffered_, 0);
    sync_ = o.sync_;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    fs_ops::unlink(temp_path_.c_str());
  }
}

// A failed write leaves the temporary file with a hole where the lost bytes
// belong, so the writer gives it up: a later commit must not publish it.
Result<Unit, IoError> AtomicFileWriter::flush_buffer() {
  if (buffered_ == 0) return Unit{};
  auto r = write_all(fd_, buffer_.data(), buffered_, path_);
  buffered_ = 0;
  if (!r) discard();
  return r;
}

Result<Unit, IoError> AtomicFileWriter::write(const void* data, size_t len) {
  if (fd_ < 0) return Err(IoError::other("write to a closed file"));
  if (len == 0) return Unit{};
  const auto* p = static_cast<const uint8_t*>(data);
  if (len >= buffer_.size()) {
    auto r = flush_buffer();
    if (!r) return r;
    r = write_all(fd_, p, len, path_);
    if (!r) discard();
    return r;
  }
  if (buffered_ + len > buffer_.size()) {
    auto r = flush_buffer();
    if (!r) return r;
  }
  std::memcpy(buffer_.data() + buffered_, p, len);
  buffered_ += len;
  return Unit{};
}

Result<Unit, IoError> AtomicFileWriter::commit() {
  if (fd_ < 0) return Err(IoError::other("write to a closed file"));
  auto r = flush_buffer();
  if (r && sync_ == Sync::Durable) r = sync_fd(fd_, temp_path_);
  // A staged file is synced with its tree before publication; its bytes
  // start for the disk now, so that sync finds little left to write.
  if (r && sync_ == Sync::Staging) fs_ops::start_writeback(fd_);
  if (!r) {
    discard();
    return r;
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    IoError e = IoError::last_os_error_at(path_);
    fs_ops::unlink(temp_path_.c_str());
    return Err(std::move(e));
  }
  if (fs_ops::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    IoError e = IoError::last_os_error_at(path_);
    fs_ops::unlink(temp_path_.c_str());
    return Err(std::move(e));
  }
  if (sync_ == Sync::Staging) return Unit{};
  return sync_parent_dir(path_);
}

Result<Unit, IoError> write_file_atomic(const std::string& path, std::span<const uint8_t> bytes,
                                        AtomicFileWriter::Sync sync) {
  auto w = AtomicFileWriter::create(path, 0, sync);
  if (!w) return Err(std::move(w).error());
  auto r = w->write(bytes);
  if (!r) return r;
  return w->commit();
}

}  // namespace pelnar::util
