#include "index/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "index/content_id.h"
#include "index/ownership.h"
#include "index/side_lengths.h"
#include "kg/index_dir.h"
#include "models/side_files.h"
#include "trace/phase_trace.h"
#include "util/atomic_file.h"
#include "util/fs_ops.h"
#include "util/index_file.h"
#include "util/owned_fd.h"
#include "util/utf8.h"

namespace pelnar::index {

namespace fs = std::filesystem;
namespace fs_ops = util::fs_ops;

namespace {

constexpr std::string_view kKeptFamilies[] = {"products", "nodes", "evidence", "edges", "graph",
                                              "usage",    "sigs",  "dataflow", "names"};
constexpr std::string_view kKeptFiles[] = {
    "dataflow.bin", "reach.bin",    "evidence.bin", "graph.bin",     "graph.stamp", "manifest.bin",
    "names.idx",    "nodes.pseg",   "products.idx", "products.pack", "strings.heap",
};
constexpr std::string_view kLegacyFiles[] = {
    "dataflow.bin",      "reach.bin",           "evidence.bin",     "graph.bin",
    "manifest.bin",      "names.idx",           "nodes.pseg",       "products.idx",
    "products.pack",     "strings.heap",        "strings.heap.tmp", ".refs.spill",
    "ann.bin",           "ann.files",           "ann.model.bin",    "ann.model.json",
    "ann.calib",         "ann.stamp",           "ann.build.lock",   "products.pack.tmp",
    "products.pack.spool", "products.idx.tmp",
};

// The mark's text for a tree lying in `parent`.
std::optional<std::string> mark_text(const std::string& parent) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
  return "pelnar build tree of directory " + std::to_string(st.st_ino) + "\n";
}

std::string parent_of(const std::string& tree) {
  fs::path p = fs::path(tree).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path().string();
}

bool kept_name(std::string_view n) {
  for (auto k : kKeptFamilies)
    if (n == k) return true;
  for (auto k : kKeptFiles)
    if (n == k) return true;
  return false;
}

bool is_carried(std::string_view n) {
  for (auto k : kCarriedSideFiles)
    if (n == k) return true;
  return false;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

Result<std::vector<std::string>, IoError> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Err(IoError::last_os_error_at(dir));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

void remove_entry_ignoring(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs_ops::remove_tree(p.c_str());
  } else {
    fs_ops::unlink(p.c_str());
  }
}

Result<Unit, IoError> fsync_path(const std::string& p, bool dir) {
  util::OwnedFd fd(::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error_at(p));
  if (fs_ops::fsync(fd.get(), p.c_str()) != 0) return Err(IoError::last_os_error_at(p));
  return Unit{};
}

// Syncs every file and directory of the tree at `root`, the root last. A
// file with more than one link is a file carried from a generation that was
// synced when it was published: its bytes are on stable storage already,
// and the sync of its directory makes the new name durable.
Result<Unit, IoError> fsync_tree(const std::string& root) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    const bool dir = it->is_directory(ec);
    struct stat st {};
    if (!dir && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) continue;
    entries.emplace_back(it->path().string(), dir);
  }
  if (ec) return Err(IoError::os_at(root, ec.value()));
  std::mutex mu;
  std::optional<IoError> first;
  tbb::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
    auto r = fsync_path(entries[i].first, entries[i].second);
    if (!r.ok()) {
      std::lock_guard lock(mu);
      if (!first) first = std::move(r).error();
    }
  });
  if (first) return Err(std::move(*first));
  return fsync_path(root, true);
}

// Copies the bytes of the opened file `in` (the file `from`) to `tmp`,
// created for it with the permission bits `mode`.
Result<Unit, IoError> copy_bytes(int in, const std::string& from, const std::string& tmp, mode_t mode) {
  util::OwnedFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return Err(IoError::last_os_error_at(tmp));
  if (::fchmod(out.get(), mode & 07777) != 0) return Err(IoError::last_os_error_at(tmp));
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::last_os_error_at(from));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Err(IoError::last_os_error_at(tmp));
      done += w;
    }
  }
  if (fs_ops::fsync(out.get(), tmp.c_str()) != 0) return Err(IoError::last_os_error_at(tmp));
  if (::close(out.release()) != 0 && errno != EINTR) return Err(IoError::last_os_error_at(tmp));
  return Unit{};
}

