/*
 * Checks how outline items become rows, edges and heap text in a graph writer, together with the
 * path, identity, kind and component-size helpers around it. Ingesting a file returns spans with
 * the file's own entry first, then each item followed by its members, and the tests take row
 * numbers from those spans to look up definitions and edges. Identities last until
 * forget_identity_scope, so a test calls it before the same writer ingests a further file. A
 * writer with a streamed heap has to finalize it before definitions are read or the graph is
 * sealed.
 */
#include <gtest/gtest.h>

#include "graph/edge_type.h"
#include "kg/identity.h"
#include "kg/scc.h"
#include "kg/symbol_kind.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "test_util.h"

namespace pelnar::kg {
namespace {

using outline::SymbolType;
using test::item;
using test::Item;
using test::member;

// A root counts only as a run of whole components, with or without a trailing slash. A path
// outside it keeps its text except for the leading slash: /src/ab/x.py under /src/a gives
// src/ab/x.py, where a plain prefix match would give b/x.py.
TEST(KgIdentityTest, TreeRelativeStripsTheRootAtComponentBoundaries) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  } cases[] = {
      {"/src/a.c", "/src", "a.c"},
      {"/src/a.c", "/src/", "a.c"},
      {"/src/a.c", "/sr", "src/a.c"},  // "sr" is not a component of /src
      {"a.c", "/src", "a.c"},
      {"/src/a/x.py", "/src/a", "x.py"},
      {"/src/ab/x.py", "/src/a", "src/ab/x.py"},
      {"/src", "/src", ""},
      {"/other/a.c", "/src", "other/a.c"},
      {"/x", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree_relative(c.path, c.root), c.want) << c.path << " under " << c.root;
  }
}

// The owner is the text before the name's dot, or the whole name if it has no dot, and an empty
// owner as in .x is nullopt. The 0x1f byte ends the name, so a dot inside a signature such as
// (a.b) never splits it.
TEST(KgIdentityTest, OwnerSegmentSearchesTheNameOnly) {
  EXPECT_EQ(EntityIdentity::qualified("Cls.method").owner_segment(), "Cls");
  EXPECT_EQ(EntityIdentity::qualified(".x").owner_segment(), std::nullopt);
  EXPECT_EQ(EntityIdentity::named("plain", "").owner_segment(), "plain");
  EXPECT_EQ(EntityIdentity::named("plain", "(a.b)").owner_segment(), "plain");
  EXPECT_EQ(EntityIdentity::qualified("f\x1f(a.b)").owner_segment(), "f");
  EXPECT_EQ(EntityIdentity::named("A.b", "(c.d)").owner_segment(), "A");
}

TEST(KgSymbolKindTest, TableParseAndNames) {
  // The mapping is not one to one: Module and Namespace share 1, Property and Key share 12, and
  // types with no kind of their own give 255. A change to a code has to be made here as well.
  struct Case {
    SymbolType t;
    uint8_t kind;
  } table[] = {{SymbolType::File, 0},          {SymbolType::Module, 1},
               {SymbolType::Namespace, 1},     {SymbolType::Package, 2},
               {SymbolType::Class, 3},         {SymbolType::Method, 9},
               {SymbolType::Property, 12},     {SymbolType::Field, 11},
               {SymbolType::Constructor, 10},  {SymbolType::Enum, 6},
               {SymbolType::Interface, 5},     {SymbolType::Function, 8},
               {SymbolType::Variable, 13},     {SymbolType::Constant, 14},
               {SymbolType::String, 255},      {SymbolType::Number, 255},
               {SymbolType::Boolean, 255},     {SymbolType::Array, 255},
               {SymbolType::Object, 255},      {SymbolType::Key, 12},
               {SymbolType::Null, 255},        {SymbolType::EnumMember, 7},
               {SymbolType::Struct, 4},        {SymbolType::Event, 255},
               {SymbolType::Operator, 255},    {SymbolType::TypeParameter, 16},
               {SymbolType::Route, 17},        {SymbolType::Channel, 18},
               {SymbolType::Macro, 19},        {SymbolType::Union, 20},
               {SymbolType::TypeAlias, 21}};
  for (const auto& c : table) {
    EXPECT_EQ(symbol_kind_of(c.t).code, c.kind) << outline::symbol_type_name(c.t);
  }
  // Parsing ignores case but needs the whole word, so STRUCT is accepted and structs is not.
  EXPECT_EQ(SymbolKind::parse("STRUCT"), SymbolKind::Struct);
  EXPECT_EQ(SymbolKind::parse("typeparameter"), SymbolKind::TypeParameter);
  EXPECT_EQ(SymbolKind::parse("structs"), std::nullopt);
  EXPECT_EQ(SymbolKind::parse("other"), SymbolKind::Other);
  // A byte that belongs to no kind reads as Other instead of failing.
  EXPECT_EQ(SymbolKind::from_byte(40), SymbolKind::Other);
  EXPECT_EQ(SymbolKind::Other.name(), "Other");
  EXPECT_EQ(SymbolKind::EnumMember.name(), "EnumMember");
}

