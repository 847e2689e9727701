/*
 * Escapes text for debug output, encodes code points as UTF-8, and measures or strips leading
 * spaces. The functions share no state; both indentation helpers count only spaces, so a tab ends
 * the indentation like any other character.
 */
#include "core/text.h"

#include "util/utf8.h"

namespace pelnar::core {

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

size_t line_indentation(std::string_view text, size_t pos) {
  constexpr size_t kLookBack = 512;
  if (pos == 0) return 0;
  if (pos > text.size()) pos = text.size();
  size_t count = 0;
  size_t scanned = 0;
  for (size_t i = pos; i > 0 && scanned < kLookBack; --i, ++scanned) {
    char b = text[i - 1];
    if (b == '\n') return count;
    // Walking backwards, a non-space resets the count, so only the run next to the newline
    // survives: "a\n  bc" with pos 6 gives 0, 0, 1, 2, then returns 2.
    count = b == ' ' ? count + 1 : 0;
  }
  // No newline: the line starts at the start of the text only when the scan
  // reached it.
  return pos <= kLookBack ? count : 0;
}

std::string dedent_lines(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // An all-space line makes find_first_not_of return npos, which passes the second test, so the
    // size test must stop remove_prefix from running past a shorter line.
    if (line.size() >= n && line.find_first_not_of(' ') >= n) line.remove_prefix(n);
    out.append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    // After a final '\n', start equals text.size(); substr still accepts that and yields an empty
    // last line, so the trailing newline is kept.
    start = end + 1;
  }
  return out;
}

}  // namespace pelnar::core
