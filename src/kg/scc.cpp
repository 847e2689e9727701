/*
 * Computes for each row how many rows share its strongly connected component over calls edges.
 * Both entry points wrap their edges in a small adjacency type and hand it to one walk, which
 * keeps its own stack of frames so that a long call chain cannot exhaust the thread's stack. An
 * edge log is first filtered and packed into per-source lists, whereas a forward adjacency is
 * walked in place and skip steps over other edge types.
 */
#include "kg/scc.h"

#include "graph/edge_type.h"

namespace pelnar::kg::scc {

namespace {

// Iterative Tarjan over n nodes whose out-lists `adj` gives: positions
// adj.begin(v) .. adj.end(v), adj.skip(p, end) the first position from p
// on holding a calls edge (or end), adj.target(p) the node it leads to.
template <class Adj>
std::vector<uint32_t> tarjan(uint32_t n, const Adj& adj) {
  constexpr uint32_t kUnset = ~uint32_t{0};
  std::vector<uint32_t> index(n, kUnset), low(n, 0), sizes(n, 1);
  std::vector<uint8_t> on_stack(n, 0);
  // Discovered nodes whose component is not yet closed, in discovery order.
  std::vector<uint32_t> comp;
  struct Frame {
    uint32_t node;
    uint64_t next;  // position of the next edge to examine
  };
  std::vector<Frame> call;
  uint32_t counter = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    auto discover = [&](uint32_t v) {
      index[v] = low[v] = counter++;
      comp.push_back(v);
      on_stack[v] = 1;
      call.push_back({v, adj.skip(adj.begin(v), adj.end(v))});
    };
    discover(root);
    while (!call.empty()) {
      Frame& f = call.back();
      const uint32_t v = f.node;
      const uint64_t end = adj.end(v);
      if (f.next < end) {
        const uint32_t w = adj.target(f.next);
        // Moved on before descending, so the frame resumes at its next edge once the child is
        // done.
        f.next = adj.skip(f.next + 1, end);
        if (index[w] == kUnset) {
          // A target off the stack belongs to a closed component and cannot lead back to v, so it
          // is ignored.
          discover(w);  // may reallocate `call`; `f` is not used after this
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
      // v reaches nothing older, so it and the nodes above it in comp form one component. For 0 ->
      // 1 -> 2 -> 0, node 2 lowers its low to 0, nodes 1 and 0 inherit that, and at node 0 all
      // three are popped with size 3.
      if (low[v] == index[v]) {
        size_t at = comp.size();
        do {
          --at;
        } while (comp[at] != v);
        const uint32_t size = static_cast<uint32_t>(comp.size() - at);
        for (size_t k = at; k < comp.size(); ++k) {
          sizes[comp[k]] = size;
          on_stack[comp[k]] = 0;
        }
        comp.resize(at);
      }
      call.pop_back();
      if (!call.empty()) {
        const uint32_t parent = call.back().node;
        if (low[v] < low[parent]) low[parent] = low[v];
      }
    }
  }
  return sizes;
}

}  // namespace

std::vector<uint32_t> scc_sizes(uint32_t n, const graph::EdgeLog& edges) {
  // Calls graph in compressed-sparse-row form, each source's edges in log
  // order.
  std::vector<uint64_t> start(size_t{n} + 1, 0);
  const size_t m = edges.size();
  auto qualifies = [&](size_t j) {
    return graph::edge_word_type(edges.words[j]) == graph::EdgeType::Calls &&
           edges.sources[j] < n && edges.targets[j] < n;
  };
  for (size_t j = 0; j < m; ++j) {
    // Counted one slot late so the running sum yields starts: sources 0, 0, 2 with n = 3 count as
    // 0, 2, 0, 1 and sum to 0, 2, 2, 3.
    if (qualifies(j)) ++start[size_t{edges.sources[j]} + 1];
  }
  for (size_t i = 1; i <= n; ++i) start[i] += start[i - 1];
  std::vector<uint32_t> adj(static_cast<size_t>(start[n]));
  {
    // Filling advances a copy, since the walk still needs start as it is.
    std::vector<uint64_t> cursor(start.begin(), start.begin() + n);
    for (size_t j = 0; j < m; ++j) {
      if (qualifies(j)) adj[cursor[edges.sources[j]]++] = edges.targets[j];
    }
  }
  struct Lists {
    const std::vector<uint64_t>& start;
    const std::vector<uint32_t>& adj;
    uint64_t begin(uint32_t v) const { return start[v]; }
    uint64_t end(uint32_t v) const { return start[size_t{v} + 1]; }
    uint64_t skip(uint64_t p, uint64_t) const { return p; }
    uint32_t target(uint64_t p) const { return adj[p]; }
  };
  return tarjan(n, Lists{start, adj});
}

std::vector<uint32_t> scc_sizes(const graph::DirectedCsr& fwd) {
  struct Lists {
    std::span<const uint64_t> off;
    std::span<const uint32_t> to;
    std::span<const uint16_t> words;
    uint64_t begin(uint32_t v) const { return off[v]; }
    uint64_t end(uint32_t v) const { return off[size_t{v} + 1]; }
    uint64_t skip(uint64_t p, uint64_t end) const {
      while (p < end && graph::edge_word_type(words[p]) != graph::EdgeType::Calls) ++p;
      return p;
    }
    uint32_t target(uint64_t p) const { return to[p]; }
  };
  return tarjan(fwd.node_count(), Lists{fwd.offsets.as_span(), fwd.targets.as_span(), fwd.words.as_span()});
}

}  // namespace pelnar::kg::scc
