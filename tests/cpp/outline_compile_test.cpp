// Compiling outline rules: the error of each check, the kind indexes of a
// small rule set, name forms, options, and compile_groups.
#include <gtest/gtest.h>

#include <map>

#include "language/support_lang.h"
#include "outline_test_util.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

// Checks how rule documents become extractors, using small YAML rule sets that are mostly for C.
// item() writes the header lines shared by the item rules; its body has to supply the rule and the
// name and end in a newline, because callers join documents by adding `---` straight after it. A
// test then either compares the compile error, looks into the compiled indexes, guards and name
// forms, or parses a short source and compares or counts the dump that outline_of() gives. Rules
// are identified in the indexes by their position among the items or among the members, so the
// order of the documents in a test's YAML is part of what it expects.
std::string item(const std::string& id, const std::string& body, const std::string& lang = "C") {
  return "id: " + id + "\nlanguage: " + lang + "\nrole: item\nsymbolType: function\n" + body;
}

TEST(OutlineCompile, ErrorTexts) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string message;
  };
  // A member whose parent id no document defines. Two cases share it, the second next to an item
  // that would fail to compile by itself, which shows which error is reported first.
  const std::string member_of_nope =
      "id: m\nlanguage: C\nrole: member\nparentRuleIds: [nope]\nsymbolType: field\nrule: {kind: field_declaration}\n"
      "name: x\n";
  // An empty message stands for a rule set that must compile. The last two cases use it to mark
  // limits of the checks: one kind inside `all` is enough to fix the kinds although its sibling is
  // a bare regex, and a repeated rewriter id is accepted.
  const Case cases[] = {
      {"unknown parent", item("f", "rule: {kind: function_definition}\nname: x\n") + "---\n" + member_of_nope,
       "Member rule `m` references unknown parent rule `nope`"},
      {"parent checks come before any compilation",
       item("f", "rule: {kind: not_a_kind}\nname: x\n") + "---\n" + member_of_nope,
       "Member rule `m` references unknown parent rule `nope`"},
      {"member parent",
       "id: a\nlanguage: C\nrole: member\nparentRuleIds: []\nsymbolType: field\nrule: {kind: field_declaration}\n"
       "name: x\n---\nid: b\nlanguage: C\nrole: member\nparentRuleIds: [a]\nsymbolType: field\n"
       "rule: {kind: field_declaration}\nname: x\n",
       "Member rule `b` cannot use member rule `a` as a parent"},
      {"the later of two rules with one id decides",
       item("a", "rule: {kind: function_definition}\nname: x\n") +
           "---\nid: a\nlanguage: C\nrole: member\nparentRuleIds: []\nsymbolType: field\n"
           "rule: {kind: field_declaration}\nname: x\n---\nid: b\nlanguage: C\nrole: member\nparentRuleIds: [a]\n"
           "symbolType: field\nrule: {kind: field_declaration}\nname: x\n",
       "Member rule `b` cannot use member rule `a` as a parent"},
      {"bad kind", item("f", "rule: {kind: not_a_kind}\nname: x\n"), "Fail to parse yaml as Rule."},
      {"undefined variable in a constraint",
       item("f", "rule: {kind: function_definition}\nconstraints:\n  X: {kind: identifier}\nname: x\n"),
       "Fail to parse yaml as Rule."},
      {"any kind", item("f", "rule: {regex: foo}\nname: x\n"),
       "Rule must specify a set of AST kinds to match. Try adding `kind` rule."},
      {"only not", item("f", "rule: {not: {kind: identifier}}\nname: x\n"),
       "Rule must specify a set of AST kinds to match. Try adding `kind` rule."},
      {"bad predicate", item("f", "rule: {kind: function_definition}\nname: x\nisExported: {kind: not_a_kind}\n"),
       "Predicate rule is not correctly configured"},
      {"rewriter without a fix",
       item("f", "rule: {kind: function_definition}\nname: x\nrewriters:\n  - id: rw\n    rule: {kind: identifier}\n"
                 "    fix: []\n"),
       "Rewriter `rw` has invalid configuration."},
      {"undefined rewriter",
       item("f", "rule:\n  kind: function_definition\n  pattern: $D\ntransform:\n  T:\n    rewrite:\n      source: $D\n"
                 "      rewriters: [nope]\nname: x\n"),
       "Undefined rewriter `nope` used in transform."},
      {"a kind under all compiles", item("f", "rule:\n  all:\n    - kind: identifier\n    - regex: foo\nname: x\n"), ""},
      {"two rewriters of one id",
       item("f", "rule: {kind: function_definition}\nname: x\nrewriters:\n  - id: rw\n    rule: {kind: identifier}\n"
                 "    fix: a\n  - id: rw\n    rule: {kind: identifier}\n    fix: b\n"),
       ""},
  };
  // Every case runs even after one fails, and c.what tells which it was.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.yaml), c.message) << c.what;
}

