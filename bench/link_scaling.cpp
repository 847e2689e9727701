// Build cost of two shapes that once grew with the square of their size,
// each at n and 4n, its CPU ratio printed beside the target (about 4 for
// 4x the size):
//  - one import clause naming N bindings, each called, in a language's
//    forms of a long list (an import list, a destructured require, a type
//    import, a parenthesised Python import, a Rust use tree, a Go import
//    group, and the per-name imports of Java, Kotlin, PHP and C#);
//  - a tree of A apps whose files share their names (`models.py`,
//    `views.py`, ... in every app, importing one another the way a Django
//    project does), beside the same tree with unique file names, and the
//    same shape in JavaScript, Go, Java, Rust and C, a tree of Python
//    and JavaScript apps that all define and call one name, and a tree of
//    Java packages that all hold a `Util`, each class calling the members
//    of another package's by `import static pK.Util.*`.
//  - one file of T types that all define `q` and call it through the
//    implicit receiver, `this` or `self`, in Python, Java, JavaScript,
//    TypeScript, C# and Ruby; and a module of T such types beside one
//    module-level `q`, reached through an import, a required module or
//    `self::`;
//  - a class whose header names B bases, its body calling each base's
//    method bare or through `this`/`self`, in Java, Python and TypeScript.
// Each tree is generated in a temporary folder and fully built in this
// process; CPU is user + system time of the build's threads, and the
// index's size is what the build wrote.
//
//   link_scaling [--clause N] [--apps A] [--types T] [--bases B] [SHAPE...]
//       (default N = 7,000, whose 4n is past the size at which the walk
//        stops reading node tables, A = 1,000 (6,000 files, 24,000 at
//        4n), T = 32,000 and B = 4,000; SHAPE picks shapes by a part of
//        their names)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/driver/build.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how the CPU cost of a full index build grows when a generated source tree becomes four
// times larger. The shape functions return lists of Shape records, each holding a label, the
// option that sizes it and a lambda that writes its tree; main joins the lists, filters them by
// label and hands each shape to build, which generates, builds, measures and deletes. The small
// size must run first, because the second row divides by its CPU time. CPU is read here for the
// whole process, so a reading has meaning only as the difference of two taken around the same
// work.
double cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Whole seconds and microseconds are summed apart, so no carry is needed: 1.7 s of user and 0.6
  // s of system time give 1 + 1,300,000 / 1e6 = 2.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void write_file(const fs::path& p, const std::string& text) {
  // An existing folder is not an error here, so the generators can write files in any order
  // without making folders first.
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the text has left
  // the stream before a build reads the tree. Binary mode keeps each newline as the single byte
  // the generator wrote.
  std::ofstream(p, std::ios::binary) << text;
}

// Writes a tree of the shape at size n under the folder.
using Generator = std::function<void(const fs::path&, size_t)>;

// Which option sizes a shape.
enum class SizedBy { Clause, Apps, Types, Bases };

struct Shape {
  // Serves both as the label of the printed row and as the text that the SHAPE arguments are
  // searched for in.
  std::string name;
  // Used as an index into the sizes array in main, so the enum's order and that array's order must
  // stay the same.
  SizedBy sized_by;
  Generator make;
};

// The separator goes only between names: n = 3 with ", " gives "a0, a1, a2", and n = 0 gives an
// empty string. The default prefix matches each_name, so an import list and the calls below it
// name the same functions.
std::string names_list(size_t n, std::string_view sep, std::string_view prefix = "a") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += sep;
    out += prefix;
    out += std::to_string(i);
  }
  return out;
}

// Joins line("a0"), line("a1") and so on with nothing in between, so each callback must supply its
// own newline. Callbacks that need another prefix take the bare number with substr(1), which works
// because the prefix here is one letter.
std::string each_name(size_t n, const std::function<std::string(const std::string&)>& line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line("a" + std::to_string(i));
  return out;
}

// ---- one long import clause ----------------------------------------------------

