// Rule compilation, evaluation, utilities and rule cores, driven by rules
// written in YAML.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/engine/rule.h"
#include "rules/engine/rule_core.h"
#include "rules/engine/sibling_memo.h"
#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"
#include "rules_test_util.h"
#include "core/tree_sitter.h"

namespace pelnar::rules {
namespace {

using core::MetaVarEnv;
using core::Root;
using language::SupportLang;

constexpr SupportLang kJs = SupportLang::JavaScript;

// Compiles a bare rule in a fresh environment with no utilities registered, so a test that needs
// `utils` has to go through compile_core. The environment ends with this call while callers keep
// using the returned Rule.
Result<Rule, RuleSerializeError> compile(std::string_view yaml, SupportLang lang = kJs) {
  DeserializeEnv env(lang);
  return deserialize_rule(yaml_rule(yaml), env);
}

// Compiles a whole core, with `rule`, `utils`, `constraints` and `transform`. No transform
// compiler is passed, so a non-empty `transform` ends in the "not available in this build" error
// that CompileErrors expects; compile_with_transforms is the variant that supplies one.
Result<RuleCore, RuleCoreError> compile_core(std::string_view yaml, SupportLang lang = kJs) {
  return get_matcher(yaml_core(yaml), DeserializeEnv(lang));
}

Root parse(std::string_view src, SupportLang lang = kJs) {
  auto r = Root::try_new(src, lang);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Texts of every node the matcher accepts, in pre-order, with the node each
// match yields.
std::vector<std::string> find_all(const core::Matcher& m, const Root& root) {
  std::vector<std::string> out;
  // The text comes from `hit.node`, the node the matcher yields, which for a lone relational rule
  // is the related node and not the candidate that was tested.
  for (const core::NodeMatch& hit : root.root().find_all(m)) out.emplace_back(hit.node.text());
  return out;
}

// Returns the first node in walk order with this kind; an empty `text` leaves the text unchecked.
// The result is nullopt when nothing fits, so callers that dereference it directly rely on their
// source text containing such a node.
std::optional<Node> first(const Root& root, std::string_view kind, std::string_view text = {}) {
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->kind() == kind && (text.empty() || n->text() == text)) return n;
  return std::nullopt;
}

using Chain = std::vector<std::string>;

TEST(RulesRuleCompile, ErrorChains) {
  struct Case {
    const char* yaml;
    Chain chain;  // leading messages of the chain
  };
  // Several rows hold two faults to fix which one is reported. `inside` checks its field before
  // compiling its kind, `has` compiles the kind first, and `precedes` refuses a field before
  // looking at the kind. 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. In
  // the range row the end has no column and counts as lying before 3:5.
  const Case cases[] = {
      {"{}", {"Rule must have one positive matcher."}},
      {"kind: no_such_kind", {"Rule contains invalid kind matcher.", "Invalid Kind", "Kind `no_such_kind` is invalid."}},
      {"kind: 'identifier)'", {"Rule contains invalid kind matcher.", "Unexpected token"}},
      {"regex: '('", {"Rule contains invalid regex matcher.", "Parsing text matcher fails."}},
      {"nthChild: odd", {"Rule contains invalid nthChild.", "Illegal character o encountered"}},
      {"nthChild: {position: 1, ofRule: {}}",
       {"Rule contains invalid nthChild.", "Invalid ofRule", "Rule must have one positive matcher."}},
      {"nthChild: 4294967296", {"Rule contains invalid nthChild.", "Invalid syntax"}},
      {"range: {start: {line: 3, column: 5}, end: {line: 3}}",
       {"Rule contains invalid range matcher.", "The start position must be before the end position."}},
      {"precedes: {kind: no_such_kind, field: name}", {"field is only supported in has/inside."}},
      {"inside: {kind: no_such_kind, field: nofield}", {"Relational rule contains invalid field nofield."}},
      {"has: {kind: no_such_kind, field: nofield}", {"Rule contains invalid kind matcher."}},
      {"all: [{kind: identifier}, {regex: '('}]", {"Rule contains invalid regex matcher."}},
      {"inside: {stopBy: end}", {"Rule must have one positive matcher."}},
      {"has: {kind: identifier, stopBy: {}}", {"Rule must have one positive matcher."}},
      {"matches: {}", {"Rule contains invalid utils.", "Utility call must contain at least one callee."}},
      {"matches: {foo: {x: {kind: no_such_kind}}}",
       {"Rule contains invalid matches reference.", "Rule `foo` is not defined."}},
  };
  for (const Case& c : cases) {
    auto r = compile(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    Chain chain = error_chain(r.error());
    // The length is checked before the resize below, because resizing a shorter chain would pad it
    // with empty strings and blur the failure report.
    ASSERT_GE(chain.size(), c.chain.size()) << c.yaml << ": " << r.error().debug();
    // Cuts the actual chain to the expected length, so a row may list just the outer messages and
    // leave deeper causes, such as a regex library's own wording, unpinned.
    chain.resize(c.chain.size());
    EXPECT_EQ(chain, c.chain) << c.yaml;
  }
  // The debug form spells out the nested variants, outermost first: the rule error wraps the kind
  // matcher error, which wraps the kind name error. The messages in the table above cannot show
  // that nesting.
  EXPECT_EQ(compile("kind: no_such_kind").error().debug(),
            "InvalidKind(InvalidKind(InvalidKindName(\"no_such_kind\")))");
}

TEST(RulesRuleCompile, DeepRulesAreRefused) {
  // Builds `depth` layers of `not` around one `kind` rule, as structures and not as YAML, so the
  // limit being tested is that of deserialize_rule and not one of the YAML reader.
  auto nested = [](int depth) {
    SerializableRule r;
    r.kind = std::string("identifier");
    for (int i = 0; i < depth; ++i) {
      SerializableRule outer;
      // The rule built so far moves into the box of the new outer layer, and the next line moves
      // that layer back into `r`. The loop thus grows the rule from the inside out without
      // recursion of its own.
      outer.not_ = Box<SerializableRule>(std::move(r));
      r = std::move(outer);
    }
    return r;
  };
  DeserializeEnv env(kJs);
  EXPECT_TRUE(deserialize_rule(nested(100), env).ok());
  // One `not` more than kMaxRuleDepth has to be refused with an error value. The same environment
  // already served the accepted rule of 100 layers.
  auto deep = deserialize_rule(nested(int(kMaxRuleDepth) + 1), env);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), RuleSerializeError::Kind::TooDeep);
}

TEST(RulesRuleCompile, ShapesAndKeyOrder) {
  // Lists the tags of the members of an `all` as numbers, in stored order. It dereferences get_if
  // without a check, so it must be given a rule that compiled to an AllRule.
  auto tags = [](const Rule& r) {
    std::string out;
    for (const Rule& m : r.get_if<Rule::AllRule>()->members()) out += std::to_string(int(m.tag())) + " ";
    return out;
  };
  // The YAML keys are written in the reverse of the expected order. The tags below therefore show
  // that members are ordered by the compiler and not by the document, which matters because
  // bindings pass from one member to the next.
  auto keys = compile("inside: {kind: program}\nregex: x\nkind: identifier\npattern: x");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(tags(keys.value()), "0 10 2 5 ");  // pattern, kind (a selector Any), regex, inside
  // A rule with a single key is not wrapped in an `all`: its tag is that of the key itself.
  EXPECT_EQ(compile("not: {kind: identifier}").value().tag(), Rule::Tag::Not);
  EXPECT_EQ(compile("all: []").value().tag(), Rule::Tag::All);
  EXPECT_EQ(compile("any: []").value().tag(), Rule::Tag::Any);
  // An explicit `all` with one member keeps its wrapper, unlike a rule that merely has one key.
  EXPECT_EQ(compile("all: [{kind: identifier}]").value().get_if<Rule::AllRule>()->members().size(), 1u);
  // A plain reference to an unknown utility compiles here, while the call form `matches: {foo:
  // ...}` in ErrorChains is refused. get_matcher is where an unknown name in `rule` becomes an
  // error.
  EXPECT_TRUE(compile("matches: nowhere").ok());
  // Start and end may coincide: 3:0 to 3:0 is accepted, and a range is refused when the start lies
  // after the end.
  EXPECT_TRUE(compile("range: {start: {line: 3}, end: {line: 3, column: 0}}").ok());

  Root root = parse("let a = 1;");
  // Spaces around the kind name are ignored. The set holds exactly the id of `identifier`, which
  // lets a search skip nodes of other kinds.
  auto kinds = compile("kind: '  identifier '").value().potential_kinds();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->count(), 1u);
  EXPECT_TRUE(kinds->contains(first(root, "identifier")->kind_id()));
  // A missing set means that the rule cannot narrow the kinds, which differs from an empty set. A
  // regex looks at text alone, and a lone `has` restricts the child's kind and not that of the
  // node being tested.
  EXPECT_FALSE(compile("regex: a").value().potential_kinds().has_value());
  EXPECT_FALSE(compile("has: {kind: identifier}").value().potential_kinds().has_value());
  EXPECT_TRUE(find_all(Rule::default_rule(), root).empty());
  EXPECT_EQ(find_all(compile("all: []").value(), root).size(), find_all(compile("regex: ''").value(), root).size());
}