// An index as kind name -> positions, for comparison.
std::map<std::string, std::vector<uint32_t>> named(const KindIndex& index, SupportLang lang) {
  std::map<std::string, std::vector<uint32_t>> out;
  const TSLanguage* g = language::grammar(lang);
  // A position in a KindIndex is the grammar's symbol id, which can differ between grammar builds,
  // so the comparison goes by kind name. Kinds without rules are left out to keep the expected
  // maps short.
  for (size_t k = 0; k < index.size(); ++k)
    if (!index[k].empty()) out[ts_language_symbol_name(g, static_cast<TSSymbol>(k))] = index[k];
  return out;
}

TEST(OutlineCompile, KindIndexesOfASmallRuleSet) {
  // The items get the positions plain 0, nest 1, swallow 2, recover 3, both 4 and never 5; the
  // members are m 0 and orphan 1. The numbers in the expected maps below are these positions.
  auto ex = compile_yaml(item("plain", "rule:\n  any: [{kind: identifier}, {kind: declaration}]\nname: $N\n") +
                         "---\n" + item("nest", "nested: true\nrule: {kind: identifier}\nname: x\n") + "---\n" +
                         item("swallow", "swallowRecovery: true\nrule: {kind: function_definition}\nname: x\n") +
                         "---\n" + item("recover", "recoveryOnly: true\nrule: {kind: declaration}\nname: x\n") +
                         "---\n" + item("both", "nested: true\nrecoveryOnly: true\nrule: {kind: declaration}\nname: x\n") +
                         "---\n" + item("never", "rule:\n  all: [{kind: identifier}, {kind: declaration}]\nname: x\n") +
                         "---\nid: m\nlanguage: C\nrole: member\nparentRuleIds: [plain, swallow]\nsymbolType: field\n"
                         "rule: {kind: field_declaration}\nname: x\n---\nid: orphan\nlanguage: C\nrole: member\n"
                         "parentRuleIds: []\nsymbolType: field\nrule: {kind: identifier}\nname: x\n");
  ASSERT_TRUE(ex);
  using M = std::map<std::string, std::vector<uint32_t>>;
  // Rule 0 is listed under both kinds of its `any`. Rule 2 stays in the general index although it
  // swallows recovery, while the nested and the recovery-only rules are absent. Rule 5 appears in
  // no index at all, since no node is both an identifier and a declaration.
  EXPECT_EQ(named(ex->kind_index, SupportLang::C),
            (M{{"identifier", {0}}, {"declaration", {0}}, {"function_definition", {2}}}));
  // Rule 4 is nested and recovery-only, so it is expected here and in the recovery index, but not
  // in the general one.
  EXPECT_EQ(named(ex->nested_kind_index, SupportLang::C), (M{{"identifier", {1}}, {"declaration", {4}}}));
  EXPECT_EQ(named(ex->swallow_kind_index, SupportLang::C), (M{{"function_definition", {2}}}));
  EXPECT_EQ(named(ex->recovery_kind_index, SupportLang::C), (M{{"declaration", {3, 4}}}));
  // The index is keyed by parent id, so m is entered under each of its two parents and orphan,
  // with an empty parent list, under none.
  ASSERT_EQ(ex->member_index.size(), 2u);
  uint16_t field = language::kind_to_id(SupportLang::C, "field_declaration");
  for (const char* parent : {"plain", "swallow"}) {
    const auto& by_kind = ex->member_index.at(parent).by_kind;
    ASSERT_EQ(by_kind.size(), 1u);
    // The stored 0 is m's position among the members, not among the items.
    EXPECT_EQ(by_kind.at(field), std::vector<uint32_t>{0});
  }
  // Defaults of absent predicates.
  EXPECT_FALSE(ex->items[0].is_import.rule || ex->items[0].is_import.value);
  // A predicate holds either a rule or a fixed value. Without one in the YAML, an item is no
  // import but is exported, and a member is public.
  EXPECT_TRUE(!ex->items[0].is_exported.rule && ex->items[0].is_exported.value);
  EXPECT_TRUE(!ex->members[0].is_public.rule && ex->members[0].is_public.value);
  // A name of one meta-variable is the MetaVar form.
  EXPECT_EQ(ex->items[0].common.name.meta_var, std::optional<std::string>("N"));
  // A plain text such as x has no meta-variable to record.
  EXPECT_FALSE(ex->items[1].common.name.meta_var.has_value());
}

