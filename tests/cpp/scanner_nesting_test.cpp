// Nesting an external scanner follows itself (comments inside comments,
// delimiters inside quote-like operators, template strings inside their
// interpolations, strings inside string interpolations) never takes the
// process down through its stack. Per language with such a scanner, each
// shape is nested tens of thousands of levels deep and, in a child process
// whose threads get a stack of 1 MiB (less than a scanner that recursed per
// level would need), parsed and walked as SgRoot parses it, then built into
// an index with an ordinary file beside it. A crash fails the test naming
// the signal instead of killing the test run; the parse may end in errors
// or be refused, the build leaves a file out with its reason.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "hostile_inputs.h"
#include "index/driver/build.h"
#include "language/support_lang.h"
#include "test_util.h"

namespace pelnar {
namespace {

namespace fs = std::filesystem;
using hostile::clean;
using hostile::describe;
using hostile::repeat;
using language::SupportLang;
using testing_util::ScratchDir;
using testing_util::write_file;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBytes = size_t{8} << 20;  // our own frames are several times larger
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif

struct Shape {
  SupportLang lang;
  const char* extension;
  const char* what;
  const char* head;
  const char* open;
  const char* middle;
  const char* close;
  const char* tail;
  size_t levels;
};

// A scanner that recursed per level took some 24 to 48 bytes of stack a
// level: 60,000 levels pass 1 MiB (120 to 240 KB of text).
constexpr size_t kLevels = 60'000;
// Interpolations the scanner leaves to the parser, whose stack is on the
// heap: fewer levels keep these unbudgeted parses short.
constexpr size_t kParserLevels = 20'000;

const Shape kShapes[] = {
    {SupportLang::OCaml, "ml", "nested comments", "", "(*", " x ", "*)", "\nlet x = 1\n", kLevels},
    {SupportLang::OCaml, "ml", "unclosed nested comments", "let x = 1\n", "(* ", "", "", "", kLevels},
    {SupportLang::Perl, "pl", "nested q{} delimiters", "my $x = q{", "{", "x", "}", "};\n", kLevels},
    {SupportLang::Perl, "pl", "nested delimiters in a replacement", "$x =~ s{x}{", "{", "y", "}", "};\n", kLevels},
    {SupportLang::Perl, "pl", "unclosed nested delimiters", "my $x = qw(", "(", "", "", "", kLevels},
    {SupportLang::Svelte, "svelte", "template strings in an expression tag", "<p>{", "`${", "1", "}`", "}</p>\n",
     kLevels},
    // The Astro scan stops at its nesting bound.
    {SupportLang::Astro, "astro", "template strings in the frontmatter", "---\nconst a = ", "`${", "1", "}`",
     "\n---\n<p/>\n", kLevels},
    {SupportLang::Astro, "astro", "template strings in an attribute", "<a b={", "`${", "1", "}`", "} />\n", kLevels},
    {SupportLang::JavaScript, "js", "template strings", "x = ", "`${", "1", "}`", ";\n", kLevels},
    {SupportLang::Rust, "rs", "nested block comments", "", "/*", " x ", "*/", "\nfn f() {}\n", kLevels},
    {SupportLang::Swift, "swift", "nested block comments", "", "/*", " x ", "*/", "\nfunc f() {}\n", kLevels},
    {SupportLang::Scala, "scala", "nested block comments", "", "/*", " x ", "*/", "\nobject A\n", kLevels},
    {SupportLang::Dart, "dart", "nested block comments", "", "/*", " x ", "*/", "\nvoid f() {}\n", kLevels},
    {SupportLang::Haskell, "hs", "nested block comments", "", "{-", " x ", "-}", "\nf = 1\n", kLevels},
    {SupportLang::Julia, "jl", "nested block comments", "", "#=", " x ", "=#", "\nf() = 1\n", kLevels},
    {SupportLang::Kotlin, "kt", "nested string templates", "val s = ", "\"${", "1", "}\"", "\n", kParserLevels},
    {SupportLang::Ruby, "rb", "nested string interpolation", "s = ", "\"#{", "1", "}\"", "\n", kParserLevels},
    {SupportLang::Elixir, "ex", "nested string interpolation", "s = ", "\"#{", "1", "}\"", "\n", kParserLevels},
    {SupportLang::Bash, "sh", "nested command substitution", "echo ", "\"$(", "x", ")\"", "\n", kParserLevels},
    {SupportLang::Python, "py", "nested f-strings", "s = ", "f\"{", "1", "}\"", "\n", kParserLevels},
    {SupportLang::CSharp, "cs", "nested interpolated strings", "var s = ", "$\"{", "1", "}\"", ";\n", kParserLevels},
    {SupportLang::Scala, "scala", "nested interpolated strings", "val s = ", "s\"${", "1", "}\"", "\n", kParserLevels},
    {SupportLang::Swift, "swift", "nested string interpolation", "let s = ", "\"\\(", "1", ")\"", "\n", kParserLevels},
    {SupportLang::Dart, "dart", "nested string interpolation", "var s = ", "'${", "1", "}'", ";\n", kParserLevels},
    {SupportLang::Nix, "nix", "nested indented-string interpolation", "", "''${", "1", "}''", "\n", kParserLevels},
    {SupportLang::Hcl, "hcl", "nested template interpolation", "a = ", "\"${", "1", "}\"", "\n", kParserLevels},
    {SupportLang::PowerShell, "ps1", "nested subexpressions", "$s = ", "\"$(", "1", ")\"", "\n", kParserLevels},
    {SupportLang::TypeScript, "ts", "template strings", "x = ", "`${", "1", "}`", ";\n", kLevels},
    {SupportLang::Tsx, "tsx", "template strings", "x = ", "`${", "1", "}`", ";\n", kLevels},
    {SupportLang::Cpp, "cpp", "nested parentheses", "int x = ", "(", "1", ")", ";\n", kLevels},
    {SupportLang::CMake, "cmake", "nested variable references", "message(\"", "${a", "", "}", "\")\n", kLevels},
    {SupportLang::Css, "css", "nested functions", "a { b: ", "f(", "1", ")", "; }\n", kLevels},
    {SupportLang::Dockerfile, "dockerfile", "nested command substitution", "FROM a\nRUN echo ", "$(", "x", ")", "\n",
     kLevels},
    {SupportLang::Erlang, "erl", "nested lists", "f() -> ", "[", "1", "]", ".\n", kLevels},
    {SupportLang::Lua, "lua", "nested calls", "x = ", "f(", "1", ")", "\n", kLevels},
    {SupportLang::Php, "php", "nested parentheses", "<?php $x = ", "(", "1", ")", ";\n", kLevels},
    {SupportLang::R, "r", "nested calls", "x <- ", "f(", "1", ")", "\n", kLevels},
    {SupportLang::Sql, "sql", "nested parentheses", "SELECT ", "(", "1", ")", ";\n", kLevels},
    {SupportLang::Toml, "toml", "nested arrays", "a = ", "[", "1", "]", "\n", kLevels},
    {SupportLang::Markdown, "md", "nested block quotes", "", "> ", "x", "", "\n", kLevels},
    {SupportLang::Yaml, "yaml", "nested flow sequences", "a: ", "[", "1", "]", "\n", kLevels},
    // Tag stacks are kept on the heap; their scans restore the whole stack
    // at each call, so fewer levels keep the unbudgeted parse short.
    {SupportLang::Html, "html", "nested elements", "", "<div>", "x", "</div>", "\n", 3'000},
    {SupportLang::Xml, "xml", "nested elements", "", "<a>", "x", "</a>", "\n", 2'000},
    {SupportLang::Vue, "vue", "nested template elements", "<template>", "<div>", "x", "</div>", "</template>\n",
     3'000},
};

std::string text_of(const Shape& s) {
  return s.head + repeat(s.open, s.levels) + s.middle + repeat(s.close, s.levels) + s.tail;
}

std::string name_of(const Shape& s) { return std::string(language::display_name(s.lang)) + ": " + s.what; }

// New threads (the runtime's and the build's) and the calling thread's
// growth get kStackBytes of stack.
void small_stacks() {
  rlimit rl{};
  getrlimit(RLIMIT_STACK, &rl);
  rl.rlim_cur = kStackBytes;
  setrlimit(RLIMIT_STACK, &rl);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

// Runs `body` in a child process with small stacks; the wait status.
int in_child(const std::function<int()>& body, unsigned timeout_s) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(timeout_s);
    small_stacks();
    std::_Exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(ScannerNesting, DeepNestingParsesWithoutTakingTheStack) {
  for (const Shape& s : kShapes) {
    const std::string text = text_of(s);
    const int status = in_child(
        [&] {
          auto root = core::Root::try_new(text, s.lang);
          if (!root.ok()) return 0;  // refused with its reason: no crash
          core::Dfs walk = root.value().root().dfs();
          size_t nodes = 0;
          while (walk.next()) ++nodes;
          return nodes > 0 ? 0 : 1;
        },
        120);
    EXPECT_TRUE(clean(status)) << name_of(s) << ": " << describe(status);
  }
}

TEST(ScannerNesting, DeepNestingBuildsWithoutTakingTheStack) {
  ScratchDir dir;
  const std::string src = dir.file("src");
  size_t n = 0;
  for (const Shape& s : kShapes) write_file(src + "/f" + std::to_string(n++) + "." + s.extension, text_of(s));
  write_file(src + "/ok.py", "def ordinary():\n    return 1\n");
  const std::string out = dir.file("out");
  const int status = in_child(
      [&] {
        tbb::global_control stacks(tbb::global_control::thread_stack_size, kStackBytes);
        auto r = index::build_index(src, out);
        if (!r.ok()) {
          std::fprintf(stderr, "build failed: %s\n", r.error().message().c_str());
          return 2;
        }
        // Every file is in the index, each left out one with its reason.
        return r.value().files_parsed == n + 1 && r.value().left_out_reasons.size() == r.value().files_left_out ? 0 : 1;
      },
      300);
  EXPECT_TRUE(clean(status)) << describe(status);
}

}  // namespace
}  // namespace pelnar
