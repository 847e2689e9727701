// The reference walk: one pre-order pass over a parsed file (or one sub-tree
// of it) that turns the language's resolved reference spec into raw facts:
// calls, type uses, imports, supertypes and route handlers (as pending
// references), request and emit sites, type bindings of names, and the
// names type parameters declare. The same pass feeds every node to the
// file's similarity signer. The walk reports no errors: a site that fails
// any test is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"
#include "core/node_table.h"
#include "references/ref_spec.h"
#include "references/typefacts.h"
#include "util/arity.h"
#include "util/entity_identity.h"

namespace pelnar::similar {
class Signer;
}

namespace pelnar::references {

// A text of a record: a view into the document's source text (which must
// outlive the record), or an owned text where it was copied or assembled.
using RefText = typefacts::NameText;

enum class RefKind : uint8_t { Call = 0, Type = 1, Import = 2, Supertype = 3 };
// Plain: a name the call does not write as its callee (a route handler), or
// a bare call in a language whose bare calls are unscoped. Bare: a call of a
// bare name, with the caller's type as qualifier where the language gives
// bare names an implicit receiver (its alias then lists the bases and
// enclosing types the receiver also reaches), or the class whose body holds
// the call. Local, LocalImport: a bare call of a name bound inside the
// calling function (before the call, or anywhere in a scope the language
// hoists its bindings over) by a parameter, declaration, assignment, loop,
// pattern or nested function (never a namesake outside that scope; the
// definition itself when the binding is one of the file's, its start then
// the alias) or by an import (the import statement's start the alias); an
// import reference a function makes for itself is LocalImport too (else
// Plain, or Qualified with its module). OwnModule: a path naming the caller's own module
// (`self::f()` or `super::f()` out of an inline module): a definition of
// the caller's file outside every type.
enum class CallSub : uint8_t {
  Plain = 0,
  Qualified = 1,
  SelfOrUnknown = 2,
  NamedReceiver = 3,
  Bare = 4,
  Local = 5,
  LocalImport = 6,
  OwnModule = 7
};
enum class ArgClass : uint8_t { Name = 0, PathOrMember = 1, Call = 2, Literal = 3, Other = 4 };

// One call argument.
struct RawArg {
  std::optional<RefText> keyword;  // the keyword of a named argument
  std::optional<RefText> text;     // name and path arguments of at most 64 bytes
  uint16_t index = 0;              // among the call's named argument nodes
  uint8_t cls = 0;                 // ArgClass
};

// One reference found in a file, before interning.
struct RawRef {
  std::vector<RawArg> args;  // calls of languages with type facts only
  RefText name;
  std::optional<RefText> qualifier;
  std::optional<RefText> alias;
  std::optional<RefText> receiver_name;
  uint64_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t kind = 0;  // RefKind
  uint8_t sub = 0;   // CallSub for calls; 1 for a qualified import
  // How many arguments a call passes; util::kUnknownCount when not known.
  uint8_t call_arity = util::kUnknownCount;
};

// A name that becomes a reference only when the pending list is settled.
struct PendingName {
  RefText name;
  uint64_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};
struct TypeName : PendingName {};
struct SuperName : PendingName {};

// One entry of the pending list: a finished reference, a type name or a
// supertype name.
using Pending = std::variant<RawRef, TypeName, SuperName>;

// A name a type parameter declares, and the byte range (end exclusive) it
// is declared in.
struct LocalDecl {
  uint32_t start = 0;
  uint32_t end = 0;
  RefText name;
};

// The walk state of one file: appended to by every walk call of the file,
// settled once by finalize_references.
struct RefWalk {
  std::vector<Pending> pending;
  std::vector<LocalDecl> locals;
};

// One HTTP request or event-emit site.
struct RawRequest {
  std::string method;  // upper-case HTTP method, or "EVENT"
  RefText target;      // URL or path, or the topic
  uint64_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

// The byte range (end exclusive) a binding holds over when it is not bound
// inside a function or type: the whole file.
inline constexpr uint32_t kFileScopeEnd = UINT32_MAX;

// One type binding of a name, with the scope that binds it: the innermost
// function (a parameter's own function), a field's type body, or the file.
struct RawBinding {
  RefText name;
  std::optional<RefText> type;  // absent for a binding that only declares the name
  uint32_t position = 0;        // where the binding takes effect
  uint8_t origin = 0;           // BindOrigin
  uint32_t name_at = 0;         // where the bound name is written
  uint32_t scope_start = 0;
  uint32_t scope_end = kFileScopeEnd;
};

// The byte range (end exclusive) of one entity of the file.
struct EntitySpan {
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t entity = 0;
};

// The innermost entity span containing a position, for positions that never
// decrease; spans are ordered by start. Amortised logarithmic time per
// call, however deeply the spans nest.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const EntitySpan> spans) : spans_(spans) {}
  // Of equally long innermost spans the earlier in the list wins.
  std::optional<uint64_t> enclosing(uint32_t position);

