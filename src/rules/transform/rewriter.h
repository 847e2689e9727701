// Rewriters: a rule core with a fix, registered by id and used by the
// `rewrite` transform to rewrite the nodes of a meta-variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/engine/error.h"
#include "rules/transform/fixer.h"
#include "rules/transform/rewriter_splice.h"
#include "rules/engine/rule_core.h"
#include "rules/transform/transform_trans.h"
#include "core/meta_var.h"

namespace pelnar::rules {

// Deepest nesting of rewrites inside rewrites on one thread; at this depth a
// rewrite finds no rewriter. (A rewriter whose own transform rewrites,
// directly or through others, a source that contains the node it matched
// is stopped sooner: it matches nothing on a node it is already rewriting.)
inline constexpr uint32_t kMaxRewriteDepth = 64;

struct SerializableRewriter {
  std::string id;
  SerializableFixer fix;
  SerializableRuleCore core;
};

// Reads a rewriter map: `id` and `fix`, the rule core keys beside them;
// other keys are ignored.
ReadResult<SerializableRewriter> read_rewriter(const DocumentValue& v);

class Rewriter {
 public:
  Rewriter(std::shared_ptr<const RuleCore> core, std::vector<Fixer> fixers)
      : core_(std::move(core)), fixers_(std::move(fixers)) {}
  const RuleCore& core() const { return *core_; }
  // Never empty; rewrites use the first.
  const std::vector<Fixer>& fixers() const { return fixers_; }

 private:
  std::shared_ptr<const RuleCore> core_;
  std::vector<Fixer> fixers_;
};

// Why a rewriter of a rule did not compile.
class RewriterError final : public Error {
 public:
  enum class Kind : uint8_t { RuleCore, NoFixer, Fix, UndefinedRewriter };
  static RewriterError rule_core(std::string id, RuleCoreError e);
  static RewriterError no_fixer(std::string id);
  static RewriterError fix(std::string id, FixerError e);
  // `id` names the rewriter that the transform names.
  static RewriterError undefined_rewriter(std::string id);

  Kind kind() const { return kind_; }
  // The rewriter that failed to compile, or the undefined id.
  const std::string& id() const { return id_; }
  // Rule core, no fixer and fix errors have no wording of their own (the
  // caller names the rewriter); the undefined rewriter reads "Undefined
  // rewriter `{}` used in transform.".
  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override { return cause_.get(); }

 private:
  RewriterError(Kind k, std::string id) : kind_(k), id_(std::move(id)) {}
  Kind kind_;
  std::string id_;
  std::shared_ptr<const Error> cause_;
};

// Compiles the rewriters of a rule, in order, into the rewriter registry of
// `env` (shared by every rewriter), replacing an earlier rewriter of the
// same id. Then every id that a `rewrite` transform of a registered
// rewriter names must be registered.
Result<Unit, RewriterError> compile_rewriters(std::span<const SerializableRewriter> rewriters, DeserializeEnv& env);

// Every id a `rewrite` transform of `core` names is registered in `env`'s
// registry (call after compile_rewriters for the rule's own core).
Result<Unit, RewriterError> check_rewriters_of(const RuleCore& core, const RewriterMap& rewriters);

// The edits of one source node: its subtree in pre-order, named and unnamed
// nodes, each tried against the rewriters in order; the first that matches
// makes an edit from its first fixer. The walk continues below matched
// nodes (their edits are dropped when spliced). A rewriter matches nothing
// on a node that it is already being matched on further up this thread.
std::vector<RewriteEdit> replace_one(const core::Node& node, std::span<const Rewriter* const> rewriters,
                                     const core::MetaVarEnv& enclosing);

// The `rewrite` transform's result: the rewriters the record names (ids not
// registered are skipped), the edits of every source node in order, spliced
// into `text` (which starts at byte `text_start`) or joined by `joinBy`.
std::string compute_rewrite(const Rewrite<core::MetaVariable>& rewrite, const RewriterMap& registry,
                            std::span<const core::Node> nodes, std::string_view text, size_t text_start,
                            const core::MetaVarEnv& enclosing);

}  // namespace pelnar::rules