// The field guards a rule gives: a `has` by field that every match needs
// (at the top, or in an `all`), with the child's kinds when the `has` stops
// at the child; none from `any`, `not` or a `has` without a field. And a
// node the guard turns away is not an item, one it lets through is.
TEST(OutlineCompile, FieldGuards) {
  struct Case {
    const char* what;
    std::string rule;
    // (field name, kinds of the child or "" for any)
    std::vector<std::pair<std::string, std::string>> guards;
  };
  // An empty kind in an expected pair means the guard tests only that the field is there. That is
  // the case for a bare `$N`, which fits a node of any kind, and for `stopBy: end`, where the
  // return_statement may lie deeper than the body itself and so says nothing about the body's
  // kind.
  const Case cases[] = {
      {"has by field", "{kind: function_definition, has: {field: declarator, kind: function_declarator}}",
       {{"declarator", "function_declarator"}}},
      {"inside all", "{kind: function_definition, all: [{has: {field: type, kind: primitive_type}}, "
                     "{has: {field: declarator, pattern: $N}}]}",
       {{"type", "primitive_type"}, {"declarator", ""}}},
      {"down to the end", "{kind: function_definition, has: {field: body, kind: return_statement, stopBy: end}}",
       {{"body", ""}}},
      {"any", "{kind: function_definition, any: [{has: {field: type, kind: primitive_type}}, {kind: declaration}]}", {}},
      {"not", "{kind: function_definition, not: {has: {field: type, kind: primitive_type}}}", {}},
      {"no field", "{kind: function_definition, has: {kind: compound_statement}}", {}},
  };
  const language::SgLang c(SupportLang::C);
  for (const Case& k : cases) {
    auto ex = compile_yaml(item("f", "rule: " + k.rule + "\nname: x\n"));
    ASSERT_TRUE(ex) << k.what;
    const std::vector<FieldGuard>& got = ex->items.at(0).common.guards;
    ASSERT_EQ(got.size(), k.guards.size()) << k.what;
    // Guards are compared by position, so they must come in the order the rule writes them, as
    // type before declarator in the `all` case.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].field, *c.field_to_id(k.guards[i].first)) << k.what;
      if (k.guards[i].second.empty()) {
        EXPECT_FALSE(got[i].kinds.has_value()) << k.what;
      } else {
        ASSERT_TRUE(got[i].kinds.has_value()) << k.what;
        // One kind was asked for, so the set must hold that kind and nothing else.
        EXPECT_EQ(got[i].kinds->count(), 1u) << k.what;
        EXPECT_TRUE(got[i].kinds->contains(c.kind_to_id(k.guards[i].second))) << k.what;
      }
    }
  }
  auto ex = compile_yaml(item("f", "rule: {kind: function_definition, has: {field: type, kind: primitive_type}}\n"
                                   "name: x\n"));
  ASSERT_TRUE(ex);
  // Only f has a primitive type in its type field. The type of g is a struct, and h is written
  // without one, so neither may show up in the dump.
  core::Root root = parse("int f(void) { }\nstruct S g(void) { }\nh(void) { }\n", SupportLang::C);
  EXPECT_EQ(outline_of(*ex, root),
            "item function \"x\" sig=\"int f(void) { }\" kind=function_definition bytes=0..15 at=0:0-0:15 exported\n");
  // A `has` that stops at the child guards the child too: its text tests
  // and its own fields, down the levels; a `has` below `any` or `not` gives
  // nothing.
  auto deep = compile_yaml(item("f", "rule: {kind: function_definition, has: {field: declarator, all: ["
                                     "{has: {field: declarator, regex: '^ma', kind: identifier}}, "
                                     "{regex: 'void'}, {not: {has: {field: parameters, regex: x}}}]}}\n"
                                     "name: x\n"));
  ASSERT_TRUE(deep);
  const std::vector<FieldGuard>& top = deep->items.at(0).common.guards;
  // Both the outer `has` and the one nested in it name the field declarator. Only the outer one
  // belongs to the function node, so there is one guard at the top and the other sits in its inner
  // list.
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].field, *c.field_to_id("declarator"));
  // This is the regex `void`, tested on the whole declarator. The regex under `not` is not
  // counted, because a guard may only demand what every match needs.
  EXPECT_EQ(top[0].texts.size(), 1u);
  ASSERT_EQ(top[0].inner.size(), 1u);
  EXPECT_EQ(top[0].inner[0].field, *c.field_to_id("declarator"));
  // The `^ma` test belongs to the inner declarator, the function's name.
  EXPECT_EQ(top[0].inner[0].texts.size(), 1u);
  EXPECT_TRUE(top[0].inner[0].inner.empty());
  // main passes every test. f has `void` in its declarator but a name that does not begin with
  // `ma`; mb shares only the first letter and has no `void` either.
  core::Root two = parse("int main(void) { }\nint f(void) { }\nint mb(int) { }\n", SupportLang::C);
  EXPECT_EQ(outline_of(*deep, two),
            "item function \"x\" sig=\"int main(void) { }\" kind=function_definition bytes=0..18 at=0:0-0:18 exported\n");
}

