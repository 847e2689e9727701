// UTF-8 validation.
#pragma once

#include <string_view>

namespace pelnar::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view text);

}  // namespace pelnar::utf8