TEST(RulesRuleEval, RelationalRules) {
  // The identifiers in pre-order are f, a (parameter), a (condition), g, a, b and z. The expected
  // lists below are selections from this sequence, and repeated names stand for different nodes.
  Root root = parse("function f(a) { if (a) { return g(a, b); } }\nlet z = 1;");
  struct Case {
    const char* yaml;
    std::vector<std::string> hits;
  };
  // When `kind` stands beside the relation, the hit is the tested node and not the related one.
  // Without `stopBy` just the nearest relation is tried, so `inside: {kind: arguments}` accepts a
  // and b but not g. With `field: body` the walk up must enter the function through its body,
  // which leaves out f and the parameter.
  const Case cases[] = {
      // A lone relational key yields the related node.
      {"kind: identifier\ninside: {kind: return_statement, stopBy: end}", {"g", "a", "b"}},
      {"kind: identifier\ninside: {kind: arguments}", {"a", "b"}},
      // Field on inside: entered through the `condition` child only.
      {"kind: identifier\ninside: {kind: if_statement, field: condition, stopBy: end}", {"a"}},
      {"kind: identifier\ninside: {kind: function_declaration, field: body, stopBy: end}", {"a", "g", "a", "b"}},
      {"kind: parenthesized_expression\ninside: {kind: if_statement, field: condition}", {"(a)"}},
      {"kind: identifier\ninside: {kind: call_expression, field: function}", {"g"}},
      // has / neighbor sees unnamed children.
      {"kind: arguments\nhas: {regex: '^,$'}", {"(a, b)"}},
      {"kind: call_expression\nhas: {kind: identifier, field: function}", {"g(a, b)"}},
      {"kind: if_statement\nhas: {kind: identifier, stopBy: end}", {"if (a) { return g(a, b); }"}},
      {"kind: if_statement\nhas: {kind: identifier, field: consequence, stopBy: end}", {"if (a) { return g(a, b); }"}},
      // Stop rule: the statement block is tested, nothing below it.
      {"kind: if_statement\nhas: {kind: call_expression, stopBy: {kind: statement_block}}", {}},
      {"kind: if_statement\nhas: {kind: statement_block, stopBy: {kind: statement_block}}",
       {"if (a) { return g(a, b); }"}},
      {"kind: identifier\nprecedes: {regex: '^,$'}", {"a"}},
      {"kind: identifier\nfollows: {kind: identifier, stopBy: end}", {"b"}},
      {"kind: lexical_declaration\nfollows: {kind: function_declaration}", {"let z = 1;"}},
  };
  for (const Case& c : cases) {
    auto rule = compile(c.yaml);
    ASSERT_TRUE(rule.ok()) << c.yaml << ": " << rule.error().debug();
    // Compares whole lists, so the order of the hits and any duplicates count as well.
    EXPECT_EQ(find_all(rule.value(), root), c.hits) << c.yaml;
  }
  // A lone relational key yields the related node, which every node inside
  // it answers: the search lists it once.
  auto lone = find_all(compile("inside: {kind: return_statement, stopBy: end}").value(), root);
  EXPECT_EQ(lone, (std::vector<std::string>{"return g(a, b);"}));
  // Nothing is inside, precedes or follows the root.
  for (const char* y : {"inside: {regex: '', stopBy: end}", "precedes: {regex: '', stopBy: end}",
                        "follows: {regex: '', stopBy: end}"}) {
    EXPECT_FALSE(core::match_node(compile(y).value(), root.root())) << y;
  }
}

