// The kind walk under find_all against the cursor pre-order walk: the same
// nodes, in the same order, with the same kinds (aliases included) and the
// same positions, over texts with comments, errors, missing nodes and deep
// nesting, from the root and from inner nodes. The pre-order walk built on
// it tells the same depths as the cursor and passes over the same subtrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/children.h"
#include "core/kind_set.h"
#include "core/kind_walk.h"
#include "core/node_table.h"
#include "core/preorder_walk.h"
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

struct WalkCase {
  SupportLang lang;
  std::string text;
};

const std::vector<WalkCase>& walk_cases() {
  const std::string deep = "x = " + std::string(300, '[') + "1" + std::string(300, ']') + "\n";
  std::string wide = "x = [";
  for (int i = 0; i < 600; ++i) wide += std::to_string(i) + (i % 7 == 0 ? ", # c\n" : ", ");
  wide += "]\n";
  static const std::vector<WalkCase> cases = {
      // Comments are extras; `def` bodies and calls carry aliases.
      {SupportLang::Python, "import os  # c\nclass A:\n    def f(self, b):  # d\n        return g(b, *a, k=1)\n"},
      {SupportLang::Python, deep},
      {SupportLang::Python, "def f(:\n  return ((1, \n"},  // errors and missing nodes
      {SupportLang::JavaScript, "const o = {a: 1, /* c */ b() { return this.a?.x; }};\nlet s = `t${o.a}`;\n"},
      {SupportLang::TypeScript, "function f<T>(a: T): T { return a as T; }\nf(\n"},
      {SupportLang::C, "int main() { return 0 }\n"},  // a missing `;`
      {SupportLang::Html, "<div a=\"1\"><script>let x = 1;</script><p>t</div>\n"},
      // Fields through hidden parents (declarators, qualified names, patterns).
      {SupportLang::Cpp, "namespace n { template <class T> int A<T>::f(int* const p[2]) const { return p[0]->g(); } }\n"},
      {SupportLang::Rust, "impl<T> S<T> { fn f(&self, (a, b): (u8, u8)) -> u8 { let S { x, .. } = self; a } }\n"},
      {SupportLang::Go, "func (r *R) F(a, b int) (c int, err error) { c, err = r.g(a)[0], nil; return }\n"},
      // A wide list: its elements sit under many levels of hidden repeats.
      {SupportLang::Python, wide},
      {SupportLang::Python, "@d(1)\nasync def f(a: int = 1, *b, c, **d) -> T:\n    x: int = y[1:2] if z else lambda q: q\n"},
  };
  return cases;
}

// The root and every `every`-th node of its walk after it, `most` in all.
std::vector<Node> starts_in(const Root& root, size_t every, size_t most) {
  std::vector<Node> starts{root.root()};
  Dfs walk = root.root().dfs();
  size_t k = 0;
  while (auto n = walk.next())
    if (++k % every == 0 && starts.size() < most) starts.push_back(*n);
  return starts;
}

TEST(KindWalk, AgreesWithTheCursorWalk) {
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    // A few inner starting points: the walk must stay inside their subtree.
    const std::vector<Node> starts = starts_in(root, 7, 6);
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

// A node with its depth below the start.
struct AtDepth {
  Seen node;
  size_t depth;
  friend bool operator==(const AtDepth&, const AtDepth&) = default;
};

// The cursor walk from `start`, passing over the subtree of every node whose
// position in the walk `skip` takes.
template <class Skip>
std::vector<AtDepth> cursor_walk(const Node& start, Skip skip) {
  std::vector<AtDepth> out;
  CursorLease c(start.raw());
  size_t depth = 0;
  for (;;) {
    out.push_back({seen(ts_tree_cursor_current_node(c.get())), depth});
    if (!skip(out.size() - 1) && ts_tree_cursor_goto_first_child(c.get())) {
      ++depth;
      continue;
    }
    for (;;) {
      if (depth == 0) return out;
      if (ts_tree_cursor_goto_next_sibling(c.get())) break;
      ts_tree_cursor_goto_parent(c.get());
      --depth;
    }
  }
}

// The facts a walk read during its step are the node calls' answers.
void expect_step_facts(const PreorderWalk& w) {
  const TSNode n = w.current();
  EXPECT_EQ(w.symbol(), ts_node_symbol(n));
  EXPECT_EQ(w.named(), ts_node_is_named(n));
  EXPECT_EQ(w.has_children(), ts_node_child_count(n) != 0);
  EXPECT_EQ(w.end_byte(), ts_node_end_byte(n));
}

template <class Skip>
std::vector<AtDepth> preorder_walk(const Node& start, Skip skip) {
  std::vector<AtDepth> out;
  PreorderWalk w(start.raw());
  while (w.next()) {
    out.push_back({seen(w.current()), w.depth()});
    expect_step_facts(w);
    if (skip(out.size() - 1)) w.skip_subtree();
  }
  return out;
}

TEST(PreorderWalk, DepthsAndSkippedSubtreesAgreeWithTheCursor) {
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    const std::vector<Node> starts = starts_in(root, 5, 5);
    for (const Node& start : starts) {
      auto none = [](size_t) { return false; };
      EXPECT_EQ(preorder_walk(start, none), cursor_walk(start, none)) << c.text << " from " << start.kind();
      // Passing over the start ends the walk; then every third, every
      // seventh node's subtree, and every subtree.
      for (size_t every : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
        auto skip = [every](size_t i) { return every == 0 ? i == 0 : i % every == every - 1; };
        EXPECT_EQ(preorder_walk(start, skip), cursor_walk(start, skip))
            << c.text << " from " << start.kind() << " skipping every " << every;
      }
    }
  }
  // A null start gives nothing.
  PreorderWalk empty(TSNode{});
  EXPECT_FALSE(empty.next());
}

