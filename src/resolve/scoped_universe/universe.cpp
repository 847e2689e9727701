/*
 * Answers lookups over a graph's nodes by name, by file and by route kind, either as the graph
 * stands or as it would be numbered once some files' rows are replaced by those of fresh graphs.
 * For the second case, build sorts the replaced files into blocks and works out how far the rows
 * between them move. The lookups then renumber the kept prior rows through translate, drop the
 * replaced ones and take the blocks' own rows from new_start on. Both universes turn prior nodes
 * into candidate facts through one helper, so they skip the same kinds.
 */
#include "resolve/scoped_universe/universe.h"

#include <algorithm>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "resolve/table.h"
#include "util/arity.h"
#include "util/assert.h"

namespace pelnar::resolve {
namespace {

// These are compared with the code of a kg::SymbolKind and have to agree with its numbering, since
// the filters below go by the number alone.
constexpr uint8_t kFile = 0;
constexpr uint8_t kImport = 15;
constexpr uint8_t kRoute = 17;
constexpr uint8_t kChannel = 18;

bool is_route_kind(const std::optional<kg::SymbolKind>& k) { return k && (k->code == kRoute || k->code == kChannel); }

// The container of `id` unless there is none or it is a File node.
std::optional<uint32_t> container_row(const kg::Kg& g, uint64_t id) {
  auto c = g.container_of(static_cast<uint32_t>(id));
  if (!c) return std::nullopt;
  // The kind and the name alone: a container is read for nothing else.
  auto kind = g.node_kind(*c);
  if (!kind || kind->code == kFile) return std::nullopt;
  return static_cast<uint32_t>(*c);
}

// The facts of `id` about what holds it: its container's name, and what
// holds that container (its name and kind code).
void fill_containers(const kg::Kg& g, uint64_t id, CandidateFacts& out) {
  // The lookups stay inside g, so id has to be a row of g itself, not a renumbered one. What was
  // filled in before a step fails is kept: a method of a class that sits directly in a file gets
  // its container and no outer.
  auto c = container_row(g, id);
  if (!c) return;
  auto name = g.node_name(*c);
  if (!name) return;
  out.container = std::string(*name);
  auto h = container_row(g, *c);
  if (!h) return;
  auto outer = g.node_name(*h);
  auto kind = g.node_kind(*h);
  // The outer name and its kind are set together or not at all, and an empty name counts as no
  // outer.
  if (!outer || outer->empty() || !kind) return;
  out.outer = std::string(*outer);
  out.outer_kind = kind->code;
}

// The file row holding `id` (taken as a 32-bit row), or none.
const kg::FileRow* file_row_of(const kg::NodeIdMap& map, uint64_t id) {
  const auto& files = map.files();
  uint64_t row = static_cast<uint32_t>(id);
  // Only the last file starting at or before row can hold it, which relies on the files ascending
  // by first. With files at 0 (count 4) and 6 (count 3), row 5 picks the first one, and 5 >= 0 + 4
  // then gives none.
  auto it = std::upper_bound(files.begin(), files.end(), row,
                             [](uint64_t r, const kg::FileRow& f) { return r < f.first; });
  if (it == files.begin()) return nullptr;
  --it;
  if (row >= it->first + it->count) return nullptr;
  return &*it;
}

// A node's arity and, where that is known, its parameters' key.
void take_arity(const kg::KgNode& n, CandidateFacts& c) {
  c.arity = n.arity;
  // With an unknown arity params is left as it was, so no key is derived from a signature whose
  // parameters could not be counted.
  if (n.arity != util::kUnknownArity) c.params = parameter_types_key(n.signature, n.name);
}

// Candidate facts of prior node `id`, emitted as `out_id`; none when it is
// skipped.
std::optional<CandidateFacts> prior_candidate(const kg::Kg& g, const kg::NodeIdMap& map,
                                              uint64_t id, uint64_t out_id) {
  // File and Import nodes go on their kind, before the node is read whole.
  auto kind = g.node_kind(id);
  if (!kind || kind->code == kFile || kind->code == kImport) return std::nullopt;
  auto n = g.node(id);
  if (!n || n->kind.code == kFile || n->kind.code == kImport) return std::nullopt;
  const kg::FileRow* f = file_row_of(map, id);
  if (!f) return std::nullopt;
  // The graph and the file map are read by id throughout; out_id only goes into the result, which
  // lets the overlay pass the renumbered row.
  CandidateFacts c{std::string(n->path), std::nullopt, out_id, f->key, n->kind.code, n->exported, n->span_start};
  take_arity(*n, c);
  fill_containers(g, id, c);
  return c;
}

void sort_by_id(std::vector<std::pair<uint64_t, std::string>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::vector<CandidateFacts> PriorUniverse::candidates_named(std::string_view name) const {
  std::vector<CandidateFacts> out;
  for (kg::NodeId id : graph_.nodes_named(name))
    if (auto c = prior_candidate(graph_, map_, id, id)) out.push_back(std::move(*c));
  return out;
}

std::optional<CandidateFacts> PriorUniverse::first_candidate_named(
    std::string_view name, const std::function<bool(const CandidateFacts&)>& take) const {
  // Facts are built one node at a time, so nodes after the first one accepted by take are not
  // read.
  for (kg::NodeId id : graph_.nodes_named(name))
    if (auto c = prior_candidate(graph_, map_, id, id); c && take(*c)) return c;
  return std::nullopt;
}

std::vector<std::pair<uint64_t, std::string>> PriorUniverse::all_file_entries() const {
  // The files' nodes are read side by side, each into its place; files
  // whose node does not read are then left out, the order kept.
  const auto& files = map_.files();
  std::vector<std::optional<std::pair<uint64_t, std::string>>> found(files.size());
  // Each task writes only the slots of its own range, so the shared vector needs no lock.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      if (auto n = graph_.node(files[i].first)) found[i].emplace(files[i].first, std::string(n->path));
  });
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(files.size());
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

std::vector<std::pair<uint64_t, std::string>> PriorUniverse::routes() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id = 0; id < graph_.node_count(); ++id) {
    // The kind is read alone first: a node whose kind does not read is one
    // `node` refuses too.
    if (!is_route_kind(graph_.node_kind(id))) continue;
    auto n = graph_.node(id);
    if (n && (n->kind.code == kRoute || n->kind.code == kChannel))
      out.emplace_back(id, std::string(n->name));
  }
  return out;
}

