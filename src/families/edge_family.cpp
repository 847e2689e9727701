/*
 * Turns a graph's forward adjacency into per-bucket slab files and back, and binds the cached
 * adjacency to the slabs it came from. Saving encodes one bucket at a time and hands each image
 * with its TOC row to the family publisher. Slab rows name a source relative to its bucket and a
 * target relative to its file, so rebuilding needs the node id map to turn both into global rows
 * again. The stamp pairs a node digest with a digest of the edge TOC's slab hashes; comparing the
 * stored pair with the expected one tells whether graph.bin still matches.
 */
#include "families/edge_family.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "families/file_io.h"
#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families::edgestore {

using util::load_le;
using util::store_le;

namespace {

// Four letters plus the terminating NUL; only the four letters are written and compared.
constexpr char kStampMagic[5] = "PGST";
constexpr uint32_t kStampVersion = 1;

}  // namespace

// Fields are stored unpadded at offsets 0, 4, 12 and 16, so `p` needs 18 writable bytes.
// get_slab_row reads the same offsets, and the two must change together.
void put_slab_row(uint8_t* p, const SlabRow& r) {
  store_le<uint32_t>(p, r.source);
  store_le<uint64_t>(p + 4, r.target_key);
  store_le<uint32_t>(p + 12, r.target_ordinal);
  store_le<uint16_t>(p + 16, r.word);
}

SlabRow get_slab_row(const uint8_t* p) {
  return SlabRow{load_le<uint32_t>(p), load_le<uint64_t>(p + 4), load_le<uint32_t>(p + 12),
                 load_le<uint16_t>(p + 16)};
}

Built encode_slab(uint32_t bucket, std::span<const SlabRow> rows) {
  Built out;
  out.rows = rows.size();
  out.bytes.resize(kEdgesFamily.slab_header_len + kEdgeRowLen * rows.size());
  put_slab_header(kEdgesFamily, out.bytes.data(), bucket, rows.size());
  uint8_t* p = out.bytes.data() + kEdgesFamily.slab_header_len;
  for (const SlabRow& r : rows) {
    put_slab_row(p, r);
    p += kEdgeRowLen;
  }
  // Hashed last, because the hash covers the header as well as the rows.
  out.hash = util::xxh3_64(std::span<const uint8_t>(out.bytes));
  return out;
}

Result<std::vector<SlabRow>, SlabDefect> decode_slab(std::span<const uint8_t> bytes,
                                                     uint32_t bucket) {
  const size_t head = kEdgesFamily.slab_header_len;
  if (bytes.size() < head || load_le<uint32_t>(bytes.data()) != kEdgesFamily.slab_magic ||
      load_le<uint32_t>(bytes.data() + 8) != bucket) {
    return Err(SlabDefect::Header);
  }
  const uint64_t n = load_le<uint64_t>(bytes.data() + 12);
  auto body = util::checked_mul(n, uint64_t{kEdgeRowLen});
  // The row count is checked against the real length before anything is allocated, so a damaged
  // count cannot ask for a huge vector. With n = 3 the body must be 54 bytes; a product that
  // overflows is also a Length defect.
  if (!body || *body != bytes.size() - head) return Err(SlabDefect::Length);
  std::vector<SlabRow> rows(static_cast<size_t>(n));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = get_slab_row(bytes.data() + head + kEdgeRowLen * i);
  return rows;
}

// Requires b + 1 to be a valid index into `bases`. With bases {0, 3, 5} and b = 1, the graph's
// rows 3 and 4 are written as source ordinals 0 and 1.
Result<Built, IoError> build_slab(const graph::Graph& graph, std::span<const uint64_t> bases,
                                  const kg::NodeIdMap& map, uint32_t b) {
  const auto& fwd = graph.forward();
  const uint64_t lo = bases[b], hi = bases[b + 1];
  const uint64_t n = fwd.node_count();
  // Checked before `lo` and `hi` index the offsets, which they would otherwise overrun.
  if (lo > hi || hi > n) return Err(IoError::other("edge endpoint outside the node universe"));
  // For a graph without nodes the offsets are not read at all; the slab is then a bare header.
  const uint64_t rows = n == 0 ? 0 : fwd.offsets[hi] - fwd.offsets[lo];
  Built out;
  out.rows = rows;
  out.bytes = slab_block();
  out.bytes.resize(kEdgesFamily.slab_header_len + kEdgeRowLen * rows);
  put_slab_header(kEdgesFamily, out.bytes.data(), b, rows);
  uint8_t* p = out.bytes.data() + kEdgesFamily.slab_header_len;
  for (uint64_t s = lo; s < hi; ++s) {
    auto targets = fwd.neighbours(static_cast<uint32_t>(s));
    auto words = fwd.neighbour_words(static_cast<uint32_t>(s));
    for (size_t i = 0; i < targets.size(); ++i) {
      auto where = map.locate_bulk(targets[i]);
      if (!where) return Err(IoError::other("edge endpoint outside the node universe"));
      put_slab_row(p, SlabRow{static_cast<uint32_t>(s - lo), where->key, where->ordinal, words[i]});
      p += kEdgeRowLen;
    }
  }
  out.hash = util::xxh3_64(std::span<const uint8_t>(out.bytes));
  return out;
}

