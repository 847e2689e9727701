// Reachability records: breadth-first walks by levels over one adjacency.

#include <vector>

#include "index/records.h"

namespace pelnar::index::records {

namespace {

// One discovered node, kept as plain numbers until the walks are done. The edge word that reached
// it is kept too, since relation and grade are read from it later.
struct ReachStep {
  uint32_t node = 0;
  uint32_t depth = 0;
  uint32_t via = 0;
  uint16_t word = 0;
};

// Appends the steps of the walk from `start` to `steps`.
void walk(const graph::DirectedCsr& csr, uint64_t n, uint64_t start,
          std::span<const graph::EdgeType> relations, std::optional<uint32_t> depth_limit,
          uint8_t min_confidence, std::vector<ReachStep>& steps) {
  // The caller caps n at UINT32_MAX, so passing this test also makes the narrowing of start below
  // lossless.
  if (start >= n) return;
  if (depth_limit && *depth_limit == 0) return;
  // One bit per node, fresh for each start.
  std::vector<uint64_t> visited((n + 63) / 64, 0);
  // Node 70 sits in word 1 (70 >> 6) at bit 6 (70 & 63).
  auto seen = [&](uint64_t x) { return (visited[x >> 6] >> (x & 63)) & 1; };
  auto mark = [&](uint64_t x) { visited[x >> 6] |= uint64_t{1} << (x & 63); };
  auto wanted = [&](uint16_t word) {
    uint8_t type = static_cast<uint8_t>(word & 0xff);
    for (graph::EdgeType r : relations)
      if (r.code == type) return true;
    return false;
  };

  // Marked before the loop, so a cycle back to the start adds no step.
  mark(start);
  std::vector<uint32_t> frontier{static_cast<uint32_t>(start)};
  std::vector<uint32_t> next;
  uint32_t depth = 0;
  while (!frontier.empty()) {
    ++depth;
    next.clear();
    for (uint32_t u : frontier) {
      if (u >= csr.node_count()) continue;  // no adjacency row
      auto targets = csr.neighbours(u);
      auto words = csr.neighbour_words(u);
      for (size_t i = 0; i < targets.size(); ++i) {
        uint32_t t = targets[i];
        uint16_t w = words[i];
        // Both filters come before the mark, so an edge they reject leaves its target open to a
        // later edge.
        if (!wanted(w)) continue;
        if (graph::edge_word_confidence(w) < min_confidence) continue;
        // The range test must come first, since seen would index past the bitmap for a target well
        // beyond n.
        if (t >= n || seen(t)) continue;
        // Marking on discovery, not on expansion, keeps two nodes of one frontier from adding the
        // same target twice.
        mark(t);
        steps.push_back(ReachStep{t, depth, u, w});
        next.push_back(t);
      }
    }
    frontier.swap(next);
    // With a limit of 2, nodes at depth 2 are recorded but not expanded.
    if (depth_limit && depth >= *depth_limit) break;
  }
}

}  // namespace

ReachAnswer reach_records(const kg::Kg& kg, const GraphTarget& selector, Direction direction,
                          std::span<const graph::EdgeType> relations,
                          std::optional<uint32_t> depth_limit, uint8_t min_confidence) {
  using A = ReachAnswer;
  auto resolved = resolve_target(kg, selector);
  if (!resolved) return A{A::Failed{resolved.error().text}};
  const std::vector<kg::NodeId>& ids = *resolved;
  if (ids.empty()) return A{A::NoMatch{}};
  if (ids.size() > 1 && !selector.all) {
    A::Ambiguous amb;
    for (kg::NodeId id : ids)
      if (auto r = node_record(kg, id)) amb.candidates.push_back(std::move(*r));
    return A{std::move(amb)};
  }

  const bool out = direction == Direction::Out;
  const graph::DirectedCsr& csr = out ? kg.graph().forward() : kg.graph().reverse();
  // Node ids of the adjacency are 32-bit; a graph never holds more rows.
  const uint64_t n = std::min<uint64_t>(kg.node_count(), uint64_t{UINT32_MAX});
  std::vector<ReachStep> steps;
  // The walks append to one list, so a node reached from two starts appears once for each, and one
  // start can appear in another's walk.
  for (kg::NodeId id : ids) walk(csr, n, id, relations, depth_limit, min_confidence, steps);

  A::Hits hits;
  hits.records.reserve(steps.size());
  for (const ReachStep& s : steps) {
    auto node = node_record(kg, s.node);
    if (!node) continue;
    hits.records.push_back(ReachRecord{std::move(*node), s.depth, s.via,
                                       std::string(relation_name(s.word)),
                                       std::string(edge_grade(graph::edge_word_confidence(s.word))),
                                       out ? "out" : "in"});
  }
  return A{std::move(hits)};
}

}  // namespace pelnar::index::records
