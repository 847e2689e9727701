// The rule readers over YAML documents: each case gives a YAML text and the
// record read from it (as its canonical dump) or the exact error text.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "rules/reader/rule_dump.h"
#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"

namespace pelnar::rules {
namespace {

// One row of a table, used by both RuleTable and CoreTable. The `yaml` text goes in and the
// resulting string is compared whole with `expected`. A dump of a record starts with `Rule{` or
// `Core{`, so a leading "!" cannot be mistaken for a successful read.
struct Case {
  const char* yaml;
  const char* expected;  // the dump, or "!" followed by the error text
};

// Runs the two stages in order: the text becomes a document value, then the value becomes a rule.
// An error from either stage returns with the same "!" prefix, so a row does not say which stage
// refused. The order shows in `x: !foo 1`: the tag is refused while the value is built, so the
// unknown key `x` is not reported.
std::string read_rule_text(const std::string& yaml) {
  auto v = read_yaml_value(yaml);
  if (!v) return "!" + v.error().message();
  auto r = read_rule(*v);
  if (!r) return "!" + r.error().message();
  return dump(*r);
}

// Same two stages as read_rule_text, but the value goes to read_rule_core, which looks for a
// `rule` key and the optional tables beside it. Keys such as `id` and `fix` are passed over here,
// where read_rule would refuse them as unknown fields.
std::string read_core_text(const std::string& yaml) {
  auto v = read_yaml_value(yaml);
  if (!v) return "!" + v.error().message();
  auto r = read_rule_core(*v);
  if (!r) return "!" + r.error().message();
  return dump(*r);
}

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time. The order matters beyond the message: integer keys and the sequence form use the same
// positions, so `0: foo` sets `pattern` and `1: x` sets `kind`. A new key changes this list, the
// bound in the `13: x` row and the row with 14 elements.
#define KEYS13 \
  "`pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, `precedes`, `follows`, `all`, `any`, `not`, `matches`"

// The empty fixture ties the three suites Record, Relation and Values to one test body. Their rows
// fix rules that are easy to break. A null is refused for a rule's own keys but accepted for a
// relation's `field`. Unknown keys are refused in a rule and in a `stopBy` rule, yet ignored
// directly inside a relation. An error inside a `pattern`, `nthChild` or `matches` value is
// replaced by the general "did not match any variant" text, unless the value is null.
class RuleTable : public ::testing::TestWithParam<Case> {};

// Because the text is compared exactly, rows with two mistakes also fix which one is reported. In
// a rule the first in document order wins: `{Kind: b, kind: ~}` reports the unknown field and
// `{kind: ~, Kind: b}` the null. A relation settles `stopBy` before its rule keys, so `{pattern:
// 1, stopBy: 1}` complains about `stopBy`. The YAML is streamed out because the parameter's number
// in the test name does not identify the row.
TEST_P(RuleTable, Reads) { EXPECT_EQ(read_rule_text(GetParam().yaml), GetParam().expected) << GetParam().yaml; }

// The rule record: keys, nulls, kinds, integer keys, sequence form.
INSTANTIATE_TEST_SUITE_P(
    Record, RuleTable,
    ::testing::Values(
        Case{"{}", "Rule{}"},
        Case{"pattern: foo\nkind: identifier", "Rule{pattern: \"foo\", kind: \"identifier\"}"},
        Case{"kind: ~", "!Maybe field cannot be null."},
        Case{"kind: null", "!Maybe field cannot be null."},
        Case{"kind:", "!Maybe field cannot be null."},
        Case{"kind: ''", "Rule{kind: \"\"}"},
        Case{"kind: 5", "!invalid type: integer `5`, expected a string"},
        Case{"kind: 2.0", "!invalid type: floating point `2.0`, expected a string"},
        Case{"kind: 2", "!invalid type: integer `2`, expected a string"},
        Case{"kind: 1e3", "!invalid type: floating point `1000.0`, expected a string"},
        Case{"kind: -0.5", "!invalid type: floating point `-0.5`, expected a string"},
        Case{"kind: .inf", "!invalid type: floating point `inf`, expected a string"},
        Case{"kind: yes", "Rule{kind: \"yes\"}"},
        Case{"kind: true", "!invalid type: boolean `true`, expected a string"},
        Case{"kind: [a]", "!invalid type: sequence, expected a string"},
        Case{"kind: {a: 1}", "!invalid type: map, expected a string"},
        Case{"regex: '^a+$'", "Rule{regex: \"^a+$\"}"},
        Case{"{pattern: a, Kind: b}", "!unknown field `Kind`, expected one of " KEYS13},
        Case{"{Kind: b, kind: ~}", "!unknown field `Kind`, expected one of " KEYS13},
        Case{"{kind: ~, Kind: b}", "!Maybe field cannot be null."},
        Case{"{kind: a, kind: a}", "!duplicate field `kind`"},
        Case{"{kind: a, kind: ~}", "!duplicate field `kind`"},
        Case{"0: foo", "Rule{pattern: \"foo\"}"},
        Case{"1: x", "Rule{kind: \"x\"}"},
        Case{"{1: x, kind: y}", "!duplicate field `kind`"},
        Case{"13: x", "!invalid value: integer `13`, expected field index 0 <= i < 13"},
        Case{"true: x", "!invalid type: boolean `true`, expected field identifier"},
        Case{"-1: x", "!invalid type: integer `-1`, expected field identifier"},
        Case{"~: x", "!invalid type: unit value, expected field identifier"},
        Case{"foo", "!invalid type: string \"foo\", expected struct SerializableRule"},
        Case{"'a\"b\\c'", "!invalid type: string \"a\\\"b\\\\c\", expected struct SerializableRule"},
        Case{"3", "!invalid type: integer `3`, expected struct SerializableRule"},
        Case{"[foo, identifier]", "Rule{pattern: \"foo\", kind: \"identifier\"}"},
        Case{"[]", "Rule{}"},
        Case{"[~, identifier]", "!Maybe field cannot be null."},
        Case{"[a, b, c, 1, [[1, 1], [2, 2]], {}, {}, {}, {}, [], [], {}, u, x]",
             "!invalid length 14, expected 13 elements in sequence"},
        Case{"all: []", "Rule{all: []}"},
        Case{"all: {}", "!invalid type: map, expected a sequence"},
        Case{"all: [~]", "!invalid type: unit value, expected struct SerializableRule"},
        Case{"any: [{kind: a}, [b]]", "Rule{any: [Rule{kind: \"a\"}, Rule{pattern: \"b\"}]}"},
        Case{"not: x", "!invalid type: string \"x\", expected struct SerializableRule"},
        Case{"not: {not: {kind: a}}", "Rule{not: Rule{not: Rule{kind: \"a\"}}}"},
        Case{"x: !foo 1", "!invalid type: enum, expected any value"},
        Case{"kind: !!str 5", "Rule{kind: \"5\"}"},
        Case{"kind: ! 5", "Rule{kind: \"5\"}"},
        Case{"kind: '5'", "Rule{kind: \"5\"}"},
        Case{"kind: 18446744073709551616",
             "!invalid type: integer `18446744073709551616` as u128, expected any value"},
        Case{"kind: -9223372036854775809",
             "!invalid type: integer `-9223372036854775809` as i128, expected any value"},
        Case{"kind: 0x1F", "!invalid type: integer `31`, expected a string"}));

// Relations and stop conditions.
INSTANTIATE_TEST_SUITE_P(
    Relation, RuleTable,
    ::testing::Values(
        Case{"inside: {}", "Rule{inside: Relation{rule: Rule{}, stopBy: neighbor}}"},
        Case{"inside: {kind: a, stopBy: end}", "Rule{inside: Relation{rule: Rule{kind: \"a\"}, stopBy: end}}"},
        Case{"has: {kind: a, stopby: end}", "Rule{has: Relation{rule: Rule{kind: \"a\"}, stopBy: neighbor}}"},
        Case{"inside: {kind: a, Pattern: b, 5: c}", "Rule{inside: Relation{rule: Rule{kind: \"a\"}, stopBy: neighbor}}"},
        Case{"inside: {field: ~, kind: a}", "Rule{inside: Relation{rule: Rule{kind: \"a\"}, stopBy: neighbor}}"},
        Case{"inside: {field: '', kind: a}",
             "Rule{inside: Relation{rule: Rule{kind: \"a\"}, stopBy: neighbor, field: \"\"}}"},
        Case{"precedes: {field: body}", "Rule{precedes: Relation{rule: Rule{}, stopBy: neighbor, field: \"body\"}}"},
        Case{"inside: {field: 3}", "!invalid type: integer `3`, expected a string"},
        Case{"inside: {kind: ~}", "!Maybe field cannot be null."},
        Case{"inside: {kind: a, kind: b}", "!duplicate field `kind`"},
        Case{"inside: {stopBy: end, kind: 1, stopBy: end}", "!duplicate field `stopBy`"},
        Case{"inside: {field: a, field: b}", "!duplicate field `field`"},
        Case{"inside: {pattern: 1, stopBy: 1}",
             "!invalid type: integer `1`, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {true: a}", "!invalid type: boolean `true`, expected field identifier"},
        Case{"inside: {-1: a}", "!invalid type: integer `-1`, expected field identifier"},
        Case{"inside: foo", "!invalid type: string \"foo\", expected struct Relation"},
        Case{"inside: {stopBy: ~}", "!invalid type: unit value, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: }", "!invalid type: unit value, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: 'neighbor'}", "Rule{inside: Relation{rule: Rule{}, stopBy: neighbor}}"},
        Case{"inside: {stopBy: Neighbor}",
             "!unknown variant `Neighbor`, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: 'end '}", "!unknown variant `end `, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: ''}", "!unknown variant ``, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: true}", "!invalid type: boolean `true`, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: [end]}", "!invalid type: sequence, expected `neighbor`, `end` or a rule object"},
        Case{"inside: {stopBy: {kind: block}}",
             "Rule{inside: Relation{rule: Rule{}, stopBy: Rule{kind: \"block\"}}}"},
        Case{"inside: {stopBy: {}}", "Rule{inside: Relation{rule: Rule{}, stopBy: Rule{}}}"},
        Case{"inside: {stopBy: {kind: a, foo: b}}", "!unknown field `foo`, expected one of " KEYS13},
        Case{"inside: {stopBy: {field: b}}", "!unknown field `field`, expected one of " KEYS13},
        Case{"inside: {stopBy: {pattern: ~}}", "!Maybe field cannot be null."},
        Case{"inside: {stopBy: {1: x}}", "Rule{inside: Relation{rule: Rule{}, stopBy: Rule{kind: \"x\"}}}"},
        Case{"inside: {has: {kind: a, stopBy: end}, stopBy: {inside: {kind: b}}}",
             "Rule{inside: Relation{rule: Rule{has: Relation{rule: Rule{kind: \"a\"}, stopBy: end}}, "
             "stopBy: Rule{inside: Relation{rule: Rule{kind: \"b\"}, stopBy: neighbor}}}}"}));

// Patterns, strictness, nthChild, range, matches.
INSTANTIATE_TEST_SUITE_P(
    Values, RuleTable,
    ::testing::Values(
        Case{"pattern: ''", "Rule{pattern: \"\"}"},
        Case{"pattern: '123'", "Rule{pattern: \"123\"}"},
        Case{"pattern: 123", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: true", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: ~", "!Maybe field cannot be null."},
        Case{"pattern: {context: a, selector: b}", "Rule{pattern: Contextual{context: \"a\", selector: \"b\"}}"},
        Case{"pattern: {context: a, selector: b, strictness: ~}",
             "Rule{pattern: Contextual{context: \"a\", selector: \"b\"}}"},
        Case{"pattern: {context: a, strictness: signature}",
             "Rule{pattern: Contextual{context: \"a\", strictness: signature}}"},
        Case{"pattern: {context: a, strictness: {relaxed: ~}}",
             "Rule{pattern: Contextual{context: \"a\", strictness: relaxed}}"},
        Case{"pattern: {context: a, strictness: {3: ~}}",
             "Rule{pattern: Contextual{context: \"a\", strictness: relaxed}}"},
        Case{"pattern: {0: a}", "Rule{pattern: Contextual{context: \"a\"}}"},
        Case{"pattern: {context: a, strictness: Ast}", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: {context: a, strictness: {relaxed: 1}}",
             "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: {selector: b}", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: {context: a, extra: ~}", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"pattern: [a, b, cst]", "!data did not match any variant of untagged enum PatternStyle"},
        Case{"nthChild: 3", "Rule{nthChild: 3}"},
        Case{"nthChild: '3'", "Rule{nthChild: \"3\"}"},
        Case{"nthChild: 2n+1", "Rule{nthChild: \"2n+1\"}"},
        Case{"nthChild: -1", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: 2.0", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: true", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: [1]", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: {position: 1}", "Rule{nthChild: NthChild{position: 1, reverse: false}}"},
        Case{"nthChild: {position: 1, ofRule: ~, OfRule: {x: 1}}", "Rule{nthChild: NthChild{position: 1, reverse: false}}"},
        Case{"nthChild: {position: 2n, ofRule: {kind: a}, reverse: true}",
             "Rule{nthChild: NthChild{position: \"2n\", ofRule: Rule{kind: \"a\"}, reverse: true}}"},
        Case{"nthChild: {0: 1, 2: true}", "Rule{nthChild: NthChild{position: 1, reverse: true}}"},
        Case{"nthChild: {position: 1, reverse: ~}", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: {position: 1, reverse: 'true'}",
             "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: {ofRule: {kind: a}}", "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"nthChild: {position: 1, ofRule: {kidn: a}}",
             "!data did not match any variant of untagged enum SerializableNthChild"},
        Case{"range: {start: {line: 1}, end: {line: 2}}", "Rule{range: Range{start: Pos{line: 1}, end: Pos{line: 2}}}"},
        Case{"range: {start: [1, 2], end: [3, ~], x: 1}",
             "Rule{range: Range{start: Pos{line: 1, column: 2}, end: Pos{line: 3}}}"},
        Case{"range: [[1, 2], {line: 3, column: 4, extra: 0}]",
             "Rule{range: Range{start: Pos{line: 1, column: 2}, end: Pos{line: 3, column: 4}}}"},
        Case{"range: [[1, 2], [3, 4], [5, 6]]", "!invalid length 3, expected 2 elements in sequence"},
        Case{"range: [[1, 2]]", "!invalid length 1, expected struct SerializableRange with 2 elements"},
        Case{"range: {start: [1], end: [2]}", "!invalid length 1, expected struct SerializablePosition with 2 elements"},
        Case{"range: {start: [1, 2, 3], end: [2]}", "!invalid length 3, expected 2 elements in sequence"},
        Case{"range: {start: [-1, 2, 3], end: [2]}", "!invalid value: integer `-1`, expected usize"},
        Case{"range: {}", "!missing field `start`"},
        Case{"range: {start: {line: 1}}", "!missing field `end`"},
        Case{"range: {start: {column: 1}, end: {line: 1}}", "!missing field `line`"},
        Case{"range: {start: {line: -1}, end: {line: 1}}", "!invalid value: integer `-1`, expected usize"},
        Case{"range: {start: {line: true}, end: {line: 1}}", "!invalid type: boolean `true`, expected usize"},
        Case{"range: {start: {line: 1, line: 2}, end: {line: 1}}", "!duplicate field `line`"},
        Case{"range: {start: {true: 1}, end: {line: 1}}", "!invalid type: boolean `true`, expected field identifier"},
        Case{"range: 5", "!invalid type: integer `5`, expected struct SerializableRange"},
        Case{"range: {start: 5, end: 1}", "!invalid type: integer `5`, expected struct SerializablePosition"},
        Case{"matches: util", "Rule{matches: \"util\"}"},
        Case{"matches: {f: {A: {kind: x}}, g: {}}",
             "Rule{matches: Call{\"f\": {\"A\": Rule{kind: \"x\"}}, \"g\": {}}}"},
        Case{"matches: {}", "Rule{matches: Call{}}"},
        Case{"matches: {f: {A: {kind: x}}, f: {B: [y]}}", "Rule{matches: Call{\"f\": {\"B\": Rule{pattern: \"y\"}}}}"},
        Case{"matches: 3", "!data did not match any variant of untagged enum SerializableMatches"},
        Case{"matches: [a]", "!data did not match any variant of untagged enum SerializableMatches"},
        Case{"matches: {f: {A: {knd: x}}}", "!data did not match any variant of untagged enum SerializableMatches"}));

// A separate fixture type is needed because gtest runs each TEST_P of a fixture with all of that
// fixture's rows. Sharing RuleTable would send these rows through read_rule_text as well.
class CoreTable : public ::testing::TestWithParam<Case> {};

// Differs from the RuleTable body only in the reader called, so the "!" convention of Case holds
// here too.
TEST_P(CoreTable, Reads) { EXPECT_EQ(read_core_text(GetParam().yaml), GetParam().expected) << GetParam().yaml; }

// Null means absent for `constraints`, `utils` and `transform`, but not for `rule`. A repeated
// `rule` is an error, while a repeated name inside `constraints` keeps the last value, so `A` ends
// as kind `y`. Errors inside `utils` rules keep their own text; those inside a transformation
// collapse into the untagged one. An integer key can choose the transformation: 3 selects
// `rewrite`, whose sequence form needs its third element even when that is null, so `[$A, [r], ~]`
// reads and `[$A, [r]]` does not.
INSTANTIATE_TEST_SUITE_P(
    Core, CoreTable,
    ::testing::Values(
        Case{"rule: {kind: a}\nid: x\nfix: y", "Core{rule: Rule{kind: \"a\"}}"},
        Case{"id: x", "!missing field `rule`"},
        Case{"rule: ~", "!invalid type: unit value, expected struct SerializableRule"},
        Case{"rule: {kind: a}\nconstraints: ~\nutils: ~\ntransform: ~", "Core{rule: Rule{kind: \"a\"}}"},
        Case{"rule: {kind: a}\nrule: {kind: b}", "!duplicate field `rule`"},
        Case{"rule: {kind: a}\nconstraints: {A: {kind: x}, A: {kind: y}}\nutils: {u: [p]}",
             "Core{rule: Rule{kind: \"a\"}, constraints: {\"A\": Rule{kind: \"y\"}}, utils: {\"u\": Rule{pattern: \"p\"}}}"},
        Case{"rule: {kind: a}\nconstraints: {1: {kind: x}}", "!invalid type: integer `1`, expected a string"},
        Case{"rule: {kind: a}\nconstraints: [a]", "!invalid type: sequence, expected a map"},
        Case{"rule: {kind: a}\nutils: {u: {kidn: x}}", "!unknown field `kidn`, expected one of " KEYS13},
        Case{"rule: {kind: a}\ntransform: {B: 'convert($A, toCase=upperCase)', C: {substring: {source: $A}}, "
             "D: {3: [$A, [r], ~]}}",
             "Core{rule: Rule{kind: \"a\"}, transform: {\"B\": \"convert($A, toCase=upperCase)\", "
             "\"C\": substring{\"source\": \"$A\"}, \"D\": rewrite[\"$A\", [\"r\"], null]}}"},
        // A record body that does not read fails at read time, not at compile time.
        Case{"rule: {kind: a}\ntransform: {B: {replace: {source: $A, replace: '(', by: x}}}",
             "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: {convert: {source: $A, toCase: shoutCase}}}",
             "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: {3: [$A, [r]]}}",
             "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: {substring: {}, replace: {}}}",
             "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: {Substring: {}}}",
             "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: {4: {}}}", "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: 3}", "!data did not match any variant of untagged enum Transformation"},
        Case{"rule: {kind: a}\ntransform: {B: ~}", "!data did not match any variant of untagged enum Transformation"}));

// ---- the YAML document tree -------------------------------------------------

TEST(YamlDocument, KeepsTagsStylesPositionsAndRepeatedKeys) {
  // The input mixes a null written as `~`, a null written as nothing, a quoted string, and a
  // second `a` holding a tagged block scalar. Together they cover what the tree must carry before
  // any value is interpreted.
  auto docs = parse_yaml("a: ~\nb:\nc: 'x'\na: !foo |\n  lit\n");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 1u);
  const YamlDocument& d = (*docs)[0];
  // Nodes sit in one vector per document, and both `root` and `children` hold indices into it, so
  // each step down goes back through `d.nodes`.
  const YamlNode& root = d.nodes[d.root];
  ASSERT_EQ(root.kind, YamlNode::Kind::Map);
  // A map stores keys and values alternately: entry i has its key at 2i and its value at 2i + 1,
  // which is why the checks below use the odd indices 1, 3, 5 and 7. Dropping the repeated key at
  // this level would leave the readers nothing to report as a duplicate field.
  ASSERT_EQ(root.children.size(), 8u);  // four entries, the key `a` twice
  const YamlNode& tilde = d.nodes[root.children[1]];
  const YamlNode& empty = d.nodes[root.children[3]];
  // The tree keeps the source spelling, so the two nulls still differ here. They become the same
  // null only when converted to values, as the `kind: ~` and `kind:` rows show.
  EXPECT_EQ(tilde.text, "~");
  EXPECT_EQ(empty.text, "");
  // The quoting style has to survive, since it decides how a scalar is typed later: `kind: 5` is
  // refused as an integer while `kind: '5'` reads as a string.
  EXPECT_EQ(d.nodes[root.children[5]].style, YamlNode::Style::SingleQuoted);
  const YamlNode& tagged = d.nodes[root.children[7]];
  EXPECT_EQ(tagged.tag, "!foo");
  EXPECT_EQ(tagged.style, YamlNode::Style::Literal);
  // Marks count from 1, and a tagged node is marked at its tag. In `a: !foo |`, the fourth line,
  // the `!` is the fourth character, whereas the `|` would be column 9.
  EXPECT_EQ(tagged.mark.line, 4u);
  EXPECT_EQ(tagged.mark.column, 4u);
}

// Covers how plain scalars are typed, without any rule reader: the value is dumped straight after
// conversion.
TEST(YamlDocument, CoreSchemaScalars) {
  // Like Case, but `dump` holds the dump of a bare document value, with the same "!" prefix for
  // errors.
  struct S {
    const char* yaml;
    const char* dump;
  };
  // Only true and false spellings are booleans, so `yes` and `on` stay strings. Octal needs `0o`:
  // `0o17` is 1 * 8 + 7 = 15, while `0777` is decimal 777. An underscore makes `1_000` a string,
  // and `1e400` overflows to infinity instead of failing. `|` keeps the final newline, while `>-`
  // folds two lines with a space and strips it. In `&a [1, *a]` the error points at the alias,
  // column 8, because the list is still open there.
  for (S s : {S{"[~, null, Null, NULL, '', \"~\"]", "[null, null, null, null, \"\", \"~\"]"},
              S{"[true, True, FALSE, yes, no, on, y]", "[true, true, false, \"yes\", \"no\", \"on\", \"y\"]"},
              S{"[0, +12, -3, 0o17, 0x1f, 0777, 1_000]", "[0, 12, -3, 15, 31, 777, \"1_000\"]"},
              S{"[1.5, .5, 1., -1e2, .inf, -.Inf, 1e400]", "[1.5, 0.5, 1.0, -100.0, inf, -inf, inf]"},
              S{"[\"a\\tb\", 'it''s']", "[\"a\\tb\", \"it's\"]"},
              S{"a: |\n  x\nb: >-\n  y\n  z\n", "{\"a\": \"x\\n\", \"b\": \"y z\"}"},
              S{"&a [1, *a]", "!recursive alias `a` at line 1 column 8"},
              S{"[&a 1, *a, *a]", "[1, 1, 1]"},
              S{"!!int x", "!invalid !!int value \"x\" at line 1 column 1"},
              S{"!!float 3", "3.0"},
              S{"!custom {a: 1}", "!invalid type: enum, expected any value"},
              S{"!!binary aGk=", "!invalid type: enum, expected any value"}}) {
    // A completed anchor may be used repeatedly, as in `[&a 1, *a, *a]`; what is refused is an
    // alias to a node that contains it.
    auto v = read_yaml_value(s.yaml);
    // The "!" belongs to the error branch only. EXPECT_EQ lets the loop go on after a mismatch, so
    // the YAML is printed to tell which row failed.
    EXPECT_EQ(v ? dump(*v) : "!" + v.error().message(), s.dump) << s.yaml;
  }
}

// Needs a comma locale to prove anything, so it tries an installed one, then one built on the
// spot, and otherwise skips.
TEST(YamlDocument, FloatsIgnoreTheHostLocale) {
  // A host process may switch its numeric locale to one whose decimal point
  // is a comma; YAML floats keep reading with ".".
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null when the name is unknown and leaves the locale unchanged. Two spellings
  // are tried because systems name the same locale differently. Success switches the locale at
  // once, so the whole block is passed over.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8")) {
    // Not installed: compile one into a private locale directory when the
    // locale sources are at hand.
    const std::string dir = std::string(PELNAR_TEST_BINARY_DIR) + "/locales";
    // The output path contains a slash, so localedef writes into that directory and not into the
    // system's locale archive. The single quotes keep a build path with spaces as one word, and
    // `&&` makes the exit status cover both commands.
    const std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                            "/de_DE.UTF-8' >/dev/null 2>&1";
    // Zero means the directory exists and the locale was compiled; otherwise the locale stays as
    // it was and the check further down skips the test.
    if (std::system(cmd.c_str()) == 0) {
      // glibc searches LOCPATH when setlocale is called, so it must be set before the call. Once
      // loaded, the locale stays active without it, and removing the variable keeps later lookups
      // and child processes off the private directory.
      setenv("LOCPATH", dir.c_str(), 1);
      std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
      unsetenv("LOCPATH");
    }
  }
  // Asks for the locale now in force, so one check covers both ways of getting it. Five characters
  // are compared so that the `UTF-8` and `utf8` spellings both pass. When this skips, no switch
  // has succeeded and there is nothing to restore.
  if (std::string_view(std::setlocale(LC_NUMERIC, nullptr)).substr(0, 5) != "de_DE")
    GTEST_SKIP() << "no de_DE locale available";
  // Under this locale strtod would stop at the point and read `1.5` as 1. The second number adds a
  // sign and an exponent (-2.25 * 10 = -22.5), and the third takes the overflow path.
  auto v = read_yaml_value("[1.5, -2.25e1, 1e400]");
  // Restored before the assertions, because a failing ASSERT_TRUE returns from the test at once
  // and would leave the comma locale to later tests in the process. `saved` is a std::string since
  // the buffer setlocale returns may be overwritten by later calls.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(dump(*v), "[1.5, -22.5, inf]");
}

TEST(YamlDocument, MalformedTextAndDocumentCounts) {
  // The flow sequence is never closed, so the second line is read as part of it and parsing fails.
  auto bad = read_yaml_value("a: [1, 2\nb: c");
  ASSERT_FALSE(bad);
  // Only the presence of a line position is required, which leaves the rest of the message free to
  // change.
  EXPECT_NE(bad.error().message().find("line"), std::string::npos) << bad.error().message();
  // read_yaml_value wants exactly one document: empty text, which holds none, and a stream of two
  // are both errors.
  EXPECT_FALSE(read_yaml_value(""));
  EXPECT_FALSE(read_yaml_value("a\n---\nb"));
  // The plural reader accepts the same stream and returns one value per document.
  auto all = read_yaml_values("a\n---\nb");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST(YamlDocument, DeepNestingIsRefused) {
  // The brackets are never closed, yet the expected error is about depth. The limit therefore has
  // to act while nesting goes down, before the parser could reach the end of the text, and it
  // keeps the recursion bounded.
  std::string deep(100000, '[');
  auto v = read_yaml_value(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("YAML nesting deeper than 256"), std::string::npos) << v.error().message();

  // Within the cap a deep rule reads.
  std::string rule;
  // Each round opens one more mapping, so with the innermost `{kind: a}` there are 101 nested
  // levels, well below 256. The second loop closes the 100 outer ones.
  for (int i = 0; i < 100; ++i) rule += "{not: ";
  rule += "{kind: a}";
  for (int i = 0; i < 100; ++i) rule += "}";
  EXPECT_TRUE(read_yaml_value(rule));

  // Aliases cannot stack anchored depth past the cap either.
  std::string chain = "a: &a " + std::string(200, '[') + std::string(200, ']') + "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  // As written, neither entry goes past the cap: `a` is 200 levels deep and `b` has fewer brackets
  // than that. The depth is exceeded only when `*a` is expanded inside `b`, so the depth where an
  // alias stands must count towards what it expands to.
  auto c = read_yaml_value(chain);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("YAML nesting deeper than"), std::string::npos) << c.error().message();
}

TEST(YamlDocument, AliasBombIsRefused) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list refers ten times to the one before it, giving `a1: &a1 [*a0, *a0, ...]`. `a0` has 10
  // leaves and `a1` 100, so `a4` already stands for 100000 and `a9` for ten thousand million, all
  // from ten short lines.
  for (int i = 1; i < 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The conditional puts a comma before each alias but the first, and the number appended is
    // that of the previous list.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto v = read_yaml_value(bomb);
  // A limit on text length or depth would let this input through, since it is small and shallow.
  // The count has to cover expanded values and stop the expansion midway, not measure the result
  // afterwards.
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("aliases expand to more than 100000 values"), std::string::npos)
      << v.error().message();
}

