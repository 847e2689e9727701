// Errors of the rule engine. Every error displays only its own message and
// exposes the error it wraps as its cause; a full report walks the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kind_matcher.h"
#include "core/pattern.h"

namespace pelnar::rules {

// A link of an error chain.
class Error {
 public:
  // Virtual so that an error can be destroyed through a pointer to this base.
  virtual ~Error() = default;
  // The error's own sentence, without its causes.
  virtual std::string message() const = 0;
  // The variant name with its payload.
  virtual std::string debug() const = 0;
  // The wrapped error, or null.
  virtual const Error* cause() const { return nullptr; }
};

// The messages of `e` and of every cause below it, outermost first.
std::vector<std::string> error_chain(const Error& e);

// A cause that is only a text (an engine's own explanation).
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  std::string text_;
};

// Adapters for the matcher errors of the syntax-tree core.
template <class E>
class CoreCause final : public Error {
 public:
  // Takes the core error by value; the two texts are forwarded to it. cause() is not overridden,
  // so a chain ends at this adapter.
  explicit CoreCause(E e) : error(std::move(e)) {}
  std::string message() const override { return error.message(); }
  std::string debug() const override { return error.debug(); }
  E error;
};

using PatternCause = CoreCause<core::PatternError>;
using KindCause = CoreCause<core::KindMatcherError>;

// Adapter for regex errors that adds a further link: the matcher's message comes first, then the
// engine's explanation as a TextError. That TextError is a member, so the pointer from cause() is
// valid only as long as this object lives.
class RegexCause final : public Error {
 public:
  // engine_ reads the member `error`, not the parameter, which has been moved from by then. This
  // works because `error` is declared before engine_ and so is initialized first; swapping the two
  // declarations would break it.
  explicit RegexCause(core::RegexMatcherError e) : error(std::move(e)), engine_(error.engine_error) {}
  // Rebuilds engine_ from the copied error, which keeps the two in step. Declaring this
  // constructor also suppresses the implicit move constructor, so moving a RegexCause copies it.
  RegexCause(const RegexCause& o) : Error(o), error(o.error), engine_(error.engine_error) {}
  std::string message() const override { return error.message(); }
  std::string debug() const override { return error.debug(); }
  // Never null, even when the engine's text is empty, so error_chain() lists an entry for it in
  // every case.
  const Error* cause() const override { return &engine_; }
  core::RegexMatcherError error;

 private:
  TextError engine_;
};

// Declared ahead because the two classes refer to each other: RuleSerializeError::nth_child takes
// an NthChildError, which can itself hold a RuleSerializeError. Holding it by shared pointer is
// what allows the incomplete type below.
class RuleSerializeError;

// Errors of the An+B position text and of `ofRule`.
class NthChildError final : public Error {
 public:
  enum class Kind : uint8_t { IllegalCharacter, InvalidSyntax, InvalidRule };
  static NthChildError illegal_character(char32_t c);
  static NthChildError invalid_syntax();
  static NthChildError invalid_rule(RuleSerializeError e);

  Kind kind() const { return kind_; }
  char32_t character() const { return character_; }
  // InvalidRule only.
  const RuleSerializeError& rule_error() const { return *rule_; }

  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override;

 private:
  explicit NthChildError(Kind k) : kind_(k) {}
  Kind kind_;
  char32_t character_ = 0;
  // Set only by invalid_rule() and null otherwise; copies of the error share the same immutable
  // object. rule_error() dereferences it without a test, so callers check kind() first.
  std::shared_ptr<const RuleSerializeError> rule_;
};

// Carries no data: the one kind is a constant and both texts are fixed.
class RangeMatcherError final : public Error {
 public:
  enum class Kind : uint8_t { InvalidRange };
  Kind kind() const { return Kind::InvalidRange; }
  std::string message() const override { return "The start position must be before the end position."; }
  std::string debug() const override { return "InvalidRange"; }
};

// The payload is spread over character_, text_ and cause_, of which a kind uses at most one; the
// others keep their defaults. Read kind() before relying on any of them.
class SelectorError final : public Error {
 public:
  enum class Kind : uint8_t {
    IllegalCharacter,
    UnexpectedToken,
    MissingSelector,
    InvalidKind,
    Unsupported,
    ExpectedLeftParen,
    ExpectedRightParen,
    UnknownPseudoClass,
    InvalidNthChild,
    // Pseudo-classes nested beyond kMaxSelectorDepth.
    TooDeep,
  };
  static SelectorError illegal_character(char32_t c);
  static SelectorError simple(Kind k);  // payload-free variants
  static SelectorError invalid_kind(core::KindMatcherError e);
  static SelectorError unsupported(std::string what);
  static SelectorError unknown_pseudo_class(std::string name);
  static SelectorError invalid_nth_child(NthChildError e);

  Kind kind() const { return kind_; }
  char32_t character() const { return character_; }
  // Unsupported: the feature; UnknownPseudoClass: the name.
  const std::string& text() const { return text_; }

  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override { return cause_.get(); }