TEST(KgWriterTest, FileWithoutItemsIsOneNode) {
  KgWriter w = KgWriter::new_in_memory();
  auto spans = w.ingest_file_with_spans("a.py", std::vector<Item>{});
  // The file's entry is there even without items, which is why the other tests find their first
  // item at index 1.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (EntitySpan{0, ~uint64_t{0}, 0}));
  EXPECT_EQ(w.row_count(), 1u);
  EXPECT_EQ(w.edges().size(), 0u);
  auto d = w.definition(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "a.py");
  EXPECT_EQ(d->path, "a.py");
  EXPECT_EQ(d->kind, SymbolKind::File);
  EXPECT_TRUE(d->exported);
  // Row 1 is one past the end; the lookup returns nothing rather than reading beyond the rows.
  EXPECT_FALSE(w.definition(1));
}

TEST(KgWriterTest, IdentitiesDeduplicateWithinAFile) {
  KgWriter w = KgWriter::new_in_memory();
  std::vector<Item> items = {
      item("X", SymbolType::Class),
      item("X", SymbolType::Class),
      item("m", SymbolType::Method, "(a)"),
      item("m", SymbolType::Method, "(b)"),
      item("m", SymbolType::Method, "(a)"),
      item("helper", SymbolType::Function, "(x)"),
  };
  // The flag outranks the symbol type: this Function item is stored with the kind Import.
  items.back().is_import = true;
  auto spans = w.ingest_file_with_spans("f.py", items);
  ASSERT_EQ(spans.size(), 7u);
  EXPECT_EQ(spans[1].row, spans[2].row);  // same class twice
  EXPECT_NE(spans[3].row, spans[4].row);  // overloads differ
  EXPECT_EQ(spans[3].row, spans[5].row);
  EXPECT_EQ(w.row_count(), 5u);           // file, X, m(a), m(b), helper
  EXPECT_EQ(w.edges().size(), 6u);        // a defines edge per item, repeats included
  // Edge 1 belongs to the second X. It points at the first X's row, so a repeated item adds an
  // edge but no node.
  EXPECT_EQ(w.edges().targets[1], spans[1].row);
  auto imp = w.definition(spans[6].row);
  EXPECT_EQ(imp->kind, SymbolKind::Import);
  // The import's identity carries no signature.
  w.forget_identity_scope();
  // 15 is the kind code, passed by hand because no symbol type in the table above maps to it.
  Definition probe{"helper", "helper", "f.py", "", 15, 0, 0, 0, 0};
  EXPECT_NE(w.define(probe), spans[6].row);  // scope forgotten: a fresh row
  KgWriter w2 = KgWriter::new_in_memory();
  w2.ingest_file_with_spans("f.py", std::vector<Item>{items.back()});
  Definition same{"helper", "helper", "f.py", "(x)", 15, 0, 0, 0, 0};
  // The new writer has the file at row 0 and the import at row 1. The probe's signature (x) does
  // not keep it from meeting that row.
  EXPECT_EQ(w2.define(same), 1u);  // found: the qualified name is the bare name
}

