#include "ingest/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/ignore.h"
#include "ingest/manifest.h"
#include "ingest/tree_file.h"
#include "util/out_of_memory.h"

namespace pelnar::ingest {
namespace {

// How the phase is named when memory runs out in it.
constexpr std::string_view kWalkPhase = "scan (directory walk)";

// Ignore rules brought in at one directory (or above the root), in a chain
// towards the root. Kinds rank: ".ignore" over ".gitignore" over the
// repository's exclude file over the global excludes; within a kind the
// deepest file with a matching line decides.
enum class LayerKind : unsigned char { Ignore, Git, Exclude, Global };

struct Layer {
  std::shared_ptr<const Layer> parent;
  LayerKind kind;
  std::shared_ptr<const IgnoreList> list;
  std::string add;   // the path relative to the layer is add + rel.substr(strip)
  size_t strip = 0;
};

using LayerPtr = std::shared_ptr<const Layer>;

LayerPtr push_layer(LayerPtr parent, LayerKind kind, std::shared_ptr<const IgnoreList> list,
                    std::string add, size_t strip) {
  if (!list || list->empty()) return parent;
  auto l = std::make_shared<Layer>();
  l->parent = std::move(parent);
  l->kind = kind;
  l->list = std::move(list);
  l->add = std::move(add);
  l->strip = strip;
  return l;
}

bool is_ignored(const Layer* top, std::string_view rel, bool is_dir) {
  if (!top) return false;
  std::string buf;
  for (LayerKind kind : {LayerKind::Ignore, LayerKind::Git, LayerKind::Exclude, LayerKind::Global}) {
    for (const Layer* l = top; l; l = l->parent.get()) {
      if (l->kind != kind) continue;
      std::string_view r = rel.substr(std::min(l->strip, rel.size()));
      if (!l->add.empty()) {
        buf.assign(l->add);
        buf.append(r);
        r = buf;
      }
      if (auto m = l->list->matched(r, is_dir)) return *m;
    }
  }
  return false;
}

std::shared_ptr<const IgnoreList> parse_shared(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::make_shared<IgnoreList>(IgnoreList::parse(*text));
}

// An ignore file the walk skipped: its path as shown, and why.
using Skipped = std::pair<std::string, std::string>;

// The patterns of one ignore file, `name` relative to `dir_fd` (or a path
// with AT_FDCWD), shown as `shown`; a file skipped is added to `skipped`.
std::shared_ptr<const IgnoreList> load_ignore_file(int dir_fd, const std::string& name, const std::string& shown,
                                                   ConsultedLinks links, std::vector<Skipped>& skipped) {
  ConsultedFile f = read_consulted_file(dir_fd, name, links);
  if (f.skipped) skipped.emplace_back(shown, std::move(*f.skipped));
  return parse_shared(f.text);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The exclude file of the repository whose ".git" lies in `dir`.
std::optional<std::string> repo_exclude_path(const std::string& dir) {
  std::string dot_git = join(dir, ".git");
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string git_dir = dot_git;
  if (!S_ISDIR(st.st_mode)) {
    auto text = read_consulted_text(dot_git);
    if (!text) return std::nullopt;
    std::string_view t = *text;
    if (t.substr(0, 7) != "gitdir:") return std::nullopt;
    t.remove_prefix(7);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    git_dir = t.front() == '/' ? std::string(t) : join(dir, t);
    auto common = read_consulted_text(join(git_dir, "commondir"));
    if (common) {
      std::string_view c = *common;
      while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
      if (!c.empty()) git_dir = c.front() == '/' ? std::string(c) : join(git_dir, c);
    }
  }
  return join(join(git_dir, "info"), "exclude");
}

std::function<void(const std::string&)>& listed_entry_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&)>& opening_dir_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

struct Job {
  std::string path;  // as shown: root joined with the path below it
  std::string rel;   // relative to the root, "" for the root
  LayerPtr layers;
  bool in_repo = false;
  // The directory its parent listed (device, inode); unknown for the root.
  bool known = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// What a path that should be a directory is now, as a left-out folder's
// reason; none when it is gone or is a plain file (nothing of it was
// listed, nothing is lost).
std::optional<std::string> not_a_directory_now(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return changed_reason("now a symbolic link");
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return changed_reason("now not a directory");
}

class Walk {
 public:
  // `skipped`: the ignore files skipped before the walk, handed to the
  // first visitor made.
  Walk(std::shared_ptr<const IgnoreList> global, std::vector<Skipped> skipped)
      : global_(std::move(global)), early_skipped_(std::move(skipped)) {}

