// The outline walk over small rule sets of the tests' own.
#include <gtest/gtest.h>

#include "outline/extractor.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "outline_test_util.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

TEST(OutlineWalk, SwallowRecoveryWithTheBuiltInCRules) {
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  const CombinedExtractors* c = env->extractor_set().get(SupportLang::C);
  ASSERT_NE(c, nullptr);
  core::Root root = parse("int a(void) {\n  int x = 1;\n\nint b(void) { return 2; }\nint c(void) { return 3; }\n",
                          SupportLang::C);
  EXPECT_EQ(outline_of(*c, root),
            "item function \"a\" sig=\"int a(void) {\" kind=function_definition bytes=0..26 at=0:0-1:12 exported\n"
            "item function \"b\" sig=\"int b(void) { return 2; }\" kind=function_definition bytes=28..53 "
            "at=3:0-3:25 exported\n"
            "item function \"c\" sig=\"int c(void) { return 3; }\" kind=function_definition bytes=54..79 "
            "at=4:0-4:25 exported\n"
            "swallow start=0 lifted=2\n");
}

constexpr const char* kStructRules = R"(id: struct
language: C
role: item
symbolType: struct
rule:
  kind: struct_specifier
  all:
    - has: {field: name, pattern: $NAME}
    - has: {field: body, kind: field_declaration_list}
name: $NAME
---
id: field
language: C
role: member
parentRuleIds: [struct]
symbolType: field
rule:
  kind: field_declaration
  has:
    field: declarator
    pattern: $NAME
name: $NAME
)";

TEST(OutlineWalk, FirstRuleWins) {
  auto ex = compile_yaml(R"(id: first
language: C
role: item
symbolType: function
rule: {kind: function_definition}
name: first
---
id: second
language: C
role: item
symbolType: method
rule: {kind: function_definition}
name: second
)");
  ASSERT_TRUE(ex);
  EXPECT_EQ(outline_of(*ex, parse("int f(void) {}\n", SupportLang::C)),
            "item function \"first\" sig=\"int f(void) {}\" kind=function_definition bytes=0..14 at=0:0-0:14 "
            "exported\n");
}

TEST(OutlineWalk, TransparentWrapperThenItsClass) {
  auto ex = compile_yaml(R"(id: ts-export
language: TypeScript
role: item
symbolType: module
rule: {kind: export_statement}
name: export
transparent: true
---
id: ts-class
language: TypeScript
role: item
symbolType: class
rule:
  kind: class_declaration
  has: {field: name, pattern: $NAME}
name: $NAME
---
id: ts-method
language: TypeScript
role: member
parentRuleIds: [ts-class, ts-export]
symbolType: method
rule:
  kind: method_definition
  has: {field: name, pattern: $NAME}
name: $NAME
)");
  ASSERT_TRUE(ex);
  EXPECT_EQ(outline_of(*ex, parse("export class A { m() {} }\n", SupportLang::TypeScript)),
            "item module \"export\" sig=\"export class A { m() {} }\" kind=export_statement bytes=0..25 "
            "at=0:0-0:25 exported\n"
            "item class \"A\" sig=\"class A { m() {} }\" kind=class_declaration bytes=7..25 at=0:7-0:25 exported "
            "in=0\n"
            "  member method \"m\" sig=\"m() {}\" kind=method_definition bytes=17..23 at=0:17-0:23 public\n");
}

TEST(OutlineWalk, NoMemberInsideAMember) {
  auto ex = compile_yaml(kStructRules);
  ASSERT_TRUE(ex);
  std::string out = outline_of(*ex, parse("struct S { struct T { int a; } t; int b; };\n", SupportLang::C));
  EXPECT_EQ(out,
            "item struct \"S\" sig=\"struct S { struct T { int a; } t; int b; }\" kind=struct_specifier "
            "bytes=0..42 at=0:0-0:42 exported\n"
            "  member field \"t\" sig=\"struct T { int a; } t;\" kind=field_declaration bytes=11..33 "
            "at=0:11-0:33 public\n"
            "  member field \"b\" sig=\"int b;\" kind=field_declaration bytes=34..40 at=0:34-0:40 public\n");
}

