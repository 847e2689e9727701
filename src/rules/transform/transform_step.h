// The transform step that rule cores run after a match, and the compiler
// that turns the entries of a `transform` map into steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/engine/error.h"
#include "rules/engine/rule_core.h"
#include "rules/transform/transform_compile.h"
#include "rules/transform/transform_error.h"

namespace pelnar::rules {

// A TransformError in the rule engine's error chain; a Parse error has the
// ParseTransError as its cause, which has the YAML or expression engine's
// text as its own cause.
class TransformErrorCause final : public Error {
 public:
  explicit TransformErrorCause(TransformError e);
  std::string message() const override { return error.message(); }
  std::string debug() const override { return error.debug_string(); }
  const Error* cause() const override { return parse_.get(); }
  TransformError error;

 private:
  std::shared_ptr<const Error> parse_;
};

// One compiled transform, evaluated after every match of its rule core. A
// text transform reads at most `window` bytes of its source (see
// insert_text_transform).
class CompiledTransformStep final : public TransformStep {
 public:
  CompiledTransformStep(std::string_view name, CompiledTrans trans, size_t window = SIZE_MAX);

  std::string_view source_var() const override { return dependency_of(trans_); }
  bool is_rewrite() const override { return trans_.kind() == TransKind::Rewrite; }
  const std::vector<std::string>& rewriters() const override;
  // Binds the name to the empty text, then to the result (the empty text
  // when the source has no text). Never fails.
  void insert(std::string_view name, const RewriterMap& rewriters, EnvHolder& env,
              const core::MetaVarEnv& enclosing) const override;

  const CompiledTrans& trans() const { return trans_; }

 private:
  core::VarName name_;
  CompiledTrans trans_;
  size_t window_;
};

// Compiles one `transform` entry for the environment's language: a string
// is parsed, a record read, the source parsed as a meta-variable. A text
// transform reads at most `window` bytes of its source.
Result<std::shared_ptr<const TransformStep>, std::shared_ptr<const Error>> compile_transform_step(
    std::string_view name, const Transformation& t, const DeserializeEnv& env, size_t window = SIZE_MAX);

// The compiler to hand to get_matcher / get_matcher_with_hint.
const TransformCompiler& transform_compiler();

// A rule core compiled with its transforms, then checked against the
// rewriters of its registration: a `rewrite` naming an id that is not
// registered fails with "Undefined rewriter `{}` used in transform.". Use
// it where the registration's rewriters are final (a rule without
// rewriters, or after all of a rule's rewriters are registered).
Result<RuleCore, std::shared_ptr<const Error>> compile_rule_core(const SerializableRuleCore& core,
                                                                 DeserializeEnv env);

// The undefined-rewriter error.
class UndefinedRewriterError final : public Error {
 public:
  explicit UndefinedRewriterError(std::string id) : id(std::move(id)) {}
  std::string message() const override { return "Undefined rewriter `" + id + "` used in transform."; }
  std::string debug() const override { return "UndefinedRewriter(" + debug_text(id) + ")"; }
  std::string id;
};

}  // namespace pelnar::rules