// On the children of a wide node, the relational rules answer the same
// with the children remembered (a SiblingMemoScope) as without, whichever
// node they yield.
TEST(RulesRuleEval, WideParentsAnswerAlikeRemembered) {
  // Elements 5, 42, 79 and so on up to 264 become strings, and 7, 60 and so on up to 272 become
  // `x`; the two series do not meet below 300. That gives 8 strings, 6 identifiers and 286
  // numbers. Strings and identifiers are sparse, so a search with `stopBy: end` often passes many
  // siblings.
  std::string src = "let a = [";
  for (int i = 0; i < 300; ++i) {
    src += i % 37 == 5 ? "'s" + std::to_string(i) + "', " : i % 53 == 7 ? "x, " : std::to_string(i) + ", ";
  }
  // The second array is short and has no identifier, so a narrow parent is tested in the same
  // tree. A result remembered for the first array must not leak into it.
  src += "];\nlet b = [1, 'q', 2];\n";
  Root root = parse(src);
  // The rules are chosen so that the answer changes along the array. Numbers 0 to 4 have no string
  // before them, while 6 finds 's5'. Numbers 273 to 299 have no `x` after them, so they pass the
  // negated `precedes`. The regex '^.s2' takes 's227' and 's264' but not 's42'. In the last rule
  // an `x` between a number and the nearest earlier string ends the search.
  const char* rules[] = {
      "kind: number\nfollows: {kind: string, stopBy: end}",
      "kind: number\nnot: {follows: {kind: string, stopBy: end}}",
      "kind: number\nprecedes: {any: [{kind: identifier}, {regex: '^.s2'}], stopBy: end}",
      "kind: number\nall: [{inside: {kind: array}}, {not: {precedes: {kind: identifier, stopBy: end}}}]",
      "follows: {kind: string, regex: s1, stopBy: end}",
      "precedes: {kind: identifier, stopBy: end}",
      "kind: number\nfollows: {pattern: x, stopBy: end}",
      "kind: number\nfollows: {kind: string, stopBy: {regex: '^x$'}}",
  };
  // Each node's verdict and the node it yields.
  auto verdicts = [&](const Rule& rule) {
    std::vector<std::string> out;
    core::Dfs walk = root.root().dfs();
    while (auto n = walk.next()) {
      auto hit = core::match_node(rule, *n);
      // The start offset and the kind identify the yielded node, so the comparison also catches a
      // remembered answer that says yes but names the wrong sibling.
      out.push_back(hit ? std::to_string(hit->node.range().start) + ":" + std::string(hit->node.kind()) : "-");
    }
    return out;
  };
  for (const char* y : rules) {
    auto rule = compile(y);
    ASSERT_TRUE(rule.ok()) << y;
    // This pass must run before the scope below is created, as it is the reference taken without
    // remembered children.
    const std::vector<std::string> plain = verdicts(rule.value());
    // At least one node has to match. Otherwise two lists of nothing but "-" would agree and the
    // comparison would prove nothing.
    EXPECT_NE(std::count(plain.begin(), plain.end(), "-"), static_cast<std::ptrdiff_t>(plain.size())) << y;
    // The scope lives to the end of the loop body, so it covers the second pass and is gone before
    // the next rule's plain pass.
    const SiblingMemoScope scope;
    EXPECT_EQ(verdicts(rule.value()), plain) << y;
  }
}