TEST(OutlineWalk, NamesSignaturesAndColumns) {
  auto ex = compile_yaml(R"(id: unbound
language: C
role: item
symbolType: function
rule: {kind: function_definition}
name: $NAME
signature: "[$NAME]"
---
id: decl
language: C
role: item
symbolType: variable
rule:
  kind: declaration
  has: {field: declarator, pattern: $NAME}
name: $NAME
)");
  ASSERT_TRUE(ex);
  // An unbound MetaVar name falls back to its template; a bound one is the
  // captured text. The column counts characters: "/*é*/" is 6 bytes, 5
  // characters.
  EXPECT_EQ(outline_of(*ex, parse("int a;\n/*é*/int b = 1;\nint f(void) {}\n", SupportLang::C)),
            "item variable \"a\" sig=\"int a;\" kind=declaration bytes=0..6 at=0:0-0:6 exported\n"
            "item variable \"b = 1\" sig=\"int b = 1;\" kind=declaration bytes=13..23 at=1:5-1:15 exported\n"
            "item function \"\" sig=\"[]\" kind=function_definition bytes=24..38 at=2:0-2:14 exported\n");

  // Scopes nested on one line, with characters of two bytes between them:
  // every column, at starts going along the line and ends coming back, is
  // the count of characters before it on its line.
  auto builtin = OutlineExtractor::create();
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  std::string one_line = "int top;\n";
  for (int i = 0; i < 40; ++i) one_line += "namespace n" + std::to_string(i) + " { /*é*/ void f" + std::to_string(i) + "() {} ";
  for (int i = 0; i < 40; ++i) one_line += i % 3 == 0 ? "} /*ü*/ " : "} ";
  const core::Root nested = parse(one_line, SupportLang::Cpp);
  std::vector<SwallowRecovery> swallows;
  auto items = extract_with(*builtin->extractor_set().get(SupportLang::Cpp), nested.root(), swallows);
  ASSERT_TRUE(items.ok());
  ASSERT_GE(items->size(), 40u);
  auto chars = [&](uint64_t offset) {
    const size_t line = one_line.rfind('\n', offset == 0 ? 0 : offset - 1);
    uint64_t n = 0;
    for (size_t i = line == std::string::npos ? 0 : line + 1; i < offset; ++i)
      n += (static_cast<unsigned char>(one_line[i]) & 0xC0) != 0x80;
    return n;
  };
  for (const OutlineItem& item : *items) {
    std::vector<const OutlineEntry*> entries{&item.entry};
    for (const OutlineMember& m : item.members) entries.push_back(&m.entry);
    for (const OutlineEntry* e : entries) {
      EXPECT_EQ(e->start_column, chars(e->start_byte)) << e->name.view();
      EXPECT_EQ(e->end_column, chars(e->end_byte)) << e->name.view();
    }
  }

  // The fallback signature: the first non-blank line, trimmed (a CR before
  // the LF included); a node without text gives an empty signature.
  auto tu = compile_yaml("id: tu\nlanguage: C\nrole: item\nsymbolType: file\nrule: {kind: translation_unit}\nname: tu\n");
  ASSERT_TRUE(tu);
  EXPECT_EQ(outline_of(*tu, parse("\r\n \t\r\n  int x;  \r\nint y;\r\n", SupportLang::C)),
            "item file \"tu\" sig=\"int x;\" kind=translation_unit bytes=8..26 at=2:2-4:0 exported\n");
  EXPECT_EQ(outline_of(*tu, parse("\n  \n", SupportLang::C)),
            "item file \"tu\" sig=\"\" kind=translation_unit bytes=4..4 at=2:0-2:0 exported\n");
  OutlineExtractorOptions no_sigs;
  no_sigs.item_signatures = false;
  auto quiet = compile_yaml(R"(id: f
language: C
role: item
symbolType: function
rule: {kind: function_definition}
name: f
signature: sig
)", no_sigs);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(outline_of(*quiet, parse("int f(void) {}\n", SupportLang::C)),
            "item function \"f\" sig=\"\" kind=function_definition bytes=0..14 at=0:0-0:14 exported\n");
}

