/*
 * Opens index folders one component at a time, each relative to the descriptor of the folder
 * above, so that a link below a noted directory fails the open. note_index_dir fills a list
 * guarded by a mutex; open_parent_dir and open_index_folder ask below_noted whether a path falls
 * under an entry, go through open_below if so, and otherwise open by path. A directory must
 * therefore be noted before the folders below it get this check. tree_damage starts from
 * open_index_folder and passes the descriptor to the recursive walk.
 */
#include "util/index_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/index_file.h"

namespace pelnar::util {

namespace {

constexpr size_t kNotedDirs = 64;
constexpr int kTreeDepth = 8;

// A path split into its components, "." and empty ones dropped.
struct Split {
  bool absolute = false;
  std::vector<std::string> parts;
};

Split split(std::string_view path) {
  Split s;
  s.absolute = !path.empty() && path.front() == '/';
  size_t pos = 0;
  // With <= an empty path takes one round and yields no parts; "/x/./y/" gives absolute with {x,
  // y}. ".." is kept, as the text alone cannot tell where it leads past a link.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(pos, slash - pos);
    if (!c.empty() && c != ".") s.parts.emplace_back(c);
    pos = slash + 1;
  }
  return s;
}

struct Noted {
  std::string text;
  Split split;
};

std::mutex g_noted_mu;
// Latest noted first. `text` is what gets opened, `split` what gets compared.
std::deque<Noted> g_noted;

// The noted index directory `path` lies below (the outermost when several
// hold it), and the components below it; none when it lies below none or
// climbs out of it ("..").
std::optional<std::pair<std::string, std::vector<std::string>>> below_noted(const std::string& path) {
  const Split p = split(path);
  std::lock_guard lock(g_noted_mu);
  const Noted* best = nullptr;
  for (const Noted& n : g_noted) {
    const std::vector<std::string>& dir = n.split.parts;
    // A noted directory is not below itself, so the rest returned holds at least one component;
    // open_parent_dir relies on that for parts.back() and size() - 1.
    if (n.split.absolute != p.absolute || dir.size() >= p.parts.size()) continue;
    if (!std::equal(dir.begin(), dir.end(), p.parts.begin())) continue;
    // With /a and /a/b/c noted, /a/b/c/d yields /a and {b, c, d}, so b and c are checked for links
    // too.
    if (!best || dir.size() < best->split.parts.size()) best = &n;
  }
  if (!best) return std::nullopt;
  std::vector<std::string> rest(p.parts.begin() + static_cast<ptrdiff_t>(best->split.parts.size()), p.parts.end());
  for (const std::string& c : rest)
    if (c == "..") return std::nullopt;
  return std::make_pair(best->text, std::move(rest));
}

int open_retry(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The error for a folder `name` of `dirfd` (at `path`) that would not open
// as one: a link named as such, else the system's error `err`.
IoError folder_error(int dirfd, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  // The errno alone does not tell a link from a plain file: under O_DIRECTORY either may give
  // ENOTDIR. `err` comes in as a value because this call can overwrite errno.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return IoError::invalid_data(path + ": " + std::string(file_kind_text(st.st_mode)));
  return IoError::os(err);
}

// `path` without trailing separators ("/" stays).
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Opens the noted directory `dir`, then the first `count` folders of
// `parts` one below the other, each relative to the one above it and never
// through a link: the last opened with `flags`, the others O_PATH.
Result<OwnedFd, IoError> open_below(const std::string& dir, const std::vector<std::string>& parts, size_t count,
                                    int flags) {
  // No O_NOFOLLOW here: links in the noted directory's own path are followed. With count 0 this is
  // the last folder opened, so it takes `flags`. O_PATH asks no read permission of the folders
  // passed through.
  const int root = open_retry(AT_FDCWD, dir.c_str(), (count == 0 ? flags : O_PATH) | O_DIRECTORY);
  if (root < 0) return Err(IoError::last_os_error());
  OwnedFd fd(root);
  std::string at = dir;
  for (size_t i = 0; i < count; ++i) {
    at += "/" + parts[i];
    const int step = i + 1 == count ? flags : O_PATH;
    const int next = open_retry(fd.get(), parts[i].c_str(), step | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) return Err(folder_error(fd.get(), parts[i], at, errno));
    fd.reset(next);
  }
  return fd;
}

}  // namespace

void note_index_dir(const std::string& dir) {
  Split parts = split(dir);
  if (parts.parts.empty()) return;  // "/" or "." hold everything: never noted
  std::lock_guard lock(g_noted_mu);
  for (auto it = g_noted.begin(); it != g_noted.end(); ++it) {
    // Components are compared, so "./idx/" finds "idx", while a relative and an absolute path to
    // one folder stay two entries. A match moves to the front, keeping its first spelling, so that
    // pop_back drops the one noted longest ago.
    if (it->split.absolute == parts.absolute && it->split.parts == parts.parts) {
      if (it != g_noted.begin()) {
        Noted again = std::move(*it);
        g_noted.erase(it);
        g_noted.push_front(std::move(again));
      }
      return;
    }
  }
  g_noted.push_front({std::string(trimmed(dir)), std::move(parts)});
  if (g_noted.size() > kNotedDirs) g_noted.pop_back();
}

Result<ParentDir, IoError> open_parent_dir(const std::string& path) {
  const std::string_view p = trimmed(path);
  ParentDir out;
  if (auto below = below_noted(std::string(p))) {
    const auto& [dir, parts] = *below;
    out.name = parts.back();
    PELNAR_TRY_ASSIGN(out.fd, open_below(dir, parts, parts.size() - 1, O_PATH));
    return out;
  }
  const size_t slash = p.rfind('/');
  // "a/b/f" gives "a/b" and "f", "f" gives "." and "f", "/f" gives "/" and "f"; "/" gives "/" and
  // an empty name.
  const std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
  out.name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  const int fd = open_retry(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return Err(IoError::last_os_error());
  out.fd.reset(fd);
  return out;
}

std::optional<std::string> linked_folder(const std::string& path, const IoError& error) {
  constexpr std::string_view kLink = ": is a symbolic link";
  const std::string& text = error.text();
  // Depends on the exact wording folder_error puts in the message. For path "idx/gen/3", "idx/gen:
  // is a symbolic link" yields "idx/gen"; the same text led by "idx/gen/3" yields none.
  if (error.kind != IoKind::InvalidData || !text.ends_with(kLink) || text.starts_with(path + ": ")) return std::nullopt;
  return text.substr(0, text.size() - kLink.size());
}

Result<OwnedFd, IoError> open_index_folder(const std::string& path) {
  const std::string_view p = trimmed(path);
  if (auto below = below_noted(std::string(p))) {
    const auto& [dir, parts] = *below;
    return open_below(dir, parts, parts.size(), O_RDONLY);
  }
  PELNAR_TRY_ASSIGN(ParentDir parent, open_parent_dir(std::string(p)));
  // These have no name of their own to open below the parent (openat refuses an empty one), so the
  // whole path is opened instead.
  if (parent.name.empty() || parent.name == "." || parent.name == "..") {
    const int fd = open_retry(AT_FDCWD, std::string(p).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Err(IoError::last_os_error());
    return OwnedFd(fd);
  }
  const int fd = open_retry(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return Err(folder_error(parent.fd.get(), parent.name, std::string(p), errno));
  return OwnedFd(fd);
}

namespace {

// Walks the folder `fd` (at `at`) as tree_damage says.
std::optional<TreeDamage> walk(OwnedFd fd, const std::string& at, TreeCheck check, int depth) {
  const bool reads = check == TreeCheck::LinksAndReads;
  // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate leaves
  // `fd` usable for the subfolders.
  const int listed = ::dup(fd.get());
  if (listed < 0) return reads ? std::optional(TreeDamage{at, os_error_text(errno)}) : std::nullopt;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    const int err = errno;
    ::close(listed);
    return reads ? std::optional(TreeDamage{at, os_error_text(err)}) : std::nullopt;
  }
  std::vector<std::string> folders;
  std::optional<TreeDamage> found;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && reads) found = TreeDamage{at, os_error_text(errno)};
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = at + "/" + std::string(name);
    unsigned char type = e->d_type;
    mode_t mode = 0;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      mode = st.st_mode;
      // DT_FIFO stands for every remaining kind here; the branch for irregular entries asks for
      // the mode again to name the real one.
      type = S_ISLNK(mode) ? DT_LNK : S_ISDIR(mode) ? DT_DIR : S_ISREG(mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) {
      found = TreeDamage{path, "is a symbolic link"};
      break;
    }
    if (type == DT_DIR) {
      folders.emplace_back(name);
      continue;
    }
    if (!reads) continue;
    if (type != DT_REG) {
      struct stat st {};
      if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) continue;
      found = TreeDamage{path, std::string(file_kind_text(st.st_mode))};
      break;
    }
    // Opened only to learn whether it can be; no byte is read. O_NONBLOCK keeps the open from
    // waiting should the entry have become a FIFO since it was listed.
    const int file = open_retry(fd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      found = TreeDamage{path, os_error_text(errno)};
      break;
    }
    ::close(file);
  }
  ::closedir(d);
  if (found) return found;
  // The starting folder is depth 0, so folders at depth 7 are the last listed; their subfolders
  // are not opened.
  if (depth + 1 >= kTreeDepth) return std::nullopt;
  for (const std::string& name : folders) {
    const std::string path = at + "/" + name;
    // The entry was a folder when listed but may have been replaced by a link since, hence
    // O_NOFOLLOW and the second look on failure. Other failures count only when reads are checked.
    const int sub = open_retry(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub < 0) {
      const int err = errno;
      if (err == ENOENT) continue;
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return TreeDamage{path, "is a symbolic link"};
      if (reads) return TreeDamage{path, os_error_text(err)};
      continue;
    }
    if (auto d2 = walk(OwnedFd(sub), path, check, depth + 1)) return d2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TreeDamage> tree_damage(const std::string& dir, TreeCheck check) {
  const std::string at(trimmed(dir));
  auto opened = open_index_folder(at);
  if (!opened) {
    const IoError& e = opened.error();
    // A link on the way is damage under either check. Splitting at the last ": " keeps a path that
    // itself contains one whole: "a: b/gen: is a symbolic link" gives "a: b/gen".
    if (e.kind != IoKind::Os) {
      // "<folder>: is a symbolic link", the folder being `dir` or above it
      const size_t colon = e.text().rfind(": ");
      return TreeDamage{e.text().substr(0, colon), e.text().substr(colon + 2)};
    }
    if (e.os_code == ENOENT || check == TreeCheck::Links) return std::nullopt;
    return TreeDamage{at, os_error_text(e.os_code)};
  }
  return walk(std::move(opened).value(), at, check, 0);
}

}  // namespace pelnar::util