TEST(RulesRuleEval, ZeroWidthSiblings) {
  // The statement lacks its `;`, so the parser inserts a missing node of zero width after `0`.
  // That node has no text of its own and shares its position with the end of its neighbour, so
  // siblings cannot be told apart by offsets alone.
  Root root = parse("int main() { return 0 }", SupportLang::C);
  std::optional<Node> missing;
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->is_missing()) missing = n;
  ASSERT_TRUE(missing.has_value());
  // Searching backwards from the missing node must still reach `0`, although the node occupies no
  // bytes.
  EXPECT_TRUE(core::match_node(compile("follows: {kind: number_literal, stopBy: end}", SupportLang::C).value(), *missing));
  std::optional<Node> zero = first(root, "number_literal");
  // '^$' accepts just empty text, so the inserted node is the sibling that can answer.
  auto precedes = compile("precedes: {regex: '^$', stopBy: end}", SupportLang::C).value();
  auto hit = core::match_node(precedes, *zero);
  ASSERT_TRUE(hit.has_value());
  // The rule has a lone relational key and yields the related node, so the hit can be compared
  // with the missing node itself and not just by its text.
  EXPECT_TRUE(hit->node == *missing);
}

TEST(RulesRuleEval, EnvironmentRollback) {
  Root root = parse("f(1, 2);");
  Node call = *first(root, "call_expression");
  // not leaves its variable unbound, matched or not.
  auto nm = core::match_node(compile("not: {pattern: 'g($A, $B)'}").value(), call);
  // The callee is `f` and the pattern wants `g`, so the inner rule fails and `not` succeeds, with
  // no value for $A.
  ASSERT_TRUE(nm.has_value());
  EXPECT_FALSE(nm->env.get_match("A").has_value());
  // A failed any member is rolled back before the next.
  auto any = core::match_node(compile("any: [{all: [{pattern: 'f($A, $B)'}, {kind: number}]}, {kind: call_expression}]").value(), call);
  // The first member binds $A to 1 and $B to 2 through its pattern, then fails because the call is
  // not a `number`. The second member matches without variables, so a value for $A here would be a
  // leftover of the failed one.
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->env.get_match("A").has_value());
  // Bindings persist through all.
  auto all = core::match_node(compile("all: [{pattern: 'f($A, $B)'}, {has: {pattern: $A, stopBy: end}}]").value(), call);
  ASSERT_TRUE(all.has_value());
  // The first member sets $A to `1`, and the `has` that follows must then find a descendant equal
  // to it. The argument itself satisfies this and the binding stays as it was.
  EXPECT_EQ(all->env.get_match("A")->text(), "1");
}

TEST(RulesRuleEval, NthChild) {
  // The named children are a, b, a, a, c at positions 1 to 5 and offsets 1, 4, 7, 10 and 13.
  Root root = parse("[a, b, a, a, c];");
  struct Case {
    const char* yaml;
    std::vector<std::string> hits;
  };
  // Positions start at 1 and n at 0: `2n+1` gives 1, 3, 5 and so a, a, c, while `-n+2` gives 2 and
  // 1, listed in tree order as a, b. `-n-2147483647` is negative for each n and selects nothing,
  // with an offset at the edge of a signed 32-bit number. With `ofRule` just the siblings that
  // match it are counted, so position 2 among the `a` nodes is the one at offset 7.
  const Case cases[] = {
      {"kind: identifier\nnthChild: 1", {"a"}},
      {"kind: identifier\nnthChild: {position: 1, reverse: true}", {"c"}},
      {"kind: identifier\nnthChild: 2n+1", {"a", "a", "c"}},
      {"kind: identifier\nnthChild: -n+2", {"a", "b"}},
      {"kind: identifier\nnthChild: 0", {}},
      {"nthChild: {position: 2, ofRule: {regex: '^a$'}}", {"a"}},
      {"kind: identifier\nnthChild: {position: -n-2147483647}", {}},
      {"kind: identifier\nnthChild: {position: 1, ofRule: {regex: '^a$'}, reverse: true}", {"a"}},
      {"kind: identifier\nnthChild: '1'\ninside: {kind: program, stopBy: end}", {"a"}},
      {"kind: ':nth-child(2n of identifier)'", {"b", "a"}},
  };
  for (const Case& c : cases) {
    auto rule = compile(c.yaml);
    ASSERT_TRUE(rule.ok()) << c.yaml << ": " << rule.error().debug();
    EXPECT_EQ(find_all(rule.value(), root), c.hits) << c.yaml;
  }
  // The reverse + ofRule hit is the last `a` (offset 10).
  auto rev = compile("nthChild: {position: 1, ofRule: {regex: '^a$'}, reverse: true}").value();
  // Offsets are collected because three of the children have the text `a`, and a list of texts
  // could not tell which one matched.
  std::vector<size_t> starts;
  for (const core::NodeMatch& m : root.root().find_all(rev)) starts.push_back(m.node.range().start);
  EXPECT_EQ(starts, std::vector<size_t>{10});
  // The root has no parent; punctuation is never counted.
  EXPECT_FALSE(core::match_node(compile("nthChild: 1").value(), root.root()));
  // The formula `n` accepts position 1 and upwards, so the commas can fail just because they have
  // no position at all.
  EXPECT_TRUE(find_all(compile("regex: '^,$'\nnthChild: n").value(), root).empty());
}

