/*
 * Parses short snippets, matches patterns against them and checks both the verdict and the
 * captured nodes. Many tests go through `find`, which searches the tree; those about one
 * particular node reach it by child index and match it directly. Child indices count anonymous
 * tokens such as `(` and `,` as well, so a change to a snippet's punctuation can shift them.
 * Failure cases also check that the environment comes back as it was handed in.
 */
#include "core/match_tree.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

// The order must stay in step with the digits of `StrictnessCase::expected`, since one index
// serves both: in `010111`, index 1 pairs Smart with `1` and index 2 pairs Ast with `0`.
constexpr Strictness kAll[] = {Strictness::Cst,     Strictness::Smart,     Strictness::Ast,
                               Strictness::Relaxed, Strictness::Signature, Strictness::Template};

// Null and empty must stay distinct: a null list becomes the single entry `<unbound>`, while a
// capture bound to zero nodes, as in `foo()`, gives an empty vector.
std::vector<std::string> texts(const std::vector<Node>* nodes) {
  std::vector<std::string> out;
  if (!nodes) return {"<unbound>"};
  for (const Node& n : *nodes) out.emplace_back(n.text());
  return out;
}

struct StrictnessCase {
  const char* pattern;
  const char* source;
  SupportLang lang;
  const char* expected;  // one digit per level: cst smart ast relaxed signature template
};

TEST(TreeMatch, StrictnessTable) {
  // A match at one level does not imply a match at the levels listed after it. `011110` for `let x
  // = 1` against `let x = 1;` means Cst rejects the extra semicolon, Smart through Signature
  // accept it, and Template rejects it again.
  const std::vector<StrictnessCase> cases = {
      // A comment between arguments.
      {"f(a, b)", "f(a, /* c */ b)", SupportLang::JavaScript, "010111"},
      {"f(a)", "f(a  # c\n)", SupportLang::Python, "010111"},
      // Pattern children left when the candidates run out.
      {"f(a, $$$REST)", "f(a)", SupportLang::JavaScript, "001110"},
      // Leaf text compared or not.
      {"foo(1)", "foo(2)", SupportLang::JavaScript, "000010"},
      {"foo(x)", "foo(1)", SupportLang::JavaScript, "000000"},
      // A trailing anonymous token.
      {"let x = 1", "let x = 1;", SupportLang::JavaScript, "011110"},
      // A leaf of another kind with the same text.
      {"a", "obj.a", SupportLang::JavaScript, "000011"},
      // Trailing named arguments.
      {"foo(a)", "foo(a, b)", SupportLang::JavaScript, "000000"},
      // Identical code matches at every level.
      {"if x:\n    pass", "if x:\n    pass\n", SupportLang::Python, "111111"},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(std::string(c.pattern) + " vs " + c.source + " @" +
                   std::string(strictness_name(kAll[i])));
      Root root = parse(c.source, c.lang);
      Pattern p = pattern(c.pattern, c.lang, kAll[i]);
      EXPECT_EQ(root.root().find(p).has_value(), c.expected[i] == '1');
    }
  }
}


struct EllipsisCase {
  const char* pattern;
  const char* source;
  Strictness strictness;
  bool matches;
  const char* var;
  std::vector<std::string> bound;  // texts of the multi capture, or {"<unbound>"}
};

