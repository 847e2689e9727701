// Reference specs: the owned content of one language's spec (RefSpecData)
// and its form resolved against the language's grammar (ResolvedRefSpec),
// which answers "what is a node of this kind" with one array lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "language/sg_lang.h"

namespace pelnar::references {

// Leads from a node to the nodes of interest below it.
struct SelData {
  enum class Case : uint8_t { Field, FieldLast, FirstNamedChild, ChildOfKind };
  Case kind = Case::FirstNamedChild;
  std::string field;               // Field, FieldLast
  std::vector<std::string> kinds;  // ChildOfKind

  static SelData field_of(std::string name) { return {Case::Field, std::move(name), {}}; }
  static SelData field_last(std::string name) { return {Case::FieldLast, std::move(name), {}}; }
  static SelData first_named_child() { return {}; }
  static SelData child_of_kind(std::vector<std::string> kinds) {
    return {Case::ChildOfKind, {}, std::move(kinds)};
  }
  bool operator==(const SelData&) const = default;
};

// Where the handler of a route is.
struct HandlerAtData {
  enum class Case : uint8_t { LastArgument, UnwrappedArgument, DecoratedDefinition, NextSibling };
  Case kind = Case::LastArgument;
  uint8_t index = 0;                   // UnwrappedArgument
  std::vector<std::string> kinds;      // DecoratedDefinition: ancestors; NextSibling
  std::optional<std::string> via;      // DecoratedDefinition
  bool operator==(const HandlerAtData&) const = default;
};

struct CallSpecData {
  std::string kind;
  SelData callee;
  std::optional<std::string> receiver_field;
  std::optional<std::string> scope_field;
  bool operator==(const CallSpecData&) const = default;
};

// How the module qualifier of an imported name is found.
struct QualSource {
  enum class Case : uint8_t { None, NodeField, TargetPath };
  Case kind = Case::None;
  std::string field;  // NodeField
  bool operator==(const QualSource&) const = default;
};

struct ImportSpecData {
  std::string kind;
  SelData target;
  bool string_target = false;
  QualSource qualifier;
  bool operator==(const ImportSpecData&) const = default;
};

enum class TextAction : uint8_t { SkipDefinition, ImportFirstArg };

struct TextRuleData {
  std::string callee;
  TextAction action = TextAction::SkipDefinition;
  bool operator==(const TextRuleData&) const = default;
};

struct ImplSpecData {
  std::string kind;
  std::optional<SelData> target;  // none: the node itself
  bool operator==(const ImplSpecData&) const = default;
};

struct RouteSpecData {
  std::string kind;
  std::vector<SelData> name;
  std::vector<std::string> names;
  std::vector<SelData> args;
  bool path_any = false;
  HandlerAtData handler;
  bool operator==(const RouteSpecData&) const = default;
};

// What a bare (unqualified) call may name. Unscoped: any definition of the
// name. ImplicitReceiver: inside a member, the members of the member's type
// first (`this` or `self` is implied), else a definition outside every
// type; another type's member only as a guess. NoMembers: never a member or
// a field, only a definition outside every type.
enum class BareCalls : uint8_t { Unscoped, ImplicitReceiver, NoMembers };

// A node that binds names inside a function: `target` selects the bound
// name, or a pattern of names, from the node. The names go to the innermost
// function scope holding the node, or with `inner` to the scope the node
// itself opens (a function's parameters, a comprehension's variables).
struct LocalBindData {
  std::string kind;
  SelData target;
  bool inner = false;
  // The name holds over the whole scope that binds it, before the binding
  // too (a Python assignment, a JavaScript or C# declaration, a Rust item).
  bool hoisted = false;
  bool operator==(const LocalBindData&) const = default;
};

struct RequestSpecData {
  std::string kind;
  std::vector<SelData> name;
  std::vector<std::string> verb_names;
  std::vector<std::string> get_names;
  std::vector<std::string> event_names;
  std::vector<std::string> receivers;
  std::vector<SelData> args;
  std::optional<uint8_t> method_from_arg;
  bool operator==(const RequestSpecData&) const = default;
};

// The categories of a spec, in the schema's order. Immutable once made and
// shared between the resolved specs built from it.
struct RefSpecData {
  std::vector<CallSpecData> calls;
  std::vector<ImportSpecData> imports;
  std::vector<TextRuleData> text_rules;
  std::vector<std::string> types;
  std::vector<ImplSpecData> implements;
  std::vector<std::string> type_params;
  std::vector<std::string> type_placeholders;
  std::vector<std::string> static_callee_kinds;
  std::vector<std::string> method_callee_kinds;
  std::vector<std::string> self_receivers;
  std::vector<RouteSpecData> routes;
  std::vector<RequestSpecData> requests;
  std::vector<std::string> type_ref_wrappers;
  // What a bare call may name (see BareCalls).
  BareCalls bare_calls = BareCalls::Unscoped;
  // The leading segments of a static callee path name modules laid out as
  // files: `a::T::f` is `T::f` of a.rs (or a/mod.rs).
  bool file_modules = false;
  // Kinds whose body is a function scope, and the nodes that bind names
  // inside one: a bare call of such a name is not the module's definition.
  std::vector<std::string> local_scopes;
  std::vector<LocalBindData> local_binds;
  // Kinds of a package or namespace declaration (Perl's `package`, PHP's
  // `namespace`): a bare call the declaration holds names the package's
  // definitions first. With a body it holds the body; as a statement, what
  // follows it in its block, up to the next such statement there.
  std::vector<std::string> package_scopes;
  // Kinds of a bare word that is a call of the receiver's method unless a
  // local variable of the method holds the name (Ruby's `helper`, read as
  // `self.helper()`); with them, the local bindings mask only such words,
  // never a call written as one.
  std::vector<std::string> word_calls;
  bool operator==(const RefSpecData&) const = default;
};

// The most entries of `calls` (and of `implements`) a dispatch index holds.
inline constexpr size_t kMaxDispatchEntries = 65536;

// The dispatch category of one kind id.
struct KindRole {
  enum class Tag : uint8_t { None, Imports, Types, Implements, Calls };
  Tag tag = Tag::None;
  uint16_t index = 0;  // Implements, Calls: the entry's index
  bool operator==(const KindRole&) const = default;
};

struct ResolvedRefSpec {
  std::vector<KindRole> dispatch;           // by kind id; length L
  std::vector<uint8_t> type_param_flags;    // by kind id; length L; 1 for `typeParams` kinds
  std::vector<uint16_t> import_kind_ids;    // per `imports` entry; 0: the grammar lacks it
  std::vector<uint16_t> route_kind_ids;     // per `routes` entry
  std::vector<uint16_t> request_kind_ids;   // per `requests` entry
  std::vector<uint16_t> local_bind_kind_ids;  // per `local_binds` entry
  std::vector<uint16_t> package_scope_kind_ids;  // per `package_scopes` entry
  std::vector<uint16_t> word_call_kind_ids;      // per `word_calls` entry
  std::vector<uint8_t> local_scope_flags;   // by kind id; 1 for `local_scopes` kinds
  std::shared_ptr<const RefSpecData> data;
  // Of every kind id of the grammar `kind_grammar` (compared, never read):
  // what the walk asks of its kind name (the walk's kind facts), and 1 + the
  // index of the first `calls` entry of that name (0: none). Empty when the
  // grammar could not be had.
  std::vector<uint32_t> kind_facts;
  std::vector<uint32_t> call_entries;
  const void* kind_grammar = nullptr;

  // Resolves every entry kind of `data` in the grammar of `lang`. A kind the
  // grammar lacks resolves to 0 and its entry never applies. `calls` and
  // `implements` hold at most kMaxDispatchEntries entries each.
  static ResolvedRefSpec build(language::SgLang lang, std::shared_ptr<const RefSpecData> data);

  // The category of a node of kind `kind_id`; none at or beyond L.
  KindRole role(uint16_t kind_id) const {
    return kind_id < dispatch.size() ? dispatch[kind_id] : KindRole{};
  }
  bool is_type_param(uint16_t kind_id) const {
    return kind_id < type_param_flags.size() && type_param_flags[kind_id] != 0;
  }
  bool is_local_scope(uint16_t kind_id) const {
    return kind_id < local_scope_flags.size() && local_scope_flags[kind_id] != 0;
  }
};

}  // namespace pelnar::references
