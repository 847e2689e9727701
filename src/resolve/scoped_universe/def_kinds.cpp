/*
 * Groups the kinds of the nodes in a run of consecutive rows by name.
 */
#include "resolve/scoped_universe/def_kinds.h"

namespace pelnar::resolve::scoped {

std::map<std::string, std::vector<kg::SymbolKind>> def_kinds_of(const kg::Kg& graph, uint64_t first,
                                                                uint32_t count) {
  std::map<std::string, std::vector<kg::SymbolKind>> out;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t row = first + k;
    // With first at UINT64_MAX and k = 1 the sum is 0, below first, so the walk ends instead of
    // reading row 0.
    if (row < first) break;  // wrapped past the row space
    auto node = graph.node(row);
    if (!node || node->kind == kg::SymbolKind::File) continue;
    out[std::string(node->name)].push_back(node->kind);
  }
  return out;
}

}  // namespace pelnar::resolve::scoped
