#include "index/driver/cochange.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/bytes.h"
#include "util/env.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::index::cochange {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommitsVar = "PELNAR_COCHANGE_COMMITS";
// Error output kept for the notice; the rest is read and dropped.
constexpr size_t kMaxErrorBytes = 1u << 20;

std::string_view trim(std::string_view s) { return util::trim_white_space(s); }

std::string notice(std::string_view what) { return "co-change skipped: " + std::string(what); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Settings through which a repository's own configuration (or an
// included file) could start a program or change what git prints; each
// is pinned on git's command line, which outranks every configuration
// file.
constexpr const char* kPinnedConfig[] = {
    "core.fsmonitor=false",     "core.hooksPath=/dev/null", "core.pager=cat",
    "core.quotePath=false",     "core.untrackedCache=false", "log.showSignature=false",
    "log.decorate=false",       "log.showRoot=true",        "log.mailmap=false",
    "color.ui=false",           "diff.external=",           "diff.relative=false",
    "i18n.logOutputEncoding=UTF-8", "gpg.program=false",    "pager.log=false",
};

// The environment git runs with: the caller's PATH only, the C locale,
// no system or global configuration, no prompts and no optional index
// locks (git never writes into the tree's repository). Nothing of the
// caller's GIT_* (GIT_DIR, GIT_WORK_TREE, GIT_CONFIG_PARAMETERS, ...) nor
// HOME reaches it.
std::vector<std::string> git_environment() {
  std::vector<std::string> env = {
      "LC_ALL=C",           "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1",
      "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat",          "PAGER=cat",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

// A started git child with the reading ends of its output pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts `git -C root <args...>`. Both outputs are pipes; standard input is
// the null device when `null_stdin`, inherited otherwise. The pipes are
// close-on-exec on our side, so no other child inherits them. Answers the
// errno of a failed start.
Result<Child, int> spawn_git(const std::string& root, std::span<const std::string> args,
                             bool null_stdin) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + std::size(kPinnedConfig) * 2 + 4);
  argv_text.push_back("git");
  argv_text.push_back("--no-pager");
  for (const char* setting : kPinnedConfig) {
    argv_text.push_back("-c");
    argv_text.push_back(setting);
  }
  argv_text.push_back("-C");
  argv_text.push_back(root);
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = git_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Err(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The host may ignore SIGPIPE or block signals; git gets the defaults.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Err(rc);
  }
  return Child{pid, out_pipe[0], err_pipe[0]};
}

// Both outputs of a child read to their end.
struct Drained {
  std::string out;
  std::string err;
  int out_errno = 0;  // a failed read of standard output
};

// Reads both pipes until both end, so the child never waits on a full pipe
// whichever it writes to; closes both. A failed read ends that pipe.
void drain(int& out_fd, int& err_fd, Drained& d) {
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      d.out_errno = errno;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_fd;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (got < 0 && is_out) d.out_errno = errno;
        close_fd(is_out ? out_fd : err_fd);
        continue;
      }
      if (is_out) {
        d.out.append(buf, static_cast<size_t>(got));
      } else if (d.err.size() < kMaxErrorBytes) {
        d.err.append(buf, std::min(static_cast<size_t>(got), kMaxErrorBytes - d.err.size()));
      }
    }
  }
  close_fd(out_fd);
  close_fd(err_fd);
}

// Waits for `pid`; answers its status or the errno of a failed wait.
Result<int, int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(errno);
  }
  return status;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Splits at every `sep`: "a,,b" gives three fields, "" gives one.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Lines ended by a line feed, plus a last piece without one when it is not
// empty; one trailing carriage return removed from each.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t at = s.find('\n', start);
    if (at == std::string_view::npos) at = s.size();
    out.push_back(drop_cr(s.substr(start, at - start)));
    start = at + 1;
  }
  return out;
}

