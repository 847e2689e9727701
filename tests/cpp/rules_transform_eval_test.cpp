/*
 * Runs transforms on variables captured from Python source. match finds a pattern and returns the
 * tree with its environment; eval compiles a transform string, binds the result to a name in that
 * environment and reads it back. Since the environment is changed in place, a later transform can
 * read a name bound by an earlier one.
 */
#include <gtest/gtest.h>

#include "rules/transform/transform_eval.h"
#include "rules/transform/transform_string.h"
#include "core/pattern.h"
#include "core/tree_sitter.h"
#include "rules_test_util.h"

namespace pelnar::rules {
namespace {

using core::SupportLang;

CompiledTrans compiled(std::string_view text) {
  auto t = parse_trans_string(text);
  EXPECT_TRUE(t.ok()) << text;
  auto c = compile_trans(*t, kPy);
  EXPECT_TRUE(c.ok()) << text;
  return std::move(*c);
}

// Keeps the tree alive next to the captures taken from it. Members are destroyed in reverse order,
// so env goes before root.
struct Matched {
  core::Root root;
  core::MetaVarEnv env;
};

Matched match(std::string_view src, std::string_view pattern) {
  auto root = core::Root::try_new(src, kPy);
  EXPECT_TRUE(root.ok());
  auto pat = core::Pattern::try_new(pattern, kPy);
  EXPECT_TRUE(pat.ok());
  auto m = root->root().find(*pat);
  EXPECT_TRUE(m.has_value()) << pattern;
  core::MetaVarEnv env = m ? std::move(m->env) : core::MetaVarEnv();
  return Matched{std::move(*root), std::move(env)};
}

std::string eval(core::MetaVarEnv& env, std::string_view name, std::string_view trans) {
  auto var = core::intern_var(name);
  insert_text_transform(compiled(trans), var, env);
  auto out = env.get_transformed(name);
  EXPECT_TRUE(out.has_value());
  return out ? std::string(*out) : "<unbound>";
}

TEST(TransformEval, ComputesFromCapturedText) {
  auto m = match("getUserName(a, b)\n", "$F($$$ARGS)");
  EXPECT_EQ(eval(m.env, "S", "convert($F, toCase=snakeCase)"), "get_user_name");
  // Reads S from the line above, so the order matters. The text has 13 characters, the end of -5
  // means 8, and characters 4 to 7 are "user".
  EXPECT_EQ(eval(m.env, "U", "substring($S, startChar=4, endChar=-5)"), "user");
  EXPECT_EQ(eval(m.env, "R", "replace($$$ARGS, replace='(\\w)', by='<$1>')"), "<a>, <b>");
  // The source is the captured text "a, b" with its comma, and -1 starts at its last character.
  EXPECT_EQ(eval(m.env, "A", "substring($$$ARGS, startChar=-1)"), "b");
  // Unbound sources give the empty text, and the name is still bound.
  EXPECT_EQ(eval(m.env, "X", "convert($NOPE, toCase=upperCase)"), "");
  EXPECT_EQ(eval(m.env, "Y", "substring($X, startChar=1)"), "");
}

TEST(TransformEval, EmptyMultiCaptureGivesEmptyText) {
  auto m = match("f()\n", "f($$$ARGS)");
  EXPECT_EQ(eval(m.env, "A", "convert($ARGS, toCase=upperCase)"), "");
}

TEST(TransformEval, RebindingIsUndoneOnRollback) {
  auto m = match("x = fooBar\n", "x = $X");
  EXPECT_EQ(eval(m.env, "K", "convert($X, toCase=kebabCase)"), "foo-bar");
  // Taken after the first binding of K, so the rollback brings back "foo-bar" and does not unbind
  // the name.
  auto cp = m.env.checkpoint();
  EXPECT_EQ(eval(m.env, "K", "convert($X, toCase=upperCase)"), "FOOBAR");
  m.env.rollback_to(cp);
  EXPECT_EQ(m.env.get_transformed("K"), "foo-bar");
}

}  // namespace
}  // namespace pelnar::rules
