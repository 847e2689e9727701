// IoError: the error value of file and storage operations. It is either the
// operating system's error (an errno, shown as the system's own text) or an
// error of a fixed kind with a fixed text built by the storage layer.
#pragma once

#include <string>

namespace pelnar {

// The operating system's own text for an errno ("No such file or
// directory"), without the code.
std::string os_error_text(int errno_value);

enum class IoKind : unsigned char {
  Os,           // an errno from the operating system
  InvalidData,  // input bytes that cannot be what they claim to be
  Other,        // any other failure with a fixed text
};

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;  // the errno for kind Os, 0 otherwise
  std::string msg;

  // The operating system's error for `errno_value`, e.g.
  // "No such file or directory (os error 2)".
  static IoError os(int errno_value);
  // The current errno as an error value.
  static IoError last_os_error();
  // The same, led by the path it is about: "<path>: No such file or
  // directory (os error 2)" (kind Os, the code kept).
  static IoError os_at(const std::string& path, int errno_value);
  static IoError last_os_error_at(const std::string& path);
  static IoError other(std::string text) { return {IoKind::Other, 0, std::move(text)}; }
  static IoError invalid_data(std::string text) {
    return {IoKind::InvalidData, 0, std::move(text)};
  }

  const std::string& message() const { return msg; }
  const std::string& text() const { return msg; }
};

}  // namespace pelnar
