// A file descriptor with one owner at a time, closed when its owner goes.
// The close's result is not looked at: a caller whose close can fail in a
// way it must report (a file it wrote) takes the descriptor back with
// release() and closes it itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace pelnar::util {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes `fd` (a negative value holds nothing).
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  // The descriptor, still owned here; negative when none is held.
  int get() const { return fd_; }
  // Hands the descriptor over unclosed and holds nothing afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace pelnar::util
