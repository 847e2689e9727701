// SymbolTable: for every interned name, its definitions (Symbols) as one
// contiguous slice, plus the File nodes by path and by file name, the
// learned include roots and the import bindings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "language/support_lang.h"
#include "resolve/intern.h"
#include "resolve/reference.h"

namespace pelnar::kg {
class KgWriter;
}

namespace pelnar::resolve {

// What holds a definition's owner (Symbol::outer_kind): nothing but its
// file, a type (the owner is a nested type), a function (the owner is
// declared inside one), or another scope (a namespace, module or package).
inline constexpr uint8_t kOuterNone = 0;
inline constexpr uint8_t kOuterType = 1;
inline constexpr uint8_t kOuterFunction = 2;
inline constexpr uint8_t kOuterScope = 3;

struct Symbol {
  NodeId node = 0;
  NameId owner = 0;
  NameId path = 0;
  uint8_t kind = 0;
  uint8_t exported = 0;
  // Where the definition starts in its file: what a call of a name a
  // definition inside the calling function binds is matched with.
  uint32_t start = 0;
  // The name of what holds the owner (`App` for a member of `App.Config`,
  // `ns` for one of `ns::A`), 0 when only its file does; and what that is.
  NameId outer = 0;
  uint8_t outer_kind = kOuterNone;
  // The language family of its file (language_family): 0 when unknown.
  uint8_t family = 0;
  // How many arguments it takes (util/arity.h): 0 when not known.
  uint8_t arity = 0;
  // A key of its parameters' types as its signature line writes them
  // (parameter_types_key): two overloads of one count whose keys are equal
  // are an override and what it overrides. 0 when not known.
  uint8_t params = 0;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};
static_assert(sizeof(Symbol) == 32);

// The outer kind of a holder of the kind `kind` (a graph symbol kind code).
uint8_t outer_kind_of(uint8_t kind);

// Whether a definition's owner is declared inside a type or a function: a
// name seen by its simple name only from inside what holds it.
inline bool owner_is_nested(const Symbol& s) {
  return s.outer_kind == kOuterType || s.outer_kind == kOuterFunction;
}

// The language of the file `path` by its path (language::SgLang::
// from_path): none for a file no built-in language takes, or one a
// registered language claims. Every language rule of the resolver asks it,
// never the file name's ending. A `.h` file whose text is C++ is C here:
// the resolver's rules take C and C++ alike.
std::optional<language::SupportLang> file_language(std::string_view path);

// The language whose rules the code of a file of `lang` follows: a page
// (HTML, Vue, Svelte, Astro) holds no code but the scripts it embeds, read
// as the language the language table gives a script that names none
// (language::default_script_language: JavaScript); any other language is
// its own. The file's language stays the page's (file_language).
std::optional<language::SupportLang> code_language(std::optional<language::SupportLang> lang);

// file_language of the files of references that come grouped by file:
// asked again only when the file changes.
class FileLanguageMemo {
 public:
  std::optional<language::SupportLang> of(const Interner& interner, NameId path) {
    if (!known_ || path != path_) {
      known_ = true;
      path_ = path;
      language_ = file_language(interner.text_of(path));
    }
    return language_;
  }