// The expected counts rest on where an item stands as well as on its identity text: a second item
// at a new span may be a definition of its own, while one at the same span is the same node found
// again.
TEST(KgWriterTest, RepeatedIdentityTextsAreDefinitionsOfTheirOwnUnlessOneDefinition) {
  using S = SymbolType;
  // Items of one name: the first at 10..20, the second at 30..40 (or at
  // 10..20 again: the same node found twice), a third like the second at
  // 50..60; the nodes they make beside the File node.
  struct Case {
    const char* name;
    S first, second;
    std::string signature;
    Repeats repeats;
    uint64_t of_two, of_three;
    // Puts the second item at 10..20 as well, which makes one node even of a type whose repeats
    // are definitions. The third item, at 50..60, then makes the second node, hence 1 and 2.
    bool same_span = false;
    bool imports = false;
    // Which items are blocks adding to the type of their name.
    bool first_block = false, second_block = false;
  };
  // Under Definitions a repeat at another span is a new node, except for namespaces, modules,
  // packages and imports, which can be stated again without defining anything new. Under Keys,
  // repeated keys and objects share a node, while a repeated function still gets its own. A key
  // and an object of one name stay apart, so that case gives 2 nodes, and the third item joins the
  // object.
  const std::vector<Case> cases = {
      {"overloads whose signature line is one annotation", S::Method, S::Method, "@Deprecated(\"x\")",
       Repeats::Definitions, 2, 3},
      {"a function in an IIFE beside a top-level one", S::Function, S::Function, "function ia()",
       Repeats::Definitions, 2, 3},
      {"the same function found twice", S::Function, S::Function, "def f():", Repeats::Definitions, 1, 2, true},
      {"a class in each branch of a version check", S::Class, S::Class, "", Repeats::Definitions, 2, 3},
      {"a class and its companion object", S::Class, S::Object, "", Repeats::Definitions, 2, 3},
      {"impl blocks of one type", S::Object, S::Object, "", Repeats::Definitions, 2, 3},
      {"a variable in closures", S::Variable, S::Variable, "", Repeats::Definitions, 2, 3},
      {"a macro defined in branches", S::Macro, S::Macro, "", Repeats::Definitions, 2, 3},
      {"a namespace opened again", S::Namespace, S::Namespace, "", Repeats::Definitions, 1, 1},
      {"a module opened again", S::Module, S::Module, "", Repeats::Definitions, 1, 1},
      {"a package statement repeated", S::Package, S::Package, "", Repeats::Definitions, 1, 1},
      {"an import repeated", S::Module, S::Module, "", Repeats::Definitions, 1, 1, false, true},
      {"a key of the records of an array", S::Key, S::Key, "", Repeats::Keys, 1, 1},
      {"an element repeated", S::Object, S::Object, "", Repeats::Keys, 1, 1},
      {"a key, then elements of its name", S::Key, S::Object, "", Repeats::Keys, 2, 2},
      {"a function defined again in a data file", S::Function, S::Function, "f:", Repeats::Keys, 2, 3},
      {"impl blocks after their struct", S::Struct, S::Object, "", Repeats::Definitions, 1, 1, false, false, false,
       true},
      {"a struct after its impl block", S::Object, S::Struct, "", Repeats::Definitions, 1, 2, false, false, true,
       false},
      {"a class and its extensions", S::Class, S::Class, "", Repeats::Definitions, 1, 1, false, false, true, true},
      {"a block after a function of its name", S::Function, S::Object, "", Repeats::Definitions, 2, 2, false,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = {item("x", c.first, c.signature, {}, 10, 20),
                               item("x", c.second, c.signature, {}, c.same_span ? 10 : 30, c.same_span ? 20 : 40)};
    for (Item& i : items) i.is_import = c.imports;
    // A block joins the type of its name whichever comes first, so a struct and its impl block are
    // one node in both orders. A function is no type, so a block after it stays apart. In the
    // order block, struct, the third item is another struct and raises the count from 1 to 2; in
    // the order struct, block, it is another block and the count stays 1.
    items[0].extends_type = c.first_block;
    items[1].extends_type = c.second_block;
    KgWriter w = KgWriter::new_in_memory();
    auto spans = w.ingest_file_with_spans("f.src", items, c.repeats);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(w.row_count(), 1 + c.of_two);
    // Ties the rows to the count, so that a right total with a span pointing at the wrong row
    // still fails.
    EXPECT_EQ(spans[1].row == spans[2].row, c.of_two == 1);
    // A type and its blocks are the type's node.
    if (c.first_block != c.second_block && c.of_two == 1)
      EXPECT_EQ(w.definition(spans[1].row)->kind, symbol_kind_of(c.first_block ? c.second : c.first));
    items.push_back(items[1]);
    items.back().entry.start_byte = 50;
    items.back().entry.end_byte = 60;
    // A new writer is needed, since the first one still holds the identities of the two items.
    KgWriter w3 = KgWriter::new_in_memory();
    auto three = w3.ingest_file_with_spans("f.src", items, c.repeats);
    EXPECT_EQ(w3.row_count(), 1 + c.of_three);
    // The third item shares the second's row exactly when it adds no node.
    EXPECT_EQ(three[3].row == three[2].row, c.of_three == c.of_two);
  }
}

TEST(KgWriterTest, MethodsOfOneTextInSeveralBlocksOfOneTypeAreNodesOfTheirBlocks) {
  KgWriter w = KgWriter::new_in_memory();
  // Gives blocks at 0..40, 50..90 and 100..140 with the method 10 bytes in. Names and signatures
  // are equal in all three, so position alone tells them apart.
  auto block = [](uint64_t at) {
    Item i = item("Slim", SymbolType::Object, "impl<V> Slim<V, 1>",
                  {member("get", SymbolType::Method, "fn get(&self) -> V")}, at, at + 40);
    i.members[0].entry.start_byte = at + 10;
    i.members[0].entry.end_byte = at + 30;
    return i;
  };
  auto spans = w.ingest_file_with_spans("lib.rs", std::vector<Item>{block(0), block(50), block(100)});
  ASSERT_EQ(spans.size(), 7u);  // file, then each block and its method
  EXPECT_EQ(w.row_count(), 7u);
  for (size_t b = 0; b < 3; ++b) {
    // Block b stands at 1 + 2b with its method right behind it, so block 2 is at 5 and 6.
    const uint64_t impl = spans[1 + 2 * b].row, method = spans[2 + 2 * b].row;
    bool held = false;
    // Looks through all edges because their order is not the point here. If the three methods were
    // merged into one node, the row count above would fail; if they all hung on the first block,
    // this search would fail for blocks 1 and 2.
    for (size_t e = 0; e < w.edges().size(); ++e)
      held = held || (w.edges().sources[e] == impl && w.edges().targets[e] == method);
    EXPECT_TRUE(held) << b;
  }
}

TEST(KgWriterTest, SameNameInTwoFilesGivesTwoNodes) {
  KgWriter w = KgWriter::new_in_memory();
  auto a = w.ingest_file_with_spans("a.py", std::vector<Item>{item("f", SymbolType::Function)});
  w.forget_identity_scope();
  auto b = w.ingest_file_with_spans("b.py", std::vector<Item>{item("f", SymbolType::Function)});
  // a.py takes rows 0 and 1, so b.py's file is row 2 and its f row 3.
  EXPECT_NE(a[1].row, b[1].row);
}

TEST(KgWriterTest, MembersGetStructuralEdgesAndPathReuse) {
  KgWriter w = KgWriter::new_in_memory();
  // The last method is named like the file to reach the reuse of the path text in the heap. The
  // class ends at 2^32 + 5, which a 32-bit offset would cut down to 5.
  std::vector<Item> items = {item("C", SymbolType::Class, "",
                                  {member("f", SymbolType::Field), member("m", SymbolType::Method),
                                   member("C", SymbolType::Constructor),
                                   member("E", SymbolType::EnumMember),
                                   member("g", SymbolType::Function),
                                   member("c.py", SymbolType::Method, "", true)},
                                  5, 0x1'0000'0005ull)};
  auto spans = w.ingest_file_with_spans("c.py", items);
  ASSERT_EQ(spans.size(), 8u);
  EXPECT_EQ(spans[1].end, 0x1'0000'0005ull);  // unclamped in the list
  const auto& e = w.edges();
  ASSERT_EQ(e.size(), 7u);
  // In item order: 0 (defines) for the class under its file, 8 for the field and the enum member,
  // 7 for methods and the constructor, and 0 again for the plain function inside the class.
  const uint8_t want[] = {0, 8, 7, 7, 8, 0, 7};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(graph::edge_word_type(e.words[i]).code, want[i]) << i;
    // Structural edges have confidence 0, unlike the calls that tests add with a confidence of
    // their own.
    EXPECT_EQ(graph::edge_word_confidence(e.words[i]), 0);
  }
  auto d = w.definition(spans[7].row);
  EXPECT_EQ(d->name, "c.py");
  EXPECT_TRUE(d->exported);
  auto cls = w.definition(spans[1].row);
  EXPECT_EQ(cls->name, "C");
  // Heap: path once, then per definition name and empty signature only.
  // File: path reused for name and path; C, f, m, C, E, g: their names; c.py: reused.
  EXPECT_EQ(w.heap().len(), 4u + 1 + 1 + 1 + 1 + 1 + 1);
}

