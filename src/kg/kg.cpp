/*
 * Assembles a graph from node segments, string heaps and adjacency, then answers lookups on it. A
 * node id goes through locate to a segment and a local row; the columns of that segment give
 * fixed-width values, and offset and length pairs give texts in the heap of the same index. Edge
 * queries skip the segments and read the forward or reverse adjacency directly. Reads by id check
 * their bounds and answer none, zero or an empty result for an id out of range. The last part
 * copies whole columns or row ranges of a single segment into owned vectors, reporting errors
 * instead.
 */
#include "kg/kg.h"

#include <algorithm>

#include "util/arity.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace pelnar::kg {

using segment::SegmentError;

// Comparing the row with the element count, not `row * 4` with the size, keeps a huge row from
// wrapping around. A partial element at the end is unreadable: 10 bytes hold rows 0 and 1 only.
std::optional<uint32_t> ColumnRef::u32_at(uint64_t row) const {
  if (stride != 4 || row >= bytes.size() / 4) return std::nullopt;
  return util::load_le<uint32_t>(bytes.data() + row * 4);
}

// Same rule as u32_at with eight-byte elements: 20 bytes hold rows 0 and 1.
std::optional<uint64_t> ColumnRef::u64_at(uint64_t row) const {
  if (stride != 8 || row >= bytes.size() / 8) return std::nullopt;
  return util::load_le<uint64_t>(bytes.data() + row * 8);
}

namespace {

// `index` must be within the segment's columns; it is not checked here. A column without a view
// becomes an empty span, so resolving still succeeds and each later row read answers none.
ColumnRef ref_of(const segment::Segment& seg, size_t index) {
  const auto& d = seg.columns()[index];
  auto view = seg.column_at(index);
  return ColumnRef{index, view ? view->bytes() : std::span<const uint8_t>{}, d.stride};
}

}  // namespace

std::optional<NodeColumns> NodeColumns::resolve(const segment::Segment& seg) {
  auto required = [&](const char* name) -> std::optional<ColumnRef> {
    const uint64_t id = util::xxh3_64(std::string_view(name));
    const auto& cols = seg.columns();
    // Scans in directory order, so the first column wins should a hash occur twice.
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name_hash == id) return ref_of(seg, i);
    }
    return std::nullopt;
  };
  auto optional = [&](const char* name) -> std::optional<ColumnRef> {
    auto i = seg.column_index(name);
    if (!i) return std::nullopt;
    return ref_of(seg, *i);
  };
  NodeColumns c;
  // The two arrays run in parallel: entry i of one is filled from the name at i of the other. A
  // new required column needs an entry in both, at the same place, and a higher loop bound.
  ColumnRef* req[] = {&c.kind,    &c.name_off, &c.name_len,     &c.path_off, &c.path_len,
                      &c.sig_off, &c.sig_len,  &c.content_hash, &c.flags};
  const char* req_names[] = {"kind",    "name_off", "name_len",     "path_off", "path_len",
                             "sig_off", "sig_len",  "content_hash", "flags"};
  for (size_t i = 0; i < 9; ++i) {
    auto r = required(req_names[i]);
    if (!r) return std::nullopt;
    *req[i] = *r;
  }
  // Absence is no failure at this point. `node` leaves the matching fields at their defaults,
  // while raw_node_rows insists on the span and eid columns.
  c.span_start = optional("span_start");
  c.span_end = optional("span_end");
  c.eid_lo = optional("eid_lo");
  c.eid_hi = optional("eid_hi");
  c.scc_size = optional("scc_size");
  return c;
}

