#include "util/unicode.h"

#include "util/utf8_lossy.h"

namespace pelnar::util {

char32_t decode_utf8(std::string_view text, size_t& pos) {
  // Overlong forms, surrogates and values beyond U+10FFFF are malformed too:
  // an overlong space must not read as white space.
  if (utf8::valid_sequence_length(text, pos) == 0) {
    ++pos;
    return 0xFFFD;
  }
  return utf8::decode_next(text, pos);
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t white_space_prefix(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(white_space_prefix(text));
  // An ASCII byte is always a character of its own (no sequence, valid or
  // not, takes one in), so an ASCII end is trimmed from the back.
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
    if (!is_white_space(static_cast<unsigned char>(text.back()))) return text;
    text.remove_suffix(1);
  }
  // Scan forward, remembering where the last non-space character ended.
  size_t end = 0, pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

}  // namespace pelnar::util
