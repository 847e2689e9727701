#include "kg/scc.h"

#include "graph/edge_type.h"

namespace pelnar::kg::scc {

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
    if (qualifies(j)) ++start[size_t{edges.sources[j]} + 1];
  }
  for (size_t i = 1; i <= n; ++i) start[i] += start[i - 1];
  std::vector<uint32_t> adj(static_cast<size_t>(start[n]));
  {
    std::vector<uint64_t> cursor(start.begin(), start.begin() + n);
    for (size_t j = 0; j < m; ++j) {
      if (qualifies(j)) adj[cursor[edges.sources[j]]++] = edges.targets[j];
    }
  }

  constexpr uint32_t kUnset = ~uint32_t{0};
  std::vector<uint32_t> index(n, kUnset), low(n, 0), sizes(n, 1);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> comp;
  struct Frame {
    uint32_t node;
    uint64_t next;  // position in adj of the next edge to examine
  };
  std::vector<Frame> call;
  uint32_t counter = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    auto discover = [&](uint32_t v) {
      index[v] = low[v] = counter++;
      comp.push_back(v);
      on_stack[v] = 1;
      call.push_back({v, start[v]});
    };
    discover(root);
    while (!call.empty()) {
      Frame& f = call.back();
      const uint32_t v = f.node;
      if (f.next < start[size_t{v} + 1]) {
        const uint32_t w = adj[f.next++];
        if (index[w] == kUnset) {
          discover(w);  // may reallocate `call`; `f` is not used after this
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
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

}  // namespace pelnar::kg::scc
