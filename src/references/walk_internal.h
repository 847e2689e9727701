// Helpers shared by the parts of the reference walk; not for other folders.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/node.h"
#include "util/entity_identity.h"

namespace pelnar::references {

// The fixed field names the walk reads, looked up once per grammar.
enum class FieldKey : uint8_t {
  Name,
  Field,
  Attribute,
  Property,
  Method,
  Suffix,
  Constructor,
  Module,
  Path,
  Right,
  Value,
  Object,
  Operand,
  Argument,
  Expression,
  Scope,
  Arguments,
  Alias,
  Body,
  Left,
  Type,
  Definition,
  Count
};

TSFieldId fixed_field_id(const core::Node& node, FieldKey key);
std::optional<core::Node> child_in(const core::Node& node, FieldKey key);
std::optional<core::Node> child_in_first(const core::Node& node, std::initializer_list<FieldKey> keys);
std::optional<core::Node> named_child_at(const core::Node& node, size_t index);
std::optional<core::Node> last_named_child(const core::Node& node);
std::optional<core::Node> first_child_of_kinds(const core::Node& node,
                                               std::initializer_list<std::string_view> kinds);
bool is_name_kind(std::string_view kind);
bool is_path_kind(std::string_view kind);
bool contains_text(std::span<const std::string> list, std::string_view text);
bool has_white_space(std::string_view text);
// Without leading and trailing '"', '\'' and '`'.
std::string_view quote_trim(std::string_view text);
// A node of kind "string" or of a kind ending with "string_literal".
bool is_string_node(const core::Node& node);
// The first string node in pre-order of `root`'s sub-tree (root first) whose
// quote-trimmed text `accept` takes.
std::optional<core::Node> first_string_where(const core::Node& root, bool (*accept)(std::string_view));
std::optional<std::string_view> owner_of(uint64_t entity, std::span<const util::EntityIdentity> identities);

}  // namespace pelnar::references