Result<SaveStats, IoError> save(const std::string& dir, const graph::Graph& graph,
                                std::span<const uint64_t> bases, const kg::NodeIdMap& map,
                                const std::optional<std::string>& prior,
                                std::function<void(uint32_t bucket, const TocRow& row)> written) {
  // One bucket needs two bounds. The check also keeps the subtraction below from wrapping when
  // `bases` is empty.
  if (bases.size() < 2) return Err(IoError::other("bucketed edge store requires node bases"));
  const uint32_t count = static_cast<uint32_t>(bases.size() - 1);
  PELNAR_TRY(ensure_family_dir(dir, kEdgesFamily));
  // Buckets are built and written side by side, a few at a time: the slabs
  // of every edge never sit in memory together.
  PublishOptions opts;
  opts.prior_dir = prior ? &*prior : nullptr;
  opts.written = std::move(written);
  return publish_family_built(
      kEdgesFamily, dir, count,
      [&](uint32_t b) -> Result<BuiltBucket, IoError> {
        PELNAR_TRY_ASSIGN(Built built, build_slab(graph, bases, map, b));
        // Braced initializers are evaluated left to right, so the size is read into the TOC row
        // before the bytes are moved away.
        return BuiltBucket{TocRow{built.rows, 0, built.bytes.size(), built.hash}, std::move(built.bytes)};
      },
      opts);
}

// The digest depends on bucket order and reads only the TOC, not the slabs. Each hash is fed as
// eight little-endian bytes, which keeps the result independent of the host's byte order.
std::optional<std::pair<uint64_t, uint64_t>> expected_stamp(const std::string& dir,
                                                            uint64_t node_digest) {
  auto toc = Toc::load(toc_path(dir, kEdgesFamily));
  if (!toc) return std::nullopt;
  util::Xxh3Stream h;
  for (const auto& r : *toc) {
    uint8_t b[8];
    store_le<uint64_t>(b, r.hash);
    h.update(b, 8);
  }
  return std::pair<uint64_t, uint64_t>{node_digest, h.digest()};
}

std::vector<uint8_t> encode_stamp(uint64_t node_digest, uint64_t edge_digest) {
  std::vector<uint8_t> b(kStampLen);
  std::memcpy(b.data(), kStampMagic, 4);
  store_le<uint32_t>(b.data() + 4, kStampVersion);
  store_le<uint64_t>(b.data() + 8, node_digest);
  store_le<uint64_t>(b.data() + 16, edge_digest);
  return b;
}

std::optional<std::pair<uint64_t, uint64_t>> read_stamp(const std::string& dir) {
  auto b = read_whole_file(dir + "/graph.stamp", kStampLen);
  // The length test comes first, so the later comparisons never read past a short file.
  if (!b || b->size() != kStampLen || std::memcmp(b->data(), kStampMagic, 4) != 0 ||
      load_le<uint32_t>(b->data() + 4) != kStampVersion) {
    return std::nullopt;
  }
  return std::pair<uint64_t, uint64_t>{load_le<uint64_t>(b->data() + 8),
                                       load_le<uint64_t>(b->data() + 16)};
}

Result<Unit, IoError> write_stamp(const std::string& dir, uint64_t node_digest,
                                  uint64_t edge_digest) {
  return util::write_file_atomic(dir + "/graph.stamp", encode_stamp(node_digest, edge_digest));
}

