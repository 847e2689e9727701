/*
 * Checks how a replacement template is split and then filled from a match. `create_template` cuts
 * the text into literal fragments and variable slots, each slot keeping its indentation, and
 * `render_into` joins them again with the captured or transformed text. Values that span lines are
 * shifted from their indentation in the source to that of the slot, and the whole result follows
 * the line of the replaced node. The last test covers that shifting on its own.
 */
#include "core/replacer.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

using XK = MetaVarExtract::Kind;

TEST(Template, Splitting) {
  TemplateFix plain = create_template("no variables $a here $", U'$');
  EXPECT_TRUE(plain.is_textual());
  // Neither `$a` nor a trailing `$` is a variable, so the text remains one fragment without slots.
  EXPECT_EQ(plain.fragments(), std::vector<std::string>{"no variables $a here $"});

  TemplateFix t = create_template("$$$$A and $$B, $1 x$T", U'$', std::vector<std::string>{"T"});
  ASSERT_EQ(t.slots().size(), 4u);
  // Fragments surround the slots, so four slots need five fragments, the last one empty because
  // the template ends in a slot. In `$$$$A` the first `$` is literal and the other three form the
  // ellipsis.
  EXPECT_EQ(t.fragments(), (std::vector<std::string>{"$", " and ", ", ", " x", ""}));
  EXPECT_EQ(t.slots()[0].extract, (MetaVarExtract{XK::Multi, "A"}));
  EXPECT_EQ(t.slots()[1].extract, (MetaVarExtract{XK::Single, "B"}));
  EXPECT_EQ(t.slots()[2].extract, (MetaVarExtract{XK::Single, "1"}));
  EXPECT_EQ(t.slots()[3].extract, (MetaVarExtract{XK::Transformed, "T"}));

  TemplateFix indented = create_template("if x:\n    $BODY", U'$');
  // The four spaces between the line start and the slot.
  EXPECT_EQ(indented.slots()[0].indent, 4u);

  // A two-byte character followed by a non-name character stays literal.
  TemplateFix micro = create_template("\u00b5- \u00b5\u00b5\u00b5ARGS", U'\u00b5');
  EXPECT_EQ(micro.fragments(), (std::vector<std::string>{"\u00b5- ", ""}));
  EXPECT_EQ(micro.slots()[0].extract, (MetaVarExtract{XK::Multi, "ARGS"}));
}

class RenderTest : public ::testing::Test {
 protected:
  std::string render(const TemplateFix& t, const NodeMatch& m) {
    // Starts with old content so that a `render_into` which appended instead of replacing would be
    // caught.
    std::string out = "stale";
    t.render_into(m, out);
    return out;
  }
};

TEST_F(RenderTest, SlotsAndTransforms) {
  Root root = parse("foo(a, b); bar();", SupportLang::JavaScript);
  auto m = root.root().find(pattern("foo($$$ARGS)", SupportLang::JavaScript));
  ASSERT_TRUE(m);
  EXPECT_EQ(render(create_template("baz($$$ARGS)", U'$'), *m), "baz(a, b)");
  EXPECT_EQ(render(create_template("$$$$ARGS", U'$'), *m), "$a, b");
  // A variable without a binding renders as nothing and is not an error.
  EXPECT_EQ(render(create_template("[$UNBOUND]", U'$'), *m), "[]");

  auto empty = root.root().find(pattern("bar($$$ARGS)", SupportLang::JavaScript));
  ASSERT_TRUE(empty);
  EXPECT_EQ(render(create_template("x($$$ARGS)y", U'$'), *empty), "x()y");

  // A single slot named like a transform renders the transformed text; a
  // multi slot of that name still renders the capture.
  m->env.insert_transformation(MetaVariable::ellipsis(), intern_var("ARGS"), "T!");
  // This list, given when the template is created, is what turns `$ARGS` into a transformed slot.
  std::vector<std::string> transforms{"ARGS"};
  EXPECT_EQ(render(create_template("$ARGS|$$$ARGS", U'$', transforms), *m), "T!|a, b");
}

TEST_F(RenderTest, MultiLineValuesAreReindented) {
  // The call starts at column 8, and its later lines have 10 and 8 spaces.
  const std::string src =
      "function f() {\n"
      "        call(1,\n"
      "          2,\n"
      "        3);\n"
      "}\n";
  Root root = parse(src, SupportLang::JavaScript);
  Node call = *first_of_kind(root, "call_expression");
  Node program = root.root();
  MetaVarEnv env;
  ASSERT_TRUE(env.insert(intern_var("V"), call));
  NodeMatch top{program, std::move(env)};  // a node on a line without indentation
  // Later lines lose the source's 8 columns and gain the slot's 4, so the 10 spaces before `2,`
  // become 6. With a slot at 12 they become 14. The first line is not shifted, as the template
  // already placed it.
  EXPECT_EQ(render(create_template("    $V", U'$'), top), "    call(1,\n      2,\n    3)");
  EXPECT_EQ(render(create_template("            $V", U'$'), top),
            "            call(1,\n              2,\n            3)");
}

TEST_F(RenderTest, ReplacementFollowsTheIndentationOfTheReplacedNode) {
  Root root = parse("if (x) {\n    foo(a);\n}\n", SupportLang::JavaScript);
  auto m = root.root().find(pattern("foo($A)", SupportLang::JavaScript));
  ASSERT_TRUE(m);
  // `foo(a)` sits at column 4, so four spaces follow each newline of the template, the final one
  // included.
  EXPECT_EQ(render(create_template("bar($A);\nbaz();\n", U'$'), *m), "bar(a);\n    baz();\n    ");

  // Beyond byte 512 with no newline in the look-back: indentation 0.
  std::string far = "x = [" + std::string(600, ' ') + "foo(a)];\n";
  // `foo` starts at byte 605, after 5 bytes of `x = [` and 600 spaces, so a look-back of 512 bytes
  // ends before the line start.
  Root r2 = parse(far, SupportLang::JavaScript);
  auto m2 = r2.root().find(pattern("foo($A)", SupportLang::JavaScript));
  ASSERT_TRUE(m2);
  EXPECT_EQ(render(create_template("a\nb", U'$'), *m2), "a\nb");
}

TEST(IndentLines, Table) {
  struct Case {
    size_t target;
    std::string text;
    std::optional<size_t> source;
    std::string expected;
  };
  // The shift is target minus source. Going from 4 to 2 removes two spaces, but ` b` has just one
  // and is left alone. Going from 4 to 6 adds two to each line after the first, empty ones too.
  const std::vector<Case> cases = {
      {8, "single line", std::nullopt, "single line"},
      {4, "a\n    b", 4, "a\n    b"},
      {2, "a\n b\n    c", 4, "a\n b\n  c"},
      {0, "    a\n    b", 4, "a\nb"},
      {6, "a\n\nb\n", 4, "a\n  \n  b\n  "},
  };
  for (const auto& c : cases) {
    // The returned view may point into `scratch`, which therefore has to outlive `out`.
    std::string scratch;
    std::string_view out = indent_lines(c.target, c.text, c.source, scratch);
    EXPECT_EQ(out, c.expected);
    // Equal pointers prove that no copy was made when there is nothing to shift.
    if (!c.source || *c.source == c.target) EXPECT_EQ(out.data(), c.text.data());  // borrowed
  }
}

}  // namespace
}  // namespace pelnar::core