// The one-pass shape against the shape read off a walk of every visible
// node: node count, the deepest frame count at a visible node, and the error
// nodes' widths squared.
TEST(TreeShape, AgreesWithAWalkOfEveryNode) {
  std::vector<WalkCase> cases = walk_cases();
  // Wide error nodes, and errors inside errors.
  cases.push_back({SupportLang::Python, "def f(:\n" + std::string(200, ')') + "\n  x = [1, 2\n"});
  cases.push_back({SupportLang::JavaScript, "let a = {{{ ] ) ( [ ;;; }\n function ( { \n"});
  for (const WalkCase& c : cases) {
    Root root = parse(c.text, c.lang);
    std::vector<Node> starts{root.root()};
    Dfs walk = root.root().dfs();
    size_t k = 0;
    while (auto n = walk.next())
      if (++k % 4 == 0 && starts.size() < 8) starts.push_back(*n);
    for (const Node& start : starts) {
      PelnarTreeShape want{0, 0, 0};
      PelnarKindWalk w;
      pelnar_kind_walk_init(&w, start.raw(), nullptr, 0);
      TSNode n;
      while (pelnar_kind_walk_next(&w, &n)) {
        ++want.nodes;
        want.depth = std::max(want.depth, w.depth);
        if (ts_node_is_error(n)) want.error_width_squares += uint64_t{ts_node_child_count(n)} * ts_node_child_count(n);
      }
      pelnar_kind_walk_free(&w);
      PelnarTreeShape got;
      ASSERT_TRUE(pelnar_tree_shape(start.raw(), &got));
      EXPECT_EQ(got.nodes, want.nodes) << c.text << " from " << start.kind();
      EXPECT_EQ(got.depth, want.depth) << c.text << " from " << start.kind();
      EXPECT_EQ(got.error_width_squares, want.error_width_squares) << c.text << " from " << start.kind();
    }
  }
}

// The node table against the walks it stands for: rows are the nodes of
// the runtime walk with the same handles (alias included), depths and
// facts; `next` ends each row's subtree as the cursor sees it; the shape is
// the one-pass shape's. A walk over the table from any row, with or without
// kinds and skips, tells what the runtime walk from that node tells.
std::vector<AtDepth> preorder_walk_over(const NodeTable& table, size_t first, const KindSet* kinds,
                                        const std::function<bool(size_t)>& skip) {
  std::vector<AtDepth> out;
  PreorderWalk w(table, first, kinds);
  while (w.next()) {
    out.push_back({seen(w.current()), w.depth()});
    EXPECT_EQ(w.table(), &table);
    EXPECT_EQ(table.node(w.row_index()).id, w.current().id);
    expect_step_facts(w);
    if (skip(out.size() - 1)) w.skip_subtree();
  }
  return out;
}

std::vector<AtDepth> preorder_walk_in_tree(TSNode start, const KindSet* kinds,
                                           const std::function<bool(size_t)>& skip) {
  std::vector<AtDepth> out;
  PreorderWalk w(start, kinds);
  while (w.next()) {
    out.push_back({seen(w.current()), w.depth()});
    if (skip(out.size() - 1)) w.skip_subtree();
  }
  return out;
}

