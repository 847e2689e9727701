/*
 * Builds IoError values from errno codes: the system's text, then the code, with the path in front
 * in the _at forms.
 */
#include "util/io_error.h"

#include <cerrno>
#include <cstring>

namespace pelnar {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return text ? text : "unknown error";
}

IoError IoError::os(int errno_value) {
  std::string message = os_error_text(errno_value);
  message += " (os error " + std::to_string(errno_value) + ")";
  return {IoKind::Os, errno_value, std::move(message)};
}

IoError IoError::last_os_error() { return os(errno); }

IoError IoError::os_at(const std::string& path, int errno_value) {
  IoError e = os(errno_value);
  e.msg = path + ": " + e.msg;
  return e;
}

// errno is read while the arguments are evaluated, before os_at builds strings whose allocations
// could change it.
IoError IoError::last_os_error_at(const std::string& path) { return os_at(path, errno); }

}  // namespace pelnar
