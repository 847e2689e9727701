// Fixes: a replacement template with optional widening of the replaced
// range over neighbouring siblings, as written and as compiled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rules/reader/document_value.h"
#include "rules/engine/error.h"
#include "rules/reader/maybe.h"
#include "rules/reader/read_error.h"
#include "rules/engine/rule.h"
#include "rules/reader/serializable_rule.h"
#include "core/meta_var.h"
#include "core/node.h"
#include "core/replacer.h"
#include "util/result.h"

namespace pelnar::rules {

// ---- as written ----------------------------------------------------------------

// In this order (the order of the sequence form and of numeric keys).
inline constexpr std::array<std::string_view, 4> kFixConfigKeys = {"template", "expandEnd", "expandStart",
                                                                   "title"};

struct SerializableFixConfig {
  std::string template_text;
  Maybe<Relation> expand_end;
  Maybe<Relation> expand_start;
  std::optional<std::string> title;
};

// A template string, one configuration, or a list of configurations.
using SerializableFixer = std::variant<std::string, SerializableFixConfig, std::vector<SerializableFixConfig>>;

ReadResult<SerializableFixConfig> read_fix_config(const DocumentValue& v);
// Fails only with "data did not match any variant of untagged enum
// SerializableFixer".
ReadResult<SerializableFixer> read_fixer(const DocumentValue& v);

// ---- compiled --------------------------------------------------------------------

class FixerError final : public Error {
 public:
  enum class Kind : uint8_t { ExpansionRule, MissingTitle };
  static FixerError expansion_rule(RuleSerializeError e);
  static FixerError missing_title();

  Kind kind() const { return kind_; }
  // No message of its own: whoever reports it words it. This is the
  // cause's message for an expansion rule, and a fixed text otherwise.
  std::string message() const override;
  std::string debug() const override;
  const Error* cause() const override { return cause_.get(); }

 private:
  explicit FixerError(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

// One widening rule: the rule a sibling must match, and how far to look.
struct Expansion {
  Rule rule;
  StopBy stop_by;

  // None when the relation is absent; its `field` is ignored.
  static Result<std::optional<Expansion>, RuleSerializeError> parse(const Maybe<Relation>& relation,
                                                                    const DeserializeEnv& env);
};

class Fixer {
 public:
  // The compiled fixes of `fixer`, in order. `transform` is the transform
  // map of the rule core the fix belongs to; its names are the transformed
  // variables of the template.
  static Result<std::vector<Fixer>, FixerError> parse(
      const SerializableFixer& fixer, const DeserializeEnv& env,
      const std::optional<std::unordered_map<std::string, Transformation>>& transform);

  const core::TemplateFix& template_fix() const { return template_; }
  const std::optional<std::string>& title() const { return title_; }
  bool has_expansion() const { return start_ || end_; }

  // The byte range that the fix replaces for a match of `node` with `env`:
  // the node's range, widened to the nearest earlier (later) sibling that
  // the start (end) expansion accepts.
  core::ByteRange replacement_range(const core::Node& node, const core::MetaVarEnv& env) const;

  // The variable names its template uses.
  std::vector<std::string> used_vars() const;

 private:
  core::TemplateFix template_;
  std::optional<Expansion> start_;
  std::optional<Expansion> end_;
  std::optional<std::string> title_;
};

}  // namespace pelnar::rules
