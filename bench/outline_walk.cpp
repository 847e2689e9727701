// outline_walk: outline extraction speed over real source trees, with the
// built-in rules.
//
//   outline_walk [--max-files N] [DIR...]
//
// Without directories it walks Debian's Python 3.11 standard library and
// the tree-sitter runtime's C sources, at most N files (default 400) in
// path order. Every file is parsed first; the outline walk alone is timed.
// Prints per language: files, MB, MB/s and nodes per second of the walk,
// items, members and the time its rules took to compile at first use; then
// one synthetic one-line C file with many functions, whose speed must stay
// that of ordinary files (columns are never counted from the line start
// per entry); OUTLINE_WALK_DEFS sets its number of functions (default
// 20000). Last, one generated document per data, config and markup
// format (JSON, TOML, YAML, Markdown, INI, XML, HCL, Nix, CSS, HTML,
// Dockerfile, Make, CMake, Proto, GraphQL, SQL) of about
// OUTLINE_WALK_DATA_KB kilobytes each (default 1024), walked the same way.

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "outline/extractor.h"
#include "outline/walk.h"
#include "source_files.h"

namespace fs = std::filesystem;
using pelnar::language::SgLang;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t count_nodes(TSNode root) {
  TSTreeCursor c = ts_tree_cursor_new(root);
  uint64_t n = 1;
  while (true) {
    if (ts_tree_cursor_goto_first_child(&c)) {
      ++n;
      continue;
    }
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        ++n;
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return n;
      }
    }
  }
}

struct Totals {
  uint64_t files = 0, bytes = 0, nodes = 0, items = 0, members = 0;
  double walk_secs = 0, compile_secs = 0;
};


// A document of `kb` kilobytes in `lang`, made of one repeated unit (with a
// running number) between an optional head and tail.
struct Generated {
  pelnar::language::SupportLang lang;
  const char* head;
  const char* unit;  // "%d" stands for the running number
  const char* tail;
  const char* separator;  // between units, for formats that need one
};

