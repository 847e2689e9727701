#include "families/graph_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "families/file_io.h"
#include "mem/mapped_store.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"

namespace pelnar::families::graphcache {

using util::load_le;
using util::store_le;

namespace {

constexpr size_t kHeaderLen = kGraphFamily.slab_header_len;
constexpr uint64_t kRowSpace = 0xffffffffull;

// A defect of the edge family, naming the file it is about.
IoError edges_defect(const std::string& path, const char* what) {
  return IoError::other("bucketed edge store: " + path + ": " + what);
}

// The edge family's table of contents, or why not: a file of the wrong
// kind in its place named, any other defect as unreadable.
Result<std::vector<TocRow>, IoError> edge_toc(const std::string& dir) {
  const std::string path = toc_path(dir, kEdgesFamily);
  if (auto damage = util::index_file_damage(path, kTocMaxBytes)) return Err(IoError::invalid_data(*damage));
  auto toc = read_toc(kEdgesFamily, path);
  if (!toc) return Err(IoError::other("bucketed edge store: " + toc.error()));
  return std::move(toc).value();
}

// File key to its index in the map's file list (the first file of a key).
std::unordered_map<uint64_t, uint32_t> index_of_keys(const kg::NodeIdMap& map) {
  std::unordered_map<uint64_t, uint32_t> out;
  out.reserve(map.files().size());
  for (size_t i = 0; i < map.files().size(); ++i) out.emplace(map.files()[i].key, static_cast<uint32_t>(i));
  return out;
}

// The bucket of each file of the map (the bucket holding its first row).
std::vector<uint32_t> bucket_of_files(const kg::NodeIdMap& map) {
  const auto& bases = map.bases();
  std::vector<uint32_t> out(map.files().size(), 0);
  uint32_t b = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t first = map.files()[i].first;
    while (b + 2 < bases.size() && bases[b + 1] <= first) ++b;
    out[i] = b;
  }
  return out;
}

// The digest a slab of bucket b names: the file list's, then the (key,
// row count) of each file of the bucket, so a slab goes stale when the
// bucket's rows are laid out anew even if its edge slab kept its bytes.
std::vector<uint64_t> bucket_digests(const kg::NodeIdMap& map, uint64_t file_digest) {
  const uint32_t nb = map.bucket_count();
  const auto file_bucket = bucket_of_files(map);
  std::vector<util::Xxh3Stream> h(nb);
  uint8_t b8[8];
  store_le<uint64_t>(b8, file_digest);
  for (auto& s : h) s.update(b8, 8);
  for (size_t i = 0; i < file_bucket.size(); ++i) {
    uint8_t row[12];
    store_le<uint64_t>(row, map.files()[i].key);
    store_le<uint32_t>(row + 8, map.files()[i].count);
    h[file_bucket[i]].update(row, 12);
  }
  std::vector<uint64_t> out(nb);
  for (uint32_t b = 0; b < nb; ++b) out[b] = h[b].digest();
  return out;
}

// The out-edges of one bucket: offsets by local row, targets as (file
// index, ordinal), edge words.
struct Part {
  std::vector<uint32_t> off{0};
  std::vector<uint32_t> file, ord;
  std::vector<uint16_t> word;
  size_t size() const { return file.size(); }
};

// A slab read in place.
struct View {
  uint64_t edges = 0, edge_hash = 0, digest = 0;
  uint32_t rows = 0;
  const uint8_t* at = nullptr;  // offsets, then files, ordinals, words
  // The in-edge contributions: files, ordinals, sources, words.
  const uint8_t* by_target() const { return at + 4 * (uint64_t{rows} + 1) + 10 * edges; }
};

std::optional<uint64_t> slab_len(uint64_t rows, uint64_t edges) {
  if (rows >= kRowSpace || edges > kRowSpace) return std::nullopt;
  return kHeaderLen + 4 * (rows + 1) + 24 * edges;
}

// The header of a slab and where its lists start; none when the header or
// the length (`len`, the whole file) is wrong.
std::optional<View> view_of(const uint8_t* p, uint64_t len, uint32_t bucket) {
  if (len < kHeaderLen || load_le<uint32_t>(p) != kGraphFamily.slab_magic ||
      load_le<uint32_t>(p + 4) != kGraphFamily.version || load_le<uint32_t>(p + 8) != bucket) {
    return std::nullopt;
  }
  View v{load_le<uint64_t>(p + 12), load_le<uint64_t>(p + 20), load_le<uint64_t>(p + 28),
         load_le<uint32_t>(p + 36), p + kHeaderLen};
  if (slab_len(v.rows, v.edges) != len) return std::nullopt;
  return v;
}

// What the slab of a bucket must say to be right for it.
struct Expect {
  uint64_t edges = 0, edge_hash = 0, digest = 0, rows = 0;
  bool matches(const View& v) const {
    return v.edges == edges && v.edge_hash == edge_hash && v.digest == digest && v.rows == rows;
  }
};

// Whether the slab file at `path` has a header matching `want` and the
// length it implies (only the header is read); its length when it does.
std::optional<uint64_t> slab_fits(const std::string& path, uint32_t bucket, const Expect& want) {
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file) return std::nullopt;
  uint8_t head[kHeaderLen];
  if (::pread(file->fd.get(), head, kHeaderLen, 0) != static_cast<ssize_t>(kHeaderLen)) return std::nullopt;
  // The length check sees only the header's claim against the file size.
  auto v = view_of(head, file->size(), bucket);
  if (!v || !want.matches(*v)) return std::nullopt;
  return file->size();
}

