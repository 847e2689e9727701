/*
 * Turns paths, names and YAML strings into language handles, and answers a handle's questions from
 * the built-in table or the published registry. Lookup by path asks the registry first, lookup by
 * name asks the built-in aliases first. A registered handle holds only a position, so its methods
 * load the registry again without a null check: such a handle may be used only after publication,
 * and its position stays good because a published registry is not replaced.
 */
#include "language/sg_lang.h"

#include <tree_sitter/api.h>

#include "language/header_sniff.h"
#include "language/registry.h"
#include "util/utf8.h"

namespace pelnar::language {

std::optional<SgLang> SgLang::from_path(std::string_view path) {
  if (const DynamicRegistry* reg = dynamic_registry()) {
    auto ext = path_extension(path);
    if (ext && utf8::valid(*ext)) {
      // The first index pair with this extension wins, compared byte for byte, and its position
      // selects the entry.
      for (const auto& [text, pos] : reg->index)
        if (text == *ext) return SgLang::dynamic(reg->langs[pos].expando_char, pos);
    }
  }
  if (auto lang = from_extension(path)) return SgLang(*lang);
  return std::nullopt;
}

std::optional<SgLang> SgLang::other_reading(std::string_view path) {
  const std::optional<SgLang> lang = from_path(path);
  // A registered grammar that claims "h" has already won in from_path; its handle differs from C,
  // so the header stays with it.
  if (!lang || !(*lang == SgLang(SupportLang::C))) return std::nullopt;
  const std::optional<std::string_view> ext = path_extension(path);
  // C also owns "c": "a.c" stops here, while "a.h" goes on to Cpp.
  if (!ext || *ext != "h") return std::nullopt;
  return SgLang(SupportLang::Cpp);
}

std::optional<SgLang> SgLang::of_file(std::string_view path, std::string_view text) {
  // The text is scanned only when other_reading names a second language.
  if (const std::optional<SgLang> other = other_reading(path); other && header_holds_cpp(text)) return other;
  return from_path(path);
}

Result<SgLang, std::string> SgLang::from_str(std::string_view name) {
  if (auto lang = from_name_any(name)) return SgLang(*lang);
  if (const DynamicRegistry* reg = dynamic_registry()) {
    for (uint32_t i = 0; i < reg->langs.size(); ++i)
      if (reg->langs[i].name == name) return SgLang::dynamic(reg->langs[i].expando_char, i);
  }
  return Err(std::string(name));
}

std::vector<SgLang> SgLang::all_languages() {
  std::vector<SgLang> out;
  for (SupportLang l : all()) out.emplace_back(l);
  if (const DynamicRegistry* reg = dynamic_registry()) {
    for (uint32_t i = 0; i < reg->langs.size(); ++i)
      out.push_back(SgLang::dynamic(reg->langs[i].expando_char, i));
  }
  return out;
}

std::string SgLang::display() const {
  if (is_builtin()) return std::string(display_name(builtin()));
  return dynamic_registry()->langs[w1_].name;
}

uint16_t SgLang::kind_to_id(std::string_view kind) const {
  if (is_builtin()) return language::kind_to_id(builtin(), kind);
  return grammar_kind_to_id(dynamic_registry()->langs[w1_].grammar, kind);
}

std::optional<uint16_t> SgLang::field_to_id(std::string_view field) const {
  if (is_builtin()) return language::field_to_id(builtin(), field);
  return grammar_field_to_id(dynamic_registry()->langs[w1_].grammar, field);
}

const TSLanguage* SgLang::get_ts_language() const {
  if (is_builtin()) return grammar(builtin());
  return ts_language_copy(dynamic_registry()->langs[w1_].grammar);
}

std::optional<std::span<const std::string_view>> SgLang::injectable_languages() const {
  if (is_builtin()) return language::injectable_languages(builtin());
  return std::nullopt;
}

Result<SgLang, std::string> sg_lang_from_yaml_string(std::string_view text) {
  auto lang = SgLang::from_str(text);
  if (lang) return *lang;
  return Err(std::string("data did not match any variant of untagged enum SgLang"));
}

}  // namespace pelnar::language