// ---- records -----------------------------------------------------------------

TEST(RuleRecord, CloneIsDeep) {
  // Chosen to place rules behind different kinds of owner: a relation, a relation inside it, a
  // `stopBy` rule, a list, and a `not` inside that list.
  auto v = read_yaml_value("inside: {has: {kind: a}, stopBy: {kind: b}}\nall: [{not: {kind: c}}]");
  ASSERT_TRUE(v);
  auto r = read_rule(*v);
  ASSERT_TRUE(r);
  // The copy is taken before the two writes, which go to the original's innermost rules. If clone
  // shared any owner on those paths, "changed" would show up in the dump of the copy in place of
  // `a` or `c`.
  SerializableRule copy = r->clone();
  (*r->inside)->rule.has.value()->rule.kind.set("changed");
  (*r->all)[0].not_.value()->kind.set("changed");
  EXPECT_EQ(dump(copy),
            "Rule{inside: Relation{rule: Rule{has: Relation{rule: Rule{kind: \"a\"}, stopBy: neighbor}}, "
            "stopBy: Rule{kind: \"b\"}}, all: [Rule{not: Rule{kind: \"c\"}}]}");
  // A rule with any of its fields set is not empty, even though this one has no `pattern` or
  // `kind` of its own; a default-built one is.
  EXPECT_FALSE(copy.empty());
  EXPECT_TRUE(SerializableRule{}.empty());
}