TEST(TreeMatch, EllipsisRuns) {
  using S = Strictness;
  // A captured run keeps the separators inside it but not the comma before the next pattern node:
  // `$$$A, 1` on `x, y, 1` gives x, a comma and y. `f(a, $$$REST)` on `f(a)` fails under Smart,
  // where the pattern's comma has no counterpart, while Ast accepts it and leaves `REST` unbound.
  // A bare `$$$` has no name, so looking up `A` finds nothing.
  const std::vector<EllipsisCase> cases = {
      {"foo($$$ARGS)", "foo()", S::Smart, true, "ARGS", {}},
      {"foo($$$ARGS)", "foo(a, b)", S::Smart, true, "ARGS", {"a", ",", "b"}},
      {"f($$$A, 1)", "f(x, y, 1)", S::Smart, true, "A", {"x", ",", "y"}},
      {"f($$$A, $$$B)", "f(x, y)", S::Smart, true, "A", {}},
      {"f($$$A, $$$B)", "f(x, y)", S::Smart, true, "B", {",", "y"}},
      {"f($$$A, $B)", "f(x, y, z)", S::Smart, false, "A", {}},
      {"f(a, $$$REST)", "f(a)", S::Smart, false, "REST", {}},
      {"f(a, $$$REST)", "f(a)", S::Ast, true, "REST", {"<unbound>"}},
      {"f($$$, y)", "f(x, y)", S::Smart, true, "A", {"<unbound>"}},
      // The same multi capture before and inside the node after it.
      {"[$$$A, [$$$A]]", "[1, [1]]", S::Smart, true, "A", {"1"}},
      {"[$$$A, [$$$A]]", "[1, [2]]", S::Smart, false, "A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.source);
    Root root = parse(c.source, SupportLang::JavaScript);
    Pattern p = pattern(c.pattern, SupportLang::JavaScript, c.strictness);
    auto m = root.root().find(p);
    ASSERT_EQ(m.has_value(), c.matches);
    if (m) EXPECT_EQ(texts(m->env.get_multiple_matches(c.var)), c.bound);
  }
}

TEST(TreeMatch, NestedEllipsesMatchInLinearTime) {
  // Each level is an ellipsis followed by a node: the node must be tried
  // once per candidate, not once more after the run is bound, or the work
  // doubles with every level.
  constexpr int kDepth = 60;
  std::string pat = "x";
  std::string src = "x";
  // Wraps from the inside out, so `i` = 60 encloses `x` first and `L1` ends up outermost. Odd
  // levels are named captures and even ones bare `$$$`, which puts both forms in one chain. If
  // work doubled per level, 60 levels would take on the order of 2^60 tries and never finish.
  for (int i = kDepth; i > 0; --i) {
    std::string ellipsis = i % 2 ? "$$$L" + std::to_string(i) : "$$$";
    pat = "[" + ellipsis + ", " + pat + "]";
    src = "[0, " + src + "]";
  }
  Root root = parse(src, SupportLang::JavaScript);
  auto m = root.root().find(pattern(pat, SupportLang::JavaScript));
  ASSERT_TRUE(m);
  EXPECT_EQ(texts(m->env.get_multiple_matches("L1")), std::vector<std::string>{"0"});
  EXPECT_EQ(texts(m->env.get_multiple_matches("L59")), std::vector<std::string>{"0"});
}

TEST(TreeMatch, GoCallNeedsAContextualPattern) {
  // On its own the snippet parses as a type conversion in Go, so the plain
  // pattern finds no call; the contextual form selects the call.
  Root root = parse("package main\nfunc main() { fmt.Println(1, 2) }", SupportLang::Go);
  EXPECT_FALSE(root.root().find(pattern("fmt.Println($$$A)", SupportLang::Go)));
  CowStr ctx = pre_process_pattern(SgLang(SupportLang::Go), "func t() { fmt.Println($$$A) }");
  // The pattern is built from a view, so `ctx` has to keep the text alive. `call_expression`
  // selects the call inside the wrapping function as the node to match.
  auto p = build_pattern(SupportLang::Go, PatternSource{ctx.view(), "call_expression"});
  ASSERT_TRUE(p.ok());
  auto m = root.root().find(*p);
  ASSERT_TRUE(m);
  EXPECT_EQ(texts(m->env.get_multiple_matches("A")), (std::vector<std::string>{"1", ",", "2"}));
}

TEST(TreeMatch, SingleCaptureSeesCommentsOnlyUnderAst) {
  Root root = parse("f(a, /* c */ b)", SupportLang::JavaScript);
  // Under Ast the comment counts as a node, so the pattern needs three arguments and `$B` takes
  // the middle one. The second pattern passes over the comment and reaches `b` with only two.
  auto ast = root.root().find(pattern("f(a, $B, b)", SupportLang::JavaScript, Strictness::Ast));
  ASSERT_TRUE(ast);
  EXPECT_EQ(ast->env.get_match("B")->text(), "/* c */");
  auto smart = root.root().find(pattern("f(a, $B)", SupportLang::JavaScript));
  ASSERT_TRUE(smart);
  EXPECT_EQ(smart->env.get_match("B")->text(), "b");
}

TEST(TreeMatch, RepeatedCaptureMustBeEqual) {
  struct Case {
    const char* source;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"x + x", true}, {"x + y", false}, {"f(1) + f(1)", true}, {"f(1) + f(2)", false},
      {"(a+b) + (a + b)", true}, {"(a /* c */ + b) + (a + b)", false},
  };
  Pattern p = pattern("$A + $A", SupportLang::JavaScript);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Root root = parse(c.source, SupportLang::JavaScript);
    auto m = match_node(p, *root.root().child(0)->child(0));
    EXPECT_EQ(m.has_value(), c.matches);
    // Child 2 is the right operand, after the left operand and the operator: when both occurrences
    // agree, the capture ends up on the later one.
    if (m) EXPECT_EQ(m->env.get_match("A")->range().start, root.root().child(0)->child(0)->child(2)->range().start);
  }
  Pattern py = pattern("$A + $A", SupportLang::Python);
  EXPECT_TRUE(parse("x + x\n", SupportLang::Python).root().find(py));
  EXPECT_FALSE(parse("x + y\n", SupportLang::Python).root().find(py));
}

