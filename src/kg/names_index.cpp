/*
 * Builds, opens and queries an index from the hash of a node's name to the node's id. Writing
 * hashes named nodes in parallel, sorts the (hash, id) pairs and stores them as a key column
 * followed by a value column; opening maps that file and splits it into the same two columns. A
 * lookup binary-searches the slabs if there are some, else the single index, else it scans the
 * nodes. On each path the real name is compared, since different names can share a hash.
 */
#include "kg/names_index.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <cstring>

#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::kg {

namespace {

constexpr char kMagic[5] = "1INP";
constexpr size_t kGrain = 4096;

// Runs `per_id(id, out)` over ids [0, n) in parallel chunks and joins the
// chunks' outputs in id order.
template <class T, class F>
std::vector<T> gather_in_order(uint64_t n, F per_id) {
  // Rounds up: 4097 ids make 2 chunks, the second holding one id, and 0 ids make none.
  const uint64_t chunks = (n + kGrain - 1) / kGrain;
  std::vector<std::vector<T>> parts(static_cast<size_t>(chunks));
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t c) {
    const uint64_t lo = c * kGrain, hi = std::min(n, lo + kGrain);
    // Each chunk appends to its own vector, so the tasks share no output and need no lock.
    for (uint64_t id = lo; id < hi; ++id) per_id(id, parts[c]);
  });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

Result<Unit, IoError> write_names_index_pairs(
    const std::string& dir, const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
    util::AtomicFileWriter::Sync sync) {
  // The header keeps the count in 32 bits, so a larger one would be cut by the cast below.
  if (pairs.size() > 0xffffffffu) return Err(IoError::other("names index exceeds u32 count"));
  PELNAR_TRY_ASSIGN(auto out, util::AtomicFileWriter::create(dir + "/names.idx",
                                                             util::AtomicFileWriter::kDefaultBuffer, sync));
  uint8_t head[8];
  std::memcpy(head, kMagic, 4);
  util::store_le<uint32_t>(head + 4, static_cast<uint32_t>(pairs.size()));
  PELNAR_TRY(out.write(head, 8));
  uint8_t b[8];
  for (const auto& p : pairs) {
    util::store_le<uint64_t>(b, p.first);
    PELNAR_TRY(out.write(b, 8));
  }
  for (const auto& p : pairs) {
    util::store_le<uint64_t>(b, p.second);
    PELNAR_TRY(out.write(b, 8));
  }
  return out.commit();
}

Result<Unit, IoError> Kg::write_names_index(const std::string& dir) const {
  auto pairs = gather_in_order<std::pair<uint64_t, uint64_t>>(
      node_count_, [this](uint64_t id, auto& out) {
        if (auto name = node_name(id)) out.emplace_back(util::xxh3_64(*name), id);
      });
  // Pairs compare by hash, then by id, so equal hashes keep ascending ids, the order nodes_named
  // returns them in.
  tbb::parallel_sort(pairs.begin(), pairs.end());
  return write_names_index_pairs(dir, pairs);
}

std::optional<NamesIndex> open_names_index(const std::string& dir, uint64_t node_count) {
  auto store = mem::map_shared(dir + "/names.idx", mem::AccessPattern::Random);
  if (!store) return std::nullopt;
  const auto& s = *store;
  if (s->len() < 8 || std::memcmp(s->data(), kMagic, 4) != 0) return std::nullopt;
  const uint64_t n = util::load_le<uint32_t>(s->data() + 4);
  // The exact length puts both columns inside the mapping. With n = 3 the file has 56 bytes: keys
  // at 8 to 31, values at 32 to 55. As n is held in 64 bits, 16 * n cannot wrap.
  if (s->len() != 8 + 16 * n || n != node_count) return std::nullopt;
  auto keys = mem::PodColumn<uint64_t>::from_mapped_le(s, 8, 8 * n);
  auto values = mem::PodColumn<uint64_t>::from_mapped_le(s, 8 + 8 * n, 8 * n);
  if (!keys || !values) return std::nullopt;
  return NamesIndex{std::move(keys).value(), std::move(values).value()};
}

std::vector<NodeId> Kg::nodes_named(std::string_view name) const {
  if (names_ && !names_->slabs.empty()) {
    // Buckets in order, each slab's ids ascending within the key: the ids
    // come out ascending, as from the single index.
    const uint64_t key = util::xxh3_64(name);
    std::vector<NodeId> out;
    for (const NamesSlab& slab : names_->slabs) {
      auto keys = slab.keys.as_span();
      auto lo = std::lower_bound(keys.begin(), keys.end(), key);
      for (auto it = lo; it != keys.end() && *it == key; ++it) {
        // keys and rows run in parallel, and a row counts from the slab's base.
        const NodeId id = slab.base + slab.rows[static_cast<size_t>(it - keys.begin())];
        auto n = node(id);
        if (n && n->name == name) out.push_back(id);
      }
    }
    return out;
  }
  if (names_) {
    const uint64_t key = util::xxh3_64(name);
    auto keys = names_->keys.as_span();
    auto lo = std::lower_bound(keys.begin(), keys.end(), key);
    auto hi = std::upper_bound(lo, keys.end(), key);
    std::vector<NodeId> out;
    for (auto it = lo; it != hi; ++it) {
      const NodeId id = names_->values[static_cast<size_t>(it - keys.begin())];
      auto n = node(id);
      if (n && n->name == name) out.push_back(id);
    }
    return out;
  }
  // Without an index this costs a visit to each node, yet the joined chunks still give ascending
  // ids.
  return gather_in_order<NodeId>(node_count_, [&](uint64_t id, auto& out) {
    auto n = node(id);
    if (n && n->name == name) out.push_back(id);
  });
}

}  // namespace pelnar::kg