TEST(NodeTable, RowsShapeAndWalksAgreeWithTheRuntimeWalk) {
  std::vector<WalkCase> cases = walk_cases();
  cases.push_back({SupportLang::Python, "def f(:\n" + std::string(200, ')') + "\n  x = [1, 2\n"});
  cases.push_back({SupportLang::Python, ""});
  NodeTable table;  // built again for every case, as the extraction does
  for (const WalkCase& c : cases) {
    Root root = parse(c.text, c.lang);
    for (const Node& start : starts_in(root, 6, 4)) {
      ASSERT_TRUE(table.build(start.raw()));
      ASSERT_TRUE(table.starts_at(start.raw()));
      // Rows: every node of the runtime walk, in order.
      PreorderWalk w(start.raw());
      size_t i = 0;
      while (w.next()) {
        ASSERT_LT(i, table.size());
        const TSNode want = w.current();
        const TSNode got = table.node(i);
        EXPECT_EQ(seen(got), seen(want)) << c.text << " row " << i;
        EXPECT_EQ(got.context[3], want.context[3]) << c.text << " row " << i;
        EXPECT_EQ(got.tree, want.tree);
        EXPECT_EQ(table.row(i).depth, w.depth());
        EXPECT_EQ(table.row(i).named != 0, w.named());
        EXPECT_EQ(table.row(i).has_children != 0, w.has_children());
        ++i;
      }
      EXPECT_EQ(i, table.size()) << c.text;
      // Each row's subtree ends where the cursor leaves it.
      const auto all = cursor_walk(start, [](size_t) { return false; });
      for (size_t r = 0; r < all.size(); ++r) {
        size_t end = r + 1;
        while (end < all.size() && all[end].depth > all[r].depth) ++end;
        EXPECT_EQ(table.row(r).next, end) << c.text << " row " << r;
      }
      PelnarTreeShape want;
      ASSERT_TRUE(pelnar_tree_shape(start.raw(), &want));
      EXPECT_EQ(table.shape().nodes, want.nodes) << c.text;
      EXPECT_EQ(table.shape().depth, want.depth) << c.text;
      EXPECT_EQ(table.shape().error_width_squares, want.error_width_squares) << c.text;
      // A tree of as many rows as the cap is kept; one row more is not.
      const size_t rows = table.size();
      EXPECT_FALSE(table.build(start.raw(), rows - 1)) << c.text;
      EXPECT_TRUE(table.empty());
      EXPECT_FALSE(table.starts_at(start.raw()));
      EXPECT_TRUE(table.build(start.raw(), rows)) << c.text;
      EXPECT_EQ(table.size(), rows);
    }
    // Walks over the table from inner rows, with kinds and skips.
    ASSERT_TRUE(table.build(root.root().raw()));
    std::vector<uint16_t> kinds;
    for (size_t r = 0; r < table.size(); ++r)
      if (std::find(kinds.begin(), kinds.end(), table.row(r).symbol) == kinds.end()) kinds.push_back(table.row(r).symbol);
    KindSet two{kinds.front(), kinds.back()};
    KindSet none;
    for (size_t first = 0; first < table.size(); first += 1 + table.size() / 7) {
      const TSNode start = table.node(first);
      for (const KindSet* set : std::vector<const KindSet*>{nullptr, &two, &none}) {
        for (size_t every : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
          auto skip = [every](size_t i) { return every == 0 ? i == 0 : i % every == every - 1; };
          EXPECT_EQ(preorder_walk_over(table, first, set, skip), preorder_walk_in_tree(start, set, skip))
              << c.text << " from row " << first << " skipping every " << every;
        }
      }
    }
  }
  // A null start gives an empty table, and a walk past the rows nothing.
  ASSERT_TRUE(table.build(TSNode{}));
  EXPECT_TRUE(table.empty());
  PreorderWalk past(table, 0);
  EXPECT_FALSE(past.next());
}

