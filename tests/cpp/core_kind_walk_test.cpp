// The kind walk under find_all against the cursor pre-order walk: the same
// nodes, in the same order, with the same kinds (aliases included) and the
// same positions, over texts with comments, errors, missing nodes and deep
// nesting, from the root and from inner nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/kind_set.h"
#include "core/kind_walk.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

// What identifies a yielded node: identity, kind as seen, and position.
struct Seen {
  const void* id;
  uint16_t kind;
  uint32_t start_byte, row, column, end_byte;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(TSNode n) {
  TSPoint p = ts_node_start_point(n);
  return {n.id, ts_node_symbol(n), ts_node_start_byte(n), p.row, p.column, ts_node_end_byte(n)};
}

std::vector<Seen> by_cursor(const Node& start, const KindSet* kinds) {
  std::vector<Seen> out;
  Dfs walk = start.dfs();
  while (auto n = walk.next())
    if (!kinds || kinds->contains(n->kind_id())) out.push_back(seen(n->raw()));
  return out;
}

std::vector<Seen> by_kind_walk(const Node& start, const KindSet* kinds) {
  std::vector<Seen> out;
  PelnarKindWalk w;
  pelnar_kind_walk_init(&w, start.raw(), kinds ? kinds->words() : nullptr, kinds ? kinds->size() : 0);
  TSNode n;
  while (pelnar_kind_walk_next(&w, &n)) out.push_back(seen(n));
  EXPECT_FALSE(w.failed);
  pelnar_kind_walk_free(&w);
  return out;
}

TEST(KindWalk, AgreesWithTheCursorWalk) {
  struct Case {
    SupportLang lang;
    std::string text;
  };
  const std::string deep = "x = " + std::string(300, '[') + "1" + std::string(300, ']') + "\n";
  const Case cases[] = {
      // Comments are extras; `def` bodies and calls carry aliases.
      {SupportLang::Python, "import os  # c\nclass A:\n    def f(self, b):  # d\n        return g(b, *a, k=1)\n"},
      {SupportLang::Python, deep},
      {SupportLang::Python, "def f(:\n  return ((1, \n"},  // errors and missing nodes
      {SupportLang::JavaScript, "const o = {a: 1, /* c */ b() { return this.a?.x; }};\nlet s = `t${o.a}`;\n"},
      {SupportLang::TypeScript, "function f<T>(a: T): T { return a as T; }\nf(\n"},
      {SupportLang::C, "int main() { return 0 }\n"},  // a missing `;`
      {SupportLang::Html, "<div a=\"1\"><script>let x = 1;</script><p>t</div>\n"},
  };
  for (const Case& c : cases) {
    Root root = parse(c.text, c.lang);
    std::vector<Node> starts{root.root()};
    // A few inner starting points: the walk must stay inside their subtree.
    Dfs walk = root.root().dfs();
    size_t k = 0;
    while (auto n = walk.next())
      if (++k % 7 == 0 && starts.size() < 6) starts.push_back(*n);
    for (const Node& start : starts) {
      auto all = by_cursor(start, nullptr);
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(by_kind_walk(start, nullptr), all) << c.text << " from " << start.kind();
      // One-kind sets for every kind present, plus a two-kind set.
      std::vector<uint16_t> kinds;
      for (const Seen& s : all)
        if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
      for (uint16_t kind : kinds) {
        KindSet one = KindSet::single(kind);
        EXPECT_EQ(by_kind_walk(start, &one), by_cursor(start, &one)) << c.text << " kind " << kind;
      }
      KindSet two{kinds.front(), kinds.back()};
      EXPECT_EQ(by_kind_walk(start, &two), by_cursor(start, &two)) << c.text;
    }
  }
}

}  // namespace
}  // namespace pelnar::core
