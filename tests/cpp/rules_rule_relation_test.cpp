// Relational rules at the edges of the tree (zero-width nodes, fields with
// stop rules) and the error forms of rule cores with real transforms.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>

#include <string>
#include <vector>

#include "core_test_util.h"
#include "rules/engine/rule.h"
#include "rules/engine/rule_core.h"
#include "rules/reader/rule_reader.h"
#include "rules/transform/transform_step.h"
#include "rules/reader/yaml_document.h"
#include "rules_test_util.h"
#include "core/tree_sitter.h"

namespace pelnar::rules {
namespace {

using core::Root;
using language::SupportLang;
using core::testing::first_of_kind;

// Unlike the helper of the other test file, this one unwraps the rule itself, so a table row with
// a rule that does not compile shows up as a failure with its YAML.
Rule compile_rule(std::string_view yaml, SupportLang lang) {
  auto r = deserialize_rule(yaml_rule(yaml), DeserializeEnv(lang));
  EXPECT_TRUE(r.ok()) << yaml << ": " << (r.ok() ? "" : r.error().debug());
  return std::move(r).value();
}

std::optional<Node> first_missing(const Root& root) {
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->is_missing()) return n;
  return std::nullopt;
}

// The node each rule yields on `node`, as "kind:text" ("-" for no match).
std::string yielded(const Rule& rule, const Node& node) {
  // Works on one given node and does not search the tree, so a test can state exactly which
  // relative a rule picks.
  auto hit = core::match_node(rule, node);
  if (!hit) return "-";
  // A missing node has no text, so the suffix marks it: the inserted semicolon prints as
  // ";:(missing)".
  return std::string(hit->node.kind()) + ":" + std::string(hit->node.text()) +
         (hit->node.is_missing() ? "(missing)" : "");
}

TEST(RulesRuleRelation, NeighbourSiblingsOfZeroWidthNodes) {
  // `return 0 }`: the parser inserts a zero-width `;` after `0`.
  Root root = core::testing::parse("int main() { return 0 }", SupportLang::C);
  std::optional<Node> missing = first_missing(root);
  std::optional<Node> zero = first_of_kind(root, "number_literal");
  std::optional<Node> ret = first_of_kind(root, "return_statement");
  // The table below takes the addresses of the nodes inside these optionals, so they must be
  // filled first and outlive the table.
  ASSERT_TRUE(missing && zero && ret);
  const SupportLang c = SupportLang::C;
  struct Case {
    const char* yaml;
    const Node* node;
    const char* expect;
  };
  // `;` is the last child of the return statement and the closing brace belongs to the block
  // around it, so even `precedes: {regex: '.*'}` finds nothing after the missing node. In the
  // other direction the zero width must not hide `0`.
  const Case cases[] = {
      {"precedes: {regex: '^$'}", &*zero, ";:(missing)"},
      {"follows: {kind: number_literal}", &*missing, "number_literal:0"},
      {"precedes: {regex: '.*'}", &*missing, "-"},
      {"follows: {regex: '.*', stopBy: end}", &*missing, "number_literal:0"},
      {"precedes: {regex: '^$', stopBy: end}", &*zero, ";:(missing)"},
      {"inside: {kind: return_statement}", &*missing, "return_statement:return 0"},
      {"inside: {kind: compound_statement, stopBy: end}", &*missing, "compound_statement:{ return 0 }"},
      {"has: {regex: '^$'}", &*ret, ";:(missing)"},
  };
  for (const Case& k : cases) EXPECT_EQ(yielded(compile_rule(k.yaml, c), *k.node), k.expect) << k.yaml;
}

TEST(RulesRuleRelation, InsideWithFieldAndStopRule) {
  // `a` is in the condition of the inner `if`, which is in the consequence
  // of the outer one.
  Root root = core::testing::parse("if (x) { if (a) { } }", SupportLang::JavaScript);
  std::optional<Node> a;
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->kind() == "identifier" && n->text() == "a") a = n;
  ASSERT_TRUE(a.has_value());
  const SupportLang js = SupportLang::JavaScript;
  struct Case {
    const char* yaml;
    const char* expect;
  };
  // The walk up from `a` meets the inner `if` through its condition, then the block, then the
  // outer `if` through its consequence. With `stopBy: end` the failed field test on the inner `if`
  // just continues the climb. A stop at the block or at the first `if` ends it before the outer
  // one, while `program` lies above and changes nothing.
  const Case cases[] = {
      {"inside: {kind: if_statement, field: consequence, stopBy: end}", "if_statement:if (x) { if (a) { } }"},
      {"inside: {kind: if_statement, field: condition, stopBy: end}", "if_statement:if (a) { }"},
      // The stop ancestor ends the walk even when it fails the field test.
      {"inside: {kind: if_statement, field: consequence, stopBy: {kind: statement_block}}", "-"},
      {"inside: {kind: if_statement, field: consequence, stopBy: {kind: if_statement}}", "-"},
      {"inside: {kind: if_statement, field: consequence, stopBy: {kind: program}}",
       "if_statement:if (x) { if (a) { } }"},
      // A stop ancestor that passes the field test is itself tested.
      {"inside: {kind: if_statement, field: condition, stopBy: {kind: if_statement}}", "if_statement:if (a) { }"},
  };
  for (const Case& k : cases) EXPECT_EQ(yielded(compile_rule(k.yaml, js), *a), k.expect) << k.yaml;
}

