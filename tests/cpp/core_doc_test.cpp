/*
 * Checks how source text becomes a syntax tree and how that tree is walked, on short snippets of
 * Python, JavaScript, C and Go. The Document tests parse text, reject bad encodings and re-parse
 * an edited text against a previous tree, comparing the reported delta and the new tree with a
 * fresh parse. The Node tests take a parsed Root, pick a node by kind or child index, and check
 * its fields, siblings, ancestors, depth-first walks and searches. Two of them use very wide or
 * very deep input, where a walk that rescans siblings or recurses would show.
 */
#include <cstdlib>
#include <vector>

#include "core/kind_matcher.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

// Copies the texts in walk order into owned strings, so a whole walk can be compared with one
// literal list.
std::vector<std::string> texts(std::vector<Node> nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.emplace_back(n.text());
  return out;
}

// Empty input is not an error: it still has a root node of the grammar's usual kind.
TEST(Document, EmptySourceParses) {
  Root root = parse("", SupportLang::Python);
  EXPECT_EQ(root.src(), "");
  EXPECT_EQ(root.root().text(), "");
  EXPECT_EQ(root.root().kind(), "module");
}

TEST(Document, InvalidUtf8IsAnErrorValue) {
  // The byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that the text ends
  // without finishing, so both a wrong byte and a cut-off one are covered.
  for (std::string_view bad : {std::string_view("x = '\xff'"), std::string_view("a\xc3", 2)}) {
    auto root = Root::try_new(bad, SupportLang::Python);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error(), "invalid source text encoding");
  }
}

TEST(Document, ManyParsesOnOneThreadReuseTheParser) {
  // Nested parses (a pattern compiled while another root is alive) and a
  // run of parses with different grammars all succeed on one thread.
  for (int i = 0; i < 20; ++i) {
    Root a = parse("x = 1", SupportLang::Python);
    Root b = parse("let y = 2;", SupportLang::JavaScript);
    // Looked at after both parses, so the second parse must have left the first tree intact.
    EXPECT_EQ(a.root().kind(), "module");
    EXPECT_EQ(b.root().kind(), "program");
  }
}

// The reuse switch is read once per process at the first parse, so each
// value is tried in a re-executed child of the test binary.
TEST(Document, ParserReuseIsOffOnlyForExactlyZero) {
  // The child starts the binary afresh. A plain fork could inherit a switch already read by an
  // earlier parse in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    bool reuse;
  };
  // "00" and " 0" would be zero to a lenient number parser; here they leave reuse on, since just
  // the exact text "0" turns it off.
  const std::vector<Case> cases = {
      {nullptr, true}, {"", true}, {"00", true}, {"off", true}, {" 0", true}, {"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    // Runs in the child alone, so its changes to the environment do not reach the other cases.
    auto body = [&] {
      if (c.value) setenv("PELNAR_PARSER_REUSE", c.value, 1);
      else unsetenv("PELNAR_PARSER_REUSE");
      // Parses work either way, nested ones included.
      for (int i = 0; i < 3; ++i) {
        auto a = Root::try_new("x = 1", SupportLang::Python);
        auto b = Root::try_new("let y = 2;", SupportLang::JavaScript);
        // Code 3 keeps a failed parse apart from the two answers about the switch. _Exit ends the
        // child without running exit handlers or static destructors.
        if (!a.ok() || !b.ok() || a->root().kind() != "module") std::_Exit(3);
      }
      // Changing the variable later has no effect.
      setenv("PELNAR_PARSER_REUSE", c.reuse ? "0" : "1", 1);
      // The variable now says the opposite of the starting value. In the "0" case it holds "1",
      // yet the child must still exit with 2.
      std::_Exit(parser_reuse_enabled() ? 1 : 2);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(c.reuse ? 1 : 2), "");
  }
}

struct DeltaCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  // Expected lengths in bytes. The suffix counts only what the prefix has left over, so the two
  // never overlap.
  size_t prefix;
  size_t suffix;
};

