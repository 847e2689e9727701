// Outline rules as read: one YAML document per rule, an item rule (top-level
// outline entries) or a member rule (entries under the items of named item
// rules). The reader is strict about the keys it knows and ignores the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "language/sg_lang.h"
#include "outline/symbol_type.h"
#include "rules/reader/read_error.h"
#include "rules/reader/serializable_rule.h"
#include "rules/transform/rewriter.h"

namespace pelnar::outline {

// `isImport`, `isExported`, `isPublic`: a constant, or a rule tried on the
// matched node.
using SerializablePredicate = std::variant<bool, rules::SerializableRule>;

// The keys shared by item and member rules.
struct SerializableOutlineCommon {
  std::string id;
  language::SgLang language = language::SupportLang{};
  SymbolType symbol_type = SymbolType::File;
  std::optional<std::vector<rules::SerializableRewriter>> rewriters;
  std::string name;
  std::optional<std::string> signature;
  rules::SerializableRuleCore core;  // rule, constraints, utils, transform
};

struct SerializableItemRule {
  SerializableOutlineCommon common;
  std::optional<SerializablePredicate> is_import;
  std::optional<SerializablePredicate> is_exported;
  std::optional<std::string> member_of;
  bool nested = false;
  bool transparent = false;
  bool swallow_recovery = false;
  bool recovery_only = false;
  bool holds_following = false;
};

struct SerializableMemberRule {
  SerializableOutlineCommon common;
  std::vector<std::string> parent_rule_ids;
  std::optional<SerializablePredicate> is_public;
};

using SerializableOutlineRule = std::variant<SerializableItemRule, SerializableMemberRule>;

inline const SerializableOutlineCommon& common_of(const SerializableOutlineRule& r) {
  return std::visit([](const auto& x) -> const SerializableOutlineCommon& { return x.common; }, r);
}
inline bool is_item(const SerializableOutlineRule& r) { return r.index() == 0; }

// Every document of `text` read as one rule, in order; the first failing
// document ends the reading. A text without documents gives no rules.
// Faults met while the document's events are read (YAML syntax, the `role`
// entry, a document that is not a mapping) carry " at line L column C";
// the others carry no position.
rules::ReadResult<std::vector<SerializableOutlineRule>> read_outline_rules(std::string_view text);

}  // namespace pelnar::outline
