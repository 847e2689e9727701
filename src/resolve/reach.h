// Include reachability: does file A reach file B along include edges.
// IncludeReach is built per strongly connected component (iterative
// Tarjan, reach sets level by level over the condensation); reach.bin
// stores the include graph itself ("PRCH" v1) and ReachGraph is its
// decoded form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resolve/intern.h"
#include "util/recorded_read.h"

namespace pelnar::resolve {

using IncludeEdge = std::pair<NameId, NameId>;  // (including file, included file)

class IncludeReach {
 public:
  IncludeReach() = default;
  static IncludeReach from_edges(const std::vector<IncludeEdge>& edges);

  bool reaches(NameId from, NameId to) const;
  // The files `from` reaches, ascending by id (none when it includes none).
  std::span<const NameId> reached_from(NameId from) const;
  // The edges whose included file is `to`, ascending by including file:
  // the files that include `to` directly.
  std::span<const IncludeEdge> includers_of(NameId to) const;
  bool empty() const { return component_of_.empty(); }
  size_t component_count() const { return spans_.size(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // (start, length) into pool_
  std::vector<NameId> pool_;
  std::unordered_map<NameId, uint32_t> component_of_;
  std::vector<IncludeEdge> by_included_;  // (included, including), ascending
};

// What reach.bin records of its length: the header, the path records, the
// offsets and the targets.
util::MeasureLength reach_length();

std::vector<uint8_t> encode_reach_graph(const std::vector<IncludeEdge>& edges, const Interner& interner);

struct ReachGraph {
  std::vector<std::string> paths;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> targets;

  // None for anything that is not a whole, valid reach.bin.
  static std::optional<ReachGraph> decode(std::span<const uint8_t> bytes);
  // A generation's reach.bin read no further than its records (see
  // util/recorded_read.h) and decoded; none when it cannot be read, is not
  // that length (grown, cut) or does not decode.
  static std::optional<ReachGraph> read_file(const std::string& path);
  // Offsets start at 0, never decrease and end at the target count; every
  // target is below the path count. A graph failing this is corrupt.
  bool well_formed() const;
};

}  // namespace pelnar::resolve
