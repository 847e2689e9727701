// The built-in language table: names, aliases, extensions, file names,
// grammar entry points and injectable languages of the 49 built-in languages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct TSLanguage;

namespace pelnar::language {

enum class SupportLang : uint8_t {
#define X(e, name, fn) e,
#include "language/lang_list.def"
#undef X
};

inline constexpr size_t kSupportLangCount = 49;

// Display name from the table ("Cpp", "TypeScript", ...).
std::string_view display_name(SupportLang lang);

std::span<const std::string_view> aliases(SupportLang lang);
std::span<const std::string_view> extensions(SupportLang lang);
std::span<const std::string_view> file_names(SupportLang lang);

// Names of languages a host document may embed; none for non-hosts.
std::optional<std::span<const std::string_view>> injectable_languages(SupportLang lang);

// The name of the language a host document's script element is written in
// when its `lang` attribute names none ("js"); none for non-hosts.
std::optional<std::string_view> default_script_language(SupportLang lang);

// The language of an alias, ASCII case ignored.
std::optional<SupportLang> from_name_any(std::string_view name);

// The language of a path: whole file names first (ASCII case ignored), then
// the extension (byte for byte).
std::optional<SupportLang> from_extension(std::string_view path);

// A grammar handle from the language's entry point. Built-in grammars are
// static, so releasing the handle (ts_language_delete) is a no-op.
const TSLanguage* grammar(SupportLang lang);

// Symbol id of a named kind; 0 when the grammar has no named kind of that name.
uint16_t kind_to_id(SupportLang lang, std::string_view kind);
// Field id of a field name; none when the grammar has no such field.
std::optional<uint16_t> field_to_id(SupportLang lang, std::string_view field);

// All 49 languages in value order.
std::span<const SupportLang> all();

// Path helpers shared by every path lookup: the last component of a path
// (a trailing separator or "." ignored; none for "..", a root or empty), and
// the part of the file name after its last dot (none when the only dot is
// the first character).
std::optional<std::string_view> path_file_name(std::string_view path);
std::optional<std::string_view> path_extension(std::string_view path);

// Shared by the per-grammar lookups of built-in and registered languages.
uint16_t grammar_kind_to_id(const TSLanguage* grammar, std::string_view kind);
std::optional<uint16_t> grammar_field_to_id(const TSLanguage* grammar, std::string_view field);

}  // namespace pelnar::language
