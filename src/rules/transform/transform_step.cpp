/*
 * Plugs transforms into rule cores. transform_compiler() supplies the callback that turns a map
 * entry into a CompiledTransformStep, whose insert() later binds the result in a match's
 * environment. Substring, replace and convert go through insert_text_transform, while rewrite is
 * handled here because it needs the captured nodes and the rewriters. Failures are wrapped as
 * Error objects linked by cause(), and compile_rule_core adds a check of rewriter names once the
 * core is built.
 */
#include "rules/transform/transform_step.h"

#include "rules/transform/rewriter.h"
#include "rules/transform/transform_eval.h"
#include "rules/reader/transform_reader.h"

namespace pelnar::rules {
namespace {

// The middle link of the error chain, between TransformErrorCause and the text of the reading or
// expression error. It owns both its error and the inner one, so the raw pointer from cause() is
// valid while this object lives.
class ParseTransCause final : public Error {
 public:
  explicit ParseTransCause(ParseTransError e) : error_(std::move(e)) {
    if (auto c = error_.cause()) inner_ = std::make_shared<const TextError>(*c);
  }
  std::string message() const override { return error_.message(); }
  std::string debug() const override { return error_.debug_string(); }
  const Error* cause() const override { return inner_.get(); }

 private:
  ParseTransError error_;
  std::shared_ptr<const Error> inner_;
};

}  // namespace

TransformErrorCause::TransformErrorCause(TransformError e) : error(std::move(e)) {
  if (const ParseTransError* p = error.cause()) parse_ = std::make_shared<const ParseTransCause>(*p);
}

CompiledTransformStep::CompiledTransformStep(std::string_view name, CompiledTrans trans, size_t window)
    : name_(core::intern_var(name)), trans_(std::move(trans)), window_(window) {}

const std::vector<std::string>& CompiledTransformStep::rewriters() const {
  // Static, so that the reference returned for the other kinds outlives the call.
  static const std::vector<std::string> kNone;
  if (const auto* r = trans_.get_if<Rewrite<core::MetaVariable>>()) return r->rewriters;
  return kNone;
}

void CompiledTransformStep::insert(std::string_view name, const RewriterMap& rewriters, EnvHolder& env,
                                   const core::MetaVarEnv& enclosing) const {
  // The name interned at construction is reused when it matches, which saves interning it again
  // for each match.
  core::VarName var = name == name_.view() ? name_ : core::intern_var(name);
  const auto* rewrite = trans_.get_if<Rewrite<core::MetaVariable>>();
  if (!rewrite) {
    insert_text_transform(trans_, var, env.to_mut(), window_);
    return;
  }
  const core::MetaVariable& source = trans_.source();
  env.to_mut().insert_transformation(source, var, std::string());
  std::string result;
  const core::MetaVarEnv& e = env.get();
  std::vector<core::Node> nodes;
  // The name can be dereferenced because parse_meta_var rejects variables without one. A source
  // with no captured nodes leaves `nodes` empty, and the name stays bound to the empty text.
  if (source.kind == core::MetaVariable::Kind::Capture) {
    if (auto n = e.get_match(source.name->view())) nodes.push_back(*n);
  } else if (source.kind == core::MetaVariable::Kind::MultiCapture) {
    if (const auto* list = e.get_multiple_matches(source.name->view())) nodes = *list;
  }
  if (!nodes.empty()) {
    if (auto text = e.get_var_bytes_impl(source)) {
      // The source text lives in the document, not the environment.
      result = compute_rewrite(*rewrite, rewriters, nodes, *text, nodes.front().range().start, enclosing);
    }
  }
  env.to_mut().insert_transformation(source, var, std::move(result));
}

Result<std::shared_ptr<const TransformStep>, std::shared_ptr<const Error>> compile_transform_step(
    std::string_view name, const Transformation& t, const DeserializeEnv& env, size_t window) {
  auto trans = trans_of(t);
  if (!trans) return Err(std::shared_ptr<const Error>(std::make_shared<const TransformErrorCause>(std::move(trans).error())));
  auto compiled = compile_trans(*trans, env.lang);
  if (!compiled)
    return Err(std::shared_ptr<const Error>(std::make_shared<const TransformErrorCause>(std::move(compiled).error())));
  return std::shared_ptr<const TransformStep>(std::make_shared<const CompiledTransformStep>(name, std::move(*compiled), window));
}

const TransformCompiler& transform_compiler() {
  // A local static, so the address that compile_rule_core passes to get_matcher stays valid. No
  // window is given here, so these steps use the default SIZE_MAX and read their whole source.
  static const TransformCompiler kCompiler = [](std::string_view name, const Transformation& t,
                                                const DeserializeEnv& env) {
    return compile_transform_step(name, t, env);
  };
  return kCompiler;
}

Result<RuleCore, std::shared_ptr<const Error>> compile_rule_core(const SerializableRuleCore& ser,
                                                                 DeserializeEnv env) {
  auto core = get_matcher(ser, std::move(env), &transform_compiler());
  if (!core) return Err(std::shared_ptr<const Error>(std::make_shared<const RuleCoreError>(std::move(core).error())));
  // Needs the finished core, since the rewriter ids are checked against the registration that the
  // core holds.
  if (auto missing = check_one_rewriter_in_rule(*core, *core->registration().rewriters()))
    return Err(std::shared_ptr<const Error>(std::make_shared<const UndefinedRewriterError>(std::move(*missing))));
  return std::move(*core);
}

}  // namespace pelnar::rules
