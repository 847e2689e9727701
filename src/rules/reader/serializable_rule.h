// The rule language as read: the records that the readers produce and the
// rule compiler consumes. Every record owns everything under it and copies
// deeply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rules/reader/document_value.h"
#include "rules/reader/maybe.h"

namespace pelnar::rules {

struct SerializableRule;

// ---- pattern ------------------------------------------------------------

// In this order; the compiler hands a strictness on by its position.
enum class Strictness : uint8_t { Cst, Smart, Ast, Relaxed, Signature, Template };
inline constexpr std::array<std::string_view, 6> kStrictnessNames = {
    "cst", "smart", "ast", "relaxed", "signature", "template"};

struct ContextualPattern {
  std::string context;
  std::optional<std::string> selector;      // a node kind name
  std::optional<Strictness> strictness;
  bool operator==(const ContextualPattern&) const = default;
};

// A plain pattern text, or a contextual pattern.
using PatternStyle = std::variant<std::string, ContextualPattern>;

// ---- nthChild and range ---------------------------------------------------

// A position number, or an An+B formula kept as written.
using NthChildSimple = std::variant<uint64_t, std::string>;

struct NthChildComplex {
  NthChildSimple position;
  std::optional<Box<SerializableRule>> of_rule;
  bool reverse = false;
};

using SerializableNthChild = std::variant<NthChildSimple, NthChildComplex>;

struct SerializablePosition {
  uint64_t line = 0;
  std::optional<uint64_t> column;
  bool operator==(const SerializablePosition&) const = default;
};

struct SerializableRange {
  SerializablePosition start;
  SerializablePosition end;
  bool operator==(const SerializableRange&) const = default;
};

// ---- relations and stop conditions ----------------------------------------

class SerializableStopBy {
 public:
  enum class Kind : uint8_t { Neighbor, End, Rule };

  static SerializableStopBy neighbor() { return SerializableStopBy(Kind::Neighbor); }
  static SerializableStopBy end() { return SerializableStopBy(Kind::End); }
  static SerializableStopBy rule(SerializableRule r);

  SerializableStopBy() = default;  // neighbor
  Kind kind() const { return kind_; }
  // The stop rule; only for Kind::Rule.
  const SerializableRule& stop_rule() const { return **rule_; }
  SerializableRule& stop_rule() { return **rule_; }

 private:
  explicit SerializableStopBy(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Neighbor;
  std::optional<Box<SerializableRule>> rule_;
};

// ---- matches --------------------------------------------------------------

// Callee id -> argument name -> argument rule. Neither level keeps document
// order; a repeated key keeps its later value.
struct SerializableUtilityCall {
  std::unordered_map<std::string, std::unordered_map<std::string, Box<SerializableRule>>> calls;
};

// A utility id, or a utility call.
using SerializableMatches = std::variant<std::string, SerializableUtilityCall>;

// ---- the rule -------------------------------------------------------------

struct Relation;

// The thirteen keys, in key order (the order of the key list in errors, of
// integer keys and of the sequence form).
inline constexpr std::array<std::string_view, 13> kRuleKeys = {
    "pattern", "kind", "regex", "nthChild", "range", "inside", "has",
    "precedes", "follows", "all", "any", "not", "matches"};

struct SerializableRule {
  Maybe<PatternStyle> pattern;
  Maybe<std::string> kind;
  Maybe<std::string> regex;
  Maybe<SerializableNthChild> nth_child;
  Maybe<SerializableRange> range;
  Maybe<Box<Relation>> inside;
  Maybe<Box<Relation>> has;
  Maybe<Box<Relation>> precedes;
  Maybe<Box<Relation>> follows;
  Maybe<std::vector<SerializableRule>> all;
  Maybe<std::vector<SerializableRule>> any;
  Maybe<Box<SerializableRule>> not_;
  Maybe<SerializableMatches> matches;

  // A deep copy; the same as copying the record.
  SerializableRule clone() const { return *this; }
  // True when none of the thirteen keys is set.
  bool empty() const;
};

// A relational rule: the rule written in the relation's own map, its stop
// condition (neighbor when the map has no `stopBy`) and an optional field.
struct Relation {
  SerializableRule rule;
  SerializableStopBy stop_by;
  std::optional<std::string> field;
};

inline SerializableStopBy SerializableStopBy::rule(SerializableRule r) {
  SerializableStopBy s(Kind::Rule);
  s.rule_.emplace(std::move(r));
  return s;
}

inline bool SerializableRule::empty() const {
  return !pattern && !kind && !regex && !nth_child && !range && !inside && !has &&
         !precedes && !follows && !all && !any && !not_ && !matches;
}

// ---- transforms (as read) ----------------------------------------------

// In this order; a kind key may also be written as its position.
enum class TransKind : uint8_t { Substring, Replace, Convert, Rewrite };
inline constexpr std::array<std::string_view, 4> kTransKindNames = {
    "substring", "replace", "convert", "rewrite"};

// A transform written as a one-entry map: its kind, and the kind's record
// still as a document value, read into its typed record by the transform
// readers.
struct TransformRecord {
  TransKind kind = TransKind::Substring;
  DocumentValue record;
};

// One entry of a rule core's `transform` map: a transform string, stored
// unparsed, or a record.
using Transformation = std::variant<std::string, TransformRecord>;

// ---- the rule core --------------------------------------------------------

inline constexpr std::array<std::string_view, 4> kRuleCoreKeys = {
    "rule", "constraints", "utils", "transform"};

struct SerializableRuleCore {
  SerializableRule rule;
  std::optional<std::unordered_map<std::string, SerializableRule>> constraints;
  std::optional<std::unordered_map<std::string, SerializableRule>> utils;
  std::optional<std::unordered_map<std::string, Transformation>> transform;
};

}  // namespace pelnar::rules