// A file name as git prints it when the name holds a double quote,
// backslash or control byte: surrounded by double quotes, with \\ \" \a \b
// \f \n \r \t \v and three-digit octal escapes (raw bytes). Answers the
// name's bytes, or none when `line` is not quoted, is malformed (a bad
// escape, a quote inside, an empty name) or decodes to invalid UTF-8.
std::optional<std::string> unquote_git_path(std::string_view line) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  std::string_view body = line.substr(1, line.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default: {
        // Octal: exactly three digits, at most 0377, never the NUL byte.
        if (body.size() - i < 3) return std::nullopt;
        unsigned value = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + static_cast<unsigned>(d - '0');
        }
        if (value == 0 || value > 0377) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
      }
    }
  }
  if (out.empty() || !utf8::valid(out)) return std::nullopt;
  return out;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = env::parse_unsigned(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The header's tag, HEAD and commit count all match.
bool header_matches(std::string_view header, std::string_view head, uint64_t commits) {
  auto fields = split_all(drop_cr(header), ' ');
  if (fields.size() < 4) return false;
  if (fields[0] != kCacheTag || fields[1] != head) return false;
  auto n = env::parse_unsigned(fields[2]);
  return n && *n == commits;
}

// The length of the rows the header records, when it has one.
std::optional<uint64_t> recorded_rows(std::string_view header) {
  auto fields = split_all(drop_cr(header), ' ');
  if (fields.size() < 4 || fields[0] != kCacheTag) return std::nullopt;
  return env::parse_unsigned(fields[3]);
}

// Longer than any header the cache writes (a HEAD is at most 64 digits).
constexpr size_t kCacheHeaderMax = 4096;

// The co-change cache holds at most 4,000,000 pairs of two paths: no real
// one comes near this.
constexpr uint64_t kCacheMaxBytes = uint64_t{1} << 30;

std::string path_text(const fs::path& p) { return utf8::to_valid(p.native()); }

// (lower, higher) packed into one key.
uint64_t pair_key(uint32_t lo, uint32_t hi) { return (uint64_t{lo} << 32) | hi; }

// Counts per id pair in one flat open-addressing table: 12 bytes a slot,
// at most half full past the first growth, so the 4,000,000-pair cap stays
// near 100 MB.
class PairCounts {
 public:
  size_t size() const { return size_; }

  // The slot of `key`, or the empty slot where it would go.
  size_t find_slot(uint64_t key) const {
    size_t i = mix(key) & mask_;
    while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask_;
    return i;
  }
  // Increments an existing key; answers false when the key is new.
  bool bump(uint64_t key) {
    if (keys_.empty()) return false;
    size_t i = find_slot(key);
    if (keys_[i] == kEmpty) return false;
    if (counts_[i] != UINT32_MAX) ++counts_[i];
    return true;
  }
  void insert_new(uint64_t key) {
    if ((size_ + 1) * 4 > keys_.size() * 3) grow();
    size_t i = find_slot(key);
    keys_[i] = key;
    counts_[i] = 1;
    ++size_;
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] != kEmpty) f(keys_[i], counts_[i]);
  }

 private:
  // No (lower, higher) pair of distinct ids packs to this.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> counts = std::move(counts_);
    size_t cap = keys.empty() ? 1024 : keys.size() * 2;
    keys_.assign(cap, kEmpty);
    counts_.assign(cap, 0);
    mask_ = cap - 1;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == kEmpty) continue;
      size_t j = find_slot(keys[i]);
      keys_[j] = keys[i];
      counts_[j] = counts[i];
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> counts_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace

// The log run: git's pid and the reader thread, whose state is shared so
// that a dropped Pending can leave the reaping of git to the thread.
struct Pending::Running {
  struct Shared {
    std::mutex mu;
    pid_t pid = -1;
    bool done = false;       // the reader has finished and closed both pipes
    bool abandoned = false;  // the Pending was dropped without finish
    bool panicked = false;
    Drained drained;
  };
  std::shared_ptr<Shared> shared;
  std::thread reader;
};

Pending::Pending(Pending&&) noexcept = default;

Pending& Pending::operator=(Pending&& o) noexcept {
  if (this != &o) {
    abandon();
    head_ = std::move(o.head_);
    prefix_ = std::move(o.prefix_);
    cache_path_ = std::move(o.cache_path_);
    commits_ = o.commits_;
    running_ = std::move(o.running_);
    settled_ = std::move(o.settled_);
  }
  return *this;
}

Pending::~Pending() { abandon(); }

void Pending::abandon() noexcept {
  if (!running_) return;
  std::unique_ptr<Running> run = std::move(running_);
  bool reap_here = false;
  {
    std::lock_guard lock(run->shared->mu);
    run->shared->abandoned = true;
    reap_here = run->shared->done;
  }
  if (run->reader.joinable()) run->reader.detach();
  // Git has closed both outputs, so it is ending: collect it now. Otherwise
  // the reader collects it when its output ends.
  if (reap_here) (void)wait_child(run->shared->pid);
}

