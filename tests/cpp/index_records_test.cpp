/*
 * Checks how graph rows become records and how those records are written, both through a FieldSink
 * in call order and as JSON. Tests that need nodes build the same small two-file graph in memory,
 * seal it, and query it for node, listing, relation or search-hit records. Many expectations
 * compare whole strings, so key spelling, field order and the treatment of absent values are fixed
 * by them. Table-driven tests cover the helpers that need no graph: confidence grades, verb
 * lookup, path classes and external id text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "graph/edge_type.h"
#include "index/path_class.h"
#include "index/records.h"
#include "index/target.h"
#include "kg/kg.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "util/assert.h"

namespace pelnar::index::records {
namespace {

using graph::edge_word;
using graph::EdgeType;
using kg::KgWriter;
using kg::test::Item;
using kg::test::item;
using outline::SymbolType;

// Keeps the sealed graph beside the ids of its five functions, since an id has meaning only within
// its own graph. callee and callee2 are both named "callee" but sit in different files, which is
// what makes lookups by name ambiguous.
struct RecordsGraph {
  kg::Kg kg;
  uint64_t callee, caller, helper, callee2, t1;
};

// Edge confidences are picked around the grade limits: 0 is structural, 84 heuristic, 85 and 99
// constrained, 100 exact. Changing one shifts the grades expected in the relation test.
RecordsGraph make_records_graph() {
  KgWriter w = KgWriter::new_in_memory();
  auto a = w.ingest_file_with_spans(
      "src/a.py", std::vector<Item>{item("callee", SymbolType::Function, "()", {}, 0, 17),
                                    item("caller", SymbolType::Function, "()", {}, 18, 40),
                                    item("helper", SymbolType::Function, "()", {}, 41, 60)});
  auto b = w.ingest_file_with_spans(
      "tests/test_a.py", std::vector<Item>{item("callee", SymbolType::Function, "(x)", {}, 0, 9),
                                           item("t1", SymbolType::Function, "()", {}, 10, 30)});
  // The first item passed in comes back at index 1, so the lookups below count from 1. at() throws
  // if fewer spans return than expected.
  auto row = [](const auto& spans, size_t i) { return static_cast<uint32_t>(spans.at(i).row); };
  uint32_t callee = row(a, 1), caller = row(a, 2), helper = row(a, 3);
  uint32_t callee2 = row(b, 1), t1 = row(b, 2);
  // Two parallel calls from the same caller must collapse to one record. Both 85 and 99 grade as
  // constrained, so the grade holds whichever is kept.
  w.add_edge(caller, callee, edge_word(EdgeType::Calls, 85));
  w.add_edge(caller, callee, edge_word(EdgeType::Calls, 99));
  w.add_edge(helper, callee, edge_word(EdgeType::Calls, 0));
  w.add_edge(t1, callee2, edge_word(EdgeType::Calls, 100));
  // Together with the line above, t1 reaches callee at 84 and its namesake at 100. A query limited
  // to src/a.py therefore sees heuristic, while one over both namesakes sees exact.
  w.add_edge(t1, callee, edge_word(EdgeType::Calls, 84));
  w.add_edge(helper, callee, edge_word(EdgeType::SimilarTo, 73));
  w.add_edge(caller, caller, edge_word(EdgeType::Calls, 100));  // recursion
  // Sealing consumes the writer, so all edges must be added before this. The assert stops a failed
  // result from being dereferenced below.
  auto kg = KgWriter::seal(std::move(w));
  PELNAR_ASSERT(kg.ok(), "seal");
  return RecordsGraph{std::move(*kg), callee, caller, helper, callee2, t1};
}

// Records the direct form as "key=value" lines in call order.
class Recorder final : public FieldSink {
 public:
  std::ostringstream out;
  void text(std::string_view k, std::string_view v) override { out << k << "='" << v << "' "; }
  void null(std::string_view k) override { out << k << "=None "; }
  void uint(std::string_view k, uint64_t v) override { out << k << "=" << v << " "; }
  void boolean(std::string_view k, bool v) override { out << k << "=" << (v ? "True" : "False") << " "; }
  // NaN is spelled out by hand because the standard formatting may add a sign to it. Finite values
  // print with six decimals.
  void real(std::string_view k, float v) override {
    out << k << "=" << (std::isnan(v) ? std::string("nan") : std::to_string(v)) << " ";
  }
  void pair(std::string_view k, uint32_t a, uint32_t b) override {
    out << k << "=(" << a << "," << b << ") ";
  }
  // Unlike the scalar fields, lists and items add no trailing space, so a list prints as
  // "channels=[{channel='name' rank=1 }{...}]".
  void begin_list(std::string_view k) override { out << k << "=["; }
  void begin_item() override { out << "{"; }
  void end_item() override { out << "}"; }
  void end_list() override { out << "]"; }
};

// Works for any record type that has a write_fields overload, with a fresh Recorder for each call
// so no text carries over.
template <class R>
std::string direct(const R& r) {
  Recorder rec;
  write_fields(r, rec);
  return rec.out.str();
}

// Each limit is tested from both sides: 0 and 1, 84 and 85, 99 and 100. The two grade columns
// differ at 0, where an edge is "structural" but evidence is "unresolved"; 255 still counts as
// exact.
TEST(RecordsGrades, EdgeAndEvidenceColumns) {
  struct Case {
    uint8_t c;
    const char* edge;
    const char* evidence;
  } cases[] = {{0, "structural", "unresolved"}, {1, "heuristic", "heuristic"},
               {84, "heuristic", "heuristic"},   {85, "constrained", "constrained"},
               {99, "constrained", "constrained"}, {100, "exact", "exact"},
               {255, "exact", "exact"}};
  for (const Case& c : cases) {
    // The cast makes a failure print the number, since a uint8_t streams as a character.
    EXPECT_EQ(edge_grade(c.c), c.edge) << int(c.c);
    EXPECT_EQ(evidence_grade(c.c), c.evidence) << int(c.c);
  }
}

// "callers" and "callees" share edge type 1 and differ only in direction, while "refs" and
// "references" are synonyms.
TEST(RecordsVerbs, TableIsCaseSensitive) {
  struct Case {
    const char* verb;
    uint8_t type;
    bool outgoing;
  } cases[] = {{"callers", 1, false},      {"callees", 1, true},     {"refs", 2, false},
               {"references", 2, false},   {"importers", 3, false},  {"implementors", 4, false},
               {"typeusers", 5, false},    {"similar", 12, false}};
  for (const Case& c : cases) {
    auto v = verb_edge(c.verb);
    ASSERT_TRUE(v.ok()) << c.verb;
    EXPECT_EQ(v->type.code, c.type);
    EXPECT_EQ(v->outgoing, c.outgoing);
  }
  // Lookup neither folds case nor trims: "callers " with its trailing space is rejected, and the
  // message quotes the input unchanged.
  for (const char* bad : {"Callers", "CALLEES", "", "node", "callers "}) {
    auto v = verb_edge(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), std::string("unknown graph verb '") + bad + "'");
  }
}

// Class 0 is what node records show as "source" and 1 as "test". "vendor/tests/x.go" gives 2, so
// the vendor component outranks the tests one below it. Backslashes separate components too,
// matching is case-sensitive ("Tests" gives 0), and a last component such as "src/test" counts.
TEST(RecordsPathClass, ComponentsThenAffixes) {
  struct Case {
    const char* path;
    uint8_t cls;
  } cases[] = {{"src/a.py", 0},          {"tests/x.py", 1},          {"a\\spec\\b.rb", 1},
               {"Tests/x.py", 0},        {"vendor/tests/x.go", 2},   {"lib/node_modules/x.js", 2},
               {"gen/__generated__/x", 3}, {"pkg/test_util.py", 1},  {"conftest.py", 1},
               {"a/b.spec.ts", 1},       {"x_test.go", 1},          {"api_generated.go", 3},
               {"a/x.generated.cs", 3},  {"", 0},                   {"src/test", 1}};
  for (const Case& c : cases) EXPECT_EQ(path_class(c.path), c.cls) << c.path;
}

TEST(RecordsNode, ExternalIdIsThirtyTwoHexDigits) {
  // The first member of EntityId is the low half, yet it is printed last: {0x2a, 0} becomes thirty
  // zeros followed by 2a.
  EXPECT_EQ(external_id_text(kg::EntityId{0x2a, 0}), "eid:0000000000000000000000000000002a");
  EXPECT_EQ(external_id_text(kg::EntityId{0x0123456789abcdefULL, 0xfedcba9876543210ULL}),
            "eid:fedcba98765432100123456789abcdef");
  // Parsing accepts a leading plus sign and upper-case digits; printing the result gives lower
  // case again.
  auto parsed = parse_entity_hex("+FEDCBA98765432100123456789ABCDEF");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(external_id_text(*parsed), "eid:fedcba98765432100123456789abcdef");
  EXPECT_FALSE(parse_entity_hex("1" + std::string(32, '0')));  // 129 bits
  EXPECT_FALSE(parse_entity_hex("+"));
  EXPECT_FALSE(parse_entity_hex("xyz"));
}

TEST(RecordsNode, DirectAndJsonForms) {
  RecordsGraph f = make_records_graph();
  auto r = node_record(f.kg, f.callee);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->external_id);
  // Four characters of "eid:" plus 32 hex digits.
  EXPECT_EQ(r->external_id->size(), 36u);
  EXPECT_EQ(direct(*r), "id=" + std::to_string(f.callee) + " external_id='" + *r->external_id +
                            "' name='callee' kind='Function' path='src/a.py' exported=False "
                            "span=(0,17) signature='()' class='source' ");
  // nlohmann::json sorts object keys, so "class" leads here although the direct form writes it
  // last.
  nlohmann::json j = to_json(*r);
  EXPECT_EQ(j.dump(), "{\"class\":\"source\",\"exported\":false,\"external_id\":\"" +
                          *r->external_id + "\",\"id\":" + std::to_string(f.callee) +
                          ",\"kind\":\"Function\",\"name\":\"callee\",\"path\":\"src/a.py\","
                          "\"signature\":\"()\",\"span\":[0,17]}");
  EXPECT_EQ(j.size(), 9u);

  // A missing external id keeps its key in both forms, as None or null, so the set of keys stays
  // the same.
  NodeRecord no_eid = *r;
  no_eid.external_id.reset();
  EXPECT_NE(direct(no_eid).find("external_id=None"), std::string::npos);
  EXPECT_TRUE(to_json(no_eid).at("external_id").is_null());

  // Ids run from 0, so node_count() is the first one past the end.
  EXPECT_FALSE(node_record(f.kg, f.kg.node_count()));
  // Narrowed to 32 bits this id would equal callee, so the lookup has to check the range on the
  // full 64-bit value.
  EXPECT_FALSE(node_record(f.kg, (uint64_t{1} << 32) + f.callee));
  EXPECT_EQ(node_record(f.kg, f.t1)->cls, "test");
}

TEST(RecordsListing, NamesakesWithDegrees) {
  RecordsGraph f = make_records_graph();
  auto all = listing_records(f.kg, GraphTarget{.name = "callee"});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Picks the namesakes by id, so the test does not depend on the order in which they are listed.
  const NodeRecord& a = (*all)[0].id == f.callee ? (*all)[0] : (*all)[1];
  const NodeRecord& b = (*all)[0].id == f.callee ? (*all)[1] : (*all)[0];
  // callee: two calls from caller, one from helper, one from t1, one similar_to;
  // plus the file's defines edge.
  ASSERT_TRUE(a.in_degree && a.out_degree);
  EXPECT_EQ(*a.in_degree, f.kg.graph().reverse().neighbours(f.callee).size());
  EXPECT_GE(*a.in_degree, 5u);
  EXPECT_EQ(*b.in_degree, f.kg.graph().reverse().neighbours(f.callee2).size());
  // The nine node keys plus in_degree and out_degree, which a listing fills in.
  EXPECT_EQ(to_json(a).size(), 11u);
  EXPECT_EQ(direct(a).substr(direct(a).find("class=")),
            "class='source' in_degree=" + std::to_string(*a.in_degree) +
                " out_degree=" + std::to_string(*a.out_degree) + " ");

  // A name that matches nothing is a successful empty listing, whereas an unknown kind or a
  // malformed external id is an error.
  auto none = listing_records(f.kg, GraphTarget{.name = "nothing"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto bad = listing_records(f.kg, GraphTarget{.name = "callee", .kind = "Gadget"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown symbol kind 'Gadget'");
  auto bad_eid = listing_records(f.kg, GraphTarget{.name = "eid:zz"});
  ASSERT_FALSE(bad_eid.ok());
  EXPECT_EQ(bad_eid.error().message(), "malformed external id 'zz'");
  // An external id given as the name picks out one node, even though two share the name "callee".
  auto by_eid = listing_records(f.kg, GraphTarget{.name = *a.external_id});
  ASSERT_TRUE(by_eid.ok());
  ASSERT_EQ(by_eid->size(), 1u);
  EXPECT_EQ((*by_eid)[0].id, f.callee);
}

// Keeps the record order, so comparisons check order as well as content. std::get throws if the
// answer holds anything but Hits.
std::vector<std::pair<std::string, std::string>> names_grades(const SelectorAnswer& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : std::get<SelectorAnswer::Hits>(a.value).records)
    out.emplace_back(r.node.name + "@" + r.node.path, r.grade);
  return out;
}

TEST(RecordsRelated, OutcomesGradesAndDedup) {
  RecordsGraph f = make_records_graph();
  // Two nodes match and neither a path nor all is given, so the candidates are returned instead of
  // merged callers.
  auto amb = related_records(f.kg, "callers", GraphTarget{.name = "callee"});
  ASSERT_EQ(outcome_name(amb), "ambiguous");
  EXPECT_EQ(std::get<SelectorAnswer::Ambiguous>(amb.value).candidates.size(), 2u);

  auto one = related_records(f.kg, "callers", GraphTarget{.name = "callee", .path = "src/a.py"});
  ASSERT_EQ(outcome_name(one), "hits");
  using P = std::pair<std::string, std::string>;
  // The caller appears once despite two edges, and helper stays structural because its SimilarTo
  // edge of 73 plays no part in "callers".
  EXPECT_EQ(names_grades(one), (std::vector<P>{{"caller@src/a.py", "constrained"},
                                               {"helper@src/a.py", "structural"},
                                               {"t1@tests/test_a.py", "heuristic"}}));
  for (const auto& r : std::get<SelectorAnswer::Hits>(one.value).records)
    EXPECT_FALSE(r.similarity);

  // With all, t1 reaches both namesakes: listed once with the higher confidence.
  auto merged = related_records(f.kg, "callers", GraphTarget{.name = "callee", .all = true});
  EXPECT_EQ(names_grades(merged), (std::vector<P>{{"caller@src/a.py", "constrained"},
                                                  {"helper@src/a.py", "structural"},
                                                  {"t1@tests/test_a.py", "exact"}}));

  auto sim = related_records(f.kg, "similar", GraphTarget{.name = "callee", .path = "src/a.py"});
  const auto& sims = std::get<SelectorAnswer::Hits>(sim.value).records;
  ASSERT_EQ(sims.size(), 1u);
  // The raw edge value 73 is exposed as the similarity, and it also grades as heuristic because it
  // lies between 1 and 84.
  EXPECT_EQ(sims[0].similarity, std::optional<uint8_t>(73));
  EXPECT_EQ(to_json(sims[0]).at("similarity"), 73);
  EXPECT_EQ(to_json(sims[0]).at("grade"), "heuristic");

  // The target exists but nothing imports it, which is "hits" with no records. An absent name
  // gives "no-match" with the same empty list, so only the outcome tells the two apart.
  auto empty = related_records(f.kg, "importers", GraphTarget{.name = "helper"});
  ASSERT_EQ(outcome_name(empty), "hits");
  EXPECT_TRUE(std::get<SelectorAnswer::Hits>(empty.value).records.empty());
  auto j = answer_json(empty);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(), "{\"outcome\":\"hits\",\"records\":[]}");

  auto nomatch = related_records(f.kg, "callers", GraphTarget{.name = "absent"});
  EXPECT_EQ(outcome_name(nomatch), "no-match");
  EXPECT_EQ(answer_json(nomatch)->dump(), "{\"outcome\":\"no-match\",\"records\":[]}");

  auto bad = related_records(f.kg, "Callers", GraphTarget{.name = "callee"});
  // Failed is the first alternative of the variant; checking the index first keeps the std::get
  // below from throwing.
  ASSERT_EQ(bad.value.index(), 0u);
  EXPECT_EQ(std::get<SelectorAnswer::Failed>(bad.value).text, "unknown graph verb 'Callers'");
  EXPECT_FALSE(answer_json(bad).ok());
}

TEST(RecordsHit, NonFiniteScoreAndChannels) {
  RecordsGraph f = make_records_graph();
  // The last member of a channel is its optional phrase. When unset, the key is left out of both
  // forms, unlike external_id, which stays as None or null.
  SearchHitRecord hit{*node_record(f.kg, f.caller), std::nanf(""),
                      {{"name", 1, std::nullopt}, {"bm25", 3, 1u}}};
  std::string d = direct(hit);
  EXPECT_NE(d.find("class='source' score=nan channels=[{channel='name' rank=1 }"
                   "{channel='bm25' rank=3 phrase=1 }]"),
            std::string::npos)
      << d;
  nlohmann::json j = to_json(hit);
  // JSON has no NaN, so a non-finite score becomes null while the direct form keeps nan.
  EXPECT_TRUE(j.at("score").is_null());
  EXPECT_EQ(j.at("channels").dump(),
            "[{\"channel\":\"name\",\"rank\":1},{\"channel\":\"bm25\",\"phrase\":1,\"rank\":3}]");
  // 0.5 is exact in binary, so the float compares equal to the double literal; a value such as 0.1
  // would not.
  hit.score = 0.5f;
  EXPECT_EQ(to_json(hit).at("score"), 0.5);
}

}  // namespace
}  // namespace pelnar::index::records