// The out-edges of a bucket of `rows` rows from its edge slab rows, each
// source's edges in slab order.
Result<Part, IoError> part_from_edges(std::span<const edgestore::SlabRow> edges, uint64_t rows,
                                      const kg::NodeIdMap& map, const std::unordered_map<uint64_t, uint32_t>& index) {
  Part p;
  p.off.assign(rows + 1, 0);
  for (const auto& e : edges) {
    if (e.source >= rows) return Err(IoError::other("edge endpoint beyond the node universe"));
    ++p.off[e.source + 1];
  }
  for (uint64_t s = 0; s < rows; ++s) p.off[s + 1] += p.off[s];
  std::vector<uint32_t> cursor(p.off.begin(), p.off.end() - 1);
  p.file.resize(edges.size()), p.ord.resize(edges.size()), p.word.resize(edges.size());
  const auto& files = map.files();
  for (const auto& e : edges) {
    auto f = index.find(e.target_key);
    if (f == index.end() || e.target_ordinal >= files[f->second].count) {
      return Err(IoError::other("edge destination outside the node universe"));
    }
    const uint32_t at = cursor[e.source]++;
    p.file[at] = f->second, p.ord[at] = e.target_ordinal, p.word[at] = e.word;
  }
  return p;
}

// For every row of `map`, the index of the file an edge slab names for it:
// the first file of its file's key (`index`); UINT32_MAX for a row of no
// file.
std::vector<uint32_t> named_file_of_rows(const kg::NodeIdMap& map,
                                         const std::unordered_map<uint64_t, uint32_t>& index) {
  std::vector<uint32_t> out(static_cast<size_t>(map.total_rows()), UINT32_MAX);
  const auto& files = map.files();
  for (const auto& f : files) {
    const uint32_t named = index.at(f.key);
    for (uint64_t r = f.first; r < f.first + f.count && r < out.size(); ++r) out[r] = named;
  }
  return out;
}