std::vector<Shape> clause_shapes() {
  // Each shape defines n functions in one file and has a main file that binds and calls all n, so
  // definitions, bindings and calls grow together. The generators need n to be at least 1, which
  // main checks; an empty Python function body, for one, would not parse.
  std::vector<Shape> out;
  // For n = 2 the main file reads `import {a0, a1} from './m';` followed by a run() that calls
  // a0() and a1(). The specifier has no extension, so it has to be matched to m.js.
  out.push_back({"clause: js import {a0, ...}", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.js", each_name(n, [](const std::string& a) { return "export function " + a + "() {}\n"; }));
                   write_file(d / "main.js", "import {" + names_list(n, ", ") + "} from './m';\nfunction run() {\n" +
                                                 each_name(n, [](const std::string& a) { return "  " + a + "();\n"; }) + "}\n");
                 }});
  // The functions are not exported where they are defined. They leave the module through one
  // object of n shorthand properties, so both files hold a list of n names.
  out.push_back({"clause: js const {a0, ...} = require()", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.js", each_name(n, [](const std::string& a) { return "function " + a + "() {}\n"; }) +
                                              "module.exports = {" + names_list(n, ", ") + "};\n");
                   write_file(d / "main.js", "const {" + names_list(n, ", ") + "} = require('./m');\nfunction run() {\n" +
                                                 each_name(n, [](const std::string& a) { return "  " + a + "();\n"; }) + "}\n");
                 }});
  // The text matches the JavaScript import shape except for the word `type` and the file
  // extension, which makes the two rows comparable.
  out.push_back({"clause: ts import type {a0, ...}", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.ts", each_name(n, [](const std::string& a) { return "export function " + a + "() {}\n"; }));
                   write_file(d / "main.ts", "import type {" + names_list(n, ", ") + "} from './m';\nfunction run() {\n" +
                                                 each_name(n, [](const std::string& a) { return "  " + a + "();\n"; }) + "}\n");
                 }});
  // The whole parenthesised list stands on one line, so the clause grows in width and not in
  // lines.
  out.push_back({"clause: python from m import (a0, ...)", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.py", each_name(n, [](const std::string& a) { return "def " + a + "(): pass\n"; }));
                   write_file(d / "main.py", "from m import (" + names_list(n, ", ") + ")\ndef run():\n" +
                                                 each_name(n, [](const std::string& a) { return "    " + a + "()\n"; }));
                 }});
  out.push_back({"clause: rust use m::{a0, ...}", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   // The manifest marks the folder as a crate root, which is what gives the path
                   // `crate::m` its starting point.
                   write_file(d / "Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n");
                   write_file(d / "src/m.rs", each_name(n, [](const std::string& a) { return "pub fn " + a + "() {}\n"; }));
                   // `mod m;` has to be there for src/m.rs to be part of the crate; the use tree
                   // could not name crate::m without it.
                   write_file(d / "src/main.rs", "mod m;\nuse crate::m::{" + names_list(n, ", ") + "};\nfn run() {\n" +
                                                     each_name(n, [](const std::string& a) { return "    " + a + "();\n"; }) + "}\n");
                 }});
  // Here n aliases name one and the same package, in place of n names from one module. For a1 the
  // import is `p1 "ex.com/x/p"` and the call is `p1.F1()`, so each call has to be traced through
  // its own alias.
  out.push_back({"clause: go import ( ... )", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   // The module path is the prefix of the imports below: ex.com/x/p less ex.com/x
                   // leaves the folder p.
                   write_file(d / "go.mod", "module ex.com/x\n\ngo 1.20\n");
                   write_file(d / "p/p.go", "package p\n" + each_name(n, [](const std::string& a) {
                                              // Go exports only names that begin with a capital,
                                              // so a3 becomes F3.
                                              return "func F" + a.substr(1) + "() {}\n";
                                            }));
                   write_file(d / "main.go", "package main\nimport (\n" + each_name(n, [](const std::string& a) {
                                               return "  p" + a.substr(1) + " \"ex.com/x/p\"\n";
                                             }) + ")\nfunc run() {\n" +
                                                 each_name(n, [](const std::string& a) {
                                                   return "  p" + a.substr(1) + ".F" + a.substr(1) + "()\n";
                                                 }) + "}\n");
                 }});
  // Java has no list form for static imports, so the clause is n separate statements, one per
  // method of the single class U.
  out.push_back({"clause: java import static p.U.a0; ...", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "p/U.java", "package p;\npublic class U {\n" + each_name(n, [](const std::string& a) {
                                                return "  public static void " + a + "() {}\n";
                                              }) + "}\n");
                   write_file(d / "Main.java", "import p.U;\n" + each_name(n, [](const std::string& a) {
                                                 return "import static p.U." + a + ";\n";
                                               }) + "class Main { void run() {\n" +
                                                   each_name(n, [](const std::string& a) { return "  " + a + "();\n"; }) + "} }\n");
                 }});
  // The two files declare different packages, m and x, so the bare calls depend on the imports;
  // within one package they would resolve without any.
  out.push_back({"clause: kotlin import m.a0 ...", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.kt", "package m\n" + each_name(n, [](const std::string& a) { return "fun " + a + "() {}\n"; }));
                   write_file(d / "main.kt", "package x\n" + each_name(n, [](const std::string& a) { return "import m." + a + "\n"; }) +
                                                 "fun run() {\n" + each_name(n, [](const std::string& a) { return "  " + a + "()\n"; }) +
                                                 "}\n");
                 }});
  // The doubled backslash is one backslash in the written file, giving `use function M\{a0, a1};`.
  // The main file declares no namespace, so a bare a0() reaches M only through this clause.
  out.push_back({"clause: php use function M\\{a0, ...}", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "m.php", "<?php\nnamespace M;\n" +
                                               each_name(n, [](const std::string& a) { return "function " + a + "() {}\n"; }));
                   write_file(d / "main.php", "<?php\nuse function M\\{" + names_list(n, ", ") + "};\nfunction run() {\n" +
                                                  each_name(n, [](const std::string& a) { return "  " + a + "();\n"; }) + "}\n");
                 }});
  // As in the Go shape, n aliases stand for one target. Alias A3 is paired with method a3, so the
  // call is `A3.a3()` and both the alias and the member have to be found.
  out.push_back({"clause: c# using A0 = M.U; ...", SizedBy::Clause, [](const fs::path& d, size_t n) {
                   write_file(d / "M.cs", "namespace M { public static class U {\n" + each_name(n, [](const std::string& a) {
                                            return "  public static void " + a + "() {}\n";
                                          }) + "} }\n");
                   write_file(d / "Main.cs", each_name(n, [](const std::string& a) { return "using A" + a.substr(1) + " = M.U;\n"; }) +
                                                 "class Main { void Run() {\n" + each_name(n, [](const std::string& a) {
                                                   return "  A" + a.substr(1) + "." + a + "();\n";
                                                 }) + "} }\n");
                 }});
  return out;
}

