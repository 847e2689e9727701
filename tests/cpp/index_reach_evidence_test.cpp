// Reachability walks and evidence answers over one small graph: a calls
// cycle, confidences 0/84/85/99/100, a similar_to edge, namesakes, edge
// types without a name, and evidence rows of resolved and unresolved
// references.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "families/evidence.h"
#include "families/evidence_store.h"
#include "families/node_map.h"
#include "graph/edge_type.h"
#include "index/records.h"
#include "kg/kg.h"
#include "kg/writer.h"
#include "resolve/reference.h"
#include "kg_test_util.h"
#include "test_util.h"
#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::index::records {
namespace {

using graph::edge_word;
using graph::EdgeType;
using kg::KgWriter;
using kg::test::Item;
using kg::test::item;
using outline::SymbolType;
namespace ev = families::evidence;

// Node ids are those handed out while the writer was filled, kept beside the sealed graph so that
// tests can name nodes. kg must stay the first member, because make_graph fills the struct by
// position.
struct Fixture {
  kg::Kg kg;
  // a and a2 are both functions named "a", the first in src/m.py and the second in tests/t.py. A
  // selector by that name alone is therefore ambiguous, while one with a path or with all set is
  // not.
  uint32_t a, b, c, d, e, f, g, a2, h;
};

// Builds the graph in a writer, takes the ids from the ingest results, adds the edges and seals
// last. The expected walks below depend on these edges and confidences, so a changed edge here
// means retracing the tables by hand.
Fixture make_graph() {
  KgWriter w = KgWriter::new_in_memory();
  auto m = w.ingest_file_with_spans(
      "src/m.py", std::vector<Item>{item("a", SymbolType::Function, "()", {}, 0, 10),
                                    item("b", SymbolType::Function, "()", {}, 11, 20),
                                    item("c", SymbolType::Function, "()", {}, 21, 30),
                                    item("d", SymbolType::Function, "()", {}, 31, 40),
                                    item("e", SymbolType::Function, "()", {}, 41, 50),
                                    item("f", SymbolType::Function, "()", {}, 51, 60),
                                    item("g", SymbolType::Function, "()", {}, 61, 70)});
  // The second "a" differs from the first in path and signature, and it calls b just as the first
  // does. That gives b three callers in all: a, a2 and h.
  auto t = w.ingest_file_with_spans(
      "tests/t.py", std::vector<Item>{item("a", SymbolType::Function, "(x)", {}, 0, 9),
                                      item("h", SymbolType::Function, "()", {}, 10, 30)});
  // Entry 0 of an ingest result is not one of the listed items, so the first item sits at index 1.
  // at() throws when an index is past the end, where a plain subscript would read out of bounds.
  auto row = [](const auto& spans, size_t i) { return static_cast<uint32_t>(spans.at(i).row); };
  // An empty sealed graph fills the kg member for now, since the ids are needed for add_edge
  // before the real graph can be sealed. The real one replaces it at the end.
  Fixture fx{KgWriter::seal(KgWriter::new_in_memory()).value(),
             row(m, 1), row(m, 2), row(m, 3), row(m, 4), row(m, 5), row(m, 6), row(m, 7),
             row(t, 1), row(t, 2)};
  w.add_edge(fx.a, fx.b, edge_word(EdgeType::Calls, 100));
  w.add_edge(fx.b, fx.c, edge_word(EdgeType::Calls, 99));
  w.add_edge(fx.c, fx.a, edge_word(EdgeType::Calls, 85));  // closes a -> b -> c -> a
  // The direct edge competes with the longer path a -> b -> c. At minimum 0 it puts c at depth 1;
  // at minimum 85 it is dropped, as 84 < 85, and c is reached through b at depth 2 instead.
  w.add_edge(fx.a, fx.c, edge_word(EdgeType::Calls, 84));
  // Confidence 0 is still an edge that a walk follows at minimum 0, with the grade "structural". A
  // minimum of 1 is enough to lose d.
  w.add_edge(fx.c, fx.d, edge_word(EdgeType::Calls, 0));
  w.add_edge(fx.d, fx.e, edge_word(EdgeType::References, 100));
  // The word is packed by hand: type in the low byte, confidence in the high byte. Here 9 | (100
  // << 8) is 25609, which reads back as type 9 with confidence 100.
  w.add_edge(fx.e, fx.f, uint16_t{9 | (100 << 8)});   // type without a name
  w.add_edge(fx.f, fx.g, uint16_t{20 | (90 << 8)});   // type beyond the table
  w.add_edge(fx.a2, fx.b, edge_word(EdgeType::Calls, 100));
  // This is the only edge out of g. No relation list in these tests names SimilarTo, so walks end
  // at g, and a calls walk that starts there finds nothing.
  w.add_edge(fx.g, fx.a, edge_word(EdgeType::SimilarTo, 73));
  w.add_edge(fx.h, fx.b, edge_word(EdgeType::Calls, 100));
  // Sealing consumes the writer, so every edge has to be added above this line. The ids taken
  // earlier are used unchanged on the sealed graph.
  auto sealed = KgWriter::seal(std::move(w));
  PELNAR_ASSERT(sealed.ok(), "seal");
  fx.kg = std::move(*sealed);
  return fx;
}

// "name@depth<via relation grade direction" per record.
std::vector<std::string> steps(const kg::Kg& kg, const ReachAnswer& answer) {
  std::vector<std::string> out;
  // Only the Hits alternative carries records. For any other outcome the helper records a failure
  // and returns an empty list, so a case that expects no steps cannot pass on a wrong outcome.
  const auto* hits = std::get_if<ReachAnswer::Hits>(&answer.value);
  if (hits == nullptr) {
    ADD_FAILURE() << "answer is " << outcome_name(answer);
    return out;
  }
  for (const ReachRecord& r : hits->records) {
    std::ostringstream s;
    // via is printed by name, so a and a2 both read "a" here. The lookup is dereferenced directly,
    // which requires each via to be a node of this graph that has a name.
    s << r.node.name << "@" << r.depth << "<" << *kg.node_name(r.via) << " " << r.relation << " "
      << r.grade << " " << r.edge_direction;
    out.push_back(s.str());
  }
  return out;
}

using V = std::vector<std::string>;
// The test cases hold this array through a span, which does not own its elements. At file scope it
// outlives each of them.
const EdgeType kCalls[] = {EdgeType::Calls};

// Steps are compared in order, so the table fixes both the nodes reached and their sequence. The
// start is skipped by node and not by name: in the inward walk from a, "a@3<b" is a2, a different
// function that also calls b.
TEST(RecordsReach, WalkOrderTable) {
  Fixture fx = make_graph();
  const GraphTarget src_a{.name = "a", .path = "src/m.py"};
  // Calls appears twice and after References, yet the expected walk is the same as for a clean
  // set: no edge is followed twice and the order of the list does not show in the result.
  const EdgeType calls_refs[] = {EdgeType::References, EdgeType::Calls, EdgeType::Calls};
  // Neither EdgeType{9} nor EdgeType{20} has a name, but the walk still matches them by their
  // number. Both come out as relation "unknown", so d -> e -> f -> g is followed in full.
  const EdgeType odd[] = {EdgeType::References, EdgeType{9}, EdgeType{20}};
  struct Case {
    const char* what;
    GraphTarget selector;
    Direction dir;
    // An empty span means that no relation is followed; it does not stand for all of them.
    std::span<const EdgeType> rel;
    // An absent value leaves the walk unlimited, while 0 is a real limit that allows no step and
    // gives an empty hit list.
    std::optional<uint32_t> depth;
    uint8_t min;
    V want;
  } cases[] = {
      {"out calls, cycle back to the start skipped; c once at depth 1", src_a, Direction::Out,
       kCalls, std::nullopt, 0,
       V{"b@1<a calls exact out", "c@1<a calls heuristic out", "d@2<c calls structural out"}},
      {"minimum confidence 1 drops the structural edge", src_a, Direction::Out, kCalls,
       std::nullopt, 1, V{"b@1<a calls exact out", "c@1<a calls heuristic out"}},
      {"minimum 85 keeps only the exact edge and what follows it", src_a, Direction::Out, kCalls,
       std::nullopt, 85, V{"b@1<a calls exact out", "c@2<b calls constrained out"}},
      {"depth limit 1", src_a, Direction::Out, kCalls, 1u, 0,
       V{"b@1<a calls exact out", "c@1<a calls heuristic out"}},
      {"depth limit 0", src_a, Direction::Out, kCalls, 0u, 0, V{}},
      {"two relations, repeated and unordered", src_a, Direction::Out, calls_refs, std::nullopt,
       0,
       V{"b@1<a calls exact out", "c@1<a calls heuristic out", "d@2<c calls structural out",
         "e@3<d references exact out"}},
      {"type 9 and types past 14 read unknown", GraphTarget{.name = "d"}, Direction::Out, odd,
       std::nullopt, 0,
       V{"e@1<d references exact out", "f@2<e unknown exact out", "g@3<f unknown constrained out"}},
      {"in calls: callers, their callers", src_a, Direction::In, kCalls, std::nullopt, 0,
       V{"c@1<a calls constrained in", "b@2<c calls constrained in", "a@3<b calls exact in",
         "h@3<b calls exact in"}},
      {"with all, one walk per start; a node in both walks twice",
       GraphTarget{.name = "a", .all = true}, Direction::Out, kCalls, std::nullopt, 0,
       V{"b@1<a calls exact out", "c@1<a calls heuristic out", "d@2<c calls structural out",
         "b@1<a calls exact out", "c@2<b calls constrained out", "a@3<c calls constrained out",
         "d@3<c calls structural out"}},
      {"no matching edges: hits, empty", GraphTarget{.name = "g"}, Direction::Out, kCalls,
       std::nullopt, 0, V{}},
      {"empty relation list follows nothing", src_a, Direction::Out, {}, std::nullopt, 0, V{}},
  };
  for (const Case& c : cases) {
    ReachAnswer got = reach_records(fx.kg, c.selector, c.dir, c.rel, c.depth, c.min);
    EXPECT_EQ(steps(fx.kg, got), c.want) << c.what;
  }
}

TEST(RecordsReach, OutcomesAndForms) {
  Fixture fx = make_graph();
  // Without a path, a kind or the all flag, "a" fits both functions. The walk is not started and
  // the two candidates are returned instead.
  auto amb = reach_records(fx.kg, GraphTarget{.name = "a"}, Direction::Out, kCalls, {}, 0);
  ASSERT_EQ(outcome_name(amb), "ambiguous");
  EXPECT_EQ(std::get<ReachAnswer::Ambiguous>(amb.value).candidates.size(), 2u);
  auto none = reach_records(fx.kg, GraphTarget{.name = "zz"}, Direction::Out, kCalls, {}, 0);
  EXPECT_EQ(outcome_name(none), "no-match");
  EXPECT_EQ(answer_json(none)->dump(), "{\"outcome\":\"no-match\",\"records\":[]}");
  auto bad = reach_records(fx.kg, GraphTarget{.name = "a", .kind = "Gadget"}, Direction::Out,
                           kCalls, {}, 0);
  // Index 0 is the Failed alternative. The check is fatal because std::get on the next line throws
  // if the variant holds something else.
  ASSERT_EQ(bad.value.index(), 0u);
  EXPECT_EQ(std::get<ReachAnswer::Failed>(bad.value).text, "unknown symbol kind 'Gadget'");

  // The limit of 1 keeps the answer to the single record for b. Without it the calls walk would go
  // on from b to c, and from there to a and d.
  auto one = reach_records(fx.kg, GraphTarget{.name = "h"}, Direction::Out, kCalls, 1u, 0);
  const auto& recs = std::get<ReachAnswer::Hits>(one.value).records;
  ASSERT_EQ(recs.size(), 1u);
  // The expected external id is read from the node's own record, so the test checks that both
  // forms agree on it and does not fix its text.
  NodeRecord b = *node_record(fx.kg, fx.b);
  ASSERT_TRUE(b.external_id);
  const std::string id = std::to_string(fx.b), h = std::to_string(fx.h);
  // The JSON form has its keys in alphabetical order, with the span as a two-element array and via
  // as a node id. The span [11,20] is the one given to b at ingest.
  EXPECT_EQ(answer_json(one)->dump(),
            "{\"outcome\":\"hits\",\"records\":[{\"class\":\"source\",\"depth\":1,"
            "\"edge_direction\":\"out\",\"exported\":false,\"external_id\":\"" +
                *b.external_id + "\",\"grade\":\"exact\",\"id\":" + id +
                ",\"kind\":\"Function\",\"name\":\"b\",\"path\":\"src/m.py\","
                "\"relation\":\"calls\",\"signature\":\"()\",\"span\":[11,20],\"via\":" +
                h + "}]}");
  // The direct form: node keys first, then the walk's own keys in order.
  std::vector<std::string> keys;
  // Collects the key of each field in the order the writer emits it and ignores the values. A list
  // counts through its key alone, so the item callbacks have nothing to record.
  struct Keys final : FieldSink {
    std::vector<std::string>* out;
    void text(std::string_view k, std::string_view) override { out->emplace_back(k); }
    void null(std::string_view k) override { out->emplace_back(k); }
    void uint(std::string_view k, uint64_t) override { out->emplace_back(k); }
    void boolean(std::string_view k, bool) override { out->emplace_back(k); }
    void real(std::string_view k, float) override { out->emplace_back(k); }
    void pair(std::string_view k, uint32_t, uint32_t) override { out->emplace_back(k); }
    void begin_list(std::string_view k) override { out->emplace_back(k); }
    void begin_item() override {}
    void end_item() override {}
    void end_list() override {}
  } sink;
  // A local struct cannot capture keys, so it reaches them through this pointer, which must be set
  // before write_fields makes its first call.
  sink.out = &keys;
  write_fields(recs[0], sink);
  EXPECT_EQ(keys, (V{"id", "external_id", "name", "kind", "path", "exported", "span",
                     "signature", "class", "depth", "via", "relation", "grade",
                     "edge_direction"}));
}

// Evidence rows of the fixture, saved flat and attached to the graph.
struct EvidenceFixture {
  // The graph starts without any evidence; it has some only after attach has run. The test of the
  // answer without a store relies on this.
  Fixture fx = make_graph();
  testing_util::ScratchDir dir;
};

// Makes one stored row. The meaning of via depends on kind: on an edge row it is the resolution
// method, on an unresolved row the reason the reference was ruled out.
ev::EvidenceRow row(uint32_t source, uint32_t target, std::string_view name, EdgeType type,
                    uint8_t via, uint8_t confidence, uint8_t kind, uint32_t candidates,
                    uint32_t start, uint32_t end) {
  ev::EvidenceRow r;
  r.source = source;
  r.target = target;
  // The stores key a name by the low 32 bits of XXH3-64.
  r.name_hash = static_cast<uint32_t>(util::xxh3_64(name));
  // The raw code is stored, so a type without a name, such as 20, reaches the store unchanged and
  // is only turned into "unknown" when read.
  r.edge_type = type.code;
  r.via = via;
  r.confidence = confidence;
  r.target_kind = kind;
  r.candidates = candidates;
  r.span = {start, end};
  return r;
}

// Saves the rows, opens the store from the same directory and hands it to the graph, in that
// order. It returns void because the ASSERT macros need that; a failed one leaves this function
// but does not by itself stop the calling test.
void attach(EvidenceFixture& e) {
  const Fixture& fx = e.fx;
  constexpr uint32_t kNone = families::kNoNodeId;
  // The rows need not match the graph: a -> d and a -> a2 have rows but no edge, and c -> a has an
  // edge but no row. The one row with source b belongs to no expected answer, so it would show up
  // if sources were mixed.
  std::vector<ev::EvidenceRow> rows = {
      row(fx.a, fx.b, "b", EdgeType::Calls, 4, 100, ev::kTargetEdge, 1, 3, 6),
      row(fx.a, fx.c, "c", EdgeType::Calls, 6, 84, ev::kTargetEdge, 3, 7, 9),
      row(fx.a, kNone, "missing_fn", EdgeType::Calls, 0, 0, ev::kTargetExternal, 0, 12, 24),
      row(fx.a, kNone, "b", EdgeType::References, 0, 0, ev::kTargetMasked, 2, 1, 2),
      // Unresolved rows naming why (rows written before name nothing).
      row(fx.a, kNone, "shadowed", EdgeType::Calls, static_cast<uint8_t>(resolve::RuledOut::LocalBinding), 0,
          ev::kTargetMasked, 1, 30, 31),
      row(fx.a, kNone, "gone", EdgeType::Calls, static_cast<uint8_t>(resolve::RuledOut::NoDefinition), 0,
          ev::kTargetExternal, 0, 40, 44),
      row(fx.a, kNone, "odd", EdgeType::Calls, 3, 0, ev::kTargetMasked, 2, 50, 53),
      row(fx.a, kNone, "odd", EdgeType::Calls, 255, 0, ev::kTargetExternal, 0, 60, 63),
      row(fx.a, fx.d, "d", EdgeType{20}, 15, 99, ev::kTargetEdge, 1, 4, 5),
      row(fx.a, fx.a2, "a", EdgeType::Calls, 14, 85, ev::kTargetEdge, 2, 8, 9),
      row(fx.b, fx.c, "c", EdgeType::Calls, 1, 100, ev::kTargetEdge, 1, 13, 14),
  };
  ASSERT_TRUE(ev::save(e.dir.path(), rows, nullptr).ok());
  auto store = ev::EvidenceStore::open(e.dir.path());
  ASSERT_TRUE(store);
  // The store is moved into shared ownership, so the graph can keep it after this function
  // returns.
  ASSERT_TRUE(fx.kg.fill_evidence(std::make_shared<const ev::EvidenceStore>(std::move(*store))));
}

// Keeps the order of the records, so comparing the lines also checks which record comes first.
std::vector<std::string> lines(const std::vector<EvidenceRecord>& recs) {
  std::vector<std::string> out;
  for (const EvidenceRecord& r : recs) out.push_back(to_json(r).dump());
  return out;
}

TEST(RecordsEvidence, EdgeAndAbsenceForms) {
  EvidenceFixture e;
  attach(e);
  const Fixture& fx = e.fx;
  const std::string a = std::to_string(fx.a);
  // Spells out a record with its keys in alphabetical order and a as the source in each. The
  // target is passed as ready text, so that it can be a bare number or an unquoted null.
  auto rec = [&](std::string to, const char* rel, const char* outcome, const char* grade,
                 const char* reason, int cands, int s0, int s1) {
    return "{\"candidates\":" + std::to_string(cands) + ",\"from\":" + a + ",\"grade\":\"" +
           grade + "\",\"outcome\":\"" + outcome + "\",\"reason\":\"" + reason +
           "\",\"relation\":\"" + rel + "\",\"span\":[" + std::to_string(s0) + "," +
           std::to_string(s1) + "],\"to\":" + to + "}";
  };
  const std::string to_b = rec(std::to_string(fx.b), "calls", "edge", "exact", "same-file", 1, 3, 6);
  const std::string masked_b = rec("null", "references", "masked", "unresolved", "masked", 2, 1, 2);
  const std::string missing = rec("null", "calls", "external", "unresolved", "no-definition", 0, 12, 24);
  const std::string shadowed = rec("null", "calls", "masked", "unresolved", "local-binding", 1, 30, 31);
  const std::string gone = rec("null", "calls", "external", "unresolved", "no-definition", 0, 40, 44);
  // The same byte reads differently by kind. On an edge row 3 would be "qualifier-tie", but on
  // this masked row it names no reason, so the text falls back to "masked"; for 255 on an external
  // row it falls back to "no-definition".
  const std::string odd_masked = rec("null", "calls", "masked", "unresolved", "masked", 2, 50, 53);
  const std::string odd_external = rec("null", "calls", "external", "unresolved", "no-definition", 0, 60, 63);
  const std::string to_c = rec(std::to_string(fx.c), "calls", "edge", "heuristic", "visible-export", 3, 7, 9);
  const std::string to_d = rec(std::to_string(fx.d), "unknown", "edge", "constrained", "unknown", 1, 4, 5);
  const std::string to_a2 = rec(std::to_string(fx.a2), "calls", "edge", "constrained", "receiver-chained", 2, 8, 9);

  struct Case {
    const char* what;
    // Kept at 64 bits so that 2^32 + a can be passed in. Cut to 32 bits it would equal a, and the
    // query with target b would wrongly return a row.
    uint64_t from;
    // When set, this selects the edge form and the name is ignored. When absent, the name selects
    // the rows, and with neither the answer is empty.
    std::optional<uint64_t> to;
    std::optional<std::string_view> name;
    V want;
  } cases[] = {
      {"edge form", fx.a, fx.b, std::nullopt, V{to_b}},
      {"edge form ignores the name", fx.a, fx.c, "missing_fn", V{to_c}},
      {"edge form reads evidence only: a graph edge without rows", fx.c, fx.a, std::nullopt, V{}},
      {"unknown edge type and method", fx.a, fx.d, std::nullopt, V{to_d}},
      {"absence form: an unresolved call stored without its reason", fx.a, std::nullopt, "missing_fn",
       V{missing}},
      {"absence form: the stored reason of a masked call", fx.a, std::nullopt, "shadowed", V{shadowed}},
      {"absence form: the stored reason of a call without candidates", fx.a, std::nullopt, "gone", V{gone}},
      {"absence form: a method byte that names no reason reads by the target kind", fx.a, std::nullopt, "odd",
       V{odd_masked, odd_external}},
      {"absence form: unresolved rows first, then resolved", fx.a, std::nullopt, "b",
       V{masked_b, to_b}},
      {"absence form: resolved to a namesake of the source", fx.a, std::nullopt, "a", V{to_a2}},
      {"absence form: a name never referred to", fx.a, std::nullopt, "never", V{}},
      {"neither target nor name", fx.a, std::nullopt, std::nullopt, V{}},
      {"an id past 2^32 is not cut to a 32-bit one", (uint64_t{1} << 32) + fx.a, fx.b,
       std::nullopt, V{}},
      {"an id at the node count", fx.kg.node_count(), std::nullopt, "b", V{}},
      {"a node without rows", fx.g, std::nullopt, "b", V{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines(evidence_records(fx.kg, c.from, c.to, c.name).value()), c.want) << c.what;
}

TEST(RecordsEvidence, DirectFormAndNoStore) {
  EvidenceFixture e;
  // a -> b does have a row once attach has run, so the empty list here can only come from the
  // absent store. The query must stay ahead of attach.
  std::vector<EvidenceRecord> none = evidence_records(e.fx.kg, e.fx.a, e.fx.b, std::nullopt).value();
  EXPECT_TRUE(none.empty());  // no evidence store attached
  attach(e);
  auto recs = evidence_records(e.fx.kg, e.fx.a, std::nullopt, "missing_fn").value();
  ASSERT_EQ(recs.size(), 1u);
  std::ostringstream out;
  // Renders each callback in its own notation, so the final string shows which one was used per
  // field. No boolean or real is expected, and "=?" would expose one; pair adds no trailing space
  // because span comes last.
  struct Direct final : FieldSink {
    std::ostringstream* o;
    void text(std::string_view k, std::string_view v) override { *o << k << "='" << v << "' "; }
    void null(std::string_view k) override { *o << k << "=None "; }
    void uint(std::string_view k, uint64_t v) override { *o << k << "=" << v << " "; }
    void boolean(std::string_view k, bool) override { *o << k << "=? "; }
    void real(std::string_view k, float) override { *o << k << "=? "; }
    void pair(std::string_view k, uint32_t a, uint32_t b) override {
      *o << k << "=(" << a << ", " << b << ")";
    }
    void begin_list(std::string_view) override {}
    void begin_item() override {}
    void end_item() override {}
    void end_list() override {}
  } sink;
  sink.o = &out;
  write_fields(recs[0], sink);
  // The direct form keeps the writer's own field order, from first and span last, unlike the
  // sorted keys of the JSON form. The absent target arrives through null and not as a number.
  EXPECT_EQ(out.str(), "from=" + std::to_string(e.fx.a) +
                           " to=None relation='calls' outcome='external' grade='unresolved' "
                           "reason='no-definition' candidates=0 span=(12, 24)");
}

TEST(RecordsEvidence, MethodNames) {
  const char* want[] = {"unknown",
                        "import-path",
                        "qualifier-match",
                        "qualifier-tie",
                        "same-file",
                        "same-file-tie",
                        "visible-export",
                        "visible-tie",
                        "import-bound",
                        "receiver-annotated",
                        "receiver-constructed",
                        "receiver-param-typed",
                        "receiver-field-typed",
                        "receiver-typed-tie",
                        "receiver-chained",
                        "unknown"};
  // The position in the table is the method byte, so the loop bound must match its 16 entries.
  // Both ends, 0 and 15, read "unknown".
  for (int m = 0; m < 16; ++m) EXPECT_EQ(method_name(static_cast<uint8_t>(m)), want[m]) << m;
  // The largest byte value checks that a number far past the named methods also gives "unknown".
  EXPECT_EQ(method_name(255), "unknown");
}

}  // namespace
}  // namespace pelnar::index::records
