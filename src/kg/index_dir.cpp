/*
 * Finds the directory that holds an index's live data by parsing its small CURRENT file and
 * checking on disk what the text names. read_current sorts the outcome into one of four states;
 * resolve_index_dir and resolve_and_pin build on it and fall back to the index directory itself
 * for every state but Names. resolve_and_pin also locks the result, reading CURRENT again when the
 * generation vanished in between. The complaints about damage and links are worded here too, each
 * naming the path at fault.
 */
#include "kg/index_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/dir_lock.h"
#include "util/index_file.h"
#include "util/index_tree.h"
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
  // A NUL is refused up front because the name later goes through c_str(), where lstat would see a
  // path cut short at it.
  if (raw.find('\0') != std::string_view::npos || !utf8::valid(raw)) return {};
  std::string_view text = util::trim_white_space(raw);
  if (text.empty() || text.front() == '/') return {};
  std::vector<std::string_view> parts;
  bool first = true;
  size_t pos = 0;
  // `<=` lets a trailing slash yield one last empty component, which is skipped: "gen//7f/" splits
  // into "gen", "", "7f", "" and keeps "gen" and "7f".
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view comp = text.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp == "..") return {};
    // `first` stays true until a component is kept, so "./gen/7f" is refused while "gen/./7f"
    // passes.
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
    // The default state is Missing, so only these two codes count as absence; other errors end as
    // Linked or Damaged.
    if (e.kind == IoKind::Os && (e.os_code == ENOENT || e.os_code == ENOTDIR)) return {};
    // A folder above CURRENT that is a link (a generation asked for itself
    // below a linked "gen"): nothing is read through it.
    if (auto folder = util::linked_folder(path, e)) {
      CurrentFile linked;
      linked.state = CurrentFile::State::Linked;
      linked.link = std::move(*folder);
      return linked;
    }
    return damaged(util::error_reason(path, e));
  }
  // Noted before the text is judged, so a directory whose CURRENT reads but names nothing usable
  // is noted as well.
  util::note_index_dir(index_dir);
  const std::string& raw = read.value();
  const std::string name = generation_name(raw);
  if (name.empty()) return damaged("holds no generation name (gen/<id>)");
  CurrentFile out;
  out.generation = index_dir + "/gen/" + name;
  // "gen" and the generation are looked at themselves, not through a link.
  for (const std::string& p : {index_dir + "/gen", out.generation}) {
    // A failed lstat is passed over here; a generation that does not exist is caught by the
    // directory check below. "gen" comes first, so the outer link is the one reported.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      out.state = CurrentFile::State::Linked;
      out.link = p;
      return out;
    }
  }
  struct stat gst {};
  if (::lstat(out.generation.c_str(), &gst) != 0 || !S_ISDIR(gst.st_mode))
    return damaged("names gen/" + name + ", which is no generation directory");
  out.state = CurrentFile::State::Names;
  return out;
}

std::string damaged_current_text(const std::string& index_dir, const std::string& reason) {
  return index_dir + "/CURRENT: " + reason +
         ": the index's CURRENT is damaged \u2014 build the index again to repair it";
}

std::string link_inside_text(const std::string& link) {
  const std::string lead = link + ": is a symbolic link; the index reads and writes only inside its own directory, "
                                  "never through a link \u2014 ";
  // A trailing slash leaves an empty filename, so "idx/gen/" is cut to "idx/gen" first; otherwise
  // the "gen" case below would be missed.
  std::filesystem::path p = std::filesystem::path(link).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename() == "gen") return lead + "put the folder itself in its place, or build into another directory";
  return lead + "build the index again to repair it";
}

std::optional<std::string> generation_link(const std::string& gen) {
  if (!util::is_generation_member(gen)) return std::nullopt;
  // A generation asked for itself: its index directory is noted too, so
  // that "gen" is walked as well.
  const std::filesystem::path g = std::filesystem::path(gen).lexically_normal();
  // Two levels up from the generation: "idx/gen/7f" and "idx/gen/7f/" both give "idx".
  const std::string index_dir = (g.has_filename() ? g : g.parent_path()).parent_path().parent_path().string();
  util::note_index_dir(index_dir);
  auto found = util::tree_damage(gen, util::TreeCheck::Links);
  if (!found) return std::nullopt;
  return link_inside_text(found->path);
}

std::string resolve_index_dir(const std::string& index_dir) {
  CurrentFile c = read_current(index_dir);
  return c.state == CurrentFile::State::Names ? std::move(c.generation) : index_dir;
}

PinnedGeneration resolve_and_pin(const std::string& index_dir) {
  PinnedGeneration out;
  // Only a failed pin with `gone` set is tried again; a null pin for another reason ends the loop
  // at once. After eight tries the last reading is returned with a null pin, so callers must
  // expect one.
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