// Copies the opened index file `from` (at `path`) to `to`: through a
// temporary name, synced, then renamed over `to`.
Result<Unit, IoError> copy_file(const util::IndexFile& from, const std::string& path, const std::string& to) {
  std::string tmp = util::unique_temp_name(to);
  if (auto r = copy_bytes(from.fd.get(), path, tmp, from.st.st_mode); !r.ok()) {
    fs_ops::unlink(tmp.c_str());
    return r;
  }
  if (fs_ops::rename(tmp.c_str(), to.c_str()) != 0) {
    IoError e = IoError::last_os_error_at(to);
    fs_ops::unlink(tmp.c_str());
    return Err(std::move(e));
  }
  return Unit{};
}

// Whether the side file `name` at `path` is one the index could have
// written: a regular file (not a link) within its bound, of the length its
// format records (index/side_lengths.h: neither grown nor cut). One that
// is not (a FIFO, a device, a folder, a link, another length) is damage,
// and is not carried: the new generation goes without it.
bool carriable(const std::string& path, std::string_view name) {
  uint64_t bound = util::kNoSizeBound;
  for (const models::SideFile& f : models::kGenerationSideFiles)
    if (f.name == name) bound = f.max_bytes;
  return util::open_index_file(path, bound).ok() && !side_file_length_damage(path, name, SideLengths::GrownOrCut);
}

// Carries each side file that `from` holds and `to` lacks: a hard link,
// a copy when linking fails. A side file that cannot be carried fails;
// a damaged one (see carriable) is left behind.
// From the top of a flat index (`flat`), only a side file whose format
// checks is carried (see is_flat_layout_file).
Result<Unit, IoError> carry_side_files(const std::string& from, const std::string& to, bool flat = false) {
  for (std::string_view name : kCarriedSideFiles) {
    std::string src = from + "/" + std::string(name);
    std::string dst = to + "/" + std::string(name);
    if (!carriable(src, name) || lexists(dst)) continue;
    if (flat && !is_flat_layout_file(from, name)) continue;
    // The name made is checked after the link; else the bytes of the very
    // file checked are copied.
    PELNAR_TRY_ASSIGN(util::LinkedIndexFile linked, util::link_index_file(src, dst));
    if (linked.linked) continue;
    PELNAR_TRY(copy_file(linked.source, src, dst));
  }
  return Unit{};
}

// Puts `staging` in place of the existing `target` in one step, then
// removes the replaced tree. Where the kernel cannot exchange two names,
// the old target is renamed aside first and renamed back when the move
// fails.
Result<Unit, IoError> replace_target(const std::string& staging, const std::string& target) {
  // The old tree is marked before it is set aside, so a crash that leaves
  // it there leaves a leftover that collection knows.
  PELNAR_TRY(write_build_mark(target));
  std::string old_tree;
  if (fs_ops::rename_exchange(staging.c_str(), target.c_str()) == 0) {
    old_tree = staging;  // the exchange left the old tree at the staging name
  } else {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Err(IoError::last_os_error_at(target));
    std::string aside = target + ".replaced-" + std::to_string(::getpid()) + "-" +
                        std::to_string(staging_nonce());
    if (fs_ops::rename(target.c_str(), aside.c_str()) != 0) return Err(IoError::last_os_error_at(target));
    if (fs_ops::rename(staging.c_str(), target.c_str()) != 0) {
      IoError e = IoError::last_os_error_at(target);
      fs_ops::rename(aside.c_str(), target.c_str());
      return Err(std::move(e));
    }
    old_tree = aside;
  }
  fs_ops::remove_tree(old_tree.c_str());
  return Unit{};
}

