/*
 * Holds one static row per built-in language and answers lookups by alias, path, node kind and
 * field name from it. A path is cut to its last component, tried as a whole file name and then by
 * extension, through maps built once from the rows. Kind and field lookups go from the row's entry
 * function to the tree-sitter runtime; field names are also cached in a table per language and a
 * small memo per thread. Language values double as array indexes throughout, so the rows must
 * stand in the order of the enum.
 */
#include "language/support_lang.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <string>

#include "util/utf8.h"

extern "C" {
// Each list entry becomes a declaration of its entry function, with C linkage so that it links to
// the parser's C symbol. The other two macro arguments are ignored here.
#define X(e, name, fn) const TSLanguage* fn(void);
#include "language/lang_list.def"
#undef X
}

namespace pelnar::language {
namespace {

using SV = std::string_view;

// The views and spans point at the constant arrays below, so what the accessors return stays valid
// for the whole process.
struct Row {
  SV name;
  std::span<const SV> aliases;
  std::span<const SV> extensions;
  std::span<const SV> file_names;
  const TSLanguage* (*grammar)();
};

// Alias, extension and file-name lists, one set per language in value order.
constexpr SV kBashA[] = {"bash"};
constexpr SV kBashE[] = {"bash", "bats", "cgi", "command", "env", "fcgi", "ksh", "sh", "tmux", "tool", "zsh"};
constexpr SV kCA[] = {"c"};
// A plain "h" counts as C at this level; SgLang::of_file may turn it to Cpp after looking at the
// text.
constexpr SV kCE[] = {"c", "h"};
constexpr SV kCMakeA[] = {"cmake"};
constexpr SV kCMakeE[] = {"cmake"};
constexpr SV kCMakeF[] = {"CMakeLists.txt"};
constexpr SV kErlangA[] = {"erlang", "erl"};
constexpr SV kErlangE[] = {"erl", "hrl"};
constexpr SV kCppA[] = {"cc", "c++", "cpp", "cxx"};
constexpr SV kCppE[] = {"cc", "hpp", "cpp", "c++", "hh", "cxx", "cu", "ino"};
constexpr SV kCSharpA[] = {"cs", "csharp"};
constexpr SV kCSharpE[] = {"cs"};
constexpr SV kCssA[] = {"css"};
constexpr SV kCssE[] = {"css", "scss"};
constexpr SV kDartA[] = {"dart"};
constexpr SV kDartE[] = {"dart"};
constexpr SV kDockerA[] = {"dockerfile", "docker"};
constexpr SV kDockerE[] = {"dockerfile"};
constexpr SV kDockerF[] = {"Dockerfile", "Containerfile"};
constexpr SV kElixirA[] = {"ex", "elixir"};
constexpr SV kElixirE[] = {"ex", "exs"};
constexpr SV kGoA[] = {"go", "golang"};
constexpr SV kGoE[] = {"go"};
constexpr SV kGraphQLA[] = {"graphql", "gql"};
constexpr SV kGraphQLE[] = {"graphql", "gql", "graphqls"};
constexpr SV kHaskellA[] = {"hs", "haskell"};
constexpr SV kHaskellE[] = {"hs"};
constexpr SV kHclA[] = {"hcl"};
constexpr SV kHclE[] = {"hcl", "nomad", "tf", "tfvars", "workflow"};
constexpr SV kHtmlA[] = {"html"};
constexpr SV kHtmlE[] = {"html", "htm", "xhtml"};
constexpr SV kIniA[] = {"ini", "properties"};
constexpr SV kIniE[] = {"ini", "cfg", "properties"};
// This has to be a file name: its only dot comes first, so path_extension finds no extension in
// it.
constexpr SV kIniF[] = {".editorconfig"};
constexpr SV kJavaA[] = {"java"};
constexpr SV kJavaE[] = {"java"};
constexpr SV kJsA[] = {"javascript", "js", "jsx"};
constexpr SV kJsE[] = {"cjs", "js", "mjs", "jsx"};
constexpr SV kJuliaA[] = {"julia", "jl"};
constexpr SV kJuliaE[] = {"jl"};
constexpr SV kJsDocA[] = {"jsdoc"};
constexpr SV kJsDocE[] = {"jsdoc"};
constexpr SV kJsonA[] = {"json"};
constexpr SV kJsonE[] = {"json"};
constexpr SV kKotlinA[] = {"kotlin", "kt"};
constexpr SV kKotlinE[] = {"kt", "ktm", "kts"};
constexpr SV kLuaA[] = {"lua"};
constexpr SV kLuaE[] = {"lua"};
constexpr SV kMakeA[] = {"make", "makefile", "gnumake"};
constexpr SV kMakeE[] = {"mk", "mak", "make"};
// The first two spellings fold to one key in by_name, where the second insertion changes nothing.
constexpr SV kMakeF[] = {"Makefile", "makefile", "GNUmakefile"};
constexpr SV kMarkdownA[] = {"markdown", "md"};
constexpr SV kMarkdownE[] = {"markdown", "md"};
constexpr SV kAstroA[] = {"astro"};
constexpr SV kAstroE[] = {"astro"};
constexpr SV kObjcA[] = {"objc", "objective-c", "objectivec"};
constexpr SV kObjcE[] = {"m"};
constexpr SV kOCamlA[] = {"ocaml", "ml"};
constexpr SV kOCamlE[] = {"ml"};
constexpr SV kNixA[] = {"nix"};
constexpr SV kNixE[] = {"nix"};
constexpr SV kPhpA[] = {"php"};
constexpr SV kPhpE[] = {"php"};
constexpr SV kProtoA[] = {"proto", "protobuf"};
constexpr SV kProtoE[] = {"proto"};
constexpr SV kPerlA[] = {"perl", "pl"};
constexpr SV kPerlE[] = {"pl", "pm", "t"};
constexpr SV kPwshA[] = {"powershell", "pwsh", "ps1"};
constexpr SV kPwshE[] = {"ps1", "psm1", "psd1"};
constexpr SV kPythonA[] = {"py", "python"};
constexpr SV kPythonE[] = {"py", "py3", "pyi", "bzl", "bazel"};
constexpr SV kRA[] = {"r"};
// Extensions are compared with case, so both spellings are listed; aliases ignore case and need
// only one.
constexpr SV kRE[] = {"r", "R"};
constexpr SV kRubyA[] = {"rb", "ruby"};
constexpr SV kRubyE[] = {"rb", "rbw", "gemspec"};
constexpr SV kRustA[] = {"rs", "rust"};
constexpr SV kRustE[] = {"rs"};
constexpr SV kScalaA[] = {"scala"};
constexpr SV kScalaE[] = {"scala", "sc", "sbt"};
constexpr SV kSvelteA[] = {"svelte"};
constexpr SV kSvelteE[] = {"svelte"};
constexpr SV kSqlA[] = {"sql"};
constexpr SV kSqlE[] = {"sql"};
constexpr SV kSolA[] = {"sol", "solidity"};
constexpr SV kSolE[] = {"sol"};
constexpr SV kSwiftA[] = {"swift"};
constexpr SV kSwiftE[] = {"swift"};
constexpr SV kTomlA[] = {"toml"};
constexpr SV kTomlE[] = {"toml"};
constexpr SV kTsxA[] = {"tsx"};
constexpr SV kTsxE[] = {"tsx"};
constexpr SV kTsA[] = {"ts", "typescript"};
constexpr SV kTsE[] = {"ts", "cts", "mts"};
constexpr SV kXmlA[] = {"xml"};
constexpr SV kXmlE[] = {"xml", "xsd", "xsl", "xslt", "svg", "rss", "atom", "plist", "xaml", "csproj", "props", "targets"};
constexpr SV kZigA[] = {"zig"};
constexpr SV kZigE[] = {"zig"};
constexpr SV kVueA[] = {"vue"};
constexpr SV kVueE[] = {"vue"};
constexpr SV kYamlA[] = {"yaml", "yml"};
constexpr SV kYamlE[] = {"yaml", "yml"};

// For languages without special file names; loops over it run zero times.
constexpr std::span<const SV> kNone{};

// Indexed by SupportLang value, so row order must follow lang_list.def. A row out of place would
// give a language another one's names and grammar, and a row too few would leave a null grammar
// pointer at the end without a compile error.
const std::array<Row, kSupportLangCount> kRows = {{
    {"Bash", kBashA, kBashE, kNone, tree_sitter_bash},
    {"C", kCA, kCE, kNone, tree_sitter_c},
    {"CMake", kCMakeA, kCMakeE, kCMakeF, tree_sitter_cmake},
    {"Erlang", kErlangA, kErlangE, kNone, tree_sitter_erlang},
    {"Cpp", kCppA, kCppE, kNone, tree_sitter_cpp},
    {"CSharp", kCSharpA, kCSharpE, kNone, tree_sitter_c_sharp},
    {"Css", kCssA, kCssE, kNone, tree_sitter_css},
    {"Dart", kDartA, kDartE, kNone, tree_sitter_dart},
    {"Dockerfile", kDockerA, kDockerE, kDockerF, tree_sitter_dockerfile},
    {"Elixir", kElixirA, kElixirE, kNone, tree_sitter_elixir},
    {"Go", kGoA, kGoE, kNone, tree_sitter_go},
    {"GraphQL", kGraphQLA, kGraphQLE, kNone, tree_sitter_graphql},
    {"Haskell", kHaskellA, kHaskellE, kNone, tree_sitter_haskell},
    {"Hcl", kHclA, kHclE, kNone, tree_sitter_hcl},
    {"Html", kHtmlA, kHtmlE, kNone, tree_sitter_html},
    {"Ini", kIniA, kIniE, kIniF, tree_sitter_ini},
    {"Java", kJavaA, kJavaE, kNone, tree_sitter_java},
    {"JavaScript", kJsA, kJsE, kNone, tree_sitter_javascript},
    {"Julia", kJuliaA, kJuliaE, kNone, tree_sitter_julia},
    {"JsDoc", kJsDocA, kJsDocE, kNone, tree_sitter_jsdoc},
    {"Json", kJsonA, kJsonE, kNone, tree_sitter_json},
    {"Kotlin", kKotlinA, kKotlinE, kNone, tree_sitter_kotlin},
    {"Lua", kLuaA, kLuaE, kNone, tree_sitter_lua},
    {"Make", kMakeA, kMakeE, kMakeF, tree_sitter_make},
    {"Markdown", kMarkdownA, kMarkdownE, kNone, tree_sitter_markdown},
    {"Astro", kAstroA, kAstroE, kNone, tree_sitter_astro},
    {"ObjectiveC", kObjcA, kObjcE, kNone, tree_sitter_objc},
    {"OCaml", kOCamlA, kOCamlE, kNone, tree_sitter_ocaml},
    {"Nix", kNixA, kNixE, kNone, tree_sitter_nix},
    {"Php", kPhpA, kPhpE, kNone, tree_sitter_php_only},
    {"Proto", kProtoA, kProtoE, kNone, tree_sitter_proto},
    {"Perl", kPerlA, kPerlE, kNone, tree_sitter_perl},
    {"PowerShell", kPwshA, kPwshE, kNone, tree_sitter_powershell},
    {"Python", kPythonA, kPythonE, kNone, tree_sitter_python},
    {"R", kRA, kRE, kNone, tree_sitter_r},
    {"Ruby", kRubyA, kRubyE, kNone, tree_sitter_ruby},
    {"Rust", kRustA, kRustE, kNone, tree_sitter_rust},
    {"Scala", kScalaA, kScalaE, kNone, tree_sitter_scala},
    {"Svelte", kSvelteA, kSvelteE, kNone, tree_sitter_svelte},
    {"Sql", kSqlA, kSqlE, kNone, tree_sitter_sql},
    {"Solidity", kSolA, kSolE, kNone, tree_sitter_solidity},
    {"Swift", kSwiftA, kSwiftE, kNone, tree_sitter_swift},
    {"Toml", kTomlA, kTomlE, kNone, tree_sitter_toml},
    {"Tsx", kTsxA, kTsxE, kNone, tree_sitter_tsx},
    {"TypeScript", kTsA, kTsE, kNone, tree_sitter_typescript},
    {"Xml", kXmlA, kXmlE, kNone, tree_sitter_xml},
    {"Zig", kZigA, kZigE, kNone, tree_sitter_zig},
    {"Vue", kVueA, kVueE, kNone, tree_sitter_vue},
    {"Yaml", kYamlA, kYamlE, kNone, tree_sitter_yaml},
}};

// These are plain names, not SupportLang values. Some, such as "scss" and "less", are no alias in
// kRows, so from_name_any finds nothing for them.
constexpr SV kHtmlInject[] = {"css", "js", "ts", "tsx", "scss", "less", "stylus", "coffee"};
constexpr SV kAstroInject[] = {"css", "js", "ts", "tsx", "scss"};
constexpr SV kVueInject[] = {"css", "js", "ts", "tsx", "scss"};
constexpr SV kSvelteInject[] = {"css", "js", "ts", "scss"};

// Casts 0 to 48 to the enum at compile time, which relies on the enumerators being numbered from
// zero without gaps.
constexpr std::array<SupportLang, kSupportLangCount> kAll = [] {
  std::array<SupportLang, kSupportLangCount> a{};
  for (size_t i = 0; i < kSupportLangCount; ++i) a[i] = static_cast<SupportLang>(i);
  return a;
}();

// Independent of the locale: 'A' (65) becomes 'a' (97), and bytes outside A to Z, including those
// of multi-byte UTF-8 characters, pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool eq_ascii_nocase(SV a, SV b) {
  // Besides being quick, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The index is not checked; callers must pass a declared enumerator.
const Row& row(SupportLang lang) { return kRows[static_cast<size_t>(lang)]; }

}  // namespace

std::string_view display_name(SupportLang lang) { return row(lang).name; }
std::span<const std::string_view> aliases(SupportLang lang) { return row(lang).aliases; }
std::span<const std::string_view> extensions(SupportLang lang) { return row(lang).extensions; }
std::span<const std::string_view> file_names(SupportLang lang) { return row(lang).file_names; }
std::span<const SupportLang> all() { return kAll; }

std::optional<std::span<const std::string_view>> injectable_languages(SupportLang lang) {
  switch (lang) {
    case SupportLang::Html: return std::span<const SV>(kHtmlInject);
    case SupportLang::Astro: return std::span<const SV>(kAstroInject);
    case SupportLang::Vue: return std::span<const SV>(kVueInject);
    case SupportLang::Svelte: return std::span<const SV>(kSvelteInject);
    default: return std::nullopt;
  }
}

std::optional<std::string_view> default_script_language(SupportLang lang) {
  // Asking injectable_languages keeps the two answers in step: a new host added there gets its
  // script default here too.
  if (!injectable_languages(lang)) return std::nullopt;
  return SV("js");
}

std::optional<SupportLang> from_name_any(std::string_view name) {
  // Scans in value order, so an alias listed twice would go to the earlier language.
  for (size_t i = 0; i < kSupportLangCount; ++i)
    for (SV alias : kRows[i].aliases)
      if (eq_ascii_nocase(alias, name)) return static_cast<SupportLang>(i);
  return std::nullopt;
}

// Walks the components from left to right and remembers the kind of the last one that counts; a
// name is returned only if that kind is Normal. For "src/lib/./" the walk keeps "lib", since the
// later "." and the empty end are passed over, while "src/.." ends as Parent and gives none. The
// result is a view into the given path and must not outlive it.
std::optional<std::string_view> path_file_name(std::string_view path) {
  // Components as a path library sees them: a leading "/" is the root,
  // empty components (repeated or trailing separators) are skipped, and "."
  // counts only as the first component of a relative path.
  enum class Kind { None, Root, Cur, Parent, Normal };
  Kind last = Kind::None;
  SV last_name;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    last = Kind::Root;
    i = 1;
  }
  // False for an absolute path, since the root already took the first place; "/." therefore stays
  // Root.
  bool first = (last == Kind::None);
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == SV::npos) j = path.size();
    SV comp = path.substr(i, j - i);
    if (!comp.empty()) {
      if (comp == ".") {
        // A later "." leaves the previous component in force, so "src/." still names "src".
        if (first) last = Kind::Cur;
      } else if (comp == "..") {
        // The older last_name stays behind, but the kind now keeps it from being returned.
        last = Kind::Parent;
      } else {
        last = Kind::Normal;
        last_name = comp;
      }
      first = false;
    }
    // At the last component j is the path's size, so this steps past the end and stops the loop.
    i = j + 1;
  }
  if (last != Kind::Normal) return std::nullopt;
  return last_name;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name || *name == "..") return std::nullopt;
  size_t dot = name->rfind('.');
  // "a.tar.gz" yields "gz" and ".bashrc" yields none. A trailing dot, as in "a.", yields an
  // extension that is present but empty.
  if (dot == SV::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

namespace {

// The rows' file names (in ASCII lower case) and extensions, each to the
// first row listing it.
struct ByName {
  // Keys are owned strings because lowering makes new text; the extension keys can be views, as
  // they point at the constant arrays.
  std::unordered_map<std::string, SupportLang> file_names;
  std::unordered_map<SV, SupportLang> extensions;
  // In bytes; lets from_extension turn away longer names before it copies them.
  size_t longest_file_name = 0;
};

const ByName& by_name() {
  // Built on first use, once even when threads race for it, and only read afterwards, so lookups
  // need no lock.
  static const ByName table = [] {
    ByName t;
    for (size_t i = 0; i < kSupportLangCount; ++i) {
      for (SV entry : kRows[i].file_names) {
        std::string lower(entry);
        for (char& c : lower) c = ascii_lower(c);
        // try_emplace keeps an existing entry, which is what gives the first row its precedence.
        t.file_names.try_emplace(std::move(lower), static_cast<SupportLang>(i));
        t.longest_file_name = std::max(t.longest_file_name, entry.size());
      }
      for (SV entry : kRows[i].extensions) t.extensions.try_emplace(entry, static_cast<SupportLang>(i));
    }
    return t;
  }();
  return table;
}

}  // namespace

std::optional<SupportLang> from_extension(std::string_view path) {
  const ByName& table = by_name();
  auto name = path_file_name(path);
  // The longest listed name is "CMakeLists.txt" with 14 bytes, so a longer name goes straight to
  // the extension without an allocation.
  if (name && name->size() <= table.longest_file_name && utf8::valid(*name)) {
    std::string lower(*name);
    for (char& c : lower) c = ascii_lower(c);
    if (auto it = table.file_names.find(lower); it != table.file_names.end()) return it->second;
  }
  auto ext = path_extension(path);
  // The extension is not lowered: "x.rs" is Rust, "x.RS" is none.
  if (ext && utf8::valid(*ext))
    if (auto it = table.extensions.find(*ext); it != table.extensions.end()) return it->second;
  return std::nullopt;
}

const TSLanguage* grammar(SupportLang lang) { return row(lang).grammar(); }

uint16_t grammar_kind_to_id(const TSLanguage* g, std::string_view kind) {
  // The runtime compares "ERROR" only over the given length, so a proper
  // prefix of it ("E", "") would come back as the error symbol. No grammar
  // names a kind like that; answer 0 for them.
  constexpr SV kError = "ERROR";
  if (kind.size() < kError.size() && kError.substr(0, kind.size()) == kind) return 0;
  // Grammar names are C strings and cannot contain a NUL, so such a kind matches nothing;
  // answering here keeps it away from the runtime's C string comparison.
  if (kind.find('\0') != SV::npos) return 0;
  std::string name(kind);
  // The final argument asks for named kinds only, so a name that exists just as an anonymous token
  // gives 0.
  return ts_language_symbol_for_name(g, name.data(), static_cast<uint32_t>(name.size()), true);
}

std::optional<uint16_t> grammar_field_to_id(const TSLanguage* g, std::string_view field) {
  if (field.find('\0') != SV::npos) return std::nullopt;
  std::string name(field);
  TSFieldId id = ts_language_field_id_for_name(g, name.data(), static_cast<uint32_t>(name.size()));
  // The runtime numbers fields from 1 and uses 0 for "no such field".
  if (id == 0) return std::nullopt;
  return id;
}

uint16_t kind_to_id(SupportLang lang, std::string_view kind) {
  const TSLanguage* g = grammar(lang);
  uint16_t id = grammar_kind_to_id(g, kind);
  // Releases the handle taken from grammar above; the id is a plain number and does not depend on
  // it.
  ts_language_delete(g);
  return id;
}

namespace {

// The field ids of one built-in grammar by name, read from the grammar once.
using FieldTable = std::unordered_map<SV, uint16_t>;

// Fills a language's table on its first request and returns a reference that stays valid, since
// the tables are static and not changed after that.
const FieldTable& field_table(SupportLang lang) {
  // One flag per language, so filling one table does not hold up threads that ask for another. If
  // filling throws, the flag stays unset and the next call tries again.
  static std::array<std::once_flag, kSupportLangCount> once;
  static std::array<FieldTable, kSupportLangCount> tables;
  const size_t at = static_cast<size_t>(lang);
  std::call_once(once[at], [&] {
    const TSLanguage* g = grammar(lang);
    const uint32_t count = ts_language_field_count(g);
    FieldTable& t = tables[at];
    // Ids run from 1 up to and including count.
    for (uint32_t id = 1; id <= count; ++id) {
      const char* name = ts_language_field_name_for_id(g, static_cast<TSFieldId>(id));
      // The first id of a name is the one the runtime's own lookup finds.
      if (name != nullptr) t.emplace(SV(name), static_cast<uint16_t>(id));
    }
    // The keys still point at the grammar's own names after this, which holds only because
    // built-in grammars are static. A grammar that can be unloaded must not be cached this way.
    ts_language_delete(g);
  });
  return tables[at];
}

}  // namespace

std::optional<uint16_t> field_to_id(SupportLang lang, std::string_view field) {
  // Walks ask the same few names over and over, mostly through the same
  // views: a small per-thread memo keyed by where the view points, that
  // still compares the text, answers them without hashing the name.
  struct Memo {
    const char* data = nullptr;
    uint32_t size = 0;
    SupportLang lang{};
    std::optional<uint16_t> id;
    // A copy of the name's bytes. The address alone proves nothing, as a caller's buffer may since
    // have been filled with another name.
    std::array<char, 32> text{};
  };
  // Each thread has its own 32 slots, so no locking is needed. Names that fall on the same slot
  // overwrite each other, which costs a table lookup but no wrong answer.
  thread_local std::array<Memo, 32> memo;
  // Names over 32 bytes do not fit the text copy and go to the table every time.
  const bool short_name = field.size() <= Memo{}.text.size();
  Memo* slot = nullptr;
  if (short_name) {
    const auto key = reinterpret_cast<uintptr_t>(field.data()) ^ (field.size() * 0x9E3779B9u) ^
                     (static_cast<uintptr_t>(lang) << 7);
    // The modulo keeps only the low five bits, so the shifts fold higher ones into them. Language
    // value 1, for example, adds 128 to the key, which the modulo alone would drop; key >> 5
    // brings it down to 4.
    slot = &memo[(key ^ (key >> 5) ^ (key >> 11)) % memo.size()];
    // Size is compared before the bytes, so the text comparison stays within the 32-byte copy. A
    // slot not yet written can match only a null, empty view for language value 0, and then
    // answers none.
    if (slot->data == field.data() && slot->size == field.size() && slot->lang == lang &&
        std::equal(field.begin(), field.end(), slot->text.begin()))
      return slot->id;
  }
  const FieldTable& t = field_table(lang);
  auto it = t.find(field);
  std::optional<uint16_t> id;
  if (it != t.end()) id = it->second;
  // Misses are remembered as well, so asking repeatedly for a field the grammar lacks is just as
  // quick.
  if (slot) {
    slot->data = field.data();
    slot->size = static_cast<uint32_t>(field.size());
    slot->lang = lang;
    slot->id = id;
    std::copy(field.begin(), field.end(), slot->text.begin());
  }
  return id;
}

}  // namespace pelnar::language
