// The records of resolution: a Reference as the resolver reads it, the
// Resolution of one reference, the method codes with their names, the
// per-chunk outputs and the four counters.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "references/reach_marks.h"
#include "resolve/intern.h"
#include "util/arity.h"

namespace pelnar::resolve {

using NodeId = uint64_t;

inline constexpr uint8_t kNoReceiverEvidence = 255;

// Reference kinds.
enum : uint8_t { kKindCall = 0, kKindTypeUse = 1, kKindImport = 2, kKindImplements = 3, kKindPlain = 4 };

// Reference modes: a plain name; a module- or type-qualified name; a member
// through a self or unknown receiver (through `this`, its alias what else
// the receiver reaches); a member through a named receiver (through either
// receiver, where the receiver's type is one the caller's file declares,
// the alias lists that type's bases, a ReachList); a bare call
// (its qualifier, when set, the caller's type where the language gives bare
// names an implicit receiver, its alias what else that receiver reaches; or
// the class whose body holds the call; in Rust, without a qualifier, the
// alias '!' where a `use` may bring an enum's variant of the name in
// scope); a bare call of a name bound inside the calling function by any of
// the language's binding forms (its alias, when set, the start of the
// definition of the file that binds it), or by an import (an import a
// function makes for itself has that mode too); a path naming the
// caller's own module. Other values read as plain.
enum : uint8_t {
  kModePlain = 0,
  kModeQualified = 1,
  kModeSelfOrUnknown = 2,
  kModeNamedReceiver = 3,
  kModeBare = 4,
  kModeLocal = 5,
  kModeLocalImport = 6,
  kModeOwnModule = 7,
};
inline uint8_t known_mode(uint8_t mode) { return mode <= kModeOwnModule ? mode : uint8_t{kModePlain}; }

// The last segment of a qualifier written as a path (`T` of `a::b::T`), or
// the whole qualifier: the name owners are matched with.
inline std::string_view qualifier_last_segment(std::string_view qualifier) {
  const size_t cut = qualifier.rfind("::");
  return cut == std::string_view::npos ? qualifier : qualifier.substr(cut + 2);
}

// The last segment of a name written as a path with "::" or, without one,
// with "." (`T` of `a::T`, `p.T`), or the whole name.
inline std::string_view path_last_segment(std::string_view name) {
  if (const size_t cut = name.rfind("::"); cut != std::string_view::npos) return name.substr(cut + 2);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The name a Kotlin class's unnamed companion object has.
inline constexpr std::string_view kKotlinCompanion{"Companion"};

// Whether a path names a Kotlin file (by the language table: file_language).
bool is_kotlin_path(std::string_view path);

// A path written with "::" (`A::B`) written with dots (`A.B`), into `out`.
inline void dotted_path(std::string_view path, std::string& out) {
  out.clear();
  for (size_t at = 0;;) {
    const size_t cut = path.find("::", at);
    out.append(path.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
    if (cut == std::string_view::npos) return;
    out.push_back('.');
    at = cut + 2;
  }
}

// Interns the last segment of a qualifier written as a path, so that the
// owner it names is matched by id (nothing for a qualifier without one);
// in a Kotlin file also the unnamed companion object's name, whose
// members a class's name reaches (`A.make()`); with `dotted` (a
// TypeScript file, where `namespace A.B` is one scope of that name) also
// the path written with dots.
template <class Names, class Qualifier>
void intern_qualifier_owner(Names& names, const Qualifier& qualifier, bool kotlin = false, bool dotted = false) {
  if (!qualifier) return;
  const std::string_view q = *qualifier;
  if (const std::string_view last = path_last_segment(q); !last.empty() && last.size() != q.size())
    names.intern(last);
  if (kotlin) names.intern(kKotlinCompanion);
  if (dotted && q.find("::") != std::string_view::npos) {
    std::string whole;
    dotted_path(q, whole);
    names.intern(whole);
  }
}

using references::kOuterMark;
using references::kPrependedMark;
using references::kTypesOnlyMark;

// What a bare call's implicit receiver, or a `this` or `super` receiver,
// reaches, as its alias lists it: a mark ('?' when some type there names a
// base the file may not show, '*' when the qualifier is a Kotlin extension
// function's receiver type, whose bases the file does not show, '^' for
// `super`, whose qualifier is the caller's superclass, not its own type,
// else '!'), a '~' when the
// caller's type is partial, a '+' when the list was cut (more types are
// reached than it names), then the names of the types reached, each after
// a 0x1E and its mark if any (kOuterMark, kTypesOnlyMark, kPrependedMark),
// in the order they are tried: the bases of the caller's type, then each
// type around it and its bases.
class ReachList {
 public:
  explicit ReachList(std::string_view text) {
    extension_ = text.starts_with('*');
    open_ = text.starts_with('?') || extension_;
    base_ = text.starts_with('^');
    if (!text.empty()) text.remove_prefix(1);
    partial_ = text.starts_with('~');
    if (partial_) text.remove_prefix(1);
    cut_ = text.starts_with('+');
    if (cut_) text.remove_prefix(1);
    names_ = text;
  }
  // Whether the mark is '?' (or '*').
  bool open() const { return open_; }
  // Whether the mark is '*'.
  bool extension() const { return extension_; }
  // Whether the mark is '^'.
  bool base() const { return base_; }
  // Whether a '~' follows the mark.
  bool partial() const { return partial_; }
  // Whether a '+' follows the mark (and the '~'): a cut list.
  bool cut() const { return cut_; }
  // The next name, empty ones skipped; none past the last.
  std::optional<std::string_view> next() {
    while (!names_.empty()) {
      const size_t cut = names_.find('\x1e');
      std::string_view name = names_.substr(0, cut);
      names_ = cut == std::string_view::npos ? std::string_view{} : names_.substr(cut + 1);
      types_only_ = name.starts_with(kTypesOnlyMark);
      outer_ = types_only_ || name.starts_with(kOuterMark);
      prepended_ = name.starts_with(kPrependedMark);
      if (types_only_ || outer_ || prepended_) name.remove_prefix(1);
      if (!name.empty()) return name;
    }
    return std::nullopt;
  }
  // Whether the name next() gave last reaches only the types it declares.
  bool types_only() const { return types_only_; }
  // Whether the name next() gave last is an outer receiver's (a type
  // around the caller's, or a companion object), not a base.
  bool outer() const { return outer_; }
  // Whether the name next() gave last is a module the type prepends.
  bool prepended() const { return prepended_; }

 private:
  std::string_view names_;
  bool open_ = false;
  bool extension_ = false;
  bool base_ = false;
  bool partial_ = false;
  bool cut_ = false;
  bool types_only_ = false;
  bool outer_ = false;
  bool prepended_ = false;
};

// Interns the names a bare call's implicit receiver, or a `this` receiver,
// reaches (its alias, a ReachList), so that the owners they name are
// matched by id. A name the list writes as a path (a base `ns::A`, a
// companion `B::Companion`, a statically imported type `p::Util`) has its
// last segment interned too.
template <class Names, class Alias>
void intern_reach_owners(Names& names, uint8_t mode, const Alias& alias) {
  if ((mode != kModeBare && mode != kModeSelfOrUnknown) || !alias) return;
  ReachList reach(*alias);
  while (auto name = reach.next()) {
    names.intern(*name);
    if (const std::string_view last = path_last_segment(*name); !last.empty() && last.size() != name->size())
      names.intern(last);
  }
}

struct Reference {
  NodeId source = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  NameId qualifier = 0;
  NameId receiver_type = 0;
  NameId alias = 0;
  NameId path = 0;
  NameId name = 0;
  uint8_t receiver_evidence = kNoReceiverEvidence;
  uint8_t kind = 0;
  uint8_t mode = 0;
  // How many arguments a call passes (util::kUnknownCount when not known):
  // a definition whose arity cannot take them is not its target.
  uint8_t call_arity = util::kUnknownCount;
  friend bool operator==(const Reference&, const Reference&) = default;
};
static_assert(sizeof(Reference) == 40);

// Edge type code (calls, of_type, imports, implements, references) of a
// reference kind; kinds above 4 read as plain references.
inline uint8_t edge_type_of_kind(uint8_t kind) {
  static constexpr uint8_t table[5] = {1, 5, 3, 4, 2};
  return table[kind <= 4 ? kind : 4];
}

// A Local reference's alias, when set, is the decimal start of the
// definition of the caller's file that binds the name (a function declared
// inside the calling function): the start, or none for any other text.
inline std::optional<uint32_t> bound_definition_start(std::string_view alias) {
  if (alias.size() > 10) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(alias.data(), alias.data() + alias.size(), v);
  if (ec != std::errc{} || end != alias.data() + alias.size()) return std::nullopt;
  return v;
}

// Method codes.
enum : uint8_t {
  kViaImportPath = 1,
  kViaQualifierMatch = 2,
  kViaQualifierTie = 3,
  kViaSameFile = 4,
  kViaSameFileTie = 5,
  kViaVisibleExport = 6,
  kViaVisibleTie = 7,
  kViaImportBound = 8,
  kViaReceiverAnnotated = 9,
  kViaReceiverConstructed = 10,
  kViaReceiverParamTyped = 11,
  kViaReceiverFieldTyped = 12,
  kViaReceiverTypedTie = 13,
  kViaReceiverChained = 14,
};

// Confidence of a member call on a receiver of unknown type that only its
// name matched: the top of the "heuristic" grade, below every grade that
// claims the receiver was checked.
inline constexpr uint8_t kNameGuessConfidence = 84;

// The text evidence shows for a method code; "unknown" for 0 and codes
// above 14.
std::string_view method_name(uint8_t via);

// Why a reference got no target: the rule that ruled its candidates out.
// An unresolved evidence row keeps the code in its method byte, so the
// codes sit apart from the method codes (a reader that knows only those
// reads "unknown" there); stored, a code keeps its meaning: new rules go at
// the end. Unset is the resolver's default, which the chunk reads from the
// candidate count (none: NoDefinition; some: Masked).
enum class RuledOut : uint8_t {
  Unset = 0,
  NoDefinition = 64,      // nothing of the name in the tree
  Masked,                 // candidates exist, none taken (no finer rule named)
  LocalBinding,           // the name is bound inside the calling function
  ImportUnresolved,       // an import binds the name to nothing in the tree
  MacroUnreached,         // every candidate is a macro the file does not include
  TypeMemberUnreachable,  // a bare name whose candidates are all types' members
  QualifierUnmatched,     // the qualifier names no owner or module holding the name
  NotVisible,             // none is exported to or visible from the file
  Ambiguous,              // several matched by name alone, none taken
  CallerItself,           // the only candidate is the calling definition
  ArgumentCount,          // those it would reach cannot take the call's arguments
  Builtin,                // a builtin of the caller's language, which no definition of the tree is
};
inline constexpr uint8_t kRuledOutFirst = static_cast<uint8_t>(RuledOut::NoDefinition);
inline constexpr uint8_t kRuledOutLast = static_cast<uint8_t>(RuledOut::Builtin);

// The text evidence shows for a stored reason; empty for any other byte.
std::string_view ruled_out_name(uint8_t code);

// The reason a chunk stores: `why`, or when unset the one the candidate
// count gives.
inline RuledOut ruled_out_or_default(RuledOut why, uint64_t candidate_count) {
  if (why != RuledOut::Unset) return why;
  return candidate_count == 0 ? RuledOut::NoDefinition : RuledOut::Masked;
}

inline constexpr size_t kMaxMembers = 8;

struct Resolution {
  bool resolved = false;
  NodeId target = 0;
  uint64_t candidate_count = 0;
  std::array<uint32_t, kMaxMembers> members{};
  uint8_t member_count = 0;
  uint16_t edge = 0;
  uint8_t via = 0;
  uint8_t confidence = 0;
  // Set when unresolved: which rule ruled the candidates out.
  RuledOut ruled_out = RuledOut::Unset;
};

struct ResolvedEdge {
  NodeId source = 0;
  NodeId target = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t candidate_count = 0;
  uint32_t name_hash = 0;
  std::array<uint32_t, kMaxMembers> members{};
  uint8_t member_count = 0;
  NameId path = 0;
  NameId name = 0;
  uint16_t edge = 0;
  uint8_t confidence = 0;
  uint8_t via = 0;
  friend bool operator==(const ResolvedEdge&, const ResolvedEdge&) = default;
};

struct UnresolvedEvidence {
  NodeId source = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t name_hash = 0;
  uint32_t candidate_count = 0;
  NameId path = 0;
  NameId name = 0;
  uint16_t edge = 0;
  uint8_t no_candidate = 0;
  RuledOut ruled_out = RuledOut::Unset;
  friend bool operator==(const UnresolvedEvidence&, const UnresolvedEvidence&) = default;
};

struct ResolveStats {
  uint64_t resolved = 0;
  uint64_t ambiguous = 0;
  uint64_t external = 0;
  uint64_t masked = 0;
  uint64_t total() const { return resolved + ambiguous + external + masked; }
  void add(const ResolveStats& o) {
    resolved += o.resolved;
    ambiguous += o.ambiguous;
    external += o.external;
    masked += o.masked;
  }
  friend bool operator==(const ResolveStats&, const ResolveStats&) = default;
};

// The return type of each callable name (0 when the recorded types
// disagree), built from the return-type spill.
struct ChainReturns {
  std::unordered_map<NameId, NameId> map;
  NameId get(NameId name) const {
    if (map.empty()) return 0;
    auto it = map.find(name);
    return it == map.end() ? 0 : it->second;
  }
};

}  // namespace pelnar::resolve
