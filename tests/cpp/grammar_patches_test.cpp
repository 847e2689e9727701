// Patched grammar scanners (deps/patches/grammar-*.patch) against the
// pristine ones, compiled side by side under other symbol names
// (pelnar_pristine_grammars):
//   - every grammar fixture, the crash sweep's hostile texts, edited copies
//     of the fixtures and the pathological shapes the patches mend parse to
//     identical trees, fresh and incrementally after an edit;
//   - the mended shapes cost work linear in their size: the characters the
//     lexer reads (counted through an input that hands out one byte per
//     read) grow about 2x per doubling, where the pristine scanners grow
//     about 4x.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hostile_inputs.h"
#include "language/grammar_digest.h"
#include "language/support_lang.h"

extern "C" {
typedef struct {
  unsigned value;
  const TSLanguage* (*grammar)(void);
} PelnarPristineGrammar;
extern const PelnarPristineGrammar pelnar_pristine_grammars[];
const char* pelnar_grammar_patch_id(unsigned value);
}

namespace pelnar::language {
namespace {

struct ParserDel {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDel {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDel>;
using TreePtr = std::unique_ptr<TSTree, TreeDel>;

struct Named {
  std::string what;
  std::string text;
};

std::vector<std::pair<SupportLang, const TSLanguage*>> patched_languages() {
  std::vector<std::pair<SupportLang, const TSLanguage*>> out;
  for (const PelnarPristineGrammar* g = pelnar_pristine_grammars; g->grammar; ++g)
    out.emplace_back(static_cast<SupportLang>(g->value), g->grammar());
  return out;
}

const TSLanguage* pristine_grammar(SupportLang lang) {
  for (const PelnarPristineGrammar* g = pelnar_pristine_grammars; g->grammar; ++g)
    if (static_cast<SupportLang>(g->value) == lang) return g->grammar();
  return nullptr;
}

TreePtr parse(const TSLanguage* lang, std::string_view text, const TSTree* old = nullptr) {
  ParserPtr p(ts_parser_new());
  EXPECT_TRUE(ts_parser_set_language(p.get(), lang));
  return TreePtr(ts_parser_parse_string(p.get(), old, text.data(), static_cast<uint32_t>(text.size())));
}

// Every node, with its kind, field, flags, byte range and points, one line
// each in document order.
std::string dump(const TSTree* tree) {
  std::ostringstream out;
  TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree));
  unsigned depth = 0;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    const char* field = ts_tree_cursor_current_field_name(&c);
    TSPoint s = ts_node_start_point(n), e = ts_node_end_point(n);
    out << depth << ' ' << ts_node_grammar_type(n) << '/' << ts_node_type(n) << ' ' << (field ? field : "-")
        << (ts_node_is_named(n) ? " named" : "") << (ts_node_is_missing(n) ? " missing" : "")
        << (ts_node_is_extra(n) ? " extra" : "") << (ts_node_has_error(n) ? " error" : "") << ' '
        << ts_node_start_byte(n) << '-' << ts_node_end_byte(n) << ' ' << s.row << ':' << s.column << '-' << e.row
        << ':' << e.column << ' ' << ts_node_parse_state(n) << '\n';
    if (ts_tree_cursor_goto_first_child(&c)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return out.str();
      }
      --depth;
    }
  }
}

// The first differing line of two dumps, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, r;
  for (size_t line = 1;; ++line) {
    bool more_l = static_cast<bool>(std::getline(x, l));
    bool more_r = static_cast<bool>(std::getline(y, r));
    if (!more_l && !more_r) return "no difference";
    if (!more_l || !more_r || l != r)
      return "line " + std::to_string(line) + ": patched [" + l + "] pristine [" + r + "]";
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The grammar fixtures of a language: fixtures/languages/<Name>.txt and
// fixtures/outline/<Name>.<ext> (not the expected outlines).
std::vector<Named> fixtures(SupportLang lang) {
  std::vector<Named> out;
  const std::string name(display_name(lang));
  for (const char* sub : {"languages", "outline"}) {
    const std::string dir = std::string(PELNAR_TEST_FIXTURES) + "/" + sub;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string f = e->d_name;
      if (f.rfind(name + ".", 0) != 0 || f.ends_with(".outline")) continue;
      out.push_back({std::string(sub) + "/" + f, read_file(dir + "/" + f)});
    }
    closedir(d);
  }
  return out;
}

