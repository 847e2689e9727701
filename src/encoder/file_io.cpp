/*
 * Moves whole buffers between memory and files, turning each failure into a text for the caller.
 * The descriptor loops keep a running count, so a short transfer resumes where it stopped, and
 * they leave closing to the descriptor's owner.
 */
#include "encoder/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/index_file.h"
#include "util/io_error.h"

namespace pelnar::encoder::io {

Result<Unit, std::string> read_exact(int fd, uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::read(fd, out + done, len - done);
    if (r < 0) {
      // A signal arrived before any byte was transferred, so the same request is simply repeated.
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (r == 0) return Err(std::string("unexpected end of file"));
    done += static_cast<size_t>(r);
  }
  return Unit{};
}

Result<Unit, std::string> write_all(int fd, const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (w == 0) return Err(std::string("write returned zero bytes"));
    done += static_cast<size_t>(w);
  }
  return Unit{};
}

Result<std::vector<uint8_t>, std::string> read_file(const std::string& path, uint64_t max_bytes) {
  auto read = util::read_model_file(path, max_bytes);
  if (!read) {
    if (read.error().kind == IoKind::Other) return Err(std::string("file too large to read into memory"));
    return Err(util::error_reason(path, read.error()));
  }
  return std::move(read).value();
}

Result<Unit, std::string> write_file(const std::string& path, const uint8_t* data, size_t len) {
  // O_TRUNC discards the old contents at once, so a failed write leaves a partial file behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(os_error_text(errno));
  auto w = write_all(fd, data, len);
  if (!w.ok()) {
    ::close(fd);
    return Err(std::move(w).error());
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return Unit{};
}

}  // namespace pelnar::encoder::io
