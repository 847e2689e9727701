#include "resolve/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/owned_fd.h"

namespace pelnar::resolve {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kScriptExtensions[] = {".js", ".ts", ".tsx", ".jsx", ".mjs", ".cjs", ".mts", ".cts"};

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

// The Python files by the module name they answer to: a module's stem, a
// package's folder name for its __init__.
class PythonModules {
 public:
  PythonModules(const Interner& interner, const SymbolTable& table) {
    for (const auto& [id, node] : table.files_by_path) {
      const std::string_view path = interner.text_of(id);
      if (!is_python_path(path)) continue;
      const ModuleNames m = module_names_of(path);
      if (m.stem == "__init__") by_name_[m.folder].emplace_back(path, id);
      else by_name_[m.stem].emplace_back(path, id);
    }
  }

  // The file of the dotted module `dotted` seen from `from`: the one whose
  // root (the folder the dotted path starts in) is the importing file's
  // folder or one above it, the nearest such root winning; none on a tie.
  std::optional<NameId> find(std::string_view dotted, std::string_view from) const {
    const size_t dot = dotted.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
    auto it = by_name_.find(last);
    if (it == by_name_.end()) return std::nullopt;
    const std::string_view from_folder = folder_of(from);
    std::optional<NameId> best;
    size_t best_root = 0;
    bool tie = false;
    for (const auto& [path, id] : it->second) {
      // The module's segments from its last back: a module's stem, then
      // its folders (a package's folder first for its __init__).
      const ModuleNames names = module_names_of(path);
      std::string_view at = path;
      std::string_view name = names.stem;
      if (names.stem == "__init__") {
        at = folder_of(path);
        name = file_name_of(at);
      }
      bool ok = true;
      std::string_view segments = dotted;
      for (;;) {
        const size_t cut = segments.rfind('.');
        const std::string_view seg = cut == std::string_view::npos ? segments : segments.substr(cut + 1);
        if (name != seg) {
          ok = false;
          break;
        }
        at = folder_of(at);
        if (cut == std::string_view::npos) break;
        segments = segments.substr(0, cut);
        name = file_name_of(at);
      }
      if (!ok) continue;
      // The root must hold the importing file.
      const std::string_view root = at;
      const bool holds = root.empty() || from_folder == root ||
                         (from_folder.size() > root.size() && from_folder.starts_with(root) &&
                          from_folder[root.size()] == '/');
      if (!holds) continue;
      if (!best || root.size() > best_root) {
        best = id;
        best_root = root.size();
        tie = false;
      } else if (root.size() == best_root) {
        tie = true;
      }
    }
    if (tie) return std::nullopt;
    return best;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, NameId>>> by_name_;
};

}  // namespace

bool is_script_path(std::string_view path) {
  for (const std::string_view e : kScriptExtensions)
    if (ends_with(path, e)) return true;
  return false;
}
bool is_go_path(std::string_view path) { return ends_with(path, ".go"); }
bool is_python_path(std::string_view path) { return ends_with(path, ".py") || ends_with(path, ".pyi"); }

bool is_relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::optional<NameId> script_module_file(Interner& interner, const SymbolTable& table, std::string_view from,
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
  for (const std::string_view e : kScriptExtensions) {
    buf.resize(base);
    buf.append(e);
    if (auto f = found()) return f;
  }
  // TypeScript names its own files by the script they compile to.
  const std::string_view written = std::string_view(buf).substr(0, base);
  for (const std::string_view js : {std::string_view(".js"), std::string_view(".mjs"), std::string_view(".jsx")}) {
    if (!ends_with(written, js)) continue;
    const size_t stem = base - js.size();
    for (const std::string_view e : {std::string_view(".ts"), std::string_view(".tsx"), std::string_view(".mts")}) {
      buf.resize(stem);
      buf.append(e);
      if (auto f = found()) return f;
    }
    break;
  }
  for (const std::string_view e : kScriptExtensions) {
    buf.resize(base);
    buf.append("/index");
    buf.append(e);
    if (auto f = found()) return f;
  }
  return std::nullopt;
}

std::optional<NameId> python_module_file(Interner& interner, const SymbolTable& table, std::string_view from,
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

void seed_module_bindings(Interner& interner, SymbolTable& table, std::span<const Reference> imports) {
  std::unordered_map<uint64_t, NameId> out;
  std::unordered_map<uint64_t, NameId> unbound;
  std::unordered_set<std::string_view> go_folders;
  bool go_known = false;
  GoModules go_modules;
  std::optional<PythonModules> python;
  std::string buf, spare;
  for (const Reference& r : imports) {
    if (r.kind != kKindImport) continue;
    const std::string_view from = interner.text_of(r.path);
    const std::string_view name = interner.text_of(r.name);
    if (is_script_path(from)) {
      if (r.qualifier != 0) {
        const NameId local = r.alias != 0 ? r.alias : r.name;
        if (table.binding(r.path, local) == nullptr) {
          const std::string_view spec = interner.text_of(r.qualifier);
          std::optional<NameId> file;
          if (is_relative_specifier(spec)) file = script_module_file(interner, table, from, spec, buf);
          unbound[SymbolTable::binding_key(r.path, local)] = file.value_or(0);
        }
        continue;
      }
      if (r.alias == 0) continue;
      if (auto f = script_module_file(interner, table, from, name, buf))
        out[SymbolTable::binding_key(r.path, r.alias)] = *f;
    } else if (is_go_path(from)) {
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
        if (!simple_name(pkg)) continue;
        local = interner.intern(pkg);
      }
      out[SymbolTable::binding_key(r.path, local)] = interner.intern(folder);
    } else if (is_python_path(from)) {
      const NameId local = r.alias != 0 ? r.alias : r.name;
      if (r.qualifier != 0 && table.binding(r.path, local) != nullptr) continue;
      if (!python) python.emplace(interner, table);
      std::optional<NameId> file;
      if (r.qualifier != 0) {
        // `from X import b`: the module X.b, found as X is.
        const std::string_view module = interner.text_of(r.qualifier);
        buf.assign(module);
        if (module.back() != '.') buf.push_back('.');
        buf.append(name);
        file = python_module_file(interner, table, from, buf, spare);
      } else {
        file = python->find(name, from);
      }
      if (file && *file != r.path) out[SymbolTable::binding_key(r.path, local)] = *file;
      // `import a.b` binds the package a as well (its __init__), unless
      // another import of the file binds that name.
      const std::string_view dotted = interner.text_of(local);
      const size_t dot = dotted.find('.');
      if (r.qualifier != 0 && r.alias != 0 && dot != std::string_view::npos && buf == dotted) {
        const std::string_view head = dotted.substr(0, dot);
        const NameId head_id = interner.intern(head);
        if (table.binding(r.path, head_id) == nullptr)
          if (auto package = python->find(head, from); package && *package != r.path)
            out.try_emplace(SymbolTable::binding_key(r.path, head_id), *package);
      }
    }
  }
  table.module_bindings = std::move(out);
  table.unbound_imports = std::move(unbound);
}

}  // namespace pelnar::resolve