TEST(KgWriterTest, AbsorbShiftsOffsetsAndRows) {
  KgWriter main = KgWriter::new_in_memory();
  for (int f = 0; f < 2; ++f) {
    main.forget_identity_scope();
    main.ingest_file_with_spans("m" + std::to_string(f) + ".py",
                                std::vector<Item>{item("a", SymbolType::Function)});
  }
  KgWriter shard = KgWriter::new_in_memory();
  shard.ingest_file_with_spans("s.py", std::vector<Item>{item("b", SymbolType::Function)});
  // Runs from b back to its file, against the direction of the defines edge, so swapped ends would
  // show after the shift.
  shard.add_edge(1, 0, graph::edge_word(graph::EdgeType::Calls, 90));
  const uint64_t rows = main.row_count(), heap = main.heap().len();
  // absorb returns the row where the shard now starts. The main writer has rows 0..3, so the
  // shard's file becomes 4, b becomes 5 and the edge 1 -> 0 becomes 5 -> 4.
  EXPECT_EQ(main.absorb(shard), rows);
  EXPECT_EQ(main.row_count(), rows + 2);
  EXPECT_EQ(main.heap().len(), heap + shard.heap().len());
  // Reading the texts back shows that the heap offsets moved too; unshifted, they would point into
  // the main writer's own strings.
  auto d = main.definition(rows + 1);
  EXPECT_EQ(d->name, "b");
  EXPECT_EQ(d->path, "s.py");
  EXPECT_EQ(main.edges().sources.back(), rows + 1);
  EXPECT_EQ(main.edges().targets.back(), rows);
  // A later definition gets a fresh row after the absorbed ones.
  Definition more{"z", "z", "z.py", "", 8, 0, 0, 0, 0};
  EXPECT_EQ(main.define(more), rows + 2);
}

