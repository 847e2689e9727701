// Transform strings: a transform written on one line, for instance
// `convert($A, toCase=upperCase)`.
#pragma once

#include <string>
#include <string_view>

#include "rules/transform/transform_error.h"
#include "rules/transform/transform_trans.h"
#include "util/result.h"

namespace pelnar::rules {

// Parses a transform string into a transform over source text. The closing
// parenthesis is optional (every ")" at the end is dropped), values opened by
// a quote or "[" end at the first closer (no escapes, no nesting), and each
// value is read as one YAML document.
Result<Trans<std::string>, ParseTransError> parse_trans_string(std::string_view text);

}  // namespace pelnar::rules
