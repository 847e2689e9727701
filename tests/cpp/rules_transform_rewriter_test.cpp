/*
 * Runs rewrite transforms from YAML text to final string: rules and rewriters are read, compiled
 * for Python and matched against short sources. `Compiled` compiles the rewriters first and then
 * the rule over the same registration, because the rule finds its rewriters there by id; `eval`
 * matches and returns one transformed variable. Tests that need an error's kind or cause call the
 * compile functions directly. Others cover how fixers are read and how long the registry of
 * rewriters lives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/transform/rewriter.h"
#include "rules/reader/rule_reader.h"
#include "rules/transform/transform_step.h"
#include "rules/reader/yaml_document.h"
#include "core/tree_sitter.h"
#include "rules_test_util.h"

namespace pelnar::rules {
namespace {

using core::SupportLang;


// Callers must pass a rule that reads; the errors they look for come later, from
// compile_rule_core.
SerializableRuleCore core_of(std::string_view text) {
  auto c = read_rule_core(yaml_value(text));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return std::move(*c);
}

// A rule with its rewriters compiled for Python.
struct Compiled {
  // Both compile steps meet here: compile_rewriters is given this environment, and the rule's own
  // environment is built from its registration.
  DeserializeEnv env{kPy};
  // Set only when both steps succeed. Otherwise `error` holds the message of the step that failed.
  std::optional<RuleCore> core;
  std::string error;

  Compiled(std::string_view rule, std::string_view rewriters = "") {
    if (!rewriters.empty()) {
      std::vector<SerializableRewriter> list;
      DocumentValue doc = yaml_value(rewriters);
      for (const auto& item : doc.items()) {
        auto r = read_rewriter(item);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        if (r.ok()) list.push_back(std::move(*r));
      }
      // The rewriters are compiled as one list, since they may name each other in either
      // direction, as `ping` and `pong` do further down.
      auto done = compile_rewriters(list, env);
      if (!done) {
        error = done.error().message();
        return;
      }
    }
    // A new environment over the same registration lets the rule resolve the ids compiled above.
    // With no rewriters given, a name such as `nope` is undefined here.
    auto c = compile_rule_core(core_of(rule), DeserializeEnv(kPy, env.registration));
    if (!c) {
      error = c.error()->message();
      return;
    }
    core.emplace(std::move(*c));
  }
  // The transformed value of `var` after the first match in `src`.
  std::string eval(std::string_view src, std::string_view var) {
    // GoogleTest's ASSERT macros need a void function, so this method expects and then returns a
    // marker such as `<no match>`, which shows up in the caller's comparison.
    EXPECT_TRUE(core.has_value()) << error;
    if (!core) return "<no rule>";
    auto root = core::Root::try_new(src, kPy);
    EXPECT_TRUE(root.ok());
    auto m = root->root().find(*core);
    EXPECT_TRUE(m.has_value());
    if (!m) return "<no match>";
    // Matching has already computed the transforms and left them in the match's environment, so no
    // separate step is needed to run them.
    auto v = m->env.get_transformed(var);
    EXPECT_TRUE(v.has_value()) << var;
    return v ? std::string(*v) : "<unbound>";
  }
};

// HEAD is written before SNAKE yet reads it, so evaluation has to follow the dependencies and not
// the order in the document. getUserName becomes get_user_name, whose first three characters are
// `get`.
TEST(TransformRuleCore, ChainedTransforms) {
  Compiled c(R"(
rule: {pattern: $F($$$ARGS)}
transform:
  HEAD: {substring: {source: $SNAKE, endChar: 3}}
  SNAKE: convert($F, toCase=snakeCase)
  LOUD: {convert: {source: $$$ARGS, toCase: upperCase}}
)");
  EXPECT_EQ(c.eval("getUserName(a, b)\n", "SNAKE"), "get_user_name");
  EXPECT_EQ(c.eval("getUserName(a, b)\n", "HEAD"), "get");
  // `$$$ARGS` stands for the text from the first argument to the last, so the comma and the space
  // are kept.
  EXPECT_EQ(c.eval("getUserName(a, b)\n", "LOUD"), "A, B");
}

TEST(TransformRuleCore, CompileErrors) {
  struct Row {
    const char* rule;
    const char* message;
  };
  const Row rows[] = {
      {"rule: {pattern: $A}\ntransform: {B: 'substring($A'}", "`transform` is not configured correctly."},
      {"rule: {pattern: $A}\ntransform: {B: 'rewrite($A, rewriters=[nope])'}",
       "Undefined rewriter `nope` used in transform."},
  };
  for (const auto& r : rows) {
    Compiled c(r.rule);
    EXPECT_FALSE(c.core.has_value()) << r.rule;
    EXPECT_EQ(c.error, r.message) << r.rule;
  }
  // The transform error is the cause of the rule-core error.
  auto bad = compile_rule_core(core_of("rule: {pattern: $A}\ntransform: {B: 'substring($_, startChar=1)'}"),
                               DeserializeEnv(kPy));
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error()->cause(), nullptr);
  // rfind with position 0 returns 0 only if the message begins with this text, so the rest of the
  // wording is left open.
  EXPECT_EQ(bad.error()->cause()->message().rfind("source `$_` must name a meta-variable", 0), 0u);
  auto parse = compile_rule_core(core_of("rule: {pattern: $A}\ntransform: {B: 'substring($A, x=1)'}"),
                                 DeserializeEnv(kPy));
  ASSERT_FALSE(parse.ok());
  // The errors form a chain of three: the rule core's, the transform's, and the parse error that
  // names the argument `x`.
  const Error* cause = parse.error()->cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->message(), "Cannot parse transform string.");
  ASSERT_NE(cause->cause(), nullptr);
  EXPECT_EQ(cause->cause()->message(), "`x` is not a valid argument.");
}

// `num` pairs the kind with a pattern because the pattern is what binds `$N` for the fix. `name`
// has a constant fix and needs no binding.
constexpr const char* kIntRewriters = R"(
- id: num
  rule: {all: [{kind: integer}, {pattern: $N}]}
  fix: <$N>
- id: name
  rule: {kind: identifier}
  fix: ID
)";

TEST(TransformRewriter, SplicedAndJoined) {
  Compiled c(R"(
rule: {pattern: foo($$$ARGS)}
transform:
  SPLICED: rewrite($$$ARGS, rewriters=[num])
  JOINED: rewrite($$$ARGS, rewriters=[num], joinBy=' + ')
  FIRST: rewrite($$$ARGS, rewriters=[name, num], joinBy=',')
  NONE: {rewrite: {source: $$$ARGS, rewriters: []}}
  NONE_JOINED: {rewrite: {source: $$$ARGS, rewriters: [], joinBy: ','}}
)",
             kIntRewriters);
  const char* src = "foo(1, x, 22)\n";
  // Without joinBy the text between edits stays, so `x` and the commas survive. With joinBy only
  // the replacements are put out, so `x` disappears from JOINED.
  EXPECT_EQ(c.eval(src, "SPLICED"), "<1>, x, <22>");
  EXPECT_EQ(c.eval(src, "JOINED"), "<1> + <22>");
  // The output follows the order in the source: `1` comes first although `name` is listed before
  // `num`.
  EXPECT_EQ(c.eval(src, "FIRST"), "<1>,ID,<22>");
  // No rewriters means no edits. Splicing then gives the source back, while joining an empty set
  // of replacements gives the empty string.
  EXPECT_EQ(c.eval(src, "NONE"), "1, x, 22");
  EXPECT_EQ(c.eval(src, "NONE_JOINED"), "");
}

TEST(TransformRewriter, OuterEditWinsOverNested) {
  Compiled c(R"(
rule: {pattern: print($X)}
transform:
  OUT: rewrite($X, rewriters=[call, name])
  OUT_J: rewrite($X, rewriters=[call, name], joinBy='|')
)",
             R"(
- id: call
  rule: {kind: call}
  fix: CALL
- id: name
  rule: {kind: identifier}
  fix: ID
)");
  // `call` matches f(g(y)) as a whole. The inner call and the identifiers f, g and y lie within
  // that edit and add nothing, so the joined form also has a single CALL.
  EXPECT_EQ(c.eval("print(f(g(y)))\n", "OUT"), "CALL");
  EXPECT_EQ(c.eval("print(f(g(y)))\n", "OUT_J"), "CALL");
  // Neither rewriter matches the sum itself, so its operands are rewritten one by one and the ` +
  // ` between them is kept.
  EXPECT_EQ(c.eval("print(a + f(b))\n", "OUT"), "ID + CALL");
}

TEST(TransformRewriter, FixRangeExpansion) {
  const char* rewriters = R"(
- id: drop_b
  rule: {regex: '^b$', kind: identifier}
  fix: {template: '', expandEnd: {regex: ','}}
- id: drop_b_back
  rule: {regex: '^b$', kind: identifier}
  fix: {template: '', expandStart: {regex: '^a$', stopBy: end}}
- id: drop_first
  rule: {regex: '^a$', kind: identifier}
  fix: {template: 'X', expandEnd: {regex: '^c$', stopBy: end}}
)";
  Compiled c(R"(
rule: {pattern: foo($$$ARGS)}
transform:
  END: rewrite($$$ARGS, rewriters=[drop_b])
  START: rewrite($$$ARGS, rewriters=[drop_b_back])
  WIDE: rewrite($$$ARGS, rewriters=[drop_first])
)",
             rewriters);
  // The edit for `b` grows over the comma behind it. Taking `b,` out of `a, b, c` leaves the
  // spaces on both sides, hence two in a row.
  EXPECT_EQ(c.eval("foo(a, b, c)\n", "END"), "a,  c");
  // `stopBy: end` lets the search go back past the comma to `a`, so `a, b` is removed and `, c`
  // remains.
  EXPECT_EQ(c.eval("foo(a, b, c)\n", "START"), ", c");
  // The edit that starts at `a` reaches forward to `c` and covers the whole source.
  EXPECT_EQ(c.eval("foo(a, b, c)\n", "WIDE"), "X");

  // A widened range reaching past the source text is clipped to it.
  Compiled clip(R"(
rule: {pattern: 'foo($A, $$$REST)'}
transform:
  ONE: rewrite($A, rewriters=[wide])
  ONE_J: rewrite($A, rewriters=[wide], joinBy=';')
)",
                R"(
- id: wide
  rule: {kind: identifier}
  fix: {template: 'X', expandEnd: {regex: '.', stopBy: end}}
)");
  // The source is just `a`. What the edit covers beyond it belongs to the siblings and must not
  // show up in the result, spliced or joined.
  EXPECT_EQ(clip.eval("foo(a, b)\n", "ONE"), "X");
  EXPECT_EQ(clip.eval("foo(a, b)\n", "ONE_J"), "X");
}

TEST(TransformRewriter, RewriterTransformsAndEnclosingBindings) {
  // The rewriter's own transform feeds its fix; a variable bound by the
  // enclosing rule constrains the rewriter's pattern.
  Compiled c(R"(
rule: {pattern: 'foo($K, $$$ARGS)'}
transform:
  OUT: rewrite($$$ARGS, rewriters=[up, same], joinBy=' ')
)",
             R"(
- id: same
  rule: {pattern: $K}
  fix: SAME
- id: up
  rule: {all: [{kind: string}, {pattern: $S}]}
  transform: {U: 'convert($S, toCase=upperCase)'}
  fix: $U
)");
  // `$K` is already bound to `k`, so `same` skips `j` and takes only the last argument. `up` turns
  // 'abc' into 'ABC' through its own U. Joining drops the unmatched `j`.
  EXPECT_EQ(c.eval("foo(k, j, 'abc', k)\n", "OUT"), "'ABC' SAME");
}

TEST(TransformRewriter, RewritingTheMatchedNodeAgainEnds) {
  // `again` rewrites the very node it matched with itself, and `ping` and
  // `pong` hand the node to each other: a rewriter matches nothing on a node
  // it is already rewriting, so each chain ends after one round.
  Compiled c(R"(
rule: {pattern: print($X)}
transform:
  OUT: rewrite($X, rewriters=[again])
  PING: rewrite($X, rewriters=[ping])
)",
             R"(
- id: again
  rule: {all: [{kind: call}, {pattern: $C}]}
  transform: {T: 'rewrite($C, rewriters=[again])'}
  fix: '[$T]'
- id: ping
  rule: {all: [{kind: call}, {pattern: $C}]}
  transform: {T: 'rewrite($C, rewriters=[pong])'}
  fix: '<$T>'
- id: pong
  rule: {all: [{kind: call}, {pattern: $C}]}
  transform: {T: 'rewrite($C, rewriters=[ping])'}
  fix: '{$T}'
)");
  // While `again` works on f(x), its inner rewrite of that node finds nothing. T is then the
  // unchanged f(x), and the fix adds one pair of brackets.
  EXPECT_EQ(c.eval("print(f(x))\n", "OUT"), "[f(x)]");
  // `ping` passes f(x) to `pong`, whose own call back to `ping` finds the node busy. `pong` gives
  // {f(x)} and `ping` wraps that once.
  EXPECT_EQ(c.eval("print(f(x))\n", "PING"), "<{f(x)}>");
  // Nested calls are still rewritten inside each other.
  EXPECT_EQ(c.eval("print(f(g(x)))\n", "OUT"), "[f([g(x)])]");
}

TEST(TransformRewriter, CompileErrors) {
  Compiled undefined("rule: {pattern: $A}", R"(
- id: r
  rule: {all: [{kind: identifier}, {pattern: $A}]}
  transform: {T: 'rewrite($A, rewriters=[missing])'}
  fix: x
)");
  // The rule never uses `r`, yet compilation fails: the ids in a rewriter's transform are resolved
  // up front, not when it first runs.
  EXPECT_EQ(undefined.error, "Undefined rewriter `missing` used in transform.");
  // An undefined variable in a fix.
  Compiled fix_var("rule: {pattern: $A}", R"(
- id: r
  rule: {kind: identifier}
  fix: $NOPE
)");
  EXPECT_FALSE(fix_var.error.empty());
  // A list of fixes without titles.
  SerializableRewriter rw;
  auto r = read_rewriter(yaml_value("{id: r, rule: {kind: identifier}, fix: [{template: a, title: t}, {template: b}]}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  DeserializeEnv env(kPy);
  // Compiled directly because `Compiled` keeps only the message and the kind is wanted here. The
  // span views the one rewriter in place.
  auto done = compile_rewriters(std::span<const SerializableRewriter>(&*r, 1), env);
  ASSERT_FALSE(done.ok());
  // One entry without a title is enough to refuse the list, even though the first has one.
  EXPECT_EQ(done.error().kind(), RewriterError::Kind::Fix);
  auto empty = read_rewriter(yaml_value("{id: r, rule: {kind: identifier}, fix: []}"));
  ASSERT_TRUE(empty.ok());
  // An empty list of fixes reads without error and is refused only now, because a rewriter needs a
  // fixer to produce its text.
  auto none = compile_rewriters(std::span<const SerializableRewriter>(&*empty, 1), env);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), RewriterError::Kind::NoFixer);
}

TEST(TransformRewriter, UtilitiesOfTheSameIdStayWithTheirRewriter) {
  // The rule and both rewriters each define a utility `u`; none clashes and
  // each rewriter matches through its own.
  Compiled c(R"(
rule: {all: [{matches: u}, {pattern: foo($$$ARGS)}]}
utils: {u: {kind: call}}
transform:
  OUT: rewrite($$$ARGS, rewriters=[numbers, names])
)",
             R"(
- id: numbers
  utils: {u: {kind: integer}}
  rule: {matches: u}
  fix: NUM
- id: names
  utils: {u: {kind: identifier}}
  rule: {matches: u}
  fix: ID
)");
  ASSERT_TRUE(c.core.has_value()) << c.error;
  // With a shared `u` both rewriters would look for the same kind. Getting NUM for the integer and
  // ID for the identifier shows that each resolved its own.
  EXPECT_EQ(c.eval("foo(1, x)\n", "OUT"), "NUM, ID");
  EXPECT_EQ(c.core->registration().local().count("u"), 1u);
}

TEST(TransformRewriter, DroppedRuleFreesItsRewriters) {
  // The weak pointers watch without owning. `kept` is the one owning pointer that outlives the
  // block, and it holds `name` alone.
  std::weak_ptr<const RewriterMap> registry;
  std::weak_ptr<const Rewriter> num;
  std::shared_ptr<const Rewriter> kept;
  {
    // `num` names itself and `name` in its own transform, so the registry is
    // reachable from the rewriters it holds.
    Compiled c("rule: {pattern: foo($$$ARGS)}\ntransform: {OUT: 'rewrite($$$ARGS, rewriters=[num])'}", R"(
- id: num
  rule: {pattern: $N}
  transform: {T: 'rewrite($N, rewriters=[num, name])'}
  fix: <$N>
- id: name
  rule: {kind: identifier}
  fix: ID
)");
    ASSERT_TRUE(c.core.has_value()) << c.error;
    EXPECT_EQ(c.eval("foo(1)\n", "OUT"), "<1>");
    // This owning pointer has to stay inside the block; held any longer, it would keep the
    // registry alive and the expiry checks below would fail.
    std::shared_ptr<const RewriterMap> map = c.core->registration().rewriters();
    ASSERT_EQ(map->size(), 2u);
    registry = map;
    num = map->at("num");
    kept = map->at("name");
  }
  // Expiry shows that no cycle of owning pointers runs between the registry and its rewriters.
  // With such a cycle the counts would never reach zero.
  EXPECT_TRUE(registry.expired());
  EXPECT_TRUE(num.expired());
  // A rewriter kept past its rule still works; the registry it named is
  // simply empty now.
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->core().registration().rewriters()->empty());
  auto root = core::Root::try_new("x\n", kPy);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->root().find(kept->core()).has_value());
}

TEST(TransformFixer, Reading) {
  auto s = read_fixer(yaml_value("foo($A)"));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::holds_alternative<std::string>(*s));
  auto m = read_fixer(yaml_value("{template: x, title: t, other: 1}"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<SerializableFixConfig>(*m).title, "t");
  auto list = read_fixer(yaml_value("[{template: a, title: x}, {template: b, title: y}]"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(std::get<std::vector<SerializableFixConfig>>(*list).size(), 2u);
  auto nt = read_fixer(yaml_value("{template: x, title: null}"));
  ASSERT_TRUE(nt.ok());
  EXPECT_FALSE(std::get<SerializableFixConfig>(*nt).title);
  // In order: no template, an expansion set to null, a bare number, a duplicate key. A null title
  // is accepted above, but a null expansion is not.
  for (const char* bad : {"{expandEnd: {kind: x}}", "{template: x, expandEnd: null}", "1", "{template: x, template: y}"}) {
    auto r = read_fixer(yaml_value(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum SerializableFixer") << bad;
  }
  // Four elements: the sequence form of one configuration, tried first.
  auto seq = read_fixer(yaml_value("[x, {kind: a}, {kind: b}, t]"));
  ASSERT_TRUE(seq.ok());
  EXPECT_TRUE(std::holds_alternative<SerializableFixConfig>(*seq));
  // With both expansions invalid, the start expansion's error is reported.
  auto both = read_fixer(yaml_value("{template: x, expandStart: {kind: nope_kind}, expandEnd: {regex: '('}}"));
  // Reading does not compile the expansion rules, so the unknown kind and the broken regex both
  // pass here and surface in Fixer::parse.
  ASSERT_TRUE(both.ok());
  auto fixers = Fixer::parse(*both, DeserializeEnv(kPy), std::nullopt);
  ASSERT_FALSE(fixers.ok());
  EXPECT_EQ(fixers.error().kind(), FixerError::Kind::ExpansionRule);
  EXPECT_EQ(fixers.error().message(), "Rule contains invalid kind matcher.");
}

}  // namespace
}  // namespace pelnar::rules