const std::string* Pending::skipped() const {
  const auto* s = std::get_if<Skipped>(&settled_);
  return s ? &s->notice : nullptr;
}

uint64_t commits_from_env() {
  auto v = env::get(kCommitsVar);
  if (!v) return kDefaultCommits;
  auto n = env::parse_unsigned(*v);
  return n ? *n : kDefaultCommits;
}

Result<std::string, CochangeError> git_output(const std::string& root,
                                              std::span<const std::string> args) {
  auto child = spawn_git(root, args, /*null_stdin=*/true);
  if (!child.ok()) return Err(CochangeError{"git unavailable: " + os_error_text(child.error())});
  Drained d;
  drain(child->out, child->err, d);
  auto status = wait_child(child->pid);
  if (!status.ok()) return Err(CochangeError{"git failed: " + os_error_text(status.error())});
  if (!exited_ok(*status)) return Err(CochangeError{std::string(trim(utf8::to_valid(d.err)))});
  return utf8::to_valid(d.out);
}

std::string short_reason(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  line = trim(drop_cr(line));
  if (line.find("not a git repository") != std::string_view::npos) return "not a git repository";
  if (line.empty()) return "git failed";
  return std::string(line);
}

Pending start(const std::string& root, const std::string& cache_path) {
  Pending p;
  p.cache_path_ = cache_path;
  p.commits_ = commits_from_env();
  if (p.commits_ == 0) {
    p.settled_ = Pending::Skipped{"co-change disabled (PELNAR_COCHANGE_COMMITS=0)"};
    return p;
  }
  const std::string toplevel_args[] = {"rev-parse", "--show-toplevel"};
  auto top = git_output(root, toplevel_args);
  if (!top.ok()) {
    p.settled_ = Pending::Skipped{notice(short_reason(top.error().text))};
    return p;
  }
  std::string toplevel(trim(*top));
  const std::string head_args[] = {"rev-parse", "HEAD"};
  if (auto head = git_output(root, head_args); head.ok()) p.head_ = std::string(trim(*head));

  std::error_code ec;
  std::string canon_root;
  if (auto c = fs::canonical(root, ec); !ec) canon_root = path_text(c);
  std::string canon_top = utf8::to_valid(toplevel);
  if (auto c = fs::canonical(toplevel, ec); !ec) canon_top = path_text(c);
  if (canon_root.starts_with(canon_top)) {
    std::string_view rest = std::string_view(canon_root).substr(canon_top.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    p.prefix_ = std::string(rest);
  }

  if (!p.head_.empty()) {
    if (auto bytes = util::read_recorded(cache_path, kCacheMaxBytes, cache_length())) {
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto pairs = accept_cache(text, p.head_, p.commits_)) {
        p.settled_ = Pending::Loaded{std::move(*pairs)};
        return p;
      }
    }
  }

  // Unquoted paths: git would otherwise write non-ASCII names as quoted
  // octal escapes, which match no file of the list.
  const std::string log_args[] = {"log",          "--name-only",      "--no-merges",   "--no-ext-diff",
                                  "--no-textconv", "--no-show-signature", "--no-decorate", "--no-color",
                                  "--format=%x01", "-n",               std::to_string(p.commits_)};
  auto child = spawn_git(root, log_args, /*null_stdin=*/false);
  if (!child.ok()) {
    p.settled_ = Pending::Skipped{notice("git unavailable: " + os_error_text(child.error()))};
    return p;
  }
  if (child->out < 0) {
    close_fd(child->err);
    (void)wait_child(child->pid);
    p.settled_ = Pending::Skipped{notice("git stdout unavailable")};
    return p;
  }
  auto run = std::make_unique<Pending::Running>();
  run->shared = std::make_shared<Pending::Running::Shared>();
  run->shared->pid = child->pid;
  auto body = [shared = run->shared, out = child->out, err = child->err]() mutable {
    try {
      drain(out, err, shared->drained);
    } catch (...) {
      shared->panicked = true;
    }
    close_fd(out);
    close_fd(err);
    bool reap = false;
    {
      std::lock_guard lock(shared->mu);
      shared->done = true;
      reap = shared->abandoned;
    }
    if (reap) (void)wait_child(shared->pid);
  };
  try {
    run->reader = std::thread(std::move(body));
  } catch (...) {
    // No reader: closing our ends lets git end on a broken pipe.
    close_fd(child->out);
    close_fd(child->err);
    (void)wait_child(child->pid);
    p.settled_ = Pending::Skipped{notice("git reader thread failed")};
    return p;
  }
  p.running_ = std::move(run);
  return p;
}