// A signature is cut at kMaxSignatureBytes, on a character boundary: the
// first line of a node on a file of one line is the rest of the file. The
// fallback's cut equals the whole first line trimmed then cut, long white
// space runs and characters across the cut included; a template's rendering
// is cut the same way; a signature that fits is left whole.
TEST(OutlineWalk, SignaturesAreBounded) {
  auto tu = compile_yaml("id: tu\nlanguage: C\nrole: item\nsymbolType: file\nrule: {kind: translation_unit}\nname: tu\n");
  ASSERT_TRUE(tu);
  const std::string long_expr = "int x = " + std::string(3000, '1') + ";";
  const std::string spaced = "int x;" + std::string(9000, ' ');
  const std::string wide_at_cut = "char* s = \"" + std::string(kMaxSignatureBytes - 12, 'a') + "\xc3\xa9" +
                                  std::string(6000, 'b') + "\";";
  const std::string space_at_cut = "int y = " + std::string(kMaxSignatureBytes - 10, '2') + std::string(5000, ' ') + "+ 3;";
  const std::string lead = std::string(6000, ' ') + long_expr;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short line", "int x = 1;\nint y;\n"},
      {"long line", long_expr + "\n"},
      {"long line, no line end", long_expr},
      {"trailing white space past the window", spaced + "\n" + long_expr + "\n"},
      {"two-byte character across the cut", wide_at_cut + "\n"},
      {"white space at the cut", space_at_cut + "\n"},
      {"long leading white space", lead + "\n"},
      {"after blank lines", "\n  \n" + long_expr},
  };
  for (const Case& c : cases) {
    const core::Root root = parse(c.text, SupportLang::C);
    std::vector<SwallowRecovery> swallows;
    auto items = extract_with(*tu, root.root(), swallows);
    ASSERT_TRUE(items.ok()) << c.name;
    ASSERT_EQ(items->size(), 1u) << c.name;
    const std::string_view sig = (*items)[0].entry.signature.view();
    // The whole first non-blank line, trimmed, then cut.
    std::string_view node = root.root().text();
    std::string_view first;
    for (size_t pos = 0; pos <= node.size();) {
      const size_t nl = node.find('\n', pos);
      first = util::trim_white_space(node.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
      if (!first.empty() || nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    EXPECT_EQ(sig, bounded_signature(first)) << c.name;
    EXPECT_LE(sig.size(), kMaxSignatureBytes) << c.name;
    EXPECT_TRUE(utf8::valid(sig)) << c.name;
    if (first.size() <= kMaxSignatureBytes) EXPECT_EQ(sig, first) << c.name;
  }
  EXPECT_EQ(bounded_signature(wide_at_cut).size(), kMaxSignatureBytes - 1);
  // A template's rendering.
  auto templ = compile_yaml(R"(id: f
language: C
role: item
symbolType: function
rule: {kind: function_definition, has: {field: body, pattern: $BODY}}
name: f
signature: "$BODY"
)");
  ASSERT_TRUE(templ);
  const core::Root f = parse("int f(void) {\n" + long_expr + "\n" + long_expr + "\n}\n", SupportLang::C);
  std::vector<SwallowRecovery> swallows;
  auto items = extract_with(*templ, f.root(), swallows);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].entry.signature.view(), std::string_view("{\n" + long_expr).substr(0, kMaxSignatureBytes));
}

