// SymbolKind: the one-byte kind of a graph node (0 to 21, 255 for Other),
// and the mapping from an outline entry's SymbolType to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "outline/symbol_type.h"

namespace pelnar::kg {

struct SymbolKind {
  uint8_t code = 255;

  static const SymbolKind File, Module, Package, Class, Struct, Interface, Enum, EnumMember,
      Function, Method, Constructor, Field, Property, Variable, Constant, Import, TypeParameter,
      Route, Channel, Macro, Union, TypeAlias, Other;

  // A stored kind byte: 0 to 21 as they are, every other byte Other.
  static constexpr SymbolKind from_byte(uint8_t b) { return SymbolKind{b <= 21 ? b : uint8_t{255}}; }
  // The kind whose name equals `text` with ASCII letters folded; none
  // when no name matches.
  static std::optional<SymbolKind> parse(std::string_view text);
  // The kind's name ("Function", "Other").
  std::string_view name() const;

  friend constexpr bool operator==(SymbolKind a, SymbolKind b) { return a.code == b.code; }
};

inline constexpr SymbolKind SymbolKind::File{0};
inline constexpr SymbolKind SymbolKind::Module{1};
inline constexpr SymbolKind SymbolKind::Package{2};
inline constexpr SymbolKind SymbolKind::Class{3};
inline constexpr SymbolKind SymbolKind::Struct{4};
inline constexpr SymbolKind SymbolKind::Interface{5};
inline constexpr SymbolKind SymbolKind::Enum{6};
inline constexpr SymbolKind SymbolKind::EnumMember{7};
inline constexpr SymbolKind SymbolKind::Function{8};
inline constexpr SymbolKind SymbolKind::Method{9};
inline constexpr SymbolKind SymbolKind::Constructor{10};
inline constexpr SymbolKind SymbolKind::Field{11};
inline constexpr SymbolKind SymbolKind::Property{12};
inline constexpr SymbolKind SymbolKind::Variable{13};
inline constexpr SymbolKind SymbolKind::Constant{14};
inline constexpr SymbolKind SymbolKind::Import{15};
inline constexpr SymbolKind SymbolKind::TypeParameter{16};
inline constexpr SymbolKind SymbolKind::Route{17};
inline constexpr SymbolKind SymbolKind::Channel{18};
inline constexpr SymbolKind SymbolKind::Macro{19};
inline constexpr SymbolKind SymbolKind::Union{20};
inline constexpr SymbolKind SymbolKind::TypeAlias{21};
inline constexpr SymbolKind SymbolKind::Other{255};

// The node kind of an outline entry's symbol type (items and members use
// the same table; the import rule for items is the writer's).
SymbolKind symbol_kind_of(outline::SymbolType type);

}  // namespace pelnar::kg
