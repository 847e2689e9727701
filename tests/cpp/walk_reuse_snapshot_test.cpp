/*
 * Exercises a snapshot of a finished walk and its reuse after an edit. The fixtures build five
 * one-line functions over the old text and capture their items, references, binders and
 * signatures, with texts held as spans of the source where possible. The edit test then runs the
 * stages in the order they depend on each other: the dirty window, the item split, the entity
 * remap, and last the rows and signatures that need that remap. Reused parts before the window
 * keep their offsets, and those after it move by the window's shift. The remaining tests pin the
 * size accounting, the refusals and the clamping to 32 bits.
 */
#include "walk_reuse/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelnar::walk_reuse {
namespace {

// Five one-line functions of 9 bytes: "int a(){}" at 0, 10, 20, 30, 40.
const std::string kOld = "int a(){}\nint b(){}\nint c(){}\nint d(){}\nint e(){}\n";
// One byte inserted in the third body.
const std::string kNew = "int a(){}\nint b(){}\nint c(){x}\nint d(){}\nint e(){}\n";

// Works only for starts that are multiples of ten in kOld's layout: the name is the byte at start
// + 4 and the signature the first seven bytes, so start 30 gives "d" and "int d()". Name and
// signature are borrowed views, so the source must outlive the entry. Rows and columns are left
// unset.
outline::OutlineEntry entry_at(std::string_view src, uint64_t start) {
  outline::OutlineEntry e;
  e.name = outline::Text::borrowed(src.substr(start + 4, 1));
  e.signature = outline::Text::borrowed(src.substr(start, 7));
  e.kind = "function_definition";  // not in the source: copied
  e.start_byte = start;
  // The end is exclusive and leaves out the newline, so neighbouring functions have a one-byte gap
  // between them.
  e.end_byte = start + 9;
  e.symbol_type = outline::SymbolType::Function;
  return e;
}

std::vector<outline::ItemWithOwner> five_items(std::string_view src) {
  std::vector<outline::ItemWithOwner> out;
  for (uint64_t i = 0; i < 5; ++i) {
    outline::OutlineItem it;
    it.entry = entry_at(src, i * 10);
    out.emplace_back(std::move(it), std::nullopt);
  }
  return out;
}

// Entity 0 is the whole file and entity i + 1 is function i, a numbering the pending rows and the
// signatures both rely on. Each function contributes two pending rows, a reference and then a type
// name, which is why later indexes step by two for each function.
WalkSnapshot five_snapshot() {
  WalkSnapshot snap;
  snap.items = capture_items(five_items(kOld), kOld);
  snap.entities = {{0, UINT32_MAX}, {0, 9}, {10, 19}, {20, 29}, {30, 39}, {40, 49}};
  std::vector<references::Pending> pending;
  std::vector<references::LocalDecl> binders;
  for (uint32_t i = 0; i < 5; ++i) {
    references::RawRef r;
    r.name = references::RefText::slice(std::string_view(kOld).substr(i * 10 + 4, 1));
    // The qualifier is owned text that does not occur in kOld, so the snapshot has to carry a copy
    // and the size test can count its two bytes.
    r.qualifier = references::RefText::owned("ns");
    references::RawArg a;
    a.text = references::RefText::slice(std::string_view(kOld).substr(i * 10, 3));
    a.index = 2;
    r.args.push_back(a);
    r.entity = i + 1;
    r.start = i * 10 + 4;
    r.end = i * 10 + 5;
    pending.emplace_back(std::move(r));
    pending.emplace_back(references::TypeName{{references::RefText::slice(std::string_view(kOld).substr(i * 10, 3)),
                                               i + 1, i * 10, i * 10 + 3}});
    // The binder's text is the "()" after the name, for instance bytes 45 to 47 for the fifth
    // function.
    binders.push_back({i * 10 + 5, i * 10 + 7, references::RefText::slice(std::string_view(kOld).substr(i * 10 + 5, 2))});
  }
  snap.pending = capture_pending(pending, kOld);
  snap.binders = capture_binders(binders, kOld);
  // The last number differs in each row, 11 to 15, and the first row alone gets a sketch value, so
  // a test can tell which rows survived and that their contents came along.
  for (uint32_t i = 1; i <= 5; ++i) snap.signatures.push_back({{}, i, 10 + i});
  snap.signatures[0].sketch[0] = 7;
  return snap;
}

// The sizes are exact, so a change to the layout of a snapshot row has to be matched here. An
// empty snapshot already counts 136 bytes.
TEST(WalkReuseSnapshot, ApproxBytes) {
  WalkSnapshot empty;
  EXPECT_EQ(empty.approx_bytes(), 136u);
  EXPECT_EQ(empty.snapshot_approx_bytes(), 136u);

  const WalkSnapshot snap = five_snapshot();
  // Spans cost nothing; the kind (19 bytes) and the qualifier "ns" are copies.
  const uint64_t want = 136 + 5 * 112 + 10 * 128 + 5 * 56 + 5 * 24 + 5 * 72 + 6 * 8 + 5 * 19 + 5 * 2;
  EXPECT_EQ(snap.approx_bytes(), want);

  // One item with one member and an owner: 112 for the item, 72 for the member, 19 for the kind
  // copied in each of the two entries and 5 for "Owner".
  WalkSnapshot members;
  SnapItem item;
  item.entry = SnapEntry::capture(entry_at(kOld, 0), kOld);
  item.members.emplace_back(SnapEntry::capture(entry_at(kOld, 10), kOld), true);
  item.owner = "Owner";
  members.items.push_back(item);
  EXPECT_EQ(members.approx_bytes(), 136u + 112 + 72 + 19 + 19 + 5);
}

TEST(WalkReuseSnapshot, TextsAreSpansOnlyWhenInTheSource) {
  const std::string src = "caf\xC3\xA9 x";
  const SnapText inside = SnapText::capture(std::string_view(src).substr(0, 5), src);
  const std::string elsewhere = "cafe";
  const SnapText copy = SnapText::capture(elsewhere, src);
  EXPECT_FALSE(inside.is_copy());
  EXPECT_TRUE(copy.is_copy());
  EXPECT_EQ(copy.copied_bytes(), 4u);
  EXPECT_EQ(inside.resolve(src, 0), std::optional<std::string_view>("caf\xC3\xA9"));
  // A copy resolves to itself whatever text and shift it is given, whereas a span is read from the
  // new text at its shifted offset.
  EXPECT_EQ(copy.resolve("", 100), std::optional<std::string_view>("cafe"));
  // Shifted by one the span starts in the middle of the two-byte character...
  const std::string moved = "\xC3\xA9" "caf\xC3\xA9";
  const SnapText tail = SnapText::capture(std::string_view(src).substr(4, 3), src);  // second byte of é, " x"
  EXPECT_FALSE(tail.resolve(src, 0));
  const SnapText word = SnapText::capture(std::string_view(src).substr(0, 3), src);
  EXPECT_FALSE(word.resolve(moved, 1));
  // Bytes 0 to 3 shifted by two land on bytes 2 to 5 of the moved text, which again read "caf".
  EXPECT_EQ(word.resolve(moved, 2), std::optional<std::string_view>("caf"));
  // ...or beyond the text, or before it.
  EXPECT_FALSE(word.resolve("ca", 0));
  EXPECT_FALSE(word.resolve(moved, -1));
  // Absent optional texts stay absent.
  const auto absent = resolve_opt(std::nullopt, src, 0);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(resolve_opt(word, "", 0));
}

TEST(WalkReuseSnapshot, EditInTheThirdOfFive) {
  const WalkSnapshot snap = five_snapshot();
  const auto ranges = snap.item_ranges();
  core::IncrementalDelta edit;
  // The texts agree up to byte 28, the closing brace of the third function, where the new text has
  // its "x". The suffix is the remaining 22 bytes of the old text.
  edit.common_prefix = 28;
  edit.common_suffix = kOld.size() - 28;
  edit.old_len = kOld.size();
  edit.new_len = kNew.size();
  edit.changed_ranges = {{27, 30}};
  const auto window = compute_dirty(ranges, edit);
  ASSERT_TRUE(window);
  // The window widens the edit to the whole third function: bytes 20 to 29 in the old text, 20 to
  // 30 in the new, and a shift of 1 for what follows.
  EXPECT_EQ(*window, (DirtyWindow{20, 29, 20, 30, 1}));

  // The index is built over the new text because the rows and columns of reused items are worked
  // out there; function d ends at byte 40 on a line starting at 31, hence column 9.
  const LineIndex lines(kNew);
  const auto split = split_items(snap.items, kNew, *window, lines);
  ASSERT_TRUE(split);
  const auto& [before, after] = *split;
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(before[1].first.entry.name.view(), "b");
  EXPECT_EQ(before[1].first.entry.start_byte, 10u);
  EXPECT_EQ(before[1].first.entry.start_row, 1u);
  EXPECT_EQ(after[0].first.entry.name.view(), "d");
  EXPECT_EQ(after[0].first.entry.start_byte, 31u);
  EXPECT_EQ(after[0].first.entry.end_byte, 40u);
  EXPECT_EQ(after[0].first.entry.start_row, 3u);
  EXPECT_EQ(after[0].first.entry.end_column, 9u);
  EXPECT_EQ(after[1].first.entry.signature.view(), "int e()");
  EXPECT_EQ(after[1].first.entry.kind, "function_definition");
  EXPECT_EQ(after[1].first.entry.symbol_type, outline::SymbolType::Function);

  // The new walk: the file, then the five functions, the third one byte longer.
  const std::vector<NewEntity> fresh = {
      {0, UINT64_MAX, 0}, {0, 9, 1}, {10, 19, 2}, {20, 30, 3}, {31, 40, 4}, {41, 50, 5}};
  // The file entity ends at the 32-bit maximum in the snapshot and at the 64-bit one in the new
  // walk, and the two still have to be matched.
  const auto remap = entity_remap(snap.entities, fresh, *window);
  ASSERT_TRUE(remap);
  const auto rows = split_rows(snap, kNew, *window, *remap);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->pending_before.size(), 4u);
  ASSERT_EQ(rows->pending_after.size(), 4u);
  const auto& ref = std::get<references::RawRef>(rows->pending_after[0]);
  EXPECT_EQ(ref.name.view(), "d");
  EXPECT_EQ(ref.start, 35u);
  EXPECT_EQ(ref.entity, 4u);
  EXPECT_EQ(ref.qualifier->view(), "ns");
  EXPECT_FALSE(ref.alias);
  ASSERT_EQ(ref.args.size(), 1u);
  EXPECT_EQ(ref.args[0].text->view(), "int");
  EXPECT_EQ(ref.args[0].index, 2);
  const auto& type = std::get<references::TypeName>(rows->pending_after[1]);
  EXPECT_EQ(type.start, 31u);
  EXPECT_EQ(type.name.view(), "int");
  ASSERT_EQ(rows->binders_before.size(), 2u);
  ASSERT_EQ(rows->binders_after.size(), 2u);
  EXPECT_EQ(rows->binders_after[1].start, 46u);
  EXPECT_EQ(rows->binders_after[1].name.view(), "()");

