// Applying products to graph writers (owned and in-place forms) and the
// single-threaded ingestor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/apply.h"
#include "ingest/ingestor.h"
#include "ingest/product.h"
#include "kg/writer.h"
#include "resolve/intern.h"

namespace pelnar::ingest {
namespace {

using outline::OutlineEntry;
using outline::OutlineItem;
using outline::OutlineMember;
using outline::SymbolType;
using outline::Text;
using product::FileProduct;
using product::ProductArg;
using product::ProductRef;

// Every entry gets the same interned kind, even classes and methods, so symbol_type alone tells
// them apart.
OutlineEntry entry(const std::string& name, SymbolType type, uint64_t start, uint64_t end) {
  OutlineEntry e;
  e.name = Text::owned(name);
  e.signature = Text::owned("def " + name);
  e.kind = product::intern_kind("function_definition");
  e.symbol_type = type;
  e.start_byte = start;
  e.end_byte = end;
  return e;
}

// Without members the item is a function, otherwise a class. Members start at 10 + m and end at 20
// + m, inside the item's 0 to 100 for the small counts used here.
OutlineItem item(const std::string& name, int members) {
  OutlineItem it;
  it.entry = entry(name, members ? SymbolType::Class : SymbolType::Function, 0, 100);
  for (int m = 0; m < members; ++m) {
    OutlineMember mem;
    mem.entry = entry(name + "_m" + std::to_string(m), SymbolType::Method, 10 + m, 20 + m);
    it.members.push_back(std::move(mem));
  }
  return it;
}

// The entity is an index into the file's entity table, where 0 is the file itself. Receiver,
// qualifier, alias and mode keep their defaults unless the caller sets them afterwards.
ProductRef ref(const std::string& name, uint32_t entity, uint8_t kind, std::vector<ProductArg> args = {}) {
  ProductRef r;
  r.name = name;
  r.entity = entity;
  r.kind = kind;
  r.start = 5;
  r.end = 9;
  r.args = std::move(args);
  return r;
}

// An argument may lack a keyword, a source text or both; an absent value stays nullopt and is not
// turned into an empty string.
ProductArg arg(uint16_t pos, std::optional<std::string> kw, std::optional<std::string> expr) {
  ProductArg a;
  a.position = pos;
  a.keyword = std::move(kw);
  a.expr = std::move(expr);
  a.kind = 1;
  return a;
}

// Two items (the second with two members: entities 0..4), references that
// exercise kind, sub-kind and binding clamping, out-of-range rows.
FileProduct sample_product() {
  FileProduct p;
  // Each item is numbered before its members: 0 is the file, 1 run, 2 Box, 3 Box_m0 and 4 Box_m1.
  // Entity 5 is thus the first one out of range.
  p.items.push_back(item("run", 0));
  p.items.push_back(item("Box", 2));
  p.refs.push_back(ref("call7", 1, 7, {arg(0, std::nullopt, std::string("x")), arg(1, std::string("k"), std::nullopt)}));
  p.refs.push_back(ref("impl3", 2, 3, {arg(0, std::nullopt, std::string("ignored"))}));
  // This is the one reference in the sample with a receiver, and the one whose argument is
  // expected back with receiver_call set.
  ProductRef typed = ref("meth", 3, 0, {arg(0, std::nullopt, std::nullopt)});
  typed.receiver = "self";
  typed.receiver_type = "Box";
  typed.receiver_evidence = 2;
  typed.qualifier = "mod";
  typed.alias = "obj";
  typed.mode = 9;
  p.refs.push_back(typed);
  ProductRef untyped = ref("plain", 0, 4);
  untyped.receiver_evidence = 1;  // no receiver type: stored as 255
  untyped.mode = 2;
  p.refs.push_back(untyped);
  p.refs.push_back(ref("dropped", 5, 0, {arg(0, std::nullopt, std::string("gone"))}));
  // Of these three lists only the first survives: the second is empty and the third names entity
  // 9, past the end of the table.
  p.params.push_back({1, {{"a", std::string("int")}, {"b", std::nullopt}}});
  p.params.push_back({2, {}});
  p.params.push_back({9, {{"z", std::nullopt}}});
  p.returns.push_back({"run", "int"});
  product::ProductSignature kept;
  kept.entity = 4;
  kept.shingles = 12;
  kept.sketch[0] = 7;
  product::ProductSignature dropped;
  dropped.entity = 5;  // equals the entity table's length
  p.signatures = {kept, dropped};
  // Entity 1 exists, so this request is kept; the next one points at 77 and is dropped.
  p.requests.push_back({"GET", "/api", 1, 3, 4});
  p.requests.push_back({"POST", "/x", 77, 0, 0});
  return p;
}

// Expected positions in the output count only what was kept, so adding to sample_product shifts
// the indices used below and the sizes asserted.
TEST(IngestApply, OwnedFormClampsAndDropsAsStored) {
  resolve::Interner interner;
  auto writer = kg::KgWriter::new_in_memory();
  std::vector<resolve::Reference> refs;
  FlowSidecar side;
  const auto table = apply_product_with_args(interner, "/src/a.py", sample_product(), writer, refs, &side);

  ASSERT_EQ(table.size(), 5u);
  // The file's own row spans the largest possible range, so it encloses every entity in the file.
  EXPECT_EQ(table[0].start, 0u);
  EXPECT_EQ(table[0].end, ~uint64_t{0});
  // One file, two items and two members. References, including the one that is dropped, add no
  // rows.
  EXPECT_EQ(writer.row_count(), 5u);

  ASSERT_EQ(refs.size(), 4u);  // entity 5 dropped
  // peek looks the path up after the fact; 0 stands for no text, which is also what an unset
  // qualifier holds below.
  const auto path = interner.peek("/src/a.py");
  ASSERT_NE(path, 0u);
  // kind 7 stored as a call, kind 3 kept, sub-kind 9 stored as 0.
  EXPECT_EQ(refs[0].kind, 0);
  EXPECT_EQ(refs[0].source, table[1].row);
  EXPECT_EQ(refs[1].kind, 3);
  EXPECT_EQ(refs[2].mode, 0);
  EXPECT_EQ(refs[2].receiver_evidence, 2);
  EXPECT_EQ(interner.text_of(refs[2].receiver_type), "Box");
  EXPECT_EQ(interner.text_of(refs[2].qualifier), "mod");
  EXPECT_EQ(interner.text_of(refs[2].alias), "obj");
  // The product gave evidence 1 but no receiver type, so the evidence is replaced by 255, while
  // the valid mode 2 is kept.
  EXPECT_EQ(refs[3].receiver_evidence, 255);
  EXPECT_EQ(refs[3].mode, 2);
  EXPECT_EQ(refs[3].qualifier, 0u);
  EXPECT_EQ(refs[3].source, table[0].row);  // owned by the file node
  for (const auto& r : refs) EXPECT_EQ(r.path, path);

  // Arguments: two of the kind-7 reference, one bare of the typed call,
  // none of the kind-3 reference or of the dropped one.
  ASSERT_EQ(side.args.size(), 3u);
  EXPECT_EQ(side.args[0].expr, std::optional<std::string>("x"));
  EXPECT_EQ(side.args[1].keyword, std::optional<std::string>("k"));
  EXPECT_FALSE(side.args[0].receiver_call);
  EXPECT_TRUE(side.args[2].receiver_call);
  EXPECT_EQ(side.args[2].expr, std::nullopt);
  // The caller is a graph row, not an entity number: entity 3 is translated through the table.
  EXPECT_EQ(side.args[2].caller, table[3].row);

  ASSERT_EQ(side.params.size(), 1u);  // empty list and out-of-range entity dropped
  EXPECT_EQ(side.params[0].names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(side.params[0].callee, table[1].row);
  ASSERT_EQ(side.sigs.size(), 1u);
  EXPECT_EQ(side.sigs[0].id, table[4].row);
  EXPECT_EQ(side.sigs[0].shingles, 12u);
  EXPECT_EQ(side.sigs[0].bytes[0], 7);
  ASSERT_EQ(side.reqs.size(), 1u);
  EXPECT_EQ(side.reqs[0].verb, "GET");
  // Returns are keyed by function name and carry no entity, so no range check applies to them.
  ASSERT_EQ(side.rets.size(), 1u);
  EXPECT_EQ(side.rets[0].type, "int");
}

// Runs the same product through both forms, the second after an encode and decode round trip. Any
// rule on clamping or dropping must therefore be changed in both.
TEST(IngestApply, ViewFormMatchesOwnedForm) {
  product::Bytes bytes;
  ASSERT_TRUE(product::encode_product_into(sample_product(), bytes));
  auto view = product::decode_product_view(bytes);
  ASSERT_TRUE(view.ok());

  // Each form starts from its own empty interner and writer, so neither can lean on ids or rows
  // left by the other.
  resolve::Interner i1, i2;
  auto w1 = kg::KgWriter::new_in_memory();
  auto w2 = kg::KgWriter::new_in_memory();
  std::vector<resolve::Reference> r1, r2;
  FlowSidecar s1, s2;
  apply_product_with_args(i1, "/src/a.py", sample_product(), w1, r1, &s1);
  apply_product_view_with_args(i2, "/src/a.py", view.value(), w2, r2, s2);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(s1.args, s2.args);
  EXPECT_EQ(s1.params, s2.params);
  EXPECT_EQ(s1.rets, s2.rets);
  EXPECT_EQ(s1.sigs, s2.sigs);
  // Requests are compared by count and target here rather than as whole vectors like the other
  // parts.
  ASSERT_EQ(s2.reqs.size(), 1u);
  EXPECT_EQ(s2.reqs[0].target, "/api");
  EXPECT_EQ(w1.row_count(), w2.row_count());
}

// The product is identical each time and only the extension changes, so the path decides. The
// single Python row is the list for entity 1, as the other two are dropped anyway.
TEST(IngestApply, ParameterRowsOnlyForPython) {
  for (const auto& [path, rows] : std::vector<std::pair<std::string, size_t>>{
           {"/src/a.py", 1}, {"/src/a.js", 0}, {"/src/a.go", 0}}) {
    resolve::Interner interner;
    auto writer = kg::KgWriter::new_in_memory();
    std::vector<resolve::Reference> refs;
    FlowSidecar side;
    apply_product_with_args(interner, path, sample_product(), writer, refs, &side);
    EXPECT_EQ(side.params.size(), rows) << path;
  }
}

// With no items the table still holds the file's row, so a reference owned by entity 0 is in range
// and is kept.
TEST(IngestApply, EmptyProductKeepsReturnsAndFileNode) {
  FileProduct p;
  p.returns.push_back({"f", "str"});
  p.refs.push_back(ref("top", 0, 0));
  resolve::Interner interner;
  auto writer = kg::KgWriter::new_in_memory();
  std::vector<resolve::Reference> refs;
  FlowSidecar side;
  const auto table = apply_product_with_args(interner, "/src/e.py", std::move(p), writer, refs, &side);
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].source, table[0].row);
  EXPECT_EQ(side.rets.size(), 1u);
}

// The offset is added to every node id in the moved sidecar, for example caller 2 + 1000 = 1002.
// Returns hold only names and types, so they have no id to shift.
TEST(IngestApply, SidecarAppendRebasesNodeIds) {
  FlowSidecar a, b;
  b.args.push_back({});
  b.args[0].caller = 2;
  b.params.push_back({3, {"p"}});
  b.rets.push_back({"n", "t"});
  b.sigs.push_back({4, 1, {}});
  b.reqs.push_back({"GET", "/", 5, 0, 0});
  a.append_rebased(std::move(b), 1000);
  EXPECT_EQ(a.args[0].caller, 1002u);
  EXPECT_EQ(a.params[0].callee, 1003u);
  EXPECT_EQ(a.sigs[0].id, 1004u);
  EXPECT_EQ(a.reqs[0].id, 1005u);
  // The source must end up empty, so its rows cannot be appended a second time.
  EXPECT_TRUE(b.empty());
}

// The returned ids are indexed by entity number, file first, and they continue across files
// because one ingestor feeds one graph.
TEST(IngestIngestor, MappedIdsFollowTheEntityTable) {
  resolve::Interner interner;
  auto ex = outline::OutlineExtractor::create();
  ASSERT_TRUE(ex.ok());
  Ingestor ing(interner, std::move(ex.value()));

  FileProduct empty;
  empty.refs.push_back(ref("never_spilled", 0, 0));
  const auto one = ing.ingest_product_mapped("/src/one.py", std::move(empty));
  ASSERT_EQ(one.size(), 1u);

  FileProduct two;
  two.items.push_back(item("A", 3));
  two.items.push_back(item("B", 3));
  const auto ids = ing.ingest_product_mapped("/src/two.py", std::move(two));
  // One file plus two classes with three methods each: 1 + 2 * (1 + 3) = 9.
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids[0], one[0] + 1);  // the second file node follows the first file
  ing.ingest_product("/src/three.py", FileProduct{});

  // Sealing consumes the ingestor, so every file must be ingested before it.
  auto kg = Ingestor::seal(std::move(ing));
  ASSERT_TRUE(kg.ok());
  // 1 + 9 + 1 nodes: even the empty third product adds its file node.
  EXPECT_EQ(kg.value().node_count(), 11u);
  auto file = kg.value().node(ids[0]);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, "/src/two.py");
  EXPECT_EQ(kg.value().node(ids[1])->name, "A");
  EXPECT_EQ(kg.value().node(ids[2])->name, "A_m0");
  // A reference to an undefined name creates no node.
  EXPECT_EQ(kg.value().nodes_named("never_spilled").size(), 0u);
}

}  // namespace
}  // namespace pelnar::ingest