std::string repeat(std::string_view unit, size_t n) { return hostile::repeat(unit, n); }

// The shapes the patches mend, by language, at size n.
struct Shape {
  SupportLang lang;
  const char* what;
  std::function<std::string(size_t)> text;
};

const std::string kText98(98, 'x');

// A run of n comment lines between an expression and its continuation, in
// a C-like language.
std::string continued(std::string_view head, std::string_view comment_open, std::string_view comment_close,
                      std::string_view tail, size_t n) {
  std::string t(head);
  for (size_t i = 0; i < n; ++i) t += std::string(comment_open) + kText98 + std::string(comment_close) + "\n";
  return t + std::string(tail);
}

std::vector<Shape> mended_shapes() {
  std::vector<Shape> out = {
      {SupportLang::Python, "comment lines after a block",
       [](size_t n) { return "def f():\n    return 0\n" + repeat("# " + kText98 + "\n", n); }},
      {SupportLang::Python, "indented comment lines inside a block",
       [](size_t n) { return "class A:\n    def f(self):\n        pass\n" + repeat("    # " + kText98 + "\n", n) + "    x = 1\n"; }},
      {SupportLang::CMake, "blank lines", [](size_t n) { return repeat("\n", 40 * n); }},
      {SupportLang::CMake, "whitespace-only lines", [](size_t n) { return repeat("   \t  \n", 10 * n); }},
      {SupportLang::CMake, "CRLF lines", [](size_t n) { return "project(x)\r\n" + repeat("\r\n", 30 * n); }},
      {SupportLang::CMake, "blank lines inside an argument list",
       [](size_t n) { return "set(a\n" + repeat("\n", 40 * n) + "b)\n"; }},
      {SupportLang::Php, "line comments before a continued expression",
       [](size_t n) { return continued("<?php\n$x = $a\n", "// ", "", "+ $b;\n", n); }},
      // Error recovery reads these to their end from every token.
      {SupportLang::Svelte, "an unclosed comment",
       [](size_t n) { return "<div>\n<!--\n" + repeat("lorem ipsum dolor sit amet\n", n / 4); }},
      {SupportLang::Svelte, "text with stray '<'", [](size_t n) { return "<p>\n" + repeat("a < b\n", n); }},
      {SupportLang::Vue, "text with stray '<'", [](size_t n) { return "<template>\n<p>\n" + repeat("a < b\n", n); }},
  };
  for (SupportLang lang : {SupportLang::JavaScript, SupportLang::TypeScript, SupportLang::Tsx}) {
    out.push_back({lang, "line comments before a continued expression",
                   [](size_t n) { return continued("x = a\n", "// ", "", "+ b;\n", n); }});
    out.push_back({lang, "block comments before a continued expression",
                   [](size_t n) { return continued("x = a\n", "/* ", " */", "+ b;\n", n); }});
    out.push_back({lang, "a trailing comment, then comment lines, then a call",
                   [](size_t n) { return continued("x = a // t\n", "// ", "", "(b);\n", n); }});
  }
  return out;
}

// Shapes on which the patched scanners report their work (a tag stack
// restored before every call), without reading any less.
std::vector<Shape> counted_shapes() {
  return {
      {SupportLang::Html, "unclosed nested tags", [](size_t n) { return repeat("<div><span>", n) + "text"; }},
      {SupportLang::Html, "mismatched tags", [](size_t n) { return repeat("<div><p></div></p>\n", n); }},
      {SupportLang::Astro, "unclosed nested tags", [](size_t n) { return "---\n---\n" + repeat("<div><b>", n); }},
      {SupportLang::Xml, "mismatched nesting", [](size_t n) { return repeat("<a><b></a></b>\n", n); }},
      {SupportLang::Xml, "unclosed nesting", [](size_t n) { return "<r>" + repeat("<a x=\"1\">", n); }},
  };
}

