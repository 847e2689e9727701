// Strongly connected components of the calls graph.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace pelnar::kg::scc {

// For each of the n rows, the size of its strongly connected component over
// the edges of type calls (any confidence) whose endpoints are both below
// n; at least 1. Iterative Tarjan, linear in rows plus calls edges.
std::vector<uint32_t> scc_sizes(uint32_t n, const graph::EdgeLog& edges);
// The same over the calls edges of a forward adjacency (its node count
// rows; every target is below it).
std::vector<uint32_t> scc_sizes(const graph::DirectedCsr& fwd);

}  // namespace pelnar::kg::scc
