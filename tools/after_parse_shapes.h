// Generated valid files whose parse is quick but whose later work (outline,
// members, references, imports, the product and the link) could grow faster
// than the file: one aggregate of many members, many definitions of one
// name, long import and include lists, many parameters, long doc comments;
// and named scopes nested thousands deep, one level a line (or all on one
// line), each with a small method that calls another. Each shape builds a
// text of about the asked size from a head, a repeated unit and a tail;
// every '@' in the unit becomes the repetition's number, so members and
// imports get distinct names. A nesting shape also has a closing unit,
// repeated as often as the unit after all of them, and a '^' in its unit
// becomes the level's indentation (a space a level). Shared by the hang
// sweep test and bench/parse_scaling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::after_parse {

// Rows of the table below fill these fields by position, and since each is a string_view, swapping
// two of them would still compile and quietly build wrong texts. The views own nothing: the table
// points them at string literals, which live as long as the program, while a Shape made from a
// temporary string would dangle.
struct Shape {
  // One language has many shapes and one shape name recurs under many languages, "imports" for
  // example, so a shape is identified by language and name together.
  std::string_view language;   // display name, as the language registry names it
  // Written without the dot. It can't be derived from the language name: Hcl goes with "tf", Make
  // with "mk" and ObjectiveC with "m".
  std::string_view extension;  // file extension giving that language
  // Says in words what is repeated or nested; text() does not use it.
  std::string_view name;
  // Copied as it stands, with no substitution, so the '@' of "@interface" in the Objective-C shape
  // stays an '@'. It holds what must come once before the units, such as "<?php" or an opening
  // brace that the tail closes, and is empty where the units can stand alone.
  std::string_view head;
  // Must be valid after the head and after another copy of itself, whatever the count. Where a
  // shape is about one repeated name, the number goes elsewhere or is left out: the C++ overloads
  // become f(T0 x), f(T1 x) and so on.
  std::string_view unit;  // '@' stands for the repetition's number, '^' for its indentation
  // Also copied without substitution. Where units end in a separator, the tail brings the last
  // element that the grammar needs after it, such as "int z)" for parameters or "z INT" for SQL
  // columns. Tails that mention a0 depend on the numbering starting at zero.
  std::string_view tail;
  // Because of the default, flat shapes can leave it out and give six strings. The nested Python
  // classes pass it empty on purpose, since there the indentation alone ends a scope. It is
  // repeated without substitution, so it can't hold a level's number.
  std::string_view close = {};  // a nesting shape's closing unit; empty for the others

  // The text: head, the unit repeated until the text holds about `size`
  // bytes (at least once), the closing unit as often, tail.
  std::string text(size_t size) const {
    // For the C++ struct of many fields and a size of 40, the head is 11 bytes, each unit 10 and
    // the tail 3. The totals after one, two and three units are 24, 34 and 44, so the loop stops
    // at three fields, a0 to a2, and the text is 44 bytes long.
    std::string out(head);
    // The result passes the asked size by less than one expanded unit and one closing unit, so
    // this spare room usually avoids a reallocation. It is only a hint: long numbers or deep
    // indentation can make a unit larger than reckoned here, and the string then simply grows.
    out.reserve(size + 2 * unit.size() + tail.size());
    // Counts the units written so far, which is also the number the next one gets and, in a
    // nesting shape, the count of scopes still open.
    size_t n = 0;
    // The body runs before the size is tested, so even a size of 0 gives one unit and a0 exists
    // for the tails that use it. The test adds the closings and the tail still to come. For nested
    // C++ namespaces and a size of 100, units of 34 bytes with closings of 2 give 36, 72 and 108,
    // so it stops at three levels with room for all three closings counted.
    do {
      // Taken before n is incremented, so the outermost level is 0 and gets no indentation, and
      // the level equals the number put in for '@' in the same unit.
      const size_t level = n;
      // Numbers start at 0. The increment happens here, before the loop's test, so that the test
      // and the closing loop both see the count including the unit being written.
      const std::string num = std::to_string(n++);
      // Goes character by character because one unit may hold several placeholders, and they share
      // one number: repetition 12 of the Python from-imports reads "from pkg.m12 import n12".
      for (char c : unit) {
        if (c == '@') {
          // Numbers get longer as the count grows, so units are not of equal length: a10 takes a
          // byte more than a9. That is why the loop measures the text it has built and does not
          // divide the size by the unit's length.
          out += num;
        } else if (c == '^') {
          // One space a level is enough for Python: a method sits one space deeper than its class,
          // which is the column of the next level's class, so that class ends the method's body
          // and becomes a member of the class above. With three '^' in the unit, n levels hold
          // about 1.5 n squared spaces, so the depth grows with the square root of the size and
          // not in step with it.
          out.append(level, ' ');
        } else {
          // Newlines are copied like any other character, so the unit alone decides whether levels
          // fall on separate lines or on one.
          out += c;
        }
      }
    } while (out.size() + n * close.size() + tail.size() < size);
    // One closing for each unit, so the scopes balance. The closings are identical, so their order
    // doesn't matter, and for a flat shape the loop adds nothing.
    for (size_t i = 0; i < n; ++i) out += close;
    // Comes after the closings because it ends what the head opened: in the nested Dart functions
    // the head opens main and the tail's brace closes it.
    out += tail;
    return out;
  }
};