// ---- thousands of files of one name --------------------------------------------

constexpr const char* kModules[] = {"models", "views", "urls", "admin", "forms", "tests"};
// Used as the modulus when a module picks its next one, so the list forms a ring: models leads to
// views, and tests leads back to models.
constexpr size_t kModuleCount = std::size(kModules);

// Changes only a leading ASCII lower-case letter: "models" becomes "Models", while an empty string
// or one that starts otherwise comes back as it was.
std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// App a's partner: the app whose modules it imports besides its own.
size_t partner(size_t a, size_t apps) { return (a * 7 + 3) % apps; }

// The flag changes file names and the imports that mention them, nothing else. Functions such as
// models_main and helper keep their shared names in both trees, so a gap between the two rows
// comes from the file names alone.
void python_apps(const fs::path& d, size_t apps, bool unique) {
  // For app 3 this gives "models_3" when names are unique and "models" when not. The app number is
  // a parameter because imports of the partner's files need the partner's number.
  auto file = [unique](size_t a, const std::string& m) { return unique ? m + "_" + std::to_string(a) : m; };
  for (size_t a = 0; a < apps; ++a) {
    // With 1,000 apps, app0 imports from app3, app1 from app10 and app999 from app996. As 7 and
    // 1,000 share no factor, each app is the partner of exactly one other, so the imports are
    // spread evenly.
    const std::string app = "app" + std::to_string(a), other = "app" + std::to_string(partner(a, apps));
    const size_t o = partner(a, apps);
    // The empty file makes the folder a regular package for the relative and the absolute imports
    // below. It counts as a file too, so a Python app adds seven to the files column.
    write_file(d / app / "__init__.py", "");
    for (size_t k = 0; k < kModuleCount; ++k) {
      const std::string m = kModules[k], next = kModules[(k + 1) % kModuleCount];
      // In app0 of 1,000 with shared names, models.py takes views_main from .views, models_main
      // from app3.models, the module models from app3, and app3.views by its full path. The alias
      // other_main is needed because the file defines a models_main of its own. In the unique tree
      // the third line reads `from app3 import models_3`.
      write_file(d / app / (file(a, m) + ".py"),
                 "from ." + file(a, next) + " import " + next + "_main, helper\n" +
                 "from " + other + "." + file(o, m) + " import " + m + "_main as other_main\n" +
                 "from " + other + " import " + file(o, "models") + "\n" +
                 "import " + other + "." + file(o, "views") + "\n\n\n" +
                 "def " + m + "_main(x):\n    return " + next + "_main(x) + helper(x) + other_main(x)\n\n\n" +
                 "def helper(x):\n    return " + file(o, "models") + ".helper(x)\n\n\n" +
                 "class " + capitalized(m) + std::to_string(a) + ":\n    def run(self):\n        return helper(1)\n");
    }
  }
}

