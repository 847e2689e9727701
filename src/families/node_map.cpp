#include "families/node_map.h"

#include <algorithm>

namespace pelnar::families {

std::optional<uint32_t> NodeMap::bucket_of(uint64_t id) const {
  auto b = node_bases();
  if (b.size() < 2 || id < b.front() || id >= b.back()) return std::nullopt;
  // The last base not above id.
  auto it = std::upper_bound(b.begin(), b.end(), id);
  return static_cast<uint32_t>(it - b.begin() - 1);
}

TableNodeMap::TableNodeMap(std::vector<uint64_t> bases, std::vector<FileRows> files)
    : bases_(std::move(bases)), files_(std::move(files)), by_key_(files_) {
  std::sort(by_key_.begin(), by_key_.end(),
            [](const FileRows& a, const FileRows& b) { return a.key < b.key; });
}

const std::vector<NodeRef>& TableNodeMap::dense() const {
  std::call_once(dense_once_, [this] {
    const uint64_t n = bases_.empty() ? 0 : bases_.back();
    dense_.assign(n, kNoNode);
    for (const FileRows& f : files_) {
      for (uint32_t i = 0; i < f.count && f.first + i < n; ++i) dense_[f.first + i] = {f.key, i};
    }
  });
  return dense_;
}

std::optional<NodeRef> TableNodeMap::node_ref(uint64_t id) const {
  const auto& d = dense();
  if (id >= d.size() || d[id].key == kNoNode.key) return std::nullopt;
  return d[id];
}

std::optional<uint64_t> TableNodeMap::node_id(uint64_t key, uint32_t ordinal) const {
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                             [](const FileRows& f, uint64_t k) { return f.key < k; });
  if (it == by_key_.end() || it->key != key || ordinal >= it->count) return std::nullopt;
  return it->first + ordinal;
}

}  // namespace pelnar::families