Result<std::vector<RawPair>, CochangeError> count_pairs(std::string_view log, uint64_t commits,
                                                        uint64_t& commits_seen, size_t max_pairs) {
  commits_seen = 0;
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> paths;
  PairCounts counts;
  std::vector<std::string_view> files;
  std::vector<uint32_t> commit_ids;
  std::deque<std::string> unquoted;  // decoded names: a deque keeps views into it valid
  for (std::string_view piece : split_all(log, '\x01')) {
    if (trim(piece).empty()) continue;
    ++commits_seen;
    files.clear();
    size_t start = 0;
    while (start <= piece.size()) {
      size_t at = piece.find('\n', start);
      if (at == std::string_view::npos) at = piece.size();
      std::string_view line = trim(drop_cr(piece.substr(start, at - start)));
      if (auto name = unquote_git_path(line)) {
        // Each decoded name is kept once, however many commits list it.
        if (auto known = ids.find(*name); known != ids.end()) {
          line = known->first;
        } else {
          unquoted.push_back(std::move(*name));
          line = unquoted.back();
        }
      }
      if (!line.empty()) files.push_back(line);
      start = at + 1;
    }
    if (files.empty() || files.size() > kMaxFilesPerCommit) continue;
    commit_ids.clear();
    for (std::string_view f : files) {
      auto [it, fresh] = ids.try_emplace(f, static_cast<uint32_t>(paths.size()));
      if (fresh) paths.push_back(f);
      commit_ids.push_back(it->second);
    }
    std::sort(commit_ids.begin(), commit_ids.end());
    commit_ids.erase(std::unique(commit_ids.begin(), commit_ids.end()), commit_ids.end());
    for (size_t i = 0; i < commit_ids.size(); ++i) {
      for (size_t j = i + 1; j < commit_ids.size(); ++j) {
        uint64_t key = pair_key(commit_ids[i], commit_ids[j]);
        if (counts.bump(key)) continue;
        if (counts.size() >= max_pairs) {
          return Err(CochangeError{notice("more than " + std::to_string(max_pairs) +
                                          " distinct file pairs in the last " +
                                          std::to_string(commits) +
                                          " commits (lower PELNAR_COCHANGE_COMMITS)")});
        }
        counts.insert_new(key);
      }
    }
  }
  std::vector<RawPair> out;
  counts.for_each([&](uint64_t key, uint32_t count) {
    if (count < 2) return;
    out.push_back(RawPair{std::string(paths[key >> 32]), std::string(paths[key & 0xffffffffu]),
                          count});
  });
  std::stable_sort(out.begin(), out.end(), [](const RawPair& a, const RawPair& b) {
    if (a.path_a != b.path_a) return a.path_a < b.path_a;
    return a.path_b < b.path_b;
  });
  return out;
}

std::vector<CochangeEdge> finalize(std::span<const RawPair> pairs, std::string_view prefix,
                                   const std::string& root,
                                   std::span<const std::string_view> files) {
  std::unordered_map<std::string_view, uint32_t> position;
  position.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) position[files[i]] = static_cast<uint32_t>(i);

  std::string joined;
  auto map_path = [&](std::string_view git_path) -> std::optional<uint32_t> {
    std::string_view rest = git_path;
    if (!prefix.empty()) {
      if (git_path.size() <= prefix.size() || !git_path.starts_with(prefix) ||
          git_path[prefix.size()] != '/')
        return std::nullopt;
      rest = git_path.substr(prefix.size() + 1);
    }
    joined = root;
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(rest);
    std::string text = utf8::to_valid(joined);
    auto it = position.find(text);
    if (it == position.end()) return std::nullopt;
    return it->second;
  };

  std::unordered_map<uint64_t, uint32_t> pair_count;
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> neighbours;
  for (const RawPair& p : pairs) {
    auto a = map_path(p.path_a);
    if (!a) continue;
    auto b = map_path(p.path_b);
    if (!b || *a == *b) continue;
    uint32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    pair_count[pair_key(lo, hi)] = p.count;
    neighbours[lo].emplace_back(hi, p.count);
    neighbours[hi].emplace_back(lo, p.count);
  }

  std::unordered_set<uint64_t> kept;
  for (auto& [file, list] : neighbours) {
    std::sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
      if (x.second != y.second) return x.second > y.second;
      return files[x.first] < files[y.first];
    });
    for (size_t i = 0; i < list.size() && i < kNeighbours; ++i)
      kept.insert(pair_key(std::min(file, list[i].first), std::max(file, list[i].first)));
  }

  std::vector<CochangeEdge> edges;
  edges.reserve(kept.size());
  for (uint64_t key : kept) {
    uint32_t count = pair_count[key];
    uint64_t weight = std::min<uint64_t>(uint64_t{count} * kWeightPerCommit, UINT32_MAX);
    edges.push_back(CochangeEdge{std::string(files[key >> 32]),
                                 std::string(files[key & 0xffffffffu]),
                                 static_cast<uint32_t>(std::min<uint64_t>(weight, kMaxWeight))});
  }
  std::sort(edges.begin(), edges.end(), [](const CochangeEdge& a, const CochangeEdge& b) {
    if (a.path_a != b.path_a) return a.path_a < b.path_a;
    return a.path_b < b.path_b;
  });
  return edges;
}

