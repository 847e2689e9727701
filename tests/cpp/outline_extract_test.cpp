// Per-file extraction: local layout, parse health, embedded regions, the
// type map and parameter rows, and the two sinks giving the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/node_table.h"
#include "ingest/extracted.h"
#include "ingest/product.h"
#include "outline/extract.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::outline {
namespace {

namespace fs = std::filesystem;
using ingest::FileRecord;
using ingest::product::Bytes;
using language::SgLang;
using language::SupportLang;

// Built on first use and then shared, so the tests here do not set up the default environment
// again.
const OutlineExtractor& env() {
  static const OutlineExtractor e = OutlineExtractor::create().value();
  return e;
}

using testing_util::read_text;

// The owned product of a source in a language, through the parse the
// extraction uses.
std::optional<ingest::FileProduct> owned(SgLang lang, std::string_view src, std::string_view path = "f") {
  auto doc = parse_for_extraction(lang, path, src);
  if (!doc) return std::nullopt;
  return extract_from_grep(env(), lang, path, src, *doc, [](ExtractedParts&& p) {
    return std::optional<ingest::FileProduct>(ingest::product_from_parts(std::move(p)));
  });
}

// The default signature is deliberately not empty: a row that ends up with an empty one shows that
// the layout dropped it.
OutlineEntry entry(std::string name, SymbolType t, uint64_t s, uint64_t e, std::string sig = "(x)") {
  OutlineEntry x;
  x.name = Text::owned(std::move(name));
  x.signature = Text::owned(std::move(sig));
  x.symbol_type = t;
  x.start_byte = s;
  x.end_byte = e;
  return x;
}

TEST(ExtractLayout, RowsSpansAndSignatures) {
  {
    // Even with no items there is row 0, nameless and without an owner, whose span is open to the
    // end. Item rows are therefore numbered from 1.
    LocalLayout l = local_layout({});
    ASSERT_EQ(l.rows.size(), 1u);
    EXPECT_EQ(l.rows[0].name, "");
    EXPECT_FALSE(l.rows[0].owner);
    ASSERT_EQ(l.spans.size(), 1u);
    EXPECT_EQ(l.spans[0].end, std::numeric_limits<uint64_t>::max());
  }
  // Four items, two members and row 0 make the seven rows. Members directly follow their class:
  // imp 1, Cls 2, m 3, fld 4, meth 5, twin 6.
  std::vector<OutlineItem> items(4);
  items[0].entry = entry("imp", SymbolType::Function, 0, 5);
  items[0].is_import = true;
  items[1].entry = entry("Cls", SymbolType::Class, 10, 50);
  items[1].members.push_back({entry("m", SymbolType::Method, 10, 20), true});
  items[1].members.push_back({entry("fld", SymbolType::Field, 30, 35), true});
  items[2].entry = entry("meth", SymbolType::Method, 60, 70);
  // Starts at the same byte as the method before it but ends earlier, at 65 against 70, which
  // gives the span order a tie on the start.
  items[3].entry = entry("twin", SymbolType::Variable, 60, 65);
  LocalLayout l = local_layout(items);
  ASSERT_EQ(l.rows.size(), 7u);
  // The import is typed as a function and still loses its signature, so the import flag outweighs
  // the symbol type. The class and the field lose theirs too, while both methods keep "(x)".
  EXPECT_EQ(l.rows[1].signature, "");  // import
  EXPECT_EQ(l.rows[2].signature, "");  // class
  EXPECT_EQ(l.rows[3].signature, "(x)");
  EXPECT_EQ(l.rows[3].owner, "Cls");
  EXPECT_EQ(l.rows[4].signature, "");  // field
  EXPECT_EQ(l.rows[4].owner, "Cls");
  EXPECT_EQ(l.rows[5].signature, "(x)");
  std::vector<uint64_t> order;
  for (const EntitySpan& s : l.spans) order.push_back(s.entity);
  // Cls and m both start at 10, meth and twin both at 60. In both ties the wider span comes first,
  // so an enclosing entity precedes what it holds.
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  auto ids = entity_identities(l.rows);
  EXPECT_EQ(ids[3].owner_segment(), "Cls");
  // The class row gives its own name as owner segment, the same one its member gives.
  EXPECT_EQ(ids[2].owner_segment(), "Cls");
}

// ---- parse health ------------------------------------------------------------------

TEST(ExtractHealth, ErrorNodesCountedMergedAndCapped) {
  // Nine statements, each with a stray '@' the parser wraps in an error.
  std::string nine;
  // One statement is 13 bytes long with the '@' at offset 10, so the errors start at 10, 23, 36
  // and so on, and the eighth at 7 * 13 + 10 = 101.
  for (int i = 0; i < 9; ++i) nine += "let a = 1 @;\n";
  auto doc = core::Root::try_new(nine, SgLang(SupportLang::JavaScript)).value();
  ParseHealth h = parse_health(doc, {});
  EXPECT_EQ(h.error_nodes, 9u);
  // The list of spans stops at eight, but the node count and the byte total still include the
  // ninth. The totals therefore cannot be recomputed from the list.
  ASSERT_EQ(h.spans.size(), 8u);
  EXPECT_EQ(h.error_bytes, 9u);  // the ninth span counts in the bytes
  EXPECT_EQ(h.spans[0].start, 10u);
  EXPECT_EQ(h.spans[7].start, 7 * 13 + 10u);

  // In C the same stray token gives an error node nested in another with
  // the same span: counted twice, its bytes once.
  std::string cs;
  for (int i = 0; i < 9; ++i) cs += "int x = 1 @;\n";
  ParseHealth hc = parse_health(core::Root::try_new(cs, SgLang(SupportLang::C)).value(), {});
  EXPECT_EQ(hc.error_nodes, 18u);
  EXPECT_EQ(hc.error_bytes, 9u);

  auto clean = core::Root::try_new("x = 1\n", SgLang(SupportLang::Python)).value();
  ParseHealth c = parse_health(clean, {});
  EXPECT_EQ(c.error_nodes, 0u);
  EXPECT_EQ(c.error_bytes, 0u);
  EXPECT_TRUE(c.spans.empty());
}

TEST(ExtractHealth, SpansMergeWhereTheyOverlapOrTouch) {
  // Spans are half open: {0, 10} and {10, 12} share no byte but leave no gap, so they become {0,
  // 12}. Bytes are summed after merging, so {0, 10} with {5, 15} gives 15 and not 20.
  struct Case {
    const char* name;
    std::vector<ErrorSpan32> in;
    std::vector<ErrorSpan32> merged;
    uint64_t bytes;
  };
  std::vector<Case> cases = {
      {"disjoint, unsorted", {{20, 25}, {0, 5}}, {{0, 5}, {20, 25}}, 10},
      {"overlapping", {{0, 10}, {5, 15}}, {{0, 15}}, 15},
      {"touching", {{0, 10}, {10, 12}}, {{0, 12}}, 12},
      {"nested", {{0, 10}, {2, 4}}, {{0, 10}}, 10},
      {"same span twice", {{3, 7}, {3, 7}}, {{3, 7}}, 4},
  };
  for (const Case& c : cases) {
    ParseHealth h = summarize_errors(c.in);
    // The node count is taken from the input before merging: the same span given twice counts as
    // two nodes but only 4 bytes.
    EXPECT_EQ(h.error_nodes, c.in.size()) << c.name;
    EXPECT_EQ(h.spans, c.merged) << c.name;
    EXPECT_EQ(h.error_bytes, c.bytes) << c.name;
  }
}

TEST(ExtractHealth, MissingNodesAreNotErrors) {
  // A call without its closing parenthesis: the parser inserts a missing
  // node and reports an error on the root, but there is no error node.
  auto doc = core::Root::try_new("int main() { return f(1; }", SgLang(SupportLang::C)).value();
  // Checked first, since a source that parsed without trouble would also give zeros below and the
  // test would prove nothing.
  ASSERT_TRUE(doc.root().has_error());
  ParseHealth h = parse_health(doc, {});
  EXPECT_EQ(h.error_nodes, 0u);
  EXPECT_EQ(h.error_bytes, 0u);
  EXPECT_TRUE(h.spans.empty());
}

// ---- the two sinks ----------------------------------------------------------------------

// For one source: the encoding sink's bytes appended to a buffer holding
// other bytes equal the owned product's encoding with the same record.
void expect_sinks_agree(SgLang lang, std::string_view path, std::string_view src, size_t& products) {
  // Both extractions below read this one parse, so a difference in bytes can only come from the
  // sinks or the extraction, not from two separate trees.
  auto doc = parse_for_extraction(lang, path, src);
  ASSERT_TRUE(doc) << path;
  // The size is deliberately not that of the source. An encoder that took the length of src
  // instead of the record would be noticed.
  const FileRecord record{src.size() + 17, 1234567890123};
  auto product = extract_from_grep(env(), lang, path, src, *doc, [](ExtractedParts&& p) {
    return std::optional<ingest::FileProduct>(ingest::product_from_parts(std::move(p)));
  });
  if (!product) return;  // neither rules nor a spec
  ++products;
  // The owned product leaves its file record at zero. The caller has to fill it in before
  // encoding, as done next, or the bytes would differ from the other sink's.
  EXPECT_EQ(product->size, 0u);
  EXPECT_EQ(product->mtime_ns, 0u);
  product->size = record.size;
  product->mtime_ns = record.mtime_ns;
  Bytes want;
  ASSERT_TRUE(ingest::product::encode_product_into(*product, want)) << path;

  // The buffer already holds five bytes, so the encoder has to append, keep what is there, and not
  // count its offsets from the start of the buffer.
  const Bytes before = {9, 8, 7, 6, 5};
  Bytes buf = before;
  auto stats = extract_from_grep(env(), lang, path, src, *doc, [&](ExtractedParts&& p) {
    return ingest::encode_parts_into(p, record, buf);
  });
  ASSERT_TRUE(stats) << path;
  EXPECT_EQ(stats->error_nodes, product->error_nodes);
  EXPECT_EQ(stats->error_bytes, product->error_bytes);
  ASSERT_EQ(buf.size(), before.size() + want.size()) << path;
  EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.begin()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + before.size())) << path;
  // Decoding is handed only the part after the prefix. It has to succeed from there, which shows
  // the encoding does not depend on its place in the buffer.
  auto view = ingest::product::decode_product_view(std::span<const uint8_t>(buf).subspan(before.size()));
  EXPECT_TRUE(view) << path;
}

