// The recency cache behind the process-wide searcher cache: at most
// `capacity` shared values, keyed by (resolved generation directory,
// encoder selection key). The front is the least recently used entry. One
// mutex guards the list and is held only to scan and reorder; the opener
// runs outside it, so two threads missing on one key may both open, and
// the second to come back uses the first's entry and drops its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/result.h"

namespace pelnar::search {

template <class T>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // The value for (generation, selection), opened with `open()` on a miss.
  // An open failure is returned and nothing is remembered.
  template <class Open>
  auto get(const std::string& generation, const std::string& selection, Open&& open)
      -> decltype(open()) {
    const std::filesystem::path gen(generation);
    if (auto hit = take(gen, selection)) return hit;
    auto opened = open();
    if (!opened) return opened;
    std::shared_ptr<T> value = std::move(opened).value();
    std::lock_guard lock(mu_);
    if (auto it = find(gen, selection); it != entries_.end()) {
      entries_.splice(entries_.end(), entries_, it);
      return entries_.back().value;
    }
    entries_.push_back(Entry{gen, selection, value});
    while (entries_.size() > capacity_) entries_.pop_front();
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::filesystem::path generation;
    std::string selection;
    std::shared_ptr<T> value;
  };

  // Generation paths compare component by component, selections byte by byte.
  typename std::list<Entry>::iterator find(const std::filesystem::path& gen,
                                           const std::string& selection) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->generation == gen && it->selection == selection) return it;
    return entries_.end();
  }

  // A hit moves to the back (most recently used).
  std::shared_ptr<T> take(const std::filesystem::path& gen, const std::string& selection) {
    std::lock_guard lock(mu_);
    auto it = find(gen, selection);
    if (it == entries_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, it);
    return entries_.back().value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace pelnar::search