 private:
  bool known_ = false;
  NameId path_ = 0;
  std::optional<language::SupportLang> language_;
};

// The family of languages that call each other directly: C, C++,
// Objective-C, CUDA and Swift (bridged); JavaScript, TypeScript and the
// documents that embed them (HTML, Vue, Svelte, Astro); Java, Kotlin and
// Scala; Elixir and Erlang; every other language alone. 0 for no built-in
// language, or a build or settings file (Make, Dockerfile, INI), which any
// call may reach.
uint8_t family_of(std::optional<language::SupportLang> lang);
// The family of the file `path`: family_of(file_language(path)).
uint8_t language_family(std::string_view path);
// The family of Java, Kotlin and Scala, whose packages are folders of the
// tree where a type's simple name is seen without an import.
inline constexpr uint8_t kJvmFamily = 3;

// A one-byte key (1-255) of the parameter types a callable's signature
// line writes for `name` (`get(Object key)`, `fun get(key: K)`): each
// parameter's annotations, modifiers, default value and name left out,
// white space too; 0 where the line does not close the parameter list.
uint8_t parameter_types_key(std::string_view signature, std::string_view name);

// Whether a definition is of a file of `lang`, a language alone in its
// family (Go, Rust, Python, Ruby, ...), read from its family.
inline bool symbol_of_language(const Symbol& s, language::SupportLang lang) {
  return s.family != 0 && s.family == family_of(lang);
}

// Whether the language's includes paste the included text into the file
// (C, C++, Objective-C): what it reaches by include is one unit with it.
bool includes_paste_text(std::optional<language::SupportLang> lang);

// Whether the language writes a module's name as a dotted path (Elixir's
// `Outer.Inner`).
bool is_elixir(std::optional<language::SupportLang> lang);

// Whether a file is a script module's (JavaScript, TypeScript, TSX). A
// page's scripts are asked of its code_language.
bool is_script_language(std::optional<language::SupportLang> lang);

// Whether a file is TypeScript's (.ts, .mts, .cts, .tsx).
bool is_typescript_language(std::optional<language::SupportLang> lang);

// Whether a definition of the family `definition` is callable from a file
// of the family `caller`.
inline bool same_language_family(uint8_t caller, uint8_t definition) {
  return caller == 0 || definition == 0 || caller == definition;
}

// The synthetic owner of members whose owner's name nothing interned.
inline constexpr std::string_view kUnreferencedOwner{"\x01pelnar:unreferenced-owner", 26};

inline constexpr uint8_t kKindFile = 0;
inline constexpr uint8_t kKindMethod = 9;
inline constexpr uint8_t kKindField = 11;     // Constructor 10 lies between
inline constexpr uint8_t kKindProperty = 12;
inline constexpr uint8_t kKindImportDef = 15;
inline constexpr uint8_t kKindRoute = 17;
inline constexpr uint8_t kKindChannel = 18;
inline constexpr uint8_t kKindMacro = 19;

// A method, constructor, field or property of a type: what a bare name
// reaches only through an implicit receiver. (A function a module item
// holds is no such member.)
inline bool is_type_member(const Symbol& s) { return s.owner != 0 && s.kind >= kKindMethod && s.kind <= kKindProperty; }

// Per-name slots (start, count) into the symbol list, dense by NameId: one
// list per interner shard, indexed by the id's index in its shard.
class DenseRanges {
 public:
  struct Slot {
    uint32_t start = 0xFFFFFFFF;
    uint32_t count = 0;
  };
  Slot& slot_mut(NameId id);
  // Makes the per-shard lists, after which threads may call slot_mut at
  // once for ids of different shards.
  void open_shards();
  // Null when the name never got a slot.
  const Slot* slot(NameId id) const;

 private:
  std::vector<std::vector<Slot>> shards_;
};

struct SymbolTable {
  std::vector<std::pair<NameId, Symbol>> pending;
  std::vector<Symbol> symbols;
  DenseRanges ranges;
  std::unordered_map<NameId, NodeId> files_by_path;
  std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, NodeId>>> files_by_name;
  std::unordered_map<uint64_t, NodeId> import_bindings;  // (path << 32) | local name
  // (path << 32) | local name: the module's file, or a Go package's folder.
  std::unordered_map<uint64_t, NameId> module_bindings;
  // (path << 32) | local name: a name a script imports that binds no one
  // definition of the tree (a package's, a re-export's, or overloads'), to
  // the file of the tree the import names (0 for a package).
  std::unordered_map<uint64_t, NameId> unbound_imports;
  // (path << 32) | local name: an import whose place defines the name more
  // than once (a definition in each branch of an `if` or `try`, a Java or
  // Kotlin method's overloads), or also binds it by an import of its own
  // (`try: from _x import f` / `except: def f()`): a call of the name is a
  // guess among what the import's resolution named.
  std::unordered_map<uint64_t, Resolution> import_ties;
  // ((path << 32) | local name, start of the import statement): what each
  // import gives the calls its statement binds inside a function (one
  // target at 90, else a tie or a guess), whatever other imports of the
  // file bind the name.
  struct StatementHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
      return std::hash<uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint32_t>, Resolution, StatementHash> function_imports;
  std::unordered_map<std::string_view, uint32_t> include_roots;
  // For each long files_by_name list, its positions in the order of the
  // paths read backwards, so the files below a written path are one run.
  std::unordered_map<std::string_view, std::vector<uint32_t>> files_by_name_backwards;
  // For each name defined in files of several language families, the run
  // of `symbols` (after the names' own lists, which end at
  // `listed_symbols`) holding what each family's calls may reach: that
  // family's entries and those of no known family, in list order; and for
  // a name that files of no known family define too, the run of those
  // alone (kUnknownFamilies), what other families reach (a name of one
  // family then names its own list as that family's). A long run is
  // indexed as any list is.
  static constexpr uint8_t kUnknownFamilies = 0xFF;
  struct FamilyList {
    uint8_t family = 0;
    uint32_t start = 0;
    uint32_t count = 0;
  };
  std::unordered_map<NameId, std::vector<FamilyList>> family_lists;
  size_t listed_symbols = 0;

  void insert_file(Interner& interner, std::string_view path, NodeId node);
  void add(NameId name, const Symbol& s) { pending.emplace_back(name, s); }
  void finalize();