TEST(RulesRuleEval, FailedNthChildLeavesNoBindings) {
  // The first candidate child `x` fails the position test after its ofRule
  // bound $A to it; were that binding kept, the borrowed counting of the
  // next candidates would only count siblings equal to `x`, and `y` (the
  // second child) would wrongly not match.
  Root root = parse("[x, y, z];");
  auto rule = compile("kind: array\nhas: {nthChild: {position: 2, ofRule: {pattern: $A}}}").value();
  // `has` tries the children from left to right. `x` binds $A but stands at position 1; `y` is
  // then counted with $A free again, comes out at position 2 and matches.
  auto hit = core::match_node(rule, *first(root, "array"));
  ASSERT_TRUE(hit.has_value());
  // The binding made by `ofRule` for the successful child reaches the caller.
  EXPECT_EQ(hit->env.get_match("A")->text(), "y");
}

TEST(RulesRuleEval, RangeInCharacters) {
  // Each `é` takes two bytes in UTF-8 but counts as one column. Before `t` there are 10 characters
  // and 12 bytes, so a rule that counted bytes would miss it.
  Root root = parse("s = 'éé'; t = 1;\nu");
  auto rule = compile("range: {start: {line: 0, column: 10}, end: {line: 0, column: 11}}").value();
  EXPECT_EQ(find_all(rule, root), std::vector<std::string>{"t"});  // byte column 12
  auto whole = compile("range: {start: {line: 0}, end: {line: 1}}").value();
  EXPECT_EQ(find_all(whole, root), std::vector<std::string>{"s = 'éé'; t = 1;\nu"});
}

TEST(RulesRuleCore, CompileErrors) {
  struct Case {
    const char* yaml;
    Chain chain;
  };
  // The outer message tells which part was being compiled, and the rows fix the order: `utils`
  // first, then `rule`, then `constraints`. An unknown `matches` name inside a constraint is
  // nevertheless reported under `rule`. A reference counts towards a cycle when it sits under
  // `not`, in `ofRule` or in the arguments of a call, and not just directly in the utility.
  const Case cases[] = {
      {"rule: {kind: identifier}\nutils: {'a(b': {kind: identifier}}",
       {"`utils` is not configured correctly.", "Rule contains invalid utils.",
        "Utility id `a(b` contains reserved characters."}},
      {"rule: {kind: identifier}\nutils: {'': {kind: identifier}}",
       {"`utils` is not configured correctly.", "Rule contains invalid utils.",
        "Utility id `` contains reserved characters."}},
      {"rule: {kind: identifier}\nutils: {A: {matches: A}}",
       {"`utils` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `A` has a cyclic dependency in its `matches` sub-rule."}},
      {"rule: {kind: identifier}\nutils: {A: {not: {matches: A}}}",
       {"`utils` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `A` has a cyclic dependency in its `matches` sub-rule."}},
      {"rule: {kind: identifier}\nutils: {A: {nthChild: {position: 1, ofRule: {matches: A}}}}",
       {"`utils` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `A` has a cyclic dependency in its `matches` sub-rule."}},
      {"rule: {kind: identifier}\nutils: {A: {matches: {B: {x: {matches: A}}}}, B: {kind: identifier}}",
       {"`utils` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `A` has a cyclic dependency in its `matches` sub-rule."}},
      {"rule: {matches: B}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `B` is not defined."}},
      {"rule: {kind: identifier}\nconstraints: {A: {matches: B}}",
       {"`rule` is not configured correctly.", "Rule contains invalid matches reference.",
        "Rule `B` is not defined."}},
      {"rule: {matches: {A: {x: {kind: identifier}}}}\nutils: {A: {kind: identifier}}",
       {"`rule` is not configured correctly.", "Rule contains invalid utils.",
        "Utility `A` does not accept arguments."}},
      {"rule: {kind: nope}\nconstraints: {A: {kind: nope}}", {"`rule` is not configured correctly."}},
      {"rule: {pattern: $A}\nconstraints: {A: {kind: nope}}",
       {"`constraints` is not configured correctly.", "Rule contains invalid kind matcher."}},
      {"rule: {pattern: $A}\nconstraints: {B: {kind: identifier}}", {"Undefined meta var `B` used in `constraints`."}},
      {"rule: {pattern: $A}\ntransform: {B: {substring: {source: $A}}}",
       {"`transform` is not configured correctly.", "Transforms are not available in this build."}},
  };
  for (const Case& c : cases) {
    auto r = compile_core(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    Chain chain = error_chain(r.error());
    ASSERT_GE(chain.size(), c.chain.size()) << c.yaml << ": " << r.error().debug();
    // As in ErrorChains, the rows give leading messages. The row with `nope` in both `rule` and
    // `constraints` needs just the first message to show which part is reported.
    chain.resize(c.chain.size());
    EXPECT_EQ(chain, c.chain) << c.yaml;
  }
  // Cycles through two utilities name one of them.
  auto cyc = compile_core("rule: {kind: identifier}\nutils: {A: {any: [{matches: B}]}, B: {not: {matches: A}}}");
  ASSERT_FALSE(cyc.ok());
  // The last message names the utility where the cycle was noticed. That depends on which of the
  // two is visited first, so the test accepts A or B.
  std::string last = error_chain(cyc.error()).back();
  EXPECT_TRUE(last == "Rule `A` has a cyclic dependency in its `matches` sub-rule." ||
              last == "Rule `B` has a cyclic dependency in its `matches` sub-rule.")
      << last;
}

