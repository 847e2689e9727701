/*
 * Turns custom language settings into loaded tree-sitter grammars and publishes them as one
 * process-wide registry. register_custom_langs prepares every record first, so a missing target
 * path is reported before any library is opened, and then passes the records to load one by one.
 * Each loaded entry holds a grammar and its library handle, and a LoadedSet owns the entries until
 * publication, so an early return releases them. When a registry is already in place, the fresh
 * set is only compared with it and then dropped.
 */
#include "language/dynamic_lang.h"

#include <dlfcn.h>
#include <tree_sitter/api.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "language/grammar_digest.h"
#include "language/registry.h"

namespace pelnar::language {
namespace {

using Kind = DynamicLangErrorKind;

// Both ends are accepted: versions 13 and 15 load, while 12, 16 and the 0 used for a null grammar
// are refused.
constexpr uint32_t kMinAbi = 13;
constexpr uint32_t kMaxAbi = 15;

DynamicLangError make_error(Kind kind, std::vector<std::string> causes = {}) {
  DynamicLangError e{kind, {}, 0, 0, false, std::move(causes)};
  return e;
}

// For ENOENT, which is 2 on Linux and macOS, this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The number is kept beside the text so that a caller can test the cause without parsing a
// message.
DynamicLangError path_error(int err, std::string text) {
  DynamicLangError e = make_error(Kind::GetLibPath, {std::move(text)});
  e.os_errno = err;
  return e;
}

// The loader's failure: its own line, then the system's text beneath it.
std::vector<std::string> loader_causes(const char* call, const char* system_text) {
  // dlerror may return null, and building a std::string from null is undefined, so this case needs
  // its own text.
  if (system_text == nullptr || *system_text == '\0')
    return {std::string(call) + " failed, but system did not report the error"};
  return {std::string(call) + " failed", system_text};
}

// Releases what a loaded entry holds: the grammar, then its library.
void release(DynamicEntry& e) {
  // The grammar's tables live in the library's memory, which dlclose may unmap, so the grammar
  // must go first. Nulling both fields makes a second release do nothing.
  if (e.grammar) ts_language_delete(e.grammar);
  e.grammar = nullptr;
  if (e.library) dlclose(e.library);
  e.library = nullptr;
}

// Owns the entries loaded by one call until they are published.
struct LoadedSet {
  std::unique_ptr<DynamicRegistry> reg = std::make_unique<DynamicRegistry>();
  // A null reg means the registry was handed over. Its entries must then stay loaded, because the
  // published grammars still point into the libraries.
  ~LoadedSet() {
    if (reg)
      for (auto& e : reg->langs) release(e);
  }
};

// Phase two for one registration: resolve, open, look up, call, check.
Result<DynamicEntry, DynamicLangError> load(const Registration& r) {
  // The C calls below stop at the first NUL, so "a.so", a NUL and "x" would silently open "a.so".
  // The path is refused before it gets that far.
  if (r.path.find('\0') != std::string::npos)
    return Err(path_error(EINVAL, "file name contained an unexpected NUL byte"));
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. The
  // canonical form also lets same_registration match two spellings of one file, such as a symlink
  // and its target.
  std::unique_ptr<char, decltype(&std::free)> canon(realpath(r.path.c_str(), nullptr), &std::free);
  if (!canon) {
    // errno is saved at once, since building the message may overwrite it.
    int err = errno;
    return Err(path_error(err, os_error_text(err)));
  }
  std::string canonical(canon.get());

  // Clears any older error, so that the text read after a failed dlopen belongs to that call.
  dlerror();
  void* lib = dlopen(canonical.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return Err(make_error(Kind::OpenLib, loader_causes("dlopen", dlerror())));

  // From here on the library is open, and each failure path must close it, because no DynamicEntry
  // owns it yet.
  if (r.symbol.find('\0') != std::string::npos) {
    dlclose(lib);
    return Err(make_error(Kind::ReadSymbol, {"dlsym failed", "symbol name contained an unexpected NUL byte"}));
  }
  dlerror();
  void* sym = dlsym(lib, r.symbol.c_str());
  if (sym == nullptr) {
    // The text is copied before dlclose, which may replace or free the loader's message.
    DynamicLangError e = make_error(Kind::ReadSymbol, loader_causes("dlsym", dlerror()));
    dlclose(lib);
    return Err(std::move(e));
  }

  using EntryFn = const TSLanguage* (*)();
  // dlsym returns an untyped address, so nothing here can check the signature: the symbol has to
  // name a function that takes no arguments and returns a grammar.
  const TSLanguage* grammar = reinterpret_cast<EntryFn>(sym)();
  // A null grammar has no version to read; it is refused like version 0.
  uint32_t version = grammar ? ts_language_abi_version(grammar) : 0;
  if (version < kMinAbi || version > kMaxAbi) {
    if (grammar) ts_language_delete(grammar);
    dlclose(lib);
    DynamicLangError e = make_error(Kind::IncompatibleVersion);
    e.version = version;
    return Err(std::move(e));
  }
  // Every registered grammar must have a digest (the grammar stamp covers
  // it), which needs its names to be valid UTF-8.
  if (auto digest = grammar_digest_of(grammar); !digest) {
    ts_language_delete(grammar);
    dlclose(lib);
    return Err(make_error(Kind::InvalidGrammar, {digest.error()}));
  }

  // With neither character set, both are '$'. With only the meta-variable character set to '#',
  // both are '#'. With only the expando set to '_', they are '$' and '_'.
  char32_t meta = r.meta_var_char.value_or(U'$');
  char32_t expando = r.expando_char.value_or(meta);
  return DynamicEntry{r.name, grammar, lib, meta, expando, std::move(canonical), r.symbol, r.extensions};
}

// Compares settings, not the grammar and library handles. Extensions are compared in order, so
// {"a", "b"} and {"b", "a"} count as different registrations.
bool same_registration(const DynamicEntry& a, const DynamicEntry& b) {
  return a.name == b.name && a.library_path == b.library_path && a.symbol == b.symbol &&
         a.meta_var_char == b.meta_var_char && a.expando_char == b.expando_char && a.extensions == b.extensions;
}

// With the registry already set: success when every new entry is already
// registered exactly so, else the error naming the first one that is not.
Result<Unit, DynamicLangError> check_against(const DynamicRegistry& current, const DynamicRegistry& fresh) {
  for (const DynamicEntry& e : fresh.langs) {
    const DynamicEntry* same_name = nullptr;
    for (const DynamicEntry& c : current.langs)
      if (c.name == e.name) {
        same_name = &c;
        break;
      }
    // A language that matches is skipped. Otherwise same_name tells the two failures apart: set
    // means the name exists with other settings, null means the language would be new.
    if (same_name && same_registration(*same_name, e)) continue;
    DynamicLangError err = make_error(Kind::AlreadyRegistered);
    err.text = e.name;
    err.name_taken = same_name != nullptr;
    return Err(std::move(err));
  }
  return Unit{};
}

// A local static is built on first use, and the language makes that initialisation thread-safe.
std::mutex& register_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string DynamicLangError::message() const {
  switch (kind) {
    case Kind::NotConfigured: return "Target dynamic lib `" + text + "` is not configure";
    case Kind::OpenLib: return "cannot load lib";
    case Kind::ReadSymbol: return "cannot read symbol";
    case Kind::IncompatibleVersion:
      return "Incompatible tree-sitter parser version `" + std::to_string(version) + "`";
    case Kind::GetLibPath: return "cannot get the absolute path of dynamic lib";
    case Kind::InvalidGrammar: return "grammar of dynamic lib has names that are not valid UTF-8";
    case Kind::AlreadyRegistered:
      if (name_taken) return "Dynamic language `" + text + "` is already registered with other settings";
      return "Dynamic language `" + text + "` cannot be registered: the registry of dynamic languages is already set";
  }
  return {};
}

std::vector<std::string> DynamicLangError::chain() const {
  std::vector<std::string> out;
  out.push_back(message());
  out.insert(out.end(), causes.begin(), causes.end());
  return out;
}

Result<Registration, DynamicLangError> prepare_registration(std::string name, const CustomLang& lang,
                                                            std::string_view base_dir) {
  std::string chosen;
  // A single path wins: per_target is not looked at when both are given.
  if (lang.library_path.single) {
    chosen = *lang.library_path.single;
  } else {
    bool found = false;
    for (const auto& [target, path] : lang.library_path.per_target)
      if (target == kTargetTriple) {
        chosen = path;
        found = true;
        break;
      }
    if (!found) {
      DynamicLangError e = make_error(Kind::NotConfigured);
      e.text = std::string(kTargetTriple);
      return Err(std::move(e));
    }
  }
  // With base "/etc/app", "libs/a.so" becomes "/etc/app/libs/a.so", while "/opt/a.so" stays as it
  // is.
  std::string joined = (std::filesystem::path(base_dir) / std::filesystem::path(chosen)).string();
  // Must be built before name is moved from in the return below. A language "foo" without its own
  // symbol gets "tree_sitter_foo".
  std::string symbol = lang.language_symbol ? *lang.language_symbol : "tree_sitter_" + name;
  return Registration{std::move(name), std::move(joined), std::move(symbol), lang.meta_var_char, lang.expando_char,
                      lang.extensions};
}

Result<Unit, DynamicLangError> register_custom_langs(std::string_view base_dir,
                                                     const std::vector<std::pair<std::string, CustomLang>>& langs) {
  // Held through loading and publishing, so two calls cannot both find the registry unset and race
  // to fill it.
  std::lock_guard<std::mutex> lock(register_mutex());

  std::vector<Registration> regs;
  regs.reserve(langs.size());
  for (const auto& [name, lang] : langs) {
    auto r = prepare_registration(name, lang, base_dir);
    if (!r) return Err(std::move(r).error());
    regs.push_back(std::move(*r));
  }

  LoadedSet loaded;
  for (const Registration& r : regs) {
    auto entry = load(r);
    if (!entry) return Err(std::move(entry).error());  // `loaded` releases the rest
    // Taken before the push, so it is the index the new entry will get. If the second language has
    // extensions "x" and "y", the index gains ("x", 1) and ("y", 1).
    auto pos = static_cast<uint32_t>(loaded.reg->langs.size());
    loaded.reg->langs.push_back(std::move(*entry));
    for (const std::string& ext : r.extensions) loaded.reg->index.emplace_back(ext, pos);
  }

  // Nothing to add: publishing an empty registry would only stop every later
  // registration from taking effect.
  if (loaded.reg->langs.empty()) return Unit{};

  // The error copies the language name, so it stays valid after the fresh set is released on
  // return.
  if (const DynamicRegistry* current = dynamic_registry()) return check_against(*current, *loaded.reg);
  loaded.reg = publish_dynamic_registry(std::move(loaded.reg));
  // A set that comes back was not published, and it is compared like any late call. LoadedSet then
  // still owns it and releases it.
  if (loaded.reg) {
    // Set by a caller that does not go through this function.
    if (const DynamicRegistry* current = dynamic_registry()) return check_against(*current, *loaded.reg);
  }
  return Unit{};
}

// A handle is built from the entry's position and expando character, so it matches only while the
// registry keeps its order.
std::vector<SgLang> dynamic_all_langs() {
  std::vector<SgLang> out;
  if (const DynamicRegistry* reg = dynamic_registry())
    for (uint32_t i = 0; i < reg->langs.size(); ++i) out.push_back(SgLang::dynamic(reg->langs[i].expando_char, i));
  return out;
}

}  // namespace pelnar::language
