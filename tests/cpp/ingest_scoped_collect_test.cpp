/*
 * Checks how collect_file turns one file's product into the records and name sets that a scoped
 * session resolves from. Each test builds a ProductView, wraps it with a layout through file_of,
 * and runs it with an Interner that later supplies the expected ids. The layout maps an entity
 * index to a row within the file, and the file's start row of 100 is added to that. An
 * inconsistent layout or reference fails the whole file, while bad arguments, requests and
 * signatures are dropped without an error. The session file points at the product and the layout,
 * so both must outlive the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/product.h"
#include "ingest/scoped_session/collect.h"
#include "resolve/intern.h"
#include "util/arity.h"

namespace pelnar::ingest::scoped {
namespace {

using namespace pelnar::ingest::product;

// Two items, the first with two members: U = 1 + 2 + 2 = 5.
ProductView five_entities() {
  ProductView p;
  p.items.resize(2);
  p.items[0].members.resize(2);
  return p;
}

// Identity mapping: entity 4 sits at row 4 of the file, which is node 104 once the start of 100 is
// added.
const std::vector<uint64_t> kLayout = {0, 1, 2, 3, 4};

// Takes `p` by address and passes the layout on as a span, so callers must keep both in named
// variables. `rows` can be lowered to test the row bound on its own.
SessionFile file_of(const ProductView& p, std::span<const uint64_t> layout, uint32_t rows = 5) {
  return SessionFile{"pkg/a.py", &p, layout, 100, rows};
}

// The byte span is derived from the entity so that references can be told apart: entity 1 gives 10
// to 15, entity 3 gives 30 to 35.
RefView ref(std::string_view name, uint32_t entity, uint8_t kind, uint8_t mode = 0) {
  RefView r;
  r.name = name;
  r.entity = entity;
  r.kind = kind;
  r.mode = mode;
  r.start = 10 * entity;
  r.end = 10 * entity + 5;
  return r;
}

// Goes through the checks from the outside in: layout length, then layout rows, then the entity
// index of the references.
TEST(ScopedCollectTest, LayoutAndEntityChecksInOrder) {
  ProductView p = five_entities();
  resolve::Interner in;
  const std::vector<uint64_t> four = {0, 1, 2, 3};
  auto short_layout = collect_file(in, file_of(p, four));
  ASSERT_FALSE(short_layout);
  EXPECT_EQ(short_layout.error().message(), "scoped: layout mapping length 4 != fresh layout 5");

  // The length is right here, so only the row bound can fail. The bound is exclusive: with 5 rows,
  // row 5 is refused and row 4 is accepted below.
  const std::vector<uint64_t> at_rows = {0, 1, 2, 3, 5};
  auto outside = collect_file(in, file_of(p, at_rows));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "scoped: layout mapping outside the file's rows");
  const std::vector<uint64_t> last_row = {0, 1, 2, 3, 4};
  EXPECT_TRUE(collect_file(in, file_of(p, last_row)));

  // A product without items still has one entity, the file itself, so a layout of length 1 fits.
  // With 0 rows, even row 0 lies outside.
  ProductView empty;
  const std::vector<uint64_t> one = {0};
  EXPECT_TRUE(collect_file(in, file_of(empty, one, 1)));
  EXPECT_FALSE(collect_file(in, file_of(empty, one, 0)));

  // Entity 4 is the last of the five and valid; entity 5 is the first one past the layout. One bad
  // reference is enough to fail the file.
  p.refs.push_back(ref("ok", 4, 0));
  p.refs.push_back(ref("bad", 5, 0));
  auto bad_entity = collect_file(in, file_of(p, kLayout));
  ASSERT_FALSE(bad_entity);
  EXPECT_EQ(bad_entity.error().message(), "scoped: entity index outside the file layout");
}

TEST(ScopedCollectTest, ReferencesMapThroughLayoutAndClampKindAndMode) {
  ProductView p = five_entities();
  const std::vector<uint64_t> layout = {0, 3, 4, 1, 2};  // entity order differs from row order
  RefView call = ref("run", 1, 0);
  call.qualifier = "mod";
  call.receiver_type = "Runner";
  call.receiver_evidence = 7;
  call.mode = 2;
  call.call_arity = 2;
  RefView odd = ref("go", 2, 7, 9);  // kind 7 reads as a call, mode 9 as plain
  odd.receiver_type = "Goer";
  odd.receiver_evidence = 3;
  RefView type_use = ref("Runner", 3, 1, 3);
  RefView again = ref("run", 4, 0);
  p.refs = {call, odd, type_use, again};
  resolve::Interner in;
  auto got = collect_file(in, file_of(p, layout));
  ASSERT_TRUE(got) << got.error().message();
  const auto& refs = got->file.refs;
  ASSERT_EQ(refs.size(), 4u);
  // The source is the start plus layout[entity]. Entity 1 maps to row 3 and gives 103, entity 2 to
  // row 4 and gives 104, entity 3 to row 1 and gives 101.
  EXPECT_EQ(refs[0].source, 103u);
  EXPECT_EQ(refs[1].source, 104u);
  EXPECT_EQ(refs[2].source, 101u);
  EXPECT_EQ(refs[0].name, in.intern("run"));
  EXPECT_EQ(refs[0].qualifier, in.intern("mod"));
  EXPECT_EQ(refs[0].receiver_type, in.intern("Runner"));
  // Text that was not given is stored as id 0, as with the missing qualifier of refs[2] below.
  EXPECT_EQ(refs[0].alias, 0u);
  EXPECT_EQ(refs[0].path, in.intern("pkg/a.py"));
  EXPECT_EQ(refs[0].receiver_evidence, 7);
  EXPECT_EQ(refs[0].span_start, 10u);
  EXPECT_EQ(refs[0].span_end, 15u);
  EXPECT_EQ(refs[0].call_arity, 2);
  // `odd` never set an arity, so the unknown marker has to come through instead of a count of 0.
  EXPECT_EQ(refs[1].call_arity, util::kUnknownCount);
  EXPECT_EQ(refs[1].kind, 0);
  EXPECT_EQ(refs[1].mode, 0);
  EXPECT_EQ(refs[2].kind, 1);
  EXPECT_EQ(refs[2].mode, 3);
  EXPECT_EQ(refs[2].receiver_evidence, 255);  // no receiver type
  EXPECT_EQ(refs[2].qualifier, 0u);

  // A call's qualifier names a type whose own definitions are read too.
  EXPECT_EQ(got->referenced, (NameSet{"Goer", "Runner", "go", "mod", "run"}));
  // `go` is here because its kind 7 was clamped to a call before the sets were filled. `run` is
  // called twice but listed once, and the type use of `Runner` adds no call name.
  EXPECT_EQ(got->calls, (NameSet{"go", "run"}));
  EXPECT_EQ(got->receiver_types, (NameSet{"Runner"}));  // Goer's mode was 9
}

// Mixes valid and invalid entries in one product and expects the valid ones to survive with the
// file still accepted.
TEST(ScopedCollectTest, ArgumentsRequestsAndSignaturesWithSilentDrops) {
  Bytes args;
  {
    ByteWriter w(args);
    push_arg(w, 0, 0, std::nullopt, std::string_view("x"));
    push_arg(w, 1, 3, std::nullopt, std::string_view("y"));  // a literal: kept, as the link phase keeps it
    push_arg(w, 2, 1, std::string_view("key"), std::string_view("z"));
  }
  Bytes cut = args;
  Bytes tail;
  {
    ByteWriter w(tail);
    push_arg(w, 3, 0, std::nullopt, std::string_view("w"));
  }
  // Leaves off the last byte of the fourth argument. arg_count still says 4, so decoding has to
  // stop at the damaged entry and keep the three before it.
  cut.insert(cut.end(), tail.begin(), tail.end() - 1);  // fourth argument does not decode

  ProductView p = five_entities();
  RefView call = ref("run", 1, 0);
  call.receiver = "self";
  call.arg_bytes = cut;
  call.arg_count = 4;
  // These argument bytes are well formed, but the reference is a type use and not a call. None of
  // them may show up, which the total of 3 below confirms.
  RefView type_use = ref("T", 2, 1);
  type_use.arg_bytes = args;
  type_use.arg_count = 3;
  p.refs = {call, type_use};
  // The third field is the entity. Entity 3 becomes node 103, while entity 5 is past the layout
  // and its request is dropped, where a reference with that entity would fail the file.
  p.requests = {RequestView{"GET", "/a", 3, 1, 2}, RequestView{"GET", "/b", 5, 3, 4}};
  std::array<uint8_t, kSketchSize> sketch{};
  sketch[0] = 9;
  // The same rule holds for signatures: entity 2 becomes node 102 and entity 9 is dropped. Both
  // entries view the local `sketch`, which must stay alive until collect_file returns.
  p.signatures = {SignatureView{std::span<const uint8_t, kSketchSize>(sketch), 2, 11},
                  SignatureView{std::span<const uint8_t, kSketchSize>(sketch), 9, 12}};
  resolve::Interner in;
  auto got = collect_file(in, file_of(p, kLayout));
  ASSERT_TRUE(got) << got.error().message();
  const auto& a = got->file.args;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].caller, 101u);
  EXPECT_EQ(a[0].position, 0);
  EXPECT_EQ(a[0].expr, std::optional<std::string>("x"));
  EXPECT_TRUE(a[0].receiver_call);
  EXPECT_EQ(a[1].position, 1);
  EXPECT_EQ(a[1].kind, 3);
  EXPECT_EQ(a[1].expr, std::optional<std::string>("y"));
  EXPECT_EQ(a[2].position, 2);
  EXPECT_EQ(a[2].kind, 1);
  EXPECT_EQ(a[2].keyword, std::optional<std::string>("key"));
  ASSERT_EQ(got->file.requests.size(), 1u);
  EXPECT_EQ(got->file.requests[0].target, "/a");
  EXPECT_EQ(got->file.requests[0].id, 103u);
  ASSERT_EQ(got->file.sigs.size(), 1u);
  EXPECT_EQ(got->file.sigs[0].id, 102u);
  EXPECT_EQ(got->file.sigs[0].shingles, 11u);
  EXPECT_EQ(got->file.sigs[0].bytes[0], 9);
}

}  // namespace
}  // namespace pelnar::ingest::scoped
