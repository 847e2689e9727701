/*
 * Builds the table that finds definitions by name: the graph writer's rows become symbols grouped
 * by name id, and file paths are listed by file name. enter_rows reads a stretch of rows; a small
 * graph goes through pending and finalize, a larger one is read in groups by several threads and
 * merged shard by shard. Both ways give each name one slice in row order, then append copies per
 * language family and sort the file lists. The owner rows must be known beforehand, as
 * owner_rows_of works them out. The other functions derive what is stored with a symbol or asked
 * of a path, such as the family, parameter key and visibility folder.
 */
#include "resolve/table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "kg/writer.h"
#include "language/sg_lang.h"
#include "language/support_lang.h"
#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::resolve {

namespace {
// Ids start at 1 and 0 means no name, so one is taken off before the split: the bits from
// kShardBits up pick the shard, the lower ones the place in it. Id 1 is place 0 of shard 0.
// Callers have to keep 0 out, as it would wrap round.
uint32_t shard_of(NameId id) { return (id - 1) >> Interner::kShardBits; }
uint32_t index_of(NameId id) { return (id - 1) & ((1u << Interner::kShardBits) - 1); }
}  // namespace

void DenseRanges::open_shards() {
  if (shards_.empty()) shards_.resize(Interner::kShards);
}

DenseRanges::Slot& DenseRanges::slot_mut(NameId id) {
  open_shards();
  auto& list = shards_[shard_of(id)];
  const uint32_t i = index_of(id);
  // Slots skipped over on the way come out unplaced, with no symbols. Growing moves the list, so a
  // reference from an earlier call is good only until the same shard grows again.
  if (i >= list.size()) list.resize(size_t{i} + 1);
  return list[i];
}

// Unlike slot_mut this grows nothing: an id past the end of its shard's list has no symbols, and
// null says so.
const DenseRanges::Slot* DenseRanges::slot(NameId id) const {
  if (id == 0 || shards_.empty()) return nullptr;
  const auto& list = shards_[shard_of(id)];
  const uint32_t i = index_of(id);
  if (i >= list.size()) return nullptr;
  return &list[i];
}

uint8_t outer_kind_of(uint8_t kind) {
  switch (kind) {
    case 0:  // File
      return kOuterNone;
    case 3:    // Class
    case 4:    // Struct
    case 5:    // Interface
    case 6:    // Enum
    case 20:   // Union
    case 255:  // Other: an object declaration, among others
      return kOuterType;
    case 8:   // Function
    case 9:   // Method
    case 10:  // Constructor
      return kOuterFunction;
    // Each code without a case of its own lands here, so a new kind counts as a plain scope until
    // it is listed above.
    default:
      return kOuterScope;
  }
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The views point into path. For src/net/mod.rs the stem is mod and the folder net; for
// src/a.test.ts only the last dot splits, giving a.test and no folder.
ModuleNames module_names_of(std::string_view path) {
  ModuleNames m;
  const std::string_view file = file_name_of(path);
  const size_t dot = file.rfind('.');
  m.stem = dot == std::string_view::npos ? file : file.substr(0, dot);
  // A file with one of these names stands for its folder. At the top level the folder's name is
  // empty while has_folder is still set.
  if (m.stem == "mod" || m.stem == "lib" || m.stem == "main" || m.stem == "index" || m.stem == "__init__") {
    const size_t slash = path.rfind('/');
    m.folder = file_name_of(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash));
    m.has_folder = true;
  }
  return m;
}

// The folder is a view into path. In Rust src/net.rs and src/net/mod.rs both give src/net, the
// first by losing its extension and the second by standing for its folder, so submodules below are
// found from either.
VisibilityFolder visibility_folder_of(std::string_view path) {
  using language::SupportLang;
  VisibilityFolder v;
  const size_t slash = path.rfind('/');
  const std::optional<SupportLang> lang = file_language(path);
  const bool java = lang == SupportLang::Java;
  if (java || lang == SupportLang::Go) {
    v.reach = java ? VisibilityFolder::Reach::Within : VisibilityFolder::Reach::Package;
    // A path without a slash lies in the top folder, written as an empty view;
    // sees_visibility_folder forms the asking file's folder the same way, so the two compare
    // equal.
    v.folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    return v;
  }
  if (lang != SupportLang::Rust) return v;
  const std::optional<std::string_view> ext = language::path_extension(path);
  const std::string_view stem = path.substr(0, path.size() - (ext ? ext->size() + 1 : 0));
  const std::string_view f = file_name_of(stem);
  if (f == "main" || f == "mod" || f == "lib") {
    // A crate root or a folder's module stands for its folder.
    if (slash == std::string_view::npos || slash == 0) return v;
    v.folder = path.substr(0, slash);
  } else {
    if (stem.empty()) return v;
    v.folder = stem;
  }
  v.reach = VisibilityFolder::Reach::Below;
  return v;
}

