// Co-change mining: files changed together in the same commits are related
// even when no reference joins them. The build asks git for its recent
// history, counts how often each pair of files changed together, keeps the
// strongest pairs per file and maps them onto the build's file list as
// `CochangeEdge`s. Mining is optional: every problem becomes a notice text
// and an empty edge list, never a build failure, and nothing is printed.
//
// It runs in two halves around the streaming phase of a full build:
// `start` asks git two quick questions on the calling thread, consults the
// co-change cache and otherwise starts `git log` with a reader thread;
// `finish` collects the output, counts pairs, rewrites the cache and maps
// the pairs onto the file list.
//
// Git always runs through posix_spawnp with an argument vector (never a
// shell), with "-C" and the source root first. Nothing the tree brings is
// run: every setting through which a repository's configuration could
// start a program or change git's output (signature checks, fsmonitor,
// external diff and textconv, pagers, hooks, colour, decorations) is pinned
// on the command line, and git gets a fixed environment (PATH, the C
// locale, no system or global configuration, none of the caller's GIT_*
// variables). Its error output is drained while its standard output is
// read, so git never waits on a full pipe.
//
// The cache, `cochange.cache` at the top of the index directory, holds the
// last count for one HEAD and commit count: the header
// "pelnar-cochange/1 {head} {commits}\n" and one "{count}\t{a}\t{b}\n" row
// per pair. It belongs to the index directory, not to a generation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingest/manifest.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index::cochange {

// Commits scanned when PELNAR_COCHANGE_COMMITS is unset or unusable.
inline constexpr uint64_t kDefaultCommits = 2000;
// Commits listing more files than this are bulk changes and add no pairs.
inline constexpr size_t kMaxFilesPerCommit = 50;
// Counting gives up once the pair table would grow past this many pairs.
inline constexpr size_t kMaxDistinctPairs = 4'000'000;
// Each file keeps its this many strongest neighbours.
inline constexpr size_t kNeighbours = 8;
// Edge weight: 20 per shared commit, at most 100.
inline constexpr uint32_t kWeightPerCommit = 20;
inline constexpr uint32_t kMaxWeight = 100;
// First field of the cache's header line: "<tag> <HEAD> <commits> <bytes>",
// where bytes counts what follows the header's line feed (its rows).
inline constexpr std::string_view kCacheTag = "pelnar-cochange/2";
// The cache's name at the top of an index directory.
inline constexpr std::string_view kCacheFileName = "cochange.cache";

// One counted pair of files as git names them (relative to the
// repository's top level). `path_a` appeared first in git's output;
// `count` is the number of commits that changed both, always >= 2.
struct RawPair {
  std::string path_a;
  std::string path_b;
  uint32_t count = 0;
  friend bool operator==(const RawPair&, const RawPair&) = default;
};

// One pair handed to the build: both paths exactly as they stand in the
// build's file list, `path_a` the earlier one there. `weight` is
// min(20 * count, 100).
struct CochangeEdge {
  std::string path_a;
  std::string path_b;
  uint32_t weight = 0;
  friend bool operator==(const CochangeEdge&, const CochangeEdge&) = default;
};

// A failure text of git or of counting (a notice once prefixed).
struct CochangeError {
  std::string text;
  const std::string& message() const { return text; }
};

// What `finish` answers. `commits` is the scanned commit count when pairs
// were counted or taken from the cache, 0 with a notice.
struct Outcome {
  std::vector<CochangeEdge> edges;
  std::optional<std::string> notice;
  uint64_t commits = 0;
};

// PELNAR_COCHANGE_COMMITS: decimal digits with at most one leading "+",
// nothing around them, fitting 64 bits; anything else gives 2000. 0 turns
// mining off.
uint64_t commits_from_env();

// Runs `git -C root <args...>` with standard input on the null device and
// both outputs captured. Answers git's standard output (invalid UTF-8
// replaced, not trimmed); on a failed exit, git's error output (invalid
// UTF-8 replaced, trimmed); when git cannot be started, "git unavailable:
// <system error>".
Result<std::string, CochangeError> git_output(const std::string& root,
                                            std::span<const std::string> args);