  std::span<const Symbol> candidates(NameId name) const;
  // The candidates a reference from a file of language family `family`
  // may reach: the name's list where it is the family's (or any's), its
  // family run where files of other families define it too, else the
  // entries of no known family (often none).
  std::span<const Symbol> candidates_of_family(NameId name, uint8_t family) const;
  const NodeId* file_of(NameId path) const {
    auto it = files_by_path.find(path);
    return it == files_by_path.end() ? nullptr : &it->second;
  }
  const std::vector<std::pair<std::string_view, NodeId>>* files_named(std::string_view file_name) const {
    auto it = files_by_name.find(file_name);
    return it == files_by_name.end() ? nullptr : &it->second;
  }
  // `f(path, node)` for every file whose path ends with "/" + `written`
  // (a path naming a file, as an include or import writes it): the
  // entries of the file name's list, a run of its backwards order when the
  // list is long.
  template <class F>
  void each_file_below(std::string_view written, F&& f) const;
  uint32_t root_count(std::string_view root) const {
    auto it = include_roots.find(root);
    return it == include_roots.end() ? 0 : it->second;
  }
  static uint64_t binding_key(NameId path, NameId local) { return (uint64_t{path} << 32) | local; }
  const NodeId* binding(NameId path, NameId local) const {
    if (import_bindings.empty()) return nullptr;
    auto it = import_bindings.find(binding_key(path, local));
    return it == import_bindings.end() ? nullptr : &it->second;
  }
  const NameId* unbound_import(NameId path, NameId local) const {
    if (unbound_imports.empty()) return nullptr;
    auto it = unbound_imports.find(binding_key(path, local));
    return it == unbound_imports.end() ? nullptr : &it->second;
  }
  const Resolution* import_tie(NameId path, NameId local) const {
    if (import_ties.empty()) return nullptr;
    auto it = import_ties.find(binding_key(path, local));
    return it == import_ties.end() ? nullptr : &it->second;
  }
  const Resolution* function_import(uint64_t key, uint32_t statement) const {
    if (function_imports.empty()) return nullptr;
    auto it = function_imports.find({key, statement});
    return it == function_imports.end() ? nullptr : &it->second;
  }
  // (path << 32) | local name: a module binding that imports of the file
  // made to different modules (one in each branch of a `try`): the last
  // holds, as a guess.
  std::unordered_set<uint64_t> module_rebindings;
  bool module_rebound(NameId path, NameId local) const {
    return !module_rebindings.empty() && module_rebindings.count(binding_key(path, local)) != 0;
  }
  // Python's star imports (`from m import *`) of each file, in source
  // order: the module's file (0 for a module outside the tree) and where
  // the statement starts.
  struct StarImport {
    NameId file = 0;
    uint32_t at = 0;
  };
  std::unordered_map<NameId, std::vector<StarImport>> star_imports;
  const std::vector<StarImport>* star_imports_of(NameId path) const {
    if (star_imports.empty()) return nullptr;
    auto it = star_imports.find(path);
    return it == star_imports.end() ? nullptr : &it->second;
  }
  // (path << 32) | local name: a name a Python module binds by a
  // from-import at its top level, whatever the import resolved to.
  std::unordered_set<uint64_t> python_imports;
  bool python_imports_name(NameId path, NameId local) const {
    return !python_imports.empty() && python_imports.count(binding_key(path, local)) != 0;
  }
  // Whether a Python module's own import may rebind its top-level
  // definition of `local` starting at `start` as the module runs (`try:
  // from _x import f` beside `def f`, a `from _x import *` of a module
  // outside the tree after it): the definition is then a guess.
  bool python_rebinds(NameId path, NameId local, uint32_t start) const {
    if (python_imports_name(path, local)) return true;
    if (const std::vector<StarImport>* stars = star_imports_of(path))
      for (const StarImport& s : *stars)
        if (s.file == 0 && s.at > start) return true;
    return false;
  }
  const NameId* module_binding(NameId path, NameId local) const {
    if (module_bindings.empty()) return nullptr;
    auto it = module_bindings.find(binding_key(path, local));
    return it == module_bindings.end() ? nullptr : &it->second;
  }
};

// The text after the last "/" (the whole text without one).
std::string_view file_name_of(std::string_view path);

// The order of paths read backwards (bytes unsigned), over the first
// `limit` bytes from the end of each: <0, 0 or >0.
int compare_backwards(std::string_view a, std::string_view b, size_t limit = SIZE_MAX);

// Whether `path` ends with "/" + `written`.
inline bool is_file_below(std::string_view path, std::string_view written) {
  return path.size() > written.size() && path.substr(path.size() - written.size()) == written &&
         path[path.size() - written.size() - 1] == '/';
}

template <class F>
void SymbolTable::each_file_below(std::string_view written, F&& f) const {
  const std::string_view name = file_name_of(written);
  const auto* list = files_named(name);
  if (list == nullptr) return;
  auto backwards = files_by_name_backwards.find(name);
  if (backwards == files_by_name_backwards.end()) {
    for (const auto& [p, node] : *list)
      if (is_file_below(p, written)) f(p, node);
    return;
  }
  // The paths ending with `written` are one run of the backwards order;
  // of those, the ones with a "/" before it.
  const std::vector<uint32_t>& order = backwards->second;
  const auto lo = std::partition_point(order.begin(), order.end(), [&](uint32_t i) {
    return compare_backwards((*list)[i].first, written, written.size()) < 0;
  });
  const auto hi = std::partition_point(lo, order.end(), [&](uint32_t i) {
    return compare_backwards((*list)[i].first, written, written.size()) == 0;
  });
  for (auto it = lo; it != hi; ++it) {
    const auto& [p, node] = (*list)[*it];
    if (is_file_below(p, written)) f(p, node);
  }
}

// The segments of a text between separators, from the last to the first.
class SegmentsFromBack {
 public:
  SegmentsFromBack(std::string_view text, std::string_view sep) : text_(text), sep_(sep) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const size_t cut = text_.rfind(sep_);
    if (cut == std::string_view::npos) {
      done_ = true;
      return text_;
    }
    const std::string_view segment = text_.substr(cut + sep_.size());
    text_ = text_.substr(0, cut);
    return segment;
  }

