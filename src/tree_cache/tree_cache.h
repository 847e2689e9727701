// The parse-tree cache: per path and process-wide, the last text and tree of
// large files, so that a process which re-extracts an edited file parses it
// incrementally and its extraction can reuse the previous walk.
//
// A path enters on its second sighting: the first parse through the cache
// only records the path and its language, the second stores text and tree,
// the third is incremental. One mutex guards the whole cache; it is never held
// while parsing or hashing. After a parse the calling thread's reuse slot
// holds the edit and the previous walk snapshot (or nothing); the extraction
// of the same thread takes it with `take_reuse`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/language.h"
#include "core/tree_sitter.h"
#include "util/result.h"

namespace pelnar::tree_cache {

// Settings, read once per process at first use.
struct Policy {
  static constexpr uint64_t kDefaultMin = 1'048'576;
  static constexpr uint64_t kDefaultBudget = 268'435'456;

  bool enabled = true;
  uint64_t min = kDefaultMin;      // sources shorter than this bypass the cache
  uint64_t budget = kDefaultBudget;  // most text + snapshot bytes accounted

  // From the three variables' values (none when unset): PELNAR_TREE_CACHE is
  // off only for exactly "0"; the numbers take "[+]digits", and unset, junk,
  // overflow or zero give the default.
  static Policy from_values(std::optional<std::string_view> enabled, std::optional<std::string_view> min,
                            std::optional<std::string_view> budget);
  // From the environment (read now).
  static Policy from_env();
  // The process's policy: from_env() at first use.
  static const Policy& process();
};

// A walk snapshot as the cache sees it: an opaque value handed in by the
// extraction, of which the cache reads the digest of the text it was taken
// from and its approximate size.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual uint64_t snapshot_source_hash() const = 0;
  virtual uint64_t snapshot_approx_bytes() const = 0;
};

// What the extraction may reuse after an incremental re-parse of `path`.
struct ReuseCtx {
  std::string path;
  core::IncrementalDelta delta;  // changed ranges (new text), prefix, suffix, lengths
  std::unique_ptr<Snapshot> snapshot;
};

// Figures of a cache, for tests and benchmarks.
struct CacheStats {
  uint64_t used = 0;         // the accounted bytes
  uint64_t accounted = 0;    // recomputed from the entries (equals used)
  size_t entries = 0;
  size_t seen = 0;
  uint64_t tick = 0;
  uint64_t longest_hold_ns = 0;  // longest time the mutex was held
  bool broken = false;
};

class Cache {
 public:
  explicit Cache(Policy policy) : policy_(policy) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The process's cache, under Policy::process().
  static Cache& process();

  // Parses `source` as `lang`, through the cache when it is on and the source
  // is large enough; replaces the calling thread's reuse slot (emptied when
  // no context results). Fails only when even a plain parse fails.
  Result<core::Root, std::string> grep_cached(core::Lang lang, std::string_view path, std::string_view source);

  // Whether an entry for `path` is held (false once broken).
  bool wants_snapshot(std::string_view path);
  // Attaches `snapshot` to the path's entry, or drops it.
  void store_snapshot(std::string_view path, std::unique_ptr<Snapshot> snapshot);

  CacheStats stats();
  const Policy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string text;
    core::Lang lang;
    core::TreePtr tree;
    uint64_t tick = 0;
    std::unique_ptr<Snapshot> snapshot;
    uint64_t bytes() const;
  };
  struct Previous {
    std::string text;
    core::TreePtr tree;
    std::unique_ptr<Snapshot> snapshot;
  };

  // Evicts the least recently stored entries until `incoming` fits; mutex held.
  // Evicted entries are moved to `dropped`, to be freed once the mutex is released.
  void evict_to_fit(uint64_t incoming, uint64_t budget, std::vector<Entry>& dropped);
  // Runs `fn` under the mutex; an exception leaving it marks the cache broken
  // and is swallowed. Returns whether `fn` completed.
  bool locked(const std::function<void()>& fn);

  Policy policy_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, core::Lang> seen_;
  uint64_t used_ = 0;
  uint64_t tick_ = 0;
  uint64_t longest_hold_ns_ = 0;
  std::atomic<bool> broken_{false};
};

// The process cache's entry points.
Result<core::Root, std::string> grep_cached(core::Lang lang, std::string_view path, std::string_view source);
bool wants_snapshot(std::string_view path);
void store_snapshot(std::string_view path, std::unique_ptr<Snapshot> snapshot);

// Empties the calling thread's reuse slot; returns its context when it
// belongs to `path` (byte-equal), else nothing.
std::optional<ReuseCtx> take_reuse(std::string_view path);

}  // namespace pelnar::tree_cache
