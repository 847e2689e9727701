// GraphTarget, the symbol selector of graph queries, and its resolution
// against a loaded graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kg/identity.h"
#include "kg/kg.h"
#include "util/result.h"

namespace pelnar::index {

struct GraphTarget {
  std::string name;  // a symbol name, or "eid:" and the hex of an entity id
  std::optional<std::string> path;
  std::optional<std::string> kind;
  std::optional<uint64_t> id;
  bool all = false;
  std::optional<kg::EntityId> eid;
  bool ids = false;  // rendering only
};

struct TargetError {
  std::string text;
  const std::string& message() const { return text; }
};

// An entity id from its text: an optional "+", then 1 or more hex digits
// whose value fits in 128 bits. None otherwise.
std::optional<kg::EntityId> parse_entity_hex(std::string_view text);

// The matched node ids in resolution order (empty when nothing matches).
Result<std::vector<kg::NodeId>, TargetError> resolve_target(const kg::Kg& graph,
                                                           const GraphTarget& target);

}  // namespace pelnar::index
