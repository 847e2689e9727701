// Tree matching: compares a compiled pattern tree with a candidate node
// under a strictness level, binding meta-variables through the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/meta_var.h"
#include "core/pattern.h"

namespace pelnar::core {

// The outcome of comparing one pattern node with one candidate node.
enum class NodeVerdict : uint8_t {
  Matched = 0,        // both consumed
  SkipBoth = 1,       // neither needed: both consumed
  SkipPattern = 2,    // the pattern node is consumed, the candidate stays
  SkipCandidate = 3,  // the candidate is consumed, the pattern node stays
  Mismatch = 4,       // the whole comparison fails
};

NodeVerdict match_node_impl(const PatternNode& goal, const Node& candidate, EnvHolder& env,
                            Strictness strictness);

// Binds the run of an ellipsis: nothing for the anonymous ellipsis; for a
// named one the last `skipped` nodes are dropped and the rest bound.
bool match_ellipsis(EnvHolder& env, const std::optional<VarName>& name, std::vector<Node> run,
                    size_t skipped);

}  // namespace pelnar::core