TEST(RulesRuleRelation, StopRulesAreInclusive) {
  Root root = core::testing::parse("f(a, g(b)); [x, y];", SupportLang::JavaScript);
  // The expected values are those of the outer call `f(...)`, whose arguments contain the inner
  // call g(b).
  Node call = *first_of_kind(root, "call_expression");
  std::optional<Node> x;
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->text() == "x") x = n;
  ASSERT_TRUE(x.has_value());
  const SupportLang js = SupportLang::JavaScript;
  struct Case {
    const char* yaml;
    const Node* node;
    const char* expect;
  };
  // `b` lies two levels below the children of the outer arguments node, so it is found with
  // `stopBy: end` alone. When the arguments node itself is the stop, its children are not looked
  // at and `a` is missed too. After `x` come `,` then `y`, so stopping at the comma hides `y`.
  const Case cases[] = {
      // has with a field and a stop rule: the field child, then its
      // children, nothing deeper.
      {"has: {kind: identifier, field: arguments, stopBy: {kind: call_expression}}", &call, "identifier:a"},
      {"has: {kind: identifier, field: arguments, stopBy: {kind: arguments}}", &call, "-"},
      {"has: {regex: '^b$', field: arguments, stopBy: {kind: program}}", &call, "-"},
      {"has: {regex: '^b$', field: arguments, stopBy: end}", &call, "identifier:b"},
      // The stop candidate is tested itself, and nothing after it.
      {"precedes: {kind: identifier, stopBy: {regex: '^,$'}}", &*x, "-"},
      {"precedes: {regex: '^,$', stopBy: {regex: '^,$'}}", &*x, ",:,"},
      {"precedes: {kind: identifier, stopBy: end}", &*x, "identifier:y"},
  };
  for (const Case& k : cases) EXPECT_EQ(yielded(compile_rule(k.yaml, js), *k.node), k.expect) << k.yaml;
}

TEST(RulesRuleRelation, TransformErrorsKeepTheirVariant) {
  struct Case {
    const char* yaml;
    const char* debug;
    std::vector<std::string> chain;
  };
  // The debug text fixes the inner variant as well as the message: a transform that reads itself
  // is Cyclic, and one that takes a name the pattern captures is AlreadyDefined.
  const Case cases[] = {
      {"rule: {pattern: f($A)}\ntransform: {B: {substring: {source: $B}}}", "Transform(Cyclic(B))",
       {"`transform` is not configured correctly.", "`B` has a cyclic dependency."}},
      {"rule: {pattern: '$A + $C'}\ntransform: {A: {substring: {source: $C}}}", "Transform(AlreadyDefined(A))",
       {"`transform` is not configured correctly.", "Transform var `A` has already defined."}},
  };
  for (const Case& c : cases) {
    auto r = get_matcher(yaml_core(c.yaml), DeserializeEnv(SupportLang::JavaScript), &transform_compiler());
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().debug(), c.debug) << c.yaml;
    // The whole chain is compared here, so an added or lost message fails the test too.
    EXPECT_EQ(error_chain(r.error()), c.chain) << c.yaml;
  }
}

