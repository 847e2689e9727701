// The recency cache behind the process-wide searcher cache: shared values
// keyed by (resolved generation directory, encoder selection key), at most
// `capacity` of them and at most `byte_limit` bytes as their `cache_bytes()`
// answer (values grow after they enter, so the bound is applied on every
// lookup; the most recent entry always stays). The front is the least
// recently used entry. Each entry also remembers the directory it was
// asked for: a lookup through that directory that resolves to another
// generation drops the entries of the old one, and every miss asks
// `still_current` about each entry, so a generation its `CURRENT` no
// longer names is released once no caller holds it.
//
// One mutex guards the list and is held only to scan and reorder; the
// opener runs outside it, so two threads missing on one key may both
// open, and the second to come back uses the first's entry and drops its
// own. Dropped values are released after the mutex is let go, so a value's
// destructor never runs under it.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace pelnar::search {

template <class T>
class LruCache {
 public:
  // Whether an entry's generation is still the one its directory names;
  // asked on every miss, outside the mutex.
  using StillCurrent = std::function<bool(const std::filesystem::path& origin, const std::filesystem::path& generation)>;

  explicit LruCache(size_t capacity, uint64_t byte_limit = UINT64_MAX, StillCurrent still_current = nullptr)
      : capacity_(capacity), byte_limit_(byte_limit), still_current_(std::move(still_current)) {}

  // A lookup named by its generation directory itself.
  template <class Open>
  auto get(const std::string& generation, const std::string& selection, Open&& open) -> decltype(open()) {
    return get(generation, generation, selection, std::forward<Open>(open));
  }

  // The value for (generation, selection), opened with `open()` on a miss;
  // `origin` is the directory the caller named. An open failure is
  // returned and nothing is remembered.
  template <class Open>
  auto get(const std::string& origin, const std::string& generation, const std::string& selection, Open&& open)
      -> decltype(open()) {
    std::filesystem::path from = std::filesystem::path(origin).lexically_normal();
    // "/x/" and "/x" name one directory.
    if (!from.has_filename() && from.has_relative_path()) from = from.parent_path();
    const std::filesystem::path gen(generation);
    std::vector<std::shared_ptr<T>> dropped;
    if (auto hit = take(from, gen, selection, dropped)) return hit;
    dropped.clear();
    // On a miss, the entries whose directory names another generation now.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stale;
    if (still_current_) {
      std::vector<std::pair<std::filesystem::path, std::filesystem::path>> held;
      {
        std::lock_guard lock(mu_);
        for (const Entry& e : entries_) held.emplace_back(e.origin, e.generation);
      }
      for (auto& h : held)
        if (!still_current_(h.first, h.second)) stale.push_back(std::move(h));
    }
    auto opened = open();
    if (!opened) return opened;
    std::shared_ptr<T> value = std::move(opened).value();
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool gone = std::any_of(stale.begin(), stale.end(), [&](const auto& k) {
        return k.first == it->origin && k.second == it->generation;
      });
      if (gone) {
        dropped.push_back(std::move(it->value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = find(gen, selection); it != entries_.end()) {
      entries_.splice(entries_.end(), entries_, it);
      dropped.push_back(std::move(value));
      return entries_.back().value;
    }
    entries_.push_back(Entry{from, gen, selection, value});
    trim(dropped);
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The bytes the held values answer now.
  uint64_t bytes() const {
    std::lock_guard lock(mu_);
    uint64_t total = 0;
    for (const Entry& e : entries_) total += bytes_of(*e.value);
    return total;
  }

 private:
  // A value's own byte count, when its type keeps one.
  static uint64_t bytes_of(const T& v) {
    if constexpr (requires { v.cache_bytes(); }) return v.cache_bytes();
    else return 0;
  }

  struct Entry {
    std::filesystem::path origin;
    std::filesystem::path generation;
    std::string selection;
    std::shared_ptr<T> value;
  };

  // Generation paths compare component by component, selections byte by byte.
  typename std::list<Entry>::iterator find(const std::filesystem::path& gen, const std::string& selection) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->generation == gen && it->selection == selection) return it;
    return entries_.end();
  }

  // Moves the entries named through `from` that hold another generation
  // into `dropped`; a hit moves to the back (most recently used). The
  // bounds are applied either way.
  std::shared_ptr<T> take(const std::filesystem::path& from, const std::filesystem::path& gen,
                          const std::string& selection, std::vector<std::shared_ptr<T>>& dropped) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->origin == from && it->generation != gen) {
        dropped.push_back(std::move(it->value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    auto it = find(gen, selection);
    std::shared_ptr<T> hit;
    if (it != entries_.end()) {
      entries_.splice(entries_.end(), entries_, it);
      hit = entries_.back().value;
    }
    trim(dropped);
    return hit;
  }

  // Drops least recently used entries past the count or the byte bound,
  // keeping the most recent one.
  void trim(std::vector<std::shared_ptr<T>>& dropped) {
    uint64_t total = 0;
    for (const Entry& e : entries_) total += bytes_of(*e.value);
    while (entries_.size() > 1 && (entries_.size() > capacity_ || total > byte_limit_)) {
      const uint64_t b = bytes_of(*entries_.front().value);
      total -= std::min(total, b);
      dropped.push_back(std::move(entries_.front().value));
      entries_.pop_front();
    }
    if (capacity_ == 0 && !entries_.empty()) {
      dropped.push_back(std::move(entries_.front().value));
      entries_.pop_front();
    }
  }

  const size_t capacity_;
  const uint64_t byte_limit_;
  const StillCurrent still_current_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace pelnar::search