// The first line of `text`, trimmed: exactly "not a git repository" when
// it says so, "git failed" when empty.
std::string short_reason(std::string_view text);

// The running log, loaded cache or skip notice between `start` and
// `finish`. Dropping it without `finish` closes nothing the reader still
// uses and neither joins the reader nor waits for git; the child is reaped
// once its output ends.
class Pending {
 public:
  struct Running;  // the log run's child and reader thread
  struct Loaded {
    std::vector<RawPair> pairs;
  };
  struct Skipped {
    std::string notice;
  };

  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  const std::string& head() const { return head_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& cache_path() const { return cache_path_; }
  uint64_t commits() const { return commits_; }
  bool running() const { return running_ != nullptr; }
  // The cached pairs when the cache served, else null.
  const Loaded* loaded() const { return std::get_if<Loaded>(&settled_); }
  // The skip notice, else null.
  const std::string* skipped() const;

 private:
  friend Pending start(const std::string&, const std::string&);
  friend Outcome finish(Pending&&, const std::string&, std::span<const ingest::FileStat>);
  Pending() = default;
  void abandon() noexcept;

  std::string head_;
  std::string prefix_;
  std::string cache_path_;
  uint64_t commits_ = 0;
  std::unique_ptr<Running> running_;
  std::variant<std::monostate, Loaded, Skipped> settled_;
};

// The first half: `root` is the build's source root (canonical, or as
// given when that failed), `cache_path` the index directory's
// `cochange.cache`.
Pending start(const std::string& root, const std::string& cache_path);

// The second half, on the calling thread: `files` is the build's manifest
// (paths are `root` joined with the path below it), in manifest order.
Outcome finish(Pending&& pending, const std::string& root, std::span<const ingest::FileStat> files);

// Pairs counted over git's "--format=%x01 --name-only" log output, or the
// notice that ended counting when a new pair would pass `max_pairs`. A line
// git quoted (a name with a double quote, backslash or control byte) counts
// under the name's own bytes; a malformed quoted line counts as it stands.
// `commits_seen` gets the number of non-empty commits. The pairs are
// sorted by path_a, then path_b.
Result<std::vector<RawPair>, CochangeError> count_pairs(std::string_view log, uint64_t commits,
                                                      uint64_t& commits_seen,
                                                      size_t max_pairs = kMaxDistinctPairs);

// Maps git paths onto the file list (below `prefix` of the repository,
// joined onto `root`), keeps each file's 8 strongest neighbours and
// answers the weighted edges sorted by path_a, then path_b.
std::vector<CochangeEdge> finalize(std::span<const RawPair> pairs, std::string_view prefix,
                                   const std::string& root,
                                   std::span<const std::string_view> files);

// The length of a cache file as its header records it (util/recorded_read.h):
// a cache grown past its last row, or cut, is read no further and mined
// again.
util::MeasureLength cache_length();

// Whether the file at `path` is, by its contents, the cache (a regular
// file, not a link, whose header is the cache's and whose rows end where
// it records), or, with `partial`, the cache's temporary as a save cut
// short leaves it (its header line the cache's, its length no more than
// the header records). A file that only bears the name is neither.
bool is_cache_file(const std::string& path, bool partial = false);

// Writes the cache through "<name>.cache.tmp" beside it and a rename (not
// synced). Pairs naming a file with a tab, line feed or carriage return
// cannot be stored as rows: nothing is written then. On failure an earlier
// cache stays untouched.
Result<Unit, IoError> save_cache(const std::string& cache_path, std::string_view head,
                                 uint64_t commits, std::span<const RawPair> pairs);

// The pairs of `text` (a whole cache file) when its header names `head`
// and `commits`, the rows are as long as the header records and every row
// parses, else none.
std::optional<std::vector<RawPair>> accept_cache(std::string_view text, std::string_view head,
                                                 uint64_t commits);

// Whether the co-change edges of the prior generation are still current:
// true when mining is off or `root` is in no repository; otherwise true
// only when the cache's header names the current HEAD and commit count
// and the file is as long as its header records (its rows are not read).
// Never fails.
bool inputs_unchanged(const std::string& root, const std::string& cache_path);

}  // namespace pelnar::index::cochange
