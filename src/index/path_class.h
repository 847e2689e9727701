// Path classes of source paths: 0 other, 1 test, 2 vendored, 3 generated,
// decided from whole path components first, then from the file name's
// affixes. Matching is exact and case-sensitive.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelnar::index {

uint8_t path_class(std::string_view path);

}  // namespace pelnar::index
