// Lossy UTF-8 repair and code-point stepping over well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelnar::utf8 {

// `bytes` with every maximal subpart of an ill-formed sequence replaced by
// one U+FFFD (the Unicode standard's recommended practice): a lead byte with
// some valid continuation bytes but cut short counts as one subpart; a byte
// that can start no sequence counts alone.
std::string to_valid(std::string_view bytes);

// Appends `bytes` to `out`, repaired as to_valid does.
void append_valid(std::string& out, std::string_view bytes);

// `bytes` as printable valid UTF-8 for a message: well-formed characters
// stay, a backslash doubles, and every byte of an ill-formed sequence and
// every control character becomes "\xNN".
std::string escaped(std::string_view bytes);

// Length in bytes of the well-formed sequence at `pos` of `text`, or 0 when
// the bytes there are not one (or `pos` is at the end).
size_t valid_sequence_length(std::string_view text, size_t pos);

// Decodes the code point at `pos` of well-formed UTF-8 text and moves `pos`
// past it. Precondition: `text` is valid and `pos` is a character boundary
// before the end.
char32_t decode_next(std::string_view text, size_t& pos);

// Decodes the character at `pos` of any byte text and moves `pos` past it:
// a well-formed sequence gives its code point, a maximal ill-formed subpart
// gives U+FFFD (as to_valid would write it). Precondition: `pos` is before
// the end.
char32_t decode_next_lossy(std::string_view text, size_t& pos);

// Number of code points in well-formed UTF-8 text.
size_t count_chars(std::string_view text);

}  // namespace pelnar::utf8