// Segment i, its resolved columns and heap i share one index, which the lookups rely on, hence the
// count check before anything is moved. The bases are taken as given: they must be sorted by
// `first` for locate to work. node_count_ is summed from the segments' rows, not from the bases.
Result<Kg, SegmentError> Kg::with_slabs(std::vector<segment::Segment> segments,
                                        std::vector<mem::PodColumn<uint8_t>> heaps,
                                        std::optional<std::string> heap_path,
                                        std::optional<std::string> generation_dir,
                                        graph::Graph graph, std::vector<SegmentBase> bases) {
  // Named by the generation they come from, when there is one.
  const std::string where = generation_dir ? *generation_dir + ": " : "";
  if (segments.size() != heaps.size()) {
    return Err(SegmentError::corrupt(where + "node slabs and heap slabs disagree"));
  }
  Kg kg;
  kg.segments_ = std::move(segments);
  kg.columns_.reserve(kg.segments_.size());
  // The column spans do not own their bytes, so they are resolved from the segments the graph
  // keeps. Moving the graph moves the vectors' buffers and leaves the segment objects in place.
  for (const auto& seg : kg.segments_) {
    auto c = NodeColumns::resolve(seg);
    if (!c) return Err(SegmentError::corrupt(where + "node segment missing a required column"));
    kg.columns_.push_back(*c);
    kg.node_count_ += seg.rows();
  }
  kg.heaps_ = std::move(heaps);
  kg.heap_path_ = std::move(heap_path);
  kg.generation_dir_ = std::move(generation_dir);
  kg.graph_ = std::move(graph);
  kg.bases_ = std::move(bases);
  return kg;
}

// The one-segment case of with_slabs. It passes no generation directory, so errors carry no path
// prefix, and the bases must refer to segment 0, the only one there is.
Result<Kg, SegmentError> Kg::with_heap_column(segment::Segment segment,
                                              mem::PodColumn<uint8_t> heap,
                                              std::optional<std::string> heap_path,
                                              graph::Graph graph,
                                              std::vector<SegmentBase> bases) {
  std::vector<segment::Segment> segs;
  segs.push_back(std::move(segment));
  std::vector<mem::PodColumn<uint8_t>> heaps;
  heaps.push_back(std::move(heap));
  return with_slabs(std::move(segs), std::move(heaps), std::move(heap_path), std::nullopt,
                    std::move(graph), std::move(bases));
}

// Concurrent callers wait in call_once until the winner's store is in place; the others get false
// and their store is dropped. The slot sits behind a pointer because a once_flag cannot be moved
// while a graph can, which also lets this const method fill it.
bool Kg::fill_evidence(std::shared_ptr<const void> store) const {
  bool filled = false;
  std::call_once(evidence_->once, [&] {
    evidence_->store = std::move(store);
    filled = true;
  });
  return filled;
}

// Binary search for the last base whose `first` is not above `id`. With bases (first 0, rows 10)
// and (first 10, rows 5), id 12 falls in the second at row 2, while id 15 gives 5, which is not
// below 5 rows, so none.
std::optional<std::pair<uint32_t, uint64_t>> Kg::locate(NodeId id) const {
  auto it = std::upper_bound(bases_.begin(), bases_.end(), id,
                             [](NodeId v, const SegmentBase& b) { return v < b.first; });
  if (it == bases_.begin()) return std::nullopt;
  const SegmentBase& b = *(it - 1);
  // `b.first` is at most `id` here, so the subtraction cannot underflow, and no sum `first + rows`
  // is formed that could overflow. An id in a gap between two bases is refused here too.
  if (id - b.first >= b.rows) return std::nullopt;
  // Bases come from the loader or sealing; a segment index outside the
  // graph would be a fault of theirs, never read through.
  if (b.segment >= segments_.size()) return std::nullopt;
  return std::pair<uint32_t, uint64_t>{b.segment, id - b.first};
}