std::optional<uint64_t> PriorUniverse::file_start_by_key(uint64_t key) const {
  if (const kg::FileRow* f = map_.file_with_key(key)) return f->first;
  return std::nullopt;
}

Result<OverlayUniverse, ScopedError> OverlayUniverse::build(const kg::Kg& prior,
                                                            const kg::NodeIdMap& map,
                                                            const std::vector<OverlayInput>& edited) {
  OverlayUniverse u(prior, map);
  u.blocks_.reserve(edited.size());
  for (const auto& e : edited) {
    PELNAR_ASSERT(e.graph != nullptr, "every edited file comes with its fresh graph");
    const kg::FileRow* f = map.file_with_key(e.file_key);
    if (!f) return Err(ScopedError{"scoped: edited file outside the prior universe"});
    // The shifts below count on blocks that do not overlap, and a file given twice would have its
    // rows replaced twice.
    for (const auto& b : u.blocks_)
      if (b.file_key == e.file_key)
        return Err(ScopedError{"scoped: edited file repeated in the overlay"});
    // new_start stays 0 for now: it depends on the blocks lying before this one, which are known
    // only after the sort.
    u.blocks_.push_back(OverlayBlock{e.path, e.graph, e.file_key, f->first, f->first + f->count, 0});
  }
  std::stable_sort(u.blocks_.begin(), u.blocks_.end(),
                   [](const OverlayBlock& a, const OverlayBlock& b) { return a.old_start < b.old_start; });
  // shift_[j] is how far the prior rows just before block j move, and the last entry serves the
  // rows after the final block. A first block over rows 10 to 14 with a fresh graph of 7 nodes
  // starts at 10 and gives the next shift 10 + 7 - 15 = 2, so prior row 15 becomes 17. With 3
  // nodes the shift is -2, held modulo 2^64, and row 15 becomes 13.
  u.shift_.assign(u.blocks_.size() + 1, 0);
  for (size_t j = 0; j < u.blocks_.size(); ++j) {
    OverlayBlock& b = u.blocks_[j];
    b.new_start = b.old_start + u.shift_[j];
    u.shift_[j + 1] = b.new_start + b.graph->node_count() - b.old_end;
  }
  return u;
}

