// What a bare name reaches past its own file without an import, by the
// language the language table gives the file: whether another file's
// definition is in scope at all, and the names the language's runtime
// gives every module (its builtins).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "language/support_lang.h"

namespace pelnar::resolve {

struct FileScope {
  // Python, and JavaScript and TypeScript (with the scripts HTML, Vue,
  // Svelte and Astro embed): a name the file neither defines nor imports
  // is one of the language's builtins or a name error; another file's
  // definition of it is only a guess (a module's export is reached through
  // an import; a browser script's global lies outside what the index
  // tells apart). Go's package, C's declarations, Ruby's top level and
  // the like reach other files: those languages are not marked.
  bool imports_only = false;
  // Whose builtins `is_builtin` reads: none, Python's, or the ECMAScript
  // globals with the hosts' common ones (timers, fetch, URL, ...).
  enum class Builtins : uint8_t { None, Python, Script };
  Builtins builtins = Builtins::None;
  // TypeScript: `namespace A.B` declares one scope named A.B, which code
  // names as a path (`A.B.f()`).
  bool dotted_namespaces = false;
};

// The scope of a file's bare names, by its language (none known: nothing
// marked).
FileScope file_scope_of(std::optional<language::SupportLang> lang);
// The scope of the file `path`, by the language the language table gives
// it (file_language).
FileScope file_scope_of(std::string_view path);

// Whether `name` is a builtin of the scope's language: a name every module
// sees that no definition of the tree is.
bool is_builtin(const FileScope& scope, std::string_view name);

}  // namespace pelnar::resolve