std::vector<Shape> tree_shapes() {
  std::vector<Shape> out;
  out.push_back({"tree: python apps, shared file names", SizedBy::Apps,
                 [](const fs::path& d, size_t apps) { python_apps(d, apps, false); }});
  out.push_back({"tree: python apps, unique file names", SizedBy::Apps,
                 [](const fs::path& d, size_t apps) { python_apps(d, apps, true); }});
  out.push_back({"tree: js apps, shared file names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   for (size_t a = 0; a < apps; ++a) {
                     // Relative to the importing file's folder: one step up leaves the app, and
                     // the partner's folder lies beside it.
                     const std::string other = "../app" + std::to_string(partner(a, apps));
                     for (size_t k = 0; k < kModuleCount; ++k) {
                       const std::string m = kModules[k], next = kModules[(k + 1) % kModuleCount];
                       // Each file mixes import forms: named with and without an alias, a
                       // namespace import and a destructured require. The partner's module is
                       // named with its .js extension and the others without, so both spellings
                       // must lead to a file. The aliases otherMain, om and h2 keep the partner's
                       // names apart from the file's own.
                       write_file(d / ("app" + std::to_string(a)) / (m + ".js"),
                                  "import { " + next + "Main, helper } from './" + next + "';\n" +
                                  "import { " + m + "Main as otherMain } from '" + other + "/" + m + ".js';\n" +
                                  "import * as om from '" + other + "/models';\n" +
                                  "const { helper: h2 } = require('" + other + "/views');\n" +
                                  "export function " + m + "Main(x) { return " + next +
                                  "Main(x) + helper(x) + otherMain(x) + om.helper(x) + h2(x); }\n" +
                                  "export function helper(x) { return x; }\n");
                     }
                   }
                 }});
  // One name defined and called in every Python and every JavaScript app:
  // each call reads its own language's definitions only.
  out.push_back({"tree: python and js apps, shared names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   // An app adds two files, each with its own `get` and one call to it. At 1,000
                   // apps that is 2,000 definitions of one name, half of them in each language.
                   for (size_t a = 0; a < apps; ++a) {
                     const fs::path app = "app" + std::to_string(a);
                     write_file(d / "py" / app / "m.py", "def get(x):\n    return x\n\ndef use(y):\n    return get(y)\n");
                     write_file(d / "js" / app / "m.js",
                                "function get(x) { return x; }\nfunction use(y) { return get(y); }\n");
                   }
                 }});
  out.push_back({"tree: go apps, shared package names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   // One module covers the whole tree, so every import path is this module path
                   // followed by app and package folders.
                   write_file(d / "go.mod", "module ex.com/site\n\ngo 1.20\n");
                   for (size_t a = 0; a < apps; ++a) {
                     const std::string app = "app" + std::to_string(a), other = "app" + std::to_string(partner(a, apps));
                     for (size_t k = 0; k < kModuleCount; ++k) {
                       const std::string m = kModules[k], next = kModules[(k + 1) % kModuleCount];
                       // A Go package is a folder, so each module gets one of its own, such as
                       // app0/models/models.go. The partner's package has the same name as the
                       // file's own, hence the alias `other`; the neighbouring package is used
                       // under its plain name.
                       write_file(d / app / m / (m + ".go"),
                                  "package " + m + "\n\nimport (\n\tother \"ex.com/site/" + other + "/" + m +
                                  "\"\n\t\"ex.com/site/" + app + "/" + next + "\"\n)\n\n" +
                                  "func Main(x int) int { return " + next + ".Main(x) + other.Helper(x) + Helper(x) }\n\n" +
                                  "func Helper(x int) int { return x }\n");
                     }
                   }
                 }});
  out.push_back({"tree: java apps, shared class names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   for (size_t a = 0; a < apps; ++a) {
                     const std::string app = "app" + std::to_string(a), other = "app" + std::to_string(partner(a, apps));
                     for (size_t k = 0; k < kModuleCount; ++k) {
                       // Java ties a public class to a file of the same name, so the capitalised
                       // name serves for both.
                       const std::string cls = capitalized(kModules[k]), next = capitalized(kModules[(k + 1) % kModuleCount]);
                       // The name `helper` is in reach in several ways: the class's own method, a
                       // static import from the next class, and two qualified calls. A method
                       // declared in the class shadows a static import of that name, so the bare
                       // call belongs to the class itself.
                       write_file(d / app / (cls + ".java"),
                                  "package " + app + ";\n\nimport " + other + "." + cls + ";\nimport static " + app + "." +
                                  next + ".helper;\n\npublic class " + cls +
                                  " {\n  public static int helper(int x) { return x; }\n  public int main(int x) { return "
                                  "helper(x) + " + other + "." + cls + ".helper(x) + " + next + ".helper(x); }\n}\n");
                     }
                   }
                 }});
  // Every package holds a Util; each package's Main brings another
  // package's members in by a static star import and calls them bare.
  out.push_back({"tree: java packages, import static pK.Util.*", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   for (size_t a = 0; a < apps; ++a) {
                     const std::string pkg = "p" + std::to_string(a), other = "p" + std::to_string(partner(a, apps));
                     // f and g take different numbers of arguments, and these same two signatures
                     // recur in every package.
                     write_file(d / pkg / "Util.java", "package " + pkg + ";\n\npublic class Util {\n"
                                                       "  public static int f(int x) { return x; }\n"
                                                       "  public static int g(int x, int y) { return x + y; }\n}\n");
                     // The package's own Util also has f and g, but they would need the qualifier
                     // `Util.`, so the bare calls can only come from the partner's star import.
                     // Each Main makes three calls: f(x), g, and the f(x + 1) nested in g's
                     // arguments.
                     write_file(d / pkg / "Main.java", "package " + pkg + ";\n\nimport static " + other +
                                                           ".Util.*;\n\npublic class Main {\n"
                                                           "  int run(int x) { return f(x) + g(x, f(x + 1)); }\n}\n");
                   }
                 }});
  out.push_back({"tree: rust crates' modules, shared file names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   write_file(d / "Cargo.toml", "[package]\nname = \"site\"\nversion = \"0.1.0\"\n");
                   std::string lib;
                   // A Rust file belongs to the crate only if a parent declares it: lib.rs
                   // declares the apps, and each app's mod.rs declares its modules. Without these
                   // lines the paths through `crate::` and `super::` would lead nowhere.
                   for (size_t a = 0; a < apps; ++a) lib += "pub mod app" + std::to_string(a) + ";\n";
                   write_file(d / "src/lib.rs", lib);
                   for (size_t a = 0; a < apps; ++a) {
                     const std::string app = "app" + std::to_string(a), other = "app" + std::to_string(partner(a, apps));
                     std::string mods;
                     for (const char* m : kModules) mods += std::string("pub mod ") + m + ";\n";
                     write_file(d / "src" / app / "mod.rs", mods);
                     for (size_t k = 0; k < kModuleCount; ++k) {
                       const std::string m = kModules[k], next = kModules[(k + 1) % kModuleCount];
                       // The partner's helper is reached twice, through the alias `other` and by
                       // its full crate path, while the file's own helper is called bare. The
                       // alias keeps the two from clashing in one scope.
                       write_file(d / "src" / app / (m + ".rs"),
                                  "use crate::" + other + "::" + m + "::helper as other;\nuse super::" + next + ";\n\n" +
                                  "pub fn helper(x: i32) -> i32 { x }\n\npub fn main_" + m + "(x: i32) -> i32 { other(x) + " +
                                  next + "::helper(x) + helper(x) + crate::" + other + "::" + m + "::helper(x) }\n");
                     }
                   }
                 }});
  out.push_back({"tree: c includes, shared file names", SizedBy::Apps, [](const fs::path& d, size_t apps) {
                   for (size_t a = 0; a < apps; ++a) {
                     const std::string app = "app" + std::to_string(a), other = "app" + std::to_string(partner(a, apps));
                     // C functions with external linkage share one namespace across the program,
                     // so the app number goes into each name. Only the file names repeat from app
                     // to app here.
                     const std::string sa = std::to_string(a), so = std::to_string(partner(a, apps));
                     for (size_t k = 0; k < kModuleCount; ++k) {
                       const std::string m = kModules[k], next = kModules[(k + 1) % kModuleCount];
                       // For app0 of 1,000, models.c includes app0/views.h, app3/models.h and
                       // models.h, and calls helper_0_views and helper_3_models. The first two
                       // paths start at the tree's root and the last one at the file's own folder,
                       // where each app has a header of that name.
                       write_file(d / app / (m + ".c"), "#include \"" + app + "/" + next + ".h\"\n#include \"" + other + "/" +
                                                            m + ".h\"\n#include \"" + m + ".h\"\n\nint " + m + "_main_" + sa +
                                                            "(int x) { return helper_" + sa + "_" + next + "(x) + helper_" + so +
                                                            "_" + m + "(x); }\nint helper_" + sa + "_" + m + "(int x) { return x; }\n");
                       // The header only declares the function that the .c file of the same name
                       // defines, so a call that finds the prototype still has a definition
                       // elsewhere. An app adds twelve files.
                       write_file(d / app / (m + ".h"), "int helper_" + sa + "_" + m + "(int x);\n");
                     }
                   }
                 }});
  return out;
}

