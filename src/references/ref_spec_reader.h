// Reading YAML reference specs. One source is a YAML stream whose documents
// are reference specs, one language each. Kinds, field names and the
// language stay plain texts here; the loading resolves them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "references/ref_spec.h"
#include "rules/reader/rule_source.h"
#include "util/result.h"

namespace pelnar::references {

// A failure of reading or loading reference specs: one plain message.
struct RefSpecError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const RefSpecError&) const = default;
};

// Selectors and handler positions read from YAML have the shape of their
// owned form.
using SerializableSel = SelData;
using SerializableHandlerAt = HandlerAtData;
using SerializableQualSource = QualSource;
using SerializableTextAction = TextAction;

struct SerializableCallSpec {
  std::string kind;
  SerializableSel callee;
  std::optional<std::string> receiver_field;
  std::optional<std::string> scope_field;
  bool optional = false;
  bool operator==(const SerializableCallSpec&) const = default;
};

struct SerializableImportSpec {
  std::string kind;
  SerializableSel target;
  bool string_target = false;
  SerializableQualSource qualifier;
  bool optional = false;
  bool operator==(const SerializableImportSpec&) const = default;
};

struct SerializableTextRule {
  std::string callee;
  SerializableTextAction action = TextAction::SkipDefinition;
  bool operator==(const SerializableTextRule&) const = default;
};

struct SerializableImplSpec {
  std::string kind;
  std::optional<SerializableSel> target;
  bool optional = false;
  bool operator==(const SerializableImplSpec&) const = default;
};

struct SerializableRouteSpec {
  std::string kind;
  std::vector<SerializableSel> name;
  std::vector<std::string> names;
  std::vector<SerializableSel> args;
  bool path_any = false;
  SerializableHandlerAt handler;
  bool optional = false;
  bool operator==(const SerializableRouteSpec&) const = default;
};

struct SerializableRequestSpec {
  std::string kind;
  std::vector<SerializableSel> name;
  std::vector<std::string> verb_names;
  std::vector<std::string> get_names;
  std::vector<std::string> event_names;
  std::vector<std::string> receivers;
  std::vector<SerializableSel> args;
  std::optional<uint8_t> method_from_arg;
  bool optional = false;
  bool operator==(const SerializableRequestSpec&) const = default;
};

struct SerializableLocalBind {
  std::string kind;
  SerializableSel target;
  bool optional = false;
  bool inner = false;
  bool operator==(const SerializableLocalBind&) const = default;
};

struct SerializableRefSpec {
  std::string language;
  std::vector<SerializableCallSpec> calls;
  std::vector<SerializableImportSpec> imports;
  std::vector<SerializableTextRule> text_rules;
  std::vector<std::string> types;
  std::vector<SerializableImplSpec> implements;
  std::vector<std::string> type_params;
  std::vector<std::string> type_placeholders;
  std::vector<std::string> static_callee_kinds;
  std::vector<std::string> method_callee_kinds;
  std::vector<std::string> self_receivers;
  std::vector<SerializableRouteSpec> routes;
  std::vector<SerializableRequestSpec> requests;
  std::vector<std::string> type_ref_wrappers;
  BareCalls bare_calls = BareCalls::Unscoped;
  bool file_modules = false;
  std::vector<std::string> local_scopes;
  std::vector<SerializableLocalBind> local_binds;
  std::vector<std::string> package_scopes;
  std::vector<std::string> word_calls;
  bool operator==(const SerializableRefSpec&) const = default;
};

// The specs of `source`, one per document in document order. The first
// document that fails ends the reading with "{name}: parse ref spec: {msg}",
// where the message names the offending value's key path (below the top
// level), line and column.
Result<std::vector<SerializableRefSpec>, RefSpecError> parse_ref_spec_source(
    const rules::RuleSource& source);

}  // namespace pelnar::references
