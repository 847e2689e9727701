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
#include "references/ref_spec.h"
#include "references/walk.h"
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
// The type a definition belongs to: the owner of a member, or the scope of a
// name defined out of line (`T` of `ns::T::f`); none for a free definition.
std::optional<std::string_view> enclosing_type(uint64_t entity, std::span<const util::EntityIdentity> identities);

// What the walk asks of a kind name, as bits; the argument class (ArgClass)
// sits above kArgClassShift.
enum KindFact : uint32_t {
  kNameKind = 1u << 0,              // is_name_kind
  kPathKind = 1u << 1,              // is_path_kind
  kAliasKind = 1u << 2,             // "alias"
  kKeywordArgument = 1u << 3,       // "named_argument", "keyword_argument"
  kStaticCallee = 1u << 4,          // in the language's `static_callee_kinds`
  kMethodCallee = 1u << 5,          // in the language's `method_callee_kinds`
  kImplementsKind = 1u << 6,        // the kind of an `implements` entry
  kTypeRefWrapper = 1u << 7,        // in the language's `type_ref_wrappers`
  kVariableDeclarator = 1u << 8,    // "variable_declarator"
  kPlainParameter = 1u << 9,        // "identifier", "list_splat_pattern", "dictionary_splat_pattern"
  kTypedParameter = 1u << 10,       // "typed_parameter"
  kDefaultParameter = 1u << 11,     // "default_parameter"
  kTypedDefaultParameter = 1u << 12,  // "typed_default_parameter"
};
inline constexpr unsigned kArgClassShift = 16;

// The facts of the kind name `kind` under the reference rules `data`.
uint32_t kind_facts_of(std::string_view kind, const RefSpecData& data);

// The kind facts of nodes and the `calls` entry of their kind: read from
// the tables of the resolved reference rules by kind id when they were
// resolved for the nodes' grammar, from the kind names otherwise. Both give the same.
class KindFacts {
 public:
  // Every answer from the kind name.
  explicit KindFacts(const RefSpecData& data) : data_(&data) {}
  // From the tables of `rules` when they were made for `grammar`.
  KindFacts(const ResolvedRefSpec& rules, const RefSpecData& data, const TSLanguage* grammar) : data_(&data) {
    if (grammar != nullptr && rules.kind_grammar == grammar && rules.kind_facts.size() == rules.call_entries.size()) {
      facts_ = rules.kind_facts.data();
      calls_ = rules.call_entries.data();
      size_ = rules.kind_facts.size();
    }
  }

  uint32_t of(TSNode n) const {
    if (size_ != 0) {
      const TSSymbol s = pelnar_node_symbol(n);
      if (s < size_) return facts_[s];
    }
    return kind_facts_of(ts_node_type(n), *data_);
  }
  // The first `calls` entry of the node's kind, or null.
  const CallSpecData* call_entry(TSNode n) const {
    if (size_ != 0) {
      const TSSymbol s = pelnar_node_symbol(n);
      if (s < size_) return calls_[s] != 0 ? &data_->calls[calls_[s] - 1] : nullptr;
    }
    return call_entry_named(ts_node_type(n));
  }
  const CallSpecData* call_entry_named(std::string_view kind) const {
    for (const CallSpecData& c : data_->calls)
      if (c.kind == kind) return &c;
    return nullptr;
  }
  const RefSpecData& data() const { return *data_; }
  // Whether the answers come from the tables.
  bool by_kind_id() const { return size_ != 0; }

 private:
  const RefSpecData* data_;
  const uint32_t* facts_ = nullptr;
  const uint32_t* calls_ = nullptr;
  size_t size_ = 0;
};

inline ArgClass arg_class_of(uint32_t facts) { return static_cast<ArgClass>(facts >> kArgClassShift); }

// The kind-fact forms of the walk's naming helpers (see walk.h).
std::optional<std::string_view> callee_name(const core::Node& node, const KindFacts& kinds);
std::optional<std::string_view> simple_receiver_text(const core::Node& r, const KindFacts& kinds);

}  // namespace pelnar::references