TEST(RuleRecord, FlattenedRuleCoreLeavesOtherKeys) {
  auto v = read_yaml_value("id: r\nrule: {kind: a}\nfix: x\n7: y");
  ASSERT_TRUE(v);
  std::vector<EntryRef> entries;
  // `e` is a reference, so the pointers lead to the entries held by `v` and not to a loop copy.
  // `v` must therefore outlive `entries`, which is read until the end of the test.
  for (const DocumentEntry& e : v->entries()) entries.push_back({&e.key, &e.value});
  // The vector is changed in place: entries that belong to the core are taken out and the rest
  // stay for the caller. Here `rule` goes, so four entries become three.
  auto core = read_flattened_rule_core(entries);
  ASSERT_TRUE(core);
  ASSERT_EQ(entries.size(), 3u);
  // The remaining entries keep their document order, and the key 7 is still an unsigned integer,
  // not turned into a name or refused.
  EXPECT_EQ(entries[0].key->text(), "id");
  EXPECT_EQ(entries[1].key->text(), "fix");
  EXPECT_EQ(entries[2].key->as_uint(), 7u);
}

TEST(ErrorTexts, NameListsAndDescriptions) {
  std::array<std::string_view, 1> one = {"a"};
  std::array<std::string_view, 2> two = {"a", "b"};
  EXPECT_EQ(err::name_list(one), "`a`");
  // Two names are joined by "or"; the longer list of rule keys in KEYS13 is separated by commas.
  EXPECT_EQ(err::name_list(two), "`a` or `b`");
  // The noun follows the count: 1 gives "element", while the range rows above expect "2 elements
  // in sequence".
  EXPECT_EQ(err::elements_in_sequence(1), "1 element in sequence");
  // A whole number keeps its ".0", so that the message cannot be confused with one about an
  // integer.
  EXPECT_EQ(describe(DocumentValue::floating(2)), "floating point `2.0`");
  // No exponent is used at either end of the scale: 1e21 is written as a 1 with 21 zeros, and 1e-7
  // with all its leading zeros.
  EXPECT_EQ(describe(DocumentValue::floating(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe(DocumentValue::floating(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe(DocumentValue::string("a\nb\x01")), "string \"a\\nb\\u{1}\"");
  // U+0085 and U+009F are control characters too; U+00A0 is not.
  EXPECT_EQ(describe(DocumentValue::string("a\xC2\x85" "b\xC2\x9F\xC2\xA0\x7F")),
            "string \"a\\u{85}b\\u{9f}\xC2\xA0\\u{7f}\"");
  // Bytes are named by type only; their content is left out of the message.
  EXPECT_EQ(describe(DocumentValue::bytes("x")), "byte array");
}

TEST(ReaderConventions, ByteKeysRepairOneReplacementPerIllFormedSubpart) {
  // A cut-short sequence (E2 82, F0 9F 98) is one subpart; a stray
  // continuation byte (80) is one subpart on its own.
  const char* kBad = "\xE2\x82x\x80\xF0\x9F\x98";
  // Six ill-formed bytes become three replacement characters: one for E2 82, one for 80 and one
  // for F0 9F 98. The valid `x` is kept between them. A replacement per byte would give six.
  FieldKey k = classify_field_key(DocumentValue::bytes(kBad));
  ASSERT_EQ(k.kind, FieldKey::Kind::Name);
  EXPECT_EQ(k.name, "\uFFFDx\uFFFD\uFFFD");
  DocumentEntry e{DocumentValue::bytes(kBad), DocumentValue::string("a")};
  // The same bytes go through the rule reader as a mapping key, to show that its error text uses
  // the repaired name and not the raw bytes.
  auto r = read_rule(DocumentValue::mapping({e}));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
  // list of expected names out of the comparison.
  EXPECT_EQ(r.error().message().rfind("unknown field `\uFFFDx\uFFFD\uFFFD`, expected", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace pelnar::rules
