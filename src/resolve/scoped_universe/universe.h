// Universe views of scoped re-resolution, the resolver half (the session
// that drives them, which reads products, is in ingest/scoped_session): the
// definitions a handful of edited files are resolved against, numbered by
// the prior generation's node rows. `PriorUniverse` is the prior graph as
// loaded; `OverlayUniverse` cuts the edited files' old rows out of it and
// puts freshly built blocks in their place, shifting later rows by
// translation (one binary search over the blocks plus a wrapping add) rather
// than by a renumbered copy. Both are read-only after construction and safe
// to query from pool threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "util/result.h"

namespace pelnar::resolve {

// A failure of a scoped session; its text begins "scoped: ".
struct ScopedError {
  std::string text;
  const std::string& message() const { return text; }
};

// One candidate definition.
struct CandidateFacts {
  std::string path;
  std::optional<std::string> container;  // none when absent or a File node
  uint64_t node = 0;                     // in the universe's numbering
  uint64_t file_key = 0;
  uint8_t kind = 0;
  bool exported = false;
  uint32_t span_start = 0;
  // What holds the container (none when absent or a File node), and its
  // kind code.
  std::optional<std::string> outer;
  uint8_t outer_kind = 0;
  uint8_t arity = 0;   // util/arity.h
  uint8_t params = 0;  // parameter_types_key of its signature line
  friend bool operator==(const CandidateFacts&, const CandidateFacts&) = default;
};

class UniverseView {
 public:
  virtual ~UniverseView() = default;
  // The definitions named exactly `name` (File and Import nodes excluded).
  virtual std::vector<CandidateFacts> candidates_named(std::string_view name) const = 0;
  // The first of `candidates_named(name)`, in its order, that `take`
  // accepts, or none.
  virtual std::optional<CandidateFacts> first_candidate_named(
      std::string_view name, const std::function<bool(const CandidateFacts&)>& take) const {
    for (CandidateFacts& c : candidates_named(name))
      if (take(c)) return std::move(c);
    return std::nullopt;
  }
  // (first row, path) of every file of the universe.
  virtual std::vector<std::pair<uint64_t, std::string>> all_file_entries() const = 0;
  // (node id, name) of every route and channel definition, ascending.
  virtual std::vector<std::pair<uint64_t, std::string>> routes() const = 0;
  // The first row of the file with key `key`.
  virtual std::optional<uint64_t> file_start_by_key(uint64_t key) const = 0;
};

// The prior graph, unchanged. Holds references only.
class PriorUniverse final : public UniverseView {
 public:
  PriorUniverse(const kg::Kg& graph, const kg::NodeIdMap& map) : graph_(graph), map_(map) {}
  std::vector<CandidateFacts> candidates_named(std::string_view name) const override;
  // Reads the candidates one by one and stops at the first taken.
  std::optional<CandidateFacts> first_candidate_named(
      std::string_view name, const std::function<bool(const CandidateFacts&)>& take) const override;
  std::vector<std::pair<uint64_t, std::string>> all_file_entries() const override;
  std::vector<std::pair<uint64_t, std::string>> routes() const override;
  std::optional<uint64_t> file_start_by_key(uint64_t key) const override;

 private:
  const kg::Kg& graph_;
  const kg::NodeIdMap& map_;
};

// One edited file given to `OverlayUniverse::build`: its path, file key
// and the graph built from its new product alone (rows 0 .. count - 1).
struct OverlayInput {
  std::string_view path;
  uint64_t file_key = 0;
  const kg::Kg* graph = nullptr;
};

struct OverlayBlock {
  std::string_view path;
  const kg::Kg* graph = nullptr;
  uint64_t file_key = 0;
  uint64_t old_start = 0;
  uint64_t old_end = 0;  // exclusive
  uint64_t new_start = 0;
};

class OverlayUniverse final : public UniverseView {
 public:
  // Fails with "scoped: edited file outside the prior universe" when a key
  // is not in the prior file table and "scoped: edited file repeated in the
  // overlay" when a key is given twice (the blocks would overlap).
  static Result<OverlayUniverse, ScopedError> build(const kg::Kg& prior, const kg::NodeIdMap& map,
                                                    const std::vector<OverlayInput>& edited);

  std::vector<CandidateFacts> candidates_named(std::string_view name) const override;
  std::vector<std::pair<uint64_t, std::string>> all_file_entries() const override;
  std::vector<std::pair<uint64_t, std::string>> routes() const override;
  std::optional<uint64_t> file_start_by_key(uint64_t key) const override;

  // The overlaid id of prior row `row`; none inside an edited block.
  std::optional<uint64_t> translate(uint64_t row) const;
  const std::vector<OverlayBlock>& blocks() const { return blocks_; }
  const std::vector<uint64_t>& shifts() const { return shift_; }

 private:
  OverlayUniverse(const kg::Kg& prior, const kg::NodeIdMap& map) : prior_(&prior), map_(&map) {}

  const kg::Kg* prior_;
  const kg::NodeIdMap* map_;
  std::vector<OverlayBlock> blocks_;  // sorted by old_start
  std::vector<uint64_t> shift_;       // blocks_.size() + 1 displacements
};

}  // namespace pelnar::resolve