Result<Unit, IoError> write_cache(const std::string& dir, const graph::Graph& graph,
                                  uint64_t node_digest, uint64_t edge_digest) {
  // The stamp is written only after the graph is saved. A failure here returns early, so no new
  // stamp vouches for a graph.bin that was not written.
  PELNAR_TRY(graph.save(dir + "/graph.bin"));
  return write_stamp(dir, node_digest, edge_digest);
}

Result<graph::Graph, IoError> rebuild(const std::string& dir, const kg::NodeIdMap& map) {
  const std::string toc_file = toc_path(dir, kEdgesFamily);
  if (auto damage = util::index_file_damage(toc_file, kTocMaxBytes)) return Err(IoError::invalid_data(*damage));
  auto toc = read_toc(kEdgesFamily, toc_file);
  if (!toc) return Err(IoError::other("bucketed edge store: " + toc.error()));
  // The loop below uses one index for both TOC rows and `bases`, so the counts must agree.
  if (toc->size() != map.bucket_count()) {
    return Err(IoError::other("bucketed edge store: " + toc_file + ": bucket count disagrees with the node store"));
  }
  // File key to the file's first global row and its row count.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> files;
  files.reserve(map.files().size());
  for (const auto& f : map.files()) files[f.key] = {f.first, f.count};
  const uint64_t n = map.total_rows();
  // Node ids are narrowed to 32 bits when pushed to the log, so a larger universe cannot be
  // represented.
  if (n > 0xffffffffull) return Err(IoError::other("edge endpoint beyond the node universe"));
  uint64_t total = 0;
  for (const auto& r : *toc) total += r.rows;  // the TOC's sum was checked against its total
  graph::EdgeLog log;
  // The reservation is a hint: a TOC cannot make it exceed what its slabs
  // hold, since every slab is checked against its row before rows are read.
  log.reserve(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{1} << 32)));
  const auto& bases = map.bases();
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const std::string path = slab_path(dir, kEdgesFamily, b);
    const auto& row = (*toc)[b];
    PELNAR_TRY_ASSIGN(auto bytes, read_file(path, row.bytes));
    const auto& s = bytes;
    // The size tests precede the header reads. The header must then agree with the bucket number
    // and the TOC's row count, which catches a slab left from another generation.
    if (s.size() != row.bytes || s.size() < 20 || std::memcmp(s.data(), "PEDG", 4) != 0 ||
        load_le<uint32_t>(s.data() + 4) != 1 || load_le<uint32_t>(s.data() + 8) != b ||
        load_le<uint64_t>(s.data() + 12) != row.rows) {
      return Err(IoError::other("bucketed edge store: " + path + ": slab disagrees with TOC (mixed generation)"));
    }
    // Two rows need 36 + 20 = 56 bytes. This equality is what keeps the row reads below inside the
    // buffer.
    auto want = util::checked_mul(row.rows, kEdgeRowLen);
    if (!want || *want + 20 != s.size()) {
      return Err(IoError::other("bucketed edge store: " + path + ": slab length mismatch"));
    }
    for (uint64_t k = 0; k < row.rows; ++k) {
      const SlabRow r = get_slab_row(s.data() + 20 + kEdgeRowLen * k);
      const uint32_t src_ord = r.source;
      const uint64_t key = r.target_key;
      const uint32_t dst_ord = r.target_ordinal;
      const uint16_t word = r.word;
      auto it = files.find(key);
      // A file starting at row 10 with 4 rows accepts ordinals 0 to 3, giving rows 10 to 13.
      // Ordinal 4 would silently name a row outside that file, so it is refused.
      if (it == files.end() || dst_ord >= it->second.second) {
        return Err(IoError::other(path + ": edge destination outside the node universe"));
      }
      const uint64_t source = bases[b] + src_ord;
      const uint64_t target = it->second.first + dst_ord;
      // Compared in 64 bits, before the casts below could truncate an oversized row into a
      // valid-looking one.
      if (source >= n || target >= n) {
        return Err(IoError::other(path + ": edge endpoint beyond the node universe"));
      }
      log.push(static_cast<uint32_t>(source), static_cast<uint32_t>(target), word);
    }
  }
  return graph::Graph::from_parts(static_cast<uint32_t>(n), log.sources, log.targets, log.words);
}

}  // namespace pelnar::families::edgestore