 private:
  explicit SelectorError(Kind k) : kind_(k) {}
  Kind kind_;
  char32_t character_ = 0;
  std::string text_;
  // Holds a KindCause for InvalidKind and an NthChildError for InvalidNthChild, null for the rest.
  // Its static type is only Error, so the kind tells what a downcast may target.
  std::shared_ptr<const Error> cause_;
};

// All three kinds carry an id, so a public constructor is enough here and no factories are needed
// to pair kind and payload.
class ReferentRuleError final : public Error {
 public:
  enum class Kind : uint8_t { UndefinedUtil, DuplicateRule, CyclicRule };
  ReferentRuleError(Kind k, std::string id) : kind_(k), id_(std::move(id)) {}
  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string id_;
};

class ParameterizedUtilError final : public Error {
 public:
  enum class Kind : uint8_t { InvalidUtilityId, InvalidUtilityCall, UnexpectedUtilityArguments };
  // The id may be left out for InvalidUtilityCall, the one kind whose texts do not show it.
  ParameterizedUtilError(Kind k, std::string id = {}) : kind_(k), id_(std::move(id)) {}
  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string id_;
};

// The middle layer of a chain: it wraps selector, pattern, nth-child, regex, reference, utility
// and range errors, and is itself wrapped by RuleCoreError or, for `ofRule`, by NthChildError.
class RuleSerializeError final : public Error {
 public:
  // The order matters: debug() uses the value as an index into its name table, so a new kind needs
  // its name at the same position there.
  enum class Kind : uint8_t {
    MissPositiveMatcher,
    InvalidKind,
    InvalidPattern,
    NthChild,
    WrongRegex,
    MatchesReference,
    InvalidUtils,
    InvalidRange,
    FieldNotSupported,
    InvalidField,
    // Rules nested beyond kMaxRuleDepth.
    TooDeep,
  };
  static RuleSerializeError miss_positive_matcher() { return RuleSerializeError(Kind::MissPositiveMatcher); }
  static RuleSerializeError invalid_kind(SelectorError e);
  static RuleSerializeError invalid_pattern(core::PatternError e);
  static RuleSerializeError nth_child(NthChildError e);
  static RuleSerializeError wrong_regex(core::RegexMatcherError e);
  static RuleSerializeError matches_reference(ReferentRuleError e);
  static RuleSerializeError invalid_utils(ParameterizedUtilError e);
  // The default argument suffices because RangeMatcherError has no data to pass.
  static RuleSerializeError invalid_range(RangeMatcherError e = {});
  static RuleSerializeError field_not_supported() { return RuleSerializeError(Kind::FieldNotSupported); }
  static RuleSerializeError invalid_field(std::string field);
  static RuleSerializeError too_deep() { return RuleSerializeError(Kind::TooDeep); }

  Kind kind() const { return kind_; }
  // InvalidField: the field name.
  const std::string& field() const { return field_; }

  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override { return cause_.get(); }

 private:
  // The cause stays null for kinds that stand alone; invalid_field() fills field_ after
  // construction.
  explicit RuleSerializeError(Kind k, std::shared_ptr<const Error> cause = nullptr)
      : kind_(k), cause_(std::move(cause)) {}
  Kind kind_;
  std::string field_;
  std::shared_ptr<const Error> cause_;
};

// The outermost layer for a rule configuration: its message names the section at fault, and the
// detail comes from the cause, except for UndefinedMetaVar, which has none.
class RuleCoreError final : public Error {
 public:
  // Also an index into a name table in debug(), so keep both in the same order.
  enum class Kind : uint8_t { Yaml, Utils, Rule, Constraints, Transform, UndefinedMetaVar };
  // Yaml and Transform wrap an error of another subsystem.
  static RuleCoreError yaml(std::shared_ptr<const Error> reader_error);
  static RuleCoreError utils(RuleSerializeError e);
  static RuleCoreError rule(RuleSerializeError e);
  static RuleCoreError constraints(RuleSerializeError e);
  static RuleCoreError transform(std::shared_ptr<const Error> transform_error);
  static RuleCoreError undefined_meta_var(std::string name, std::string section);

  Kind kind() const { return kind_; }
  // UndefinedMetaVar: the variable and the section ("constraints",
  // "transform", "fix").
  const std::string& var() const { return var_; }
  const std::string& section() const { return section_; }

  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override { return cause_.get(); }

 private:
  explicit RuleCoreError(Kind k, std::shared_ptr<const Error> cause = nullptr)
      : kind_(k), cause_(std::move(cause)) {}
  Kind kind_;
  // This and section_ stay empty except for UndefinedMetaVar.
  std::string var_;
  std::string section_;
  std::shared_ptr<const Error> cause_;
};

// Double-quoted debug form of a text.
std::string debug_text(std::string_view s);

}  // namespace pelnar::rules