TEST(RulesRuleRelation, UtilityCallsAreRefused) {
  struct Case {
    const char* yaml;
    std::vector<std::string> chain;
  };
  // The callee is looked up before its arguments are judged: the unknown `Z` is reported as
  // undefined, while a known utility refuses even an empty argument map. An empty call fails
  // before any lookup.
  const Case cases[] = {
      {"rule: {matches: {}}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid utils.",
        "Utility call must contain at least one callee."}},
      {"rule: {matches: {A: {}}}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid utils.", "Utility `A` does not accept arguments."}},
      // The argument rules are not compiled.
      {"rule: {matches: {A: {x: {kind: no_such_kind}}}}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid utils.", "Utility `A` does not accept arguments."}},
      {"rule: {matches: {Z: {}}}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid matches reference.", "Rule `Z` is not defined."}},
      // A call inside a utility, under `any`, finds its callee entered.
      {"rule: {kind: identifier}\nutils: {A: {any: [{matches: {B: {}}}]}, B: {kind: identifier}}",
       {"`utils` is not configured correctly.", "Rule contains invalid utils.", "Utility `B` does not accept arguments."}},
  };
  for (const Case& c : cases) {
    auto r = get_matcher(yaml_core(c.yaml), DeserializeEnv(SupportLang::JavaScript));
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(error_chain(r.error()), c.chain) << c.yaml;
  }
}

// Runs `body` on a thread with a stack of `bytes`.
void on_small_stack(size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size has to be set before the thread is created, since the attributes are read at that
  // point.
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and receives the
  // std::function through its void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // `body` is a parameter of this function and the thread holds just its address, so the function
  // must not return before the thread has ended. Waiting also makes the results available before
  // the test goes on.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(RulesRuleRelation, DeepRulesInRecursiveUtilitiesGiveUp) {
  // A utility that recurses through `has` into a deep tree, with a deeply
  // nested rule on the way to each recursion: utility nesting times rule
  // nesting would exhaust any stack.
  std::string src;
  for (int i = 0; i < 400; ++i) src += "[";
  src += "x";
  for (int i = 0; i < 400; ++i) src += "]";
  Root root = core::testing::parse(src, SupportLang::JavaScript);
  // Builds a `has` rule whose inner rule is `nesting` layers of `all` around a reference to `id`,
  // optionally negated. It works in a loop from the inside out, so building the rule does not
  // recurse.
  auto utility = [](std::string_view id, int nesting, bool negate) {
    SerializableRule body;
    body.matches = SerializableMatches(std::string(id));
    if (negate) {
      SerializableRule n;
      n.not_ = Box<SerializableRule>(std::move(body));
      body = std::move(n);
    }
    for (int i = 0; i < nesting; ++i) {
      SerializableRule outer;
      outer.all = std::vector<SerializableRule>{std::move(body)};
      body = std::move(outer);
    }
    Relation rel;
    rel.rule = std::move(body);
    SerializableRule has;
    has.has = Box<Relation>(std::move(rel));
    return has;
  };
  // The YAML gives the utility its simple member `kind: identifier`. The deep member that refers
  // back to A is appended to the same `any` afterwards.
  SerializableRuleCore deep = yaml_core("rule: {kind: array, matches: A}\nutils: {A: {any: [{kind: identifier}]}}");
  (*deep.utils)["A"].any->push_back(utility("A", 500, false));
  // `not` around a given-up evaluation does not make it a match.
  SerializableRuleCore negated = deep;
  // The copy was made after the deep member was added, so both cores share the same utility and
  // differ just in the sign of the reference.
  negated.rule = yaml_rule("{kind: array, not: {matches: A}}");
  auto a = get_matcher(deep, DeserializeEnv(SupportLang::JavaScript));
  auto b = get_matcher(negated, DeserializeEnv(SupportLang::JavaScript));
  // 500 layers compile, so the limit under test is met during matching. Full evaluation from the
  // outermost array would nest about 400 times 500, or 200000, `all` rules.
  ASSERT_TRUE(a.ok() && b.ok());
  Node outer = root.root().child(0)->child(0).value();
  ASSERT_EQ(outer.kind(), "array");
  // This is the innermost array, with `x` as its direct child.
  Node inner = *first_of_kind(root, "identifier")->parent();
  // 2048 << 10 is 2097152 bytes, or 2 MiB. A fixed size keeps the test independent of the stack of
  // the main thread.
  on_small_stack(2048 << 10, [&] {
    EXPECT_FALSE(match_node(a.value(), outer).has_value());
    // The first thing tried below this array is the simple member on `x`, so a match needs no deep
    // recursion.
    EXPECT_TRUE(match_node(a.value(), inner).has_value());
    EXPECT_FALSE(match_node(b.value(), outer).has_value());
  });
}

}  // namespace
}  // namespace pelnar::rules