TEST(OutlineCompile, NameForms) {
  // SIG is made by a transform, from the $D that the rule's pattern binds. It is written like a
  // captured variable but is not one, which the last case below relies on.
  const std::string transform = "transform:\n  SIG:\n    replace: {source: $D, replace: x, by: y}\n";
  struct Case {
    std::string name;
    bool meta_var;
  };
  // The short form takes one `$` followed by capitals, digits or underscores and nothing else.
  // Lower case, the `$$$` form, a second variable, a trailing character or a lone `$` all leave
  // meta_var empty, and so does the name of a transform's result.
  for (const Case& c : std::vector<Case>{{"$NAME", true},
                                         {"$A_1", true},
                                         {"$name", false},
                                         {"'$$$ARGS'", false},
                                         {"$A.$B", false},
                                         {"$NAME!", false},
                                         {"'$'", false},
                                         {"$SIG", false}}) {
    auto ex = compile_yaml(item("f", "rule:\n  kind: function_definition\n  pattern: $D\n" + transform + "name: " + c.name + "\n"));
    // Names like $NAME are not bound by the rule, yet the set must still compile.
    ASSERT_TRUE(ex) << c.name;
    EXPECT_EQ(ex->items[0].common.name.meta_var.has_value(), c.meta_var) << c.name;
  }
}