bool sees_visibility_folder(const VisibilityFolder& v, std::string_view from,
                            std::optional<language::SupportLang> from_language) {
  using language::SupportLang;
  switch (v.reach) {
    case VisibilityFolder::Reach::None:
      return false;
    case VisibilityFolder::Reach::Within:
    case VisibilityFolder::Reach::Package: {
      // Each of these two reaches belongs to one language, so a file of another language in the
      // same folder sees nothing.
      if (from_language != (v.reach == VisibilityFolder::Reach::Within ? SupportLang::Java : SupportLang::Go))
        return false;
      const size_t slash = from.rfind('/');
      return (slash == std::string_view::npos ? std::string_view{} : from.substr(0, slash)) == v.folder;
    }
    case VisibilityFolder::Reach::Below:
      // Checking for the slash after the prefix lets folder src/net admit src/net/tcp.rs but
      // neither src/network.rs nor src/net.rs.
      return from_language == SupportLang::Rust && from.size() > v.folder.size() &&
             from.substr(0, v.folder.size()) == v.folder && from[v.folder.size()] == '/';
  }
  return false;
}

void SymbolTable::insert_file(Interner& interner, std::string_view path, NodeId node) {
  const NameId id = interner.intern(path);
  files_by_path[id] = node;
  // The text is read back from the interner so that the views kept in files_by_name do not point
  // at the caller's path, which may be gone before the table is.
  const std::string_view text = interner.text_of(id);
  files_by_name[file_name_of(text)].emplace_back(text, node);
}

// Orders texts from their last byte to their first, so paths with a common ending stand side by
// side. With limit set to an ending's length, each path with that ending compares as 0 to it. When
// one text runs out first it is the lesser: x.rs comes before a/x.rs.
int compare_backwards(std::string_view a, std::string_view b, size_t limit) {
  const size_t n = std::min({a.size(), b.size(), limit});
  for (size_t i = 1; i <= n; ++i) {
    // Compared as unsigned bytes, so the order of non-ASCII paths does not depend on whether char
    // is signed.
    const auto x = static_cast<unsigned char>(a[a.size() - i]), y = static_cast<unsigned char>(b[b.size() - i]);
    if (x != y) return x < y ? -1 : 1;
  }
  const size_t la = std::min(a.size(), limit), lb = std::min(b.size(), limit);
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

void seal_file_suffixes(SymbolTable& table) {
  // Lists this long are read through their backwards order.
  constexpr size_t kBackwardsFrom = 16;
  // Orders from an earlier sealing hold positions that sorting and erasing below would make wrong.
  table.files_by_name_backwards.clear();
  for (auto& [name, list] : table.files_by_name) {
    if (list.size() < 2) continue;
    // The sort is stable so that, of several entries with the same path, the one entered first is
    // the one the unique step keeps.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               list.end());
    if (list.size() < kBackwardsFrom) continue;
    PELNAR_ASSERT(list.size() <= UINT32_MAX, "file positions fit 32 bits");
    // The order holds positions in the sorted list, not paths, so the list must not change once
    // this is filled. Shorter lists have no entry here, and a reader has to take that as a sign to
    // go through the list itself.
    std::vector<uint32_t>& order = table.files_by_name_backwards[name];
    order.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&list](uint32_t a, uint32_t b) { return compare_backwards(list[a].first, list[b].first) < 0; });
  }
}

namespace {

// Bytes from 0x80 up count as part of a name, so a name with UTF-8 letters is not split in the
// middle.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Where a string or character literal that starts at `i` ends (the index
// of its closing quote, or the text's end); `i` itself for any other
// character.
size_t past_literal(std::string_view t, size_t i) {
  const char q = t[i];
  if (q != '"' && q != '\'') return i;
  for (size_t j = i + 1; j < t.size(); ++j) {
    // A backslash hides the character after it, so an escaped quote does not end the literal.
    if (t[j] == '\\') ++j;
    else if (t[j] == q) return j;
  }
  return t.size();
}

// 1 where `t[i]` opens a bracket (`(`, `<`, `[`, `{`), -1 where it closes
// one (a `>` of an arrow, `->` or `=>`, closes nothing), else 0.
int bracket_at(std::string_view t, size_t i) {
  const char c = t[i];
  if (c == '(' || c == '<' || c == '[' || c == '{') return 1;
  if (c == ')' || c == ']' || c == '}' || (c == '>' && !(i > 0 && (t[i - 1] == '-' || t[i - 1] == '=')))) return -1;
  return 0;
}

// The index of the bracket closing the one at `open`, or npos.
size_t closing(std::string_view t, size_t open) {
  // Counts depth without matching the kinds of bracket. For (a<b>) it runs 1, 2, 1, 0 and the
  // answer is index 5. Brackets inside literals are jumped over and do not count.
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    i = past_literal(t, i);
    if (i >= t.size()) break;
    const int b = bracket_at(t, i);
    depth += b;
    if (b < 0 && depth == 0) return i;
  }
  return std::string_view::npos;
}