TEST(ExtractSinks, EncodingSinkMatchesOwnedProductForEveryFixture) {
  size_t products = 0;
  const fs::path dir = fs::path(PELNAR_TEST_FIXTURES);
  for (SgLang lang : SgLang::all_languages()) {
    fs::path p = dir / "languages" / (lang.display() + ".txt");
    // A language without a fixture is passed over in silence, which is why the number of products
    // is checked at the end.
    if (!fs::exists(p)) continue;
    expect_sinks_agree(lang, p.string(), read_text(p), products);
  }
  for (const auto& e : fs::directory_iterator(dir / "outline")) {
    auto lang = SgLang::from_path(e.path().string());
    if (!lang) continue;
    expect_sinks_agree(*lang, e.path().string(), read_text(e.path()), products);
  }
  // Products are counted only where extraction gave one. Without this floor, the test could pass
  // while nearly all fixtures were skipped.
  EXPECT_GT(products, 60u);
}

// A tree with more nodes than a node table holds is walked directly, to the
// same product as its walks over a table.
TEST(ExtractSinks, TreesPastTheTableCapExtractAsOverATable) {
  const std::string one = read_text(fs::path(PELNAR_TEST_FIXTURES) / "outline" / "Python.py");
  const SgLang lang(SupportLang::Python);
  auto small = parse_for_extraction(lang, "big.py", one);
  ASSERT_TRUE(small);
  // Rows of one copy below its module node.
  const size_t copies = core::NodeTable::kMaxRows / (ts_node_descendant_count(small->root().raw()) - 1) + 1;
  std::string src;
  for (size_t i = 0; i < copies; ++i) src += one;
  auto doc = parse_for_extraction(lang, "big.py", src);
  ASSERT_TRUE(doc);
  core::NodeTable table;
  // With the default cap the build refuses and leaves the table empty. The same table object is
  // then built again with the cap lifted, so a refused build must not spoil a later one.
  ASSERT_FALSE(table.build(doc->root().raw()));
  EXPECT_TRUE(table.empty());
  ASSERT_TRUE(table.build(doc->root().raw(), SIZE_MAX));
  Bytes direct, over_table;
  // A null table makes the extraction walk the tree directly. The second pass gives it the
  // oversized table, and both encode with the same empty record.
  for (const core::NodeTable* t : std::vector<const core::NodeTable*>{nullptr, &table}) {
    auto parts = extract_parts(env(), lang, "big.py", src, *doc, t);
    ASSERT_TRUE(parts);
    // More than one item per copy, so the comparison below is not between two nearly empty
    // products.
    EXPECT_GT(parts->items.size(), copies);
    ASSERT_TRUE(ingest::encode_parts_into(*parts, {}, t ? over_table : direct));
  }
  EXPECT_EQ(direct, over_table);
}