// ---- many types sharing a method's name; many bases ------------------------------

std::string each_index(size_t n, const std::function<std::string(const std::string&)>& line) {
  // Passes the bare number as text, unlike each_name, because these shapes build several names
  // from one index, such as B3 and m3.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line(std::to_string(i));
  return out;
}

// The shapes labelled "types" repeat one method name across n types; those labelled "bases" give
// each base its own method and put all n bases on one class. They scale by different options
// because their default sizes differ.
std::vector<Shape> type_shapes() {
  std::vector<Shape> out;
  // n classes give n definitions of `q` and n calls, each meant for the enclosing class. Comparing
  // every call with every definition would take 32,000 x 32,000, or about a billion, steps at the
  // default size.
  out.push_back({"types: python self.q() in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "m.py", each_index(n, [](const std::string& i) {
                                return "class C" + i + ":\n    def q(self):\n        return self.q()\n";
                              }));
                 }});
  // Each class calls its own method twice, once bare and once through `this`, so there are two
  // calls for each definition.
  out.push_back({"types: java q() and this.q() in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "Main.java", each_index(n, [](const std::string& i) {
                                return "class C" + i + " { void q() { q(); this.q(); } }\n";
                              }));
                 }});
  // The text is the same as in the JavaScript shape that follows; only the extension, and with it
  // the language, differs.
  out.push_back({"types: ts this.q() in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "m.ts", each_index(n, [](const std::string& i) {
                                return "class C" + i + " { q() { this.q(); } }\n";
                              }));
                 }});
  out.push_back({"types: js this.q() in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "m.js", each_index(n, [](const std::string& i) {
                                return "class C" + i + " { q() { this.q(); } }\n";
                              }));
                 }});
  out.push_back({"types: c# Q() and this.Q() in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "M.cs", each_index(n, [](const std::string& i) {
                                return "class C" + i + " { void Q() { Q(); this.Q(); } }\n";
                              }));
                 }});
  // The bare `q` has no parentheses or arguments. As no local variable of that name exists, Ruby
  // reads it as a method call on self, like the line after it.
  out.push_back({"types: ruby q and self.q in one file", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "m.rb", each_index(n, [](const std::string& i) {
                                return "class C" + i + "\n  def q\n    q\n    self.q\n  end\nend\n";
                              }));
                 }});
  out.push_back({"types: python m.q() and from m import q", SizedBy::Types, [](const fs::path& d, size_t n) {
                   // The module-level q comes after all the classes, so a search in file order
                   // meets n methods of that name before the one that both forms of call mean.
                   write_file(d / "m.py", each_index(n, [](const std::string& i) {
                                return "class C" + i + ":\n    def q(self): pass\n";
                              }) + "def q(): pass\n");
                   // The from-import sits inside each function, so there are n local imports of
                   // one name and two calls per function, q() through the local binding and m.q()
                   // through the module.
                   write_file(d / "main.py", "import m\n" + each_index(n, [](const std::string& i) {
                                return "def g" + i + "():\n    from m import q\n    return q() + m.q()\n";
                              }));
                 }});
  out.push_back({"types: js M.q() through require", SizedBy::Types, [](const fs::path& d, size_t n) {
                   // The module exports the class C0 itself, so M stands for one class out of n
                   // that define q.
                   write_file(d / "m.js", each_index(n, [](const std::string& i) {
                                return "class C" + i + " { q() {} }\n";
                              }) + "module.exports = C0;\n");
                   write_file(d / "main.js", "const M = require('./m');\n" + each_index(n, [](const std::string& i) {
                                return "function g" + i + "() { M.q(); }\n";
                              }));
                 }});
  out.push_back({"types: rust self::f() beside impls' f", SizedBy::Types, [](const fs::path& d, size_t n) {
                   write_file(d / "Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n");
                   // `self::f()` names the module's free function, never an associated function of
                   // a type, which would be written as T0::f(). That free function is added once,
                   // after the n impl blocks that each hold an f.
                   write_file(d / "src/lib.rs", each_index(n, [](const std::string& i) {
                                return "struct T" + i + ";\nimpl T" + i + " { fn f() {} }\nfn g" + i + "() { self::f(); }\n";
                              }) + "fn f() {}\n");
                 }});
  // With n = 2 the header is `class K implements B0, B1`. Interfaces are used because a Java class
  // can extend only one class, and their default methods have bodies, so K need not define them.
  // Each method name occurs in one base, so a search through all bases for each call would grow
  // with the square of n: 16 million steps for 4,000 bases.
  out.push_back({"bases: java class naming B bases, B calls", SizedBy::Bases, [](const fs::path& d, size_t n) {
                   write_file(d / "K.java", each_index(n, [](const std::string& i) {
                                return "interface B" + i + " { default void m" + i + "() {} }\n";
                              }) + "class K implements " + names_list(n, ", ", "B") + " {\n  void run() {\n" +
                                                each_index(n, [](const std::string& i) {
                                                  return "    m" + i + "();\n    this.m" + i + "();\n";
                                                }) + "  }\n}\n");
                 }});
  // Python allows many base classes, so the bases are plain classes here. The calls go through
  // self only, one per base.
  out.push_back({"bases: python class naming B bases, B calls", SizedBy::Bases, [](const fs::path& d, size_t n) {
                   write_file(d / "k.py", each_index(n, [](const std::string& i) {
                                return "class B" + i + ":\n    def m" + i + "(self): pass\n";
                              }) + "class K(" + names_list(n, ", ", "B") + "):\n    def run(self):\n" +
                                              each_index(n, [](const std::string& i) {
                                                return "        self.m" + i + "()\n";
                                              }));
                 }});
  // Interface members in TypeScript are signatures without bodies, so `this.m3()` leads to the
  // declaration in B3.
  out.push_back({"bases: ts class naming B bases, B calls", SizedBy::Bases, [](const fs::path& d, size_t n) {
                   write_file(d / "k.ts", each_index(n, [](const std::string& i) {
                                return "interface B" + i + " { m" + i + "(): void }\n";
                              }) + "class K implements " + names_list(n, ", ", "B") + " {\n  run() {\n" +
                                              each_index(n, [](const std::string& i) {
                                                return "    this.m" + i + "();\n";
                                              }) + "  }\n}\n");
                 }});
  return out;
}

