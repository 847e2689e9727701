// String case conversion for the `convert` transform: the target cases, the
// word separators, the word splitter and the conversion itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::rules {

// In this order; a case may also be written as its position.
enum class StringCase : uint8_t {
  LowerCase,
  UpperCase,
  Capitalize,
  CamelCase,
  SnakeCase,
  KebabCase,
  PascalCase,
};
inline constexpr std::array<std::string_view, 7> kStringCaseNames = {
    "lowerCase", "upperCase", "capitalize", "camelCase", "snakeCase", "kebabCase", "pascalCase"};

enum class Separator : uint8_t { CaseChange, Dash, Dot, Slash, Space, Underscore };
inline constexpr std::array<std::string_view, 6> kSeparatorNames = {
    "caseChange", "dash", "dot", "slash", "space", "underscore"};

// Looks a name up (exact bytes); none when it is not one of the names.
std::optional<StringCase> string_case_from_name(std::string_view name);
std::optional<Separator> separator_from_name(std::string_view name);

struct WordRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(WordRange, WordRange) = default;
};

// The word splitter's state while one text is scanned.
class Delimiter {
 public:
  enum class CaseState : uint8_t { Off, Lower, Single, Run };

  // The delimiters of a `separatedBy` list: its character separators, and
  // case changes when the list holds `caseChange`. An empty list splits
  // nothing.
  static Delimiter from(std::span<const Separator> separators);
  // All six separators: what an absent `separatedBy` means.
  static Delimiter default_delimiter();

  // Feeds the next character (`len` its UTF-8 length); returns a finished
  // word, possibly empty.
  std::optional<WordRange> delimit(char32_t ch, size_t len);

  size_t left() const { return left_; }
  size_t right() const { return right_; }
  CaseState state() const { return state_; }

 private:
  bool is_delimiter(char32_t ch) const;

  std::array<char, 5> chars_{};
  uint8_t n_chars_ = 0;
  size_t left_ = 0;
  size_t right_ = 0;
  CaseState state_ = CaseState::Lower;
  size_t run_len_ = 0;  // UTF-8 length of the last character of a Run
};

// The non-empty words of `text`, lazily, each a slice of it. An ill-formed
// UTF-8 subpart is read as one U+FFFD (neither upper- nor lower-case).
class WordSplitter {
 public:
  WordSplitter(std::string_view text, Delimiter delimiter) : text_(text), d_(delimiter) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  Delimiter d_;
  size_t pos_ = 0;
  bool done_ = false;
};

std::vector<std::string_view> split_words(std::string_view text, const Delimiter& delimiter);

// Full default Unicode case mappings (no language tailoring); lower case
// applies the Final_Sigma condition. Ill-formed UTF-8 in any of these is
// read with each maximal ill-formed subpart as U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// The text with its first character replaced by its full upper-case mapping.
std::string capitalize(std::string_view text);
// The words lower-cased and joined by `sep`.
std::string join_words(std::span<const std::string_view> words, char sep);

// Converts `text` to `to_case`. `separators` is the `separatedBy` list, none
// when absent (which means all six). Text that is not well-formed UTF-8 is
// read with each ill-formed subpart as U+FFFD. Never fails.
std::string apply_case(StringCase to_case, std::string_view text,
                       const std::optional<std::vector<Separator>>& separators);

}  // namespace pelnar::rules