TEST(ExtractSinks, EntryPointsDeclineWithoutLanguageOrCapability) {
  // Holds two bytes from the start. They show first that calls which decline write nothing, then
  // that the successful call appends after them.
  Bytes buf = {1, 2};
  EXPECT_FALSE(ingest::extract_product(env(), "notes.unknownext", "x"));
  EXPECT_FALSE(ingest::extract_product_encoded(env(), "notes.unknownext", "x", {}, buf));
  // A language with neither outline rules nor a reference spec, if any.
  for (SgLang lang : SgLang::all_languages()) {
    if (!lang.is_builtin() || can_extract(env(), lang)) continue;
    auto exts = language::extensions(lang.builtin());
    if (exts.empty()) continue;
    std::string path = "a." + std::string(exts[0]);
    EXPECT_FALSE(ingest::extract_product(env(), path, "x")) << path;
    EXPECT_FALSE(ingest::extract_product_encoded(env(), path, "x", {}, buf)) << path;
  }
  EXPECT_EQ(buf, (Bytes{1, 2}));

  auto p = ingest::extract_product(env(), "a.py", "def f(x):\n  return g(x)\n");
  ASSERT_TRUE(p);
  // The generation is written as a literal, so a change of it fails here until this number is
  // changed as well.
  EXPECT_EQ(p->format_generation, 27u);
  EXPECT_EQ(p->source_hash, util::xxh3_64(std::string_view("def f(x):\n  return g(x)\n")));
  // The identity is derived from the language and the rules fingerprint. The content is covered
  // separately by the source hash.
  EXPECT_EQ(p->extraction_identity, extraction_identity_of(SgLang(SupportLang::Python), env().rules_fingerprint()));
  // The source is 24 bytes long but the record says 3, and the view must return 3: size and time
  // are taken from the record as given.
  auto stats = ingest::extract_product_encoded(env(), "a.py", "def f(x):\n  return g(x)\n", {3, 4}, buf);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->error_nodes, 0u);
  auto v = ingest::product::decode_product_view(std::span<const uint8_t>(buf).subspan(2));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size, 3u);
  EXPECT_EQ(v->mtime_ns, 4u);
  EXPECT_EQ(v->items.size(), 1u);
}