// The result of one build at one size. The defaults describe a failed run: main reads the figures
// only when ok is true and the error text only when it is false.
struct Run {
  bool ok = false;
  // Counts the generated source files, found by walking the tree, so it includes manifests and
  // empty package files.
  size_t files = 0;
  double seconds = 0;
  double cpu = 0;
  uint64_t resolved = 0;
  uint64_t index_bytes = 0;  // what the build wrote
  std::string error;
};

Run build(const Shape& shape, const fs::path& work, size_t n) {
  Run run;
  // The index goes beside the sources and not inside them, so the build's output never lies in the
  // tree it reads and does not enter the file count.
  const fs::path src = work / "src", out = work / "out";
  std::error_code ec;
  // Clears what an interrupted run may have left, since leftover files would be indexed with the
  // new tree. With an error code, a folder that does not exist yet is no failure and other errors
  // do not throw.
  fs::remove_all(src, ec);
  fs::remove_all(out, ec);
  shape.make(src, n);
  // Walking the tree happens before the clocks start, so neither it nor the generation is charged
  // to the build.
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) ++run.files;
  // The readings are nested: CPU starts before the wall clock and is read again after it, so the
  // CPU figure covers all of the timed span.
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto r = index::build_index(src.string(), out.string());
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = cpu_seconds() - c0;
  if (r.ok()) {
    run.ok = true;
    // The count of resolved references lets a reader see that the larger tree really did more
    // linking, about four times as much, and did not get cheap by resolving less.
    run.resolved = r.value().refs_resolved;
    // Sizes are summed after both clocks have stopped, and before the output folder is removed
    // below.
    for (const auto& e : fs::recursive_directory_iterator(out, ec))
      if (e.is_regular_file(ec)) run.index_bytes += e.file_size(ec);
  } else {
    run.error = r.error().message();
  }
  // Both folders go after every run, failed or not, so the disk holds at most one tree and its
  // index at a time.
  fs::remove_all(src, ec);
  fs::remove_all(out, ec);
  return run;
}

}  // namespace