// One parameter's type as written: annotations, leading modifiers, the
// default value and the name left out (`name: T` gives T, `T name` T).
std::string parameter_type(std::string_view p) {
  // The first pass copies all but the annotations: an @, its dotted name and, if a parenthesis
  // follows, everything up to the closing one. From @Size(max = 5) String s it leaves String s. An
  // annotation whose parenthesis is never closed takes the rest of the text with it.
  std::string bare;
  for (size_t i = 0; i < p.size();) {
    if (p[i] != '@') {
      bare.push_back(p[i++]);
      continue;
    }
    ++i;
    while (i < p.size() && (is_name_char(p[i]) || p[i] == '.' || p[i] == ':')) ++i;
    size_t j = i;
    while (j < p.size() && p[j] == ' ') ++j;
    if (j < p.size() && p[j] == '(') {
      const size_t end = closing(p, j);
      i = end == std::string_view::npos ? p.size() : end + 1;
    }
  }
  std::string_view t = trimmed(bare);
  // The default value, at the first `=` outside brackets that is no part
  // of an operator.
  int depth = 0;
  // The first single colon outside brackets parts name from type. Double colons are passed over,
  // so std::string s is read as type and then name.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    i = past_literal(t, i);
    if (i >= t.size()) break;
    const char c = t[i];
    if (const int b = bracket_at(t, i); b != 0) depth += b;
    else if (depth == 0 && c == '=' && (i + 1 >= t.size() || (t[i + 1] != '=' && t[i + 1] != '>'))) {
      // The scan stops at the default value, so a colon found by now lies before the cut and keeps
      // its index: x: int = 3 becomes x: int with the colon still at 1.
      t = trimmed(t.substr(0, i));
      break;
    } else if (depth == 0 && c == ':' && colon == std::string_view::npos &&
               (i + 1 >= t.size() || t[i + 1] != ':') && (i == 0 || t[i - 1] != ':')) {
      colon = i;
    }
  }
  if (colon != std::string_view::npos && colon < t.size()) {
    t = trimmed(t.substr(colon + 1));
  } else {
    // `T name`: the name is the last word.
    size_t end = t.size();
    while (end > 0 && is_name_char(t[end - 1])) --end;
    // A lone word such as String is kept whole, as end reaches 0, and so is int[], where no name
    // characters stand at the end.
    if (end > 0 && end < t.size()) t = trimmed(t.substr(0, end));
  }
  static constexpr std::string_view kModifiers[] = {"final", "vararg", "noinline", "crossinline", "params", "this",
                                                   "ref", "out", "in", "scoped", "readonly", "implicit", "val", "var"};
  // Modifiers may be stacked in any order, so the list is gone through until a pass removes
  // nothing. A blank has to follow the word, or in would cut the front off int.
  for (bool more = true; more;) {
    more = false;
    for (std::string_view m : kModifiers)
      if (t.size() > m.size() && t.starts_with(m) && (t[m.size()] == ' ' || t[m.size()] == '\t')) {
        t = trimmed(t.substr(m.size()));
        more = true;
      }
  }
  // Blanks are dropped so that Map<K, V> and Map<K,V> give the same key.
  std::string out;
  for (char c : t)
    if (c != ' ' && c != '\t') out.push_back(c);
  return out;
}

}  // namespace

