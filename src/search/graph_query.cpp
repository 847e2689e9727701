/*
 * Answers a graph verb for a symbol selector as lines of text. `graph_query_selected` loads the
 * graph and hands it to `graph_query_on`, which resolves the selector to node ids, then either
 * lists those nodes or follows the verb's edges to their neighbours. No match, an ambiguous
 * selector and an empty neighbour list come back as ordinary text; failures to load, resolve or
 * recognise the verb come back as errors.
 */
#include "search/graph_query.h"

#include <algorithm>

#include "index/records.h"
#include "kgstore/kgstore.h"

namespace pelnar::search {

namespace {

using index::TargetError;

// Writes no newline, so callers can still add a signature, an id or a similarity to the line.
void append_node(std::string& out, const kg::KgNode& n) {
  out.append(n.name);
  out.append(" [");
  out.append(n.kind.name());
  out.append("] ");
  out.append(n.path);
}

std::string no_match(std::string_view name) {
  return "(no results for '" + std::string(name) + "' \u2014 no symbol matches that selector)\n";
}

}  // namespace

std::string render_candidates(const kg::Kg& graph, const std::vector<kg::NodeId>& ids) {
  std::string out;
  for (kg::NodeId id : ids) {
    auto n = graph.node(id);
    if (!n) continue;
    out += "id " + std::to_string(id) + "  ";
    append_node(out, *n);
    if (!n->signature.empty()) {
      out += "  ";
      out.append(n->signature);
    }
    if (n->eid) out += "  " + index::records::external_id_text(*n->eid);
    out += '\n';
  }
  return out;
}

std::string format_nodes(const kg::Kg& graph, const std::vector<kg::NodeId>& ids) {
  std::string out;
  for (kg::NodeId id : ids) {
    auto n = graph.node(id);
    if (!n) continue;
    append_node(out, *n);
    out += '\n';
  }
  return out;
}

Result<std::string, TargetError> graph_query_on(const kg::Kg& graph, std::string_view verb,
                                                 const index::GraphTarget& target) {
  PELNAR_TRY_ASSIGN(std::vector<kg::NodeId> ids, index::resolve_target(graph, target));
  if (ids.empty()) return no_match(target.name);
  // Comes before the ambiguity test, so several matches are simply listed for this verb.
  if (verb == "node") return render_candidates(graph, ids);
  PELNAR_TRY_ASSIGN(index::records::VerbEdge edge, index::records::verb_edge(verb));
  // Returned as a successful result, so a caller can't tell it from an answer by the error state.
  // With `all` set, the neighbours of all matches are gathered in one call.
  if (ids.size() > 1 && !target.all) {
    return "ambiguous: '" + target.name + "' matches " + std::to_string(ids.size()) +
           " definitions \u2014 refine with --path/--kind/--id, or --all to merge:\n" +
           render_candidates(graph, ids);
  }

  const auto pairs = index::records::verb_neighbours(graph, ids, edge);
  if (pairs.empty()) return "(no results for '" + target.name + "')\n";

  std::string out;
  const bool similar = edge.type == graph::EdgeType::SimilarTo;
  for (const auto& [id, conf] : pairs) {
    auto n = graph.node(id);
    if (!n) continue;
    append_node(out, *n);
    // `ids` takes precedence: a similarity edge then shows its grade beside the id, not the
    // percentage. Otherwise a `conf` of 87 on such an edge prints " (~87% similar)", and other
    // edge types print no suffix.
    if (target.ids) {
      out += " (id " + std::to_string(id) + "; ";
      out.append(index::records::edge_grade(conf));
      out += ")";
    } else if (similar) {
      out += " (~" + std::to_string(conf) + "% similar)";
    }
    out += '\n';
  }
  return out;
}

Result<std::string, TargetError> graph_query_selected(const std::string& dir,
                                                       std::string_view verb,
                                                       const index::GraphTarget& target) {
  auto graph = kgstore::load(dir);
  // The load error is rewrapped as text so that callers handle a single error type.
  if (!graph) return Err(TargetError{graph.error().text()});
  return graph_query_on(*graph, verb, target);
}

}  // namespace pelnar::search
