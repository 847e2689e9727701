// UTF-8 validation.
#pragma once

#include <string>
#include <string_view>

namespace pelnar::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace pelnar::utf8