// Returns 2 for a zero size, 1 if some build failed and 0 otherwise. The ratios are only printed;
// a poor one does not change the exit code.
int main(int argc, char** argv) {
  size_t clause = 7000, apps = 1000, types = 32000, bases = 4000;
  std::vector<std::string> picks;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option is taken only when a value follows it, and ++i steps over that value. An option
    // name in last place falls through to picks and is then treated as a shape filter.
    if (a == "--clause" && i + 1 < argc) clause = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--apps" && i + 1 < argc) apps = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--types" && i + 1 < argc) types = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--bases" && i + 1 < argc) bases = std::strtoull(argv[++i], nullptr, 10);
    else picks.push_back(a);
  }
  // strtoull returns 0 for text that does not start with a number, so `--apps many` ends here as
  // well as `--apps 0`.
  if (clause == 0 || apps == 0 || types == 0 || bases == 0) {
    std::fprintf(stderr, "usage: link_scaling [--clause N] [--apps A] [--types T] [--bases B] [SHAPE...]\n");
    return 2;
  }
  // Rows are printed in the order of this joined list: clauses, trees, then types and bases.
  std::vector<Shape> shapes = clause_shapes();
  for (Shape& s : tree_shapes()) shapes.push_back(std::move(s));
  for (Shape& s : type_shapes()) shapes.push_back(std::move(s));
  // The process id keeps two runs at the same time from deleting each other's trees.
  const fs::path work = fs::temp_directory_path() / ("pelnar-link-scaling-" + std::to_string(::getpid()));
  std::printf("%-46s %7s %7s %8s %8s %9s %8s   4x size: CPU ratio (target about 4)\n", "shape", "size", "files",
              "build s", "CPU s", "resolved", "index MB");
  int failed = 0;
  for (const Shape& shape : shapes) {
    if (!picks.empty()) {
      bool picked = false;
      // A shape runs if its name contains at least one of the picks, matched with case. `python`
      // keeps the Python rows of every group, and `tree:` keeps one group whole.
      for (const std::string& p : picks) picked = picked || shape.name.find(p) != std::string::npos;
      if (!picked) continue;
    }
    // Listed in the order of SizedBy, whose value is the index: Types is 2, which picks the third
    // entry.
    const size_t sizes[] = {clause, apps, types, bases};
    const size_t n = sizes[static_cast<size_t>(shape.sized_by)];
    double small_cpu = 0;
    // With the default clause size this runs 7,000 and then 28,000. A linear build gives a ratio
    // near 4 and a quadratic one near 16.
    for (const size_t size : {n, 4 * n}) {
      const Run r = build(shape, work, size);
      if (!r.ok) {
        std::printf("%-46s %7zu  build failed: %s\n", shape.name.c_str(), size, r.error.c_str());
        // The break drops the larger size, which would have no base to compare with. The remaining
        // shapes still run, and the count only decides the exit code.
        ++failed;
        break;
      }
      // No newline yet, because the ratio is added to the same line at the larger size. Megabytes
      // are decimal, 1e6 bytes.
      std::printf("%-46s %7zu %7zu %8.2f %8.2f %9llu %8.1f", shape.name.c_str(), size, r.files, r.seconds, r.cpu,
                  static_cast<unsigned long long>(r.resolved), static_cast<double>(r.index_bytes) / 1e6);
      // n is never 0 here, so size equals n only on the first pass. If that build used 1.5 s and
      // the larger one 6.3 s, the row ends in 4.2; the floor of a millisecond avoids dividing by
      // zero when the first reading is too small to register.
      if (size == n) small_cpu = r.cpu;
      else std::printf("   %.1f", r.cpu / std::max(small_cpu, 1e-3));
      std::printf("\n");
      // Output to a pipe or a file is buffered in blocks, so without the flush finished rows would
      // stay unseen while a long build runs.
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  // build removes only its two subfolders, so the enclosing folder is removed here, once no shape
  // needs it.
  fs::remove_all(work, ec);
  return failed == 0 ? 0 : 1;
}