// Past its row cap, a tree is tabled for the walks only when it nests
// deeper than kDeepLevels (walked directly, its parents would cost a
// descent each); a shallow one is not, and its shape comes with the no.
TEST(NodeTable, DeepTreesAreTabledPastTheCap) {
  std::string deep;
  for (uint32_t i = 0; i <= NodeTable::kDeepLevels; ++i) deep += "[";
  deep += "1";
  for (uint32_t i = 0; i <= NodeTable::kDeepLevels; ++i) deep += "]";
  const Root nested = parse(deep, SupportLang::Json);
  const Root flat = parse("[1, 2, 3, 4, 5, 6, 7, 8]", SupportLang::Json);
  NodeTable table;
  TreeShape shape;
  ASSERT_TRUE(table.build_for_walks(nested.root().raw(), &shape, 10));
  EXPECT_TRUE(table.starts_at(nested.root().raw()));
  EXPECT_GT(table.size(), NodeTable::kDeepLevels);
  EXPECT_FALSE(table.build_for_walks(flat.root().raw(), &shape, 10));
  EXPECT_TRUE(table.empty());
  const TreeShape want = tree_shape(flat.root().raw());
  EXPECT_EQ(shape.nodes, want.nodes);
  EXPECT_EQ(shape.depth, want.depth);
  EXPECT_TRUE(table.build_for_walks(flat.root().raw(), &shape));
}

}  // namespace
// The field lookup against the runtime's own: every node of every case
// (the root included) asked for every field of its grammar, both answers
// the same node at the same position with the same alias.
// Without a node table, and with a table of the whole tree or of an inner
// node made active (nodes outside an inner table are looked up in the
// subtrees); the lookup that also tells the child's kind, and the lookup
// by a row of the table, agree too.
TEST(FieldLookup, AgreesWithTheRuntime) {
  size_t found = 0, from_rows = 0, by_row = 0;
  NodeTable table;
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    const TSLanguage* lang = ts_node_language(root.root().raw());
    const uint32_t fields = ts_language_field_count(lang);
    for (const Node& start : starts_in(root, 5, 3)) {
      ASSERT_TRUE(table.build(start.raw()));
      for (const NodeTable* active : std::vector<const NodeTable*>{nullptr, &table}) {
        ActiveNodeTable scope(active);
        Dfs walk = root.root().dfs();
        while (auto n = walk.next()) {
          for (TSFieldId f = 0; f <= fields + 1; ++f) {
            TSNode want = ts_node_child_by_field_id(n->raw(), f);
            TSNode got = pelnar_child_by_field_id(n->raw(), f);
            ASSERT_EQ(ts_node_is_null(got), ts_node_is_null(want)) << c.text << " " << n->kind() << " field " << f;
            if (ts_node_is_null(want)) continue;
            ++found;
            if (active) ++from_rows;
            EXPECT_EQ(seen(got), seen(want)) << c.text << " " << n->kind() << " field " << f;
            EXPECT_EQ(got.context[3], want.context[3]) << c.text << " " << n->kind() << " field " << f;
            EXPECT_EQ(got.tree, want.tree);
            // The lookup that also tells the child's kind gives the same node.
            TSSymbol kind = 0;
            TSNode with_kind = pelnar_child_by_field_id_kind(n->raw(), f, &kind);
            EXPECT_EQ(seen(with_kind), seen(want)) << c.text << " " << n->kind() << " field " << f;
            EXPECT_EQ(with_kind.context[3], want.context[3]);
            EXPECT_EQ(kind, ts_node_symbol(want)) << c.text << " " << n->kind() << " field " << f;
          }
          TSSymbol none_kind = 1;
          for (TSFieldId f = 0; f <= fields + 1; ++f) {
            if (!ts_node_is_null(ts_node_child_by_field_id(n->raw(), f))) continue;
            EXPECT_TRUE(ts_node_is_null(pelnar_child_by_field_id_kind(n->raw(), f, &none_kind)));
            EXPECT_EQ(none_kind, 0);
          }
        }
      }
      // Asked by row, the table answers as the runtime does, or declines.
      for (uint32_t r = 0; r < table.size(); ++r) {
        for (TSFieldId f = 0; f <= fields + 1; ++f) {
          uint32_t child = 0;
          if (!pelnar_node_table_field_row(table.raw(), r, f, &child)) continue;
          ++by_row;
          TSNode want = ts_node_child_by_field_id(table.node(r), f);
          ASSERT_EQ(child == UINT32_MAX, ts_node_is_null(want)) << c.text << " row " << r << " field " << f;
          if (child == UINT32_MAX) continue;
          EXPECT_EQ(seen(table.node(child)), seen(want)) << c.text << " row " << r << " field " << f;
          EXPECT_EQ(table.node(child).context[3], want.context[3]);
        }
      }
    }
  }
  EXPECT_GT(found, 100u);
  EXPECT_GT(from_rows, 100u);
  EXPECT_GT(by_row, 100u);
}

