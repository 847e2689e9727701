// Small Unicode helpers of the rule compiler: UTF-8 decoding and the
// White_Space property.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelnar::util {

// Decodes the code point at `pos` and advances past it; a malformed
// sequence yields U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view text, size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Byte length of the leading run of White_Space characters.
size_t white_space_prefix(std::string_view text);

}  // namespace pelnar::util
