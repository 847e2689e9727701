#include "kg/index_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/owned_fd.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace pelnar::kg {

namespace {

CurrentFile damaged(std::string reason) {
  CurrentFile c;
  c.state = CurrentFile::State::Damaged;
  c.reason = std::move(reason);
  return c;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISLNK(mode)) return "is a symbolic link";
  return "is not a regular file";
}

// The generation name of CURRENT's text, or "" when the text names no
// "gen/<id>".
std::string generation_name(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos || !utf8::valid(raw)) return {};
  std::string_view text = util::trim_white_space(raw);
  if (text.empty() || text.front() == '/') return {};
  std::vector<std::string_view> parts;
  bool first = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view comp = text.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp == "..") return {};
    if (first && comp == ".") return {};
    if (comp.empty() || comp == ".") continue;
    first = false;
    parts.push_back(comp);
  }
  if (parts.size() != 2 || parts[0] != "gen" || parts[1].front() == '.') return {};
  return std::string(parts[1]);
}

}  // namespace

CurrentFile read_current(const std::string& index_dir) {
  const std::string path = index_dir + "/CURRENT";
  util::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return damaged(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return damaged("is a symbolic link");
    if (!S_ISREG(st.st_mode)) return damaged(kind_of(st.st_mode));
    return damaged(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return damaged(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return damaged(kind_of(st.st_mode));
  if (st.st_size > static_cast<off_t>(kCurrentMaxBytes))
    return damaged("is larger than " + std::to_string(kCurrentMaxBytes) + " bytes");
  std::string raw(kCurrentMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::read(fd.get(), raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return damaged(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kCurrentMaxBytes) return damaged("is larger than " + std::to_string(kCurrentMaxBytes) + " bytes");
  raw.resize(got);
  const std::string name = generation_name(raw);
  if (name.empty()) return damaged("holds no generation name (gen/<id>)");
  CurrentFile out;
  out.generation = index_dir + "/gen/" + name;
  struct stat gst {};
  if (::stat(out.generation.c_str(), &gst) != 0 || !S_ISDIR(gst.st_mode))
    return damaged("names gen/" + name + ", which is no generation directory");
  out.state = CurrentFile::State::Names;
  return out;
}

std::string damaged_current_text(const std::string& index_dir, const std::string& reason) {
  return index_dir + "/CURRENT: " + reason +
         ": the index's CURRENT is damaged \u2014 build the index again to repair it";
}

std::string resolve_index_dir(const std::string& index_dir) {
  CurrentFile c = read_current(index_dir);
  return c.state == CurrentFile::State::Names ? std::move(c.generation) : index_dir;
}

PinnedGeneration resolve_and_pin(const std::string& index_dir) {
  PinnedGeneration out;
  for (int attempt = 0; attempt < 8; ++attempt) {
    out.current = read_current(index_dir);
    out.dir = out.current.state == CurrentFile::State::Names ? out.current.generation : index_dir;
    bool gone = false;
    out.pin = util::pin_generation(out.dir, &gone);
    if (out.pin || !gone) break;
  }
  return out;
}

}  // namespace pelnar::kg
