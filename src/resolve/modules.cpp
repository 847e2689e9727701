#include "resolve/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/assert.h"
#include "util/owned_fd.h"

namespace pelnar::resolve {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using language::SupportLang;

// The endings a relative script specifier may leave out, in the order they
// are tried: the script languages' endings from the language table, the
// plain ones first.
const std::vector<std::string>& script_endings() {
  static const std::vector<std::string> endings = [] {
    std::vector<std::string> out{".js", ".ts", ".tsx", ".jsx"};
    for (const SupportLang lang : {SupportLang::JavaScript, SupportLang::TypeScript, SupportLang::Tsx})
      for (const std::string_view e : language::extensions(lang)) {
        std::string dotted(1, '.');
        dotted.append(e);
        if (std::find(out.begin(), out.end(), dotted) == out.end()) out.push_back(std::move(dotted));
      }
    return out;
  }();
  return endings;
}

// The TypeScript endings of the file a script ending names (TypeScript
// names its own files by the script they compile to): `.mjs` is `.mts`,
// `.cjs` is `.cts`, `.js` is `.ts` or `.tsx`, `.jsx` is `.tsx`; the others
// after.
std::vector<std::string_view> typescript_endings_of(std::string_view script_ending) {
  std::vector<std::string_view> out;
  if (script_ending == "js") out.insert(out.end(), {"ts", "tsx"});
  else if (script_ending == "mjs") out.push_back("mts");
  else if (script_ending == "cjs") out.push_back("cts");
  else if (script_ending == "jsx") out.push_back("tsx");
  for (const SupportLang lang : {SupportLang::TypeScript, SupportLang::Tsx})
    for (const std::string_view e : language::extensions(lang))
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  return out;
}

// The endings of the files Python's import system finds by a module's name.
constexpr std::string_view kPythonModuleEndings[] = {".py", ".pyi"};

// Whether a Python file is one a module name finds (`a.py`, `a.pyi`; a
// `.py3` script or a Bazel file is none).
bool is_python_module_file(std::string_view path) {
  if (!is_python_path(path)) return false;
  for (const std::string_view e : kPythonModuleEndings)
    if (ends_with(path, e)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The most of a go.mod file read: its module line comes first, and the
// largest hold some thousands of lines.
constexpr size_t kMaxGoModBytes = size_t{1} << 20;

// The first kMaxGoModBytes of a go.mod file: only a regular file (a FIFO or
// a device in its place is never opened, nor waited on); none when there
// is none or it cannot be read.
std::optional<std::string> read_go_mod_head(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int raw;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  util::OwnedFd fd(raw);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (text.size() < kMaxGoModBytes) {
    const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, kMaxGoModBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The module path a go.mod file declares, or none.
std::optional<std::string> read_go_module(const std::string& file) {
  const std::optional<std::string> text = read_go_mod_head(file);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  for (int lines = 0; lines < 10000 && !rest.empty(); ++lines) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view l = trim(line);
    if (!l.starts_with("module")) continue;
    l = l.substr(6);
    if (l.empty() || (l.front() != ' ' && l.front() != '\t' && l.front() != '"')) continue;
    l = trim(l);
    if (const size_t comment = l.find("//"); comment != std::string_view::npos) l = trim(l.substr(0, comment));
    if (l.size() >= 2 && l.front() == '"' && l.back() == '"') l = l.substr(1, l.size() - 2);
    if (l.empty()) return std::nullopt;
    return std::string(l);
  }
  return std::nullopt;
}

// The Go module whose go.mod lies in a folder or above it: its folder and
// module path. Each folder's answer is kept.
class GoModules {
 public:
  struct Module {
    std::string root;
    std::string path;
  };
  const Module* of(std::string_view folder) {
    std::vector<std::string> walked;
    const Module* found = nullptr;
    for (std::string_view d = folder;;) {
      if (auto it = by_folder_.find(std::string(d)); it != by_folder_.end()) {
        found = it->second;
        break;
      }
      walked.emplace_back(d);
      if (auto module = read_go_module(std::string(d.empty() ? "." : d) + "/go.mod")) {
        modules_.push_back(std::make_unique<Module>(Module{std::string(d), std::move(*module)}));
        found = modules_.back().get();
        break;
      }
      if (d.empty() || d == "/") break;
      d = folder_of(d);
    }
    for (std::string& w : walked) by_folder_.emplace(std::move(w), found);
    return found;
  }

 private:
  std::unordered_map<std::string, const Module*> by_folder_;
  std::vector<std::unique_ptr<Module>> modules_;
};

// The name a Go import path's package is used by when no alias is given:
// its last element, past a major-version suffix ("v2").
std::string_view go_package_name(std::string_view import_path) {
  std::string_view last = file_name_of(import_path);
  const bool version = last.size() >= 2 && last[0] == 'v' &&
                       last.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  if (version && last.size() < import_path.size()) last = file_name_of(folder_of(import_path));
  if (const size_t dot = last.find('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  return last;
}

bool simple_name(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The Python files by path, and by the module name they answer to (a
// module's stem, a package's folder name for its __init__).
class PythonModules {
 public:
  PythonModules(const Interner& interner, const SymbolTable& table) {
    for (const auto& [id, node] : table.files_by_path) {
      const std::string_view path = interner.text_of(id);
      if (!is_python_module_file(path)) continue;
      by_path_.emplace(path, id);
      const ModuleNames m = module_names_of(path);
      if (m.stem == "__init__") by_name_[m.folder].emplace_back(path, id);
      else by_name_[m.stem].emplace_back(path, id);
    }
  }

  // The file of the dotted module `dotted` seen from `from`: the one whose
  // root (the folder the dotted path starts in) is the importing file's
  // folder or one above it, the nearest such root winning; none on a tie.
  // `buf` is scratch.
  std::optional<NameId> find(std::string_view dotted, std::string_view from, std::string& buf) const {
    // The roots the answer may have are the importing file's folders (and
    // ""), so the files to ask for are a few per folder, whatever the
    // number of modules sharing the name; a name whose segments do not
    // spell a path (an empty one, a slash) is read from the list.
    const bool spelled = !dotted.empty() && dotted.front() != '.' && dotted.back() != '.' &&
                         dotted.find("..") == std::string_view::npos && dotted.find('/') == std::string_view::npos;
    if (!spelled) return find_listed(dotted, from);
    std::string_view root = folder_of(from);
    for (;;) {
      std::optional<NameId> found;
      bool tie = false;
      // The files of the module below `root`: `lead` (then a slash when
      // `slash`) and the dotted path as folders.
      auto probe = [&](std::string_view lead, bool slash) {
        for (const std::string_view tail : {std::string_view(".py"), std::string_view(".pyi"),
                                            std::string_view("/__init__.py"), std::string_view("/__init__.pyi")}) {
          buf.assign(lead);
          if (slash) buf.push_back('/');
          for (const char c : dotted) buf.push_back(c == '.' ? '/' : c);
          buf.append(tail);
          const auto it = by_path_.find(buf);
          if (it == by_path_.end() || !matches(it->first, dotted, from)) continue;
          if (found) tie = true;
          found = it->second;
        }
      };
      if (root != "/") {
        probe(root, !root.empty());
      } else {
        // folder_of gives "/" for a path beginning "/" or "//".
        probe("/", false);
        probe("//", false);
      }
      if (found) return tie ? std::nullopt : found;
      if (root.empty()) return std::nullopt;
      root = root == "/" ? std::string_view{} : folder_of(root);
    }
  }

 private:
  // The root `path` has as the file of the dotted module `dotted`, when it
  // is that module's file at all.
  static std::optional<std::string_view> root_as(std::string_view path, std::string_view dotted) {
    // The module's segments from its last back: a module's stem, then
    // its folders (a package's folder first for its __init__).
    const ModuleNames names = module_names_of(path);
    std::string_view at = path;
    std::string_view name = names.stem;
    if (names.stem == "__init__") {
      at = folder_of(path);
      name = file_name_of(at);
    }
    std::string_view segments = dotted;
    for (;;) {
      const size_t cut = segments.rfind('.');
      const std::string_view seg = cut == std::string_view::npos ? segments : segments.substr(cut + 1);
      if (name != seg) return std::nullopt;
      at = folder_of(at);
      if (cut == std::string_view::npos) return at;
      segments = segments.substr(0, cut);
      name = file_name_of(at);
    }
  }

  // Whether the root of `path` as the module `dotted` holds `from`.
  static bool matches(std::string_view path, std::string_view dotted, std::string_view from) {
    const std::optional<std::string_view> root = root_as(path, dotted);
    if (!root) return false;
    const std::string_view from_folder = folder_of(from);
    return root->empty() || from_folder == *root ||
           (from_folder.size() > root->size() && from_folder.starts_with(*root) && from_folder[root->size()] == '/');
  }

  // find() by reading every file of the module's last name.
  std::optional<NameId> find_listed(std::string_view dotted, std::string_view from) const {
    const size_t dot = dotted.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
    auto it = by_name_.find(last);
    if (it == by_name_.end()) return std::nullopt;
    std::optional<NameId> best;
    size_t best_root = 0;
    bool tie = false;
    for (const auto& [path, id] : it->second) {
      if (!matches(path, dotted, from)) continue;
      const size_t root = root_as(path, dotted)->size();
      if (!best || root > best_root) {
        best = id;
        best_root = root;
        tie = false;
      } else if (root == best_root) {
        tie = true;
      }
    }
    if (tie) return std::nullopt;
    return best;
  }

  std::unordered_map<std::string_view, NameId> by_path_;
  std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, NameId>>> by_name_;
};

}  // namespace

bool is_script_path(std::string_view path) { return is_script_language(code_language(file_language(path))); }
bool is_go_path(std::string_view path) { return file_language(path) == SupportLang::Go; }
bool is_python_path(std::string_view path) { return file_language(path) == SupportLang::Python; }

bool is_relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::optional<NameId> script_module_file(const Interner& interner, const SymbolTable& table, std::string_view from,
                                         std::string_view specifier, std::string& buf) {
  if (!is_relative_specifier(specifier)) return std::nullopt;
  buf.assign(folder_of(from));
  size_t pos = 0;
  while (pos <= specifier.size()) {
    size_t end = specifier.find('/', pos);
    if (end == std::string_view::npos) end = specifier.size();
    const std::string_view comp = specifier.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      const size_t cut = buf.rfind('/');
      if (cut == std::string::npos) buf.clear();
      else buf.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (!buf.empty() && buf.back() != '/') buf.push_back('/');
    buf.append(comp);
  }
  const size_t base = buf.size();
  auto found = [&]() -> std::optional<NameId> {
    const NameId id = interner.peek(buf);
    if (id != 0 && table.file_of(id) != nullptr) return id;
    return std::nullopt;
  };
  if (auto f = found()) return f;
  for (const std::string& e : script_endings()) {
    buf.resize(base);
    buf.append(e);
    if (auto f = found()) return f;
  }
  // TypeScript names its own files by the script they compile to.
  const std::string_view written = std::string_view(buf).substr(0, base);
  if (const std::optional<std::string_view> ext = language::path_extension(written);
      ext && file_language(written) == SupportLang::JavaScript) {
    const size_t stem = base - ext->size();
    for (const std::string_view e : typescript_endings_of(*ext)) {
      buf.resize(stem);
      buf.append(e);
      if (auto f = found()) return f;
    }
  }
  for (const std::string& e : script_endings()) {
    buf.resize(base);
    buf.append("/index");
    buf.append(e);
    if (auto f = found()) return f;
  }
  return std::nullopt;
}

std::optional<NameId> python_module_file(const Interner& interner, const SymbolTable& table, std::string_view from,
                                         std::string_view dotted, std::string& buf) {
  size_t dots = 0;
  while (dots < dotted.size() && dotted[dots] == '.') ++dots;
  const std::string_view rest = dotted.substr(dots);
  if (rest.empty() && dots == 0) return std::nullopt;
  // The module under `base`: the package's __init__, then the module file.
  auto under = [&](std::string_view base) -> std::optional<NameId> {
    buf.assign(base);
    for (std::string_view segments = rest; !segments.empty();) {
      const size_t cut = segments.find('.');
      const std::string_view seg = segments.substr(0, cut);
      if (seg.empty()) return std::nullopt;
      if (!buf.empty()) buf.push_back('/');
      buf.append(seg);
      segments = cut == std::string_view::npos ? std::string_view{} : segments.substr(cut + 1);
    }
    const size_t stem = buf.size();
    for (const std::string_view tail : {"/__init__.py", "/__init__.pyi", ".py", ".pyi"}) {
      if (rest.empty() && tail.front() == '.') break;
      buf.resize(stem);
      if (buf.empty() && tail.front() == '/') buf.append(tail.substr(1));
      else buf.append(tail);
      const NameId id = interner.peek(buf);
      if (id != 0 && table.file_of(id) != nullptr) return id;
    }
    return std::nullopt;
  };
  std::string_view base = folder_of(from);
  if (dots != 0) {
    for (size_t up = 1; up < dots; ++up) {
      if (base.empty()) return std::nullopt;
      base = folder_of(base);
    }
    return under(base);
  }
  // Absolute: the nearest folder that is no package itself (the tree's
  // root, a source folder: where Python's path starts), else the nearest
  // folder at all; never the importing file itself.
  // (The tree's root counts as a package when it holds an __init__ too, so
  // that tree-relative and rooted paths give one answer.)
  auto is_package = [&](std::string_view folder) {
    for (const std::string_view init : {"/__init__.py", "/__init__.pyi"}) {
      buf.assign(folder);
      buf.append(folder.empty() ? init.substr(1) : init);
      const NameId id = interner.peek(buf);
      if (id != 0 && table.file_of(id) != nullptr) return true;
    }
    return false;
  };
  std::optional<NameId> nearest;
  for (;;) {
    if (auto file = under(base); file && interner.text_of(*file) != from) {
      if (!is_package(base)) return file;
      if (!nearest) nearest = file;
    }
    if (base.empty() || base == "/") return nearest;
    base = folder_of(base);
  }
}

namespace {

// What one import gives the module bindings, worked out apart from the
// others; applied in import order, so the maps are what one pass in that
// order makes.
struct BindingStep {
  enum class Kind : uint8_t {
    Module,       // the module binding `key` is `value`
    ModuleIfNew,  // the same, unless an earlier step bound `key`
    Unbound,      // the unbound import `key` names the file `value`
    Go,           // the Go import `ref`, worked out in order
    Package,      // the package head of the Python import `ref`, in order
  };
  Kind kind = Kind::Module;
  uint64_t key = 0;
  NameId value = 0;
  uint32_t ref = 0;
};

// The package `import a.b` binds as well (its __init__, as `a`), when no
// other import of the file binds the name.
std::optional<BindingStep> python_package_step(const Reference& r, NameId head_id, std::string_view head,
                                               std::string_view from, const SymbolTable& table,
                                               const PythonModules& python, std::string& probe) {
  if (table.binding(r.path, head_id) != nullptr) return std::nullopt;
  const std::optional<NameId> package = python.find(head, from, probe);
  if (!package || *package == r.path) return std::nullopt;
  return BindingStep{BindingStep::Kind::ModuleIfNew, SymbolTable::binding_key(r.path, head_id), *package, 0};
}

// The steps of the imports [begin, end) into `out`: the script and Python
// imports' own, each Go import's as a step to work out in order (it reads
// the go.mod files, each folder's answer kept, and names the package).
void binding_steps(const Interner& interner, const SymbolTable& table, const PythonModules* python,
                   std::span<const Reference> imports, size_t begin, size_t end, std::vector<BindingStep>& out) {
  std::string buf, probe;
  FileLanguageMemo language_of;
  for (size_t i = begin; i < end; ++i) {
    const Reference& r = imports[i];
    if (r.kind != kKindImport) continue;
    const std::string_view from = interner.text_of(r.path);
    const std::string_view name = interner.text_of(r.name);
    const std::optional<SupportLang> lang = language_of.of(interner, r.path);
    if (is_script_language(code_language(lang))) {
      if (r.qualifier != 0) {
        const NameId local = r.alias != 0 ? r.alias : r.name;
        if (table.binding(r.path, local) == nullptr) {
          const std::string_view spec = interner.text_of(r.qualifier);
          std::optional<NameId> file;
          if (is_relative_specifier(spec)) file = script_module_file(interner, table, from, spec, buf);
          out.push_back({BindingStep::Kind::Unbound, SymbolTable::binding_key(r.path, local), file.value_or(0), 0});
        }
        continue;
      }
      if (r.alias == 0) continue;
      if (auto f = script_module_file(interner, table, from, name, buf))
        out.push_back({BindingStep::Kind::Module, SymbolTable::binding_key(r.path, r.alias), *f, 0});
    } else if (lang == SupportLang::Go) {
      out.push_back({BindingStep::Kind::Go, 0, 0, static_cast<uint32_t>(i)});
    } else if (lang == SupportLang::Python) {
      const NameId local = r.alias != 0 ? r.alias : r.name;
      if (r.qualifier != 0 && table.binding(r.path, local) != nullptr) continue;
      std::optional<NameId> file;
      if (r.qualifier != 0) {
        // `from X import b`: the module X.b, found as X is.
        const std::string_view module = interner.text_of(r.qualifier);
        buf.assign(module);
        if (module.back() != '.') buf.push_back('.');
        buf.append(name);
        file = python_module_file(interner, table, from, buf, probe);
      } else {
        file = python->find(name, from, probe);
      }
      if (file && *file != r.path)
        out.push_back({BindingStep::Kind::Module, SymbolTable::binding_key(r.path, local), *file, 0});
      // `import a.b` binds the package a as well (its __init__), unless
      // another import of the file binds that name.
      const std::string_view dotted = interner.text_of(local);
      const size_t dot = dotted.find('.');
      if (r.qualifier != 0 && r.alias != 0 && dot != std::string_view::npos && buf == dotted) {
        const std::string_view head = dotted.substr(0, dot);
        // A name never interned yet is interned in order, with the steps
        // applied, so the interner's ids do not depend on the threads.
        const NameId head_id = interner.peek(head);
        if (head_id == 0) {
          out.push_back({BindingStep::Kind::Package, 0, 0, static_cast<uint32_t>(i)});
        } else if (auto step = python_package_step(r, head_id, head, from, table, *python, probe)) {
          out.push_back(*step);
        }
      }
    }
  }
}

}  // namespace

void seed_module_bindings(Interner& interner, SymbolTable& table, std::span<const Reference> imports) {
  PELNAR_ASSERT(imports.size() <= UINT32_MAX, "import positions fit 32 bits");
  std::optional<PythonModules> python;
  FileLanguageMemo language_of;
  for (const Reference& r : imports)
    if (r.kind == kKindImport && language_of.of(interner, r.path) == SupportLang::Python) {
      python.emplace(interner, table);
      break;
    }
  // The imports' steps, worked out in parallel a run of imports at a time.
  constexpr size_t kRun = 1024;
  const size_t runs = (imports.size() + kRun - 1) / kRun;
  std::vector<std::vector<BindingStep>> steps(runs);
  tbb::parallel_for(size_t{0}, runs, [&](size_t k) {
    binding_steps(interner, table, python ? &*python : nullptr, imports, k * kRun,
                  std::min(imports.size(), (k + 1) * kRun), steps[k]);
  });

  std::unordered_map<uint64_t, NameId> out;
  std::unordered_map<uint64_t, NameId> unbound;
  std::unordered_set<uint64_t> rebound;
  std::unordered_set<std::string_view> go_folders;
  bool go_known = false;
  GoModules go_modules;
  std::string probe;
  auto go_step = [&](const Reference& r) {
    const std::string_view from = interner.text_of(r.path);
    const std::string_view name = interner.text_of(r.name);
    if (!go_known) {
      go_known = true;
      for (const auto& [id, node] : table.files_by_path) {
        const std::string_view p = interner.text_of(id);
        if (is_go_path(p)) go_folders.insert(folder_of(p));
      }
    }
    // The package's folder: its module's root and the rest of its path,
    // or the module's vendored copy. A package outside the tree is bound
    // all the same, to its import path, which holds nothing of the tree:
    // `strings.Trim()` names no function of the caller's package.
    std::string folder(name);
    if (const GoModules::Module* m = go_modules.of(folder_of(from))) {
      auto join = [&](std::string_view rest) {
        folder = m->root;
        if (!folder.empty() && folder.back() != '/' && !rest.empty()) folder.push_back('/');
        folder.append(rest);
      };
      // The standard library's module "std" holds every path whose first
      // element names no host.
      const bool std_path = m->path == "std" && file_name_of(name.substr(0, name.find('/'))).find('.') ==
                                                    std::string_view::npos;
      if (name == m->path) join({});
      else if (name.starts_with(m->path) && name[m->path.size()] == '/') join(name.substr(m->path.size() + 1));
      else if (std_path) join(name);
      else join("vendor/" + std::string(name));
      if (!go_folders.count(folder)) folder.assign(name);
    }
    NameId local = r.alias;
    if (local == 0) {
      const std::string_view pkg = go_package_name(name);
      if (!simple_name(pkg)) return;
      local = interner.intern(pkg);
    }
    out[SymbolTable::binding_key(r.path, local)] = interner.intern(folder);
  };
  for (const std::vector<BindingStep>& run : steps)
    for (const BindingStep& step : run) {
      switch (step.kind) {
        case BindingStep::Kind::Module: {
          auto [at, fresh] = out.try_emplace(step.key, step.value);
          if (!fresh && at->second != step.value) {
            rebound.insert(step.key);
            at->second = step.value;
          }
          break;
        }
        case BindingStep::Kind::ModuleIfNew:
          out.try_emplace(step.key, step.value);
          break;
        case BindingStep::Kind::Unbound:
          unbound[step.key] = step.value;
          break;
        case BindingStep::Kind::Go:
          go_step(imports[step.ref]);
          break;
        case BindingStep::Kind::Package: {
          const Reference& r = imports[step.ref];
          const std::string_view dotted = interner.text_of(r.alias);
          const std::string_view head = dotted.substr(0, dotted.find('.'));
          if (auto p = python_package_step(r, interner.intern(head), head, interner.text_of(r.path), table, *python,
                                           probe))
            out.try_emplace(p->key, p->value);
          break;
        }
      }
    }
  table.module_bindings = std::move(out);
  table.module_rebindings = std::move(rebound);
  table.unbound_imports = std::move(unbound);
}

bool is_python_star_import(const Interner& interner, const Reference& r) {
  return r.kind == kKindImport && r.qualifier != 0 && interner.text_of(r.name) == "*" &&
         is_python_path(interner.text_of(r.path));
}

void seed_star_imports(const Interner& interner, SymbolTable& table, std::span<const Reference> imports) {
  table.star_imports.clear();
  std::string probe;
  for (const Reference& r : imports) {
    if (!is_python_star_import(interner, r)) continue;
    const std::optional<NameId> file =
        python_module_file(interner, table, interner.text_of(r.path), interner.text_of(r.qualifier), probe);
    if (file && *file == r.path) continue;
    table.star_imports[r.path].push_back({file.value_or(0), r.span_start});
  }
}

}  // namespace pelnar::resolve