  void push(Job job) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(job));
      ++active_;
    }
    cv_.notify_one();
  }

  void quit() {
    quit_.store(true, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  bool quitting() const { return quit_.load(std::memory_order_relaxed); }

  void run_thread(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor,
                  const std::function<void(IoError)>& on_panic) {
    std::unique_ptr<WalkVisitor> visitor;
    try {
      visitor = make_visitor();
    } catch (const std::exception& e) {
      on_panic(IoError::other(util::failure_text(kWalkPhase, std::string("directory walk thread failed: ") + e.what())));
      quit();
    } catch (...) {
      on_panic(IoError::other("directory walk thread failed"));
      quit();
    }
    if (visitor) {
      std::vector<Skipped> early;
      {
        std::lock_guard lk(mu_);
        early.swap(early_skipped_);
      }
      for (auto& [path, why] : early) {
        if (visitor->ignore_file_skipped(path, std::move(why)) == WalkState::Quit) quit();
      }
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || active_ == 0 || quitting(); });
        if (quitting() || queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (visitor) {
        try {
          process(job, *visitor);
        } catch (const std::exception& e) {
          report_panic(*visitor, on_panic, util::failure_text(kWalkPhase, std::string("directory walk thread failed: ") + e.what()));
        } catch (...) {
          report_panic(*visitor, on_panic, "directory walk thread failed: unknown exception");
        }
      }
      {
        std::lock_guard lk(mu_);
        if (--active_ == 0) cv_.notify_all();
      }
    }
    try {
      visitor.reset();  // the visitor's own end-of-walk work
    } catch (...) {
      on_panic(IoError::other("directory walk visitor failed at its end"));
    }
  }

 private:
  void report_panic(WalkVisitor& v, const std::function<void(IoError)>& on_panic, const std::string& what) {
    IoError e = IoError::other(what);
    try {
      v.error(e);
    } catch (...) {
      on_panic(e);
    }
    quit();
  }

  void fail(WalkVisitor& v, IoError e) {
    v.error(std::move(e));
    quit();
  }

  void leave_out(WalkVisitor& visitor, const std::string& path, std::string why) {
    if (visitor.left_out(path, std::move(why)) == WalkState::Quit) quit();
  }

  void process(const Job& job, WalkVisitor& visitor) {
    // The root is the caller's; a directory below it is taken only as its
    // parent listed it: never through a link, never waiting on what was
    // put in its place.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (job.rel.empty() ? 0 : O_NOFOLLOW | O_NONBLOCK);
    if (!job.rel.empty() && opening_dir_hook()) opening_dir_hook()(job.path);
    int fd;
    do {
      fd = ::open(job.path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      if (!job.rel.empty()) {
        // A directory below the root removed (or replaced by a file) since
        // its parent was listed holds nothing to walk any more; one that
        // cannot be read, or is a link now, is left out and named.
        if (err == ENOENT) return;
        if (err == ELOOP || err == ENOTDIR) {
          if (auto why = not_a_directory_now(job.path)) leave_out(visitor, job.path, std::move(*why));
          return;
        }
        if (err == EACCES || err == EPERM) return leave_out(visitor, job.path, read_failure_reason(err));
      }
      errno = err;
      IoError e = IoError::last_os_error();
      return fail(visitor, IoError{e.kind, e.os_code, job.path + ": " + e.message()});
    }
    if (job.known) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != job.dev ||
          static_cast<uint64_t>(st.st_ino) != job.ino) {
        ::close(fd);
        return leave_out(visitor, job.path, changed_reason("replaced by another directory"));
      }
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      IoError e = IoError::last_os_error();
      ::close(fd);
      return fail(visitor, IoError{e.kind, e.os_code, job.path + ": " + e.message()});
    }
    // Closed on every way out, a visitor's exception included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir_guard(dir, ::closedir);
    struct Raw {
      std::string name;
      unsigned char type;
    };
    std::vector<Raw> raws;
    bool has_git = false, has_ignore = false, has_gitignore = false;
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) {
          IoError e = IoError::last_os_error();
          return fail(visitor, IoError{e.kind, e.os_code, job.path + ": " + e.message()});
        }
        break;
      }
      std::string_view name = d->d_name;
      if (name.empty() || name[0] == '.') {
        if (name == ".git") has_git = true;
        else if (name == ".ignore") has_ignore = true;
        else if (name == ".gitignore") has_gitignore = true;
        continue;
      }
      raws.push_back({std::string(name), d->d_type});
    }
    const int dfd = ::dirfd(dir);
    LayerPtr layers = job.layers;
    const bool in_repo = job.in_repo || has_git;
    const size_t strip = job.rel.empty() ? 0 : job.rel.size() + 1;
    // An ignore file that cannot be read as one is skipped and named; the
    // walk goes on without its patterns.
    std::vector<Skipped> skipped;
    auto load = [&](const char* name) {
      return load_ignore_file(dfd, name, join(job.path, name), ConsultedLinks::NotFollowed, skipped);
    };
    if (has_git) {
      layers = push_layer(layers, LayerKind::Global, global_, "", strip);
      if (auto ex = repo_exclude_path(job.path)) {
        layers = push_layer(layers, LayerKind::Exclude,
                            load_ignore_file(AT_FDCWD, *ex, *ex, ConsultedLinks::Followed, skipped), "", strip);
      }
    }
    if (has_gitignore && in_repo) layers = push_layer(layers, LayerKind::Git, load(".gitignore"), "", strip);
    if (has_ignore) layers = push_layer(layers, LayerKind::Ignore, load(".ignore"), "", strip);
    for (auto& [path, why] : skipped) {
      if (visitor.ignore_file_skipped(path, std::move(why)) == WalkState::Quit) return quit();
    }

    std::string rel;
    for (const Raw& r : raws) {
      if (quitting()) break;
      if (listed_entry_hook()) listed_entry_hook()(join(job.path, r.name));
      EntryType type;
      struct stat st;
      bool have_st = false;
      switch (r.type) {
        case DT_REG: type = EntryType::File; break;
        case DT_DIR: type = EntryType::Dir; break;
        case DT_LNK: type = EntryType::Symlink; break;
        case DT_UNKNOWN: {
          have_st = true;
          if (::fstatat(dfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            if (errno == EACCES || errno == EPERM) {
              // A folder listed but not searchable: its entries are left out.
              leave_out(visitor, join(job.path, r.name), read_failure_reason(errno));
              continue;
            }
            IoError e = IoError::last_os_error();
              return fail(visitor, IoError{e.kind, e.os_code, join(job.path, r.name) + ": " + e.message()});
          }
          type = S_ISREG(st.st_mode) ? EntryType::File
                 : S_ISDIR(st.st_mode) ? EntryType::Dir
                 : S_ISLNK(st.st_mode) ? EntryType::Symlink
                                       : EntryType::Other;
          break;
        }
        default: type = EntryType::Other; break;
      }
      rel = job.rel.empty() ? r.name : job.rel + "/" + r.name;
      if (is_ignored(layers.get(), rel, type == EntryType::Dir)) continue;
      DirEntry entry;
      entry.path = join(job.path, r.name);
      entry.type = type;
      entry.dir_fd = dfd;
      entry.name = r.name.c_str();
      if (visitor.visit(entry) == WalkState::Quit) {
        quit();
        break;
      }
      if (type != EntryType::Dir) continue;
      // The directory's identity now, which its own job checks it against
      // once opened.
      if (!have_st && ::fstatat(dfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        if (errno == EACCES || errno == EPERM) {
          leave_out(visitor, entry.path, read_failure_reason(errno));
          continue;
        }
        IoError e = IoError::last_os_error();
        return fail(visitor, IoError{e.kind, e.os_code, entry.path + ": " + e.message()});
      }
      if (S_ISLNK(st.st_mode)) {
        leave_out(visitor, entry.path, changed_reason("now a symbolic link"));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;  // a file now: nothing of it was listed
      push(Job{std::move(entry.path), rel, layers, in_repo, true, static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino)});
    }
  }

  std::shared_ptr<const IgnoreList> global_;
  std::vector<Skipped> early_skipped_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t active_ = 0;
  std::atomic<bool> quit_{false};
};

