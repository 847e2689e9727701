/*
 * Writes a new file through an in-memory block and reads a finished file back by offset. Small
 * writes gather in the block and go to the descriptor when the next one does not fit; large ones
 * flush the block first and then bypass it, so bytes reach the file in call order. A descriptor of
 * -1 marks an object that was closed or moved from. The destructors close an open descriptor but
 * flush nothing, so close or finish must succeed before the data counts as written.
 */
#include "ingest/pack/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fs_ops.h"

namespace pelnar::ingest::pack {

Result<BufferedFile, IoError> BufferedFile::create(const std::string& path, size_t buffer) {
  // A size of 0 becomes 1 because the other overload replaces an empty block with one of kBuffer
  // bytes.
  return create(path, util::WriteBuffer(buffer == 0 ? 1 : buffer));
}

Result<BufferedFile, IoError> BufferedFile::create(const std::string& path, util::WriteBuffer buffer) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  BufferedFile f;
  f.fd_ = fd;
  f.path_ = path;
  f.buf_ = buffer.size() != 0 ? std::move(buffer) : util::WriteBuffer(kBuffer);
  return f;
}

BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), used_(o.used_), path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.used_ = 0;
}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    used_ = o.used_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
    o.used_ = 0;
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Unit, IoError> BufferedFile::write_fd(const uint8_t* p, size_t len) {
  if (fd_ < 0) return Err(IoError::other("write to a closed file"));
  // One write may accept only part of the bytes, so p and len advance by what was taken until
  // nothing is left.
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path_));
    }
    if (n == 0) return Err(IoError::other(path_ + ": failed to write whole buffer"));
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Unit{};
}

Result<Unit, IoError> BufferedFile::write_all(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // With a block of 10 bytes and 6 used, 4 more just fit; 5 more flush the 6 and then start the
  // block anew; 10 or more flush and go straight to the descriptor.
  if (used_ + len <= buf_.size()) {
    if (len) std::memcpy(buf_.data() + used_, p, len);
    used_ += len;
    return Unit{};
  }
  PELNAR_TRY(flush());
  if (len >= buf_.size()) return write_fd(p, len);
  std::memcpy(buf_.data(), p, len);
  used_ = len;
  return Unit{};
}

Result<Unit, IoError> BufferedFile::flush() {
  if (used_ == 0) return Unit{};
  size_t n = used_;
  // Cleared before the write, so a flush that failed part way is not repeated by a later close,
  // which would write the same bytes twice.
  used_ = 0;
  return write_fd(buf_.data(), n);
}

Result<Unit, IoError> BufferedFile::close() {
  PELNAR_TRY(flush());
  if (fd_ < 0) return Unit{};
  int fd = fd_;
  // Cleared first so that the destructor cannot close the same number again, which another open
  // may have been given by then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Err(IoError::last_os_error_at(path_));
  return Unit{};
}

Result<Unit, IoError> BufferedFile::finish() {
  PELNAR_TRY(flush());
  // Placed after the flush, so the block's last bytes are in the file, and before close gives up
  // the descriptor.
  if (fd_ >= 0) util::fs_ops::start_writeback(fd_);
  return close();
}

Result<SpoolReader, IoError> SpoolReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before the close, which may overwrite errno.
    IoError e = IoError::last_os_error_at(path);
    ::close(fd);
    return Err(std::move(e));
  }
  return SpoolReader(fd, static_cast<uint64_t>(st.st_size), path);
}

SpoolReader::SpoolReader(SpoolReader&& o) noexcept
    : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

SpoolReader::~SpoolReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::span<const uint8_t>, IoError> SpoolReader::read(uint64_t offset, uint32_t len,
                                                            std::vector<uint8_t>& buf) const {
  // Compared by subtraction because offset + len could wrap. With a size of 100 and offset 90, a
  // length of 10 passes and 11 fails.
  if (offset > size_ || len > size_ - offset) return Err(IoError::other(path_ + ": appended pack entry out of bounds"));
  buf.resize(len);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd_, buf.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path_));
    }
    if (n == 0) return Err(IoError::other(path_ + ": pack spool ended early"));
    done += static_cast<size_t>(n);
  }
  return std::span<const uint8_t>(buf.data(), len);
}

}  // namespace pelnar::ingest::pack