// The view returned points into the graph's heap and is no copy, so it must not outlive the graph.
std::optional<std::string_view> Kg::heap_str(uint32_t seg, const ColumnRef& off,
                                             const ColumnRef& len, uint64_t row) const {
  if (seg >= segments_.size() || row >= segments_[seg].rows()) return std::nullopt;
  auto o = off.u32_at(row);
  auto l = len.u32_at(row);
  if (!o || !l) return std::nullopt;
  const auto& heap = heaps_[seg];
  // Added in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and pass. An
  // empty text at the very end of the heap is allowed.
  if (uint64_t{*o} + *l > heap.size()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(heap.data()) + *o, *l);
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

// Answers a whole record or none: one unreadable value or text refuses the node, so callers never
// see a half-filled one. The texts are views into the heap.
std::optional<KgNode> Kg::node(NodeId id) const {
  auto at = locate(id);
  if (!at) return std::nullopt;
  const auto [seg, row] = *at;
  const NodeColumns& c = columns_[seg];
  auto kind = c.kind.byte_at(row);
  auto hash = c.content_hash.u64_at(row);
  auto flags = c.flags.byte_at(row);
  if (!kind || !hash || !flags) return std::nullopt;
  KgNode n;
  n.content_hash = *hash;
  // Bit 0 of the flags byte is the exported mark; the arity is taken from the same byte.
  n.exported = (*flags & 1) != 0;
  n.arity = util::arity_of_flags(*flags);
  // A pair counts only when both of its columns exist. With one or none, the span stays 0 to 0
  // and, below, the eid stays empty; with both, an unreadable row refuses the node.
  if (c.span_start && c.span_end) {
    auto s = c.span_start->u32_at(row);
    auto e = c.span_end->u32_at(row);
    if (!s || !e) return std::nullopt;
    n.span_start = *s;
    n.span_end = *e;
  }
  if (c.eid_lo && c.eid_hi) {
    auto lo = c.eid_lo->u64_at(row);
    auto hi = c.eid_hi->u64_at(row);
    if (!lo || !hi) return std::nullopt;
    n.eid = EntityId{*lo, *hi};
  }
  auto name = heap_str(seg, c.name_off, c.name_len, row);
  auto path = heap_str(seg, c.path_off, c.path_len, row);
  auto sig = heap_str(seg, c.sig_off, c.sig_len, row);
  if (!name || !path || !sig) return std::nullopt;
  n.name = *name;
  n.path = *path;
  n.signature = *sig;
  n.kind = SymbolKind::from_byte(*kind);
  return n;
}

std::optional<SymbolKind> Kg::node_kind(NodeId id) const {
  auto at = locate(id);
  if (!at) return std::nullopt;
  auto kind = columns_[at->first].kind.byte_at(at->second);
  if (!kind) return std::nullopt;
  return SymbolKind::from_byte(*kind);
}

// Checks the name alone, so a node whose path or signature is bad still answers here though `node`
// refuses it. node_path does the same for the path.
std::optional<std::string_view> Kg::node_name(NodeId id) const {
  auto at = locate(id);
  if (!at) return std::nullopt;
  const NodeColumns& c = columns_[at->first];
  return heap_str(at->first, c.name_off, c.name_len, at->second);
}

std::optional<std::string_view> Kg::node_path(NodeId id) const {
  auto at = locate(id);
  if (!at) return std::nullopt;
  const NodeColumns& c = columns_[at->first];
  return heap_str(at->first, c.path_off, c.path_len, at->second);
}

// Walks the edges that point at `id` through the reverse adjacency, where sources[i] and words[i]
// describe the same edge. If several edges qualify, the first in stored order decides.
std::optional<NodeId> Kg::container_of(uint32_t id) const {
  const auto& rev = graph_.reverse();
  if (id >= rev.node_count()) return std::nullopt;
  auto sources = rev.neighbours(id);
  auto words = rev.neighbour_words(id);
  for (size_t i = 0; i < sources.size(); ++i) {
    const uint8_t t = graph::edge_word_type(words[i]).code;
    // These codes and the ones counted by in_degree_referential have none in common, so no edge
    // counts as both; a change to the edge type codes must be carried into both tests.
    if (t == 0 || t == 7 || t == 8) return NodeId{sources[i]};
  }
  return std::nullopt;
}

// Element i belongs to element i of graph_out_edge_types for the same id. Edges of all types are
// mixed and repeats are kept.
std::span<const uint32_t> Kg::graph_out_targets(uint32_t id) const {
  const auto& fwd = graph_.forward();
  if (id >= fwd.node_count()) return {};
  return fwd.neighbours(id);
}

// Gives the raw edge words, not bare types: each also carries a confidence, so decode them with
// graph::edge_word_type and graph::edge_word_confidence.
std::span<const uint16_t> Kg::graph_out_edge_types(uint32_t id) const {
  const auto& fwd = graph_.forward();
  if (id >= fwd.node_count()) return {};
  return fwd.neighbour_words(id);
}

// Counts edges, not distinct sources: two such edges from one node count twice. Incoming types 0,
// 1, 6, 7 and 13 give 3.
uint64_t Kg::in_degree_referential(uint32_t id) const {
  const auto& rev = graph_.reverse();
  if (id >= rev.node_count()) return 0;
  uint64_t n = 0;
  for (uint16_t w : rev.neighbour_words(id)) {
    const uint8_t t = graph::edge_word_type(w).code;
    if ((t >= 1 && t <= 6) || t == 13 || t == 14) ++n;
  }
  return n;
}

// Collects the neighbours joined by `type` in whichever adjacency is passed, sorted by id, then
// confidence, with exact repeats dropped. A neighbour with two confidences stays twice: (5,80),
// (3,90), (5,80), (5,60) become (3,90), (5,60), (5,80).
std::vector<std::pair<NodeId, uint8_t>> Kg::with_confidence(const graph::DirectedCsr& csr,
                                                            uint32_t id,
                                                            graph::EdgeType type) const {
  std::vector<std::pair<NodeId, uint8_t>> out;
  if (id >= csr.node_count()) return out;
  auto ids = csr.neighbours(id);
  auto words = csr.neighbour_words(id);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (graph::edge_word_type(words[i]) == type) {
      out.emplace_back(NodeId{ids[i]}, graph::edge_word_confidence(words[i]));
    }
  }
  if (out.size() < 2) return out;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// In the reverse adjacency the neighbours are the edges' sources; outgoing_with_confidence reads
// targets from the forward one.
std::vector<std::pair<NodeId, uint8_t>> Kg::incoming_with_confidence(uint32_t id,
                                                                     graph::EdgeType type) const {
  return with_confidence(graph_.reverse(), id, type);
}

std::vector<std::pair<NodeId, uint8_t>> Kg::outgoing_with_confidence(uint32_t id,
                                                                     graph::EdgeType type) const {
  return with_confidence(graph_.forward(), id, type);
}

namespace {

// Copies rows [start, end) of a column whose stride is exactly the size of T and whose data is
// aligned for it. In a 40-byte u64 column, rows [1, 4) copy bytes 8 to 31 into three values, while
// an end of 6 is above the 5 rows and fails. An empty range within bounds gives an empty vector.
template <class T>
Result<std::vector<T>, IoError> copy_values(const ColumnRef& c, uint64_t start, uint64_t end) {
  if (c.stride != sizeof(T) || reinterpret_cast<uintptr_t>(c.bytes.data()) % sizeof(T) != 0 ||
      end < start || end > c.bytes.size() / sizeof(T)) {
    return Err(IoError::other("column not sliceable"));
  }
  std::vector<T> out(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) {
    out[i - start] = util::load_le<T>(c.bytes.data() + i * sizeof(T));
  }
  return out;
}

// Takes the first byte of each element whatever the stride: with stride 4, rows 0 and 1 come from
// bytes 0 and 4. A zero stride is refused before it is divided by.
Result<std::vector<uint8_t>, IoError> copy_bytes(const ColumnRef& c, uint64_t start,
                                                 uint64_t end) {
  if (c.stride == 0 || end < start || end > c.bytes.size() / c.stride) {
    return Err(IoError::other("column not sliceable"));
  }
  std::vector<uint8_t> out(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) out[i - start] = c.bytes[i * c.stride];
  return out;
}

}  // namespace

// Copies the segment's columns, scc_size excepted, and its heap. Unlike `node`, it neither
// tolerates missing span or eid columns nor checks text ranges and UTF-8.
Result<RawNodeRows, IoError> Kg::raw_node_rows() const {
  if (segments_.size() != 1) return Err(IoError::other("raw rows require a single-segment graph"));
  const NodeColumns& c = columns_[0];
  const uint64_t n = segments_[0].rows();
  // Turns an absent optional column into an error that names it.
  auto need = [](const std::optional<ColumnRef>& col,
                 const char* name) -> Result<ColumnRef, IoError> {
    if (!col) return Err(IoError::other(std::string("segment missing ") + name));
    return *col;
  };
  RawNodeRows r;
  PELNAR_TRY_ASSIGN(r.kind, copy_bytes(c.kind, 0, n));
  PELNAR_TRY_ASSIGN(r.name_off, copy_values<uint32_t>(c.name_off, 0, n));
  PELNAR_TRY_ASSIGN(r.name_len, copy_values<uint32_t>(c.name_len, 0, n));
  PELNAR_TRY_ASSIGN(r.path_off, copy_values<uint32_t>(c.path_off, 0, n));
  PELNAR_TRY_ASSIGN(r.path_len, copy_values<uint32_t>(c.path_len, 0, n));
  PELNAR_TRY_ASSIGN(r.sig_off, copy_values<uint32_t>(c.sig_off, 0, n));
  PELNAR_TRY_ASSIGN(r.sig_len, copy_values<uint32_t>(c.sig_len, 0, n));
  PELNAR_TRY_ASSIGN(r.content_hash, copy_values<uint64_t>(c.content_hash, 0, n));
  PELNAR_TRY_ASSIGN(ColumnRef lo, need(c.eid_lo, "eid_lo"));
  PELNAR_TRY_ASSIGN(r.eid_lo, copy_values<uint64_t>(lo, 0, n));
  PELNAR_TRY_ASSIGN(ColumnRef hi, need(c.eid_hi, "eid_hi"));
  PELNAR_TRY_ASSIGN(r.eid_hi, copy_values<uint64_t>(hi, 0, n));
  PELNAR_TRY_ASSIGN(r.flags, copy_bytes(c.flags, 0, n));
  PELNAR_TRY_ASSIGN(ColumnRef ss, need(c.span_start, "span_start"));
  PELNAR_TRY_ASSIGN(r.span_start, copy_values<uint32_t>(ss, 0, n));
  PELNAR_TRY_ASSIGN(ColumnRef se, need(c.span_end, "span_end"));
  PELNAR_TRY_ASSIGN(r.span_end, copy_values<uint32_t>(se, 0, n));
  // The heap is copied whole and in order, so the offsets copied above hold for the copy
  // unchanged.
  auto heap = heaps_[0].as_span();
  r.heap.assign(heap.begin(), heap.end());
  return r;
}

namespace {

// `index` is a position in the segment's own column directory, as kept in ColumnRef::index, not a
// place in kNodeColumnNames. The bound is checked here because ref_of does not check it.
Result<ColumnRef, IoError> column_by_index(const std::vector<segment::Segment>& segs,
                                           size_t index) {
  if (segs.empty() || index >= segs[0].columns().size()) {
    return Err(IoError::other("column vanished mid-save"));
  }
  return ref_of(segs[0], index);
}

}  // namespace

// Gives one byte per row, so on a wider column only the first byte of each element comes back.
Result<std::vector<uint8_t>, IoError> Kg::slice_bytes(size_t index, uint64_t start,
                                                      uint64_t end) const {
  PELNAR_TRY_ASSIGN(ColumnRef c, column_by_index(segments_, index));
  return copy_bytes(c, start, end);
}

// A column whose stride is not 4 is an error in copy_values, not reread as 32-bit values.
Result<std::vector<uint32_t>, IoError> Kg::slice_u32(size_t index, uint64_t start,
                                                     uint64_t end) const {
  PELNAR_TRY_ASSIGN(ColumnRef c, column_by_index(segments_, index));
  return copy_values<uint32_t>(c, start, end);
}

// Needs a stride of 8 in the same way; the range counts rows, not bytes.
Result<std::vector<uint64_t>, IoError> Kg::slice_u64(size_t index, uint64_t start,
                                                     uint64_t end) const {
  PELNAR_TRY_ASSIGN(ColumnRef c, column_by_index(segments_, index));
  return copy_values<uint64_t>(c, start, end);
}

}  // namespace pelnar::kg
