/*
 * Turns the named nodes of each bucket into a sorted table of name hashes and rows, stores it on
 * disk, and reads it back. Both save paths go through encode_slab, whose table-of-contents row
 * carries the length and pair count that map_slab later holds the mapped file to. A full save
 * gathers pairs from the graph, while a partial save starts from the prior table of contents and
 * replaces the rebuilt rows. Reading either copies one slab into pairs or maps the whole family as
 * index columns.
 */
#include "families/names_family.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "families/file_io.h"
#include "mem/mapped_store.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families::names {

namespace {

using util::load_le;
using util::store_le;

// An eight-byte key plus a four-byte row. The two lie in separate columns, so this is the cost per
// pair and not a stride.
constexpr size_t kPairBytes = 12;

}  // namespace

bool has_family(const std::string& gen_dir) { return is_regular_file(toc_path(gen_dir, kNamesFamily)); }

BuiltBucket encode_slab(uint32_t bucket, std::span<const NamePair> pairs) {
  const size_t n = pairs.size();
  BuiltBucket out;
  out.bytes = slab_block();
  out.bytes.resize(kNamesFamily.slab_header_len + kPairBytes * n);
  uint8_t* p = out.bytes.data();
  put_slab_header(kNamesFamily, p, bucket, n);
  p += kNamesFamily.slab_header_len;
  // All keys come before all rows: with 3 pairs the keys fill bytes 24 to 47 and the rows bytes 48
  // to 59. Both readers compute the same offsets, so the layout must change in all three places
  // together.
  for (size_t i = 0; i < n; ++i) store_le<uint64_t>(p + 8 * i, pairs[i].first);
  p += 8 * n;
  for (size_t i = 0; i < n; ++i) store_le<uint32_t>(p + 4 * i, pairs[i].second);
  out.toc = TocRow{n, 0, out.bytes.size(), util::xxh3_64(std::span<const uint8_t>(out.bytes))};
  return out;
}

std::vector<NamePair> bucket_pairs(const kg::Kg& graph, const kg::NodeIdMap& map, uint32_t bucket) {
  const auto& bases = map.bases();
  const uint64_t lo = bases[bucket], hi = bases[bucket + 1];
  std::vector<NamePair> pairs;
  pairs.reserve(static_cast<size_t>(hi - lo));
  for (uint64_t id = lo; id < hi; ++id) {
    // Nodes without a name are skipped, so a slab can hold fewer pairs than its bucket has rows.
    // The stored row is relative to the bucket's base, which open supplies again.
    if (auto name = graph.node_name(id)) pairs.emplace_back(util::xxh3_64(*name), static_cast<uint32_t>(id - lo));
  }
  // Nodes sharing a name have equal keys and end up adjacent, in ascending row order. The fixed
  // order also makes the same nodes encode to the same bytes, and so to the same hash.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Result<SaveStats, IoError> save(const std::string& dir, const kg::Kg& graph, const kg::NodeIdMap& map,
                                const std::string* prior) {
  PELNAR_TRY(ensure_family_dir(dir, kNamesFamily));
  const auto& bases = map.bases();
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    // Rows are stored as u32, so wider buckets are refused before bucket_pairs narrows any id.
    if (bases[b + 1] - bases[b] > UINT32_MAX) return Err(IoError::other("names: node bucket beyond u32 rows"));
  }
  PublishOptions options;
  options.prior_dir = prior;
  return publish_family_built(
      kNamesFamily, dir, map.bucket_count(),
      [&](uint32_t b) -> Result<BuiltBucket, IoError> {
        const auto pairs = bucket_pairs(graph, map, b);
        return encode_slab(b, pairs);
      },
      options);
}

