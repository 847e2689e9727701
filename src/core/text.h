// Small text helpers shared by patterns, meta-variables and templates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace pelnar::core {

// A text that is either borrowed or owned.
class CowStr {
 public:
  CowStr(std::string_view borrowed) : v_(borrowed) {}
  CowStr(std::string owned) : v_(std::move(owned)) {}
  std::string_view view() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::get<std::string_view>(v_);
  }
  bool is_owned() const { return std::holds_alternative<std::string>(v_); }
  std::string into_owned() && {
    if (auto* s = std::get_if<std::string>(&v_)) return std::move(*s);
    return std::string(std::get<std::string_view>(v_));
  }

 private:
  std::variant<std::string_view, std::string> v_;
};

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// The UTF-8 form of a code point.
std::string utf8_of(char32_t c);

// The debug form of a text: in double quotes, with quotes, backslashes and
// line, tab and carriage-return characters escaped.
std::string debug_quoted(std::string_view s);

// The number of spaces opening the line that holds byte `pos` of `text`,
// counted no further than `pos` and looking back at most 512 bytes: 0 when
// those bytes hold no newline and do not reach the start of the text.
size_t line_indentation(std::string_view text, size_t pos);

// Removes exactly `n` leading spaces from every line (split at '\n') that
// begins with at least `n` spaces; other lines stay as they are.
std::string dedent_lines(std::string_view text, size_t n);

}  // namespace pelnar::core
