#include "util/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelnar::util {

namespace {

// What a link leads to, as its errors say it.
std::string link_to_text(mode_t mode) {
  if (S_ISDIR(mode)) return "is a symbolic link to a directory";
  if (S_ISFIFO(mode)) return "is a symbolic link to a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a symbolic link to a device";
  if (S_ISSOCK(mode)) return "is a symbolic link to a socket";
  return "is a symbolic link to something that is not a regular file";
}

}  // namespace

Result<IndexFile, IoError> open_model_file(const std::string& path, uint64_t max_bytes) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return Err(IoError::last_os_error());
  if (!S_ISLNK(named.st_mode)) return open_index_file(path, max_bytes);
  // What the link leads to is looked at before it is opened, so a FIFO or
  // a device behind it is never opened; the open itself does not wait.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0)
    return Err(IoError::invalid_data(path + ": is a symbolic link to nothing (" + os_error_text(errno) + ")"));
  if (!S_ISREG(target.st_mode)) return Err(IoError::invalid_data(path + ": " + link_to_text(target.st_mode)));
  IndexFile f;
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Err(IoError::last_os_error());
  f.fd.reset(raw);
  if (::fstat(f.fd.get(), &f.st) != 0) return Err(IoError::last_os_error());
  if (!S_ISREG(f.st.st_mode)) return Err(IoError::invalid_data(path + ": " + link_to_text(f.st.st_mode)));
  if (f.st.st_dev != target.st_dev || f.st.st_ino != target.st_ino)
    return Err(IoError::invalid_data(path + ": changed while it was opened"));
  if (f.st.st_size < 0 || static_cast<uint64_t>(f.st.st_size) > max_bytes)
    return Err(IoError::invalid_data(path + ": is larger than " + std::to_string(max_bytes) + " bytes"));
  return f;
}

Result<std::vector<uint8_t>, IoError> read_model_file(const std::string& path, uint64_t max_bytes) {
  PELNAR_TRY_ASSIGN(IndexFile f, open_model_file(path, max_bytes));
  return read_opened(f, path);
}

}  // namespace pelnar::util