// part_from_edges over the rows [lo, hi) of `graph`'s forward lists, as
// the edge slab of the bucket lists them (each source's edges in list
// order, each destination as its file's key and its ordinal there).
Result<Part, IoError> part_from_graph(const graph::Graph& graph, uint64_t lo, uint64_t hi, const kg::NodeIdMap& map,
                                      const std::vector<uint32_t>& file_of_row) {
  const auto& fwd = graph.forward();
  const auto& files = map.files();
  const auto& dense = map.dense_table();
  Part p;
  p.off.assign(hi - lo + 1, 0);
  const uint64_t base = fwd.offsets[lo];
  const uint64_t m = fwd.offsets[hi] - base;
  if (m > kRowSpace) return Err(IoError::other("edge endpoint beyond the node universe"));
  for (uint64_t s = lo; s < hi; ++s) p.off[s - lo + 1] = static_cast<uint32_t>(fwd.offsets[s + 1] - base);
  p.file.resize(m), p.ord.resize(m), p.word.resize(m);
  const std::span<const uint32_t> targets = fwd.targets.as_span().subspan(base, m);
  const std::span<const uint16_t> words = fwd.words.as_span().subspan(base, m);
  for (uint64_t e = 0; e < m; ++e) {
    const uint32_t t = targets[e];
    if (t >= dense.size() || dense[t].key == ~uint64_t{0} || file_of_row[t] == UINT32_MAX)
      return Err(IoError::other("edge endpoint outside the node universe"));
    const uint32_t f = file_of_row[t];
    const uint32_t ord = dense[t].ordinal;
    if (ord >= files[f].count) return Err(IoError::other("edge destination outside the node universe"));
    p.file[e] = f, p.ord[e] = ord, p.word[e] = words[e];
  }
  return p;
}