// Squeezes a signature's parameter types into one byte, with 0 for no key. For name f, void f(int
// a, String b) gives the text int,String, which is then hashed; f() gives an empty text and still
// a key other than 0. Different lists can share a byte, so equal keys do not prove equal types,
// while different keys do show that the texts differ.
uint8_t parameter_types_key(std::string_view signature, std::string_view name) {
  if (name.empty()) return 0;
  size_t open = std::string_view::npos;
  for (size_t at = signature.find(name); at != std::string_view::npos && open == std::string_view::npos;
       at = signature.find(name, at + 1)) {
    // An occurrence that is the tail of a longer word is passed over: for name get, the one inside
    // target does not count in target get(int n).
    if (at > 0 && is_name_char(signature[at - 1])) continue;
    size_t i = at + name.size();
    while (i < signature.size() && signature[i] == ' ') ++i;
    if (i < signature.size() && signature[i] == '<') {
      // A generic method's type parameters (`M<T>(`).
      const size_t end = closing(signature, i);
      if (end == std::string_view::npos) return 0;
      i = end + 1;
      while (i < signature.size() && signature[i] == ' ') ++i;
    }
    if (i < signature.size() && signature[i] == '(') open = i;
  }
  if (open == std::string_view::npos) return 0;
  const size_t close = closing(signature, open);
  if (close == std::string_view::npos) return 0;
  std::string types;
  const std::string_view list = signature.substr(open + 1, close - open - 1);
  int depth = 0;
  size_t start = 0;
  // Runs one step past the end, so the last parameter is closed as if a comma followed. Commas
  // inside brackets do not split, which keeps Map<K, V> m one parameter.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) i = std::min(past_literal(list, i), list.size());
    const int b = i < list.size() ? bracket_at(list, i) : 0;
    if (b != 0) {
      depth += b;
    } else if ((i == list.size() || list[i] == ',') && depth <= 0) {
      const std::string_view p = trimmed(list.substr(start, i - start));
      // Empty parts add nothing, so a trailing comma leaves the key as it is.
      if (!p.empty()) {
        types += parameter_type(p);
        types.push_back(',');
      }
      start = i + 1;
    }
  }
  const uint8_t key = static_cast<uint8_t>(util::xxh3_64(types));
  // A hash whose low byte happens to be 0 becomes 1, because 0 is taken to mean that there is no
  // key.
  return key == 0 ? 1 : key;
}

std::optional<language::SupportLang> file_language(std::string_view path) {
  const std::optional<language::SgLang> lang = language::SgLang::from_path(path);
  if (!lang || !lang->is_builtin()) return std::nullopt;
  return lang->builtin();
}

// A language that hosts scripts answers with its default script language, any other with itself.
// The lookup is filled on the first call, and the language guarantees that only one thread does so
// even when parallel groups ask at the same moment.
std::optional<language::SupportLang> code_language(std::optional<language::SupportLang> lang) {
  // The table's few hosts, each asked once.
  static const std::array<std::optional<language::SupportLang>, language::kSupportLangCount> kScripts = [] {
    std::array<std::optional<language::SupportLang>, language::kSupportLangCount> out{};
    for (const language::SupportLang l : language::all())
      if (const std::optional<std::string_view> name = language::default_script_language(l))
        out[static_cast<size_t>(l)] = language::from_name_any(*name);
    return out;
  }();
  if (!lang) return lang;
  const std::optional<language::SupportLang>& script = kScripts[static_cast<size_t>(*lang)];
  return script ? script : lang;
}

uint8_t family_of(std::optional<language::SupportLang> lang) {
  using language::SupportLang;
  lang = code_language(lang);
  if (!lang) return 0;
  // 1 C-like and Swift, 2 scripts (and the pages that embed them), 3 JVM,
  // 4 BEAM; from 5 a language each. Build and settings files (Make,
  // Dockerfile, INI) belong to none.
  switch (*lang) {
    case SupportLang::C:
    case SupportLang::Cpp:
    case SupportLang::ObjectiveC:
    case SupportLang::Swift: return 1;
    case SupportLang::JavaScript:
    case SupportLang::TypeScript:
    case SupportLang::Tsx:
    case SupportLang::JsDoc: return 2;
    case SupportLang::Java:
    case SupportLang::Kotlin:
    case SupportLang::Scala: return kJvmFamily;
    case SupportLang::Elixir:
    case SupportLang::Erlang: return 4;
    case SupportLang::Make:
    case SupportLang::Dockerfile:
    case SupportLang::Ini: return 0;
    default: return static_cast<uint8_t>(5 + static_cast<uint8_t>(*lang));
  }
}

uint8_t language_family(std::string_view path) { return family_of(file_language(path)); }

bool includes_paste_text(std::optional<language::SupportLang> lang) {
  using language::SupportLang;
  return lang == SupportLang::C || lang == SupportLang::Cpp || lang == SupportLang::ObjectiveC;
}

bool is_elixir(std::optional<language::SupportLang> lang) { return lang == language::SupportLang::Elixir; }

bool is_script_language(std::optional<language::SupportLang> lang) {
  using language::SupportLang;
  return lang == SupportLang::JavaScript || is_typescript_language(lang);
}

bool is_typescript_language(std::optional<language::SupportLang> lang) {
  using language::SupportLang;
  return lang == SupportLang::TypeScript || lang == SupportLang::Tsx;
}

bool is_kotlin_path(std::string_view path) { return file_language(path) == language::SupportLang::Kotlin; }

