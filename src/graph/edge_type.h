// Edge types and the 16-bit edge word: the type code in the low byte, the
// confidence (0 to 100) in the high byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnar::graph {

struct EdgeType {
  uint8_t code = 0;

  static const EdgeType Defines;
  static const EdgeType Calls;
  static const EdgeType References;
  static const EdgeType Imports;
  static const EdgeType Implements;
  static const EdgeType OfType;
  static const EdgeType Overrides;
  static const EdgeType HasMethod;
  static const EdgeType HasField;
  static const EdgeType DataFlows;
  static const EdgeType ChangesWith;
  static const EdgeType SimilarTo;
  static const EdgeType Requests;
  static const EdgeType Notifies;

  // The type whose name equals `text` ignoring ASCII case ("Calls" gives
  // calls), or none. Code 9 has no name and is never returned.
  static std::optional<EdgeType> from_name(std::string_view text);
  // The type's name, or none for a code without one (9, and above 14).
  std::optional<std::string_view> name() const;

  friend constexpr bool operator==(EdgeType a, EdgeType b) { return a.code == b.code; }
};

inline constexpr EdgeType EdgeType::Defines{0};
inline constexpr EdgeType EdgeType::Calls{1};
inline constexpr EdgeType EdgeType::References{2};
inline constexpr EdgeType EdgeType::Imports{3};
inline constexpr EdgeType EdgeType::Implements{4};
inline constexpr EdgeType EdgeType::OfType{5};
inline constexpr EdgeType EdgeType::Overrides{6};
inline constexpr EdgeType EdgeType::HasMethod{7};
inline constexpr EdgeType EdgeType::HasField{8};
inline constexpr EdgeType EdgeType::DataFlows{10};
inline constexpr EdgeType EdgeType::ChangesWith{11};
inline constexpr EdgeType EdgeType::SimilarTo{12};
inline constexpr EdgeType EdgeType::Requests{13};
inline constexpr EdgeType EdgeType::Notifies{14};

inline constexpr uint16_t edge_word(EdgeType type, uint8_t confidence) {
  return static_cast<uint16_t>(type.code | (uint16_t{confidence} << 8));
}
inline constexpr EdgeType edge_word_type(uint16_t word) {
  return EdgeType{static_cast<uint8_t>(word & 0xff)};
}
inline constexpr uint8_t edge_word_confidence(uint16_t word) {
  return static_cast<uint8_t>(word >> 8);
}

}  // namespace pelnar::graph