TEST(Document, IncrementalDeltas) {
  // In the shrinking case the prefix uses up all three bytes of the new text, leaving a suffix of
  // 0 although "abc" also matches the old end. In the last case the prefix is 6 bytes of line one
  // plus "bb = ", 11 in all, and the suffix is the newline and "c = 3" with its own newline, 7;
  // the one byte between them is the edit.
  const std::vector<DeltaCase> cases = {
      {"identical", "a = 1\nb = 2\n", "a = 1\nb = 2\n", 12, 0},
      {"append", "a = 1\n", "a = 1\nb = 2\n", 6, 0},
      {"shrink to one copy", "abcabc", "abc", 3, 0},
      {"edit on line 2", "a = 1\nbb = 2\nc = 3\n", "a = 1\nbb = 7\nc = 3\n", 11, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root old_root = parse(c.old_text, SupportLang::Python);
    auto res = Root::try_new_incremental_ranged(c.new_text, SupportLang::Python, old_root.as_previous());
    ASSERT_TRUE(res.ok());
    ASSERT_TRUE(res->delta.has_value());
    const IncrementalDelta& d = *res->delta;
    EXPECT_EQ(d.common_prefix, c.prefix);
    EXPECT_EQ(d.common_suffix, c.suffix);
    EXPECT_EQ(d.old_len, c.old_text.size());
    EXPECT_EQ(d.new_len, c.new_text.size());
    EXPECT_EQ(res->root.src(), c.new_text);
    // The re-parse equals a fresh parse of the new text.
    Root fresh = parse(c.new_text, SupportLang::Python);
    EXPECT_EQ(sexp(res->root.root()), sexp(fresh.root()));
    // The previous document is untouched.
    EXPECT_EQ(old_root.src(), c.old_text);
    // Asserted for equal texts alone; the other cases make no claim about their ranges.
    if (c.old_text == c.new_text) EXPECT_TRUE(d.changed_ranges.empty());
  }
}

TEST(Document, EditPointsCountRowsAndByteColumns) {
  // An edit on the second line starts at row 1, at the byte distance from
  // the first newline.
  const std::string text = "a = 1\nbb = 2\n";
  // The newline is byte 5, so row 1 starts at byte 6 and 11 - 6 gives column 5.
  EXPECT_EQ(text_point(text, 11), (TextPoint{1, 5}));
  EXPECT_EQ(text_point(text, 0), (TextPoint{0, 0}));
  // The offset just past a newline already belongs to the next row.
  EXPECT_EQ(text_point(text, 6), (TextPoint{1, 0}));
  // The first character takes two bytes, so x is at column 2, not 1.
  EXPECT_EQ(text_point("\xc2\xb5x", 2), (TextPoint{0, 2}));
}

TEST(Document, IncrementalEditReportsChangedRange) {
  Root old_root = parse("def f():\n    return 1\n", SupportLang::Python);
  auto res = Root::try_new_incremental_ranged("def f():\n    return g(1)\n", SupportLang::Python,
                                              old_root.as_previous());
  ASSERT_TRUE(res.ok());
  const IncrementalDelta& d = *res->delta;
  // Nine bytes for the first line with its newline, four spaces, and seven for "return " make 20;
  // there "1" and "g" differ.
  EXPECT_EQ(d.common_prefix, 20u);  // up to "return "
  ASSERT_FALSE(d.changed_ranges.empty());
  // Only order and bounds are checked, not exact ranges. The bound is the new length, because the
  // ranges are offsets in the new text.
  for (auto [s, e] : d.changed_ranges) {
    EXPECT_LE(s, e);
    EXPECT_LE(e, d.new_len);
  }
}

// With no previous tree there is nothing to compare, which is reported as an absent delta and not
// as one with empty ranges.
TEST(Document, IncrementalWithoutPreviousHasNoDelta) {
  auto res = Root::try_new_incremental_ranged("x = 1", SupportLang::Python, std::nullopt);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res->delta.has_value());
}

TEST(Document, PreviousTreeOfAnotherGrammarIsNotReused) {
  // Handing the runtime a tree of another grammar would corrupt the parse;
  // the re-parse starts from scratch and reports the whole text as changed.
  Root js = parse("let a = 1;", SupportLang::JavaScript);
  auto res = Root::try_new_incremental_ranged("a = 1\n", SupportLang::Python, js.as_previous());
  ASSERT_TRUE(res.ok());
  // "module" is the Python root; a JavaScript tree would have "program".
  EXPECT_EQ(res->root.root().kind(), "module");
  ASSERT_EQ(res->delta->changed_ranges.size(), 1u);
  // The new text is six bytes long, so 0 to 6 covers all of it.
  EXPECT_EQ(res->delta->changed_ranges[0], std::make_pair(size_t{0}, size_t{6}));
}