namespace {

// After the names' own lists, the family runs of those of `names` (each
// once) defined in several language families (SymbolTable::family_lists).
void add_family_runs(SymbolTable& t, std::span<const NameId> names) {
  // Marks where the names' own slices end and the copies begin. The own slices must be complete by
  // now, since the families are read from them.
  t.listed_symbols = t.symbols.size();
  // Copies are gathered here and not in t.symbols, because list is a span into that vector and
  // growing it would leave the span dangling. The starts are computed as if the copies already
  // stood behind it.
  std::vector<Symbol> runs;
  std::vector<uint8_t> families;
  for (const NameId name : names) {
    const std::span<const Symbol> list = t.candidates(name);
    families.clear();
    bool unknown = false;
    for (const Symbol& e : list) {
      if (e.family == 0) unknown = true;
      else if (std::find(families.begin(), families.end(), e.family) == families.end()) families.push_back(e.family);
    }
    // A name whose rows are all of one family, or all of none known, gets no runs;
    // candidates_of_family settles it by looking at its first symbol.
    if (families.empty() || (families.size() == 1 && !unknown)) continue;
    std::vector<SymbolTable::FamilyList>& lists = t.family_lists[name];
    auto add_run = [&](uint8_t family) {
      const uint64_t start = t.listed_symbols + runs.size();
      // Rows of unknown family go into each run, in their place among the others. For rows of
      // families 1, 0 and 2 the runs are 1 and 0, then 0 and 2, then 0 alone: five copies.
      for (const Symbol& e : list)
        if (e.family == 0 || e.family == family) runs.push_back(e);
      const uint64_t end = t.listed_symbols + runs.size();
      PELNAR_ASSERT(end <= 0xFFFFFFFFull, "symbol count fits 32 bits");
      lists.push_back({family, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
    };
    // Names of a single family without unknown rows were skipped above, so here the rest of the
    // list is unknown rows. A run would hold the whole list, which is therefore pointed at and not
    // copied.
    if (families.size() == 1) {
      // The name's own list is its one family's.
      const uint32_t at = static_cast<uint32_t>(list.data() - t.symbols.data());
      lists.push_back({families[0], at, static_cast<uint32_t>(list.size())});
    } else {
      for (const uint8_t family : families) add_run(family);
    }
    // This run holds just the rows of unknown family, the answer for a family that has no run of
    // its own under this name.
    if (unknown) add_run(SymbolTable::kUnknownFamilies);
  }
  t.symbols.insert(t.symbols.end(), runs.begin(), runs.end());
}

}  // namespace

// A counting sort over pending: one pass counts rows per name, the next gives each name its
// stretch when it first comes and fills it. For names b, a, b the stretch of b starts at 0 and
// that of a at 2, and the second b goes to 1. Runs once, after the last row is added, since the
// size of symbols comes from pending, which is emptied here.
void SymbolTable::finalize() {
  for (const auto& [name, sym] : pending) ++ranges.slot_mut(name).count;
  symbols.resize(pending.size());
  uint64_t total = 0;
  std::vector<NameId> names;
  for (const auto& [name, sym] : pending) {
    DenseRanges::Slot& s = ranges.slot_mut(name);
    if (s.start == 0xFFFFFFFF) {
      PELNAR_ASSERT(total + s.count <= 0xFFFFFFFFull, "symbol count fits 32 bits");
      s.start = static_cast<uint32_t>(total);
      total += s.count;
      // The count has served to reserve the stretch and now starts again from 0 as the fill
      // position; the rows placed bring it back to its old value.
      s.count = 0;
      names.push_back(name);
    }
    symbols[size_t{s.start} + s.count] = sym;
    ++s.count;
  }
  add_family_runs(*this, names);
  pending.clear();
  pending.shrink_to_fit();
  seal_file_suffixes(*this);
}

std::span<const Symbol> SymbolTable::candidates_of_family(NameId name, uint8_t family) const {
  // Family 0 means that the asker's family is not known, so nothing is filtered out.
  if (family == 0) return candidates(name);
  if (!family_lists.empty())
    if (auto it = family_lists.find(name); it != family_lists.end()) {
      const FamilyList* unknown = nullptr;
      for (const FamilyList& l : it->second) {
        if (l.family == family) return std::span<const Symbol>(symbols).subspan(l.start, l.count);
        if (l.family == kUnknownFamilies) unknown = &l;
      }
      // The name is defined in several families, none of them the one asked for and no row
      // unknown, so there is no candidate.
      if (unknown == nullptr) return {};
      return std::span<const Symbol>(symbols).subspan(unknown->start, unknown->count);
    }
  // A name none of the runs holds is of one family, or of none known.
  const std::span<const Symbol> c = candidates(name);
  // The first symbol speaks for the whole list, because names with mixed families have runs and
  // were answered above.
  if (c.empty() || c.front().family == 0 || c.front().family == family) return c;
  return {};
}

std::span<const Symbol> SymbolTable::candidates(NameId name) const {
  const DenseRanges::Slot* s = ranges.slot(name);
  // A slot can exist with no symbols merely because a higher id made the shard's list grow; its
  // start is then still unset and must not be used.
  if (s == nullptr || s->count == 0) return {};
  PELNAR_ASSERT(s->start != 0xFFFFFFFF && uint64_t{s->start} + s->count <= symbols.size(),
                "a name's slot lies inside the symbol list");
  return std::span<const Symbol>(symbols).subspan(s->start, s->count);
}

namespace {

// The ids of names looked up before, by text: definitions repeat names
// (methods of the same name, a module's names in its copies), and a hit
// costs a hash and a compare instead of a locked interner probe.
class PeekCache {
 public:
  // Each hash has one slot, and a new name simply replaces the one there. The entry keeps a
  // pointer to the text and no copy, so the text must stay in place while the cache is used. An
  // answer of 0 is remembered as well, which spares repeated probes for unknown names.
  NameId peek(const Interner& interner, std::string_view text) {
    const uint64_t h = std::hash<std::string_view>{}(text);
    Entry& e = slots_[h & (kSlots - 1)];
    // Equal hashes do not prove equal texts, so length and bytes are compared before the id is
    // trusted.
    if (e.set && e.hash == h && e.len == text.size() && std::memcmp(e.data, text.data(), text.size()) == 0)
      return e.id;
    const NameId id = interner.peek(text);
    e = Entry{text.data(), h, static_cast<uint32_t>(text.size()), id, true};
    return id;
  }

 private:
  // Has to stay a power of two, as the mask in peek uses the low bits: 8192 slots, mask 8191.
  static constexpr size_t kSlots = size_t{1} << 13;
  struct Entry {
    const char* data = nullptr;
    uint64_t hash = 0;
    uint32_t len = 0;
    NameId id = 0;
    bool set = false;
  };
  std::vector<Entry> slots_ = std::vector<Entry>(kSlots);
};

// Calls add(name, symbol) for every candidate row in [begin, end) and
// enters the File rows into `t`.
template <class Add>
void enter_rows(SymbolTable& t, const kg::KgWriter& w, Interner& interner,
                const std::vector<uint64_t>& owner_rows, uint64_t begin, uint64_t end, Add&& add) {
  PeekCache names;
  uint64_t last_owner_row = kNoOwnerRow;
  NameId last_owner = 0;
  bool have_owner = false;
  NameId unreferenced = 0;
  NameId last_outer = 0;
  NameId family_path = 0;
  uint8_t family = 0;
  uint8_t last_outer_kind = kOuterNone;
  // The path of the row before, read again only when a row's differs.
  std::string_view path_text;
  const char* last_path_ptr = nullptr;
  size_t last_path_len = 0;
  NameId last_path = 0;
  for (uint64_t row = begin; row < end; ++row) {
    // The first row of a stretch always reads its path, since no text has been kept yet; later
    // rows read it only where it differs from the row before, and path_text carries over
    // otherwise.
    const bool same_path = row > begin && row < w.row_count() && w.same_path(row, row - 1);
    auto def = w.definition(row, !same_path);
    if (!def) internal_failure("row < node_count");
    if (!same_path) path_text = def->path;
    const uint8_t kind = def->kind.code;
    if (kind == kKindFile) {
      t.insert_file(interner, path_text, row);
      continue;
    }
    if (kind == kKindImportDef) continue;
    NameId owner = 0;
    NameId outer = 0;
    uint8_t outer_kind = kOuterNone;
    const uint64_t orow = row < owner_rows.size() ? owner_rows[row] : kNoOwnerRow;
    if (orow != kNoOwnerRow) {
      // Rows in a run with the same owner look it up once. The last answer is reused even if the
      // owner could not be read and left everything at 0.
      if (have_owner && orow == last_owner_row) {
        owner = last_owner;
        outer = last_outer;
        outer_kind = last_outer_kind;
      } else {
        auto odef = w.definition(orow, false);
        if (odef) {
          owner = names.peek(interner, odef->name);
          if (owner == 0) {
            // An owner whose name the interner does not hold must still differ from no owner at
            // all, which is 0, so all such owners share one placeholder id.
            if (unreferenced == 0) unreferenced = interner.intern(kUnreferencedOwner);
            owner = unreferenced;
          }
          // What holds the owner, by name (interned: a written path names it).
          const uint64_t outer_row = orow < owner_rows.size() ? owner_rows[orow] : kNoOwnerRow;
          if (outer_row != kNoOwnerRow)
            if (auto hdef = w.definition(outer_row, false); hdef && !hdef->name.empty()) {
              outer = interner.intern(hdef->name);
              outer_kind = outer_kind_of(hdef->kind.code);
            }
        }
        last_owner_row = orow;
        last_owner = owner;
        last_outer = outer;
        last_outer_kind = outer_kind;
        have_owner = true;
      }
    }
    NameId path;
    // Compares address and length, not the text. A miss on equal text costs only another intern
    // call, which gives the same id.
    if (last_path != 0 && path_text.data() == last_path_ptr && path_text.size() == last_path_len) {
      path = last_path;
    } else {
      path = interner.intern(path_text);
      last_path = path;
      last_path_ptr = path_text.data();
      last_path_len = path_text.size();
    }
    const NameId name = names.peek(interner, def->name);
    // References look names up by id, so a definition whose name has no id cannot be asked for and
    // is left out.
    if (name == 0) continue;
    // The path id starts at 0, which no real path has, so the first row kept works out the family;
    // later ones do so only when the path changes.
    if (path != family_path) {
      family_path = path;
      family = language_family(path_text);
    }
    // Only a definition of known arity gets a parameter key; the others carry 0, the same value as
    // a signature without a readable list.
    add(name, Symbol{row, owner, path, kind, static_cast<uint8_t>(def->exported ? 1 : 0), def->span_start, outer,
                     outer_kind, family, def->arity,
                     def->arity != util::kUnknownArity ? parameter_types_key(def->signature, def->name) : uint8_t{0}});
  }
}

}  // namespace

SymbolTable build_symbol_table_over(const kg::KgWriter& writer, Interner& interner,
                                    const std::vector<uint64_t>& owner_rows) {
  const uint64_t n = writer.row_count();
  if (n <= 4096) {
    SymbolTable t;
    enter_rows(t, writer, interner, owner_rows, 0, n, [&t](NameId name, const Symbol& s) { t.add(name, s); });
    t.finalize();
    return t;
  }
  trace::phase_stamp("table: owner pass done");
  uint64_t threads = static_cast<uint64_t>(std::max(0, tbb::this_task_arena::max_concurrency()));
  if (threads == 0) threads = 1;
  // Aims at two groups per thread of at least 4096 rows each, the last one excepted. With 8
  // threads, 100,000 rows give groups of 6250 and 16 of them, while 20,000 rows give groups of
  // 4096 and 5 of them.
  const uint64_t g = std::max<uint64_t>((n + 2 * threads - 1) / (2 * threads), 4096);
  const size_t groups = static_cast<size_t>((n + g - 1) / g);
  // Each group's rows, sorted by the shard of their name's id: a shard's
  // rows in group order are its rows in row order.
  struct Group {
    SymbolTable files;
    std::vector<std::vector<std::pair<NameId, Symbol>>> by_shard;
  };
  std::vector<Group> parts(groups);
  tbb::parallel_for(size_t{0}, groups, [&](size_t i) {
    const uint64_t b = i * g;
    // A task writes to its own part alone. The interner is the one thing written to by all of
    // them, so it has to bear calls from several threads.
    Group& part = parts[i];
    part.by_shard.resize(Interner::kShards);
    enter_rows(part.files, writer, interner, owner_rows, b, std::min(n, b + g),
               [&part](NameId name, const Symbol& s) { part.by_shard[shard_of(name)].emplace_back(name, s); });
  });
  PELNAR_ASSERT(parts.size() == groups, "one table per group");
  trace::phase_stamp("table: shards built");
  SymbolTable t;
  // Parts are merged in group order, so the file lists and repeated paths come out as one pass
  // over all rows would leave them.
  for (auto& p : parts) {
    for (const auto& [k, v] : p.files.files_by_path) t.files_by_path[k] = v;
    for (auto& [k, list] : p.files.files_by_name) {
      auto& dst = t.files_by_name[k];
      dst.insert(dst.end(), list.begin(), list.end());
    }
    p.files = SymbolTable{};
  }
  // Every shard's symbols take one stretch of the list, its names' slices
  // in the order the names first come; the stretches follow shard order.
  std::vector<uint64_t> base(Interner::kShards + 1, 0);
  // Running sums give each shard its stretch: shards of 3, 0 and 2 symbols give bases 0, 3, 3 and
  // 5.
  for (uint32_t s = 0; s < Interner::kShards; ++s) {
    uint64_t count = 0;
    for (const auto& p : parts) count += p.by_shard[s].size();
    base[s + 1] = base[s] + count;
  }
  PELNAR_ASSERT(base[Interner::kShards] <= 0xFFFFFFFFull, "symbol count fits 32 bits");
  t.symbols.resize(base[Interner::kShards]);
  // The outer list is sized before the tasks start; from then on each task grows only the inner
  // list of its own shard.
  t.ranges.open_shards();
  std::vector<std::vector<NameId>> names(Interner::kShards);
  // The same two passes as in finalize, once per shard. No lock is needed: a name id belongs to
  // one shard, and a task touches only that shard's slots, symbols, names and group rows.
  tbb::parallel_for(uint32_t{0}, Interner::kShards, [&](uint32_t s) {
    for (const auto& p : parts)
      for (const auto& [name, sym] : p.by_shard[s]) ++t.ranges.slot_mut(name).count;
    uint64_t total = base[s];
    for (auto& p : parts) {
      for (const auto& [name, sym] : p.by_shard[s]) {
        DenseRanges::Slot& slot = t.ranges.slot_mut(name);
        if (slot.start == 0xFFFFFFFF) {
          slot.start = static_cast<uint32_t>(total);
          total += slot.count;
          slot.count = 0;
          names[s].push_back(name);
        }
        t.symbols[size_t{slot.start} + slot.count] = sym;
        ++slot.count;
      }
      // Frees the rows as soon as they are placed, so the groups' copies do not all stay in memory
      // until the end.
      p.by_shard[s] = {};
    }
    PELNAR_ASSERT(total == base[s + 1], "a shard fills its stretch");
  });
  std::vector<NameId> all;
  for (auto& shard : names) {
    all.insert(all.end(), shard.begin(), shard.end());
    std::vector<NameId>().swap(shard);
  }
  // Waits until each shard is filled, because it reads the slices and appends its copies behind
  // the last stretch.
  add_family_runs(t, all);
  seal_file_suffixes(t);
  trace::phase_stamp("table: finalized");
  return t;
}

// Gives each row the source of the first edge that owns it, or kNoOwnerRow. The earliest edge wins
// in both ways below, so the result does not depend on size or thread count.
std::vector<uint64_t> owner_rows_of(const kg::KgWriter& writer) {
  const uint64_t n = writer.row_count();
  std::vector<uint64_t> owners(n, kNoOwnerRow);
  const auto& e = writer.edges();
  // Defines edges count only from a row that reads as a definition and is
  // not a File; rows read as definitions unless the heap is unreadable.
  const bool readable = n == 0 || writer.definition(0).has_value();
  auto owns = [&](size_t i) {
    // The low byte of an edge's word is its type, and only these three types make the source an
    // owner.
    const uint8_t type = static_cast<uint8_t>(e.words[i] & 0xFF);
    if (type != 0 && type != 7 && type != 8) return false;
    const uint32_t src = e.sources[i], dst = e.targets[i];
    // An edge may name a row past the count; it is skipped, as its target is used as an index into
    // owners.
    if (dst >= n || src >= n) return false;
    return type != 0 || (readable && writer.kind_at(src).code != kKindFile);
  };
  const size_t edges = e.size();
  // Below a million edges the pass takes a few milliseconds: starting the
  // tasks would cost as much.
  if (edges < (size_t{1} << 20)) {
    for (size_t i = 0; i < edges; ++i) {
      if (!owns(i)) continue;
      uint64_t& o = owners[e.targets[i]];
      if (o == kNoOwnerRow) o = e.sources[i];
    }
    return owners;
  }
  // The first owning edge per row, as its position plus one (0 for none).
  std::vector<std::atomic<uint64_t>> first(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, edges, size_t{1} << 14), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      if (!owns(i)) continue;
      std::atomic<uint64_t>& slot = first[e.targets[i]];
      uint64_t cur = slot.load(std::memory_order_relaxed);
      // Lowers the slot to the smallest position seen. A failed exchange reloads cur, and the loop
      // ends once a smaller one is there: edges 7 and 3 to the same row store 8 and 4 in either
      // order and leave 4.
      while ((cur == 0 || i + 1 < cur) && !slot.compare_exchange_weak(cur, i + 1, std::memory_order_relaxed)) {
      }
    }
  });
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, uint64_t{1} << 14), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t row = r.begin(); row < r.end(); ++row) {
      // Relaxed loads are enough, because the first parallel_for has finished, with all its
      // writes, before this one starts.
      const uint64_t f = first[row].load(std::memory_order_relaxed);
      if (f != 0) owners[row] = e.sources[f - 1];
    }
  });
  return owners;
}

}  // namespace pelnar::resolve
