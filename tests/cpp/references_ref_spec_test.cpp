// Resolving reference specs against a grammar and loading YAML overrides:
// dispatch precedence, the table length, optional entries and the loading's
// messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "language/dynamic_lang.h"
#include "language/sg_lang.h"
#include "references/ref_spec_loader.h"

namespace pelnar::references {
namespace {

using language::SgLang;
using language::SupportLang;
using Role = KindRole::Tag;

const SgLang kRust{SupportLang::Rust};

// Takes the data by value and moves that copy into the shared pointer the resolved spec holds. A
// test that passes a named `d` therefore still owns an untouched original to compare with
// `*r.data`.
ResolvedRefSpec build(RefSpecData d, SgLang lang = kRust) {
  return ResolvedRefSpec::build(lang, std::make_shared<const RefSpecData>(std::move(d)));
}

// A kind the grammar does not know comes back as 0, so 0 stands for "no such kind" in the
// expectations below.
uint16_t id(std::string_view kind, SgLang lang = kRust) { return lang.kind_to_id(kind); }

// The tables reach up to the largest id named by the dispatch categories, plus one. With no such
// category the largest id is 0, so one empty element remains.
TEST(RefSpecBuild, EmptyDispatchCategoriesGiveOneElement) {
  RefSpecData d;
  d.routes.push_back({"call_expression", {}, {}, {}, false, {}});
  d.requests.push_back({"macro_invocation", {}, {}, {}, {}, {}, {}, std::nullopt});
  // An unknown kind is not an error in `build`. It takes id 0 and keeps its place in the list, so
  // position i in `request_kind_ids` still belongs to `requests[i]`.
  d.requests.push_back({"no_such_kind", {}, {}, {}, {}, {}, {}, std::nullopt});
  ResolvedRefSpec r = build(d);
  ASSERT_EQ(r.dispatch.size(), 1u);
  EXPECT_EQ(r.dispatch[0], KindRole{});
  EXPECT_EQ(r.type_param_flags, std::vector<uint8_t>{0});
  // Routes and requests are resolved but do not count towards the length.
  EXPECT_EQ(r.route_kind_ids, std::vector<uint16_t>{id("call_expression")});
  EXPECT_EQ(r.request_kind_ids, (std::vector<uint16_t>{id("macro_invocation"), 0}));
  // With a table of one element this id lies past its end, so `role` has to answer with the empty
  // role instead of indexing.
  EXPECT_EQ(r.role(id("call_expression")), KindRole{});
  EXPECT_EQ(*r.data, d);
}

// Puts one kind into several categories at once to fix who wins: imports over calls, types over
// implements, and the earliest entry within a category. Type parameters live in a flag table of
// their own and do not compete.
TEST(RefSpecBuild, PrecedenceAndLength) {
  RefSpecData d;
  // Entries 0 and 2 share a kind, so index 0 must win. Entry 3 loses its kind to imports. Entry 4
  // resolves to id 0 and must not claim slot 0, which the last check of this test confirms.
  d.calls = {{"call_expression", {}, {}, {}},
             {"macro_invocation", {}, {}, {}},
             {"call_expression", SelData::field_of("function"), {}, {}},
             {"use_declaration", {}, {}, {}},
             {"no_such_kind", {}, {}, {}}};
  d.imports = {{"use_declaration", {}, false, {}}};
  d.types = {"type_identifier", "impl_item"};
  // `trait_item` stands at 1 and 2, so its role carries index 1, the earlier one. `impl_item` at 0
  // is also a type and loses that slot.
  d.implements = {{"impl_item", std::nullopt}, {"trait_item", std::nullopt}, {"trait_item", std::nullopt}};
  d.type_params = {"type_identifier", "type_parameters"};
  ResolvedRefSpec r = build(d);

  // The expected length is worked out from the kinds themselves, because the numeric ids belong to
  // the grammar and may differ between grammar releases.
  uint16_t largest = 0;
  for (auto k : {"call_expression", "macro_invocation", "use_declaration", "type_identifier", "impl_item",
                 "trait_item", "type_parameters"})
    largest = std::max(largest, id(k));
  EXPECT_EQ(r.dispatch.size(), largest + 1u);
  EXPECT_EQ(r.type_param_flags.size(), largest + 1u);

  // The first calls entry of a kind wins.
  EXPECT_EQ(r.role(id("call_expression")), (KindRole{Role::Calls, 0}));
  EXPECT_EQ(r.role(id("macro_invocation")), (KindRole{Role::Calls, 1}));
  // calls + imports: imports.
  EXPECT_EQ(r.role(id("use_declaration")), (KindRole{Role::Imports, 0}));
  EXPECT_EQ(r.import_kind_ids, std::vector<uint16_t>{id("use_declaration")});
  // types + implements: types.
  EXPECT_EQ(r.role(id("impl_item")), (KindRole{Role::Types, 0}));
  // The `impl_item` check just above expects index 0 although the kind is second in `types`: a
  // type role carries no position. An implements role does, hence the 1 here.
  EXPECT_EQ(r.role(id("trait_item")), (KindRole{Role::Implements, 1}));
  // types + typeParams: both.
  EXPECT_EQ(r.role(id("type_identifier")), (KindRole{Role::Types, 0}));
  EXPECT_TRUE(r.is_type_param(id("type_identifier")));
  EXPECT_TRUE(r.is_type_param(id("type_parameters")));
  // Being a type parameter alone sets the flag but gives no role, while its id still counts
  // towards the table length.
  EXPECT_EQ(r.role(id("type_parameters")), KindRole{});
  EXPECT_FALSE(r.is_type_param(id("impl_item")));
  // Ids at or beyond the length have no category.
  EXPECT_EQ(r.role(65535), KindRole{});
  EXPECT_FALSE(r.is_type_param(65535));
  EXPECT_EQ(r.role(0), KindRole{});
}

// Taking a vector lets the tests pass a braced list of file name and YAML text pairs.
Result<RefSpecOverrides, RefSpecError> load(std::vector<rules::RuleSource> sources) {
  return load_ref_spec_overrides(sources);
}

TEST(RefSpecLoad, NoSourcesGiveAnEmptyMap) {
  auto r = load({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// Dropping happens while loading, before the spec is resolved, so role indexes refer to the
// shortened lists. The language name is matched without regard to case: `Rust` here lands under
// the same key as `rust`.
TEST(RefSpecLoad, OptionalEntriesTheGrammarLacksAreDropped) {
  auto r = load({{"a.yml",
                  "language: Rust\n"
                  "calls:\n"
                  "  - {kind: not_a_rust_kind, optional: true}\n"
                  "  - {kind: call_expression, callee: !field function, receiverField: no_such_field}\n"
                  "  - {kind: macro_invocation, optional: true}\n"
                  "imports:\n"
                  "  - {kind: import_statement, optional: true}\n"
                  "  - {kind: use_declaration, qualifier: targetPath}\n"
                  "routes:\n"
                  "  - {kind: decorator, name: [], names: [], args: [], handler: lastArgument, optional: true}\n"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const ResolvedRefSpec& spec = r->at(kRust);
  // The kept entries move up: call_expression is index 0 now.
  ASSERT_EQ(spec.data->calls.size(), 2u);
  // An unknown field name does not fail the loading, unlike an unknown kind. `no_such_field` is
  // kept in the data as written.
  EXPECT_EQ(spec.data->calls[0],
            (CallSpecData{"call_expression", SelData::field_of("function"), "no_such_field", std::nullopt}));
  EXPECT_EQ(spec.role(id("call_expression")), (KindRole{Role::Calls, 0}));
  // `optional: true` matters only when the grammar lacks the kind. Rust has `macro_invocation`, so
  // the entry stays and moves from position 2 to 1.
  EXPECT_EQ(spec.role(id("macro_invocation")), (KindRole{Role::Calls, 1}));
  EXPECT_EQ(spec.data->imports.size(), 1u);
  EXPECT_EQ(spec.import_kind_ids, std::vector<uint16_t>{id("use_declaration")});
  EXPECT_TRUE(spec.data->routes.empty());
}

// `message` is the whole expected text and is compared for equality, so a change of wording in the
// loader has to be repeated in these cases. `what` becomes the test's name and must be unique and
// usable as an identifier.
struct LoadCase {
  const char* what;
  std::vector<rules::RuleSource> sources;
  std::string message;
};

class RefSpecLoadErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RefSpecLoadErrors, FirstFailureEndsTheLoading) {
  auto r = load(GetParam().sources);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().message);
}

// A `std::string` rather than a character array, since `+` cannot join two string literals.
const std::string kFix = "; fix the kind or mark the entry `optional: true`";

// Entries under `types` and `typeParams` are bare names and cannot be marked optional, so an
// unknown one fails. In the order case the YAML lists `types` first, yet `implements` is reported:
// the loader's order of categories counts, not the file's. `rs`, `RUST` and `rust` are one
// language, and the message quotes the second spelling. In the last case b.yml repeats Rust as
// well, but its parse failure is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    RefSpecLoad, RefSpecLoadErrors,
    ::testing::Values(
        LoadCase{"UnknownKind",
                 {{"a.yml", "language: rust\ncalls:\n  - kind: call_expression\n  - kind: callz\n"}},
                 "unknown node kind 'callz' in calls of ref spec for language 'rust' (a.yml)" + kFix},
        LoadCase{"UnknownImplementsKind",
                 {{"a.yml", "language: rust\nimplements:\n  - kind: implz\n"}},
                 "unknown node kind 'implz' in implements of ref spec for language 'rust' (a.yml)" + kFix},
        LoadCase{"UnknownRequestKind",
                 {{"a.yml", "language: go\nrequests:\n  - {kind: callz, name: [], args: []}\n"}},
                 "unknown node kind 'callz' in requests of ref spec for language 'go' (a.yml)" + kFix},
        LoadCase{"TypesNameEvenWhenTheRestIsOptional",
                 {{"a.yml", "language: rust\ncalls:\n  - {kind: callz, optional: true}\ntypes: [typez]\n"}},
                 "unknown node kind 'typez' in types of ref spec for language 'rust' (a.yml)" + kFix},
        LoadCase{"TypeParamsName",
                 {{"a.yml", "language: rust\ntypeParams: [type_parameters, paramz]\n"}},
                 "unknown node kind 'paramz' in typeParams of ref spec for language 'rust' (a.yml)" + kFix},
        LoadCase{"CategoriesCheckedInOrder",
                 {{"a.yml", "language: rust\ntypes: [typez]\nimplements:\n  - kind: implz\n"}},
                 "unknown node kind 'implz' in implements of ref spec for language 'rust' (a.yml)" + kFix},
        LoadCase{"UnknownLanguage",
                 {{"a.yml", "language: Klingon\n"}},
                 "unknown language 'Klingon' in ref spec a.yml \xE2\x80\x94 register the custom language first"},
        LoadCase{"TwoSpecsInOneSource",
                 {{"a.yml", "language: rust\n---\nlanguage: RUST\n"}},
                 "two ref specs target language 'RUST' (second in a.yml) \xE2\x80\x94 exactly one spec per language"},
        LoadCase{"TwoSpecsAcrossSources",
                 {{"a.yml", "language: rs\n"}, {"b.yml", "language: go\n---\nlanguage: rust\n"}},
                 "two ref specs target language 'rust' (second in b.yml) \xE2\x80\x94 exactly one spec per language"},
        LoadCase{"ReadingFailure",
                 {{"a.yml", "language: rust\n"}, {"b.yml", "language: rust\ncalls: ~\n"}},
                 "b.yml: parse ref spec: calls: invalid type: unit value, expected a sequence at line 2 column 8"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.what); });

TEST(RefSpecLoad, MoreCallsThanADispatchIndexHoldsAreRefused) {
  std::string yaml = "language: rust\ncalls: [";
  // The `<=` adds one entry beyond the limit: i runs from 0 to 65536, which makes 65537 entries,
  // while indexes 0 to 65535 cover just 65536. YAML accepts the trailing comma this leaves in the
  // flow sequence.
  for (size_t i = 0; i <= kMaxDispatchEntries; ++i) yaml += "{kind: call_expression},";
  yaml += "]\n";
  auto r = load({{"big.yml", yaml}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "too many entries in calls of ref spec for language 'rust' (big.yml): 65537, at most 65536");
}

// ---- a registered language ------------------------------------------------

namespace fs = std::filesystem;

// For use in the death test's child process, where a failed gtest expectation would not by itself
// change the exit code. It prints the condition and exits with 1, which the parent sees as a
// failure. The flush comes first because `_Exit` need not flush open streams.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::fflush(stderr);                                                     \
      std::_Exit(1);                                                           \
    }                                                                          \
  } while (0)

// The pinned JSON grammar under another entry point, as a loadable library.
std::string json_grammar_lib() {
  fs::path dir = fs::path(PELNAR_TEST_BINARY_DIR) / "ref_spec_libs";
  fs::path out = dir / "refjson.so";
  // A library that is already there is reused. This also serves the death test: in the threadsafe
  // style the child runs the test body again from its start, and finds the parent's build here.
  if (fs::exists(out)) return out.string();
  fs::create_directories(dir);
  // The process id keeps two test processes that build at once from writing to the same file. The
  // finished library then takes its final name through a rename within one directory, so no
  // process sees a half-written one.
  fs::path tmp = dir / ("refjson.so.tmp" + std::to_string(getpid()));
  // The `-D` option renames the grammar's exported function, so that the library offers an entry
  // point for `refjson`, the name the test registers.
  std::string cmd = std::string("cc -shared -fPIC -O0 -w -I") + PELNAR_TEST_JSON_INCLUDES +
                    " -Dtree_sitter_json=tree_sitter_refjson -o " + tmp.string() + " " + PELNAR_TEST_JSON_PARSER;
  // An empty path tells the caller that the compiler failed, and the caller asserts on it.
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(tmp, out);
  return out.string();
}

// Runs in the child process and does not return: it leaves through `_Exit`, with 0 on success and
// 1 from a failed check. The same source is loaded twice, so registration is the one thing that
// differs between the refusal and the success.
void load_before_and_after_registration(const std::string& lib) {
  std::vector<rules::RuleSource> src = {{"j.yml", "language: refjson\ncalls:\n  - kind: pair\n"}};
  auto before = load_ref_spec_overrides(src);
  CHILD_CHECK(!before.ok());
  CHILD_CHECK(before.error().message() ==
              "unknown language 'refjson' in ref spec j.yml \xE2\x80\x94 register the custom language first");
  language::CustomLang c;
  c.library_path.single = lib;
  c.extensions = {"rj"};
  CHILD_CHECK(language::register_custom_langs("/", {{"refjson", c}}).ok());
  auto after = load_ref_spec_overrides(src);
  CHILD_CHECK(after.ok());
  auto lang = SgLang::from_str("refjson");
  CHILD_CHECK(lang.ok() && after->size() == 1 && after->count(*lang) == 1);
  const ResolvedRefSpec& spec = after->at(*lang);
  // `pair` is a node kind of the JSON grammar, so finding its role shows that ids are resolved
  // through the loaded library.
  CHILD_CHECK(spec.role(lang->kind_to_id("pair")) == (KindRole{Role::Calls, 0}));
  std::fprintf(stderr, "child ok\n");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(RefSpecLoad, RegisteredLanguageLoadsOnlyOnceRegistered) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // bare fork. The registration happens in that child and cannot reach the other tests in this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string lib = json_grammar_lib();
  ASSERT_FALSE(lib.empty()) << "could not compile the JSON grammar";
  // Passes only if the child exits with 0 and also wrote "child ok" to stderr, so an early exit
  // with 0 would not count.
  EXPECT_EXIT(load_before_and_after_registration(lib), ::testing::ExitedWithCode(0), "child ok");
}

}  // namespace
}  // namespace pelnar::references
