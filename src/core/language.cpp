#include "core/language.h"

#include <array>

#include "language/registry.h"

namespace pelnar::core {
namespace {

constexpr char32_t kDollar = U'$';
constexpr char32_t kMicro = U'\u00B5';
constexpr char32_t kUnderscore = U'_';
constexpr char32_t kZ = U'z';
constexpr char32_t kSupplementary = U'\U00010000';

// Expando characters of the built-in languages, by SupportLang value.
constexpr std::array<char32_t, language::kSupportLangCount> kExpando = {
    kDollar,          // Bash
    kSupplementary,   // C
    kMicro,           // CMake
    kUnderscore,      // Erlang
    kSupplementary,   // Cpp
    kMicro,           // CSharp
    kUnderscore,      // Css
    kDollar,          // Dart
    kMicro,           // Dockerfile
    kMicro,           // Elixir
    kMicro,           // Go
    kUnderscore,      // GraphQL
    kMicro,           // Haskell
    kMicro,           // Hcl
    kZ,               // Html
    kUnderscore,      // Ini
    kDollar,          // Java
    kDollar,          // JavaScript
    kMicro,           // Julia
    kDollar,          // JsDoc
    kDollar,          // Json
    kMicro,           // Kotlin
    kDollar,          // Lua
    kMicro,           // Make
    kDollar,          // Markdown
    kZ,               // Astro
    kSupplementary,   // ObjectiveC
    kUnderscore,      // OCaml
    kUnderscore,      // Nix
    kMicro,           // Php
    kUnderscore,      // Proto
    kUnderscore,      // Perl
    kMicro,           // PowerShell
    kMicro,           // Python
    kUnderscore,      // R
    kMicro,           // Ruby
    kMicro,           // Rust
    kDollar,          // Scala
    kZ,               // Svelte
    kUnderscore,      // Sql
    kDollar,          // Solidity
    kMicro,           // Swift
    kUnderscore,      // Toml
    kDollar,          // Tsx
    kDollar,          // TypeScript
    kUnderscore,      // Xml
    kUnderscore,      // Zig
    kZ,               // Vue
    kDollar,          // Yaml
};

const language::DynamicEntry& dynamic_entry(Lang lang) {
  return language::dynamic_registry()->langs[lang.position()];
}

}  // namespace

char32_t builtin_expando_char(SupportLang lang) { return kExpando[static_cast<size_t>(lang)]; }

char32_t meta_var_char(Lang lang) {
  if (lang.is_builtin()) return kDollar;
  return dynamic_entry(lang).meta_var_char;
}

char32_t expando_char(Lang lang) {
  if (lang.is_builtin()) return builtin_expando_char(lang.builtin());
  return dynamic_entry(lang).expando_char;
}

std::string pre_process_pattern(char32_t expando, std::string_view pattern) {
  const std::string exp = utf8_of(expando);
  std::string out;
  out.reserve(pattern.size() + 8);
  size_t pending = 0;
  auto flush = [&](bool as_expando) {
    for (size_t i = 0; i < pending; ++i) {
      if (as_expando) out.append(exp);
      else out.push_back('$');
    }
    pending = 0;
  };
  // Bytes other than '$' are copied through; multi-byte characters never
  // contain the byte '$', so working on bytes is working on characters.
  for (char ch : pattern) {
    if (ch == '$') {
      ++pending;
      continue;
    }
    if (pending != 0) flush(ch == '_' || (ch >= 'A' && ch <= 'Z') || pending == 3);
    out.push_back(ch);
  }
  if (pending != 0) flush(pending == 3);
  return out;
}

CowStr pre_process_pattern(Lang lang, std::string_view pattern) {
  if (lang.is_builtin()) {
    char32_t exp = builtin_expando_char(lang.builtin());
    if (exp == kDollar) return CowStr(pattern);
    return CowStr(pre_process_pattern(exp, pattern));
  }
  const auto& entry = dynamic_entry(lang);
  if (entry.meta_var_char == entry.expando_char) return CowStr(pattern);
  const std::string from = utf8_of(entry.meta_var_char);
  const std::string to = utf8_of(entry.expando_char);
  std::string out;
  out.reserve(pattern.size());
  size_t pos = 0;
  while (true) {
    size_t hit = pattern.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(pattern.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(pattern.substr(pos));
  return CowStr(std::move(out));
}

}  // namespace pelnar::core