TEST(RulesRuleCore, Accepted) {
  // Utilities may refer to ones listed later. An unknown name inside a utility is accepted, though
  // the same name in `rule` is an error. A constraint may use a variable that appears just under
  // `not`, in a utility or in another constraint. An empty `transform` needs no compiler, and an
  // id may hold a dot and non-ASCII letters.
  const char* ok[] = {
      "rule: {matches: A}\nutils: {A: {matches: B}, B: {kind: identifier}}",
      "rule: {kind: identifier}\nutils: {A: {matches: undefined_inside_util}}",
      "rule: {pattern: $A}\nconstraints: {A: {kind: identifier}}",
      "rule: {not: {pattern: $A}}\nconstraints: {A: {kind: identifier}}",
      "rule: {kind: identifier}\nutils: {U: {pattern: $A}}\nconstraints: {A: {kind: identifier}}",
      "rule: {pattern: $B}\nconstraints: {B: {pattern: $A}, A: {kind: identifier}}",
      "rule: {pattern: $A}\ntransform: {}",
      "rule: {kind: identifier}\nutils: {'é.x': {kind: identifier}}",
  };
  for (const char* y : ok) {
    auto r = compile_core(y);
    // The conditional keeps error() from being called on a successful result while the failure
    // text is put together.
    EXPECT_TRUE(r.ok()) << y << ": " << (r.ok() ? "" : r.error().debug());
  }
  // A core narrows its candidates by the kinds of its `rule`: one kind here, and no set for the
  // plain regex below.
  auto core = compile_core("rule: {kind: identifier}").value();
  ASSERT_TRUE(core.potential_kinds().has_value());
  EXPECT_EQ(core.potential_kinds()->count(), 1u);
  EXPECT_FALSE(compile_core("rule: {regex: x}").value().potential_kinds().has_value());
  // Collects the variables that the core defines. The set is then the reference for the names a
  // fix may use.
  auto vars = check_vars(compile_core("rule: {pattern: $A + $B}").value());
  ASSERT_TRUE(vars.ok());
  EXPECT_EQ(vars.value(), (VarSet{"A", "B"}));
  // `A` is defined and `C` is not, so the error has to name `C`.
  EXPECT_EQ(check_var_in_fix(vars.value(), {{"A"}, {"C"}}).error().message(), "Undefined meta var `C` used in `fix`.");
  EXPECT_TRUE(check_var_in_fix(vars.value(), {{}}).ok());
}

TEST(RulesRuleCore, RecursiveUtilities) {
  Root root = parse("[[[x]]]; [y];");
  // Recursion through `has` moves down the tree and ends with it.
  auto core = compile_core(
                  "rule: {kind: array, matches: deep}\n"
                  "utils: {deep: {any: [{has: {kind: identifier}}, {has: {matches: deep}}]}}")
                  .value();
  // Each array reaches an identifier by going down one child at a time: [[[x]]] asks [[x]], which
  // asks [x], whose child `x` ends the recursion through the first member of `any`.
  EXPECT_EQ(find_all(core, root), (std::vector<std::string>{"[[[x]]]", "[[x]]", "[x]", "[y]"}));
  // A utility reached again on the same node through relational rules that
  // lead back to it does not recurse without end.
  auto loop = compile_core(
                  "rule: {matches: A}\n"
                  "utils: {A: {any: [{kind: identifier}, {has: {inside: {matches: A}}}]}}")
                  .value();
  // For [x] the second member goes down to a child and back up to [x], where A is already being
  // evaluated. That inner call counts as no match, so just the identifiers pass, through the first
  // member.
  EXPECT_EQ(find_all(loop, root), (std::vector<std::string>{"x", "y"}));
  auto sib = compile_core("rule: {matches: A}\nutils: {A: {precedes: {follows: {matches: A}}}}").value();
  // This utility has no member that can succeed without asking A again on the same node, so the
  // guarded recursion leaves no hits.
  EXPECT_TRUE(find_all(sib, root).empty());
}

