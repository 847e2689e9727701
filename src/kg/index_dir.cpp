#include "kg/index_dir.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "util/unicode.h"
#include "util/utf8.h"

namespace pelnar::kg {

std::string resolve_index_dir(const std::string& index_dir) {
  std::ifstream in(index_dir + "/CURRENT", std::ios::binary);
  if (!in) return index_dir;
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !utf8::valid(raw)) return index_dir;
  std::string_view text = util::trim_white_space(raw);
  if (text.empty() || text.front() == '/') return index_dir;
  bool first = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view comp = text.substr(pos, slash - pos);
    if (comp == "..") return index_dir;
    if (first && comp == ".") return index_dir;
    if (!comp.empty()) first = false;
    pos = slash + 1;
  }
  std::string joined = index_dir + "/" + std::string(text);
  struct stat st;
  if (::stat(joined.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return index_dir;
  return joined;
}

PinnedGeneration resolve_and_pin(const std::string& index_dir) {
  PinnedGeneration out;
  for (int attempt = 0; attempt < 8; ++attempt) {
    out.dir = resolve_index_dir(index_dir);
    bool gone = false;
    out.pin = util::pin_generation(out.dir, &gone);
    if (out.pin || !gone) break;
  }
  return out;
}

}  // namespace pelnar::kg
