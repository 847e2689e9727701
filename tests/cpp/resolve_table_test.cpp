#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kg/writer.h"
#include "resolve/intern.h"
#include "resolve/table.h"
#include "util/assert.h"

namespace pelnar::resolve {
namespace {

uint64_t def(kg::KgWriter& w, const std::string& name, const std::string& path, uint8_t kind, bool exported = false) {
  static int serial = 0;
  kg::Definition d;
  d.name = name;
  const std::string q = path + "#" + name + "#" + std::to_string(serial++);
  d.qualified_name = q;
  d.path = path;
  d.kind = kind;
  d.flags = exported ? 1 : 0;
  return w.define(d);
}

// Phase-trace lines written while `body` runs.
template <class F>
std::string traced(F&& body) {
  const char* old = std::getenv("PELNAR_PHASE_TRACE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  body();
  std::string out = ::testing::internal::GetCapturedStderr();
  if (saved) setenv("PELNAR_PHASE_TRACE", saved->c_str(), 1);
  else unsetenv("PELNAR_PHASE_TRACE");
  return out;
}

TEST(ResolveTable, FinalizeGroupsByFirstOccurrenceKeepingOrder) {
  Interner in;
  SymbolTable t;
  const NameId a = in.intern("a"), b = in.intern("b"), never = in.intern("never");
  t.add(b, Symbol{7, 0, 1, 8, 0});
  t.add(a, Symbol{1, 0, 1, 8, 0});
  t.add(b, Symbol{3, 0, 1, 8, 0});
  t.finalize();
  EXPECT_TRUE(t.pending.empty());
  auto cb = t.candidates(b);
  ASSERT_EQ(cb.size(), 2u);
  EXPECT_EQ(cb[0].node, 7u);
  EXPECT_EQ(cb[1].node, 3u);
  EXPECT_EQ(t.candidates(a).size(), 1u);
  EXPECT_TRUE(t.candidates(never).empty());
  EXPECT_TRUE(t.candidates((63u << 26) + 1000).empty());
}

TEST(ResolveTable, FilesByNameSortedAndUnique) {
  Interner in;
  SymbolTable t;
  t.insert_file(in, "b/x.h", 2);
  t.insert_file(in, "a/x.h", 1);
  t.insert_file(in, "b/x.h", 3);
  t.insert_file(in, "x.h", 4);
  t.finalize();
  const auto* list = t.files_named("x.h");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].first, "a/x.h");
  EXPECT_EQ((*list)[1].first, "b/x.h");
  EXPECT_EQ((*list)[2].first, "x.h");
  EXPECT_EQ(*t.file_of(in.peek("b/x.h")), 3u);
}

TEST(ResolveTable, BuildOverWriterOwnersImportsAndFiles) {
  auto w = kg::KgWriter::new_in_memory();
  Interner in;
  const uint64_t file = def(w, "m.py", "m.py", 0);
  const uint64_t cls = def(w, "Hidden", "m.py", 3, true);
  const uint64_t meth = def(w, "run", "m.py", 9);
  const uint64_t imp = def(w, "run", "m.py", 15);
  const uint64_t orphan = def(w, "unseen", "m.py", 8);
  w.add_edge(static_cast<uint32_t>(file), static_cast<uint32_t>(cls), 0);
  w.add_edge(static_cast<uint32_t>(cls), static_cast<uint32_t>(meth), 7);
  in.intern("run");
  const SymbolTable t = build_symbol_table_over(w, in, owner_rows_of(w));
  auto c = t.candidates(in.peek("run"));
  ASSERT_EQ(c.size(), 1u);  // the Import definition is never a candidate
  EXPECT_EQ(c[0].node, meth);
  EXPECT_EQ(c[0].owner, in.peek(kUnreferencedOwner));  // "Hidden" was never interned
  EXPECT_NE(c[0].owner, 0u);
  EXPECT_EQ(in.peek("Hidden"), 0u);  // not a candidate: nothing references it
  EXPECT_EQ(in.peek("unseen"), 0u);
  EXPECT_EQ(*t.file_of(in.peek("m.py")), file);
  (void)imp;
  (void)orphan;
  std::vector<uint64_t> bad(w.row_count(), kNoOwnerRow);
  bad[meth] = 999;  // an owner row without a definition gives owner 0
  const SymbolTable t2 = build_symbol_table_over(w, in, bad);
  EXPECT_EQ(t2.candidates(in.peek("run"))[0].owner, 0u);
}

TEST(ResolveTable, ParallelBuildAboveFourThousandRows) {
  for (const int rows : {4096, 4097}) {
    auto w = kg::KgWriter::new_in_memory();
    Interner in;
    in.intern("f");
    def(w, "p.c", "p.c", 0);
    for (int i = 1; i < rows; ++i) def(w, i % 2 ? "f" : "g", "p.c", 8);
    SymbolTable t;
    const std::string out = traced([&] { t = build_symbol_table_over(w, in, owner_rows_of(w)); });
    const bool parallel = rows > 4096;
    EXPECT_EQ(out.find("table: owner pass done") != std::string::npos, parallel) << rows;
    EXPECT_EQ(out.find("table: shards built") != std::string::npos, parallel) << rows;
    EXPECT_EQ(out.find("table: finalized") != std::string::npos, parallel) << rows;
    auto c = t.candidates(in.peek("f"));
    ASSERT_EQ(c.size(), static_cast<size_t>(rows / 2));
    for (size_t i = 1; i < c.size(); ++i) EXPECT_LT(c[i - 1].node, c[i].node);
  }
}

}  // namespace
}  // namespace pelnar::resolve
