// Which language a C-family header (`.h`) holds. C and C++ projects both
// name their headers `.h`; the path cannot tell them apart, the header's own
// text can: a C header never opens a namespace or a class, never writes an
// access label, a template or `std::`, never includes a C++ standard header
// (`<vector>`, `<cstdint>`). Lines a `__cplusplus` conditional holds are
// passed over (a C header's `extern "C" {` guard), and so are comments,
// literals and directives other than `#include` and the conditionals.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelnar::language {

// How much of a header is looked at: its first 64 KiB (cut at the last
// line end inside them). A C++ header shows its C++ long before that.
inline constexpr size_t kHeaderSniffBytes = 64 * 1024;

// Whether the header text holds C++ that C has no reading of.
bool header_holds_cpp(std::string_view text);

}  // namespace pelnar::language
