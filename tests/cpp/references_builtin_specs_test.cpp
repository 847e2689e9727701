// The built-in reference specs: every kind and field they name resolves in
// its language's grammar (except the few listed as inert), and the resolved
// map holds one entry per language.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "language/sg_lang.h"
#include "references/builtin_specs.h"

namespace pelnar::references {
namespace {

using language::SgLang;
using language::SupportLang;

// Checks the built-in reference specs from two sides: the plain data from builtin_ref_spec_data
// and the resolved entries from resolved_ref_spec. names_of flattens one spec into records,
// passing its selectors through add_sel, and the first test looks each record up in that
// language's grammar. The later tests compare resolved entries by address and by content, pin
// chosen table rows and check the scoping settings. They hold raw pointers to entries and expect
// repeated calls, also from several threads, to return the same one.
struct Name {
  std::string category;
  std::string text;
  bool is_field;
};

// Turns one selector into records: a field case gives one field name, and childOfKind gives one
// record per kind, so two listed kinds become two records with is_field false.
void add_sel(std::vector<Name>& out, const std::string& category, const SelData& s) {
  switch (s.kind) {
    case SelData::Case::Field:
    case SelData::Case::FieldLast: out.push_back({category, s.field, true}); break;
    case SelData::Case::ChildOfKind:
      for (const auto& k : s.kinds) out.push_back({category, k, false});
      break;
    // Names nothing to look up. There is no default branch, so a selector case without its own
    // label would add no records and go unchecked.
    case SelData::Case::FirstNamedChild: break;
  }
}

// Every node kind and field name a spec names, with the category it is in.
std::vector<Name> names_of(const RefSpecData& d) {
  std::vector<Name> out;
  // The category given here is part of the key compared with the inert list, so its spelling must
  // match there exactly.
  auto kinds = [&](const std::string& category, const std::vector<std::string>& v) {
    for (const auto& k : v) out.push_back({category, k, false});
  };
  for (const auto& c : d.calls) {
    out.push_back({"calls", c.kind, false});
    add_sel(out, "calls", c.callee);
    if (c.receiver_field) out.push_back({"calls", *c.receiver_field, true});
    if (c.scope_field) out.push_back({"calls", *c.scope_field, true});
  }
  for (const auto& i : d.imports) {
    out.push_back({"imports", i.kind, false});
    add_sel(out, "imports", i.target);
    // Only the nodeField case refers to a grammar field; the other qualifier cases have no name to
    // resolve.
    if (i.qualifier.kind == QualSource::Case::NodeField) out.push_back({"imports", i.qualifier.field, true});
  }
  kinds("types", d.types);
  for (const auto& i : d.implements) {
    out.push_back({"implements", i.kind, false});
    if (i.target) add_sel(out, "implements", *i.target);
  }
  kinds("typeParams", d.type_params);
  kinds("staticCalleeKinds", d.static_callee_kinds);
  kinds("methodCalleeKinds", d.method_callee_kinds);
  kinds("typeRefWrappers", d.type_ref_wrappers);
  for (const auto& r : d.routes) {
    out.push_back({"routes", r.kind, false});
    // A route's name and args are lists of selectors, and each step is recorded, since one
    // unresolved step is enough to spoil the path.
    for (const auto& s : r.name) add_sel(out, "routes", s);
    for (const auto& s : r.args) add_sel(out, "routes", s);
    kinds("routes", r.handler.kinds);
    if (r.handler.via) out.push_back({"routes", *r.handler.via, true});
  }
  kinds("localScopes", d.local_scopes);
  kinds("packageScopes", d.package_scopes);
  kinds("wordCalls", d.word_calls);
  for (const auto& b : d.local_binds) {
    out.push_back({"localBinds", b.kind, false});
    add_sel(out, "localBinds", b.target);
  }
  for (const auto& r : d.requests) {
    out.push_back({"requests", r.kind, false});
    for (const auto& s : r.name) add_sel(out, "requests", s);
    for (const auto& s : r.args) add_sel(out, "requests", s);
  }
  return out;
}

// Mismatches are gathered over all languages before the single comparison, so one run shows them
// together. Equality works both ways: a new unresolved name fails, and so does a listed name that
// begins to resolve.
TEST(RefSpecBuiltin, EveryKindAndFieldResolvesExceptTheListedInertOnes) {
  // Kinds of a shared table that one member's grammar lacks.
  const std::set<std::tuple<std::string, std::string, std::string>> inert = {
      {"JavaScript", "types", "type_identifier"},
      {"JavaScript", "typeParams", "type_parameters"},
      {"JavaScript", "localBinds", "abstract_class_declaration"},
      {"C", "typeParams", "template_parameter_list"},
      {"C", "staticCalleeKinds", "qualified_identifier"},
      {"C", "packageScopes", "namespace_definition"},
  };
  // Being a set, it holds a name once per language and category even when several records of the
  // spec repeat it, while `checked` counts each repeat.
  std::set<std::tuple<std::string, std::string, std::string>> unresolved;
  size_t checked = 0;
  for (SupportLang l : builtin_ref_spec_languages()) {
    SgLang lang(l);
    auto data = builtin_ref_spec_data(l);
    ASSERT_TRUE(data.has_value()) << lang.display();
    for (const Name& n : names_of(*data)) {
      ++checked;
      // The two lookups report absence differently: a missing field is an empty optional, a
      // missing kind is id 0.
      bool ok = n.is_field ? lang.field_to_id(n.text).has_value() : lang.kind_to_id(n.text) != 0;
      if (!ok) unresolved.insert({lang.display(), n.category, n.text});
    }
  }
  // Guards the walk itself. If names_of skipped, say, calls and routes, the unresolved set could
  // still equal the inert one, because no inert entry is in those categories.
  EXPECT_GT(checked, 300u);
  EXPECT_EQ(unresolved, inert);
}

TEST(RefSpecBuiltin, ThirtyTwoLanguagesEachResolvedOnce) {
  size_t with_spec = 0;
  for (SupportLang l : language::all()) {
    SgLang lang(l);
    const ResolvedRefSpec* spec = resolved_ref_spec(lang);
    EXPECT_EQ(spec != nullptr, builtin_ref_spec_data(l).has_value()) << lang.display();
    // Past this line the entry is dereferenced, so languages without a spec must leave here.
    if (!spec) continue;
    ++with_spec;
    EXPECT_EQ(resolved_ref_spec(lang), spec);  // the same entry every time
    EXPECT_EQ(*spec->data, *builtin_ref_spec_data(l));
  }
  // The count of resolved entries and the length of the language list are pinned separately, so a
  // language present in only one of them shows up.
  EXPECT_EQ(with_spec, 32u);
  EXPECT_EQ(builtin_ref_spec_languages().size(), 32u);
  for (SupportLang l : {SupportLang::Html, SupportLang::Vue, SupportLang::Json, SupportLang::Css,
                        SupportLang::Markdown, SupportLang::Yaml})
    EXPECT_EQ(resolved_ref_spec(SgLang(l)), nullptr) << SgLang(l).display();
  // A registered language never has a built-in spec.
  EXPECT_EQ(resolved_ref_spec(SgLang::dynamic(U'$', 0)), nullptr);
}

// Languages may share table contents, but ids come from each grammar, so each needs its own entry.
// The pointers must differ while the data behind them compares equal.
TEST(RefSpecBuiltin, SharedTablesResolveToDistinctEntries) {
  const ResolvedRefSpec* js = resolved_ref_spec(SupportLang::JavaScript);
  const ResolvedRefSpec* ts = resolved_ref_spec(SupportLang::TypeScript);
  const ResolvedRefSpec* tsx = resolved_ref_spec(SupportLang::Tsx);
  // Fatal on purpose: the checks below dereference all three pointers.
  ASSERT_TRUE(js && ts && tsx);
  EXPECT_NE(js, ts);
  EXPECT_NE(ts, tsx);
  EXPECT_NE(js->data, ts->data);
  EXPECT_EQ(*js->data, *ts->data);
  EXPECT_EQ(*ts->data, *tsx->data);
  // The JavaScript grammar has no type names: its copy of `types` is inert.
  uint16_t ts_type = SgLang(SupportLang::TypeScript).kind_to_id("type_identifier");
  EXPECT_EQ(ts->role(ts_type).tag, KindRole::Tag::Types);
  EXPECT_EQ(SgLang(SupportLang::JavaScript).kind_to_id("type_identifier"), 0);
  const ResolvedRefSpec* c = resolved_ref_spec(SupportLang::C);
  const ResolvedRefSpec* cpp = resolved_ref_spec(SupportLang::Cpp);
  ASSERT_TRUE(c && cpp);
  EXPECT_NE(c, cpp);
  EXPECT_EQ(*c->data, *cpp->data);
  // The C data holds this same kind, yet it is inert there; only the C++ grammar turns it into an
  // id that can match.
  EXPECT_TRUE(cpp->is_type_param(SgLang(SupportLang::Cpp).kind_to_id("template_parameter_list")));
}

TEST(RefSpecBuiltin, TableSpotChecks) {
  // Hcl and Sql have calls only.
  for (SupportLang l : {SupportLang::Hcl, SupportLang::Sql}) {
    // Works on a copy: once its single call is cleared, equality with a default record proves that
    // every other member is at its default.
    RefSpecData d = *builtin_ref_spec_data(l);
    EXPECT_EQ(d.calls.size(), 1u);
    d.calls.clear();
    EXPECT_EQ(d, RefSpecData{});
  }
  RefSpecData bash = *builtin_ref_spec_data(SupportLang::Bash);
  EXPECT_EQ(bash.text_rules, (std::vector<TextRuleData>{{"source", TextAction::ImportFirstArg},
                                                        {".", TextAction::ImportFirstArg}}));
  RefSpecData go = *builtin_ref_spec_data(SupportLang::Go);
  ASSERT_EQ(go.requests.size(), 3u);
  EXPECT_EQ(go.requests[2].verb_names, (std::vector<std::string>{"NewRequest", "NewRequestWithContext"}));
  // Index 0 is a real value and differs from no index at all, which the next line expects of
  // another request.
  EXPECT_EQ(go.requests[2].method_from_arg, uint8_t{0});
  EXPECT_FALSE(go.requests[1].method_from_arg.has_value());
  // Elixir's skipDefinition rules come before its importFirstArg rules.
  RefSpecData ex = *builtin_ref_spec_data(SupportLang::Elixir);
  ASSERT_EQ(ex.text_rules.size(), 16u);
  // Indexes 11 and 12 straddle the border between the two groups of rules, so inserting or
  // reordering a rule before it moves this check.
  EXPECT_EQ(ex.text_rules[11], (TextRuleData{"defexception", TextAction::SkipDefinition}));
  EXPECT_EQ(ex.text_rules[12], (TextRuleData{"import", TextAction::ImportFirstArg}));
  // Solidity lists one kind twice in imports; both entries apply.
  const ResolvedRefSpec* sol = resolved_ref_spec(SupportLang::Solidity);
  // One id is kept per listed entry, duplicates included, so an id alone does not tell which
  // import entry it came from.
  ASSERT_EQ(sol->import_kind_ids.size(), 2u);
  EXPECT_EQ(sol->import_kind_ids[0], sol->import_kind_ids[1]);
  EXPECT_EQ(sol->role(sol->import_kind_ids[0]).tag, KindRole::Tag::Imports);
  // Python's routes are resolved but do not enter the dispatch table.
  const ResolvedRefSpec* py = resolved_ref_spec(SupportLang::Python);
  EXPECT_EQ(py->route_kind_ids.size(), 3u);
  uint16_t decorator = SgLang(SupportLang::Python).kind_to_id("decorator");
  EXPECT_EQ(py->route_kind_ids[0], decorator);
  EXPECT_EQ(py->role(decorator).tag, KindRole::Tag::None);
  EXPECT_EQ(py->role(SgLang(SupportLang::Python).kind_to_id("call")), (KindRole{KindRole::Tag::Calls, 0}));
}

TEST(RefSpecBuiltin, BareCallsFollowEachLanguagesScoping) {
  // Bare names reach no member where the language has no implicit receiver,
  // the caller type's members where it has one, anything elsewhere.
  for (SupportLang l : {SupportLang::Python, SupportLang::JavaScript, SupportLang::TypeScript, SupportLang::Tsx,
                        SupportLang::Php, SupportLang::Go, SupportLang::Rust})
    EXPECT_EQ(builtin_ref_spec_data(l)->bare_calls, BareCalls::NoMembers) << SgLang(l).display();
  for (SupportLang l : {SupportLang::Java, SupportLang::CSharp, SupportLang::Cpp, SupportLang::Kotlin,
                        SupportLang::Swift, SupportLang::Scala, SupportLang::Dart, SupportLang::Ruby})
    EXPECT_EQ(builtin_ref_spec_data(l)->bare_calls, BareCalls::ImplicitReceiver) << SgLang(l).display();
  for (SupportLang l : {SupportLang::Lua, SupportLang::Haskell, SupportLang::Bash})
    EXPECT_EQ(builtin_ref_spec_data(l)->bare_calls, BareCalls::Unscoped) << SgLang(l).display();
  EXPECT_TRUE(builtin_ref_spec_data(SupportLang::Rust)->file_modules);
  EXPECT_FALSE(builtin_ref_spec_data(SupportLang::Cpp)->file_modules);
  const ResolvedRefSpec* py = resolved_ref_spec(SupportLang::Python);
  // A Python class body is no enclosing scope for the functions inside it, so only the function
  // kind may count as local.
  EXPECT_TRUE(py->is_local_scope(SgLang(SupportLang::Python).kind_to_id("function_definition")));
  EXPECT_FALSE(py->is_local_scope(SgLang(SupportLang::Python).kind_to_id("class_definition")));
  EXPECT_EQ(py->local_bind_kind_ids.size(), 16u);
  // Parameters bind in the scope their function opens; every other name a
  // function binds is its own over the whole function.
  for (const LocalBindData& b : py->data->local_binds) {
    // generator_expression is named by itself because its kind lacks the suffix that the other
    // comprehension kinds share.
    EXPECT_EQ(b.inner, b.target == SelData::field_of("parameters") || b.kind.ends_with("comprehension") ||
                           b.kind == "generator_expression")
        << b.kind;
    // Exactly one of the two flags is set: a `parameters` bind is inner and therefore not hoisted,
    // and a bind that is not inner must be hoisted.
    EXPECT_EQ(b.hoisted, !b.inner) << b.kind;
  }
}

TEST(RefSpecBuiltin, ConcurrentFirstCallersSeeOneMap) {
  // Sized before any thread starts and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<const ResolvedRefSpec*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = resolved_ref_spec(SupportLang::Rust); });
  // Joining first makes every slot's write visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace pelnar::references