Outcome finish(Pending&& pending, const std::string& root, std::span<const ingest::FileStat> files) {
  Pending p = std::move(pending);
  auto map = [&](std::span<const RawPair> pairs) {
    std::vector<std::string_view> list;
    list.reserve(files.size());
    for (const auto& f : files) list.push_back(f.path);
    return Outcome{finalize(pairs, p.prefix_, root, list), std::nullopt, p.commits_};
  };
  auto skipped = [](std::string text) {
    Outcome o;
    o.notice = std::move(text);
    return o;
  };

  if (const std::string* n = p.skipped()) return skipped(*n);
  if (const Pending::Loaded* loaded = p.loaded()) return map(loaded->pairs);
  if (!p.running_) return skipped(notice("git reader thread failed"));

  std::unique_ptr<Pending::Running> run = std::move(p.running_);
  run->reader.join();
  auto& shared = *run->shared;
  // The reader has closed both pipes, so git cannot block on them now.
  if (shared.panicked) {
    (void)wait_child(shared.pid);
    return skipped(notice("git reader thread failed"));
  }
  Drained& d = shared.drained;
  if (d.out_errno != 0) {
    (void)wait_child(shared.pid);
    return skipped(notice("reading git: " + os_error_text(d.out_errno)));
  }
  if (!utf8::valid(d.out)) {
    (void)wait_child(shared.pid);
    return skipped(notice("reading git: stream did not contain valid UTF-8"));
  }
  auto status = wait_child(shared.pid);
  if (!status.ok()) return skipped(notice("git failed: " + os_error_text(status.error())));
  if (!exited_ok(*status)) {
    std::string_view err = utf8::valid(d.err) ? std::string_view(d.err) : std::string_view();
    return skipped(notice(short_reason(trim(err))));
  }

  uint64_t seen = 0;
  auto pairs = count_pairs(d.out, p.commits_, seen);
  std::string().swap(d.out);
  if (!pairs.ok()) return skipped(std::move(pairs).error().text);
  if (seen == 0) return skipped(notice("no git history"));
  if (!p.head_.empty()) (void)save_cache(p.cache_path_, p.head_, p.commits_, *pairs);
  return map(*pairs);
}