 private:
  std::string_view text_;
  std::string_view sep_;
  bool done_ = false;
};

// The module names a file answers to: its stem (its name up to the last
// ".") and, when the stem names a package's main file ("mod", "lib",
// "main", "index", "__init__"), its folder's name.
struct ModuleNames {
  std::string_view stem;
  std::string_view folder;
  bool has_folder = false;
};
ModuleNames module_names_of(std::string_view path);

// The module segments of the file at a path, from the last back, as a
// written module path (`a::b::f`) is matched against them: the file's stem
// (none for a package's main file, which stands for its folder), then its
// folders' names, empty ones skipped.
class ModuleSegments {
 public:
  explicit ModuleSegments(std::string_view path) : dirs_(folders_of(path), "/") {
    const ModuleNames names = module_names_of(path);
    stem_ = names.stem;
    stem_left_ = !names.has_folder;
  }
  std::optional<std::string_view> next() {
    if (stem_left_) {
      stem_left_ = false;
      return stem_;
    }
    while (auto d = dirs_.next())
      if (!d->empty()) return d;
    return std::nullopt;
  }

 private:
  // The path up to its last "/" (nothing without one).
  static std::string_view folders_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }

  SegmentsFromBack dirs_;
  std::string_view stem_;
  bool stem_left_ = false;
};

// Whether the files a definition at `path` is seen from without being
// exported are those of one folder tree, and which: for a Rust file, the
// folder its module stands for (`a/b.rs` is `a/b`, `a/b/mod.rs` is `a/b`),
// seen from the files below it; for a Java file, its package folder, seen
// from the Java files in it; for a Go file, its package folder, seen from
// the Go files in it. Other languages have no such folder.
struct VisibilityFolder {
  enum class Reach : uint8_t { None, Below, Within, Package };
  Reach reach = Reach::None;
  std::string_view folder;
};
VisibilityFolder visibility_folder_of(std::string_view path);

// Whether a file at `from`, of the language `from_language`, sees by the
// folder rule of its language a definition whose visibility folder is `v`.
bool sees_visibility_folder(const VisibilityFolder& v, std::string_view from,
                            std::optional<language::SupportLang> from_language);

// Sorts every files_by_name list of two or more entries by path bytes
// (stable) and keeps the first of each run of equal paths.
void seal_file_suffixes(SymbolTable& table);

inline constexpr uint64_t kNoOwnerRow = ~uint64_t{0};

// The table of a full build over the writer's definitions; `owner_rows`
// holds an owner row (kNoOwnerRow for none) per writer row. Above 4,096 rows
// the groups are built in parallel on the current task arena, and the
// symbol list is laid out one interner shard per task: each name's slice
// holds its definitions in row order either way.
SymbolTable build_symbol_table_over(const kg::KgWriter& writer, Interner& interner,
                                    const std::vector<uint64_t>& owner_rows);

// The owner of every row from the writer's defines (not from a File),
// has_method and has_field edges; the first such edge wins. Long edge logs
// are read in parallel on the current task arena.
std::vector<uint64_t> owner_rows_of(const kg::KgWriter& writer);

}  // namespace pelnar::resolve
