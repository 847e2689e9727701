// The family directories of a generation, in the fixed order the carry of
// whole families from a prior generation walks them, each with the test
// that recognises its files (names relative to the generation directory).
#pragma once

#include <span>
#include <string_view>

namespace pelnar::families {

struct FamilyEntry {
  std::string_view dir;
  bool (*is_member)(std::string_view name);
  // A cache a generation may lack (the adjacency cache of generations
  // written before it had a family): a missing directory carries nothing.
  bool optional = false;
};

// nodes, evidence, edges, graph, usage, sigs, names (names and graph
// optional).
std::span<const FamilyEntry> family_table();

}  // namespace pelnar::families
