/*
 * Checks how one `transform` entry in YAML becomes a Trans value, and which text comes back when
 * it does not. `read` runs the whole chain of reading, checking and conversion and stops at the
 * first stage that fails. `detail` calls the record reader directly for a kind the caller names.
 * The same faulty record therefore gives one general message through `read` and a precise reason
 * through `detail`, and both wordings are pinned.
 */
#include <gtest/gtest.h>

#include <string>

#include "rules/reader/rule_reader.h"
#include "rules/reader/transform_reader.h"
#include "rules/reader/yaml_document.h"
#include "rules_test_util.h"

namespace pelnar::rules {
namespace {


// Reads `text` as the value of one `transform` entry, the record included.
Result<Trans<std::string>, std::string> read(std::string_view text) {
  auto t = read_transformation(yaml_value(text));
  if (!t) return Err(t.error().message());
  auto checked = check_transformation(*t);
  if (!checked) return Err(checked.error().message());
  auto tr = trans_of(*t);
  if (!tr) return Err(tr.error().message());
  return std::move(*tr);
}

// Naming the kind up front skips the choice between variants, so the record reader's own message
// survives. `<ok>` equals none of the expected messages, so a record that reads by surprise fails
// the comparison.
std::string detail(TransKind kind, std::string_view text) {
  auto r = read_trans_record(kind, yaml_value(text));
  return r.ok() ? std::string("<ok>") : r.error().message();
}

constexpr const char* kUntagged = "data did not match any variant of untagged enum Transformation";

TEST(TransformReader, ByteStringNamesReadLikeTexts) {
  // Python hands over bytes as byte strings: a case or separator name
  // written so reads as the same name.
  std::vector<DocumentEntry> fields;
  fields.push_back({DocumentValue::string("source"), DocumentValue::string("$A")});
  fields.push_back({DocumentValue::string("toCase"), DocumentValue::bytes("kebabCase")});
  std::vector<DocumentValue> seps;
  seps.push_back(DocumentValue::bytes("dash"));
  fields.push_back({DocumentValue::string("separatedBy"), DocumentValue::sequence(std::move(seps))});
  auto r = read_trans_record(TransKind::Convert, DocumentValue::mapping(std::move(fields)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->get_if<Convert<std::string>>()->to_case, StringCase::KebabCase);
  EXPECT_EQ(r->get_if<Convert<std::string>>()->separated_by, (std::vector<Separator>{Separator::Dash}));
  std::vector<DocumentEntry> bad;
  bad.push_back({DocumentValue::string("source"), DocumentValue::string("$A")});
  // The byte 0xFF never occurs in valid UTF-8, so this name has to be refused and not matched by
  // its readable start.
  bad.push_back({DocumentValue::string("toCase"), DocumentValue::bytes("kebab\xFF")});
  EXPECT_FALSE(read_trans_record(TransKind::Convert, DocumentValue::mapping(std::move(bad))).ok());
}

TEST(TransformReader, RecordForms) {
  auto a = read("substring: {source: $A}");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->get_if<Substring<std::string>>()->start_char);
  // An explicit null counts as unset and unknown keys are skipped whatever they hold. Keys are
  // case-sensitive, so `StartChar: 5` is one more unknown key and the start stays unset.
  auto b = read("substring: {source: $A, startChar: null, extra: [1, 2], StartChar: 5}");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->get_if<Substring<std::string>>()->start_char);
  // The sequence form goes by position: source, start, end. All three must be present, so an unset
  // position is written as null, as in the next case.
  auto seq = read("substring: [$A, 1, 3]");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->get_if<Substring<std::string>>()->start_char, 1);
  EXPECT_EQ(seq->get_if<Substring<std::string>>()->end_char, 3);
  auto nul = read("substring: [$A, null, 3]");
  ASSERT_TRUE(nul.ok());
  EXPECT_FALSE(nul->get_if<Substring<std::string>>()->start_char);
  // Integer keys select by position: the outer 0 is substring, the inner 0 and 1 are its source
  // and start. The outer 3 below is rewrite, and 4 is already out of range.
  auto idx = read("{0: {0: $A, 1: -2}}");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->get_if<Substring<std::string>>()->start_char, -2);
  auto rw = read("{3: {source: $A, rewriters: []}}");
  ASSERT_TRUE(rw.ok());
  EXPECT_TRUE(rw->get_if<Rewrite<std::string>>()->rewriters.empty());
  EXPECT_FALSE(rw->get_if<Rewrite<std::string>>()->join_by);
  // A case name may also be a mapping of that name to null, with the same result as the plain
  // text.
  auto conv = read("convert: {source: $A, toCase: {camelCase: null}}");
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(conv->get_if<Convert<std::string>>()->to_case, StringCase::CamelCase);
  EXPECT_FALSE(conv->get_if<Convert<std::string>>()->separated_by);
  auto rep = read("replace: {source: $A, replace: 'a+', by: '1'}");
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->get_if<Replace<std::string>>()->by, "1");
  // A transform string reads as text whatever it holds; it fails only when
  // parsed.
  auto str = read("'substring($A'");
  // The text has no comma after its source, which is a syntax error of the string form. Its
  // message differs from kUntagged because the entry itself did read as a text.
  ASSERT_FALSE(str.ok());
  EXPECT_EQ(str.error(), "Cannot parse transform string.");
}

// Whatever is wrong inside the record, the caller sees only kUntagged. `by: 1` is among the
// refused rows, although the string form accepts `by=1` as the text "1".
TEST(TransformReader, BadRecordsFailAsTheTransformation) {
  for (const char* text : {
           "substring: {source: $A, source: $B}",
           "{substring: {source: $A}, replace: {source: $A}}",
           "{}",
           "Substring: {source: $A}",
           "{4: {source: $A}}",
           "substring: [$A, 1]",
           "replace: {source: $A, replace: '(', by: x}",
           "replace: {source: $A, replace: a, by: 1}",
           "replace: {source: $A, replace: a, by: true}",
           "convert: {source: $A}",
           "convert: {source: $A, toCase: camelcase}",
           "convert: {source: $A, toCase: 1}",
           "rewrite: {source: $A}",
           "5",
           "true",
           "[a]",
           "null",
       }) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), kUntagged) << text;
  }
}

TEST(TransformReader, DetailedRecordErrors) {
  // Too few elements and too many are worded differently: the first names the struct, the second
  // gives the full count, 4 here.
  EXPECT_EQ(detail(TransKind::Substring, "[$A, 1]"), "invalid length 2, expected struct Substring with 3 elements");
  EXPECT_EQ(detail(TransKind::Rewrite, "[$A, [], x, y]"), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(detail(TransKind::Convert, "x"), "invalid type: string \"x\", expected struct Convert");
  EXPECT_EQ(detail(TransKind::Replace, "{source: $A, by: x}"), "missing field `replace`");
  EXPECT_EQ(detail(TransKind::Substring, "{source: $A, source: $B}"), "duplicate field `source`");
  // 3000000000 is above the i32 maximum of 2147483647 and is refused, not wrapped.
  EXPECT_EQ(detail(TransKind::Substring, "{source: $A, startChar: 3000000000}"),
            "invalid value: integer `3000000000`, expected i32");
  // An unknown text key would be skipped, but a boolean key cannot name a field at all and is an
  // error.
  EXPECT_EQ(detail(TransKind::Substring, "{source: $A, true: 1}"),
            "invalid type: boolean `true`, expected field identifier");
  EXPECT_EQ(detail(TransKind::Replace, "{source: $A, replace: 'a', by: 1}"),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace pelnar::rules