// Scopes nested on one line: a signature the cap would cut ends where the
// first item its scope holds begins (each namespace's is its own head), so
// the file's signatures cost about its text; the levels whose text fits
// under the cap keep it whole.
TEST(OutlineWalk, CutSignaturesEndAtTheFirstItemHeld) {
  auto builtin = OutlineExtractor::create();
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  // The text of `levels` namespaces nested on one line, and the bytes of
  // all its signatures.
  auto signature_bytes = [&](int levels, std::string& text) {
    text.clear();
    for (int i = 0; i < levels; ++i) text += "namespace n" + std::to_string(i) + " { ";
    text += "void f() {} ";
    for (int i = 0; i < levels; ++i) text += "} ";
    text += "\n";
    const core::Root root = parse(text, SupportLang::Cpp);
    std::vector<SwallowRecovery> swallows;
    auto items = extract_with(*builtin->extractor_set().get(SupportLang::Cpp), root.root(), swallows);
    EXPECT_TRUE(items.ok());
    size_t total = 0;
    int namespaces = 0;
    for (const OutlineItem& item : *items) {
      const std::string_view sig = item.entry.signature.view();
      total += sig.size();
      if (item.entry.kind != "namespace_definition") continue;
      ++namespaces;
      const std::string_view own =
          std::string_view(text).substr(item.entry.start_byte, item.entry.end_byte - item.entry.start_byte);
      if (own.size() <= kMaxSignatureBytes)
        EXPECT_EQ(sig, own);
      else
        EXPECT_EQ(sig, "namespace " + std::string(item.entry.name.view()) + " {");
    }
    EXPECT_EQ(namespaces, levels);
    return total;
  };
  std::string small, large;
  const size_t at_300 = signature_bytes(300, small);
  const size_t at_600 = signature_bytes(600, large);
  // The levels added cost about their text, not the cap each.
  EXPECT_LT(at_600 - at_300, 2 * (large.size() - small.size()));
}

// A transform that only a signature template reads takes at most
// kSignatureWindowBytes of its source (a class's text holds every class
// nested in it); one the name reads too is read whole. The built-in Java
// and C# templates keep the signature of a declaration far longer than the
// window, its annotation lines taken off.
TEST(OutlineWalk, SignatureTransformsReadAWindow) {
  auto ex = compile_yaml(R"(id: f
language: C
role: item
symbolType: function
rule: {kind: function_definition, pattern: $DECL}
transform:
  LAST: {replace: {source: $DECL, replace: '^[\s\S]*\n', by: ''}}
  TAIL: {replace: {source: $DECL, replace: '^[\s\S]*\n', by: ''}}
name: $LAST
signature: $LAST $TAIL
)");
  ASSERT_TRUE(ex);
  std::string body;
  for (int i = 0; body.size() < 2 * kSignatureWindowBytes; ++i) body += "  g" + std::to_string(i) + "();\n";
  const std::string text = "void f(void) {\n" + body + "}\n";
  const core::Root root = parse(text, SupportLang::C);
  std::vector<SwallowRecovery> swallows;
  auto items = extract_with(*ex, root.root(), swallows);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  const std::string_view window = std::string_view(text).substr(0, kSignatureWindowBytes);
  const std::string_view tail = window.substr(window.rfind('\n') + 1);
  EXPECT_EQ((*items)[0].entry.name.view(), "}");
  EXPECT_EQ((*items)[0].entry.signature.view(), "} " + std::string(tail));

  auto builtin = OutlineExtractor::create();
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  std::string annotations, members;
  for (int i = 0; annotations.size() < kSignatureWindowBytes / 2; ++i)
    annotations += "@Tag(name = \"t" + std::to_string(i) + "\", value = {1, 2})\n";
  for (int i = 0; members.size() < 4 * kSignatureWindowBytes; ++i)
    members += "  int f" + std::to_string(i) + "(int x) { return x; }\n";
  struct Case {
    SupportLang lang;
    std::string text;
    std::string_view kind;
    std::string_view signature;
  };
  const Case cases[] = {
      {SupportLang::Java, annotations + "public class Wide<T extends Number> extends Base {\n" + members + "}\n",
       "class_declaration", "public class Wide<T extends Number> extends Base"},
      {SupportLang::CSharp, "[Serializable]\n[Obsolete(\"x\")]\npublic sealed class Wide : Base\n{\n" + members + "}\n",
       "class_declaration", "public sealed class Wide : Base"},
  };
  for (const Case& c : cases) {
    const CombinedExtractors* rules = builtin->extractor_set().get(c.lang);
    ASSERT_NE(rules, nullptr);
    const core::Root wide = parse(c.text, c.lang);
    std::vector<SwallowRecovery> none;
    auto found = extract_with(*rules, wide.root(), none);
    ASSERT_TRUE(found.ok());
    bool seen = false;
    for (const OutlineItem& item : *found) {
      if (item.entry.kind != c.kind) continue;
      seen = true;
      EXPECT_EQ(item.entry.signature.view(), c.signature);
    }
    EXPECT_TRUE(seen) << c.signature;
  }
}

