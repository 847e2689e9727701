// Generated texts on which some grammar's parse grows faster than the text:
// long comment runs, blank lines, unclosed constructs, stray tags, deep
// nesting and garbage (a data file with a source extension, a file
// mid-edit). Each family builds a text of about the asked size from a head,
// a repeated unit and a tail. Shared by the hang sweep test and
// bench/parse_scaling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::pathological {

struct Family {
  std::string_view language;   // display name, as the language registry names it
  std::string_view extension;  // file extension giving that language
  std::string_view name;
  std::string_view head;
  std::string_view unit;
  std::string_view tail;

  // The text: head, the unit repeated until the text holds about `size`
  // bytes (at least once), tail.
  std::string text(size_t size) const {
    std::string out(head);
    out.reserve(size + unit.size() + tail.size());
    do {
      out += unit;
    } while (out.size() + tail.size() < size);
    out += tail;
    return out;
  }
};

inline const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"Python", "py", "comment run", "def f():\n    return 0\n",
       "# xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", ""},
      {"Python", "py", "indented comment run", "def f():\n    x = 1\n", "    # comment line in a body\n",
       "    return x\n"},
      {"CMake", "cmake", "blank lines", "project(p)\n", "\n", "add_library(a a.c)\n"},
      {"CMake", "cmake", "whitespace lines", "project(p)\n", "    \t \n", "add_library(a a.c)\n"},
      {"CMake", "cmake", "crlf lines", "project(p)\r\n", "\r\n", "add_library(a a.c)\r\n"},
      {"JavaScript", "js", "line comments before a continuation", "let x = a\n", "// comment line\n",
       ".b(c)\n"},
      {"JavaScript", "js", "block comments before a continuation", "let x = a\n", "/* comment */\n",
       "+ b\n"},
      {"TypeScript", "ts", "line comments before a continuation", "let x: number = a\n", "// comment line\n",
       ".b(c)\n"},
      {"Tsx", "tsx", "line comments before a continuation", "let x = a\n", "// comment line\n", ".b(c)\n"},
      {"Php", "php", "comments before a continuation", "<?php\n$x = $a\n", "// comment line\n",
       "->b();\n"},
      {"Html", "html", "long textarea", "<textarea>", "some text in the area\n", "</textarea>\n"},
      {"Html", "html", "textarea with a stray <", "<textarea>", "text < more\n", "</textarea>\n"},
      {"Html", "html", "text with a stray <", "<p>", "text < more text\n", "</p>\n"},
      {"Html", "html", "stray end tags", "<div>", "text </div> more\n", ""},
      {"Html", "html", "unclosed nested divs", "", "<div>", ""},
      {"Html", "html", "mismatched tags", "", "<div><span></div></span>\n", ""},
      {"Html", "html", "unclosed comment", "<p>a</p>\n<!--", " text inside a comment\n", ""},
      {"Vue", "vue", "text with a stray <", "<template>\n<p>", "text < more text\n", "</p>\n</template>\n"},
      {"Vue", "vue", "unclosed interpolation", "<template>\n<p>{{ ", "a + ", ""},
      {"Svelte", "svelte", "unclosed comment", "<p>a</p>\n<!--", " text inside a comment\n", ""},
      {"Svelte", "svelte", "stray end tags", "<div>", "text </div> more\n", ""},
      {"Astro", "astro", "stray end tags", "---\nconst a = 1\n---\n<div>", "text </div> more\n", ""},
      {"Kotlin", "kt", "annotation stack", "fun f() {\n", "@A ", "val x = 1\n}\n"},
      {"Kotlin", "kt", "annotations before a block's end", "fun f() {\n", "@A ", "\n}\n"},
      {"Ruby", "rb", "unbalanced brackets", "x = ", "foo(bar[ {", "\n"},
      {"Ruby", "rb", "garbage lines", "", "key value ] = [ ;\n", ""},
      {"Julia", "jl", "unbalanced brackets", "x = ", "f(a[ {", "\n"},
      {"Julia", "jl", "garbage lines", "", "foo bar { baz: ; qux ( ] \n", ""},
      {"Ini", "ini", "garbage", "[section]\n", "key value ] = [ ;\n", ""},
      {"Ini", "ini", "unclosed section", "", "[section\n", ""},
      {"Css", "css", "garbage", "", "foo bar { baz: ; qux ( ] ", ""},
      {"Css", "css", "pseudo-class chain", "a", ":hover", " { color: red }\n"},
      {"Json", "json", "garbage", "", "key value, [ 1 2 } ", ""},
      {"Json", "json", "unbalanced", "", "{\"a\": [1, ", ""},
      {"GraphQL", "graphql", "deep nesting", "query Q ", "{ a ", ""},
      {"Go", "go", "unbalanced brackets", "package p\nfunc f() {\n", "x := g(a[ {\n", ""},
      {"PowerShell", "ps1", "unbalanced brackets", "", "$x = @( { [ ", ""},
      {"R", "r", "deep nesting", "x <- ", "(", ""},
      {"Lua", "lua", "unbalanced brackets", "local x = ", "f({ [", ""},
      {"Nix", "nix", "select chain", "a", ".b", "\n"},
      {"Rust", "rs", "unclosed raw string", "fn f() { let s = r#\"", "text in the string\n", ""},
      {"Hcl", "hcl", "deep nesting", "a = ", "{ b = ", ""},
      {"Xml", "xml", "mismatched nesting", "", "<a><b></a></b>\n", ""},
      {"Xml", "xml", "unclosed nesting", "", "<a>", ""},
      {"Haskell", "hs", "deep let", "f = ", "let a = 1 in ", "a\n"},
  };
  return all;
}

// The family of `language` named `name`; null when there is none.
inline const Family* find(std::string_view language, std::string_view name) {
  for (const Family& f : families()) {
    if (f.language == language && f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace pelnar::pathological