TEST(Node, NavigationBasics) {
  Root root = parse("foo(a, b)\n", SupportLang::JavaScript);
  Node call = *first_of_kind(root, "call_expression");
  EXPECT_EQ(call.text(), "foo(a, b)");
  EXPECT_EQ(call.field("function")->text(), "foo");
  // An unknown field gives an empty optional for a single lookup and an empty list for the plural
  // one, not an error.
  EXPECT_FALSE(call.field("no_such_field"));
  EXPECT_TRUE(call.field_children("no_such_field").collect().empty());
  Node args = *call.field("arguments");
  // Brackets and commas are children too, so the indices below count them: "a" is 1, "," is 2, and
  // 5 is one past the end.
  EXPECT_EQ(texts(args.children().collect()), (std::vector<std::string>{"(", "a", ",", "b", ")"}));
  EXPECT_EQ(args.child(1)->text(), "a");
  EXPECT_FALSE(args.child(5));
  EXPECT_FALSE(root.root().parent());
  EXPECT_FALSE(args.child(0)->prev());
  EXPECT_FALSE(args.child(4)->next());
  EXPECT_EQ(args.child(1)->next()->text(), ",");
  // "foo" fills bytes 0 to 2, so the arguments start at column 3; "(a, b)" is six bytes long and
  // the range ends, exclusively, at 9.
  EXPECT_EQ(args.start_pos(), (Point{0, 3}));
  EXPECT_EQ(args.range(), (ByteRange{3, 9}));
  EXPECT_TRUE(args.child(0)->is_leaf());
  EXPECT_TRUE(args.child(1)->is_named_leaf());
}

TEST(Node, FieldChildrenYieldsEveryChildUnderTheField) {
  Root root = parse("int main() { int x = 1; }", SupportLang::C);
  Node fn = *first_of_kind(root, "function_definition");
  EXPECT_EQ(texts(fn.field_children("declarator").collect()), (std::vector<std::string>{"main()"}));
  Root go = parse("package p\nfunc f(a int, b string) {}\n", SupportLang::Go);
  Node params = *first_of_kind(go, "parameter_list");
  auto decls = params.children().collect();
  // Child 0 is the opening bracket, so index 1 is the first parameter, "a int".
  EXPECT_EQ(texts(decls[1].field_children("name").collect()), (std::vector<std::string>{"a"}));
}

TEST(Node, Ancestors) {
  Root root = parse("f(g(x))", SupportLang::JavaScript);
  EXPECT_TRUE(root.root().ancestors().empty());
  Node stmt = *root.root().child(0);
  auto up = stmt.ancestors();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0], root.root());
  // Steps from the outer arguments past the bracket to g(x), then the same way into its arguments
  // to x.
  Node x = *first_of_kind(root, "arguments")->child(1)->field("arguments")->child(1);
  ASSERT_EQ(x.text(), "x");
  auto chain = x.ancestors();
  // Ancestors run from the nearest outward: the parent comes first, the root last, and the node
  // itself is not included.
  EXPECT_EQ(chain.front(), *x.parent());
  EXPECT_EQ(chain.back(), root.root());
  // Written as i + 1 < size because size() - 1 would wrap around on an empty unsigned length.
  for (size_t i = 0; i + 1 < chain.size(); ++i) EXPECT_EQ(*chain[i].parent(), chain[i + 1]);
}

TEST(Node, DfsStaysInsideItsSubtree) {
  Root root = parse("f(a); g(b);", SupportLang::JavaScript);
  Node leaf = *first_of_kind(root, "identifier");
  // A leaf's walk yields the leaf itself and must not run on to the "(a)" beside it.
  EXPECT_EQ(texts(leaf.dfs().collect()), (std::vector<std::string>{"f"}));
  Node first = *root.root().child(0);
  auto inside = first.dfs().collect();
  EXPECT_EQ(inside.front(), first);
  for (const Node& n : inside) {
    EXPECT_GE(n.range().start, first.range().start);
    EXPECT_LE(n.range().end, first.range().end);
  }
  // Each node comes before its children, and the second statement does not appear.
  EXPECT_EQ(texts(inside), (std::vector<std::string>{"f(a);", "f(a)", "f", "(a)", "(", "a", ")", ";"}));
}

TEST(Node, FindAllYieldsOuterBeforeNested) {
  Root root = parse("f(g(x)); h();", SupportLang::JavaScript);
  KindMatcher calls = *KindMatcher::try_new("call_expression", SupportLang::JavaScript);
  std::vector<std::string> found;
  for (auto& m : root.root().find_all(calls)) found.emplace_back(m.node.text());
  // A match does not end the descent: g(x) is found inside f(g(x)) before the search moves on to
  // h().
  EXPECT_EQ(found, (std::vector<std::string>{"f(g(x))", "g(x)", "h()"}));
  auto first = root.root().find(calls);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node.text(), "f(g(x))");
}