TEST(KgWriterTest, ForEachFileAndKindsAbove21) {
  KgWriter w = KgWriter::new_in_memory();
  w.ingest_file_with_spans("a.py", std::vector<Item>{item("f", SymbolType::Function)});
  w.forget_identity_scope();
  w.ingest_file_with_spans("b.py", std::vector<Item>{});
  // 200 lies above the highest kind code, 21; such a code is accepted on definition and reads back
  // as Other.
  Definition odd{"o", "o", "b.py", "", 200, 0, 0, 0, 0};
  const uint64_t r = w.define(odd);
  EXPECT_EQ(w.definition(r)->kind, SymbolKind::Other);
  std::vector<std::pair<uint64_t, std::string>> seen;
  // The path arrives as a view, so the callback stores a copy instead of relying on how long the
  // text behind it lives.
  w.for_each_file([&](uint64_t row, std::string_view p) { seen.emplace_back(row, p); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<uint64_t, std::string>{0, "a.py"}));
  // Row 1 is a.py's f and row 3 the odd definition; neither is a file, so the walk passes over
  // both.
  EXPECT_EQ(seen[1], (std::pair<uint64_t, std::string>{2, "b.py"}));
}

TEST(KgWriterTest, StreamedHeapFinalizesAndRefusesReadsBefore) {
  testing_util::ScratchDir dir;
  auto w = KgWriter::new_streamed(dir.file("strings.heap.tmp"));
  ASSERT_TRUE(w);
  w->ingest_file_with_spans("a.py", std::vector<Item>{item("f", SymbolType::Function)});
  // The early read returns nothing and leaves its reason in the writer, where error() finds it.
  EXPECT_FALSE(w->definition(0));
  ASSERT_TRUE(w->error());
  EXPECT_EQ(w->error()->message(),
            "read from a streaming writer heap before finalize_streamed_heap");
  // Starts again with a second writer because the first now holds an error.
  auto w2 = KgWriter::new_streamed(dir.file("h2"));
  w2->ingest_file_with_spans("a.py", std::vector<Item>{item("f", SymbolType::Function)});
  ASSERT_TRUE(w2->finalize_streamed_heap());
  EXPECT_EQ(w2->heap().state(), HeapStore::State::Finalized);
  EXPECT_EQ(w2->definition(1)->name, "f");
  // Sealing takes the writer over, so w2 must not be used after this line; the graph answers from
  // here on.
  auto kg = KgWriter::seal(std::move(*w2));
  ASSERT_TRUE(kg) << kg.error().message();
  EXPECT_EQ(kg->heap_path(), dir.file("h2"));
  EXPECT_EQ(kg->node(1)->name, "f");
}

TEST(KgWriterTest, SealRefusesAStillStreamedHeap) {
  testing_util::ScratchDir dir;
  auto w = KgWriter::new_streamed(dir.file("h"));
  // Nothing was ingested, yet the seal is refused: the state of the heap decides, not its content.
  auto kg = KgWriter::seal(std::move(*w));
  ASSERT_FALSE(kg);
  EXPECT_EQ(kg.error().message(), "finalize_streamed_heap runs before seal on the streaming path");
}