TEST(OutlineWalk, Adoption) {
  auto ex = compile_yaml(std::string(kStructRules) + R"(---
id: inc
language: C
role: item
symbolType: module
rule: {kind: preproc_include}
name: Widget
isImport: true
---
id: fn
language: C
role: item
symbolType: method
rule:
  kind: function_definition
  all:
    - has: {field: type, pattern: $TYPE}
    - has:
        field: declarator
        has: {field: declarator, pattern: $NAME}
name: $NAME
memberOf: $TYPE
isExported: false
---
id: local
language: C
role: member
parentRuleIds: [fn]
symbolType: variable
rule:
  kind: declaration
  has: {field: declarator, pattern: $NAME}
name: $NAME
)");
  ASSERT_TRUE(ex);
  // The import is never an owner; the method declared before its struct is
  // adopted by the first Widget, after its field; an owner not in the file
  // and an item with members of its own keep their places.
  std::string src =
      "#include \"w.h\"\n"
      "Widget make(void) { }\n"
      "struct Widget { int x; };\n"
      "struct Widget { int y; };\n"
      "Gadget other(void) { }\n"
      "Widget local(void) { int z; }\n";
  EXPECT_EQ(outline_of(*ex, parse(src, SupportLang::C)),
            "item module \"Widget\" sig=\"#include \\\"w.h\\\"\" kind=preproc_include bytes=0..15 at=0:0-1:0 "
            "import exported\n"
            "item struct \"Widget\" sig=\"struct Widget { int x; }\" kind=struct_specifier bytes=37..61 "
            "at=2:0-2:24 exported\n"
            "  member field \"x\" sig=\"int x;\" kind=field_declaration bytes=53..59 at=2:16-2:22 public\n"
            "  member method \"make\" sig=\"Widget make(void) { }\" kind=function_definition bytes=15..36 "
            "at=1:0-1:21\n"
            "item struct \"Widget\" sig=\"struct Widget { int y; }\" kind=struct_specifier bytes=63..87 "
            "at=3:0-3:24 exported\n"
            "  member field \"y\" sig=\"int y;\" kind=field_declaration bytes=79..85 at=3:16-3:22 public\n"
            "item method \"other\" sig=\"Gadget other(void) { }\" kind=function_definition bytes=89..111 "
            "at=4:0-4:22\n"
            "item method \"local\" sig=\"Widget local(void) { int z; }\" kind=function_definition "
            "bytes=112..141 at=5:0-5:29\n"
            "  member variable \"z\" sig=\"int z;\" kind=declaration bytes=133..139 at=5:21-5:27 public\n");
}

TEST(OutlineWalk, EmptyOwnerNameStaysTopLevel) {
  std::vector<ItemWithOwner> pairs(2);
  pairs[0].first.entry.name = Text::owned("A");
  pairs[1].first.entry.name = Text::owned("m");
  pairs[1].second = std::nullopt;  // memberOf rendered empty
  std::vector<OutlineItem> items = adopt_members(std::move(pairs), {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].members.empty());
}

