// Reading outline rule documents: keys, defaults, and the first fault of a
// document with its exact message.
#include <gtest/gtest.h>

#include <string>

#include "outline/outline_rule.h"

namespace pelnar::outline {
namespace {

constexpr const char* kItem =
    "id: f\nlanguage: C\nrole: item\nsymbolType: function\nrule:\n  kind: function_definition\nname: $NAME\n";
// `parentRuleIds` names the id of kItem, but the "plain member" case reads this text with no such
// item beside it, so reading alone does not resolve parent ids.
constexpr const char* kMember =
    "id: m\nlanguage: C\nrole: member\nparentRuleIds: [f]\nsymbolType: field\nrule:\n  kind: field_declaration\n"
    "name: $NAME\n";

// Turns a read into one comparable string: the error's message, or "" when the whole text reads.
// One call yields at most one fault, however many documents the text holds.
std::string first_fault(const std::string& text) {
  auto r = read_outline_rules(text);
  return r ? std::string() : r.error().message();
}

struct FaultCase {
  const char* what;
  std::string text;
  std::string message;  // empty: reads
};

// Messages are compared whole, so wording, backticks and positions all count. Several rows hold
// two faults to fix which one is reported: the role is settled before other keys, the role's own
// keys come before the common ones (`nested: 3` is reported, not `id: 5`), and a wrong type in a
// common key comes before a missing common key.
TEST(OutlineReader, FirstFaultOfEachDocument) {
  // Held as std::string so that the rows can append literals with `+`, which two `const char*`
  // operands do not allow.
  const std::string item = kItem;
  const std::string member = kMember;
  // The order of this list is part of the expected message, so a new symbol type has to be added
  // here at the place where the reader lists it.
  const std::string all_types =
      "one of `file`, `module`, `namespace`, `package`, `class`, `method`, `property`, `field`, "
      "`constructor`, `enum`, `interface`, `function`, `variable`, `constant`, `string`, `number`, "
      "`boolean`, `array`, `object`, `key`, `null`, `enumMember`, `struct`, `event`, `operator`, "
      "`typeParameter`, `route`, `channel`, `macro`, `union`, `typeAlias`";
  // A position ends the message only when the fault lies in the document's shape or its `role`;
  // faults in the other keys carry none. Columns count from 1: in `role: thing` the value follows
  // six characters, hence column 7. For a sequence, the first element selects the role whose
  // struct the message names.
  const FaultCase cases[] = {
      {"plain item", item, ""},
      {"plain member", member, ""},
      {"unknown keys", item + "fix: x\nmessage: y\nisExport: false\nfix: again\n", ""},
      {"keys of the other role", item + "parentRuleIds: 5\nisPublic: 3\n", ""},
      {"non-negative integer key", item + "5: x\n", ""},
      {"item keys on a member", member + "isExported: 5\nmemberOf: [1]\nnested: 2\n", ""},
      {"empty parent list", "id: m\nlanguage: C\nrole: member\nparentRuleIds: []\nsymbolType: field\n"
                            "rule: {kind: field_declaration}\nname: x\n", ""},
      {"symbolType as a one-entry map", "id: f\nlanguage: C\nrole: item\nsymbolType: {class: ~}\n"
                                        "rule: {kind: function_definition}\nname: x\n", ""},
      {"capitalised symbol type",
       "id: f\nlanguage: C\nrole: item\nsymbolType: Class\nrule: {kind: x}\nname: x\n",
       "unknown variant `Class`, expected " + all_types},
      {"symbolType null", "id: f\nlanguage: C\nrole: item\nsymbolType:\nrule: {kind: x}\nname: x\n",
       "invalid type: unit value, expected string or map"},
      {"symbolType map of two", "id: f\nlanguage: C\nrole: item\nsymbolType: {class: ~, enum: ~}\nname: x\n",
       "invalid value: map, expected map with a single key"},
      {"document is a sequence", "- item\n- x\n",
       "invalid type: sequence, expected struct SerializableItemRule at line 1 column 1"},
      {"document is a member sequence", "- member\n",
       "invalid type: sequence, expected struct SerializableMemberRule at line 1 column 1"},
      {"document is a scalar", "hello\n",
       "invalid type: string \"hello\", expected internally tagged enum SerializableOutlineRule at line 1 column 1"},
      {"unknown role", "id: f\nlanguage: C\nrole: thing\n",
       "role: unknown variant `thing`, expected `item` or `member` at line 3 column 7"},
      {"role is a sequence", "id: f\nrole: [item]\n",
       "role: invalid type: sequence, expected variant identifier at line 2 column 7"},
      {"role missing", "id: f\nname: x\n", "missing field `role` at line 1 column 1"},
      {"role twice", "role: item\nid: f\nrole: item\n", "duplicate field `role` at line 1 column 1"},
      {"role fault before a type fault", "nested: 5\nrole: nope\n",
       "role: unknown variant `nope`, expected `item` or `member` at line 2 column 7"},
      {"plain yes is a string", item + "isExported: yes\n",
       "data did not match any variant of untagged enum SerializablePredicate"},
      {"misspelt predicate rule", item + "isExported:\n  kindd: x\n",
       "data did not match any variant of untagged enum SerializablePredicate"},
      {"predicate rule", item + "isExported:\n  kind: storage_class_specifier\n", ""},
      {"name true", "id: f\nlanguage: C\nrole: item\nsymbolType: function\nrule: {kind: x}\nname: true\n",
       "invalid type: boolean `true`, expected a string"},
      {"null then a repeated isExported", item + "isExported: ~\nisExported: true\n",
       "duplicate field `isExported`"},
      {"known key twice", item + "name: again\n", "duplicate field `name`"},
      {"negative integer key", item + "-1: x\n", "invalid type: integer `-1`, expected field identifier"},
      {"boolean key", item + "true: x\n", "invalid type: boolean `true`, expected field identifier"},
      {"nested not a boolean", item + "nested: 1\n", "invalid type: integer `1`, expected a boolean"},
      {"role key fault before common fault", "id: 5\nrole: item\nnested: 3\n",
       "invalid type: integer `3`, expected a boolean"},
      {"member without parents and id", "language: C\nrole: member\nsymbolType: field\nname: x\n",
       "missing field `parentRuleIds`"},
      {"null parents", "id: m\nlanguage: C\nrole: member\nparentRuleIds: ~\n",
       "invalid type: unit value, expected a sequence"},
      {"parent not a string", "id: m\nlanguage: C\nrole: member\nparentRuleIds: [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"id and name missing", "language: C\nrole: item\nsymbolType: function\nrule: {kind: x}\n",
       "missing field `id`"},
      {"type fault of a common key before a missing one", "role: item\nid: [1]\n",
       "invalid type: sequence, expected a string"},
      {"unknown language", "id: f\nlanguage: Klingon\nrole: item\nsymbolType: function\nrule: {kind: x}\nname: x\n",
       "data did not match any variant of untagged enum SgLang"},
      {"language not a string", "id: f\nlanguage: 3\nrole: item\nsymbolType: function\nrule: {kind: x}\nname: x\n",
       "data did not match any variant of untagged enum SgLang"},
      {"top-level kind instead of rule", "id: f\nlanguage: C\nrole: item\nsymbolType: function\nkind: x\nname: x\n",
       "missing field `rule`"},
      {"fault inside rule", "id: f\nlanguage: C\nrole: item\nsymbolType: function\nrule: {kind: ~}\nname: x\n",
       "Maybe field cannot be null."},
      {"trailing empty document", item + "---\n",
       "invalid type: unit value, expected internally tagged enum SerializableOutlineRule at line 9 column 1"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; `what` tells
  // which row failed.
  for (const FaultCase& c : cases) EXPECT_EQ(first_fault(c.text), c.message) << c.what;
}

TEST(OutlineReader, DefaultsAndValues) {
  // Two documents in one text, each with one key appended: a misspelt `isExport` on the item and a
  // real `isPublic` on the member.
  auto r = read_outline_rules(std::string(kItem) + "isExport: false\n---\n" + kMember + "isPublic: false\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count must hold before elements 0 and 1 are indexed below.
  ASSERT_EQ(r->size(), 2u);
  // std::get throws if the document was read as the other role, so this also checks that `role`
  // chose the right alternative and that document order is kept.
  const auto& item = std::get<SerializableItemRule>((*r)[0]);
  EXPECT_EQ(item.common.id, "f");
  EXPECT_EQ(item.common.symbol_type, SymbolType::Function);
  EXPECT_EQ(item.common.name, "$NAME");
  EXPECT_FALSE(item.is_exported.has_value());  // the misspelt key is ignored
  // None of these five keys is in the text, so each flag must default to false.
  EXPECT_FALSE(item.nested || item.transparent || item.swallow_recovery || item.recovery_only ||
               item.holds_following);
  const auto& member = std::get<SerializableMemberRule>((*r)[1]);
  EXPECT_EQ(member.parent_rule_ids, std::vector<std::string>{"f"});
  // An explicit `false` is stored as a value, unlike the absent key on the item above, which
  // leaves its optional empty. The check must come before the dereference on the next line.
  ASSERT_TRUE(member.is_public.has_value());
  EXPECT_EQ(std::get<bool>(*member.is_public), false);
}

TEST(OutlineReader, LanguageNamesAndEmptyTexts) {
  auto a = read_outline_rules(
      "id: f\nlanguage: python\nrole: item\nsymbolType: function\nrule: {kind: x}\nname: x\n");
  auto b = read_outline_rules(
      "id: f\nlanguage: Python\nrole: item\nsymbolType: function\nrule: {kind: x}\nname: x\n");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both spellings must read as the same language value.
  EXPECT_TRUE(std::get<SerializableItemRule>((*a)[0]).common.language ==
              std::get<SerializableItemRule>((*b)[0]).common.language);
  // A text with no document in it gives an empty rule list, not an error. This differs from a
  // trailing `---`, which opens a document whose null content is a fault.
  for (const char* empty : {"", "# only a comment\n"}) {
    auto r = read_outline_rules(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  // A syntax error names its position; a fault of an earlier document
  // comes first.
  EXPECT_NE(first_fault("id: [unclosed\n").find("line"), std::string::npos);
  EXPECT_EQ(first_fault("role: nope\n---\nid: [unclosed\n"),
            "role: unknown variant `nope`, expected `item` or `member` at line 1 column 7");
}

}  // namespace
}  // namespace pelnar::outline