Result<SaveStats, IoError> save_buckets(const std::string& dir, const std::string& prior, uint32_t bucket_count,
                                        const std::map<uint32_t, std::vector<NamePair>>& rebuilt) {
  const std::string prior_toc = toc_path(prior, kNamesFamily);
  auto rows = load_toc(kNamesFamily, prior_toc);
  if (!rows || rows->size() != bucket_count)
    return Err(IoError::invalid_data(prior_toc + ": names: prior family unreadable"));
  std::map<uint32_t, BuiltBucket> built;
  for (const auto& [b, pairs] : rebuilt) {
    // The bucket number indexes the prior rows just below. This and the table-of-contents check
    // fail before the family directory in `dir` is created.
    if (b >= bucket_count) return Err(IoError::invalid_data("names: bucket outside the node store"));
    built[b] = encode_slab(b, pairs);
    (*rows)[b] = built[b].toc;
  }
  PELNAR_TRY(ensure_family_dir(dir, kNamesFamily));
  PublishOptions options;
  options.prior_dir = &prior;
  options.leave_carried_in_place = is_regular_file(toc_path(dir, kNamesFamily));
  return publish_family(
      kNamesFamily, dir, *rows,
      [&](uint32_t b) {
        auto it = built.find(b);
        // An empty vector marks a bucket that was not rebuilt; a rebuilt slab has at least its
        // 24-byte header, even with no pairs. The bytes are moved out, so they can be handed over
        // only once per bucket.
        return it == built.end() ? std::vector<uint8_t>{} : std::move(it->second.bytes);
      },
      options);
}

namespace {

// The mapped slab of bucket `b` when its header and length agree with
// `row`.
std::optional<mem::SharedStore> map_slab(const std::string& dir, uint32_t b, const TocRow& row) {
  auto store = mem::map_shared(slab_path(dir, kNamesFamily, b), mem::AccessPattern::Random);
  if (!store) return std::nullopt;
  const auto& s = *store;
  const uint64_t head = kNamesFamily.slab_header_len;
  // The minimum length is tested first because the later subtractions are unsigned and would wrap
  // on a short file. For 60 bytes, 60 - 24 = 36 gives 3 pairs with no remainder; 61 bytes would
  // also divide to 3, and the remainder test rejects it.
  if (s->len() < head || s->len() != row.bytes || (s->len() - head) / kPairBytes != row.rows ||
      (s->len() - head) % kPairBytes != 0) {
    return std::nullopt;
  }
  if (slab_header_rows(kNamesFamily, std::span<const uint8_t>(s->data(), s->len()), b) != row.rows) {
    return std::nullopt;
  }
  return std::move(store).value();
}

}  // namespace

std::optional<std::vector<NamePair>> read_slab(const std::string& dir, uint32_t bucket) {
  auto rows = load_toc(kNamesFamily, toc_path(dir, kNamesFamily));
  if (!rows || bucket >= rows->size()) return std::nullopt;
  auto store = map_slab(dir, bucket, (*rows)[bucket]);
  if (!store) return std::nullopt;
  const uint64_t n = (*rows)[bucket].rows;
  const uint8_t* p = (*store)->data() + kNamesFamily.slab_header_len;
  std::vector<NamePair> out(static_cast<size_t>(n));
  // The row column starts after all n keys, at 8 * n past the header. map_slab has already matched
  // n to the file length, so both reads stay inside the mapping.
  for (uint64_t i = 0; i < n; ++i) out[i] = {load_le<uint64_t>(p + 8 * i), load_le<uint32_t>(p + 8 * n + 4 * i)};
  return out;
}

std::optional<kg::NamesIndex> open(const std::string& dir, const kg::NodeIdMap& map) {
  auto rows = load_toc(kNamesFamily, toc_path(dir, kNamesFamily));
  if (!rows || rows->size() != map.bucket_count()) return std::nullopt;
  kg::NamesIndex index;
  index.slabs.reserve(rows->size());
  for (uint32_t b = 0; b < rows->size(); ++b) {
    auto store = map_slab(dir, b, (*rows)[b]);
    // One unusable slab gives up the whole index, since a partial one would miss that bucket's
    // names without any sign of it.
    if (!store) return std::nullopt;
    const uint64_t n = (*rows)[b].rows, head = kNamesFamily.slab_header_len;
    auto keys = mem::PodColumn<uint64_t>::from_mapped_le(*store, head, 8 * n);
    auto locals = mem::PodColumn<uint32_t>::from_mapped_le(*store, head + 8 * n, 4 * n);
    if (!keys || !locals) return std::nullopt;
    // The bucket's first node id goes with its columns, because the stored rows count from it: row
    // 5 in a bucket based at 1000 is node 1005.
    index.slabs.push_back(kg::NamesSlab{std::move(keys).value(), std::move(locals).value(), map.bases()[b]});
  }
  return index;
}

}  // namespace pelnar::families::names