TEST(Node, SiblingWalksAroundAZeroWidthNode) {
  // The semicolon is left out on purpose; the parser fills the gap with a missing node that covers
  // no bytes.
  Root root = parse("int main() { int x = 1 }", SupportLang::C);
  Node decl = *first_of_kind(root, "declaration");
  Node missing = *decl.child(2);
  ASSERT_TRUE(missing.is_missing());
  ASSERT_EQ(missing.range().start, missing.range().end);
  // Start and end are the same offset here, so a walk that finds its place by byte position could
  // take this node for a neighbour or skip it.
  EXPECT_TRUE(missing.next_all().collect().empty());
  EXPECT_EQ(texts(missing.prev_all().collect()), (std::vector<std::string>{"x = 1", "int"}));
  Node init = *decl.child(1);
  // The zero-width node must still be yielded as a sibling.
  EXPECT_EQ(init.next_all().collect(), (std::vector<Node>{missing}));
  EXPECT_EQ(texts(decl.next_all().collect()), (std::vector<std::string>{"}"}));
  EXPECT_EQ(texts(decl.prev_all().collect()), (std::vector<std::string>{"{"}));
  EXPECT_TRUE(root.root().next_all().collect().empty());
  EXPECT_TRUE(root.root().prev_all().collect().empty());
}

TEST(Node, NearestSiblingsOfEveryChildOfAWideNode) {
  // 50000 statements under one node: finding a node's place among its
  // siblings must not walk every sibling before it, or asking each child
  // for its neighbours would take quadratic time.
  constexpr size_t kCount = 50000;
  std::string src;
  for (size_t i = 0; i < kCount; ++i) src += "a;";
  Root root = parse(src, SupportLang::JavaScript);
  Node program = root.root();
  // Each "a;" has to be one direct child, or the counts below mean nothing.
  ASSERT_EQ(program.child_count(), kCount);
  std::optional<Node> before;
  size_t checked = 0;
  for (const Node& child : program.children()) {
    // Takes just the nearest sibling; collecting the whole walk for each child would itself be
    // quadratic.
    std::optional<Node> prev = child.prev_all().next();
    // The first child has no predecessor and `before` is still empty then; afterwards both are
    // set.
    ASSERT_EQ(prev.has_value(), before.has_value());
    if (prev) {
      ASSERT_TRUE(*prev == *before);
      // The same pair checked in the other direction.
      std::optional<Node> next = before->next_all().next();
      ASSERT_TRUE(next && *next == child);
    }
    before = child;
    ++checked;
  }
  EXPECT_EQ(checked, kCount);
  // After the loop `before` holds the last child, which has nothing after it.
  EXPECT_FALSE(before->next_all().next());
  // The full walks still yield every sibling, nearest first for prev_all.
  Node middle = *program.child(kCount / 2);
  // Index 25000 has 25000 siblings before it and 50000 - 25000 - 1 = 24999 after it.
  EXPECT_EQ(middle.prev_all().collect().size(), kCount / 2);
  EXPECT_EQ(middle.next_all().collect().size(), kCount / 2 - 1);
  EXPECT_TRUE(middle.prev_all().next() == *program.child(kCount / 2 - 1));
}

TEST(Node, DeepNestingWalksWithoutRecursion) {
  // 20000 nested arrays: walks, ancestors and searches use cursors, not the
  // call stack.
  const int depth = 20000;
  std::string src(depth, '[');
  src += "x";
  src += std::string(depth, ']');
  Root root = parse(src, SupportLang::JavaScript);
  KindMatcher ids = *KindMatcher::try_new("identifier", SupportLang::JavaScript);
  auto hit = root.root().find(ids);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->node.text(), "x");
  // More than the 20000 arrays, since the program node encloses them all.
  EXPECT_GT(hit->node.ancestors().size(), static_cast<size_t>(depth));
  size_t n = 0;
  // is_named() adds 1 or 0, so the brackets do not count while the arrays and the innermost x do.
  for (auto& node : root.root().dfs()) n += node.is_named();
  EXPECT_GT(n, static_cast<size_t>(depth));
}

}  // namespace
}  // namespace pelnar::core