// A field its node's production names once, for a visible child, holds
// that one child: every child the cursor reports in such a field is the
// one the lookup finds. Every node of every case, and of declarations that
// name several names in one field, asked for every field of its grammar.
TEST(FieldLookup, AFieldThatCannotRepeatHoldsTheChildTheLookupFinds) {
  std::vector<WalkCase> cases = walk_cases();
  cases.push_back({SupportLang::Go, "var a, b int\nfunc f() { c, d := 1, 2; var e, g = 3, 4 }\n"});
  cases.push_back({SupportLang::Java, "class A { int a, b; void f(int x) { int c = 1, d; } }\n"});
  cases.push_back({SupportLang::Kotlin, "val (a, b) = p\nfun f(x: Int) = x\n"});
  cases.push_back({SupportLang::Python, "a = 1\nb, c = d\ne: int = 2\nf.g[0] = h = 3\n"});
  cases.push_back({SupportLang::TypeScript, "let [a, b] = c, d: T = new D();\nfunction f({x, y}: P, ...r: R[]) {}\n"});
  size_t single = 0, repeated = 0;
  for (const WalkCase& c : cases) {
    Root root = parse(c.text, c.lang);
    const TSLanguage* lang = ts_node_language(root.root().raw());
    const uint32_t fields = ts_language_field_count(lang);
    Dfs walk = root.root().dfs();
    while (auto n = walk.next()) {
      for (TSFieldId f = 0; f <= fields + 1; ++f) {
        std::vector<Seen> in_field;
        TSTreeCursor cursor = ts_tree_cursor_new(n->raw());
        if (f != 0 && ts_tree_cursor_goto_first_child(&cursor)) {
          do {
            if (ts_tree_cursor_current_field_id(&cursor) == f) in_field.push_back(seen(ts_tree_cursor_current_node(&cursor)));
          } while (ts_tree_cursor_goto_next_sibling(&cursor));
        }
        ts_tree_cursor_delete(&cursor);
        if (in_field.size() > 1) {
          ++repeated;
          EXPECT_TRUE(pelnar_field_may_repeat(n->raw(), f)) << c.text << " " << n->kind() << " field " << f;
        }
        if (pelnar_field_may_repeat(n->raw(), f)) continue;
        ++single;
        const TSNode want = ts_node_child_by_field_id(n->raw(), f);
        ASSERT_EQ(in_field.size(), ts_node_is_null(want) ? 0u : 1u) << c.text << " " << n->kind() << " field " << f;
        if (!in_field.empty()) EXPECT_EQ(in_field.front(), seen(want)) << c.text << " " << n->kind() << " field " << f;
      }
    }
  }
  EXPECT_GT(single, 1000u);
  EXPECT_GT(repeated, 3u);
}

// The rows of a table answer lookups themselves, but for nodes whose
// children's fields they cannot tell: in these cases only a few nodes are
// such.
TEST(FieldLookup, RowsTellTheFieldsOfMostNodes) {
  NodeTable table;
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    ASSERT_TRUE(table.build(root.root().raw()));
    size_t unsure = 0;
    for (size_t r = 0; r < table.size(); ++r) unsure += (table.row(r).field & PELNAR_ROW_FIELDS_UNSURE) != 0;
    EXPECT_LE(unsure * 10, table.size()) << c.text;
  }
}

// The child steps against the cursor's first-child and next-sibling steps:
// for every node of every case, the same children (or named children), in
// order, with the same positions and aliases; a copy taken midway goes on
// from the same child.
TEST(ChildSteps, AgreeWithTheCursor) {
  size_t deepest_hidden = 0;
  NodeTable table;
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    const std::vector<Node> starts = starts_in(root, 7, 2);
    for (size_t tabled = 0; tabled <= starts.size(); ++tabled) {
    // First without a table, then with one of the whole tree or of an
    // inner node active.
    if (tabled) ASSERT_TRUE(table.build(starts[tabled - 1].raw()));
    ActiveNodeTable scope(tabled ? &table : nullptr);
    Dfs walk = root.root().dfs();
    while (auto n = walk.next()) {
      for (bool named_only : {false, true}) {
        std::vector<TSNode> want;
        CursorLease cur(n->raw());
        if (ts_tree_cursor_goto_first_child(cur.get())) {
          do {
            TSNode k = ts_tree_cursor_current_node(cur.get());
            if (!named_only || ts_node_is_named(k)) want.push_back(k);
          } while (ts_tree_cursor_goto_next_sibling(cur.get()));
        }
        ChildSteps steps(n->raw(), named_only);
        std::vector<TSNode> got;
        TSNode k;
        while (got.size() < want.size() / 2 && steps.next(k)) got.push_back(k);
        ChildSteps rest(std::move(steps));
        while (rest.next(k)) got.push_back(k);
        ASSERT_EQ(got.size(), want.size()) << c.text << " " << n->kind() << " named " << named_only;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(seen(got[i]), seen(want[i])) << c.text << " " << n->kind() << " child " << i;
          EXPECT_EQ(got[i].context[3], want[i].context[3]) << c.text << " " << n->kind() << " child " << i;
        }
      }
      PelnarChildIter it;
      pelnar_child_iter_init(&it, n->raw());
      TSNode k;
      while (pelnar_child_iter_next(&it, false, &k)) deepest_hidden = std::max<size_t>(deepest_hidden, it.depth);
      EXPECT_FALSE(it.failed);
      pelnar_child_iter_free(&it);
    }
    }
  }
  // The wide list passes its inline frames.
  EXPECT_GT(deepest_hidden, size_t{PELNAR_CHILD_ITER_INLINE});
}

