/*
 * Checks how metavariable text is parsed, and how the environment stores, undoes and copies what a
 * match binds. Single captures, node lists and transformed texts live in one environment, and
 * checkpoints cover all three. Checkpoints nest: rolling back restores the earlier values, while
 * committing an inner one leaves its changes for the outer one to undo. Later tests cover the
 * source text of a capture, the removal of indentation from transformed texts, and the holder that
 * copies a borrowed environment only when a match needs to write.
 */
#include <thread>

#include "core/kind_matcher.h"
#include "core/meta_var.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;
using K = MetaVariable::Kind;

struct ExtractCase {
  std::string text;
  std::optional<K> kind;
  std::string name;  // for captures
  bool named = false;
};

TEST(MetaVariable, SyntaxWithDollar) {
  // One marker gives a named capture, two an unnamed one and three a run of nodes. A leading
  // underscore drops the name, so nothing is captured. Names take capitals, digits and
  // underscores; a single capture may not start with a digit, so `$1` is refused, but `$$$1` is
  // accepted.
  const std::vector<ExtractCase> cases = {
      {"$A1", K::Capture, "A1", true},
      {"$$B", K::Capture, "B", false},
      {"$_", K::Dropped, "", true},
      {"$_VAR", K::Dropped, "", true},
      {"$$_X", K::Dropped, "", false},
      {"$$$", K::Ellipsis, ""},
      {"$$$_VAR", K::Ellipsis, ""},
      {"$$$ARGS", K::MultiCapture, "ARGS"},
      {"$$$1", K::MultiCapture, "1"},
      {"$a", std::nullopt, ""},
      {"$1", std::nullopt, ""},
      {"$", std::nullopt, ""},
      {"$$", std::nullopt, ""},
      {"$$$$", std::nullopt, ""},
      {"$$$a", std::nullopt, ""},
      {"$A-B", std::nullopt, ""},
      {"$A.b", std::nullopt, ""},
      {"A", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = extract_meta_var(c.text, U'$');
    ASSERT_EQ(v.has_value(), c.kind.has_value());
    if (!v) continue;
    EXPECT_EQ(v->kind, *c.kind);
    if (*c.kind == K::Capture || *c.kind == K::MultiCapture) EXPECT_EQ(v->name->view(), c.name);
    if (*c.kind == K::Capture || *c.kind == K::Dropped) EXPECT_EQ(v->named, c.named);
  }
}

TEST(MetaVariable, MultiByteCharacter) {
  // The marker takes two bytes here and four below, so markers must be counted as characters: six
  // bytes precede `X`, yet they are three markers.
  auto multi = extract_meta_var("\u00b5\u00b5\u00b5X", U'\u00b5');
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->kind, K::MultiCapture);
  EXPECT_EQ(multi->name->view(), "X");
  EXPECT_FALSE(extract_meta_var("\u00b5x", U'\u00b5'));
  EXPECT_FALSE(extract_meta_var("$X", U'\u00b5'));
  auto four = extract_meta_var("\U00010000A", U'\U00010000');
  ASSERT_TRUE(four);
  EXPECT_EQ(four->name->view(), "A");
}

TEST(MetaVariable, InterningIsPerTextAndSharedAcrossThreads) {
  VarName a = intern_var("SOME_NAME");
  std::optional<VarName> b;
  // The text is joined at run time, so it does not share storage with the literal above. Equal
  // `data()` pointers therefore prove that both threads got the same interned entry, not merely
  // equal text.
  std::thread t([&] { b = intern_var(std::string("SOME_") + "NAME"); });
  t.join();
  EXPECT_EQ(a.data(), b->data());
  EXPECT_EQ(a, *b);
  EXPECT_NE(intern_var("OTHER").data(), a.data());
}

// Fixture: JavaScript with calls to compare bindings.
class EnvTest : public ::testing::Test {
 protected:
  Root root = parse("f(a + b, a+b, x /* c */ + y, x + y, a);", SupportLang::JavaScript);
  std::vector<Node> args() {
    auto list = first_of_kind(root, "arguments")->children().collect();
    std::vector<Node> named;
    for (auto& n : list)
      if (n.is_named()) named.push_back(n);
    return named;  // a + b, a+b, x /* c */ + y, x + y, a
  }
  VarName A = intern_var("A");
  VarName B = intern_var("B");
};

TEST_F(EnvTest, RebindRequiresExactMatch) {
  auto n = args();
  MetaVarEnv env;
  EXPECT_TRUE(env.insert(A, n[0]));
  EXPECT_TRUE(env.insert(A, n[1]));  // spacing differs only
  EXPECT_EQ(env.get_match("A"), n[1]);  // the later occurrence is kept
  EXPECT_FALSE(env.insert(A, n[4]));
  EXPECT_EQ(env.get_match("A"), n[1]);
  MetaVarEnv env2;
  EXPECT_TRUE(env2.insert(B, n[2]));
  EXPECT_FALSE(env2.insert(B, n[3]));  // a comment child makes the counts differ
}