// Edited copies of a text: deterministic insertions and deletions of
// characters the patched scanners look at.
std::vector<Named> edited(const Named& base, size_t copies) {
  static const char* const kBits[] = {"\n", "#", " ", "\t", "\\", "\r\n", "/", "*", "//", "/*", "*/", "<", ">",
                                      "<!--", "-->", "</", "(", ")", "{", "}", "\"", "'", "`", ":\n    "};
  std::vector<Named> out;
  std::mt19937 rng(0xed17);
  for (size_t k = 0; k < copies && !base.text.empty(); ++k) {
    std::string t = base.text;
    for (int e = 0, edits = 1 + rng() % 8; e < edits; ++e) {
      size_t at = rng() % (t.size() + 1);
      if (rng() % 2) {
        t.insert(at, kBits[rng() % std::size(kBits)]);
      } else {
        t.erase(at, 1 + rng() % 16);
      }
    }
    out.push_back({base.what + " edit #" + std::to_string(k), t});
  }
  return out;
}

std::vector<Named> corpus(SupportLang lang) {
  std::vector<Named> out = fixtures(lang);
  const size_t n_fixtures = out.size();
  for (size_t i = 0; i < n_fixtures; ++i) {
    std::vector<Named> more = edited(out[i], 25);
    out.insert(out.end(), more.begin(), more.end());
  }
  for (hostile::Hostile& h : hostile::hostile_inputs(lang)) out.push_back({"hostile: " + h.what, std::move(h.text)});
  std::vector<Shape> shapes = mended_shapes();
  for (Shape& s : counted_shapes()) shapes.push_back(std::move(s));
  for (const Shape& s : shapes) {
    if (s.lang != lang) continue;
    for (size_t n : {0, 1, 2, 3, 7, 20}) {
      Named shape{std::string("shape: ") + s.what + " n=" + std::to_string(n), s.text(n)};
      std::vector<Named> more = edited(shape, 10);
      out.push_back(std::move(shape));
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

TEST(GrammarPatchesTable, EveryPatchedGrammarIsComparedWithItsPristineScanner) {
  std::vector<SupportLang> langs;
  for (const auto& [lang, pristine] : patched_languages()) {
    langs.push_back(lang);
    ts_language_delete(pristine);
  }
  for (SupportLang want : {SupportLang::Python, SupportLang::CMake, SupportLang::JavaScript, SupportLang::TypeScript,
                           SupportLang::Tsx, SupportLang::Php, SupportLang::Svelte, SupportLang::Vue,
                           SupportLang::Html, SupportLang::Astro, SupportLang::Xml})
    EXPECT_NE(std::find(langs.begin(), langs.end(), want), langs.end()) << display_name(want);
}

TEST(GrammarPatchesTable, ThePatchIsPartOfTheGrammarDigest) {
  for (SupportLang lang : all()) {
    // Kotlin's and YAML's patches refuse input the pristine scanners crash
    // on, so they have no pristine grammar to compare with.
    const bool patched = pristine_grammar(lang) != nullptr || lang == SupportLang::Kotlin || lang == SupportLang::Yaml;
    const char* patch = pelnar_grammar_patch_id(static_cast<unsigned>(lang));
    EXPECT_EQ(patch != nullptr, patched) << display_name(lang);
    const TSLanguage* g = grammar(lang);
    auto plain = grammar_digest_of(g);
    ts_language_delete(g);
    ASSERT_TRUE(plain) << display_name(lang);
    // The tables alone do not tell a patched grammar: only the patch does.
    if (patched) {
      EXPECT_EQ(std::string(patch).size(), 64u) << display_name(lang);
      EXPECT_NE(grammar_digest(lang), *plain) << display_name(lang);
    } else {
      EXPECT_EQ(grammar_digest(lang), *plain) << display_name(lang);
    }
  }
}

class GrammarPatchesTrees : public ::testing::TestWithParam<SupportLang> {};

TEST_P(GrammarPatchesTrees, PatchedScannersGiveThePristineTrees) {
  const SupportLang lang = GetParam();
  {
    const TSLanguage* pristine = pristine_grammar(lang);
    ASSERT_NE(pristine, nullptr) << display_name(lang);
    const TSLanguage* patched = grammar(lang);
    size_t compared = 0, differing = 0;
    for (const Named& c : corpus(lang)) {
      TreePtr a = parse(patched, c.text);
      TreePtr b = parse(pristine, c.text);
      ASSERT_TRUE(a && b);
      std::string da = dump(a.get()), db = dump(b.get());
      ++compared;
      if (da != db && ++differing <= 5)
        ADD_FAILURE() << display_name(lang) << ": " << c.what << ": " << first_difference(da, db);
      // The same text reparsed after an edit in its middle, from each
      // grammar's own earlier tree: a scan that read less than it depends
      // on would let a stale token survive the edit.
      if (c.text.size() < 2 || c.text.size() > 20000) continue;
      const uint32_t at = static_cast<uint32_t>(c.text.size() / 2);
      std::string after = c.text;
      after.insert(at, "\n");
      TSPoint p{0, 0};
      for (uint32_t i = 0; i < at; ++i) p = c.text[i] == '\n' ? TSPoint{p.row + 1, 0} : TSPoint{p.row, p.column + 1};
      TSInputEdit edit{at, at, at + 1, p, p, {p.row + 1, 0}};
      ts_tree_edit(a.get(), &edit);
      ts_tree_edit(b.get(), &edit);
      TreePtr a2 = parse(patched, after, a.get());
      TreePtr b2 = parse(pristine, after, b.get());
      std::string da2 = dump(a2.get()), db2 = dump(b2.get());
      if (da2 != db2 && ++differing <= 5)
        ADD_FAILURE() << display_name(lang) << ": " << c.what << " (reparsed after an edit): "
                      << first_difference(da2, db2);
    }
    EXPECT_EQ(differing, 0u) << display_name(lang) << ": " << differing << " of " << compared << " differ";
    EXPECT_GT(compared, 500u) << display_name(lang);
    ts_language_delete(patched);
    ts_language_delete(pristine);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPatchedGrammar, GrammarPatchesTrees, ::testing::ValuesIn([] {
                           std::vector<SupportLang> langs;
                           for (const PelnarPristineGrammar* g = pelnar_pristine_grammars; g->grammar; ++g)
                             langs.push_back(static_cast<SupportLang>(g->value));
                           return langs;
                         }()),
                         [](const ::testing::TestParamInfo<SupportLang>& info) {
                           return std::string(display_name(info.param));
                         });

// Reads of an input that hands out one byte at a time: every character the
// lexer looks at, counted.
struct CountingInput {
  std::string_view text;
  uint64_t reads = 0;
  static const char* read(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
    auto* self = static_cast<CountingInput*>(payload);
    ++self->reads;
    if (byte >= self->text.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = 1;
    return self->text.data() + byte;
  }
};

uint64_t lexer_reads(const TSLanguage* lang, const std::string& text) {
  ParserPtr p(ts_parser_new());
  EXPECT_TRUE(ts_parser_set_language(p.get(), lang));
  CountingInput in{text};
  TSInput input{&in, &CountingInput::read, TSInputEncodingUTF8, nullptr};
  TreePtr tree(ts_parser_parse(p.get(), nullptr, input));
  EXPECT_TRUE(tree);
  return in.reads;
}

TEST(GrammarPatchesGrowth, MendedShapesReadLinearlyMoreAsTheyDouble) {
  constexpr size_t kN = 100;
  for (const Shape& s : mended_shapes()) {
    const TSLanguage* patched = grammar(s.lang);
    const TSLanguage* pristine = pristine_grammar(s.lang);
    ASSERT_NE(pristine, nullptr) << display_name(s.lang);
    uint64_t reads[3];
    for (int k = 0; k < 3; ++k) reads[k] = lexer_reads(patched, s.text(kN << k));
    // The pristine scanner only from n to 2n: its 4n costs 16 times its n.
    const uint64_t before[2] = {lexer_reads(pristine, s.text(kN)), lexer_reads(pristine, s.text(2 * kN))};
    const double ratio = static_cast<double>(reads[2]) / static_cast<double>(reads[0]);
    const double pristine_ratio = static_cast<double>(before[1]) / static_cast<double>(before[0]);
    std::printf("%s, %s: reads n %llu, 2n %llu, 4n %llu (x%.2f); pristine n to 2n x%.2f\n",
                std::string(display_name(s.lang)).c_str(), s.what, static_cast<unsigned long long>(reads[0]),
                static_cast<unsigned long long>(reads[1]), static_cast<unsigned long long>(reads[2]), ratio,
                pristine_ratio);
    // Linear: 4x from n to 4n (a little more for a fixed prefix). The
    // pristine scanner's quadratic shape is 4x from n to 2n; the test would
    // see it.
    EXPECT_LT(ratio, 4.5) << display_name(s.lang) << ": " << s.what;
    EXPECT_GT(pristine_ratio, 3.2) << display_name(s.lang) << ": " << s.what;
    ts_language_delete(patched);
    ts_language_delete(pristine);
  }
}

}  // namespace
}  // namespace pelnar::language
