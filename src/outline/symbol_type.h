// SymbolType: the one-byte kind of an outline entry. The number is what the
// per-file product stores, so the order never changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnar::outline {

enum class SymbolType : uint8_t {
  File = 0,
  Module = 1,
  Namespace = 2,
  Package = 3,
  Class = 4,
  Method = 5,
  Property = 6,
  Field = 7,
  Constructor = 8,
  Enum = 9,
  Interface = 10,
  Function = 11,
  Variable = 12,
  Constant = 13,
  String = 14,
  Number = 15,
  Boolean = 16,
  Array = 17,
  Object = 18,
  Key = 19,
  Null = 20,
  EnumMember = 21,
  Struct = 22,
  Event = 23,
  Operator = 24,
  TypeParameter = 25,
  Route = 26,
  Channel = 27,
  Macro = 28,
  Union = 29,
  TypeAlias = 30,
};

inline constexpr size_t kSymbolTypeCount = 31;

// The names as rules write them (camelCase), indexed by number.
inline constexpr std::array<std::string_view, kSymbolTypeCount> kSymbolTypeNames = {
    "file",     "module",    "namespace", "package",       "class",  "method",  "property",
    "field",    "constructor", "enum",    "interface",     "function", "variable", "constant",
    "string",   "number",    "boolean",   "array",         "object", "key",     "null",
    "enumMember", "struct",  "event",     "operator",      "typeParameter", "route", "channel",
    "macro",    "union",     "typeAlias"};

inline constexpr std::string_view symbol_type_name(SymbolType t) {
  return kSymbolTypeNames[static_cast<uint8_t>(t)];
}

// Exact, case-sensitive lookup of a rule's `symbolType` name.
inline constexpr std::optional<SymbolType> symbol_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kSymbolTypeCount; ++i)
    if (kSymbolTypeNames[i] == name) return static_cast<SymbolType>(i);
  return std::nullopt;
}

// The symbol type of a stored byte, none above 30.
inline constexpr std::optional<SymbolType> symbol_type_from_byte(uint8_t b) {
  if (b >= kSymbolTypeCount) return std::nullopt;
  return static_cast<SymbolType>(b);
}

}  // namespace pelnar::outline
