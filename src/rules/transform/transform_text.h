// The text computations of the substring, replace and convert transforms.
// Text that is not well-formed UTF-8 is read with each maximal ill-formed
// subpart as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/regex.h"

namespace pelnar::rules {

// Characters (Unicode scalar values) from `start` to `end`; negative
// positions count from the end, positions past the end stop there.
std::string substring_chars(std::string_view text, std::optional<int32_t> start, std::optional<int32_t> end);

// Every non-overlapping match of `re`, left to right, replaced by `by` with
// its capture references expanded: "$$" is a dollar sign, "$name"/"$7" take
// the longest run of [A-Za-z0-9_], "${name}" is braced; a reference to a
// group that is absent or did not take part gives nothing; any other "$"
// stays. An empty match right where the previous match ended is skipped.
std::string replace_all(const core::Regex& re, std::string_view by, std::string_view text);

}  // namespace pelnar::rules
