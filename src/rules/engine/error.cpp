/*
 * Builds the rule engine's errors and renders them as text in two forms. Factory functions set a
 * kind plus the payload it needs, moving a wrapped error into shared, immutable storage. message()
 * gives one sentence and leaves the wrapped error out, while debug() nests the structure by
 * calling debug() on the cause. error_chain() follows cause() links from the outermost error and
 * collects one sentence per level. The kind decides which payload is read, so a factory, its enum
 * value and the matching cases in message() and debug() have to change together.
 */
#include "rules/engine/error.h"

#include <cstdio>
#include <type_traits>

#include "core/text.h"

namespace pelnar::rules {

std::string debug_text(std::string_view s) { return core::debug_quoted(s); }

namespace {

// Quotes one character for debug output. A quote or backslash gets a backslash first and then
// falls to the last branch, which appends the character itself, so ' becomes '\''. Tab, newline
// and carriage return turn into two-character escapes.
std::string debug_char(char32_t c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') out.push_back('\\');
  if (c == '\t') out += "\\t";
  else if (c == '\n') out += "\\n";
  else if (c == '\r') out += "\\r";
  else core::append_utf8(out, c);
  out.push_back('\'');
  return out;
}

// `inner` shared as a cause, kept as itself or wrapped in the adapter `Stored`.
template <class Stored = void, class E>
std::shared_ptr<const Error> shared_cause(E inner) {
  using T = std::conditional_t<std::is_void_v<Stored>, E, Stored>;
  // invalid_kind passes only the error, so T is SelectorError itself; invalid_pattern names
  // PatternCause, and make_shared builds that adapter from the moved core error. The result
  // converts to a pointer to Error only because T derives from it.
  return std::make_shared<const T>(std::move(inner));
}

}  // namespace

std::vector<std::string> error_chain(const Error& e) {
  std::vector<std::string> out;
  // Causes are borrowed from the errors that own them, so `e` must stay alive during the walk.
  // RuleCoreError::rule around invalid_kind around SelectorError::unsupported("x") gives three
  // entries, the last being "x is not supported yet".
  for (const Error* cur = &e; cur; cur = cur->cause()) out.push_back(cur->message());
  return out;
}

std::string TextError::debug() const { return debug_text(text_); }

// ---- NthChildError ---------------------------------------------------------

NthChildError NthChildError::illegal_character(char32_t c) {
  NthChildError e(Kind::IllegalCharacter);
  e.character_ = c;
  return e;
}

NthChildError NthChildError::invalid_syntax() { return NthChildError(Kind::InvalidSyntax); }

NthChildError NthChildError::invalid_rule(RuleSerializeError inner) {
  NthChildError e(Kind::InvalidRule);
  // Stored under its concrete type rather than through shared_cause, because rule_error() hands it
  // back as a RuleSerializeError.
  e.rule_ = std::make_shared<const RuleSerializeError>(std::move(inner));
  return e;
}

std::string NthChildError::message() const {
  switch (kind_) {
    case Kind::IllegalCharacter: return "Illegal character " + core::utf8_of(character_) + " encountered";
    case Kind::InvalidSyntax: return "Invalid syntax";
    case Kind::InvalidRule: return "Invalid ofRule";
  }
  // Reached only if kind_ holds a value outside the enum. Leaving out a default case lets
  // compilers warn about a kind that has no text.
  return {};
}

std::string NthChildError::debug() const {
  switch (kind_) {
    case Kind::IllegalCharacter: return "IllegalCharacter(" + debug_char(character_) + ")";
    case Kind::InvalidSyntax: return "InvalidSyntax";
    // rule_ is set here because invalid_rule() is the only factory that uses this kind; an error
    // that has been moved from no longer holds it.
    case Kind::InvalidRule: return "InvalidRule(" + rule_->debug() + ")";
  }
  return {};
}

// Null for the two kinds without a rule, which ends the chain. Defined here because converting the
// pointer to the base class needs the full RuleSerializeError, which is still incomplete where the
// header declares this class.
const Error* NthChildError::cause() const { return rule_.get(); }

// ---- SelectorError ---------------------------------------------------------

SelectorError SelectorError::illegal_character(char32_t c) {
  SelectorError e(Kind::IllegalCharacter);
  e.character_ = c;
  return e;
}

// For kinds without payload only: debug() dereferences cause_ for InvalidKind and InvalidNthChild,
// and this factory leaves it null.
SelectorError SelectorError::simple(Kind k) { return SelectorError(k); }

SelectorError SelectorError::invalid_kind(core::KindMatcherError inner) {
  SelectorError e(Kind::InvalidKind);
  // The adapter lets a core error sit behind the same cause_ pointer as an NthChildError.
  e.cause_ = std::make_shared<const KindCause>(std::move(inner));
  return e;
}

SelectorError SelectorError::unsupported(std::string what) {
  SelectorError e(Kind::Unsupported);
  e.text_ = std::move(what);
  return e;
}

SelectorError SelectorError::unknown_pseudo_class(std::string name) {
  SelectorError e(Kind::UnknownPseudoClass);
  e.text_ = std::move(name);
  return e;
}

SelectorError SelectorError::invalid_nth_child(NthChildError inner) {
  SelectorError e(Kind::InvalidNthChild);
  e.cause_ = std::make_shared<const NthChildError>(std::move(inner));
  return e;
}

std::string SelectorError::message() const {
  switch (kind_) {
    case Kind::IllegalCharacter: return "Illegal character " + core::utf8_of(character_) + " encountered";
    case Kind::UnexpectedToken: return "Unexpected token";
    case Kind::MissingSelector: return "Missing Selector";
    case Kind::InvalidKind: return "Invalid Kind";
    case Kind::Unsupported: return text_ + " is not supported yet";
    case Kind::ExpectedLeftParen: return "Expected '(' after pseudo-class";
    case Kind::ExpectedRightParen: return "Expected ')' to close pseudo-class";
    case Kind::UnknownPseudoClass: return "Unknown pseudo-class '" + text_ + "'";
    case Kind::InvalidNthChild: return "Invalid nth-child";
    case Kind::TooDeep: return "Selector nesting is too deep";
  }
  return {};
}

std::string SelectorError::debug() const {
  switch (kind_) {
    case Kind::IllegalCharacter: return "IllegalCharacter(" + debug_char(character_) + ")";
    case Kind::UnexpectedToken: return "UnexpectedToken";
    case Kind::MissingSelector: return "MissingSelector";
    case Kind::InvalidKind: return "InvalidKind(" + cause_->debug() + ")";
    case Kind::Unsupported: return "Unsupported(" + debug_text(text_) + ")";
    case Kind::ExpectedLeftParen: return "ExpectedLeftParen";
    case Kind::ExpectedRightParen: return "ExpectedRightParen";
    case Kind::UnknownPseudoClass: return "UnknownPseudoClass(" + debug_text(text_) + ")";
    // A stray x in the position text prints as InvalidNthChild(IllegalCharacter('x')), whereas
    // message() says only "Invalid nth-child" and leaves the character to the next link of the
    // chain.
    case Kind::InvalidNthChild: return "InvalidNthChild(" + cause_->debug() + ")";
    case Kind::TooDeep: return "TooDeep";
  }
  return {};
}

// ---- ReferentRuleError, ParameterizedUtilError -----------------------------

std::string ReferentRuleError::message() const {
  switch (kind_) {
    case Kind::UndefinedUtil: return "Rule `" + id_ + "` is not defined.";
    case Kind::DuplicateRule: return "Duplicate rule id `" + id_ + "` is found.";
    case Kind::CyclicRule: return "Rule `" + id_ + "` has a cyclic dependency in its `matches` sub-rule.";
  }
  return {};
}

std::string ReferentRuleError::debug() const {
  // CyclicRule is the fallback branch, so a kind added to the enum prints under that name until it
  // gets its own test.
  const char* name = kind_ == Kind::UndefinedUtil   ? "UndefinedUtil"
                     : kind_ == Kind::DuplicateRule ? "DuplicateRule"
                                                    : "CyclicRule";
  return std::string(name) + "(" + debug_text(id_) + ")";
}

std::string ParameterizedUtilError::message() const {
  switch (kind_) {
    case Kind::InvalidUtilityId: return "Utility id `" + id_ + "` contains reserved characters.";
    case Kind::InvalidUtilityCall: return "Utility call must contain at least one callee.";
    case Kind::UnexpectedUtilityArguments: return "Utility `" + id_ + "` does not accept arguments.";
  }
  return {};
}

std::string ParameterizedUtilError::debug() const {
  switch (kind_) {
    case Kind::InvalidUtilityId: return "InvalidUtilityId(" + debug_text(id_) + ")";
    case Kind::InvalidUtilityCall: return "InvalidUtilityCall";
    case Kind::UnexpectedUtilityArguments: return "UnexpectedUtilityArguments(" + debug_text(id_) + ")";
  }
  return {};
}

// ---- RuleSerializeError ----------------------------------------------------

RuleSerializeError RuleSerializeError::invalid_kind(SelectorError inner) {
  return RuleSerializeError(Kind::InvalidKind, shared_cause(std::move(inner)));
}

RuleSerializeError RuleSerializeError::invalid_pattern(core::PatternError inner) {
  return RuleSerializeError(Kind::InvalidPattern, shared_cause<PatternCause>(std::move(inner)));
}

RuleSerializeError RuleSerializeError::nth_child(NthChildError inner) {
  return RuleSerializeError(Kind::NthChild, shared_cause(std::move(inner)));
}

RuleSerializeError RuleSerializeError::wrong_regex(core::RegexMatcherError inner) {
  // RegexCause instead of a plain CoreCause adds one more link: the regex engine's text follows
  // the matcher's message in the chain.
  return RuleSerializeError(Kind::WrongRegex, shared_cause<RegexCause>(std::move(inner)));
}

RuleSerializeError RuleSerializeError::matches_reference(ReferentRuleError inner) {
  return RuleSerializeError(Kind::MatchesReference, shared_cause(std::move(inner)));
}

RuleSerializeError RuleSerializeError::invalid_utils(ParameterizedUtilError inner) {
  return RuleSerializeError(Kind::InvalidUtils, shared_cause(std::move(inner)));
}

RuleSerializeError RuleSerializeError::invalid_range(RangeMatcherError inner) {
  return RuleSerializeError(Kind::InvalidRange, shared_cause(std::move(inner)));
}

RuleSerializeError RuleSerializeError::invalid_field(std::string field) {
  // No cause is stored, since the field name is the whole payload.
  RuleSerializeError e(Kind::InvalidField);
  e.field_ = std::move(field);
  return e;
}

std::string RuleSerializeError::message() const {
  switch (kind_) {
    case Kind::MissPositiveMatcher: return "Rule must have one positive matcher.";
    case Kind::InvalidKind: return "Rule contains invalid kind matcher.";
    case Kind::InvalidPattern: return "Rule contains invalid pattern matcher.";
    case Kind::NthChild: return "Rule contains invalid nthChild.";
    case Kind::WrongRegex: return "Rule contains invalid regex matcher.";
    case Kind::MatchesReference: return "Rule contains invalid matches reference.";
    case Kind::InvalidUtils: return "Rule contains invalid utils.";
    case Kind::InvalidRange: return "Rule contains invalid range matcher.";
    case Kind::FieldNotSupported: return "field is only supported in has/inside.";
    case Kind::InvalidField: return "Relational rule contains invalid field " + field_ + ".";
    case Kind::TooDeep: return "Rule is nested too deeply.";
  }
  return {};
}

std::string RuleSerializeError::debug() const {
  // Indexed by the numeric value of kind_, so the names must stay in enum order with one entry per
  // kind. A kind inserted in the enum without its name shifts the names after it and sends the
  // last index past the array.
  static const char* const kNames[] = {
      "MissPositiveMatcher", "InvalidKind",   "InvalidPattern",    "NthChild",
      "WrongRegex",          "MatchesReference", "InvalidUtils",   "InvalidRange",
      "FieldNotSupported",   "InvalidField",  "TooDeep"};
  std::string out = kNames[static_cast<int>(kind_)];
  // Kinds with neither a field nor a cause leave the payload empty, and the next line then omits
  // the parentheses: too_deep() prints TooDeep, while invalid_field("x") prints InvalidField("x").
  std::string payload = kind_ == Kind::InvalidField ? debug_text(field_) : cause_ ? cause_->debug() : "";
  if (kind_ == Kind::InvalidField || cause_) out.append("(").append(payload).append(")");
  return out;
}

// ---- RuleCoreError ---------------------------------------------------------

RuleCoreError RuleCoreError::yaml(std::shared_ptr<const Error> reader_error) {
  // The error arrives already shared, under its base type. With a null pointer the chain ends here
  // and debug() prints just Yaml.
  return RuleCoreError(Kind::Yaml, std::move(reader_error));
}

// utils(), rule() and constraints() all wrap a RuleSerializeError, so the kind alone records which
// section failed.
RuleCoreError RuleCoreError::utils(RuleSerializeError inner) {
  return RuleCoreError(Kind::Utils, shared_cause(std::move(inner)));
}

RuleCoreError RuleCoreError::rule(RuleSerializeError inner) {
  return RuleCoreError(Kind::Rule, shared_cause(std::move(inner)));
}

RuleCoreError RuleCoreError::constraints(RuleSerializeError inner) {
  return RuleCoreError(Kind::Constraints, shared_cause(std::move(inner)));
}

RuleCoreError RuleCoreError::transform(std::shared_ptr<const Error> transform_error) {
  return RuleCoreError(Kind::Transform, std::move(transform_error));
}

// Has no cause, so message() must name both the variable and the section itself.
RuleCoreError RuleCoreError::undefined_meta_var(std::string name, std::string section) {
  RuleCoreError e(Kind::UndefinedMetaVar);
  e.var_ = std::move(name);
  e.section_ = std::move(section);
  return e;
}

std::string RuleCoreError::message() const {
  switch (kind_) {
    case Kind::Yaml: return "Fail to parse yaml as RuleConfig";
    case Kind::Utils: return "`utils` is not configured correctly.";
    case Kind::Rule: return "`rule` is not configured correctly.";
    case Kind::Constraints: return "`constraints` is not configured correctly.";
    case Kind::Transform: return "`transform` is not configured correctly.";
    case Kind::UndefinedMetaVar: return "Undefined meta var `" + var_ + "` used in `" + section_ + "`.";
  }
  return {};
}

std::string RuleCoreError::debug() const {
  // Looked up by enum value, so reordering Kind means reordering this list too.
  static const char* const kNames[] = {"Yaml", "Utils", "Rule", "Constraints", "Transform",
                                       "UndefinedMetaVar"};
  std::string out = kNames[static_cast<int>(kind_)];
  // Prints both names, as in UndefinedMetaVar("A", "fix"). The other kinds print their cause, or
  // the bare name if they hold none.
  if (kind_ == Kind::UndefinedMetaVar)
    out.append("(").append(debug_text(var_)).append(", ").append(debug_text(section_)).append(")");
  else if (cause_)
    out.append("(").append(cause_->debug()).append(")");
  return out;
}

}  // namespace pelnar::rules