// The absolute form of `root` for finding its ancestors.
std::string absolute_root(const std::string& root) {
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  if (!root.empty() && root[0] == '/') return root;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) return join(cwd, root);
  return root;
}

bool exists_no_follow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<struct stat, IoError> DirEntry::metadata() const {
  struct stat st;
  int rc = dir_fd >= 0 && name ? ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                               : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    IoError e = IoError::last_os_error();
    return Err(IoError{e.kind, e.os_code, path + ": " + e.message()});
  }
  return st;
}

void set_listed_entry_hook(std::function<void(const std::string& path)> hook) {
  listed_entry_hook() = std::move(hook);
}

void set_opening_dir_hook(std::function<void(const std::string& path)> hook) { opening_dir_hook() = std::move(hook); }

size_t walker_thread_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 1;
  return static_cast<size_t>(n < 16 ? n : 16);
}

void walk_parallel(const std::string& root, size_t threads,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor,
                   const std::function<void(IoError)>& on_panic) {
  if (threads == 0) threads = 1;
  // Ignore files skipped before the walk: the global excludes file, those
  // of the folders above the root.
  std::vector<Skipped> skipped;
  std::shared_ptr<const IgnoreList> global;
  if (auto g = global_excludes_path()) global = load_ignore_file(AT_FDCWD, *g, *g, ConsultedLinks::Followed, skipped);

  // Ancestors of the root, outermost first, each with the root's path
  // below it.
  const std::string abs = absolute_root(root);
  std::vector<std::pair<std::string, std::string>> ancestors;  // (dir, root below it + "/")
  {
    std::string dir = abs;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string below;
    for (;;) {
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos || dir == "/") break;
      std::string name = dir.substr(slash + 1);
      below = below.empty() ? name + "/" : name + "/" + below;
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      ancestors.emplace_back(dir, below);
    }
    std::reverse(ancestors.begin(), ancestors.end());
  }
  // The repository: the nearest ancestor holding ".git" (the root's own is
  // found by the walk).
  std::optional<size_t> repo;
  for (size_t i = ancestors.size(); i-- > 0;) {
    if (exists_no_follow(join(ancestors[i].first, ".git"))) {
      repo = i;
      break;
    }
  }
  LayerPtr layers;
  for (size_t i = 0; i < ancestors.size(); ++i) {
    const auto& [dir, below] = ancestors[i];
    auto read = [&](const std::string& p, ConsultedLinks links = ConsultedLinks::NotFollowed) {
      return load_ignore_file(AT_FDCWD, p, p, links, skipped);
    };
    if (repo && i == *repo) {
      layers = push_layer(layers, LayerKind::Global, global, below, 0);
      if (auto ex = repo_exclude_path(dir))
        layers = push_layer(layers, LayerKind::Exclude, read(*ex, ConsultedLinks::Followed), below, 0);
    }
    if (repo && i >= *repo) layers = push_layer(layers, LayerKind::Git, read(join(dir, ".gitignore")), below, 0);
    layers = push_layer(layers, LayerKind::Ignore, read(join(dir, ".ignore")), below, 0);
  }

  Walk walk(global, std::move(skipped));
  walk.push(Job{root, "", layers, repo.has_value()});
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool.emplace_back([&] { walk.run_thread(make_visitor, on_panic); });
    } catch (const std::exception& e) {
      if (!pool.empty()) break;  // the threads already started finish the walk
      on_panic(IoError::other(util::failure_text(kWalkPhase, std::string("cannot start a directory walk thread: ") + e.what())));
      walk.quit();
      break;
    }
  }
  for (auto& t : pool) t.join();
}

}  // namespace pelnar::ingest