std::optional<uint64_t> OverlayUniverse::translate(uint64_t row) const {
  // Finds the first block that ends after row; the number of blocks before it is also the index of
  // the shift to apply.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), row,
                             [](uint64_t r, const OverlayBlock& b) { return r < b.old_end; });
  size_t w = static_cast<size_t>(it - blocks_.begin());
  // A row inside a replaced block has no counterpart in the new numbering, even when the fresh
  // graph still holds the same definition.
  if (it != blocks_.end() && it->old_start <= row) return std::nullopt;
  PELNAR_ASSERT(w < shift_.size(), "a shift for every gap between blocks");
  return row + shift_[w];  // wraps modulo 2^64 for a negative displacement
}

std::vector<CandidateFacts> OverlayUniverse::candidates_named(std::string_view name) const {
  std::vector<CandidateFacts> out;
  for (kg::NodeId id : prior_->nodes_named(name)) {
    auto t = translate(id);
    if (!t) continue;
    if (auto c = prior_candidate(*prior_, *map_, id, *t)) out.push_back(std::move(*c));
  }
  for (const auto& b : blocks_) {
    const kg::Kg& g = *b.graph;
    for (uint64_t i = 0; i < g.node_count(); ++i) {
      // The name first: most nodes of the block are not asked for.
      auto nm = g.node_name(i);
      if (!nm || *nm != name) continue;
      auto n = g.node(i);
      if (!n || n->name != name || n->kind.code == kFile || n->kind.code == kImport) continue;
      // Rows of a fresh graph count from 0, so new_start + i is the row in the overlay, while the
      // containers are read with the local i.
      CandidateFacts c{std::string(b.path), std::nullopt, b.new_start + i, b.file_key, n->kind.code,
                       n->exported, n->span_start};
      take_arity(*n, c);
      fill_containers(g, i, c);
      out.push_back(std::move(c));
    }
  }
  // Prior rows were appended first and block rows after them; sorting by the new row puts a
  // block's nodes back among their neighbours.
  std::stable_sort(out.begin(), out.end(),
                   [](const CandidateFacts& a, const CandidateFacts& b) { return a.node < b.node; });
  return out;
}

std::vector<std::pair<uint64_t, std::string>> OverlayUniverse::all_file_entries() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& f : map_->files()) {
    auto blk = std::find_if(blocks_.begin(), blocks_.end(),
                            [&](const OverlayBlock& b) { return b.file_key == f.key; });
    if (blk != blocks_.end()) {
      // The path comes from the block, so an edited file is listed without reading its node in
      // either graph.
      out.emplace_back(blk->new_start, std::string(blk->path));
      continue;
    }
    auto t = translate(f.first);
    if (!t) continue;
    if (auto n = prior_->node(f.first)) out.emplace_back(*t, std::string(n->path));
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> OverlayUniverse::routes() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id = 0; id < prior_->node_count(); ++id) {
    // The kind is tested before translate and the full read, so a node of another kind costs one
    // lookup.
    if (!is_route_kind(prior_->node_kind(id))) continue;
    auto t = translate(id);
    if (!t) continue;
    auto n = prior_->node(id);
    if (n && (n->kind.code == kRoute || n->kind.code == kChannel))
      out.emplace_back(*t, std::string(n->name));
  }
  for (const auto& b : blocks_) {
    for (uint64_t i = 0; i < b.graph->node_count(); ++i) {
      auto n = b.graph->node(i);
      if (n && (n->kind.code == kRoute || n->kind.code == kChannel))
        out.emplace_back(b.new_start + i, std::string(n->name));
    }
  }
  // As with the candidates, the blocks' routes were appended behind the prior ones and have to be
  // merged by new row.
  sort_by_id(out);
  return out;
}

std::optional<uint64_t> OverlayUniverse::file_start_by_key(uint64_t key) const {
  // Blocks are asked first because an edited file's old rows are the ones translate refuses; its
  // start is the block's new_start.
  for (const auto& b : blocks_)
    if (b.file_key == key) return b.new_start;
  const kg::FileRow* f = map_->file_with_key(key);
  if (!f) return std::nullopt;
  return translate(f->first);
}

}  // namespace pelnar::resolve