  // The row of the third function is dropped, so index 2 is already entity 4 and index 3 is the
  // fifth function with its 15.
  const auto sigs = retained_signatures(snap, window->old_start, window->old_end, *remap);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 4u);
  EXPECT_EQ((*sigs)[0].entity, 1u);
  EXPECT_EQ((*sigs)[0].sketch[0], 7);
  EXPECT_EQ((*sigs)[2].entity, 4u);
  EXPECT_EQ((*sigs)[3].shingles, 15u);
}

TEST(WalkReuseSnapshot, Refusals) {
  const WalkSnapshot snap = five_snapshot();
  const LineIndex lines(kNew);
  // An item across a window edge.
  EXPECT_FALSE(split_items(snap.items, kNew, DirtyWindow{25, 29, 25, 30, 1}, lines));
  // Items resolved against a text too short for them.
  const std::string short_text = kNew.substr(0, 35);
  EXPECT_FALSE(split_items(snap.items, short_text, DirtyWindow{20, 29, 20, 30, 1}, LineIndex(short_text)));
  // A pending row whose entity the new walk lacks.
  const std::vector<NewEntity> missing = {{0, UINT64_MAX, 0}, {0, 9, 1}, {10, 19, 2}};
  const DirtyWindow w{20, 29, 20, 30, 1};
  const auto remap = entity_remap(snap.entities, missing, w);
  // Entities that find no partner do not fail the remap itself; the refusal comes from the calls
  // that meet a row needing one, here those of functions d and e.
  ASSERT_TRUE(remap);
  EXPECT_FALSE(split_rows(snap, kNew, w, *remap));
  EXPECT_FALSE(retained_signatures(snap, w.old_start, w.old_end, *remap));
  // A signature row naming an entity beyond the list.
  WalkSnapshot bad = five_snapshot();
  bad.signatures.push_back({{}, 99, 1});
  const std::vector<NewEntity> fresh = {
      {0, UINT64_MAX, 0}, {0, 9, 1}, {10, 19, 2}, {20, 30, 3}, {31, 40, 4}, {41, 50, 5}};
  const auto full = entity_remap(bad.entities, fresh, w);
  ASSERT_TRUE(full);
  EXPECT_FALSE(retained_signatures(bad, w.old_start, w.old_end, *full));
  // A binder straddling the window edge.
  bad.signatures.pop_back();
  bad.binders.push_back({SnapText::capture("zz", kOld), 18, 22});
  EXPECT_FALSE(split_rows(bad, kNew, w, *full));
}

TEST(WalkReuseSnapshot, EntitiesSaturateAt32Bits) {
  const std::vector<std::pair<uint64_t, uint64_t>> wide = {{0, UINT64_MAX}, {5, uint64_t{1} << 33}};
  // Cutting 1 << 33 down to its low 32 bits would give 0, an end before the start, so large ends
  // are clamped to the maximum.
  EXPECT_EQ(capture_entities(wide), (std::vector<Range32>{{0, UINT32_MAX}, {5, UINT32_MAX}}));
}

}  // namespace
}  // namespace pelnar::walk_reuse
