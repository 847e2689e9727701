/*
 * Looks settings up in the process environment on each call and keeps no copy, so a returned view
 * lasts only until that variable is changed.
 */
#include "util/env.h"

#include <cstdlib>
#include <cstring>

namespace pelnar::env {

std::optional<std::string_view> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v, std::strlen(v));
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, as the product could wrap: at 1844674407370955161 a next digit
    // of 5 still fits, 6 gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t unsigned_or(const char* name, uint64_t fallback) {
  auto v = get(name);
  if (!v) return fallback;
  auto n = parse_unsigned(*v);
  return n ? *n : fallback;
}

bool switch_on(const char* name) {
  auto v = get(name);
  return !(v && *v == "0");
}

}  // namespace pelnar::env