// The table is built on the first call, which C++ makes safe between threads, and is the same
// object in each source file that includes the header. The reference stays valid for the rest of
// the program. Flat shapes come first, grouped by language family, and the nesting shapes with
// their seventh string follow. A new row has to give a valid file for a single unit as well as for
// thousands, and needs a language and name pair not yet taken.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      // C and C++
      {"Cpp", "cpp", "struct of many fields", "struct S {\n", "  int a@;\n", "};\n"},
      {"Cpp", "cpp", "class of declarations", "class C {\n public:\n", "  void f@(int x);\n", "};\n"},
      {"Cpp", "cpp", "class of inline methods", "class C {\n public:\n", "  int f@(int x) { return x + @; }\n",
       "};\n"},
      {"Cpp", "cpp", "overloads of one method", "class C {\n public:\n", "  int f(T@ x) { return g(x); }\n",
       "};\n"},
      {"Cpp", "cpp", "functions of one name", "", "int f(T@ x) { return g(x); }\n", ""},
      {"Cpp", "cpp", "includes", "", "#include \"dir/h@.h\"\n", "int main() { return 0; }\n"},
      {"Cpp", "cpp", "many parameters", "int f(", "int a@, ", "int z) { return a0 + z; }\n"},
      {"Cpp", "cpp", "long doc comment", "/**\n", " * line of the comment @\n", " */\nint f() { return 0; }\n"},
      {"Cpp", "cpp", "enum of many values", "enum E {\n", "  V@,\n", "};\n"},
      {"Cpp", "cpp", "class of nested structs", "class C {\n public:\n", "  struct N@ { int q; };\n", "};\n"},
      {"Cpp", "cpp", "namespace of classes", "namespace n {\n", "class K@ {\n public:\n  int q;\n};\n", "}\n"},
      {"C", "c", "struct of many fields", "struct S {\n", "  int a@;\n", "};\n"},
      {"C", "c", "functions of one name", "", "int f(int x) { return g(x); }\n", ""},
      {"C", "c", "includes", "", "#include \"dir/h@.h\"\n", "int main(void) { return 0; }\n"},
      {"C", "c", "many parameters", "int f(", "int a@, ", "int z) { return a0 + z; }\n"},
      {"C", "c", "long doc comment", "/**\n", " * line of the comment @\n", " */\nint f(void) { return 0; }\n"},
      {"ObjectiveC", "m", "imports", "", "#import \"H@.h\"\n", "int main(void) { return 0; }\n"},
      {"ObjectiveC", "m", "interface of many methods", "@interface C : NSObject\n", "- (void)m@;\n", "@end\n"},
      // Python
      {"Python", "py", "imports", "", "import m@\n", "def f():\n    return 0\n"},
      {"Python", "py", "from-imports", "", "from pkg.m@ import n@\n", "def f():\n    return 0\n"},
      {"Python", "py", "class of many fields", "class S:\n", "    a@ = 0\n", ""},
      {"Python", "py", "class of many methods", "class S:\n", "    def f@(self, x):\n        return x\n", ""},
      {"Python", "py", "functions of one name", "", "def f(x):\n    return g(x)\n", ""},
      {"Python", "py", "many parameters", "def f(", "a@, ", "z):\n    return a0 + z\n"},
      {"Python", "py", "long docstring", "def f():\n    \"\"\"\n", "    line of the docstring @\n",
       "    \"\"\"\n    return 0\n"},
      // JavaScript and TypeScript
      {"JavaScript", "js", "imports", "", "import x@ from \"./m@\";\n", "export function f() { return 0; }\n"},
      {"JavaScript", "js", "requires", "", "const x@ = require(\"./m@\");\n", "function f() { return 0; }\n"},
      {"JavaScript", "js", "class of many methods", "class C {\n", "  f@(x) { return x; }\n", "}\n"},
      {"JavaScript", "js", "object of many members", "const o = {\n", "  a@: 0,\n", "};\n"},
      {"JavaScript", "js", "functions of one name", "", "function f(x) { return g(x); }\n", ""},
      {"JavaScript", "js", "many parameters", "function f(", "a@, ", "z) { return a0 + z; }\n"},
      {"JavaScript", "js", "long doc comment", "/**\n", " * line of the comment @\n",
       " */\nfunction f() { return 0; }\n"},
      {"TypeScript", "ts", "imports", "", "import { x@ } from \"./m@\";\n", "export function f() { return 0; }\n"},
      {"TypeScript", "ts", "interface of many members", "interface S {\n", "  a@: number;\n", "}\n"},
      {"TypeScript", "ts", "overloads of one method", "class C {\n", "  f(x: T@): void;\n",
       "  f(x: any) { return x; }\n}\n"},
      {"TypeScript", "ts", "many parameters", "function f(", "a@: number, ", "z: number) { return a0 + z; }\n"},
      {"Tsx", "tsx", "imports", "", "import { x@ } from \"./m@\";\n", "export function f() { return 0; }\n"},
      // JVM and .NET
      {"Java", "java", "imports", "package p;\n", "import q.r.C@;\n", "class A { int f() { return 0; } }\n"},
      {"Java", "java", "class of many fields", "class S {\n", "  int a@;\n", "}\n"},
      {"Java", "java", "overloads of one method", "class C {\n", "  int f(T@ x) { return g(x); }\n", "}\n"},
      {"Java", "java", "many parameters", "class C {\n  int f(", "int a@, ", "int z) { return a0 + z; }\n}\n"},
      {"Java", "java", "long doc comment", "class C {\n  /**\n", "   * line of the comment @\n",
       "   */\n  int f() { return 0; }\n}\n"},
      {"Kotlin", "kt", "imports", "package p\n", "import q.r.C@\n", "fun f() = 0\n"},
      {"Kotlin", "kt", "class of many members", "class S {\n", "  val a@ = 0\n", "}\n"},
      {"Kotlin", "kt", "functions of one name", "", "fun f(x: T@) = g(x)\n", ""},
      {"Scala", "scala", "imports", "package p\n", "import q.r.C@\n", "object O { def f = 0 }\n"},
      {"Scala", "scala", "class of many members", "class S {\n", "  val a@ = 0\n", "}\n"},
      {"CSharp", "cs", "usings", "", "using N@;\n", "class A { int F() { return 0; } }\n"},
      {"CSharp", "cs", "class of many fields", "class S {\n", "  int a@;\n", "}\n"},
      {"CSharp", "cs", "overloads of one method", "class C {\n", "  int F(T@ x) { return G(x); }\n", "}\n"},
      // Systems
      {"Go", "go", "imports", "package p\nimport (\n", "\tm@ \"example.com/m@\"\n", ")\nfunc f() int { return 0 }\n"},
      {"Go", "go", "struct of many fields", "package p\ntype S struct {\n", "\tA@ int\n", "}\n"},
      {"Go", "go", "methods of one type", "package p\ntype S struct{}\n", "func (s S) F@(x int) int { return x }\n",
       ""},
      {"Go", "go", "many parameters", "package p\nfunc f(", "a@ int, ", "z int) int { return a0 + z }\n"},
      {"Rust", "rs", "uses", "", "use a::b@::C@;\n", "fn f() -> i32 { 0 }\n"},
      {"Rust", "rs", "struct of many fields", "struct S {\n", "    a@: i32,\n", "}\n"},
      {"Rust", "rs", "impl of many methods", "struct S;\nimpl S {\n", "    fn f@(&self, x: i32) -> i32 { x }\n",
       "}\n"},
      {"Rust", "rs", "long doc comment", "", "/// line of the comment @\n", "fn f() -> i32 { 0 }\n"},
      {"Zig", "zig", "imports", "", "const m@ = @import(\"m@.zig\");\n", "fn f() i32 { return 0; }\n"},
      {"Zig", "zig", "struct of many fields", "const S = struct {\n", "    a@: i32,\n", "};\n"},
      {"Swift", "swift", "imports", "", "import M@\n", "func f() -> Int { return 0 }\n"},
      {"Swift", "swift", "struct of many fields", "struct S {\n", "  var a@: Int = 0\n", "}\n"},
      {"Dart", "dart", "imports", "", "import 'm@.dart';\n", "int f() => 0;\n"},
      {"Dart", "dart", "class of many fields", "class S {\n", "  int a@ = 0;\n", "}\n"},
      // Scripting and the rest
      {"Ruby", "rb", "requires", "", "require \"m@\"\n", "def f\n  0\nend\n"},
      {"Ruby", "rb", "class of many methods", "class S\n", "  def f@(x)\n    x\n  end\n", "end\n"},
      {"Php", "php", "uses", "<?php\n", "use A\\B\\C@;\n", "function f() { return 0; }\n"},
      {"Php", "php", "class of many methods", "<?php\nclass S {\n", "  function f@($x) { return $x; }\n", "}\n"},
      {"Lua", "lua", "requires", "", "local m@ = require(\"m@\")\n", "function f() return 0 end\n"},
      {"Lua", "lua", "table of many members", "local t = {\n", "  a@ = 0,\n", "}\n"},
      {"Perl", "pl", "uses", "", "use M@;\n", "sub f { return 0; }\n"},
      {"Elixir", "ex", "aliases", "defmodule M do\n", "  alias A.B@\n", "  def f, do: 0\nend\n"},
      {"Erlang", "erl", "exports", "-module(m).\n", "-export([f@/0]).\n", "f() -> 0.\n"},
      {"Erlang", "erl", "many functions", "-module(m).\n", "f@(X) -> X.\n", ""},
      {"Haskell", "hs", "imports", "module M where\n", "import A.B@\n", "f :: Int\nf = 0\n"},
      {"OCaml", "ml", "opens", "", "open M@\n", "let f () = 0\n"},
      {"Julia", "jl", "usings", "", "using M@\n", "f() = 0\n"},
      {"R", "r", "libraries", "", "library(m@)\n", "f <- function() 0\n"},
      {"Bash", "sh", "sources", "", "source ./m@.sh\n", "f() { return 0; }\n"},
      {"PowerShell", "ps1", "imports", "", "Import-Module M@\n", "function F { return 0 }\n"},
      {"Solidity", "sol", "imports", "pragma solidity ^0.8.0;\n", "import \"./m@.sol\";\n",
       "contract C { function f() public {} }\n"},
      {"Solidity", "sol", "contract of many fields", "contract C {\n", "  uint a@;\n", "}\n"},
      {"Proto", "proto", "message of many fields", "syntax = \"proto3\";\nmessage M {\n", "  int32 a@ = @;\n",
       "}\n"},
      {"GraphQL", "graphql", "type of many fields", "type T {\n", "  a@: Int\n", "}\n"},
      {"Sql", "sql", "table of many columns", "CREATE TABLE t (\n", "  a@ INT,\n", "  z INT\n);\n"},
      {"Nix", "nix", "set of many attributes", "{\n", "  a@ = 0;\n", "}\n"},
      {"Hcl", "tf", "block of many attributes", "resource \"a\" \"b\" {\n", "  a@ = 0\n", "}\n"},
      {"Hcl", "tf", "many labeled blocks", "", "resource \"a\" \"b@\" {\n  x = 1\n}\n", ""},
      {"Json", "json", "object of many members", "{\n", "  \"a@\": 0,\n", "  \"z\": 0\n}\n"},
      {"Yaml", "yaml", "mapping of many keys", "", "a@: 0\n", ""},
      {"Toml", "toml", "table of many keys", "[t]\n", "a@ = 0\n", ""},
      {"Css", "css", "many rules", "", ".c@ { color: red; }\n", ""},
      {"Markdown", "md", "many headings", "", "# Heading @\n\ntext\n\n", ""},
      {"Html", "html", "many elements", "<html><body>\n", "<div id=\"d@\">text</div>\n", "</body></html>\n"},
      {"Xml", "xml", "many elements", "<root>\n", "  <e a=\"@\">text</e>\n", "</root>\n"},
      {"Vue", "vue", "imports", "<script>\n", "import x@ from \"./m@\";\n", "export default {};\n</script>\n"},
      {"Svelte", "svelte", "imports", "<script>\n", "import x@ from \"./m@\";\n", "</script>\n<p>a</p>\n"},
      {"CMake", "cmake", "includes", "project(p)\n", "include(m@)\n", ""},
      {"Make", "mk", "many rules", "", "t@: d@\n\techo @\n", ""},
      {"Dockerfile", "dockerfile", "many instructions", "FROM a\n", "RUN echo @\n", ""},
      // Named scopes nested thousands deep, each level a line holding a
      // method (or function) that calls another.
      {"Cpp", "cpp", "nested namespaces", "", "namespace n@ {\nvoid f@() { g(); }\n", "", "}\n"},
      {"Cpp", "cpp", "nested structs", "", "struct S@ {\nvoid f@() { g(); }\n", "", "};\n"},
      {"Cpp", "cpp", "nested namespaces on one line", "", "namespace n@ { void f@() { g(); } ", "\n", "} "},
      {"C", "c", "nested structs", "", "struct S@ {\nint a@;\n", "", "};\n"},
      {"CSharp", "cs", "nested namespaces", "", "namespace N@ {\nclass C@ { void M@() { G(); } }\n", "", "}\n"},
      {"CSharp", "cs", "nested classes", "", "class C@ {\nvoid M@() { G(); }\n", "", "}\n"},
      {"Java", "java", "nested classes", "", "class C@ {\nvoid m@() { g(); }\n", "", "}\n"},
      {"Java", "java", "nested classes on one line", "", "class C@ { void m@() { g(); } ", "\n", "} "},
      {"Kotlin", "kt", "nested classes", "", "class C@ {\nfun m@() { g() }\n", "", "}\n"},
      {"Kotlin", "kt", "nested objects", "", "object O@ {\nfun m@() { g() }\n", "", "}\n"},
      {"Scala", "scala", "nested objects", "", "object O@ {\ndef m@() = g()\n", "", "}\n"},
      {"TypeScript", "ts", "nested namespaces", "", "namespace N@ {\nexport function f@() { return g(); }\n", "",
       "}\n"},
      {"JavaScript", "js", "nested functions", "", "function f@() {\ng();\n", "", "}\n"},
      {"Python", "py", "nested classes", "", "^class C@:\n^ def m@(self):\n^  g()\n", "", ""},
      {"Ruby", "rb", "nested modules", "", "module M@\ndef m@\ng\nend\n", "", "end\n"},
      {"Ruby", "rb", "nested classes", "", "class C@\ndef m@\ng\nend\n", "", "end\n"},
      {"Php", "php", "nested functions", "<?php\n", "function f@() {\ng();\n", "", "}\n"},
      {"Rust", "rs", "nested modules", "", "mod m@ {\nfn f@() { g(); }\n", "", "}\n"},
      {"Swift", "swift", "nested structs", "", "struct S@ {\nfunc m@() { g() }\n", "", "}\n"},
      {"Dart", "dart", "nested functions", "void main() {\n", "void f@() {\ng();\n", "}\n", "}\n"},
      {"Go", "go", "nested function literals", "package p\nfunc f() {\n", "f@ := func() {\ng()\n", "}\n",
       "}\n"},
      {"Zig", "zig", "nested structs", "", "const S@ = struct {\nfn f@() void { g(); }\n", "", "};\n"},
      {"Swift", "swift", "nested classes", "", "class C@ {\nfunc m@() { g() }\n", "", "}\n"},
      {"Elixir", "ex", "nested modules", "", "defmodule M@ do\ndef f@, do: g()\n", "", "end\n"},
      {"Lua", "lua", "nested functions", "", "function f@()\ng()\n", "", "end\n"},
      {"OCaml", "ml", "nested modules", "", "module M@ = struct\nlet f@ () = g ()\n", "", "end\n"},
      {"Julia", "jl", "nested modules", "", "module M@\nf@() = g()\n", "", "end\n"},
      {"Perl", "pl", "nested packages", "", "package P@ {\nsub f@ { g(); }\n", "", "}\n"},
      {"PowerShell", "ps1", "nested functions", "", "function F@ {\nG\n", "", "}\n"},
      {"Bash", "sh", "nested functions", "", "f@() {\ng\n", "", "}\n"},
      {"Proto", "proto", "nested messages", "syntax = \"proto3\";\n", "message M@ {\nint32 a@ = 1;\n", "", "}\n"},
      {"Json", "json", "nested objects", "", "{\"a@\": [\n", "", "]}\n"},
  };
  return all;
}

}  // namespace pelnar::after_parse
