#include "kg/index_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/index_file.h"
#include "util/io_error.h"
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
  auto read = util::read_index_text(path, kCurrentMaxBytes);
  if (!read) {
    const IoError& e = read.error();
    if (e.kind == IoKind::Os && (e.os_code == ENOENT || e.os_code == ENOTDIR)) return {};
    return damaged(util::error_reason(path, e));
  }
  const std::string& raw = read.value();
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