// ---- bindings -----------------------------------------------------------------------------

TEST(ExtractBindings, TypeMapReturnsAndParameters) {
  // The calls to make() and Foo() have no receiver and are filtered out below, which leaves the
  // four go() calls in source order.
  const std::string src =
      "def run(p: Pt, q) -> Res:\n"
      "    a: Foo = make()\n"
      "    a = Foo()\n"
      "    a.go()\n"
      "    b: Bar = 1\n"
      "    b: Baz = 2\n"
      "    b.go()\n"
      "    run.go()\n"
      "    q.go()\n";
  auto p = ingest::extract_product(env(), "t.py", src);
  ASSERT_TRUE(p);
  struct Want {
    const char* receiver;
    std::optional<std::string> type;
    uint8_t evidence;
  };
  // Same type declared (0) then constructed (1): the lower origin; two
  // types: ambiguous; a return type never types a receiver; an untyped
  // parameter neither.
  std::vector<Want> want = {{"a", "Foo", 0}, {"b", std::nullopt, 255}, {"run", std::nullopt, 255},
                            {"q", std::nullopt, 255}};
  // Pointers into p->refs, valid as long as the product is neither moved nor changed.
  std::vector<const ingest::product::ProductRef*> calls;
  for (const auto& r : p->refs)
    if (r.receiver) calls.push_back(&r);
  // Has to stop the test on a mismatch, because the loop below indexes calls by the length of
  // want.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(*calls[i]->receiver, want[i].receiver);
    EXPECT_EQ(calls[i]->receiver_type, want[i].type) << want[i].receiver;
    EXPECT_EQ(calls[i]->receiver_evidence, want[i].evidence) << want[i].receiver;
  }
  // Row 0 is the file itself, so run, the first item, is entity 1. The untyped q keeps its place
  // in the row with an empty type, so positions still match the declaration.
  ASSERT_EQ(p->params.size(), 1u);
  EXPECT_EQ(p->params[0].entity, 1u);
  EXPECT_EQ(p->params[0].params,
            (std::vector<ingest::product::ProductParam>{{"p", std::string("Pt")}, {"q", std::nullopt}}));
  EXPECT_EQ(p->returns, (std::vector<ingest::product::ProductReturn>{{"run", "Res"}}));
  ASSERT_EQ(p->signatures.size(), 1u);
  EXPECT_EQ(p->signatures[0].entity, 1u);
}

