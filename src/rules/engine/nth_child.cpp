/*
 * Reads An+B position texts into a step and an offset and tests positions against them. The parser
 * is a state machine that goes over the text once and refuses a foreign character before looking
 * at its place in the notation. nth_position_from() bypasses it for plain numbers; either way the
 * pair fits in 32 bits, which leaves matches() room to calculate in 64.
 */
#include "rules/engine/nth_child.h"

#include <limits>

#include "util/unicode.h"

namespace pelnar::rules {

bool NthPosition::matches(uint64_t p) const {
  int64_t diff = static_cast<int64_t>(p) - static_cast<int64_t>(offset);
  // Leaving early keeps a zero step out of the division below.
  if (step == 0) return diff == 0;
  int64_t a = step;
  if (diff % a != 0) return false;
  // The quotient is k. For 2n+1, position 5 gives 4 / 2 = 2 and matches; for -n+3, position 4
  // gives 1 / -1 = -1 and does not.
  return diff / a >= 0;
}

Result<NthPosition, NthChildError> parse_nth_position(std::string_view text) {
  enum class State { Start, AfterN, AfterSign, InNumber };
  // Magnitudes up to 2^31 are kept: -2^31 is representable.
  constexpr int64_t kLimit = int64_t{1} << 31;
  State state = State::Start;
  int64_t sign = 1;
  int64_t number = 0;
  int64_t step = 0;
  bool sign_after_n = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_white_space(c)) continue;
    bool is_n = c == 'n' || c == 'N';
    bool is_digit = c >= '0' && c <= '9';
    if (!is_n && !is_digit && c != '+' && c != '-') return Err(NthChildError::illegal_character(c));
    switch (state) {
      case State::Start:
      case State::AfterSign:
        if (is_n) {
          if (sign_after_n) return Err(NthChildError::invalid_syntax());
          // A bare n has no digits, so the sign alone is the step: "-n+3" gives step -1.
          step = sign;
          number = 0;
          state = State::AfterN;
        } else if (is_digit) {
          number = c - '0';
          state = State::InNumber;
        } else {
          // A second sign in a row.
          if (state == State::AfterSign) return Err(NthChildError::invalid_syntax());
          sign = c == '+' ? 1 : -1;
          state = State::AfterSign;
        }
        break;
      case State::AfterN:
        if (is_n || is_digit) return Err(NthChildError::invalid_syntax());
        sign = c == '+' ? 1 : -1;
        sign_after_n = true;
        state = State::AfterSign;
        break;
      case State::InNumber:
        if (is_n) {
          if (sign_after_n) return Err(NthChildError::invalid_syntax());
          step = number * sign;
          // No lower check is needed, since number is at most 2^31 and its negative still fits.
          if (step > std::numeric_limits<int32_t>::max()) return Err(NthChildError::invalid_syntax());
          number = 0;
          state = State::AfterN;
        } else if (is_digit) {
          number = number * 10 + (c - '0');
          // Tested at each digit, so the multiplication by ten cannot overflow 64 bits.
          if (number > kLimit) return Err(NthChildError::invalid_syntax());
        } else {
          return Err(NthChildError::invalid_syntax());
        }
        break;
    }
  }
  if (state == State::Start || state == State::AfterSign) return Err(NthChildError::invalid_syntax());
  // A text that ends after n has number reset to 0, so "2n" gets offset 0.
  int64_t offset = number * sign;
  if (offset > std::numeric_limits<int32_t>::max() || offset < std::numeric_limits<int32_t>::min())
    return Err(NthChildError::invalid_syntax());
  return NthPosition{static_cast<int32_t>(step), static_cast<int32_t>(offset)};
}

Result<NthPosition, NthChildError> nth_position_from(const NthChildSimple& simple) {
  if (const auto* n = std::get_if<uint64_t>(&simple)) {
    if (*n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return Err(NthChildError::invalid_syntax());
    return NthPosition{0, static_cast<int32_t>(*n)};
  }
  return parse_nth_position(std::get<std::string>(simple));
}

}  // namespace pelnar::rules
