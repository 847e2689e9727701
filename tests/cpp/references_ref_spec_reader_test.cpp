// Reading YAML reference-spec sources: the records, their defaults, the
// tagged enumerations and the reader's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "references/ref_spec_reader.h"

namespace pelnar::references {
namespace {

// Feeds YAML text to parse_ref_spec_source and compares either the records it returns or the
// message it fails with. This helper names each source src.yml, which is why the expected messages
// begin with that name. Accepted input comes first: no documents, defaults, a document using the
// tagged cases, empty list keys and aliases. A parameterised suite then runs a table of rejected
// inputs, and the last test marks the one place where unknown keys are tolerated. Records are
// compared by value, so members left out of the YAML are checked too.
Result<std::vector<SerializableRefSpec>, RefSpecError> read(const std::string& yaml) {
  return parse_ref_spec_source(rules::RuleSource{"src.yml", yaml});
}

// No document at all is a success with no records. That differs from a document whose value is
// null, which the error table below expects to be refused.
TEST(RefSpecReader, SourceWithoutDocumentsIsEmpty) {
  for (const char* text : {"", "# only a comment\n"}) {
    auto r = read(text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
}

TEST(RefSpecReader, DocumentsInOrderWithDefaults) {
  auto r = read(
      "language: rust\n"
      "calls:\n"
      "  - kind: call_expression\n"
      "imports:\n"
      "  - kind: use_declaration\n"
      "---\n"
      "language: go\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Fatal because the indexing below needs both records; `---` separates them and their order
  // follows the source.
  ASSERT_EQ(r->size(), 2u);
  const SerializableRefSpec& rust = (*r)[0];
  EXPECT_EQ(rust.language, "rust");
  ASSERT_EQ(rust.calls.size(), 1u);
  // An entry giving only `kind` gets the first named child as its callee, no receiver or scope
  // field, and optional false.
  EXPECT_EQ(rust.calls[0], (SerializableCallSpec{"call_expression", SelData::first_named_child(),
                                                 std::nullopt, std::nullopt, false}));
  ASSERT_EQ(rust.imports.size(), 1u);
  EXPECT_EQ(rust.imports[0],
            (SerializableImportSpec{"use_declaration", SelData::first_named_child(), false, QualSource{}, false}));
  // A document holding only `language` has all thirteen lists empty.
  SerializableRefSpec go;
  go.language = "go";
  // Comparing with a default record that has only its language set also covers the members that
  // are not lists, such as bare_calls and file_modules.
  EXPECT_EQ((*r)[1], go);
}

// Flow and block style are mixed, and optional members are sometimes given, sometimes null and
// sometimes left out, so one document exercises the different ways to write an entry.
TEST(RefSpecReader, EveryTaggedCaseAndField) {
  auto r = read(R"(language: python
calls:
  - {kind: call, callee: !field function, receiverField: object, scopeField: ~, optional: true}
  - {kind: call2, callee: !fieldLast path}
  - {kind: call3, callee: !childOfKind [identifier, attribute]}
  - {kind: call4, callee: firstNamedChild}
imports:
  - {kind: import_from_statement, target: !field name, qualifier: !nodeField module_name}
  - {kind: use_declaration, target: !field argument, qualifier: targetPath, stringTarget: true}
  - {kind: import_statement, qualifier: none}
textRules:
  - {callee: def, action: skipDefinition}
  - {callee: require, action: importFirstArg}
types: [type_identifier]
implements:
  - {kind: class_definition, target: !field superclasses}
  - {kind: base_list}
typeParams: [type_parameters]
typePlaceholders: [Self]
staticCalleeKinds: [scoped_identifier]
methodCalleeKinds: [attribute]
selfReceivers: [self, cls]
routes:
  - kind: decorator
    name: [!childOfKind [call], !field function]
    names: [get, post]
    args: [!childOfKind [call], !field arguments]
    handler: !decoratedDefinition {ancestors: [decorated_definition], via: definition, comment: ignored}
  - {kind: call, name: [!field function], names: [], args: [!field arguments], pathAny: true, handler: lastArgument}
  - {kind: call, name: [], names: [route], args: [], handler: !unwrappedArgument 255}
  - {kind: attribute_item, name: [], names: [], args: [], handler: !nextSibling [function_item]}
requests:
  - kind: call
    name: [!field function]
    verbNames: [get]
    getNames: [fetch]
    eventNames: [emit]
    receivers: [requests]
    args: [!field arguments]
    methodFromArg: 0
  - {kind: call, name: [], args: [], methodFromArg: ~}
typeRefWrappers: [struct_specifier]
bareCalls: noMembers
fileModules: true
localScopes: [function_definition]
localBinds:
  - {kind: for_statement, target: !field left}
  - {kind: as_pattern, target: !field alias, optional: true}
  - {kind: lambda, target: !field parameters, inner: true}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const SerializableRefSpec& s = (*r)[0];
  ASSERT_EQ(s.calls.size(), 4u);
  // `scopeField: ~` reads as if the key were absent. Null is accepted for an optional member like
  // this one, but not for a list such as `calls`.
  EXPECT_EQ(s.calls[0], (SerializableCallSpec{"call", SelData::field_of("function"), "object", std::nullopt, true}));
  EXPECT_EQ(s.calls[1].callee, SelData::field_last("path"));
  EXPECT_EQ(s.calls[2].callee, SelData::child_of_kind({"identifier", "attribute"}));
  // Writing the default case out by name gives the same value as leaving `callee` away.
  EXPECT_EQ(s.calls[3].callee, SelData::first_named_child());
  ASSERT_EQ(s.imports.size(), 3u);
  EXPECT_EQ(s.imports[0].qualifier, (QualSource{QualSource::Case::NodeField, "module_name"}));
  // targetPath carries no data, so its field text stays empty. The true is stringTarget; the last
  // false is the flag this entry leaves out.
  EXPECT_EQ(s.imports[1], (SerializableImportSpec{"use_declaration", SelData::field_of("argument"), true,
                                                  QualSource{QualSource::Case::TargetPath, ""}, false}));
  EXPECT_EQ(s.imports[2].qualifier, QualSource{});
  ASSERT_EQ(s.text_rules.size(), 2u);
  EXPECT_EQ(s.text_rules[0], (SerializableTextRule{"def", TextAction::SkipDefinition}));
  EXPECT_EQ(s.text_rules[1], (SerializableTextRule{"require", TextAction::ImportFirstArg}));
  EXPECT_EQ(s.types, std::vector<std::string>{"type_identifier"});
  ASSERT_EQ(s.implements.size(), 2u);
  EXPECT_EQ(s.implements[0].target, SelData::field_of("superclasses"));
  // A missing target stays unset here, whereas calls and imports fall back to the first named
  // child.
  EXPECT_FALSE(s.implements[1].target.has_value());
  EXPECT_EQ(s.type_params, std::vector<std::string>{"type_parameters"});
  EXPECT_EQ(s.type_placeholders, std::vector<std::string>{"Self"});
  EXPECT_EQ(s.static_callee_kinds, std::vector<std::string>{"scoped_identifier"});
  EXPECT_EQ(s.method_callee_kinds, std::vector<std::string>{"attribute"});
  EXPECT_EQ(s.self_receivers, (std::vector<std::string>{"self", "cls"}));
  EXPECT_EQ(s.type_ref_wrappers, std::vector<std::string>{"struct_specifier"});
  EXPECT_EQ(s.bare_calls, BareCalls::NoMembers);
  EXPECT_TRUE(s.file_modules);
  EXPECT_EQ(s.local_scopes, std::vector<std::string>{"function_definition"});
  // The third value is `optional` and the fourth `inner`. The lambda row sets only the latter, so
  // swapping the two flags in the reader would fail here.
  EXPECT_EQ(s.local_binds, (std::vector<SerializableLocalBind>{{"for_statement", SelData::field_of("left"), false},
                                                               {"as_pattern", SelData::field_of("alias"), true},
                                                               {"lambda", SelData::field_of("parameters"), false, true}}));

  ASSERT_EQ(s.routes.size(), 4u);
  // The selectors form a path, so their order must survive reading: first the child of kind
  // `call`, then its `function` field.
  EXPECT_EQ(s.routes[0].name,
            (std::vector<SelData>{SelData::child_of_kind({"call"}), SelData::field_of("function")}));
  EXPECT_EQ(s.routes[0].names, (std::vector<std::string>{"get", "post"}));
  EXPECT_FALSE(s.routes[0].path_any);
  // `ancestors` lands in the handler's general kinds list and the argument index stays 0. The
  // `comment` key in the source leaves no trace, because unknown keys are ignored inside this
  // case.
  EXPECT_EQ(s.routes[0].handler, (HandlerAtData{HandlerAtData::Case::DecoratedDefinition, 0,
                                                {"decorated_definition"}, "definition"}));
  EXPECT_TRUE(s.routes[1].path_any);
  EXPECT_TRUE(s.routes[1].names.empty());
  // `lastArgument` is also what a default handler holds, so this comparison needs no members.
  EXPECT_EQ(s.routes[1].handler, HandlerAtData{});
  // 255 is the largest index that fits in uint8_t; the error table holds the other side of the
  // limit, 256.
  EXPECT_EQ(s.routes[2].handler, (HandlerAtData{HandlerAtData::Case::UnwrappedArgument, 255, {}, std::nullopt}));
  // The sibling kinds use the same list that holds the ancestors of a decorated definition; the
  // case tells which meaning applies.
  EXPECT_EQ(s.routes[3].handler,
            (HandlerAtData{HandlerAtData::Case::NextSibling, 0, {"function_item"}, std::nullopt}));

  ASSERT_EQ(s.requests.size(), 2u);
  // The four lists in the middle are verbNames, getNames, eventNames and receivers. Each has a
  // different word, so a reader that mixed two of them up would fail.
  EXPECT_EQ(s.requests[0], (SerializableRequestSpec{"call", {SelData::field_of("function")}, {"get"}, {"fetch"},
                                                    {"emit"}, {"requests"}, {SelData::field_of("arguments")},
                                                    uint8_t{0}, false}));
  // Lists a request may leave out are empty; a null index is none.
  EXPECT_EQ(s.requests[1], (SerializableRequestSpec{"call", {}, {}, {}, {}, {}, {}, std::nullopt, false}));
}

// A key with nothing after its colon counts as an empty list, although YAML also reads that as
// null. The refusal of an explicit `~` is checked by the NullList row of the error table.
TEST(RefSpecReader, ListKeyWithoutValueIsEmptyButNullIsRefused) {
  auto r = read("language: rust\ncalls:\ntypes:\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE((*r)[0].calls.empty());
  EXPECT_TRUE((*r)[0].types.empty());
}

// The alias stands for the whole anchored sequence, so typeParams receives both items just as if
// they were written there.
TEST(RefSpecReader, AliasesAreExpanded) {
  auto r = read("language: rust\ntypes: &t [a, b]\ntypeParams: *t\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].type_params, (std::vector<std::string>{"a", "b"}));
}

// `what` becomes the test's name, so it must be unique and hold only characters valid in an
// identifier. `message` leaves out the source name and the fixed prefix, which the test body adds.
struct BadCase {
  const char* what;
  std::string yaml;
  std::string message;
};

class RefSpecReaderErrors : public ::testing::TestWithParam<BadCase> {};

// The whole message is compared, so wording, value path, line and column are all pinned. For
// NullList the text starts with `src.yml: parse ref spec: calls: invalid type`.
TEST_P(RefSpecReaderErrors, NamesTheValuePathAndPosition) {
  auto r = read(GetParam().yaml);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "src.yml: parse ref spec: " + GetParam().message);
}

// The order of the keys is part of the expected text. A key added to the reader's document record
// has to be added here at the same place.
const std::string kSpecKeyList =
    "one of `language`, `calls`, `imports`, `textRules`, `types`, `implements`, `typeParams`, "
    "`typePlaceholders`, `staticCalleeKinds`, `methodCalleeKinds`, `selfReceivers`, `routes`, `requests`, "
    "`typeRefWrappers`, `bareCalls`, `fileModules`, `localScopes`, `localBinds`, `packageScopes`, `wordCalls`";
// Used by a misspelt tag and by a misspelt bare word, since both forms must list the same cases.
const std::string kSelCases = "one of `firstNamedChild`, `field`, `fieldLast`, `childOfKind`";

INSTANTIATE_TEST_SUITE_P(
    RefSpecReader, RefSpecReaderErrors,
    ::testing::Values(
        BadCase{"NullList", "language: rust\ncalls: ~\n",
                "calls: invalid type: unit value, expected a sequence at line 2 column 8"},
        BadCase{"MissingLanguage", "calls: []\n", "missing field `language` at line 1 column 1"},
        BadCase{"EmptyDocumentInTheMiddle", "language: rust\n---\n---\nlanguage: go\n",
                "missing field `language` at line 3 column 1"},
        BadCase{"NotAMapping", "- language\n",
                "invalid type: sequence, expected struct SerializableRefSpec at line 1 column 1"},
        BadCase{"NullDocument", "~\n", "invalid type: unit value, expected struct SerializableRefSpec at line 1 column 1"},
        BadCase{"UnknownDocumentKey", "language: rust\noptinal: true\n",
                "unknown field `optinal`, expected " + kSpecKeyList + " at line 2 column 1"},
        BadCase{"UnknownEntryKey", "language: rust\ncalls:\n  - kind: call\n    optinal: true\n",
                "calls[0]: unknown field `optinal`, expected one of `kind`, `callee`, `receiverField`, "
                "`scopeField`, `optional` at line 4 column 5"},
        BadCase{"DuplicateKey", "language: rust\nlanguage: go\n", "duplicate field `language` at line 2 column 1"},
        BadCase{"MissingRouteNames",
                "language: go\nroutes:\n  - {kind: call_expression, name: [], args: [], handler: lastArgument}\n",
                "routes[0]: missing field `names` at line 3 column 5"},
        BadCase{"MissingAction", "language: go\ntextRules:\n  - callee: require\n",
                "textRules[0]: missing field `action` at line 3 column 5"},
        BadCase{"BareCaseWithData", "language: rust\ncalls:\n  - {kind: call, callee: field}\n",
                "calls[0].callee: invalid type: unit variant, expected newtype variant at line 3 column 26"},
        BadCase{"SingleKeyMappingIsNoEnumeration",
                "language: rust\ncalls:\n  - {kind: call, callee: {field: function}}\n",
                "calls[0].callee: invalid type: map, expected enum SerializableSel at line 3 column 26"},
        BadCase{"UnknownCase", "language: rust\ncalls:\n  - {kind: call, callee: !fild function}\n",
                "calls[0].callee: unknown variant `fild`, expected " + kSelCases + " at line 3 column 26"},
        BadCase{"UnknownBareCase", "language: rust\nimports:\n  - {kind: use, qualifier: target}\n",
                "imports[0].qualifier: unknown variant `target`, expected one of `none`, `nodeField`, "
                "`targetPath` at line 3 column 28"},
        BadCase{"DataOnAUnitCase", "language: rust\ncalls:\n  - {kind: call, callee: !firstNamedChild x}\n",
                "calls[0].callee: invalid type: newtype variant, expected unit variant at line 3 column 26"},
        BadCase{"IndexAbove255",
                "language: rust\nroutes:\n  - {kind: c, name: [], names: [], args: [], handler: !unwrappedArgument 256}\n",
                "routes[0].handler: invalid value: integer `256`, expected u8 at line 3 column 55"},
        BadCase{"NegativeIndex", "language: go\nrequests:\n  - {kind: c, name: [], args: [], methodFromArg: -1}\n",
                "requests[0].methodFromArg: invalid value: integer `-1`, expected u8 at line 3 column 50"},
        BadCase{"RecordAsSequence", "language: rust\ncalls:\n  - [call]\n",
                "calls[0]: invalid type: sequence, expected struct SerializableCallSpec at line 3 column 5"},
        BadCase{"DecoratedDataNotAMapping",
                "language: py\nroutes:\n  - {kind: d, name: [], names: [], args: [], handler: !decoratedDefinition [x]}\n",
                "routes[0].handler: invalid type: sequence, expected struct variant "
                "SerializableHandlerAt::DecoratedDefinition at line 3 column 55"},
        BadCase{"DecoratedWithoutAncestors",
                "language: py\nroutes:\n  - {kind: d, name: [], names: [], args: [], handler: !decoratedDefinition {via: x}}\n",
                "routes[0].handler: missing field `ancestors` at line 3 column 55"},
        BadCase{"StructVariantWrittenBare",
                "language: py\nroutes:\n  - {kind: d, name: [], names: [], args: [], handler: decoratedDefinition}\n",
                "routes[0].handler: invalid type: unit variant, expected struct variant at line 3 column 55"},
        BadCase{"FlagNotABoolean", "language: rust\ncalls:\n  - {kind: call, optional: \"yes\"}\n",
                "calls[0].optional: invalid type: string \"yes\", expected a boolean at line 3 column 28"},
        BadCase{"TextNotAScalar", "language: [rust]\n",
                "language: invalid type: sequence, expected a string at line 1 column 11"},
        BadCase{"KindInAListIsNull", "language: rust\ntypes: [a, ~]\n",
                "types[1]: invalid type: unit value, expected a string at line 2 column 12"},
        BadCase{"SelectorPathItem", "language: go\nrequests:\n  - {kind: c, name: [!field f, nope], args: []}\n",
                "requests[0].name[1]: unknown variant `nope`, expected " + kSelCases + " at line 3 column 32"},
        BadCase{"MalformedYaml", "language: [rust\n",
                "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
                "column 11"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.what); });

// Inside this one case even a repeated unknown key passes, although a repeated known key fails at
// document level. The known key beside it must still be read, which the check on kinds confirms.
TEST(RefSpecReader, UnknownKeysAreIgnoredOnlyInsideDecoratedDefinition) {
  auto ok = read(
      "language: py\nroutes:\n  - {kind: d, name: [], names: [], args: [],\n"
      "     handler: !decoratedDefinition {ancestors: [a], optinal: true, optinal: 1}}\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)[0].routes[0].handler.kinds, std::vector<std::string>{"a"});
  // The same key on the route itself fails.
  auto bad = read("language: py\nroutes:\n  - {kind: d, name: [], names: [], args: [], handler: lastArgument, optinal: true}\n");
  ASSERT_FALSE(bad.ok());
  // Searches for part of the message only, so the path and the key are pinned here, but not the
  // list of expected names or the position.
  EXPECT_NE(bad.error().message().find("routes[0]: unknown field `optinal`"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace pelnar::references
