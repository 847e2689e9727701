/*
 * Translates between global node ids and (file key, ordinal) references through one kg::NodeIdMap,
 * whether borrowed, owned or built from plain lists, and finds an id's bucket by binary search
 * over the bases.
 */
#include "families/node_map.h"

#include <algorithm>

namespace pelnar::families {

std::optional<uint32_t> NodeMap::bucket_of(uint64_t id) const {
  auto b = node_bases();
  if (b.size() < 2 || id < b.front() || id >= b.back()) return std::nullopt;
  // The last base not above id.
  auto it = std::upper_bound(b.begin(), b.end(), id);
  // With bases {0, 4, 4, 9}, id 4 gives 3 - 1 = 2: the empty bucket 1 is passed over.
  return static_cast<uint32_t>(it - b.begin() - 1);
}

std::shared_ptr<const IdMapNodes> IdMapNodes::from_dir(const std::string& gen_dir) {
  auto map = kg::NodeIdMap::from_dir(gen_dir);
  if (!map) return nullptr;
  return std::make_shared<const IdMapNodes>(std::move(*map));
}

std::optional<NodeRef> IdMapNodes::node_ref(uint64_t id) const {
  // Without this check the cast would drop the high bits and answer for another node.
  if (id > 0xFFFFFFFFu) return std::nullopt;
  return map_->locate_bulk(static_cast<uint32_t>(id));
}

std::optional<uint64_t> IdMapNodes::node_id(uint64_t key, uint32_t ordinal) const {
  const auto& by_key = map_->files_by_key();
  // The search needs the file rows ascending by key.
  auto it = std::lower_bound(by_key.begin(), by_key.end(), key,
                             [](const kg::FileRow& f, uint64_t k) { return f.key < k; });
  if (it == by_key.end() || it->key != key || ordinal >= it->count) return std::nullopt;
  return it->first + ordinal;
}

namespace {

kg::NodeIdMap map_of(std::vector<uint64_t> bases, const std::vector<FileRows>& files) {
  std::vector<kg::FileRow> rows;
  rows.reserve(files.size());
  for (const FileRows& f : files) rows.push_back({f.key, f.first, f.count});
  return kg::NodeIdMap::from_parts(std::move(bases), std::move(rows));
}

}  // namespace

TableNodeMap::TableNodeMap(std::vector<uint64_t> bases, const std::vector<FileRows>& files)
    : IdMapNodes(map_of(std::move(bases), files)) {}

}  // namespace pelnar::families
