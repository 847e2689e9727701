// UTF-8 validation, encoding and cutting.
#pragma once

#include <string>
#include <string_view>

namespace pelnar::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t c);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a character (it steps back over continuation bytes).
inline std::string_view prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace pelnar::utf8