TEST(RulesRuleCore, DeepTreeDoesNotExhaustStack) {
  std::string src;
  // Gives 20000 nested arrays around a single `x`. The utility below needs several nested
  // evaluations for each level, so recursion without a limit would use stack in proportion to this
  // depth.
  for (int i = 0; i < 20000; ++i) src += "[";
  src += "x";
  for (int i = 0; i < 20000; ++i) src += "]";
  Root root = parse(src);
  auto core = compile_core(
                  "rule: {kind: array, matches: deep}\n"
                  "utils: {deep: {any: [{has: {kind: identifier}}, {has: {matches: deep}}]}}")
                  .value();
  // The outermost array nests too deeply for the utility to reach `x`; the
  // innermost ones match.
  EXPECT_FALSE(match_node(core, root.root().child(0)->child(0).value()).has_value());
  Node inner = *first(root, "identifier");
  // The innermost array has `x` as a direct child, so the first member of `any` answers without
  // recursion. The depth limit thus counts nested evaluations and not the node's depth in the
  // tree.
  EXPECT_TRUE(match_node(core, *inner.parent()).has_value());
}

TEST(RulesRuleCore, ConstraintsAndRollback) {
  Root root = parse("f(1); f(a); f(22);");
  auto core = compile_core("rule: {pattern: f($A)}\nconstraints: {A: {regex: '^[0-9]+$'}}").value();
  // The pattern accepts the three calls alike. The constraint then tests the node bound to $A, and
  // `a` is not made of digits.
  EXPECT_EQ(find_all(core, root), (std::vector<std::string>{"f(1)", "f(22)"}));

  // A non-match leaves nothing behind in an environment reused across
  // candidates: otherwise $A = a would keep f(22) from matching.
  auto same = compile_core("rule: {pattern: f($A)}\nconstraints: {A: {kind: number}}").value();
  MetaVarEnv env;
  std::vector<Node> calls;
  core::Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->kind() == "call_expression") calls.push_back(*n);
  // The later indexes depend on this order: calls[0] is f(1), calls[1] is f(a) and calls[2] is
  // f(22).
  ASSERT_EQ(calls.size(), 3u);
  {
    // Bindings made through the holder show up in `env`, which is read after the block has ended.
    // The same `env` is handed to the next candidate.
    EnvHolder holder = EnvHolder::owned(env);
    // The pattern binds $A to `a` before the constraint refuses it, so a binding really exists
    // that has to be undone.
    EXPECT_FALSE(same.do_match(calls[1], holder, nullptr).has_value());
  }
  EXPECT_TRUE(env.empty());
  {
    EnvHolder holder = EnvHolder::owned(env);
    EXPECT_TRUE(same.do_match(calls[2], holder, nullptr).has_value());
  }
  EXPECT_EQ(env.get_match("A")->text(), "22");

  // match_node_reusing hands the environment back emptied after a miss and
  // moves it into the match after a hit.
  MetaVarEnv slot;
  EXPECT_FALSE(match_node_reusing(same, calls[1], slot).has_value());
  EXPECT_TRUE(slot.empty());
  // The depth must return to 0 along with the bindings, so that the next candidate starts from the
  // state of a new environment.
  EXPECT_EQ(slot.depth(), 0u);
  auto hit = match_node_reusing(same, calls[0], slot);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->env.get_match("A")->text(), "1");
  // The bindings now belong to `hit->env`. The slot is empty again and can serve the next
  // candidate.
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(match_node(same, calls[1]).has_value());
}

}  // namespace
}  // namespace pelnar::rules

namespace pelnar::rules {
namespace {

// A stand-in transform: binds its name to the source's text followed by "!".
class SuffixStep final : public TransformStep {
 public:
  // A rewriting step reports two rewriter names, so a check that stops at the first missing one
  // can be told from a check that goes on. A plain step keeps the list empty.
  SuffixStep(std::string source, bool rewrite) : source_(std::move(source)), rewrite_(rewrite) {
    if (rewrite_) rewriters_ = {"r1", "r2"};
  }
  // The view points into `source_` and is valid as long as the step lives.
  std::string_view source_var() const override { return source_; }
  bool is_rewrite() const override { return rewrite_; }
  const std::vector<std::string>& rewriters() const override { return rewriters_; }
  // Looks the source up in the current environment, where results of earlier transforms are
  // visible too, and stores the new text under `name`. This makes the outcome depend on the order
  // of the steps.
  void insert(std::string_view name, const RewriterMap&, EnvHolder& env, const MetaVarEnv&) const override {
    core::MetaVariable src = core::MetaVariable::capture(core::intern_var(source_), true);
    std::string text;
    // The text is copied into a string of its own before the environment is changed below. An
    // unbound source leaves it empty, without the "!".
    if (auto v = env.get().get_var_bytes_impl(src)) text = std::string(*v) + "!";
    // The name is bound even when the text is empty, so a later lookup finds an empty value and
    // not an absent one.
    env.to_mut().insert_transformation(src, core::intern_var(name), text);
  }

