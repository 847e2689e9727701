// The operations behind the Index methods and the index functions, free of
// Python: each takes owned arguments and returns records or a failure
// text, so a synchronous method (under the interpreter lock) and its async
// twin (on a worker, without it) run the same steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/records.h"
#include "index/target.h"
#include "kg/kg.h"
#include "search/filter.h"
#include "util/result.h"

namespace pelnar::py::ops {

namespace rec = index::records;

// A pinned generation: its directory as resolved, its name, and the graph.
struct Pinned {
  std::string dir;
  std::string generation;
  std::shared_ptr<const kg::Kg> kg;
};

// Resolves the live generation of `index_dir` and loads its graph; the
// load error's text on failure.
Result<Pinned, std::string> open_pinned(const std::string& index_dir);

// The last component of `dir` as written (trailing separators and "."
// components skipped) when it is a plain name in valid UTF-8; else empty.
std::string generation_name(const std::string& dir);

// The selector parameters shared by nodes, related and reachable.
struct Selector {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> kind;
  std::optional<uint64_t> id;
  bool all = false;
};
// The GraphTarget of a selector (entity id unset, ids switch on).
index::GraphTarget target_of(const Selector& s);

std::optional<rec::NodeRecord> node(const kg::Kg& kg, uint64_t id);
Result<std::vector<rec::NodeRecord>, std::string> nodes(const kg::Kg& kg, const Selector& s);
// Failed carries the failure text.
rec::SelectorAnswer related(const kg::Kg& kg, const std::string& verb, const Selector& s);

// The parameters of a reachability query.
struct Reach {
  Selector selector;
  std::string direction;
  std::optional<std::vector<std::string>> relations;
  std::optional<uint32_t> max_depth;
  std::optional<std::string> min_grade;
};
// Checks, in order: the direction ("in" or "out", exactly), each relation
// name, the grade; then walks. Every failure is Failed with its text.
rec::ReachAnswer reachable(const kg::Kg& kg, const Reach& q);

// Evidence rows of `from_id`: the edge form with `to_id`, else the absence
// form with `name`; "pass to_id (edge evidence) or name (absence evidence)"
// without either.
Result<std::vector<rec::EvidenceRecord>, std::string> why(const kg::Kg& kg, uint64_t from_id,
                                                          std::optional<uint64_t> to_id,
                                                          const std::optional<std::string>& name);

// The filtered search of the pinned generation directory `dir` on its
// cached searcher: the hits as records (multi-phrase diagnostics dropped).
Result<std::vector<rec::SearchHitRecord>, std::string> search(const std::string& dir, const std::string& query,
                                                               uint64_t k, const search::SearchFilter& filter);

// The output directory of a build: `out`, or "<src>/.pelnar/index" by
// ordinary path joining (a trailing separator on `src` makes no difference).
std::string build_output_dir(const std::string& src, const std::optional<std::string>& out);

// One node's fields for NodeInfo.
struct NodeFields {
  uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::string signature;
  bool exported = false;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
};
// Loads the live generation of `index_dir` (nothing kept) and reads node
// `id`: the load error's text, or "no node with id {}".
Result<NodeFields, std::string> node_fields(const std::string& index_dir, uint64_t id);

}  // namespace pelnar::py::ops
