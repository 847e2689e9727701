/*
 * Turns graph nodes and edges into typed answer records and writes those records out field by
 * field. A query resolves its selector to node ids, gathers neighbours with their confidence
 * bytes, and builds one record per node, with the bytes turned into grade names on the way. The
 * write_fields overloads push a record into a FieldSink, and to_json runs one of them over a sink
 * that collects a JSON object. The grade thresholds stand in both edge_grade and
 * min_confidence_for_grade and have to change together.
 */
#include "index/records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "families/evidence.h"
#include "index/path_class.h"
#include "resolve/reference.h"

namespace pelnar::index::records {

// The tests run upward and the first match decides: 84 is heuristic, 85 and 99 are constrained,
// 100 is exact. Zero has to be caught first, or it would pass as heuristic.
std::string_view edge_grade(uint8_t c) {
  if (c == 0) return "structural";
  if (c < 85) return "heuristic";
  if (c < 100) return "constrained";
  return "exact";
}

std::string_view evidence_grade(uint8_t c) { return c == 0 ? "unresolved" : edge_grade(c); }

std::string_view relation_name(uint16_t edge_word) {
  auto name = graph::edge_word_type(edge_word).name();
  return name ? *name : std::string_view("unknown");
}

std::string_view method_name(uint8_t method) {
  // The method code is the index, so entries must keep their positions; code 8 reads import-bound.
  // The bounds test below sends codes from 15 up to entry 0.
  static constexpr std::array<std::string_view, 15> kMethods = {
      "unknown",           "import-path",          "qualifier-match",      "qualifier-tie",
      "same-file",         "same-file-tie",        "visible-export",       "visible-tie",
      "import-bound",      "receiver-annotated",   "receiver-constructed", "receiver-param-typed",
      "receiver-field-typed", "receiver-typed-tie", "receiver-chained"};
  return method < kMethods.size() ? kMethods[method] : kMethods[0];
}

std::string_view unresolved_reason(uint8_t method, uint8_t target_kind) {
  // A method byte that names a ruled-out rule wins. An empty name means the row carries none, and
  // the target kind then picks one of two RuledOut values, named through the same lookup.
  if (const std::string_view stored = resolve::ruled_out_name(method); !stored.empty()) return stored;
  return resolve::ruled_out_name(static_cast<uint8_t>(
      target_kind == families::evidence::kTargetExternal ? resolve::RuledOut::NoDefinition : resolve::RuledOut::Masked));
}

std::string_view class_name(uint8_t path_class) {
  static constexpr std::array<std::string_view, 4> kNames = {"source", "test", "vendored",
                                                             "generated"};
  return path_class < 4 ? kNames[path_class] : kNames[0];
}

std::string external_id_text(const kg::EntityId& eid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "eid:";
  // Each half gives 16 digits, from the top four bits (shift 60) down to shift 0, so leading zeros
  // stay and the text is 36 characters long. The counter must be signed, since the loop ends when
  // it drops to -4.
  for (int i = 60; i >= 0; i -= 4) s.push_back(kHex[(eid.hi >> i) & 0xf]);
  for (int i = 60; i >= 0; i -= 4) s.push_back(kHex[(eid.lo >> i) & 0xf]);
  return s;
}

Result<VerbEdge, TargetError> verb_edge(std::string_view verb) {
  struct Row {
    std::string_view verb;
    graph::EdgeType type;
    bool outgoing;
  };
  // refs and references give the same edge. Only callees follows outgoing edges; the other verbs
  // ask what points at the node and so read incoming ones.
  static constexpr std::array<Row, 8> kVerbs = {{
      {"callers", graph::EdgeType::Calls, false},
      {"callees", graph::EdgeType::Calls, true},
      {"refs", graph::EdgeType::References, false},
      {"references", graph::EdgeType::References, false},
      {"importers", graph::EdgeType::Imports, false},
      {"implementors", graph::EdgeType::Implements, false},
      {"typeusers", graph::EdgeType::OfType, false},
      {"similar", graph::EdgeType::SimilarTo, false},
  }};
  for (const Row& r : kVerbs)
    if (r.verb == verb) return VerbEdge{r.type, r.outgoing};
  return Err(TargetError{"unknown graph verb '" + std::string(verb) + "'"});
}

// Copies the strings out of the node, so the record holds its own text. The degrees stay unset
// here; listing_records fills them in.
std::optional<NodeRecord> node_record(const kg::Kg& kg, kg::NodeId id) {
  auto n = kg.node(id);
  if (!n) return std::nullopt;
  NodeRecord r;
  r.id = id;
  if (n->eid) r.external_id = external_id_text(*n->eid);
  r.name = std::string(n->name);
  r.kind = std::string(n->kind.name());
  r.path = std::string(n->path);
  r.exported = n->exported;
  r.span = {n->span_start, n->span_end};
  r.signature = std::string(n->signature);
  r.cls = std::string(class_name(path_class(n->path)));
  return r;
}

namespace {

uint64_t row_length(const graph::DirectedCsr& csr, kg::NodeId id) {
  // An id without an adjacency row counts as degree 0; without this test offsets[id + 1] could be
  // read past the end. With offsets 0, 2, 5, node 1 has 5 - 2 = 3 edges.
  if (id >= csr.node_count()) return 0;
  return csr.offsets[id + 1] - csr.offsets[id];
}

std::vector<NodeRecord> single_records(const kg::Kg& kg, const std::vector<kg::NodeId>& ids) {
  std::vector<NodeRecord> out;
  out.reserve(ids.size());
  for (kg::NodeId id : ids)
    if (auto r = node_record(kg, id)) out.push_back(std::move(*r));
  return out;
}

}  // namespace

Result<std::vector<NodeRecord>, TargetError> listing_records(const kg::Kg& kg,
                                                             const GraphTarget& selector) {
  PELNAR_TRY_ASSIGN(std::vector<kg::NodeId> ids, resolve_target(kg, selector));
  std::vector<NodeRecord> out = single_records(kg, ids);
  for (NodeRecord& r : out) {
    r.in_degree = row_length(kg.graph().reverse(), r.id);
    r.out_degree = row_length(kg.graph().forward(), r.id);
  }
  return out;
}

std::vector<std::pair<kg::NodeId, uint8_t>> verb_neighbours(const kg::Kg& kg, std::span<const kg::NodeId> ids,
                                                            VerbEdge edge) {
  std::vector<std::pair<kg::NodeId, uint8_t>> pairs;
  for (kg::NodeId id : ids) {
    if (id > UINT32_MAX) continue;  // the adjacency holds 32-bit ids only
    auto part = edge.outgoing ? kg.outgoing_with_confidence(static_cast<uint32_t>(id), edge.type)
                              : kg.incoming_with_confidence(static_cast<uint32_t>(id), edge.type);
    pairs.insert(pairs.end(), part.begin(), part.end());
  }
  // Within one id the highest confidence sorts first, and unique keeps the first of equal ids.
  // From (7,60), (3,100), (7,90) the order becomes (3,100), (7,90), (7,60), and (7,60) is dropped.
  // Sorting by id alone would leave open which confidence survives.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  return pairs;
}

SelectorAnswer related_records(const kg::Kg& kg, std::string_view verb,
                               const GraphTarget& selector) {
  using A = SelectorAnswer;
  auto edge = verb_edge(verb);
  if (!edge) return A{A::Failed{edge.error().text}};
  auto resolved = resolve_target(kg, selector);
  if (!resolved) return A{A::Failed{resolved.error().text}};
  const std::vector<kg::NodeId>& ids = *resolved;
  if (ids.empty()) return A{A::NoMatch{}};
  // Several matches go back as candidates unless the selector asks for all of them; otherwise the
  // neighbours of different symbols would be merged into one answer unasked.
  if (ids.size() > 1 && !selector.all) return A{A::Ambiguous{single_records(kg, ids)}};

  // From here on the answer is Hits even when no neighbour is found, which keeps a node without
  // such edges apart from a selector without a match.
  A::Hits hits;
  for (const auto& [id, conf] : verb_neighbours(kg, ids, *edge)) {
    auto node = node_record(kg, id);
    if (!node) continue;
    RelatedRecord r{std::move(*node), std::string(edge_grade(conf)), std::nullopt};
    // For SimilarTo edges the confidence byte is also reported as the similarity; other edge types
    // leave it unset, and write_fields then omits the key.
    if (edge->type == graph::EdgeType::SimilarTo) r.similarity = conf;
    hits.records.push_back(std::move(r));
  }
  return A{std::move(hits)};
}

void write_fields(const NodeRecord& r, FieldSink& s) {
  s.uint("id", r.id);
  if (r.external_id) s.text("external_id", *r.external_id);
  else s.null("external_id");
  s.text("name", r.name);
  s.text("kind", r.kind);
  s.text("path", r.path);
  s.boolean("exported", r.exported);
  s.pair("span", r.span.first, r.span.second);
  s.text("signature", r.signature);
  s.text("class", r.cls);
  if (r.in_degree) s.uint("in_degree", *r.in_degree);
  if (r.out_degree) s.uint("out_degree", *r.out_degree);
}

void write_fields(const ChannelRank& r, FieldSink& s) {
  s.text("channel", r.channel);
  s.uint("rank", r.rank);
  if (r.phrase) s.uint("phrase", *r.phrase);
}

// The node's fields land on the same level as score and channels, so the key names must not
// overlap: in the JSON form a repeated key would overwrite the earlier value.
void write_fields(const SearchHitRecord& r, FieldSink& s) {
  write_fields(r.node, s);
  s.real("score", r.score);
  s.begin_list("channels");
  for (const ChannelRank& c : r.channels) {
    s.begin_item();
    write_fields(c, s);
    s.end_item();
  }
  s.end_list();
}

void write_fields(const RelatedRecord& r, FieldSink& s) {
  write_fields(r.node, s);
  s.text("grade", r.grade);
  if (r.similarity) s.uint("similarity", *r.similarity);
}

void write_fields(const ReachRecord& r, FieldSink& s) {
  write_fields(r.node, s);
  s.uint("depth", r.depth);
  s.uint("via", r.via);
  s.text("relation", r.relation);
  s.text("grade", r.grade);
  s.text("edge_direction", r.edge_direction);
}

void write_fields(const EvidenceRecord& r, FieldSink& s) {
  s.uint("from", r.from);
  if (r.to) s.uint("to", *r.to);
  else s.null("to");
  s.text("relation", r.relation);
  s.text("outcome", r.outcome);
  s.text("grade", r.grade);
  s.text("reason", r.reason);
  s.uint("candidates", r.candidates);
  s.pair("span", r.span.first, r.span.second);
}

namespace {

// Builds the JSON form; nlohmann::json objects keep keys in ascending
// byte order.
class JsonSink final : public FieldSink {
 public:
  nlohmann::json root = nlohmann::json::object();

