// Reading PELNAR_ settings: unsigned decimals with an optional leading "+";
// an unset or unparsable value gives the caller's default. Switches that are
// on by default turn off only for the exact value "0".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnar::env {

// The variable's value, or none when unset.
std::optional<std::string_view> get(const char* name);

// Parses "[+]digits" into a u64; none on anything else (including overflow).
std::optional<uint64_t> parse_unsigned(std::string_view text);

// The unsigned value of `name`, or `fallback` when unset or unparsable.
uint64_t unsigned_or(const char* name, uint64_t fallback);

// A switch that is on unless the variable is exactly "0".
bool switch_on(const char* name);

}  // namespace pelnar::env
