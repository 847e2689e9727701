/*
 * Translates between edge type codes and their names through one table indexed by code, so both
 * directions agree.
 */
#include "graph/edge_type.h"

#include <array>

namespace pelnar::graph {

namespace {

// Position is the code, so the order must match the constants in the header. The empty string
// holds the place of code 9.
constexpr std::array<std::string_view, 15> kNames = {
    "defines",   "calls",     "references", "imports",      "implements",
    "of_type",   "overrides", "has_method", "has_field",    "",
    "data_flows", "changes_with", "similar_to", "requests", "notifies",
};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<EdgeType> EdgeType::from_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < kNames.size(); ++i) {
    // Skips the unnamed slot; the position found becomes the code, so "CALLS" gives 1.
    if (!kNames[i].empty() && equals_ascii_nocase(kNames[i], text)) {
      return EdgeType{static_cast<uint8_t>(i)};
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> EdgeType::name() const {
  // The range test must come first, since any byte can be a code.
  if (code >= kNames.size() || kNames[code].empty()) return std::nullopt;
  return kNames[code];
}

}  // namespace pelnar::graph