TEST(KgWriterTest, FinalizedHeapRefusesAppends) {
  testing_util::ScratchDir dir;
  auto w = KgWriter::new_streamed(dir.file("h"));
  ASSERT_TRUE(w->finalize_streamed_heap());
  // The ingest call does not report the refused append in its result here; a caller has to ask
  // error() afterwards.
  w->ingest_file_with_spans("a.py", std::vector<Item>{});
  ASSERT_TRUE(w->error());
  EXPECT_EQ(w->error()->message(), "append to a finalized writer heap");
  // Reset clears the error and swaps the finalized heap for one in memory, so the writer can
  // ingest again and starts at row 0.
  w->reset_for_reuse();
  EXPECT_FALSE(w->error());
  EXPECT_EQ(w->heap().state(), HeapStore::State::Memory);
  w->ingest_file_with_spans("a.py", std::vector<Item>{});
  EXPECT_EQ(w->definition(0)->name, "a.py");
}

TEST(KgSccTest, ComponentSizes) {
  using graph::EdgeType;
  auto calls = [](uint8_t c) { return graph::edge_word(EdgeType::Calls, c); };
  // Only calls edges between nodes below n join components, at any confidence, even 0. With n = 2
  // the path 0 -> 1 -> 5 -> 0 is no cycle, because both edges that touch 5 are dropped.
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> edges;
    // One entry per node: the size of the component it lies in. In the last case 0 and 1 form one
    // cycle and 2, 3, 4 another; the edge 1 -> 2 has no way back, so they stay apart and give {2,
    // 2, 3, 3, 3}.
    std::vector<uint32_t> want;
  } cases[] = {
      {"empty", 0, {}, {}},
      {"mutual pair and a caller", 3, {{0, 1, calls(90)}, {1, 0, calls(0)}, {2, 0, calls(50)}},
       {2, 2, 1}},
      {"self loop", 1, {{0, 0, calls(100)}}, {1}},
      {"references do not count", 2,
       {{0, 1, graph::edge_word(EdgeType::References, 90)}, {1, 0, calls(90)}}, {1, 1}},
      {"endpoint beyond n ignored", 2, {{0, 1, calls(1)}, {1, 5, calls(1)}, {5, 0, calls(1)}},
       {1, 1}},
      {"two cycles joined one way", 5,
       {{0, 1, calls(1)}, {1, 0, calls(1)}, {1, 2, calls(1)}, {2, 3, calls(1)}, {3, 4, calls(1)},
        {4, 2, calls(1)}},
       {2, 2, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    graph::EdgeLog log;
    for (auto [s, t, w] : c.edges) log.push(s, t, w);
    EXPECT_EQ(scc::scc_sizes(c.n, log), c.want) << c.what;
    // Over the forward adjacency of the same edges, where it can be built
    // (an endpoint beyond n refuses it).
    auto fwd = graph::DirectedCsr::build(c.n, log.sources, log.targets, log.words);
    if (fwd) EXPECT_EQ(scc::scc_sizes(*fwd), c.want) << c.what;
  }
}

TEST(KgSccTest, MillionDeepChainAndRing) {
  // A depth-first walk of the chain goes a million nodes deep, which a function recursing once per
  // node could hardly do on an ordinary call stack.
  const uint32_t n = 1'000'000;
  graph::EdgeLog log;
  // Room for the n - 1 edges of the chain and the one that closes the ring.
  log.reserve(n);
  for (uint32_t i = 0; i + 1 < n; ++i) log.push(i, i + 1, graph::edge_word(graph::EdgeType::Calls, 1));
  auto chain = scc::scc_sizes(n, log);
  EXPECT_EQ(chain.front(), 1u);
  EXPECT_EQ(chain.back(), 1u);
  // This single edge from the last node to the first turns n components of size 1 into one of size
  // n.
  log.push(n - 1, 0, graph::edge_word(graph::EdgeType::Calls, 1));
  auto ring = scc::scc_sizes(n, log);
  EXPECT_EQ(ring.front(), n);
  EXPECT_EQ(ring[n / 2], n);
  auto fwd = graph::DirectedCsr::build(n, log.sources, log.targets, log.words);
  ASSERT_TRUE(fwd.ok());
  // Compares every node's entry, where the checks above only sample the front and the middle.
  EXPECT_EQ(scc::scc_sizes(*fwd), ring);
}

}  // namespace
}  // namespace pelnar::kg
