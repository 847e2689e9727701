// The errors of transform strings and of transform compilation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelnar::rules {

// Why a transform string did not parse.
struct ParseTransError {
  enum class Kind : uint8_t { Syntax, InvalidTransform, InvalidArg, RequiredArg, ArgValue, Regex };
  Kind kind;
  // Syntax: the whole input; InvalidTransform: the kind name; InvalidArg:
  // the key; RequiredArg: the argument's name; ArgValue: the YAML reading
  // error; Regex: the expression engine's error.
  std::string payload;

  static ParseTransError syntax(std::string s) { return {Kind::Syntax, std::move(s)}; }
  static ParseTransError invalid_transform(std::string s) { return {Kind::InvalidTransform, std::move(s)}; }
  static ParseTransError invalid_arg(std::string s) { return {Kind::InvalidArg, std::move(s)}; }
  static ParseTransError required_arg(std::string s) { return {Kind::RequiredArg, std::move(s)}; }
  static ParseTransError arg_value(std::string s) { return {Kind::ArgValue, std::move(s)}; }
  static ParseTransError regex(std::string s) { return {Kind::Regex, std::move(s)}; }

  std::string message() const;
  // The inner error's text: ArgValue and Regex only.
  std::optional<std::string> cause() const;
  // Variant name with the payload in parentheses.
  std::string debug_string() const;
  bool operator==(const ParseTransError&) const = default;
};

// Why a transform did not compile.
struct TransformError {
  enum class Kind : uint8_t {
    Parse,           // a transform string that does not parse
    Cyclic,          // name of a transform on a dependency cycle
    AlreadyDefined,  // name of a transform that the rule also captures
    MalformedVar,    // source text that is no meta-variable
    UnnamedVar,      // source that is a meta-variable without a name
    InvalidRecord,   // a transform record that does not read (the reading error)
  };
  Kind kind;
  std::string payload;  // empty for Parse
  std::optional<ParseTransError> parse;  // Parse only

  static TransformError from_parse(ParseTransError e) { return {Kind::Parse, {}, std::move(e)}; }
  static TransformError cyclic(std::string n) { return {Kind::Cyclic, std::move(n), std::nullopt}; }
  static TransformError already_defined(std::string n) { return {Kind::AlreadyDefined, std::move(n), std::nullopt}; }
  static TransformError malformed_var(std::string s) { return {Kind::MalformedVar, std::move(s), std::nullopt}; }
  static TransformError unnamed_var(std::string s) { return {Kind::UnnamedVar, std::move(s), std::nullopt}; }
  static TransformError invalid_record(std::string m) { return {Kind::InvalidRecord, std::move(m), std::nullopt}; }

  std::string message() const;
  // The ParseTransError of Parse; none for the other kinds.
  const ParseTransError* cause() const { return parse ? &*parse : nullptr; }
  std::string debug_string() const;
  bool operator==(const TransformError&) const = default;
};

}  // namespace pelnar::rules
