// What composition's scoped entry points are built from: session files
// placed in the prior or overlaid universe, the pack's product source and
// the kinds of a file's definitions by name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ingest/pack/file_writer.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/scoped_session/product_source.h"
#include "ingest/scoped_session/session_files.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "kg/symbol_kind.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "resolve/scoped_universe/def_kinds.h"
#include "test_util.h"

namespace pelnar::ingest::scoped {
namespace {

using kg::Kg;
using kg::KgWriter;
using kg::SymbolKind;
using kg::test::item;
using kg::test::member;
using outline::SymbolType;

// Returns the number of rows this one file added: a row for the file plus one per function, so
// `funcs` of 4 gives 5.
uint32_t write_file(KgWriter& w, const std::string& path, int funcs) {
  std::vector<kg::test::Item> items;
  for (int i = 0; i < funcs; ++i) items.push_back(item("f" + std::to_string(i), SymbolType::Function, "()"));
  // The writer may already hold earlier files, so the count is taken as a difference and not as
  // the total.
  const uint64_t before = w.row_count();
  w.ingest_file_with_spans(path, items);
  w.forget_identity_scope();
  return static_cast<uint32_t>(w.row_count() - before);
}

// Takes the writer by value, so callers have to move it in and read any row counts beforehand.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
Kg seal(KgWriter w) {
  auto g = KgWriter::seal(std::move(w));
  EXPECT_TRUE(g) << g.error().message();
  return std::move(g).value();
}

// Three files of 5 rows each (File + 4 functions), keys 11, 22, 33.
struct Prior {
  Kg graph;
  kg::NodeIdMap map;
};

// Writes the three files in order into one graph and records where each block begins: a.py at row
// 0, b.py at 5, c.py at 10, 15 rows in total. The expected starts in the tests below are computed
// from these numbers.
Prior prior_tree() {
  KgWriter w = KgWriter::new_in_memory();
  std::vector<kg::FileRow> files;
  const std::pair<const char*, uint64_t> spec[] = {{"a.py", 11}, {"b.py", 22}, {"c.py", 33}};
  for (auto [path, key] : spec) {
    // Must be read before write_file, which advances the count; otherwise the start would be the
    // end of the block.
    const uint64_t first = w.row_count();
    files.push_back({key, first, write_file(w, path, 4)});
  }
  const uint64_t total = w.row_count();
  Kg g = seal(std::move(w));
  return Prior{std::move(g), kg::NodeIdMap::from_parts({0, total}, std::move(files))};
}

// Builds a graph of its own for one edited file, with rows counted from 0. What matters to the
// planning tests is its size of `funcs` + 1 rows.
Kg fresh_file(const std::string& path, int funcs) {
  KgWriter w = KgWriter::new_in_memory();
  write_file(w, path, funcs);
  return seal(std::move(w));
}

// Leaves the product null and the third field empty, because the placement tests depend on the
// path and the key.
ScopedFileInput input(const char* path, uint64_t key) { return {path, nullptr, {}, key}; }

// Reduces a session file to the fields that placement decides. The defaulted comparison lets whole
// vectors be checked with EXPECT_EQ.
struct Placed {
  std::string path;
  uint64_t start;
  uint32_t rows;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// Keeps the order of its input, so comparing the result also checks the order of the planned
// files.
std::vector<Placed> placed(const std::vector<SessionFile>& files) {
  std::vector<Placed> out;
  for (const SessionFile& f : files) out.push_back({f.path, f.start, f.rows});
  return out;
}

TEST(ScopedEntryTest, PriorFilesKeepTheirRows) {
  Prior p = prior_tree();
  auto got = prior_session_files(p.map, {input("c.py", 33), input("a.py", 11)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(placed(*got), (std::vector<Placed>{{"c.py", 10, 5}, {"a.py", 0, 5}}));
  EXPECT_TRUE(prior_session_files(p.map, {})->empty());

  // One unknown key refuses the whole request, even though a.py before it could be placed.
  auto outside = prior_session_files(p.map, {input("a.py", 11), input("z.py", 99)});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "scoped: file outside the prior universe");
}

// An edited file takes the size of its fresh graph, and the blocks behind it shift by the
// difference. Edited files come first in the result, then the dirty ones in the order given.
TEST(ScopedEntryTest, DefsChangedPlacesEditedBlocksThenTranslatedReferrers) {
  Prior p = prior_tree();
  const Kg grown = fresh_file("a.py", 7);  // 5 rows become 8
  const Kg shrunk = fresh_file("b.py", 1);  // 5 rows become 2

  auto only_edited = plan_defs_changed(p.graph, p.map, {{input("a.py", 11), &grown}}, {});
  ASSERT_TRUE(only_edited) << only_edited.error().message();
  EXPECT_EQ(placed(only_edited->files), (std::vector<Placed>{{"a.py", 0, 8}}));

  // a.py grows by 3 rows, so b.py moves from 5 to 8 and c.py from 10 to 13. Their own sizes stay
  // at 5.
  auto grew = plan_defs_changed(p.graph, p.map, {{input("a.py", 11), &grown}},
                                {input("c.py", 33), input("b.py", 22)});
  ASSERT_TRUE(grew) << grew.error().message();
  EXPECT_EQ(placed(grew->files), (std::vector<Placed>{{"a.py", 0, 8}, {"c.py", 13, 5}, {"b.py", 8, 5}}));

  // Edited files in the caller's order, each at its block's new start.
  auto both = plan_defs_changed(p.graph, p.map, {{input("b.py", 22), &shrunk}, {input("a.py", 11), &grown}},
                                {input("c.py", 33)});
  // b.py starts at 8 because a.py in front of it grew, although b.py is listed first. It now has 2
  // rows, so c.py starts at 10; the gain of 3 and the loss of 3 cancel out.
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(placed(both->files), (std::vector<Placed>{{"b.py", 8, 2}, {"a.py", 0, 8}, {"c.py", 10, 5}}));
}

// Each row breaks one rule of the plan and names the text expected for it. In the overlap case
// b.py comes first and is valid, which shows that the dirty files after the first are checked as
// well.
TEST(ScopedEntryTest, DefsChangedRefusals) {
  Prior p = prior_tree();
  const Kg fresh = fresh_file("a.py", 2);
  struct Case {
    const char* label;
    std::vector<EditedFileInput> edited;
    std::vector<DirtyFileInput> dirty;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"nothing edited", {}, {input("a.py", 11)}, "scoped: defs-changed session with no edited file"},
      {"edited key unknown", {{input("z.py", 99), &fresh}}, {}, "scoped: edited file outside the prior universe"},
      {"edited twice", {{input("a.py", 11), &fresh}, {input("a.py", 11), &fresh}}, {},
       "scoped: edited file repeated in the overlay"},
      {"dirty key unknown", {{input("a.py", 11), &fresh}}, {input("z.py", 99)},
       "scoped: dirty file outside the prior universe"},
      {"dirty file is the edited one", {{input("a.py", 11), &fresh}}, {input("b.py", 22), input("a.py", 11)},
       "scoped: dirty file overlaps an edited block"},
      {"no fresh graph", {{input("a.py", 11), nullptr}}, {}, "scoped: edited file without its fresh graph"},
  };
  for (const Case& c : cases) {
    auto got = plan_defs_changed(p.graph, p.map, c.edited, c.dirty);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.text) << c.label;
  }
}

// One name may belong to several definitions, here a function and a method both called `run`.
// Their kinds must be listed in row order, function first.
TEST(ScopedEntryTest, DefKindsListKindsByNameInRowOrder) {
  KgWriter w = KgWriter::new_in_memory();
  std::vector<kg::test::Item> items = {
      item("run", SymbolType::Function, "()"),
      item("K", SymbolType::Class, "", {member("run", SymbolType::Method, "(self)", true)}),
  };
  w.ingest_file_with_spans("a.py", items);
  const uint64_t rows = w.row_count();
  Kg g = seal(std::move(w));
  using Kinds = std::map<std::string, std::vector<SymbolKind>>;
  // The range starts at the file's own row, which adds no name to the map.
  EXPECT_EQ(resolve::scoped::def_kinds_of(g, 0, static_cast<uint32_t>(rows)),
            (Kinds{{"run", {SymbolKind::Function, SymbolKind::Method}}, {"K", {SymbolKind::Class}}}));
  // The arguments are a first row and a count, so this reads row 1 alone, the top-level `run`, and
  // leaves out the method.
  EXPECT_EQ(resolve::scoped::def_kinds_of(g, 1, 1), (Kinds{{"run", {SymbolKind::Function}}}));
  EXPECT_EQ(resolve::scoped::def_kinds_of(g, rows, 3), Kinds{});  // rows past the graph
}

// Writes the pack by hand: the magic bytes, a record count of 2, then the two records. The count
// has to match the number of put_record calls below.
TEST(ScopedEntryTest, PackProductSourceCopiesStoredBytes) {
  testing_util::ScratchDir d;
  std::vector<uint8_t> p(pack::kPackMagic, pack::kPackMagic + 4);
  pack::put_u32(p, 2);
  // A record is the path and then the body, each preceded by its length as a 32-bit number.
  auto put_record = [&](std::string_view path, std::string_view body) {
    pack::put_u32(p, static_cast<uint32_t>(path.size()));
    p.insert(p.end(), path.begin(), path.end());
    pack::put_u32(p, static_cast<uint32_t>(body.size()));
    p.insert(p.end(), body.begin(), body.end());
  };
  // The length is given because the body contains a zero byte, at which a plain string literal
  // would be cut off. It counts 2 escaped bytes and 7 letters, 9 in all.
  put_record("/r/a.py", std::string_view("\x01\x00product", 9));
  put_record("/r/b.py", "");
  testing_util::write_bytes(d.file("products.pack"), p);
  auto reader = pack::PackReader::open_rooted(d.path(), "");
  ASSERT_TRUE(reader);
  PackProductSource source(*reader);
  EXPECT_EQ(source.product("/r/a.py"), (std::vector<uint8_t>{1, 0, 'p', 'r', 'o', 'd', 'u', 'c', 't'}));
  // An empty stored body gives an empty vector, which must stay distinct from the nullopt for a
  // path the pack does not hold.
  EXPECT_EQ(source.product("/r/b.py"), std::vector<uint8_t>{});
  EXPECT_EQ(source.product("/r/c.py"), std::nullopt);
}

}  // namespace
}  // namespace pelnar::ingest::scoped