 private:
  std::string source_;
  bool rewrite_;
  std::vector<std::string> rewriters_;
};

// Reads the string form "$SRC" (or "rewrite $SRC").
const TransformCompiler kFakeTransforms = [](std::string_view, const Transformation& t, const DeserializeEnv&)
    -> Result<std::shared_ptr<const TransformStep>, std::shared_ptr<const Error>> {
  // Expects the string form of a transform; std::get throws if the document used the mapping form.
  std::string text = std::get<std::string>(t);
  bool rewrite = text.rfind("rewrite ", 0) == 0;
  // 8 is the length of "rewrite " with its space, so "rewrite $A" becomes "$A" and passes through
  // the same `$` check as the plain form.
  if (rewrite) text = text.substr(8);
  if (text.empty() || text[0] != '$')
    return Err(std::shared_ptr<const Error>(std::make_shared<TextError>("source `" + text + "` should be $-prefixed.")));
  // The leading `$` is dropped, because variables are looked up by their bare name.
  return std::shared_ptr<const TransformStep>(std::make_shared<SuffixStep>(text.substr(1), rewrite));
};

Result<RuleCore, RuleCoreError> compile_with_transforms(std::string_view yaml) {
  // The compiler is passed by address, and kFakeTransforms is a namespace-scope constant that
  // outlives each call.
  return get_matcher(yaml_core(yaml), DeserializeEnv(kJs), &kFakeTransforms);
}

TEST(RulesRuleCore, TransformOrderAndChecks) {
  // B and C are defined by the core itself, through $A and each other. `Q` comes from neither the
  // pattern nor a transform, so it is the name reported.
  auto core = compile_with_transforms("rule: {pattern: f($A)}\ntransform: {C: $B, B: $A, D: $Q}");
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().message(), "Undefined meta var `Q` used in `transform`.");

  auto ok = compile_with_transforms("rule: {pattern: f($A)}\ntransform: {C: $B, B: $A}");
  ASSERT_TRUE(ok.ok()) << ok.error().debug();
  ASSERT_EQ(ok.value().transforms()->size(), 2u);
  // The YAML lists C first, but the steps are stored in order of dependency. Run as written, C
  // would read an unbound B and come out empty.
  EXPECT_EQ(ok.value().transforms()->front().first, "B");  // C reads B
  Root root = parse("f(x);");
  auto hit = match_node(ok.value(), *first(root, "call_expression"));
  ASSERT_TRUE(hit.has_value());
  // $A is `x`, so B becomes "x!" and C becomes "x!!". The two marks show that C read the result of
  // B and not the captured node.
  EXPECT_EQ(hit->env.get_transformed("C").value_or("-"), "x!!");
  // Names created by transforms count as defined, next to those captured by the pattern.
  EXPECT_EQ(check_vars(ok.value()).value(), (VarSet{"A", "B", "C"}));

  struct Case {
    const char* yaml;
    Chain chain;
  };
  // A transform may not read itself, directly or through another one, and may not reuse a name
  // that the pattern already captures. For the cycle of two, just the outer message is given, so
  // the row does not depend on whether B or C is named.
  const Case cases[] = {
      {"rule: {pattern: f($A)}\ntransform: {B: $B}",
       {"`transform` is not configured correctly.", "`B` has a cyclic dependency."}},
      {"rule: {pattern: f($A)}\ntransform: {B: $C, C: $B}", {"`transform` is not configured correctly."}},
      {"rule: {pattern: '$A + $B'}\ntransform: {A: $B}",
       {"`transform` is not configured correctly.", "Transform var `A` has already defined."}},
      {"rule: {pattern: f($A)}\ntransform: {B: A}",
       {"`transform` is not configured correctly.", "source `A` should be $-prefixed."}},
      // A faulty transform is reported before an undefined constraint variable.
      {"rule: {pattern: f($A)}\nconstraints: {Z: {kind: identifier}}\ntransform: {B: A}",
       {"`transform` is not configured correctly."}},
  };
  for (const Case& c : cases) {
    auto r = compile_with_transforms(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    Chain chain = error_chain(r.error());
    ASSERT_GE(chain.size(), c.chain.size()) << c.yaml << ": " << r.error().debug();
    chain.resize(c.chain.size());
    EXPECT_EQ(chain, c.chain) << c.yaml;
  }

  auto rw = compile_with_transforms("rule: {pattern: f($A)}\ntransform: {B: rewrite $A}").value();
  // The map is empty, so both r1 and r2 are missing and the first one in the list is returned.
  EXPECT_EQ(check_one_rewriter_in_rule(rw, RewriterMap{}), std::optional<std::string>("r1"));
  EXPECT_EQ(check_one_rewriter_in_rule(ok.value(), RewriterMap{}), std::nullopt);
  // A transform whose source stayed unbound binds an empty text; the core
  // still matches.
  auto unbound = compile_with_transforms("rule: {any: [{pattern: f($A)}, {kind: identifier}]}\ntransform: {B: $A}");
  ASSERT_TRUE(unbound.ok()) << unbound.error().debug();
  // The callee `f` is an identifier and matches through the second member of `any`, so $A has no
  // value when the transform runs.
  auto id_hit = match_node(unbound.value(), *first(root, "identifier", "f"));
  ASSERT_TRUE(id_hit.has_value());
  // The fallback "-" tells an empty binding from a missing one.
  EXPECT_EQ(id_hit->env.get_transformed("B").value_or("-"), "");
}

}  // namespace
}  // namespace pelnar::rules
