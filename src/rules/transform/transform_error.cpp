/*
 * Renders the two error types as text. message() gives a sentence, debug_string() the kind's name
 * with its payload, and cause() the inner error that the sentence leaves out. A TransformError of
 * kind Parse wraps a ParseTransError, so its details have to be fetched from there.
 */
#include "rules/transform/transform_error.h"

namespace pelnar::rules {

std::string ParseTransError::message() const {
  switch (kind) {
    case Kind::Syntax: return "`" + payload + "` has syntax error.";
    case Kind::InvalidTransform: return "`" + payload + "` is not a valid transformation.";
    case Kind::InvalidArg: return "`" + payload + "` is not a valid argument.";
    case Kind::RequiredArg: return "Argument `" + payload + "` is required.";
    case Kind::ArgValue: return "Invalid argument value.";
    case Kind::Regex: return "Invalid regex.";
  }
  // Reached only when `kind` holds no enumerator's value. The switch has no default, so compilers
  // can warn when a new kind lacks a case.
  return {};
}

std::optional<std::string> ParseTransError::cause() const {
  if (kind == Kind::ArgValue || kind == Kind::Regex) return payload;
  return std::nullopt;
}

std::string ParseTransError::debug_string() const {
  // Indexed by the enumerator's value, so the names must keep the order of Kind: RequiredArg is 3,
  // and payload `by` gives `RequiredArg(by)`.
  static constexpr const char* kNames[] = {"Syntax", "InvalidTransform", "InvalidArg",
                                           "RequiredArg", "ArgValue", "Regex"};
  return std::string(kNames[static_cast<size_t>(kind)]) + "(" + payload + ")";
}

std::string TransformError::message() const {
  switch (kind) {
    case Kind::Parse: return "Cannot parse transform string.";
    case Kind::Cyclic: return "`" + payload + "` has a cyclic dependency.";
    case Kind::AlreadyDefined: return "Transform var `" + payload + "` has already defined.";
    case Kind::MalformedVar: return "source `" + payload + "` should be $-prefixed.";
    case Kind::UnnamedVar:
      return "source `" + payload + "` must name a meta-variable: `$_` and `$$$` capture nothing.";
    case Kind::InvalidRecord: return payload;
  }
  return {};
}

std::string TransformError::debug_string() const {
  switch (kind) {
    // The inner error is nested: a syntax error on `x` gives `Parse(Syntax(x))`.
    case Kind::Parse: return "Parse(" + (parse ? parse->debug_string() : std::string()) + ")";
    case Kind::Cyclic: return "Cyclic(" + payload + ")";
    case Kind::AlreadyDefined: return "AlreadyDefined(" + payload + ")";
    case Kind::MalformedVar: return "MalformedVar(" + payload + ")";
    case Kind::UnnamedVar: return "UnnamedVar(" + payload + ")";
    case Kind::InvalidRecord: return "InvalidRecord(" + payload + ")";
  }
  return {};
}

}  // namespace pelnar::rules
