// Typed answer records of graph queries and searches: nodes, search hits
// with their channel ranks, related nodes and the four-way answer of a
// symbol selector; the grade names and the graph verb table. Each record
// lists its fields once (write_fields) into a FieldSink; the direct form
// (declared key order, span a pair, non-finite scores kept) and the JSON
// form (keys ascending, span an array, non-finite scores null) are two
// sinks over that one listing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/edge_type.h"
#include "index/target.h"
#include "kg/kg.h"
#include "util/result.h"

namespace pelnar::index::records {

struct NodeRecord {
  uint64_t id = 0;
  std::optional<std::string> external_id;
  std::string name;
  std::string kind;
  std::string path;
  bool exported = false;
  std::pair<uint32_t, uint32_t> span{0, 0};
  std::string signature;
  std::string cls;  // "class"
  std::optional<uint64_t> in_degree;
  std::optional<uint64_t> out_degree;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

struct ChannelRank {
  std::string channel;  // "name", "vector", "graph", "bm25", "dense"
  uint64_t rank = 0;    // 1-based
  std::optional<uint32_t> phrase;
  friend bool operator==(const ChannelRank&, const ChannelRank&) = default;
};

struct SearchHitRecord {
  NodeRecord node;
  float score = 0;
  std::vector<ChannelRank> channels;
};

struct RelatedRecord {
  NodeRecord node;
  std::string grade;
  std::optional<uint8_t> similarity;
  friend bool operator==(const RelatedRecord&, const RelatedRecord&) = default;
};

// The answer of a query that starts from a symbol selector.
template <class Hit>
struct SelectorAnswerOf {
  struct Failed {
    std::string text;
  };
  struct NoMatch {};
  struct Ambiguous {
    std::vector<NodeRecord> candidates;
  };
  struct Hits {
    std::vector<Hit> records;
  };
  std::variant<Failed, NoMatch, Ambiguous, Hits> value;
};
using SelectorAnswer = SelectorAnswerOf<RelatedRecord>;

// Which adjacency a reachability walk follows: the forward rows (out) or
// the reverse rows (in).
enum class Direction : uint8_t { Out, In };

// One node reached by a reachability walk.
struct ReachRecord {
  NodeRecord node;
  uint32_t depth = 0;  // 1 for direct neighbours of the start
  uint64_t via = 0;    // the node whose edge reached it first
  std::string relation;
  std::string grade;
  std::string edge_direction;  // "out" or "in"
  friend bool operator==(const ReachRecord&, const ReachRecord&) = default;
};
using ReachAnswer = SelectorAnswerOf<ReachRecord>;

// One evidence row of a node, with readable names.
struct EvidenceRecord {
  uint64_t from = 0;
  std::optional<uint64_t> to;  // present for resolved rows only
  std::string relation;
  std::string outcome;  // "edge", "external", "masked"
  std::string grade;    // evidence column: 0 is "unresolved"
  // Resolved: the method name, "unknown" outside 1-14. Unresolved: the
  // rule that ruled the candidates out ("no-definition" / "masked" on rows
  // stored without one).
  std::string reason;
  uint32_t candidates = 0;
  std::pair<uint32_t, uint32_t> span{0, 0};
  friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};

// Grade names (confidence 100 or more exact, 85-99 constrained, 1-84
// heuristic; 0 structural on edges, unresolved in evidence).
std::string_view edge_grade(uint8_t confidence);
std::string_view evidence_grade(uint8_t confidence);
// The edge type name of an edge word's low byte; "unknown" for type 9 and
// types above 14.
std::string_view relation_name(uint16_t edge_word);
// The name of a resolution method code; "unknown" outside 1 to 14.
std::string_view method_name(uint8_t method);
// Why an unresolved evidence row got no target: the reason stored in its
// method byte, else what its target kind says (1 "no-definition", other
// kinds "masked").
std::string_view unresolved_reason(uint8_t method, uint8_t target_kind);
// "source", "test", "vendored", "generated" for path classes 0 to 3.
std::string_view class_name(uint8_t path_class);
// "eid:" and the 128-bit id as 32 lower-case hex digits (high half first).
std::string external_id_text(const kg::EntityId& eid);

struct VerbEdge {
  graph::EdgeType type;
  bool outgoing = false;
};
// The edge type and side of a graph verb (compared byte for byte), or
// "unknown graph verb '{}'".
Result<VerbEdge, TargetError> verb_edge(std::string_view verb);

// The neighbours of `ids` along `edge`, each once with the highest confidence
// any of them gives it, by ascending id. Ids above 32 bits have no edges.
std::vector<std::pair<kg::NodeId, uint8_t>> verb_neighbours(const kg::Kg& kg, std::span<const kg::NodeId> ids,
                                                            VerbEdge edge);

std::optional<NodeRecord> node_record(const kg::Kg& kg, kg::NodeId id);
Result<std::vector<NodeRecord>, TargetError> listing_records(const kg::Kg& kg,
                                                             const GraphTarget& selector);
SelectorAnswer related_records(const kg::Kg& kg, std::string_view verb,
                               const GraphTarget& selector);

// Breadth-first walks from every node the selector resolves to (each walk
// with its own visited set), along edges whose type byte is one of
// `relations` and whose confidence is at least `min_confidence`, up to
// `depth_limit` levels (none: unbounded). Records come in walk order, then
// discovery order: every node once per walk, at its smallest depth, `via`
// the first node (frontier order, then row order) that reached it; the
// start never appears in its own walk.
ReachAnswer reach_records(const kg::Kg& kg, const GraphTarget& selector, Direction direction,
                          std::span<const graph::EdgeType> relations,
                          std::optional<uint32_t> depth_limit, uint8_t min_confidence);

// The evidence rows of node `from`: with `to`, those whose target is `to`
// (the edge form; `name` is then ignored); else with `name`, the rows of
// unresolved references to that name followed by the rows resolved to a
// node of exactly that name (the absence form); else nothing. A graph
// without evidence, or `from` at or beyond the node count, gives nothing;
// one whose evidence family was damaged fails with the defect ("corrupt
// segment: evidence family: ..."), never an empty answer.
Result<std::vector<EvidenceRecord>, std::string> evidence_records(const kg::Kg& kg, uint64_t from,
                                                                 std::optional<uint64_t> to,
                                                                 std::optional<std::string_view> name);

// Receives the fields of a record in declaration order; absent optional
// fields other than external_id and an evidence record's "to" are never
// passed.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void text(std::string_view key, std::string_view value) = 0;
  virtual void null(std::string_view key) = 0;
  virtual void uint(std::string_view key, uint64_t value) = 0;
  virtual void boolean(std::string_view key, bool value) = 0;
  virtual void real(std::string_view key, float value) = 0;
  virtual void pair(std::string_view key, uint32_t first, uint32_t second) = 0;
  // A list of records: begin_list, then per element begin_item, its
  // fields, end_item; then end_list.
  virtual void begin_list(std::string_view key) = 0;
  virtual void begin_item() = 0;
  virtual void end_item() = 0;
  virtual void end_list() = 0;
};

void write_fields(const NodeRecord& r, FieldSink& sink);
void write_fields(const ChannelRank& r, FieldSink& sink);
void write_fields(const SearchHitRecord& r, FieldSink& sink);
void write_fields(const RelatedRecord& r, FieldSink& sink);
void write_fields(const ReachRecord& r, FieldSink& sink);
void write_fields(const EvidenceRecord& r, FieldSink& sink);

// The JSON form: an object with keys in ascending byte order.
template <class R>
nlohmann::json to_json(const R& record);
// "hits", "ambiguous" or "no-match"; empty for Failed.
template <class Hit>
std::string_view outcome_name(const SelectorAnswerOf<Hit>& answer) {
  switch (answer.value.index()) {
    case 1: return "no-match";
    case 2: return "ambiguous";
    case 3: return "hits";
    default: return "";
  }
}

// {"outcome": ..., "records": [...]} of an answer other than Failed
// (Failed gives its text as the error).
template <class Hit>
Result<nlohmann::json, TargetError> answer_json(const SelectorAnswerOf<Hit>& answer) {
  using A = SelectorAnswerOf<Hit>;
  if (auto* f = std::get_if<typename A::Failed>(&answer.value)) return Err(TargetError{f->text});
  nlohmann::json records = nlohmann::json::array();
  if (auto* amb = std::get_if<typename A::Ambiguous>(&answer.value))
    for (const auto& r : amb->candidates) records.push_back(to_json(r));
  if (auto* hits = std::get_if<typename A::Hits>(&answer.value))
    for (const auto& r : hits->records) records.push_back(to_json(r));
  nlohmann::json out = nlohmann::json::object();
  out["outcome"] = std::string(outcome_name(answer));
  out["records"] = std::move(records);
  return out;
}

}  // namespace pelnar::index::records

namespace pelnar::index {

// A grade name as a query threshold: "exact", "constrained" and
// "heuristic" in any ASCII letter case give 100, 85 and 1; an absent or
// empty grade gives 0. Anything else fails "unknown grade '{}' (exact |
// constrained | heuristic)" with the grade lower-cased.
Result<uint8_t, TargetError> min_confidence_for_grade(std::optional<std::string_view> grade);

}  // namespace pelnar::index
