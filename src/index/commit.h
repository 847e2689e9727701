// Publishing a staged generation: the staging directory is pruned to its
// artifacts, named by its content id, moved into "gen", and CURRENT is
// switched to it. Side files of the search channels are carried over from
// the prior generation; stale generations and abandoned staging
// directories are collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>

#include "util/io_error.h"
#include "util/owned_fd.h"
#include "util/result.h"

namespace pelnar::index {

// Side files carried from the prior generation, in carry order.
inline constexpr std::string_view kCarriedSideFiles[] = {
    "ann.bin", "ann.files", "ann.model.bin", "ann.model.json", "ann.calibration.json", "ann.stamp",
};

// Collection removes an entry of "gen" only when this index made it (a
// generation by its id and its whole manifest, see holds_generation; a
// leftover by its name and its mark, see write_build_mark) and no live process holds it (a builder its staging directory,
// a reader the generation it loaded; see util/dir_lock.h). Staging and replaced trees go
// once they are this old; generations too, and younger ones beyond the
// newest kRecentGenerationsKept (the live and the prior generation are
// never collected).
inline constexpr int64_t kGenerationGcSeconds = 120;
inline constexpr size_t kRecentGenerationsKept = 3;

// What an entry of "gen" is by its name: a generation (its 32-hex-digit
// content id), a leftover of a build (".staging-<pid>-<n>", or
// "<id>.replaced-<pid>-<n>"), or anything else, which collection never
// touches.
enum class GenEntry { Generation, Leftover, Foreign };
GenEntry classify_gen_entry(std::string_view name);

// The mark a build puts first into each tree it makes beside generations
// (a staging directory, an old generation set aside to be replaced): a
// small file naming the directory that holds the tree by its inode. Only
// a tree holding the mark of the directory it lies in is collected as a
// leftover; a folder that merely bears a leftover's name is not the
// index's.
inline constexpr std::string_view kBuildMarkName = ".pelnar-build";
Result<Unit, IoError> write_build_mark(const std::string& tree);
bool has_build_mark(const std::string& tree);

// The next value of the process-wide staging counter.
uint64_t staging_nonce();

// A builder's private staging directory ".staging-<pid>-<n>" under
// `parent`, made new (an existing entry of that name is left alone and
// the next number taken), marked (write_build_mark) and locked (flock) for
// as long as this object lives so the collection of a concurrent commit
// never removes it.
class StagingDir {
 public:
  static Result<StagingDir, IoError> create(const std::string& parent);
  StagingDir(StagingDir&&) noexcept = default;
  StagingDir& operator=(StagingDir&&) = delete;
  const std::string& path() const { return path_; }

 private:
  StagingDir(std::string path, util::OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::OwnedFd fd_;
};

// Collects the stale entries of `index_dir`'s "gen" on a thread of its own,
// as the commit after a build would (`prior` and the live generation are
// spared), so the commit finds little left to remove. The commit still
// collects what it finds; the two never remove an entry another process
// holds, and each skips one the other is removing. Going waits for the
// thread. No thread to spare: nothing runs, and the commit collects.
class BackgroundCollection {
 public:
  static BackgroundCollection start(const std::string& index_dir, const std::string& prior);
  BackgroundCollection(BackgroundCollection&&) noexcept = default;
  BackgroundCollection& operator=(BackgroundCollection&&) = delete;
  BackgroundCollection(const BackgroundCollection&) = delete;
  ~BackgroundCollection();

 private:
  BackgroundCollection() = default;
  std::future<void> done_;
};

// Commits `staging` into `index_dir`. `prior` is the directory that
// kg::resolve_index_dir answered when the build began (the index directory
// itself for a new or legacy flat one). Returns the content id. On any
// error CURRENT still names a complete generation that holds its side
// files.
Result<std::string, IoError> commit_generation(const std::string& index_dir,
                                               const std::string& prior,
                                               const std::string& staging);

}  // namespace pelnar::index
