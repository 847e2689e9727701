/*
 * Converts symbol kinds between their one-byte code, their name and the outline's symbol types.
 * One name table serves both directions, its index being the code, while Other stands outside it
 * and catches whatever has no kind of its own.
 */
#include "kg/symbol_kind.h"

#include <array>

namespace pelnar::kg {

namespace {

// The order must match the codes of the SymbolKind constants; a swapped entry would change what
// stored bytes are called.
constexpr std::array<std::string_view, 22> kNames = {
    "File",     "Module",   "Package",     "Class",    "Struct",        "Interface",
    "Enum",     "EnumMember", "Function",  "Method",   "Constructor",   "Field",
    "Property", "Variable", "Constant",    "Import",   "TypeParameter", "Route",
    "Channel",  "Macro",    "Union",       "TypeAlias"};

// Only ASCII letters fold, whatever the locale; other bytes must match exactly.
bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<SymbolKind> SymbolKind::parse(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (equal_folded(text, kNames[i])) return SymbolKind{static_cast<uint8_t>(i)};
  }
  // Tested apart because its code, 255, is no index into the table.
  if (equal_folded(text, "Other")) return SymbolKind::Other;
  return std::nullopt;
}

std::string_view SymbolKind::name() const {
  // Codes 22 to 254 read as "Other" too, though they do not compare equal to SymbolKind::Other.
  return code < kNames.size() ? kNames[code] : std::string_view("Other");
}

// Several types may share a kind, as a namespace becomes Module and a key becomes Property. Import
// is never returned here.
SymbolKind symbol_kind_of(outline::SymbolType type) {
  using T = outline::SymbolType;
  switch (type) {
    case T::File: return SymbolKind::File;
    case T::Module:
    case T::Namespace: return SymbolKind::Module;
    case T::Package: return SymbolKind::Package;
    case T::Class: return SymbolKind::Class;
    case T::Method: return SymbolKind::Method;
    case T::Property:
    case T::Key: return SymbolKind::Property;
    case T::Field: return SymbolKind::Field;
    case T::Constructor: return SymbolKind::Constructor;
    case T::Enum: return SymbolKind::Enum;
    case T::Interface: return SymbolKind::Interface;
    case T::Function: return SymbolKind::Function;
    case T::Variable: return SymbolKind::Variable;
    case T::Constant: return SymbolKind::Constant;
    case T::EnumMember: return SymbolKind::EnumMember;
    case T::Struct: return SymbolKind::Struct;
    case T::TypeParameter: return SymbolKind::TypeParameter;
    case T::Route: return SymbolKind::Route;
    case T::Channel: return SymbolKind::Channel;
    case T::Macro: return SymbolKind::Macro;
    case T::Union: return SymbolKind::Union;
    case T::TypeAlias: return SymbolKind::TypeAlias;
    default: return SymbolKind::Other;  // null, event, operator, string, number, ...
  }
}

}  // namespace pelnar::kg
