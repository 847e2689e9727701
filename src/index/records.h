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
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/edge_type.h"
#include "index/target.h"
#include "kg/kg.h"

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

// Grade names (confidence 100 or more exact, 85-99 constrained, 1-84
// heuristic; 0 structural on edges, unresolved in evidence).
std::string_view edge_grade(uint8_t confidence);
std::string_view evidence_grade(uint8_t confidence);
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

std::optional<NodeRecord> node_record(const kg::Kg& kg, kg::NodeId id);
Result<std::vector<NodeRecord>, TargetError> listing_records(const kg::Kg& kg,
                                                             const GraphTarget& selector);
SelectorAnswer related_records(const kg::Kg& kg, std::string_view verb,
                               const GraphTarget& selector);

// Receives the fields of a record in declaration order; absent optional
// fields other than external_id are never passed.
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

// The JSON form: an object with keys in ascending byte order.
template <class R>
nlohmann::json to_json(const R& record);
// {"outcome": ..., "records": [...]} of an answer other than Failed
// (Failed gives its text as the error).
Result<nlohmann::json, TargetError> answer_json(const SelectorAnswer& answer);
// "hits", "ambiguous" or "no-match"; empty for Failed.
std::string_view outcome_name(const SelectorAnswer& answer);

}  // namespace pelnar::index::records