 private:
  std::span<const EntitySpan> spans_;
  size_t next_ = 0;
  std::vector<uint32_t> open_;  // a heap of the spans begun, shortest on top
};

// The longest span containing `position`; of equally long ones the last in
// the list.
std::optional<uint64_t> outermost(std::span<const EntitySpan> spans, uint32_t position);

// outermost() over one list for many positions: amortised logarithmic time
// per call while the positions never decrease and the spans are ordered by
// start (a file's imports each ask it, so a scan per call would make a long
// import list quadratic); otherwise each call scans the list.
class OutermostCursor {
 public:
  explicit OutermostCursor(std::span<const EntitySpan> spans);
  std::optional<uint64_t> at(uint32_t position);

 private:
  std::span<const EntitySpan> spans_;
  bool ordered_ = true;
  size_t next_ = 0;
  uint32_t last_ = 0;
  std::vector<uint32_t> heap_;  // spans begun, by length then list order
};

// Node selectors.
std::optional<core::Node> select(const core::Node& node, const SelData& sel);
std::vector<core::Node> select_all(const core::Node& node, const SelData& sel);
// Each selector applied to what the previous one gave; an empty path gives
// the node itself.
std::optional<core::Node> select_path(const core::Node& node, std::span<const SelData> path);
// Breadth-first below `node`: the first nodes of the given kinds on every
// branch, in queue order; matched nodes are not searched further.
std::vector<core::Node> first_descendants_of_kinds(const core::Node& node, std::span<const std::string> kinds);

// The name a callee, type, import target or handler node denotes: a.b.c
// gives c, pkg::f gives f, a call expression nothing.
std::optional<std::string_view> callee_name(const core::Node& node);
// An import target written as a string, without quotes or angle brackets.
std::optional<std::string_view> literal_import_name(const core::Node& node);
// The text without White_Space at both ends; a view stays a view.
RefText trim_cow(RefText text);
// The qualifier of a call from a scope or path node: "Self" and self
// receivers name the owner of `entity`, "crate" and "super" name nothing.
std::optional<RefText> qualifier_name(const core::Node& q, std::span<const std::string> self_receivers,
                                      uint64_t entity, std::span<const util::EntityIdentity> identities);
// (sub-kind 2 or 3, qualifier) of a call's receiver.
std::pair<uint8_t, std::optional<RefText>> classify_receiver(const core::Node& r,
                                                              std::span<const std::string> self_receivers,
                                                              uint64_t entity,
                                                              std::span<const util::EntityIdentity> identities);
// A receiver's plain identifier text: a name leaf of 1 to 64 bytes without
// whitespace.
std::optional<std::string_view> simple_receiver_text(const core::Node& r);
// The first string below `args` (itself first) that is a usable topic.
std::optional<std::string_view> event_topic_literal(const core::Node& args);
// The class of an argument node's kind.
ArgClass argument_class(std::string_view kind);

// Walks `node`'s sub-tree in document pre-order. `context` is the parent of
// `node` when a sub-tree of a file is walked. `spans` are ordered by start;
// `identities` are indexed by entity id. Appends to `walk`, `bindings` and
// `requests`; feeds every node to `signer` when given. Given a node table
// of the tree whose first row is `node`, it reads the rows instead of the
// tree (same records).
void walk_reference_tree(const core::Node& node, std::optional<core::Node> context, const ResolvedRefSpec& spec,
                         const ResolvedTypeFacts* typefacts, std::span<const EntitySpan> spans,
                         std::span<const util::EntityIdentity> identities, RefWalk& walk,
                         std::vector<RawBinding>& bindings, std::vector<RawRequest>& requests,
                         similar::Signer* signer, const core::NodeTable* table = nullptr);

// Settles the pending list: finished references as they are, the first
// type (and supertype) name per entity as a reference, type names a type
// parameter declares where they are used dropped. Pending order is kept.
void finalize_references(RefWalk&& walk, std::vector<RawRef>& out);

}  // namespace pelnar::references