TEST_F(EnvTest, CheckpointsRollBackAndCommit) {
  auto n = args();
  MetaVarEnv env;
  ASSERT_TRUE(env.insert(A, n[0]));
  Checkpoint cp = env.checkpoint();
  EXPECT_TRUE(env.insert(A, n[1]));
  EXPECT_TRUE(env.insert(B, n[4]));
  env.rollback_to(cp);
  EXPECT_EQ(env.get_match("A"), n[0]);
  EXPECT_FALSE(env.get_match("B"));
  EXPECT_EQ(env.depth(), 0u);

  // Inner commit, outer rollback: what the inner scope bound goes away.
  Checkpoint outer = env.checkpoint();
  Checkpoint inner = env.checkpoint();
  EXPECT_TRUE(env.insert(A, n[1]));
  EXPECT_TRUE(env.insert(B, n[4]));
  EXPECT_TRUE(env.insert_multi(intern_var("M"), {n[2], n[3]}));
  env.insert_transformation(MetaVariable::capture(A, true), intern_var("T"), "t");
  // Committing closes the inner checkpoint only, so depth drops from 2 to 1. Its undo records must
  // pass to `outer`, or the rollback below could not restore `A` to `n[0]`.
  env.commit_to(inner);
  EXPECT_EQ(env.depth(), 1u);
  env.rollback_to(outer);
  EXPECT_EQ(env.get_match("A"), n[0]);
  EXPECT_FALSE(env.get_match("B"));
  EXPECT_EQ(env.get_multiple_matches("M"), nullptr);
  EXPECT_FALSE(env.get_transformed("T"));
  EXPECT_EQ(env.depth(), 0u);

  // Re-binds of lists and texts are undone too.
  ASSERT_TRUE(env.insert_multi(intern_var("M"), {n[0]}));
  env.insert_transformation(MetaVariable::ellipsis(), intern_var("T"), "first");
  Checkpoint cp2 = env.checkpoint();
  // Replacing the list succeeds because `a + b` and `a+b` differ in spacing alone; a list with
  // different content would be refused and leave nothing to undo.
  ASSERT_TRUE(env.insert_multi(intern_var("M"), {n[1]}));
  env.insert_transformation(MetaVariable::ellipsis(), intern_var("T"), "second");
  env.rollback_to(cp2);
  EXPECT_EQ(*env.get_multiple_matches("M"), std::vector<Node>{n[0]});
  EXPECT_EQ(env.get_transformed("T"), "first");
}

TEST_F(EnvTest, ProbeLeavesNoTrace) {
  auto n = args();
  Pattern bind_c = pattern("$C", SupportLang::JavaScript);
  MetaVarEnv env;
  EXPECT_TRUE(env.probe(bind_c, n[0]));
  EXPECT_FALSE(env.get_match("C"));
  ASSERT_TRUE(env.insert(A, n[0]));
  Pattern bind_a = pattern("$A", SupportLang::JavaScript);
  // The probe sees the existing binding of `A`, so `a+b` passes and `a` fails. A real insert would
  // have moved `A` to `n[1]`; afterwards it still has to be `n[0]`.
  EXPECT_TRUE(env.probe(bind_a, n[1]));
  EXPECT_FALSE(env.probe(bind_a, n[4]));
  EXPECT_EQ(env.get_match("A"), n[0]);
  EXPECT_EQ(env.depth(), 0u);
}

TEST_F(EnvTest, VarBytesOfMultiCaptureSpanCommentsBetween) {
  Root r = parse("g(a, /* note */ b); h();", SupportLang::JavaScript);
  Pattern p = pattern("g($$$ARGS)", SupportLang::JavaScript);
  auto m = r.root().find(p);
  ASSERT_TRUE(m);
  auto var = *extract_meta_var("$$$ARGS", U'$');
  // The text runs from the start of the first node to the end of the last, so it includes whatever
  // lies between them in the source.
  EXPECT_EQ(m->env.get_var_bytes_impl(var), "a, /* note */ b");
  Pattern q = pattern("h($$$ARGS)", SupportLang::JavaScript);
  auto empty = r.root().find(q);
  ASSERT_TRUE(empty);
  // `h()` binds `ARGS` to an empty list, which is not the same as leaving it unbound. With no
  // first or last node there is no span, so asking for its bytes gives nothing.
  ASSERT_NE(empty->env.get_multiple_matches("ARGS"), nullptr);
  EXPECT_TRUE(empty->env.get_multiple_matches("ARGS")->empty());
  EXPECT_FALSE(empty->env.get_var_bytes_impl(var));
  EXPECT_FALSE(empty->env.get_var_bytes_impl(MetaVariable::dropped(true)));
}