  void text(std::string_view k, std::string_view v) override { top()[std::string(k)] = std::string(v); }
  void null(std::string_view k) override { top()[std::string(k)] = nullptr; }
  void uint(std::string_view k, uint64_t v) override { top()[std::string(k)] = v; }
  void boolean(std::string_view k, bool v) override { top()[std::string(k)] = v; }
  void real(std::string_view k, float v) override {
    if (std::isfinite(v)) top()[std::string(k)] = static_cast<double>(v);
    else top()[std::string(k)] = nullptr;
  }
  void pair(std::string_view k, uint32_t a, uint32_t b) override {
    top()[std::string(k)] = nlohmann::json::array({a, b});
  }
  void begin_list(std::string_view k) override {
    // There is one key, one array and one open item at a time, and end_list stores into root. A
    // list begun inside an item would replace the outer one, so lists cannot nest here.
    list_key_ = std::string(k);
    list_ = nlohmann::json::array();
  }
  void begin_item() override { item_ = nlohmann::json::object(); in_item_ = true; }
  void end_item() override {
    list_.push_back(std::move(item_));
    in_item_ = false;
  }
  void end_list() override { root[list_key_] = std::move(list_); }

 private:
  nlohmann::json& top() { return in_item_ ? item_ : root; }
  std::string list_key_;
  nlohmann::json list_;
  nlohmann::json item_;
  bool in_item_ = false;
};

}  // namespace

template <class R>
nlohmann::json to_json(const R& record) {
  JsonSink sink;
  write_fields(record, sink);
  return std::move(sink.root);
}
// The body of to_json is visible only in this file, so a record type used with it elsewhere needs
// an instantiation here, or linking fails.
template nlohmann::json to_json(const NodeRecord&);
template nlohmann::json to_json(const ChannelRank&);
template nlohmann::json to_json(const SearchHitRecord&);
template nlohmann::json to_json(const RelatedRecord&);
template nlohmann::json to_json(const ReachRecord&);
template nlohmann::json to_json(const EvidenceRecord&);

}  // namespace pelnar::index::records

namespace pelnar::index {

Result<uint8_t, TargetError> min_confidence_for_grade(std::optional<std::string_view> grade) {
  if (!grade || grade->empty()) return uint8_t{0};
  std::string folded(*grade);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "exact") return uint8_t{100};
  if (folded == "constrained") return uint8_t{85};
  // 1 is the lowest confidence edge_grade calls heuristic, so this threshold shuts out structural
  // edges (0), while an absent grade gives 0 and lets them in.
  if (folded == "heuristic") return uint8_t{1};
  return Err(TargetError{"unknown grade '" + folded + "' (exact | constrained | heuristic)"});
}

}  // namespace pelnar::index