// Serialises the publishing steps of one index directory: a mutex per
// canonical path within the process and flock between processes.
class IndexLock {
 public:
  static Result<std::unique_ptr<IndexLock>, IoError> acquire(const std::string& index_dir) {
    std::error_code ec;
    std::string key = fs::weakly_canonical(index_dir, ec).string();
    if (ec) key = index_dir;
    std::mutex* mu;
    {
      static std::mutex table_mu;
      static std::map<std::string, std::unique_ptr<std::mutex>> table;
      std::lock_guard lock(table_mu);
      auto& slot = table[key];
      if (!slot) slot = std::make_unique<std::mutex>();
      mu = slot.get();
    }
    auto out = std::unique_ptr<IndexLock>(new IndexLock(*mu));
    out->fd_.reset(::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out->fd_.get() < 0) return Err(IoError::last_os_error_at(index_dir));
    while (::flock(out->fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Err(IoError::last_os_error_at(index_dir));
    }
    return out;
  }

 private:
  explicit IndexLock(std::mutex& mu) : guard_(mu) {}
  std::lock_guard<std::mutex> guard_;
  util::OwnedFd fd_;  // closing releases the flock, before the mutex
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<pid>-<n>", as staging_nonce-named directories end.
bool pid_and_nonce(std::string_view s) {
  const size_t dash = s.find('-');
  return dash != std::string_view::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

// The age of `st`'s modification time in whole seconds; a time in the
// future counts as old.
int64_t age_seconds(const struct stat& st, std::chrono::system_clock::time_point now) {
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
}

// Removes `p` unless someone holds it: a builder its staging directory, a
// reader its generation. Answers whether it went.
bool remove_unheld(const std::string& p) {
  util::OwnedFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  fs_ops::remove_tree(p.c_str());
  return true;
}

// Collects what `gen` holds of this index's own making, spared entries
// excepted: generations (by their id, holding a generation's files) that
// are older than the age limit or beyond the newest few, and staging or
// replaced trees older than the age limit that no live process holds. Any
// other entry is left alone.
void collect_garbage(const std::string& gen, const std::vector<std::string>& spared) {
  // Through a link nothing is collected: what it names is not this index's.
  struct stat gst {};
  if (::lstat(gen.c_str(), &gst) != 0 || !S_ISDIR(gst.st_mode)) return;
  auto names = list_dir(gen);
  if (!names.ok()) return;
  const auto now = std::chrono::system_clock::now();
  struct Candidate {
    std::string path;
    int64_t age;
  };
  std::vector<Candidate> generations;
  for (const std::string& n : *names) {
    const GenEntry kind = classify_gen_entry(n);
    if (kind == GenEntry::Foreign) continue;
    std::string p = gen + "/" + n;
    bool keep = false;
    for (const auto& s : spared)
      if (!s.empty() && same_path(p, s)) keep = true;
    if (keep) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const int64_t age = age_seconds(st, now);
    if (kind == GenEntry::Generation) {
      // A directory of someone else's files under a generation's name stays.
      if (!holds_generation(p)) continue;
      generations.push_back({std::move(p), age});
    } else if (age >= kGenerationGcSeconds && has_build_mark(p)) {
      remove_unheld(p);
    }
  }
  std::stable_sort(generations.begin(), generations.end(),
                   [](const Candidate& a, const Candidate& b) { return a.age < b.age; });
  size_t young_kept = 0;
  for (const Candidate& c : generations) {
    if (c.age < kGenerationGcSeconds && young_kept < kRecentGenerationsKept) {
      ++young_kept;
      continue;
    }
    remove_unheld(c.path);
  }
}

// `prior` when it lies below `gen` (a generation), else "" (spares
// nothing).
std::string spared_prior(const std::string& gen, const std::string& prior) {
  fs::path g = fs::path(gen).lexically_normal();
  fs::path p = fs::path(prior).lexically_normal();
  auto [gi, pi] = std::mismatch(g.begin(), g.end(), p.begin(), p.end());
  return gi == g.end() && pi != p.end() ? prior : std::string();
}

void prune_staging(const std::string& staging, const std::vector<std::string>& top) {
  // The mark stays until the tree is published: a tree left by a crash
  // before then is still known for a leftover.
  for (const std::string& n : top)
    if (!kept_name(n) && n != kBuildMarkName) remove_entry_ignoring(staging + "/" + n);
  for (std::string_view fam : kKeptFamilies) {
    std::string sub = staging + "/" + std::string(fam);
    auto names = list_dir(sub);
    if (!names.ok()) continue;
    for (const std::string& n : *names) {
      if (!utf8::valid(n) || !is_generation_artifact(std::string(fam) + "/" + n))
        fs_ops::unlink((sub + "/" + n).c_str());
    }
  }
}

}  // namespace

GenEntry classify_gen_entry(std::string_view name) {
  auto is_id = [](std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  if (is_id(name)) return GenEntry::Generation;
  constexpr std::string_view kStaging = ".staging-";
  if (name.starts_with(kStaging) && pid_and_nonce(name.substr(kStaging.size()))) return GenEntry::Leftover;
  constexpr std::string_view kReplaced = ".replaced-";
  if (name.size() > 32 && is_id(name.substr(0, 32)) && name.substr(32).starts_with(kReplaced) &&
      pid_and_nonce(name.substr(32 + kReplaced.size())))
    return GenEntry::Leftover;
  return GenEntry::Foreign;
}

BackgroundCollection BackgroundCollection::start(const std::string& index_dir, const std::string& prior) {
  BackgroundCollection c;
  const std::string gen = index_dir + "/gen";
  try {
    c.done_ = std::async(std::launch::async, [gen, index_dir, spared = spared_prior(gen, prior)] {
      collect_garbage(gen, {spared, kg::resolve_index_dir(index_dir)});
    });
  } catch (const std::system_error&) {
    // No thread: the commit collects.
  }
  return c;
}

BackgroundCollection::~BackgroundCollection() {
  // Whatever the collection met stays with it; cleanup failures are ignored.
  if (done_.valid()) done_.wait();
}

Result<Unit, IoError> write_build_mark(const std::string& tree) {
  const auto text = mark_text(parent_of(tree));
  if (!text) return Err(IoError::last_os_error_at(tree));
  const std::string path = tree + "/" + std::string(kBuildMarkName);
  util::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Err(IoError::last_os_error_at(path));
  size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = ::write(fd.get(), text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(IoError::last_os_error_at(path));
    done += static_cast<size_t>(n);
  }
  return Unit{};
}

bool has_build_mark(const std::string& tree) {
  const auto expected = mark_text(parent_of(tree));
  if (!expected) return false;
  const std::string path = tree + "/" + std::string(kBuildMarkName);
  auto got = util::read_index_text(path, expected->size());
  return got && *got == *expected;
}

uint64_t staging_nonce() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Result<StagingDir, IoError> StagingDir::create(const std::string& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err(IoError::os_at(parent, ec.value()));
  // An entry of the name already there (a leftover of a process of the same
  // id, or someone else's folder) is not this build's: the next name is
  // taken.
  for (int attempt = 0;; ++attempt) {
    std::string path = parent + "/.staging-" + std::to_string(::getpid()) + "-" +
                       std::to_string(staging_nonce());
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      return Err(IoError::last_os_error_at(path));
    }
    // A directory made here but not marked goes again with the failure.
    auto undo = [&path]() {
      IoError e = IoError::last_os_error_at(path);
      fs_ops::unlink((path + "/" + std::string(kBuildMarkName)).c_str());
      ::rmdir(path.c_str());
      return e;
    };
    util::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Err(undo());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Err(undo());
    if (auto marked = write_build_mark(path); !marked.ok()) {
      fs_ops::unlink((path + "/" + std::string(kBuildMarkName)).c_str());
      ::rmdir(path.c_str());
      return Err(std::move(marked).error());
    }
    return StagingDir(std::move(path), std::move(fd));
  }
}

Result<std::string, IoError> commit_generation(const std::string& index_dir,
                                               const std::string& prior,
                                               const std::string& staging) {
  // The directory itself as the prior: an index of the flat layout when its
  // files check as one, else a new index (or one whose CURRENT was lost),
  // whose top holds nothing to carry.
  const bool flat_prior = same_path(prior, index_dir);
  const bool flat_index = flat_prior && holds_flat_index(index_dir);
  PELNAR_TRY_ASSIGN(auto top, list_dir(staging));
  prune_staging(staging, top);

  trace::phase_stamp("commit: content-id hash start");
  PELNAR_TRY_ASSIGN(std::string id, content_id_fold(staging, content_id_names(staging)));
  trace::phase_stamp("commit: content-id hash done");

  const std::string gen = index_dir + "/gen";
  const std::string target = gen + "/" + id;
  // Nothing is published before the staged bytes are on stable storage.
  PELNAR_TRY(fsync_tree(staging));
  trace::phase_stamp("commit: staging synced");

  PELNAR_TRY_ASSIGN(auto lock, IndexLock::acquire(index_dir));
  if (::mkdir(gen.c_str(), 0777) != 0 && errno != EEXIST) return Err(IoError::last_os_error_at(gen));
  // Nothing is published through a link (see check_build_target).
  if (auto e = own_folder_error(index_dir, "gen")) return Err(IoError::other(*e));
  // A link under the generation's name is replaced, never followed.
  struct stat tst {};
  if (::lstat(target.c_str(), &tst) == 0 && S_ISLNK(tst.st_mode) && fs_ops::unlink(target.c_str()) != 0)
    return Err(IoError::last_os_error_at(target));

  if (exists(target)) {
    // An existing generation of the same id is replaced, not kept: its files
    // may have been damaged since it was published, and the staged tree is the
    // freshly built copy. The side files go into the new tree before it
    // replaces the old one, so the target never lacks them, not even after a
    // crash.
    PELNAR_TRY(carry_side_files(target, staging));
    if (!same_path(prior, target) && (!flat_prior || flat_index))
      PELNAR_TRY(carry_side_files(prior, staging, flat_prior));
    PELNAR_TRY(fsync_path(staging, true));
    PELNAR_TRY(replace_target(staging, target));
  } else {
    if (!flat_prior || flat_index) PELNAR_TRY(carry_side_files(prior, staging, flat_prior));
    PELNAR_TRY(fsync_path(staging, true));
    if (fs_ops::rename(staging.c_str(), target.c_str()) != 0) return Err(IoError::last_os_error_at(target));
  }
  PELNAR_TRY(fsync_path(gen, true));
  // Published, the tree is a generation: the mark of its staging goes.
  fs_ops::unlink((target + "/" + std::string(kBuildMarkName)).c_str());

  // A damaged CURRENT that is a directory cannot be renamed over: an empty
  // one goes; one that holds anything is not the index's to remove.
  const std::string current = index_dir + "/CURRENT";
  struct stat cst {};
  if (::lstat(current.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode) && ::rmdir(current.c_str()) != 0)
    return Err(IoError::other(current + ": is a directory that is not empty; the index cannot name its "
                              "generation — move the directory away and build again"));
  const std::string text = "gen/" + id + "\n";
  PELNAR_TRY(util::write_file_atomic(
      current,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));

  trace::phase_stamp("commit: published");
  // From here on the commit has succeeded; cleanup failures are ignored.
  collect_garbage(gen, {target, spared_prior(gen, prior), kg::resolve_index_dir(index_dir)});

  // The flat layout's files are migrated away only from a directory that
  // holds that layout (its files check as one, not only by their names),
  // and each only where its own format checks: a file of one of its names
  // that does not check, or whose format has no check (spills, spools,
  // temporary files), is someone else's and stays. So does a scratch
  // folder of the layout's that holds anything. Every check is made before
  // anything goes, as some look at their neighbours.
  if (flat_index) {
    std::vector<std::string> going;
    for (std::string_view n : kLegacyFiles) {
      // A legacy side file goes only once the new generation holds it.
      if (is_carried(n) || n == "ann.calib") {
        if (!exists(target + "/" + std::string(n))) continue;
      }
      if (is_flat_layout_file(index_dir, n)) going.push_back(index_dir + "/" + std::string(n));
    }
    for (const std::string& p : going) fs_ops::unlink(p.c_str());
    ::rmdir((index_dir + "/train.scratch").c_str());
    ::rmdir((index_dir + "/retrofit.scratch").c_str());
  }
  return id;
}

}  // namespace pelnar::index