TEST(TreeMatch, RepeatedMultiCaptureComparesNamedNodes) {
  Pattern p = pattern("f($$$ARGS) + g($$$ARGS)", SupportLang::JavaScript);
  EXPECT_TRUE(parse("f(a, b) + g(a,b)", SupportLang::JavaScript).root().find(p));
  EXPECT_FALSE(parse("f(a, b) + g(a, b, c)", SupportLang::JavaScript).root().find(p));
}

TEST(TreeMatch, ExactComparisonOfLeavesIgnoresKinds) {
  Root root = parse("b; obj.b;", SupportLang::JavaScript);
  Node ident = *root.root().child(0)->child(0);
  Node prop = *root.root().child(1)->child(0)->field("property");
  // Guards the setup: both leaves read `b`, and only differing kinds make the next check
  // meaningful.
  ASSERT_NE(ident.kind(), prop.kind());
  EXPECT_TRUE(does_node_match_exactly(ident, prop));
}

TEST(TreeMatch, ContextualRootKindRejectsWithoutTouchingTheEnvironment) {
  auto p = build_pattern(SupportLang::JavaScript, PatternSource{"class A { $F = $V }", "field_definition"});
  ASSERT_TRUE(p.ok());
  Root root = parse("x = 1", SupportLang::JavaScript);
  Node assign = *root.root().child(0)->child(0);
  MetaVarEnv env;
  {
    EnvHolder h = EnvHolder::owned(env);
    EXPECT_FALSE(p->match_node_with_env(assign, h));
  }
  EXPECT_TRUE(env.empty());
  EXPECT_EQ(env.depth(), 0u);
}

TEST(TreeMatch, FailedMatchRestoresTheCallersEnvironment) {
  Root root = parse("f(a, b)", SupportLang::JavaScript);
  Node call = *root.root().child(0)->child(0);
  Pattern p = pattern("f($A, $B, $C)", SupportLang::JavaScript);
  MetaVarEnv env;
  ASSERT_TRUE(env.insert(intern_var("Z"), call));
  // The caller's own checkpoint is open during the attempt, so the failed match may undo only its
  // own work. One remaining binding, `Z`, and a depth of 1 show that the outer checkpoint was
  // neither closed nor rolled back.
  Checkpoint outer = env.checkpoint();
  {
    EnvHolder h = EnvHolder::owned(env);
    EXPECT_FALSE(p.match_node_with_env(call, h));
  }
  EXPECT_EQ(env.singles().size(), 1u);
  EXPECT_EQ(env.depth(), 1u);
  env.commit_to(outer);
}

TEST(TreeMatch, DeepSubtreesCompareWithoutRecursion) {
  const int depth = 20000;
  auto nest = [&](const char* leaf) {
    return std::string(depth, '[') + leaf + std::string(depth, ']');
  };
  Pattern p = pattern("f($A, $A)", SupportLang::JavaScript);
  // The second `$A` forces an exact comparison of two trees 20000 arrays deep, where a stack frame
  // per level could exhaust the stack. In `differ` only the innermost leaf differs, so the
  // comparison must reach the bottom to reject it.
  Root same = parse("f(" + nest("x") + ", " + nest("x") + ")", SupportLang::JavaScript);
  EXPECT_TRUE(same.root().find(p));
  Root differ = parse("f(" + nest("x") + ", " + nest("y") + ")", SupportLang::JavaScript);
  EXPECT_FALSE(differ.root().find(p));
}

TEST(TreeMatch, VerdictsOfTerminals) {
  // Direct checks of match_node_impl on the `)` terminal of a pattern.
  Root root = parse("f(a /* c */)", SupportLang::JavaScript);
  Node args = *root.root().child(0)->child(0)->child(1);
  Node comment = *args.child(2);
  ASSERT_TRUE(comment.is_extra());
  Pattern p = pattern("f(a)", SupportLang::JavaScript);
  const PatternNode& close = p.node().children[1].children[2];
  ASSERT_EQ(close.text, ")");
  MetaVarEnv env;
  EnvHolder h = EnvHolder::owned(env);
  // Against the comment, Cst drops nothing, Smart drops the candidate and Ast drops the pattern's
  // anonymous `)`. Under Ast an equal token still matches, while `)` against `(` drops both, as
  // neither is a named node.
  EXPECT_EQ(match_node_impl(close, comment, h, Strictness::Cst), NodeVerdict::Mismatch);
  EXPECT_EQ(match_node_impl(close, comment, h, Strictness::Smart), NodeVerdict::SkipCandidate);
  EXPECT_EQ(match_node_impl(close, comment, h, Strictness::Ast), NodeVerdict::SkipPattern);
  EXPECT_EQ(match_node_impl(close, *args.child(3), h, Strictness::Ast), NodeVerdict::Matched);
  EXPECT_EQ(match_node_impl(close, *args.child(0), h, Strictness::Ast), NodeVerdict::SkipBoth);
}

}  // namespace
}  // namespace pelnar::core