TEST(OutlineWalk, NestedItemsComeLastAndWalkBelowTheRoot) {
  auto ex = compile_yaml(R"(id: fn
language: C
role: item
symbolType: function
rule:
  kind: function_definition
  has:
    field: declarator
    has: {field: declarator, pattern: $NAME}
name: $NAME
---
id: fn-again
language: C
role: item
symbolType: function
nested: true
rule:
  kind: function_definition
  has:
    field: declarator
    has: {field: declarator, pattern: $NAME}
name: nested $NAME
---
id: call
language: C
role: item
symbolType: route
nested: true
rule:
  kind: call_expression
  has: {field: function, pattern: $F}
name: $F
)");
  ASSERT_TRUE(ex);
  core::Root root = parse("int f(void) { g(); }\nint h(void) { }\n", SupportLang::C);
  std::vector<SwallowRecovery> swallows;
  auto items = extract_with(*ex, root.root(), swallows);
  ASSERT_TRUE(items.ok());
  std::vector<std::string> names;
  for (const OutlineItem& i : *items) names.emplace_back(i.entry.name.view());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "h", "nested f", "g", "nested h"}));
  EXPECT_EQ(outline_of(*ex, root), dump_outline(*items, swallows));  // also over the node table

  // Below the root: only the subtree of the second function, over the tree
  // and over a node table of that subtree.
  auto second = root.root().child(1);
  ASSERT_TRUE(second.has_value());
  core::NodeTable table;
  ASSERT_TRUE(table.build(second->raw()));
  for (const core::NodeTable* t : std::vector<const core::NodeTable*>{nullptr, &table}) {
    auto below = extract_raw_with(*ex, *second, swallows, t);
    ASSERT_TRUE(below.ok());
    ASSERT_EQ(below->size(), 1u);
    EXPECT_EQ((*below)[0].first.entry.name.view(), "h");
    EXPECT_TRUE(swallows.empty());
  }
}

TEST(OutlineWalk, LiftedItemsNamedByTokensAreDroppedAndNotCounted) {
  auto rules = [](const std::string& stmt_name) {
    return compile_yaml(R"(id: fn
language: C
role: item
symbolType: function
rule:
  kind: function_definition
  has:
    field: declarator
    has: {field: declarator, pattern: $NAME}
name: $NAME
swallowRecovery: true
---
id: stmt
language: C
role: item
symbolType: variable
rule: {kind: expression_statement}
name: )" + stmt_name + "\n");
  };
  // The call after the swallowed function stands at top-level shape in the
  // lifted region: its item is reported and counted, unless it is named by
  // a keyword of the grammar.
  std::string src = "int a(void) {\n  int x = 1;\n\nint b(void) { return 2; }\nfoo();\n";
  auto named = rules("call");
  ASSERT_TRUE(named);
  std::string out = outline_of(*named, parse(src, SupportLang::C));
  EXPECT_NE(out.find("item variable \"call\""), std::string::npos) << out;
  EXPECT_NE(out.find("swallow start=0 lifted=2\n"), std::string::npos) << out;
  auto keyword = rules("return");
  ASSERT_TRUE(keyword);
  out = outline_of(*keyword, parse(src, SupportLang::C));
  EXPECT_EQ(out.find("\"return\""), std::string::npos) << out;
  EXPECT_NE(out.find("item function \"b\""), std::string::npos) << out;
  EXPECT_NE(out.find("swallow start=0 lifted=1\n"), std::string::npos) << out;
}

TEST(OutlineWalk, KeywordNamedSwallowCandidateIsRefused) {
  // Every candidate is named by a keyword of the grammar, so nothing is
  // taken as swallowed and the broken function stays whole.
  auto ex = compile_yaml(R"(id: fn
language: C
role: item
symbolType: function
rule: {kind: function_definition}
name: return
swallowRecovery: true
)");
  ASSERT_TRUE(ex);
  std::string src = "int a(void) {\n  int x = 1;\n\nint b(void) { return 2; }\nint c(void) { return 3; }\n";
  EXPECT_EQ(outline_of(*ex, parse(src, SupportLang::C)),
            "item function \"return\" sig=\"int a(void) {\" kind=function_definition bytes=0..79 at=0:0-4:25 "
            "exported\n");
}

}  // namespace
}  // namespace pelnar::outline
