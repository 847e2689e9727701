/*
 * Turns the text of an ignore file into an ordered list of compiled patterns and answers, for a
 * relative path, what the last applicable pattern says. IgnoreList::parse strips each line down to
 * its glob and a few flags, and matched walks the result backwards, so the order of lines in the
 * file is their order of precedence. Separately, the path of the user's global excludes file is
 * worked out from the environment and two git configuration files, which go through a small line
 * scanner that looks for a single key.
 */
#include "ingest/ignore.h"

#include <cctype>
#include <cstdlib>

#include "ingest/tree_file.h"

namespace pelnar::ingest {
namespace {

std::string_view trim_trailing_blanks(std::string_view line) {
  // Trailing spaces go unless the last one is escaped with "\".
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t bs = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
    // An odd run of backslashes escapes the space, while an even run is only escaped backslashes:
    // one backslash before the space keeps it, two let it go.
    if (bs % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

// Handles the "~/" form alone: with HOME=/home/u, "~/x" becomes "/home/u" + "/x". Anything else,
// "~name/x" included, and every value when HOME is unset, comes back unchanged.
std::string expand_home(std::string v) {
  if (v.size() >= 2 && v[0] == '~' && v[1] == '/') {
    if (const char* h = std::getenv("HOME")) return std::string(h) + v.substr(1);
  }
  return v;
}

// core.excludesFile of one config text, when set.
void scan_config(std::string_view text, std::optional<std::string>& out) {
  bool in_core = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) continue;
    line = line.substr(a);
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string name(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t b = name.find_first_not_of(" \t");
      size_t e = name.find_last_not_of(" \t");
      // The whole trimmed name must be "core": a header with a subsection, [core "x"], ends the
      // section like any other.
      in_core = b != std::string::npos && name.substr(b, e - b + 1) == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string_view v = line.substr(eq + 1);
    size_t vb = v.find_first_not_of(" \t");
    if (vb == std::string_view::npos) continue;
    v = v.substr(vb);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Overwrites what an earlier line, or an earlier file scanned into the same `out`, has set, so
    // the last non-empty value wins.
    if (!v.empty()) out = expand_home(std::string(v));
  }
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Glob::compile(pattern, pathname).matches(text);
}

IgnoreList IgnoreList::parse(std::string_view text) {
  IgnoreList list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The carriage return goes before the blanks are trimmed, since blanks in front of it would
    // not count as trailing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_blanks(line);
    if (line.empty()) continue;
    IgnorePattern pat;
    if (line[0] == '!') {
      pat.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Decided after the trailing "/" is gone and before the leading one goes: "build/" is matched
    // by name at any depth, "/build" against the whole relative path.
    pat.basename = line.find('/') == std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    pat.glob = std::string(line);
    pat.matcher = Glob::compile(pat.glob, !pat.basename);
    list.patterns_.push_back(std::move(pat));
  }
  return list;
}

std::optional<bool> IgnoreList::matched(std::string_view rel, bool is_dir) const {
  size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // From the last line to the first, so that the first hit decides: after "*.log" and "!keep.log",
  // the path "a/keep.log" meets the second line first and gives false.
  for (size_t i = patterns_.size(); i-- > 0;) {
    const IgnorePattern& p = patterns_[i];
    if (p.dir_only && !is_dir) continue;
    if (p.matcher.matches(p.basename ? base : rel)) return !p.negated;
  }
  return std::nullopt;
}

std::optional<std::string> global_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> xdg_dir;
  // An empty variable counts as unset, here and for HOME.
  if (xdg && *xdg) xdg_dir = std::string(xdg) + "/git";
  else if (home && *home) xdg_dir = std::string(home) + "/.config/git";
  std::optional<std::string> set;
  if (xdg_dir) {
    if (auto t = read_consulted_text(*xdg_dir + "/config")) scan_config(*t, set);
  }
  if (home && *home) {
    if (auto t = read_consulted_text(std::string(home) + "/.gitconfig")) scan_config(*t, set);
  }
  if (set) return set;
  if (xdg_dir) return *xdg_dir + "/ignore";
  return std::nullopt;
}

}  // namespace pelnar::ingest