TEST(Env, TransformedTextsAreDedentedByTheirSource) {
  Root r = parse("if (x) {\n    call(1,\n        2,\n    3);\n}\n", SupportLang::JavaScript);
  Node call = *first_of_kind(r, "call_expression");
  MetaVarEnv env;
  VarName s = intern_var("S");
  ASSERT_TRUE(env.insert(s, call));
  // The call starts on a line indented by 4, so up to 4 spaces come off: the line with `2,` goes
  // from 8 to 4 and the one with `3)` from 4 to 0. In the next text, `  c` has only 2 spaces,
  // fewer than the 4 to remove, and stays unchanged.
  env.insert_transformation(MetaVariable::capture(s, true), intern_var("T"), std::string(call.text()));
  EXPECT_EQ(env.get_transformed("T"), "call(1,\n    2,\n3)");
  // The first line loses its indentation only when it has it.
  env.insert_transformation(MetaVariable::capture(s, true), intern_var("U"), "    a\n      b\n  c");
  EXPECT_EQ(env.get_transformed("U"), "a\n  b\n  c");
  // A single-capture name that holds a transformed text is no anchor.
  env.insert_transformation(MetaVariable::capture(intern_var("U"), true), intern_var("V"), "    a\n    b");
  EXPECT_EQ(env.get_transformed("V"), "    a\n    b");
}

TEST(Env, IndentationLooksBackAtMost512Bytes) {
  // The call starts at byte 605, after 5 bytes and 600 spaces. Looking back 512 bytes meets only
  // spaces and no line start, so the indentation counts as 0.
  std::string src = "x = [" + std::string(600, ' ') + "foo(1,\n2)];\n";
  Root r = parse(src, SupportLang::JavaScript);
  Node call = *first_of_kind(r, "call_expression");
  ASSERT_GT(call.range().start, 512u);
  MetaVarEnv env;
  VarName s = intern_var("S");
  ASSERT_TRUE(env.insert(s, call));
  env.insert_transformation(MetaVariable::capture(s, true), intern_var("T"), "a\n  b");
  EXPECT_EQ(env.get_transformed("T"), "a\n  b");  // indentation 0
  EXPECT_EQ(line_indentation("    abc", 6), 4u);
  // Only spaces at the start of the line count, and a tab ends the count: two spaces before the
  // tab give 2, a tab in front gives 0. The last two checks sit on either side of the limit: from
  // 511 the start of the text is within reach, from 513 it is not.
  EXPECT_EQ(line_indentation("x\n  \tab", 6), 2u);
  EXPECT_EQ(line_indentation("x\n\t  ab", 6), 0u);
  EXPECT_EQ(line_indentation(std::string(512, ' ') + "a", 513), 0u);
  EXPECT_EQ(line_indentation(std::string(511, ' ') + "a", 511), 511u);
}

TEST(Env, CopyOnWriteHolderNeverChangesTheBorrowedEnvironment) {
  Root r = parse("f(a, a); f(a, b);", SupportLang::JavaScript);
  Pattern p = pattern("f($X, $X)", SupportLang::JavaScript);
  auto calls = r.root().find_all(*KindMatcher::try_new("call_expression", SupportLang::JavaScript)).collect();
  ASSERT_EQ(calls.size(), 2u);
  MetaVarEnv base;
  {
    EnvHolder h = EnvHolder::borrowed(base);
    // In `f(a, b)` the first `$X` binds `a`, which needs a private copy, and then `b` contradicts
    // it. The holder must go back to borrowing, so that a later attempt does not start from a
    // stale copy.
    EXPECT_FALSE(p.match_node_with_env(calls[1].node, h));
    EXPECT_FALSE(h.is_owned());  // the failed attempt dropped its copy
  }
  EnvHolder h = EnvHolder::borrowed(base);
  EXPECT_TRUE(p.match_node_with_env(calls[0].node, h));
  EXPECT_TRUE(h.is_owned());
  EXPECT_TRUE(h.get().get_match("X"));
  EXPECT_TRUE(base.empty());
  MetaVarEnv copy = std::move(h).take_copy();
  EXPECT_EQ(copy.get_match("X")->text(), "a");
}

TEST(Env, CloneAndReset) {
  Root r = parse("f(a)", SupportLang::JavaScript);
  Node a = *first_of_kind(r, "identifier");
  MetaVarEnv env;
  ASSERT_TRUE(env.insert(intern_var("A"), a));
  MetaVarEnv c = env.clone();
  // Resetting empties `env` for another use; the clone has to keep its own binding of `A`.
  env.reset_for_reuse();
  EXPECT_TRUE(env.empty());
  EXPECT_EQ(c.get_match("A"), a);
}

}  // namespace
}  // namespace pelnar::core