// The edges of a part in target order (file, ordinal), ties in forward
// order (which is source order).
// Two stable counting passes, by ordinal and then by file, give the order
// of a stable sort by (file, ordinal).
std::vector<uint32_t> by_target(const Part& out) {
  const size_t m = out.size();
  std::vector<uint32_t> order(m), next(m);
  auto pass = [&](const std::vector<uint32_t>& key, const uint32_t* from, uint32_t* to) {
    uint32_t top = 0;
    for (uint32_t k : key) top = std::max(top, k);
    std::vector<uint32_t> start(size_t{top} + 2, 0);
    for (uint32_t k : key) ++start[size_t{k} + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (size_t i = 0; i < m; ++i) {
      const uint32_t e = from ? from[i] : static_cast<uint32_t>(i);
      to[start[key[e]]++] = e;
    }
  };
  pass(out.ord, nullptr, next.data());
  pass(out.file, next.data(), order.data());
  return order;
}

std::vector<uint8_t> encode(uint32_t bucket, uint64_t edge_hash, uint64_t digest, const Part& out) {
  const uint32_t rows = static_cast<uint32_t>(out.off.size() - 1);
  std::vector<uint8_t> bytes = slab_block();
  bytes.resize(*slab_len(rows, out.size()));
  uint8_t* p = bytes.data();
  put_slab_header(kGraphFamily, p, bucket, out.size());
  store_le<uint64_t>(p + 20, edge_hash);
  store_le<uint64_t>(p + 28, digest);
  store_le<uint32_t>(p + 36, rows);
  p += kHeaderLen;
  for (uint32_t o : out.off) store_le<uint32_t>(p, o), p += 4;
  for (uint32_t f : out.file) store_le<uint32_t>(p, f), p += 4;
  for (uint32_t o : out.ord) store_le<uint32_t>(p, o), p += 4;
  for (uint16_t w : out.word) store_le<uint16_t>(p, w), p += 2;
  // The same edges by target (file, ordinal), then source, then forward
  // order: what this bucket adds to the reverse lists.
  const auto order = by_target(out);
  std::vector<uint32_t> source(out.size());
  for (uint32_t s = 0; s + 1 < out.off.size(); ++s)
    for (uint32_t e = out.off[s]; e < out.off[s + 1]; ++e) source[e] = s;
  for (uint32_t e : order) store_le<uint32_t>(p, out.file[e]), p += 4;
  for (uint32_t e : order) store_le<uint32_t>(p, out.ord[e]), p += 4;
  for (uint32_t e : order) store_le<uint32_t>(p, source[e]), p += 4;
  for (uint32_t e : order) store_le<uint16_t>(p, out.word[e]), p += 2;
  return bytes;
}

// The rows of bucket b's edge slab in `dir`, checked against its TOC row.
Result<std::vector<edgestore::SlabRow>, IoError> edge_rows(const std::string& dir, uint32_t b, const TocRow& row) {
  const std::string path = slab_path(dir, kEdgesFamily, b);
  PELNAR_TRY_ASSIGN(auto bytes, read_file(path, row.bytes));
  if (bytes.size() != row.bytes || bytes.size() < kEdgesFamily.slab_header_len ||
      load_le<uint32_t>(bytes.data() + 4) != kEdgesFamily.version ||
      load_le<uint64_t>(bytes.data() + 12) != row.rows) {
    return Err(edges_defect(path, "slab disagrees with TOC (mixed generation)"));
  }
  auto rows = edgestore::decode_slab(bytes, b);
  if (!rows) {
    return Err(rows.error() == edgestore::SlabDefect::Header
                   ? edges_defect(path, "slab disagrees with TOC (mixed generation)")
                   : edges_defect(path, "slab length mismatch"));
  }
  return std::move(rows).value();
}

// The first error of a parallel loop, by bucket order.
class FirstError {
 public:
  void note(uint32_t bucket, IoError e) {
    std::lock_guard lock(mu_);
    if (!error_ || bucket < bucket_) error_ = std::move(e), bucket_ = bucket;
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::optional<IoError> take() { return std::move(error_); }

 private:
  std::mutex mu_;
  std::optional<IoError> error_;
  uint32_t bucket_ = 0;
  std::atomic<bool> failed_{false};
};

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

bool has_family(const std::string& dir) { return is_regular_file(toc_path(dir, kGraphFamily)); }

uint64_t file_list_digest(const kg::NodeIdMap& map) {
  util::Xxh3Stream h;
  for (const auto& f : map.files()) {
    uint8_t b[8];
    store_le<uint64_t>(b, f.key);
    h.update(b, 8);
  }
  return h.digest();
}

namespace {

// Writes bucket `b`'s slab of `part` into `dir`; its TOC row.
Result<TocRow, IoError> write_slab_of(const std::string& dir, uint32_t b, const Part& part, uint64_t edge_hash,
                                      uint64_t digest) {
  std::vector<uint8_t> bytes = encode(b, edge_hash, digest, part);
  PELNAR_TRY(ensure_family_dir(dir, kGraphFamily));
  PELNAR_TRY(write_via_tmp(slab_path(dir, kGraphFamily, b), bytes));
  const TocRow row{part.size(), 0, bytes.size(), util::xxh3_64(std::span<const uint8_t>(bytes))};
  return_slab_block(std::move(bytes));
  return row;
}

}  // namespace

SlabWriter::SlabWriter(const kg::NodeIdMap& map)
    : map_(map), index_(index_of_keys(map)), digest_(bucket_digests(map, file_list_digest(map))) {}

SlabWriter::SlabWriter(const kg::NodeIdMap& map, const graph::Graph& graph) : SlabWriter(map) {
  graph_ = &graph;
  file_of_row_ = named_file_of_rows(map, index_);
}

Result<TocRow, IoError> SlabWriter::write(const std::string& dir, uint32_t b,
                                          std::span<const edgestore::SlabRow> rows, uint64_t edge_hash) const {
  const auto& bases = map_.bases();
  if (b >= map_.bucket_count() || b >= digest_.size())
    return Err(edges_defect(slab_path(dir, kGraphFamily, b), "bucket beyond the node store"));
  if (map_.total_rows() > kRowSpace) return Err(IoError::other("edge endpoint beyond the node universe"));
  PELNAR_TRY_ASSIGN(Part part, part_from_edges(rows, bases[b + 1] - bases[b], map_, index_));
  return write_slab_of(dir, b, part, edge_hash, digest_[b]);
}

Result<TocRow, IoError> SlabWriter::write_from_graph(const std::string& dir, uint32_t b, uint64_t edge_hash) const {
  const auto& bases = map_.bases();
  if (graph_ == nullptr) return Err(IoError::other("adjacency cache slab asked of no graph"));
  if (b >= map_.bucket_count() || b >= digest_.size())
    return Err(edges_defect(slab_path(dir, kGraphFamily, b), "bucket beyond the node store"));
  if (map_.total_rows() > kRowSpace || graph_->node_count() != map_.total_rows())
    return Err(IoError::other("edge endpoint beyond the node universe"));
  PELNAR_TRY_ASSIGN(Part part, part_from_graph(*graph_, bases[b], bases[b + 1], map_, file_of_row_));
  return write_slab_of(dir, b, part, edge_hash, digest_[b]);
}

Result<SaveStats, IoError> refresh(const std::string& dir, const kg::NodeIdMap& map, const std::string* prior,
                                   const graph::Graph* graph, std::span<const std::optional<TocRow>> written) {
  const uint32_t nb = map.bucket_count();
  const auto& bases = map.bases();
  auto etoc = edge_toc(dir);
  if (!etoc) return Err(std::move(etoc).error());
  if (etoc->size() != nb)
    return Err(edges_defect(toc_path(dir, kEdgesFamily), "bucket count disagrees with the node store"));
  if (map.total_rows() > kRowSpace) return Err(IoError::other("edge endpoint beyond the node universe"));
  const auto digest = bucket_digests(map, file_list_digest(map));
  PELNAR_TRY(ensure_family_dir(dir, kGraphFamily));
  if (prior != nullptr && same_path(*prior, dir)) prior = nullptr;
  const auto here = load_toc(kGraphFamily, toc_path(dir, kGraphFamily));
  const auto there = prior ? load_toc(kGraphFamily, toc_path(*prior, kGraphFamily)) : std::nullopt;
  // A kept or linked slab's TOC row: the one its own TOC gives it when that
  // row describes a file of its length, else none (the slab is hashed).
  auto row_of = [&](const std::optional<std::vector<TocRow>>& toc, uint32_t b, uint64_t len) -> std::optional<TocRow> {
    if (toc && toc->size() == nb && (*toc)[b].bytes == len) return (*toc)[b];
    return std::nullopt;
  };
  std::vector<TocRow> rows(nb);
  std::vector<uint32_t> build, rehash;
  SaveStats stats;
  for (uint32_t b = 0; b < nb; ++b) {
    const Expect want{(*etoc)[b].rows, (*etoc)[b].hash, digest[b], bases[b + 1] - bases[b]};
    const std::string path = slab_path(dir, kGraphFamily, b);
    if (b < written.size() && written[b]) {
      if (auto len = slab_fits(path, b, want); len && *len == written[b]->bytes && written[b]->rows == want.edges) {
        rows[b] = *written[b];
        ++stats.written;
        stats.bytes_written += *len;
        continue;
      }
    }
    if (auto len = slab_fits(path, b, want)) {
      // In place already: a link carried from the prior generation, or a
      // slab this directory kept.
      const bool linked = prior && inode_of(path) == inode_of(slab_path(*prior, kGraphFamily, b));
      auto row = linked ? row_of(there, b, *len) : row_of(here, b, *len);
      if (row) rows[b] = *row;
      else rehash.push_back(b);
      ++stats.kept;
      continue;
    }
    if (prior) {
      const std::string from = slab_path(*prior, kGraphFamily, b);
      if (auto len = slab_fits(from, b, want)) {
        remove_quietly(path);
        PELNAR_TRY(carry_file(from, path));
        if (auto row = row_of(there, b, *len)) rows[b] = *row;
        else rehash.push_back(b);
        ++stats.linked;
        continue;
      }
    }
    build.push_back(b);
  }
  if (graph != nullptr && graph->node_count() != map.total_rows())
    return Err(IoError::other("edge endpoint beyond the node universe"));
  const auto index = build.empty() ? std::unordered_map<uint64_t, uint32_t>{} : index_of_keys(map);
  // With the graph, each row's file as the slab names it (the first file
  // of its key) and its ordinal there.
  std::vector<uint32_t> file_of_row;
  if (graph != nullptr && !build.empty()) file_of_row = named_file_of_rows(map, index);
  FirstError first;
  std::atomic<uint64_t> written_bytes{0};
  tbb::parallel_for(size_t{0}, build.size() + rehash.size(), [&](size_t i) {
    if (first.failed()) return;
    if (i >= build.size()) {
      const uint32_t b = rehash[i - build.size()];
      auto bytes = read_file(slab_path(dir, kGraphFamily, b));
      if (!bytes) return first.note(b, std::move(bytes).error());
      rows[b] = TocRow{(*etoc)[b].rows, 0, bytes->size(), util::xxh3_64(std::span<const uint8_t>(*bytes))};
      return;
    }
    const uint32_t b = build[i];
    std::optional<Result<Part, IoError>> part;
    if (graph != nullptr) {
      part.emplace(part_from_graph(*graph, bases[b], bases[b + 1], map, file_of_row));
    } else {
      auto edges = edge_rows(dir, b, (*etoc)[b]);
      if (!edges) return first.note(b, std::move(edges).error());
      part.emplace(part_from_edges(*edges, bases[b + 1] - bases[b], map, index));
      if (!*part) return first.note(b, IoError::other(slab_path(dir, kEdgesFamily, b) + ": " + (*part).error().text()));
    }
    if (!*part) return first.note(b, std::move(*part).error());
    if ((*part)->size() != (*etoc)[b].rows)
      return first.note(b, edges_defect(slab_path(dir, kEdgesFamily, b), "slab disagrees with TOC (mixed generation)"));
    const auto bytes = encode(b, (*etoc)[b].hash, digest[b], part->value());
    rows[b] = TocRow{(*part)->size(), 0, bytes.size(), util::xxh3_64(std::span<const uint8_t>(bytes))};
    auto w = write_via_tmp(slab_path(dir, kGraphFamily, b), bytes);
    if (!w) return first.note(b, std::move(w).error());
    written_bytes += bytes.size();
  });
  if (auto e = first.take()) return Err(std::move(*e));
  stats.written += build.size();
  stats.bytes_written += written_bytes.load() + kTocHeaderLen + 24 * uint64_t{nb};
  PELNAR_TRY(write_toc(kGraphFamily, dir, rows));
  sweep_family(kGraphFamily, dir, nb);
  return stats;
}

Result<graph::Graph, IoError> load(const std::string& dir, const kg::NodeIdMap& map) {
  const uint32_t nb = map.bucket_count();
  auto etoc = edge_toc(dir);
  if (!etoc) return Err(std::move(etoc).error());
  if (etoc->size() != nb)
    return Err(edges_defect(toc_path(dir, kEdgesFamily), "bucket count disagrees with the node store"));
  const uint64_t n = map.total_rows();
  if (n > kRowSpace) return Err(IoError::other("edge endpoint beyond the node universe"));
  const auto digest = bucket_digests(map, file_list_digest(map));
  const auto& bases = map.bases();
  const auto& files = map.files();
  std::vector<uint64_t> first_edge(size_t{nb} + 1, 0);
  for (uint32_t b = 0; b < nb; ++b) {
    auto sum = util::checked_add(first_edge[b], (*etoc)[b].rows);
    if (!sum || *sum > kRowSpace)
      return Err(edges_defect(toc_path(dir, kEdgesFamily), "TOC claims more edges than the row space holds"));
    first_edge[b + 1] = *sum;
  }
  const uint64_t m = first_edge[nb];
  std::vector<uint64_t> fo(n + 1, 0);
  std::vector<uint32_t> ft(m);
  std::vector<uint16_t> fw(m);

  // Each bucket's in-edge contributions by target row: read in place from
  // its slab, or made here from its edge slab.
  struct Contrib {
    const uint8_t* at = nullptr;  // files, ordinals, sources, words of a slab
    uint64_t m = 0;
    std::vector<uint32_t> target;  // rows
    std::vector<uint32_t> source;  // rows, when made here
    std::vector<uint16_t> word;    // when made here
  };
  std::vector<mem::SharedStore> stores(nb);
  std::vector<Contrib> contrib(nb);

  // One bucket from its slab; false when the slab is missing, names
  // something else, or holds a bad offset, end or order.
  auto from_slab = [&](uint32_t b) -> bool {
    auto store = mem::map_shared(slab_path(dir, kGraphFamily, b), mem::AccessPattern::Sequential);
    if (!store) return false;
    const Expect want{(*etoc)[b].rows, (*etoc)[b].hash, digest[b], bases[b + 1] - bases[b]};
    auto v = view_of((*store)->data(), (*store)->len(), b);
    if (!v || !want.matches(*v)) return false;
    const uint8_t* off = v->at;
    uint32_t prev = 0;
    if (load_le<uint32_t>(off) != 0) return false;
    for (uint64_t s = 0; s <= v->rows; ++s) {
      const uint32_t o = load_le<uint32_t>(off + 4 * s);
      if (o < prev) return false;
      prev = o;
    }
    if (prev != v->edges) return false;
    const uint8_t* f = off + 4 * (uint64_t{v->rows} + 1);
    const uint8_t* o = f + 4 * v->edges;
    const uint8_t* w = o + 4 * v->edges;
    const uint64_t base = first_edge[b];
    for (uint64_t e = 0; e < v->edges; ++e) {
      const uint32_t fi = load_le<uint32_t>(f + 4 * e), ord = load_le<uint32_t>(o + 4 * e);
      if (fi >= files.size() || ord >= files[fi].count) return false;
      ft[base + e] = static_cast<uint32_t>(files[fi].first + ord);
      fw[base + e] = load_le<uint16_t>(w + 2 * e);
    }
    Contrib c;
    c.at = v->by_target();
    c.m = v->edges;
    c.target.resize(c.m);
    uint64_t last = 0;
    for (uint64_t k = 0; k < c.m; ++k) {
      const uint32_t fi = load_le<uint32_t>(c.at + 4 * k), ord = load_le<uint32_t>(c.at + 4 * (c.m + k));
      if (fi >= files.size() || ord >= files[fi].count) return false;
      const uint64_t t = files[fi].first + ord;
      if (t < last || load_le<uint32_t>(c.at + 8 * c.m + 4 * k) >= v->rows) return false;
      c.target[k] = static_cast<uint32_t>(t);
      last = t;
    }
    for (uint64_t s = 0; s < v->rows; ++s) fo[bases[b] + s] = base + load_le<uint32_t>(off + 4 * s);
    stores[b] = std::move(store).value();
    contrib[b] = std::move(c);
    return true;
  };
  std::unordered_map<uint64_t, uint32_t> index;
  std::once_flag index_once;
  FirstError first;
  tbb::parallel_for(uint32_t{0}, nb, [&](uint32_t b) {
    if (first.failed() || from_slab(b)) return;
    std::call_once(index_once, [&] { index = index_of_keys(map); });
    const uint64_t lo = bases[b], rows = bases[b + 1] - lo, base = first_edge[b];
    auto edges = edge_rows(dir, b, (*etoc)[b]);
    if (!edges) return first.note(b, std::move(edges).error());
    auto p = part_from_edges(*edges, rows, map, index);
    if (!p) return first.note(b, IoError::other(slab_path(dir, kEdgesFamily, b) + ": " + p.error().text()));
    for (uint64_t s = 0; s < rows; ++s) fo[lo + s] = base + p->off[s];
    for (size_t e = 0; e < p->size(); ++e) {
      ft[base + e] = static_cast<uint32_t>(files[p->file[e]].first + p->ord[e]);
      fw[base + e] = p->word[e];
    }
    Contrib c;
    c.m = p->size();
    std::vector<uint32_t> source(p->size());
    for (uint32_t s = 0; s < rows; ++s)
      for (uint32_t e = p->off[s]; e < p->off[s + 1]; ++e) source[e] = static_cast<uint32_t>(lo + s);
    for (uint32_t e : by_target(*p)) {
      c.target.push_back(ft[base + e]);
      c.source.push_back(source[e]);
      c.word.push_back(p->word[e]);
    }
    contrib[b] = std::move(c);
  });
  if (auto e = first.take()) return Err(std::move(*e));
  fo[n] = m;

  // Reverse lists: target ranges in parallel; each takes its slice of every
  // bucket's contributions (found by binary search), buckets in order, so
  // each target's sources ascend.
  const uint64_t parts = std::clamp<uint64_t>(n / 16384, 1, 16);
  std::vector<uint64_t> lo(parts + 1);
  for (uint64_t p = 0; p <= parts; ++p) lo[p] = p * n / parts;
  std::vector<uint64_t> cut(size_t{nb} * (parts + 1));
  tbb::parallel_for(uint32_t{0}, nb, [&](uint32_t b) {
    const Contrib& c = contrib[b];
    for (uint64_t p = 0; p <= parts; ++p) {
      uint64_t a = 0, z = c.m;
      while (a < z) {
        const uint64_t mid = a + (z - a) / 2;
        if (c.target[mid] < lo[p]) a = mid + 1;
        else z = mid;
      }
      cut[b * (parts + 1) + p] = a;
    }
  });
  std::vector<uint64_t> part_first(parts + 1, 0);
  for (uint64_t p = 0; p < parts; ++p) {
    uint64_t k = 0;
    for (uint32_t b = 0; b < nb; ++b) k += cut[b * (parts + 1) + p + 1] - cut[b * (parts + 1) + p];
    part_first[p + 1] = part_first[p] + k;
  }
  if (part_first[parts] != m) return Err(IoError::other("graph cache: in-edges disagree with out-edges"));
  std::vector<uint64_t> ro(n + 1, 0);
  std::vector<uint32_t> rt(m);
  std::vector<uint16_t> rw(m);
  tbb::parallel_for(uint64_t{0}, parts, [&](uint64_t p) {
    const uint64_t t0 = lo[p], t1 = lo[p + 1];
    std::vector<uint64_t> cursor(t1 - t0 + 1, 0);
    for (uint32_t b = 0; b < nb; ++b) {
      const Contrib& c = contrib[b];
      for (uint64_t k = cut[b * (parts + 1) + p]; k < cut[b * (parts + 1) + p + 1]; ++k)
        ++cursor[c.target[k] - t0 + 1];
    }
    cursor[0] = part_first[p];
    for (uint64_t t = 0; t < t1 - t0; ++t) cursor[t + 1] += cursor[t];
    std::copy(cursor.begin(), cursor.end() - 1, ro.begin() + t0);
    for (uint32_t b = 0; b < nb; ++b) {
      const Contrib& c = contrib[b];
      for (uint64_t k = cut[b * (parts + 1) + p]; k < cut[b * (parts + 1) + p + 1]; ++k) {
        const uint64_t slot = cursor[c.target[k] - t0]++;
        if (c.at) {
          rt[slot] = static_cast<uint32_t>(bases[b] + load_le<uint32_t>(c.at + 8 * c.m + 4 * k));
          rw[slot] = load_le<uint16_t>(c.at + 12 * c.m + 2 * k);
        } else {
          rt[slot] = c.source[k];
          rw[slot] = c.word[k];
        }
      }
    }
  }, tbb::static_partitioner());
  ro[n] = m;
  graph::DirectedCsr fwd, rev;
  fwd.offsets = mem::PodColumn<uint64_t>::owned(std::move(fo));
  fwd.targets = mem::PodColumn<uint32_t>::owned(std::move(ft));
  fwd.words = mem::PodColumn<uint16_t>::owned(std::move(fw));
  rev.offsets = mem::PodColumn<uint64_t>::owned(std::move(ro));
  rev.targets = mem::PodColumn<uint32_t>::owned(std::move(rt));
  rev.words = mem::PodColumn<uint16_t>::owned(std::move(rw));
  return graph::Graph::from_csrs(static_cast<uint32_t>(n), std::move(fwd), std::move(rev));
}

}  // namespace pelnar::families::graphcache
