#include "util/io_error.h"

#include <cerrno>
#include <cstring>

namespace pelnar {

IoError IoError::os(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  std::string message = text ? text : "unknown error";
  message += " (os error " + std::to_string(errno_value) + ")";
  return {IoKind::Os, errno_value, std::move(message)};
}

IoError IoError::last_os_error() { return os(errno); }

}  // namespace pelnar