TEST(OutlineCompile, OptionsPruneAndFilter) {
  // Two items and two members, each set apart by what the filters look at: imp is an unexported
  // import, fn an exported function named by its source, pub a public member with a signature, and
  // priv a non-public one that always has the name ret.
  const std::string rules =
      item("imp", "rule: {kind: preproc_include}\nname: inc\nisImport: true\nisExported: false\n") + "---\n" +
      item("fn", "rule:\n  kind: function_definition\n  has: {field: declarator, has: {field: declarator, pattern: $N}}\n"
                 "name: $N\nsignature: sig\n") +
      "---\nid: pub\nlanguage: C\nrole: member\nparentRuleIds: [fn]\nsymbolType: variable\n"
      "rule:\n  kind: declaration\n  has: {field: declarator, pattern: $N}\nname: $N\nsignature: msig\n---\n"
      "id: priv\nlanguage: C\nrole: member\nparentRuleIds: [fn]\nsymbolType: field\nrule: {kind: return_statement}\n"
      "name: ret\nisPublic: false\n";
  // The include gives one item and the two functions one each. The body of apple holds a
  // declaration and a return, so it yields both members; berry is empty and yields none.
  const std::string src = "#include <a.h>\nint apple(void) { int v; return 1; }\nint berry(void) { }\n";
  // Compiles the rules anew for each set of options, since the options are given at compile time.
  // If nothing is left to compile, the text returned contains none of the strings counted below,
  // so the count is zero as for an empty outline.
  auto run = [&](OutlineExtractorOptions o) {
    auto ex = compile_yaml(rules, std::move(o));
    return ex ? outline_of(*ex, parse(src, SupportLang::C)) : std::string("no rules");
  };
  auto count = [](const std::string& dump, const char* what) {
    size_t n = 0;
    for (size_t p = dump.find(what); p != std::string::npos; p = dump.find(what, p + 1)) ++n;
    return n;
  };
  std::string all = run({});
  // The run with default options is the base line: the counts below are smaller only because of
  // the one option set.
  EXPECT_EQ(count(all, "item "), 3u);
  EXPECT_EQ(count(all, "member "), 2u);
  EXPECT_EQ(count(all, "sig=\"msig\""), 1u);

  OutlineExtractorOptions o;
  // No rule here has the type module, so no item may remain.
  o.symbol_types = std::vector<SymbolType>{SymbolType::Module};
  EXPECT_EQ(count(run(o), "item "), 0u);
  // Each block starts again from the defaults, so that no option carries over into the next check.
  o = {};
  o.member_mode = 0;
  // Mode 0 is checked only for the missing member signature; mode 2 below must remove the members
  // themselves.
  EXPECT_EQ(count(run(o), "sig=\"msig\""), 0u);
  o = {};
  o.member_mode = 2;
  EXPECT_EQ(count(run(o), "member "), 0u);
  o = {};
  o.public_filter = 1;
  // Filter 1 must drop ret, whose rule sets isPublic to false. Filter 2 does the opposite and
  // drops v, which is public by default.
  EXPECT_EQ(count(run(o), "\"ret\""), 0u);
  o = {};
  o.public_filter = 2;
  EXPECT_EQ(count(run(o), "\"v\""), 0u);
  o = {};
  o.item_signatures = false;
  // The quotes in the searched text keep it from matching the member's `msig`.
  EXPECT_EQ(count(run(o), "sig=\"sig\""), 0u);
  o = {};
  o.import_filter = 1;
  // Value 1 keeps the include alone, and value 2 keeps the two functions, so together they cover
  // all three items.
  EXPECT_EQ(count(run(o), "item "), 1u);
  o = {};
  o.import_filter = 2;
  EXPECT_EQ(count(run(o), "item "), 2u);
  o = {};
  o.exported_filter = 2;
  // The one item left is the include, the only rule with isExported set to false.
  EXPECT_EQ(count(run(o), "item "), 1u);
  o = {};
  // The pattern is tested on the extracted names inc, apple and berry, not on rule ids, which is
  // why one of the two items from the same rule stays and the other goes.
  o.name_pattern = compile_name_pattern("^b").value();
  EXPECT_EQ(count(run(o), "item "), 1u);
  EXPECT_EQ(count(run(o), "\"berry\""), 1u);
}

TEST(OutlineCompile, Groups) {
  // No rules at all is a success with no groups, not an error.
  auto empty = compile_groups({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The Go rules stand on both sides of the C rule. They must still end up in one group, placed
  // first because Go appears first.
  auto two = read_outline_rules(item("g", "rule: {kind: function_declaration}\nname: x\n", "Go") + "---\n" +
                                item("c", "rule: {kind: function_definition}\nname: x\n") + "---\n" +
                                item("g2", "rule: {kind: method_declaration}\nname: x\n", "Go"));
  ASSERT_TRUE(two.ok());
  // The rules are moved into the call, so `two` must not be read after it.
  auto groups = compile_groups(std::move(*two));
  ASSERT_TRUE(groups.ok()) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_TRUE((*groups)[0].first == language::SgLang(SupportLang::Go));
  EXPECT_EQ((*groups)[0].second->items.size(), 2u);

  // Several failing groups: the first language in order of appearance.
  auto bad = read_outline_rules(item("p", "rule: {kind: function_definition}\nname: x\n", "Python") + "---\n" +
                                item("g", "rule: {kind: nope}\nname: x\n", "Go") + "---\n" +
                                item("c", "rule:\n  kind: function_definition\nconstraints: {X: {kind: identifier}}\n"
                                          "name: x\n"));
  ASSERT_TRUE(bad.ok());
  // Python comes first but compiles, so it is not blamed. Go and C both fail, Go on an unknown
  // kind and C on a constraint for a variable its rule never binds, and the error must name Go,
  // with the language put before the rule's own message.
  auto failed = compile_groups(std::move(*bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "compile Go rules: Fail to parse yaml as Rule.");
}

}  // namespace
}  // namespace pelnar::outline