Result<Unit, IoError> save_cache(const std::string& cache_path, std::string_view head,
                                 uint64_t commits, std::span<const RawPair> pairs) {
  // A row is split at tabs and lines; a name holding either would read back
  // as other names, so such a count is not cached at all.
  for (const RawPair& p : pairs) {
    for (std::string_view name : {std::string_view(p.path_a), std::string_view(p.path_b)}) {
      if (name.find_first_of("\t\n\r") != std::string_view::npos)
        return Err(IoError::invalid_data("co-change cache cannot hold a file name with a tab or "
                                         "line break"));
    }
  }
  const std::string tmp = fs::path(cache_path).replace_extension("cache.tmp").string();
  // Made new: whatever lies under the name (a link, a FIFO) is removed, never
  // written through.
  (void)::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::last_os_error_at(tmp));
  std::string buf;
  buf.reserve(8192);
  auto flush = [&]() -> bool {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      off += static_cast<size_t>(n);
    }
    buf.clear();
    return true;
  };
  auto put = [&](std::string_view s) -> bool {
    if (buf.size() + s.size() > 8192 && !flush()) return false;
    if (s.size() >= 8192) {
      buf.assign(s);
      return flush();
    }
    buf.append(s);
    return true;
  };
  uint64_t rows = 0;
  for (const RawPair& p : pairs) rows += std::to_string(p.count).size() + p.path_a.size() + p.path_b.size() + 3;
  bool ok = put(kCacheTag) && put(" ") && put(head) && put(" ") && put(std::to_string(commits)) && put(" ") &&
            put(std::to_string(rows)) && put("\n");
  for (const RawPair& p : pairs) {
    if (!ok) break;
    ok = put(std::to_string(p.count)) && put("\t") && put(p.path_a) && put("\t") &&
         put(p.path_b) && put("\n");
  }
  if (ok) ok = flush();
  if (!ok) {
    IoError e = IoError::last_os_error_at(tmp);
    ::close(fd);
    return Err(std::move(e));
  }
  if (::close(fd) != 0) return Err(IoError::last_os_error_at(tmp));
  if (::rename(tmp.c_str(), cache_path.c_str()) != 0) return Err(IoError::last_os_error_at(cache_path));
  return Unit{};
}

std::optional<std::vector<RawPair>> accept_cache(std::string_view text, std::string_view head,
                                                 uint64_t commits) {
  if (!utf8::valid(text)) return std::nullopt;
  size_t nl = text.find('\n');
  std::string_view header = text.substr(0, nl);
  if (!header_matches(header, head, commits)) return std::nullopt;
  const uint64_t after = nl == std::string_view::npos ? 0 : text.size() - nl - 1;
  if (recorded_rows(header) != after) return std::nullopt;
  std::vector<RawPair> pairs;
  if (nl == std::string_view::npos) return pairs;
  for (std::string_view line : lines_of(text.substr(nl + 1))) {
    auto fields = split_all(line, '\t');
    if (fields.size() < 3) return std::nullopt;
    auto count = parse_u32(fields[0]);
    if (!count) return std::nullopt;
    pairs.push_back(RawPair{std::string(fields[1]), std::string(fields[2]), *count});
  }
  return pairs;
}

bool inputs_unchanged(const std::string& root, const std::string& cache_path) {
  const uint64_t commits = commits_from_env();
  if (commits == 0) return true;
  const std::string toplevel_args[] = {"rev-parse", "--show-toplevel"};
  if (!git_output(root, toplevel_args).ok()) return true;
  const std::string head_args[] = {"rev-parse", "HEAD"};
  auto head = git_output(root, head_args);
  if (!head.ok()) return false;
  // The header alone is read; the rows only measured.
  auto len = util::measure_recorded(cache_path, kCacheMaxBytes, cache_length());
  if (!len || len->recorded != len->size) return false;
  auto first = util::read_index_head(cache_path, kCacheHeaderMax);
  if (!first) return false;
  const std::string_view text(reinterpret_cast<const char*>(first->data()), first->size());
  return header_matches(text.substr(0, text.find('\n')), trim(*head), commits);
}

util::MeasureLength cache_length() {
  return [](std::span<const uint8_t> b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), std::min(b.size(), kCacheHeaderMax));
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
      return b.size() >= kCacheHeaderMax ? util::RecordedLength::unreadable() : util::RecordedLength::more();
    auto rows = recorded_rows(text.substr(0, nl));
    auto end = rows ? util::checked_add(nl + 1, *rows) : std::nullopt;
    return end ? util::RecordedLength::known(*end) : util::RecordedLength::unreadable();
  };
}

bool is_cache_file(const std::string& path, bool partial) {
  auto len = util::measure_recorded(path, kCacheMaxBytes, cache_length());
  if (!len || !len->recorded || (partial ? len->size > *len->recorded : len->size != *len->recorded)) return false;
  auto first = util::read_index_head(path, kCacheHeaderMax);
  if (!first) return false;
  const std::string_view text(reinterpret_cast<const char*>(first->data()), first->size());
  const std::string_view header = drop_cr(text.substr(0, text.find('\n')));
  auto fields = split_all(header, ' ');
  return utf8::valid(header) && fields.size() == 4 && fields[0] == kCacheTag && env::parse_unsigned(fields[2]) &&
         env::parse_unsigned(fields[3]);
}

}  // namespace pelnar::index::cochange