std::string generate(const Generated& g, size_t kb) {
  std::string out = g.head;
  std::string unit = g.unit;
  for (int i = 0; out.size() < kb * 1024; ++i) {
    if (i > 0) out += g.separator;
    std::string u = unit;
    for (size_t at = u.find("%d"); at != std::string::npos; at = u.find("%d", at)) u.replace(at, 2, std::to_string(i));
    out += u;
  }
  out += g.tail;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 400;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) max_files = std::strtoull(argv[++i], nullptr, 10);
    else roots.push_back(a);
  }
  if (roots.empty()) {
    roots = {"/usr/lib/python3.11", PELNAR_TS_RUNTIME_SRC};
  }
  auto env = pelnar::outline::OutlineExtractor::create();
  if (!env) {
    std::fprintf(stderr, "outline_walk: %s\n", env.error().c_str());
    return 1;
  }
  std::vector<pelnar::tools::SourceFile> files;
  for (const auto& r : roots) {
    std::vector<pelnar::tools::SourceFile> found;
    pelnar::tools::collect_source_files(r, found);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    files.insert(files.end(), found.begin(), found.begin() + std::min(found.size(), max_files));
  }

  std::map<std::string, Totals> by_lang;
  for (const auto& f : files) {
    Totals& t = by_lang[f.lang.display()];
    const pelnar::outline::CombinedExtractors* ex = nullptr;
    auto c0 = Clock::now();
    ex = env->extractor_set().get(f.lang);
    if (t.files == 0) t.compile_secs = seconds_since(c0);
    if (!ex) continue;
    std::string text = pelnar::tools::read_source(f.path);
    auto root = pelnar::core::Root::try_new(text, f.lang);
    if (!root) continue;
    t.nodes += count_nodes(root->root().raw());
    std::vector<pelnar::outline::SwallowRecovery> swallows;
    auto w0 = Clock::now();
    auto items = pelnar::outline::extract_with(*ex, root->root(), swallows);
    t.walk_secs += seconds_since(w0);
    if (!items) continue;
    t.files++;
    t.bytes += text.size();
    t.items += items->size();
    for (const auto& i : *items) t.members += i.members.size();
  }

  std::printf("%-12s %6s %8s %8s %12s %8s %8s %11s\n", "language", "files", "MB", "MB/s", "nodes/s", "items",
              "members", "compile ms");
  for (const auto& [name, t] : by_lang) {
    double mb = t.bytes / 1e6;
    std::printf("%-12s %6llu %8.2f %8.1f %12.0f %8llu %8llu %11.1f\n", name.c_str(),
                static_cast<unsigned long long>(t.files), mb, t.walk_secs > 0 ? mb / t.walk_secs : 0.0,
                t.walk_secs > 0 ? t.nodes / t.walk_secs : 0.0, static_cast<unsigned long long>(t.items),
                static_cast<unsigned long long>(t.members), t.compile_secs * 1e3);
  }

  // One line, many definitions.
  std::string line;
  const int defs = std::getenv("OUTLINE_WALK_DEFS") ? std::atoi(std::getenv("OUTLINE_WALK_DEFS")) : 20000;
  for (int i = 0; i < defs; ++i) line += "int f" + std::to_string(i) + "(void){return " + std::to_string(i) + ";}";
  line += "\n";
  const auto* c = env->extractor_set().get(pelnar::language::SupportLang::C);
  auto root = pelnar::core::Root::try_new(line, pelnar::language::SupportLang::C);
  if (c && root) {
    std::vector<pelnar::outline::SwallowRecovery> swallows;
    auto w0 = Clock::now();
    auto items = pelnar::outline::extract_with(*c, root->root(), swallows);
    double secs = seconds_since(w0);
    std::printf("one-line C file: %.2f MB, %zu items, %.1f MB/s\n", line.size() / 1e6, items ? items->size() : 0,
                line.size() / 1e6 / secs);
  }
  // Generated data, config and markup documents.
  using pelnar::language::SupportLang;
  const std::vector<Generated> generated = {
      {SupportLang::Json, "{\n", "  \"key%d\": {\"name\": \"n%d\", \"size\": %d, \"tags\": [\"a\", \"b\"]}", "\n}\n", ",\n"},
      {SupportLang::Toml, "title = \"bench\"\n", "[table%d]\nname = \"n%d\"\nsize = %d\n\n", "", ""},
      {SupportLang::Yaml, "", "key%d:\n  name: n%d\n  size: %d\n  tags: [a, b]\n", "", ""},
      {SupportLang::Markdown, "", "# Part %d\n\nSome text for part %d.\n\n## Detail %d\n\n- one\n- two\n\n", "", ""},
      {SupportLang::Ini, "top = 1\n", "[section%d]\nname = n%d\nsize = %d\n\n", "", ""},
      {SupportLang::Xml, "<root>\n", "  <item id=\"%d\"><name>n%d</name><size>%d</size></item>\n", "</root>\n", ""},
      {SupportLang::Hcl, "", "resource \"aws_instance\" \"web%d\" {\n  ami = \"ami-%d\"\n  count = %d\n}\n\n", "", ""},
      {SupportLang::Nix, "{\n", "  pkg%d = { name = \"n%d\"; size = %d; };\n", "}\n", ""},
      {SupportLang::Css, "", ".class%d > a:hover {\n  color: #%d;\n  margin: %dpx 0;\n}\n", "", ""},
      {SupportLang::Html, "", "<div id=\"d%d\"><p>Text %d</p><span>%d</span></div>\n", "", ""},
      {SupportLang::Dockerfile, "FROM alpine AS base\n", "ARG VERSION_%d\nENV NAME_%d=value%d\nRUN echo %d\n", "", ""},
      {SupportLang::Make, "", "VAR_%d := value%d\ntarget%d: dep%d\n\techo %d\n\n", "", ""},
      {SupportLang::CMake, "", "function(helper_%d arg)\n  message(STATUS \"%d ${arg}\")\nendfunction()\n", "", ""},
      {SupportLang::Proto, "syntax = \"proto3\";\n", "message Msg%d {\n  string name = 1;\n  int64 size = %d;\n}\n", "", ""},
      {SupportLang::GraphQL, "", "type Type%d {\n  id: ID!\n  name: String\n  size%d: Int\n}\n", "", ""},
      {SupportLang::Sql, "", "CREATE TABLE t%d (id INT PRIMARY KEY, name TEXT, size%d INT);\n", "", ""},
  };
  const size_t kb = std::getenv("OUTLINE_WALK_DATA_KB") ? std::strtoull(std::getenv("OUTLINE_WALK_DATA_KB"), nullptr, 10)
                                                        : 1024;
  std::printf("%-12s %8s %8s %12s %8s %8s\n", "generated", "MB", "MB/s", "nodes/s", "items", "members");
  for (const Generated& g : generated) {
    std::string text = generate(g, kb);
    const auto* ex = env->extractor_set().get(g.lang);
    auto groot = pelnar::core::Root::try_new(text, g.lang);
    if (!ex || !groot) continue;
    uint64_t nodes = count_nodes(groot->root().raw());
    std::vector<pelnar::outline::SwallowRecovery> swallows;
    auto w0 = Clock::now();
    auto items = pelnar::outline::extract_with(*ex, groot->root(), swallows);
    double secs = seconds_since(w0);
    uint64_t members = 0;
    if (items)
      for (const auto& i : *items) members += i.members.size();
    double mb = text.size() / 1e6;
    std::printf("%-12s %8.2f %8.1f %12.0f %8zu %8llu\n", pelnar::language::SgLang(g.lang).display().c_str(), mb,
                mb / secs, nodes / secs, items ? items->size() : 0, static_cast<unsigned long long>(members));
  }
  return 0;
}