TEST(ExtractBindings, ParameterRowsDoNotDependOnBindingOrder) {
  // Written as start, end, entity. The first span covers the whole file, so a position outside
  // both functions still falls to entity 0.
  std::vector<references::EntitySpan> spans = {{0, UINT32_MAX, 0}, {10, 20, 1}, {30, 40, 2}};
  // Origin 2 is the one that yields parameter rows. The binding x has origin 0 and is left out,
  // although its position 16 lies inside entity 1.
  auto bind = [](const char* name, uint32_t pos, uint8_t origin = 2) {
    references::RawBinding b;
    b.name = references::RefText::slice(name);
    b.position = pos;
    b.origin = origin;
    return b;
  };
  // As a host walk and two region walks would bind them: not by position.
  std::vector<references::RawBinding> bindings = {bind("a", 35), bind("b", 15), bind("x", 16, 0), bind("c", 36),
                                                  bind("d", 5)};
  // The bindings arrive for entities 2, 1, 2 and 0, yet the rows must come out by entity, one for
  // each, with a and c gathered into one row although others stand between them.
  auto rows = parameter_rows(bindings, spans);
  ASSERT_EQ(rows.size(), 3u);
  auto names = [](const ParamRow& r) {
    std::string s;
    for (const auto& p : r.params) s += p.name;
    return s;
  };
  EXPECT_EQ(rows[0].entity, 0u);
  EXPECT_EQ(names(rows[0]), "d");
  EXPECT_EQ(rows[1].entity, 1u);
  EXPECT_EQ(names(rows[1]), "b");
  EXPECT_EQ(rows[2].entity, 2u);
  EXPECT_EQ(names(rows[2]), "ac");
}

// ---- embedded regions -----------------------------------------------------------------------

TEST(ExtractRegions, ScriptsInterleaveByPositionAndUnknownLanguagesAreSkipped) {
  // Both languages appear twice and alternate. Regions simply appended language by language would
  // give hostA, hostC, tsB, tsD, which the check on sorted starts rejects.
  const std::string src =
      "<p>start</p>\n"
      "<script>function hostA(x) { return 1; }</script>\n"
      "<script lang=\"nosuch\">function skipped(w) { return 0; }</script>\n"
      "<script lang=\"ts\">function tsB(y: number) { return 2; }</script>\n"
      "<script>function hostC(z) { return 3; }</script>\n"
      "<script lang=\"ts\">function tsD(v: string) { return 4; }</script>\n";
  auto p = ingest::extract_product(env(), "t.html", src);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  std::vector<uint64_t> starts;
  for (const auto& it : p->items) {
    names.emplace_back(it.entry.name.view());
    starts.push_back(it.entry.start_byte);
  }
  for (const char* fn : {"hostA", "tsB", "hostC", "tsD"})
    EXPECT_NE(std::find(names.begin(), names.end(), fn), names.end()) << fn;
  EXPECT_EQ(std::find(names.begin(), names.end(), "skipped"), names.end());
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  // The TypeScript parameters land in their own functions.
  auto entity_of = [&](std::string_view name) {
    uint32_t e = 1;
    for (const auto& it : p->items) {
      if (it.entry.name.view() == name) return e;
      e += 1 + static_cast<uint32_t>(it.members.size());
    }
    return uint32_t{0};
  };
  // Only the two TypeScript functions have typed parameters, and only they give rows. Their
  // entities are numbers in the merged list, so they have to be assigned after the regions are
  // interleaved.
  ASSERT_EQ(p->params.size(), 2u);
  EXPECT_EQ(p->params[0].entity, entity_of("tsB"));
  EXPECT_EQ(p->params[0].params[0].name, "y");
  EXPECT_EQ(p->params[1].entity, entity_of("tsD"));
  EXPECT_EQ(p->params[1].params[0].name, "v");

  // The same document without the known regions keeps the host's items.
  auto bare = ingest::extract_product(env(), "t.html",
                                      "<p>start</p>\n<script lang=\"nosuch\">function skipped(w) {}</script>\n");
  ASSERT_TRUE(bare);
  for (const auto& it : bare->items) EXPECT_NE(it.entry.name.view(), "skipped");
}

}  // namespace
}  // namespace pelnar::outline
