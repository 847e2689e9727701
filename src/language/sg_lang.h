// SgLang: the language handle of the indexing side. Two 32-bit words: all
// ones and the SupportLang value for a built-in language, or the registered
// grammar's expando character and its registry position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "language/support_lang.h"
#include "util/result.h"

struct TSLanguage;

namespace pelnar::language {

class SgLang {
 public:
  static constexpr uint32_t kBuiltinTag = 0xFFFFFFFFu;

  constexpr SgLang(SupportLang lang) : w0_(kBuiltinTag), w1_(static_cast<uint32_t>(lang)) {}
  static constexpr SgLang dynamic(char32_t expando, uint32_t position) {
    return SgLang(static_cast<uint32_t>(expando), position);
  }

  bool is_builtin() const { return w0_ == kBuiltinTag; }
  SupportLang builtin() const { return static_cast<SupportLang>(w1_); }
  uint32_t position() const { return w1_; }
  uint32_t word0() const { return w0_; }
  uint32_t word1() const { return w1_; }

  // Registered extensions first, then the built-in path lookup. A file's
  // language where its text is at hand is of_file's.
  static std::optional<SgLang> from_path(std::string_view path);
  // The language a file at `path` holding `text` is read as: from_path's,
  // except a `.h` file the table takes for C, which is C++ where its text
  // holds C++ (header_sniff.h). The same text always gives the same answer.
  static std::optional<SgLang> of_file(std::string_view path, std::string_view text);
  // Whether from_path's answer for `path` is one the file's text may turn
  // (a `.h` file), and the other language it may turn to.
  static std::optional<SgLang> other_reading(std::string_view path);
  // Built-in aliases (ASCII case ignored), then registered names (exact).
  // The error value is the given name, unchanged.
  static Result<SgLang, std::string> from_str(std::string_view name);
  // The 49 built-in handles, then one per registered grammar.
  static std::vector<SgLang> all_languages();

  // Display: the built-in name, or the registered name.
  std::string display() const;

  uint16_t kind_to_id(std::string_view kind) const;
  std::optional<uint16_t> field_to_id(std::string_view field) const;
  // A grammar handle; release it with ts_language_delete.
  const TSLanguage* get_ts_language() const;
  std::optional<std::span<const std::string_view>> injectable_languages() const;

  friend bool operator==(SgLang a, SgLang b) { return a.w0_ == b.w0_ && a.w1_ == b.w1_; }

 private:
  constexpr SgLang(uint32_t w0, uint32_t w1) : w0_(w0), w1_(w1) {}
  uint32_t w0_;
  uint32_t w1_;
};

// Reading a language from a YAML string value: built-in aliases, then
// registered names; fails with "data did not match any variant of untagged
// enum SgLang".
Result<SgLang, std::string> sg_lang_from_yaml_string(std::string_view text);

}  // namespace pelnar::language

template <>
struct std::hash<pelnar::language::SgLang> {
  size_t operator()(pelnar::language::SgLang l) const noexcept {
    return std::hash<uint64_t>()((uint64_t{l.word0()} << 32) | l.word1());
  }
};
