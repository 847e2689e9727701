// Grammars loaded at run time from shared libraries.
//
// A registration call takes a map from language name to `CustomLang`. It
// first prepares every record (choosing the library path, joining it onto a
// base directory, naming the entry function) without loading anything, then
// loads and checks every grammar, and finally publishes all of them, with an
// index of their extensions, in the process-wide registry. The registry is
// set once per process: a later call that would add or change anything
// fails with `AlreadyRegistered` instead of pretending to succeed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/sg_lang.h"
#include "util/result.h"

namespace pelnar::language {

// The target this build runs on; the key of a per-target library path map.
#if defined(__x86_64__)
#define PELNAR_TARGET_ARCH "x86_64"
#elif defined(__aarch64__)
#define PELNAR_TARGET_ARCH "aarch64"
#elif defined(__i386__)
#define PELNAR_TARGET_ARCH "i686"
#else
#define PELNAR_TARGET_ARCH "unknown"
#endif
#if defined(__APPLE__)
inline constexpr std::string_view kTargetTriple = PELNAR_TARGET_ARCH "-apple-darwin";
#elif defined(__linux__) && defined(__GLIBC__)
inline constexpr std::string_view kTargetTriple = PELNAR_TARGET_ARCH "-unknown-linux-gnu";
#elif defined(__linux__)
inline constexpr std::string_view kTargetTriple = PELNAR_TARGET_ARCH "-unknown-linux-musl";
#else
inline constexpr std::string_view kTargetTriple = PELNAR_TARGET_ARCH "-unknown-unknown";
#endif
#undef PELNAR_TARGET_ARCH

// One path, or a map from target triple to path (only this build's entry
// is used).
struct LibraryPath {
  std::optional<std::string> single;
  std::vector<std::pair<std::string, std::string>> per_target;
};

struct CustomLang {
  LibraryPath library_path;
  std::optional<std::string> language_symbol;  // default "tree_sitter_" + name
  std::optional<char32_t> meta_var_char;       // default '$'
  std::optional<char32_t> expando_char;        // default: the meta-variable character
  std::vector<std::string> extensions;
};

// One prepared record: nothing is loaded yet.
struct Registration {
  std::string name;
  std::string path;  // the chosen path joined onto the base directory
  std::string symbol;
  std::optional<char32_t> meta_var_char;
  std::optional<char32_t> expando_char;
  std::vector<std::string> extensions;
};

enum class DynamicLangErrorKind : uint8_t {
  NotConfigured,        // "Target dynamic lib `{}` is not configure"
  OpenLib,              // "cannot load lib"
  ReadSymbol,           // "cannot read symbol"
  IncompatibleVersion,  // "Incompatible tree-sitter parser version `{}`"
  GetLibPath,           // "cannot get the absolute path of dynamic lib"
  // A grammar whose name, symbol names or field names are not valid UTF-8:
  // it could not be digested, so it is refused here.
  InvalidGrammar,
  // The registry is already set and this call would add or change a
  // language.
  AlreadyRegistered,
};

struct DynamicLangError {
  DynamicLangErrorKind kind;
  // NotConfigured: the target triple; AlreadyRegistered: the language name.
  std::string text;
  uint32_t version = 0;  // IncompatibleVersion: the grammar's ABI version
  int os_errno = 0;      // GetLibPath: the operating system's error number
  // AlreadyRegistered: the name is registered, with other settings.
  bool name_taken = false;
  // The error's causes beneath it, outermost first (the loader's or the
  // operating system's texts).
  std::vector<std::string> causes;

  // The error's own display text.
  std::string message() const;
  // The message followed by every cause.
  std::vector<std::string> chain() const;
};

// Phase one for one record: chooses the library path, joins it onto `base_dir`
// (an absolute path replaces it) and names the entry function. Loads nothing.
Result<Registration, DynamicLangError> prepare_registration(std::string name, const CustomLang& lang,
                                                            std::string_view base_dir);

// Registers the languages of `langs` (positions follow its order). Returns the
// first failure; everything loaded by the call is released again on failure
// and the registry stays as it was. An empty list succeeds and changes
// nothing. Once the registry is set, a call whose every language is already
// registered exactly as given succeeds and changes nothing; any other call
// still loads and checks its grammars and then fails with AlreadyRegistered.
// Calls are serialised internally.
Result<Unit, DynamicLangError> register_custom_langs(std::string_view base_dir,
                                                     const std::vector<std::pair<std::string, CustomLang>>& langs);

// Handles of all registered grammars in registry order; empty while unset.
std::vector<SgLang> dynamic_all_langs();

}  // namespace pelnar::language
