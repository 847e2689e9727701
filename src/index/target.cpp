/*
 * Resolves a symbol selector to node ids. The kind and an "eid:" name are parsed first, so
 * malformed text is an error, while a selector that matches nothing gives an empty list.
 * Candidates then come from one source, tried in order: the node id, a scan for the entity id, the
 * name lookup. One filter, `fits`, applies the remaining conditions.
 */
#include "index/target.h"

namespace pelnar::index {

std::optional<kg::EntityId> parse_entity_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  kg::EntityId v;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    if (v.hi >> 60) return std::nullopt;  // a fifth bit more would overflow 128
    // The top digit of `lo` carries into `hi`: with hi 0 and lo 0xF000000000000000, the digit 1
    // gives hi 0xF and lo 1.
    v.hi = (v.hi << 4) | (v.lo >> 60);
    v.lo = (v.lo << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

Result<std::vector<kg::NodeId>, TargetError> resolve_target(const kg::Kg& graph,
                                                           const GraphTarget& target) {
  std::optional<kg::SymbolKind> kind;
  if (target.kind) {
    kind = kg::SymbolKind::parse(*target.kind);
    if (!kind) return Err(TargetError{"unknown symbol kind '" + *target.kind + "'"});
  }
  std::string_view name = target.name;
  std::optional<kg::EntityId> eid;
  if (name.size() > 3 && name.starts_with("eid:")) {
    std::string_view rest = name.substr(4);
    eid = parse_entity_hex(rest);
    if (!eid) return Err(TargetError{"malformed external id '" + std::string(rest) + "'"});
    // Cleared so that `fits` does not compare the "eid:" text with node names.
    name = {};
  }
  // An id given directly overrides one parsed from the name, but a malformed "eid:" name has
  // already failed.
  if (target.eid) eid = target.eid;

  auto fits = [&](const kg::KgNode& n, bool check_name) {
    if (check_name && !name.empty() && n.name != name) return false;
    if (kind && !(n.kind == *kind)) return false;
    if (target.path && !n.path.ends_with(*target.path)) return false;
    if (eid && !(n.eid && *n.eid == *eid)) return false;
    return true;
  };

  std::vector<kg::NodeId> out;
  if (target.id) {
    auto n = graph.node(*target.id);
    if (n && fits(*n, true)) out.push_back(*target.id);
    return out;
  }
  if (eid) {
    for (kg::NodeId id = 0; id < graph.node_count(); ++id) {
      auto n = graph.node(id);
      if (n && fits(*n, true)) out.push_back(id);
    }
    return out;
  }
  if (name.empty()) return out;
  for (kg::NodeId id : graph.nodes_named(name)) {
    auto n = graph.node(id);
    if (n && fits(*n, false)) out.push_back(id);
  }
  return out;
}

}  // namespace pelnar::index
