// Graph queries by verb: a symbol selector resolved against the live
// generation's graph, then either the matches listed ("node") or their
// edges of the verb's type followed, rendered as text lines for a terminal
// or a tool. Each query loads the graph itself; nothing is shared with
// searchers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index/target.h"
#include "kg/kg.h"
#include "util/result.h"

namespace pelnar::search {

// The answer text of `verb` for `target` on the index (or generation)
// directory `dir`. The selector is resolved before the verb is checked, so
// an unknown verb with a selector that matches nothing gives the no-match
// message. Errors: the graph's load error, the selector's errors and
// "unknown graph verb '{}'".
Result<std::string, index::TargetError> graph_query_selected(const std::string& dir,
                                                              std::string_view verb,
                                                              const index::GraphTarget& target);

// The same answer on a graph already loaded.
Result<std::string, index::TargetError> graph_query_on(const kg::Kg& graph, std::string_view verb,
                                                        const index::GraphTarget& target);

// "id {}  {} [{}] {}{}{}\n" per node (id, name, kind, path, "  " and the
// signature when there is one, "  eid:" and 32 hex digits when the node has
// an entity id), in the given order; ids the graph does not hold are
// skipped.
std::string render_candidates(const kg::Kg& graph, const std::vector<kg::NodeId>& ids);

// "{} [{}] {}\n" (name, kind, path) per node, in the given order; ids the
// graph does not hold are skipped.
std::string format_nodes(const kg::Kg& graph, const std::vector<kg::NodeId>& ids);

}  // namespace pelnar::search