// A node's kind and end, asked while a table is active, are the runtime's:
// for the nodes the last few child steps gave (read from their rows), for
// nodes found long before, and for nodes of another tree after the table
// was built again for it.
TEST(NodeFacts, RecentRowsAgreeWithTheRuntime) {
  const std::vector<WalkCase>& cases = walk_cases();
  NodeTable table;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Root root = parse(cases[i].text, cases[i].lang);
    const Root other = parse(cases[(i + 1) % cases.size()].text, cases[(i + 1) % cases.size()].lang);
    std::vector<TSNode> found;
    for (const Root* tabled : {&root, &other}) {
      ASSERT_TRUE(table.build(tabled->root().raw()));
      ActiveNodeTable scope(&table);
      Dfs walk = tabled->root().dfs();
      while (auto n = walk.next()) {
        ChildSteps steps(n->raw(), false);
        TSNode k;
        while (steps.next(k)) found.push_back(k);
        std::vector<TSNode> asked(found.end() - std::min<size_t>(found.size(), 6), found.end());
        if (!found.empty()) asked.push_back(found[found.size() / 2]);
        for (const TSNode& x : asked) {
          EXPECT_EQ(pelnar_node_symbol(x), ts_node_symbol(x)) << cases[i].text;
          EXPECT_EQ(pelnar_node_end_byte(x), ts_node_end_byte(x)) << cases[i].text;
        }
      }
    }
  }
}

// A node's parent, asked while a table of the whole tree or of an inner
// node is active, is the runtime's (the table answers the nodes below its
// first row but empty ones; the runtime the rest): for every node of every
// case, and along a climb from the deepest node to the root.
TEST(Parents, AgreeWithTheRuntime) {
  size_t from_rows = 0;
  NodeTable table;
  for (const WalkCase& c : walk_cases()) {
    Root root = parse(c.text, c.lang);
    for (const Node& start : starts_in(root, 5, 3)) {
      ASSERT_TRUE(table.build(start.raw()));
      ActiveNodeTable scope(&table);
      Dfs walk = root.root().dfs();
      Node deepest = root.root();
      size_t deepest_at = 0;
      while (auto n = walk.next()) {
        TSNode got{};
        if (pelnar_node_table_parent(n->raw(), &got)) {
          ++from_rows;
          EXPECT_EQ(seen(got), seen(ts_node_parent(n->raw()))) << c.text << " " << n->kind();
          EXPECT_EQ(got.context[3], ts_node_parent(n->raw()).context[3]) << c.text << " " << n->kind();
        }
        const TSNode want = ts_node_parent(n->raw()), any = pelnar_node_parent(n->raw());
        ASSERT_EQ(ts_node_is_null(any), ts_node_is_null(want)) << c.text << " " << n->kind();
        if (!ts_node_is_null(want)) EXPECT_EQ(seen(any), seen(want)) << c.text << " " << n->kind();
        if (n->start_pos().row == 0 && n->ancestors().size() > deepest_at) {
          deepest_at = n->ancestors().size();
          deepest = *n;
        }
      }
      std::vector<Node> climbed;
      for (auto up = deepest.parent(); up; up = up->parent()) climbed.push_back(*up);
      const std::vector<Node> path = deepest.ancestors();
      ASSERT_EQ(climbed.size(), path.size()) << c.text;
      for (size_t i = 0; i < path.size(); ++i) EXPECT_EQ(seen(climbed[i].raw()), seen(path[i].raw())) << c.text;
    }
  }
  EXPECT_GT(from_rows, 1000u);
}

}  // namespace pelnar::core
