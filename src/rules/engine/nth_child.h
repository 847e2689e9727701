// Positions of the nthChild rule: the An+B notation and its position test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules/engine/error.h"
#include "rules/reader/serializable_rule.h"
#include "util/result.h"

namespace pelnar::rules {

// A and B of An+B; a plain number n is step 0, offset n.
struct NthPosition {
  int32_t step = 0;
  int32_t offset = 0;
  friend bool operator==(NthPosition, NthPosition) = default;

  // Whether the 1-based position `p` is A*k+B for some whole k >= 0.
  // Exact for every step and offset.
  bool matches(uint64_t p) const;
};

// Reads an An+B text. White space is skipped anywhere; numbers beyond the
// signed 32-bit range are refused with InvalidSyntax.
Result<NthPosition, NthChildError> parse_nth_position(std::string_view text);

// A number or an An+B text, as the `nthChild` key and its `position` give it.
Result<NthPosition, NthChildError> nth_position_from(const NthChildSimple& simple);

}  // namespace pelnar::rules
