// Turning the rule arguments of a matching method into a compiled matcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/reader/serializable_rule.h"
#include "core/language.h"
#include "core/matcher.h"
#include "util/result.h"

namespace pelnar::py {

// "cannot get matcher", an empty line, "Caused by:" and the numbered chain.
std::string render_cannot_get_matcher(const std::vector<std::string>& chain);

struct CompileFailure {
  // The cause chain, outermost first; reported as "cannot get matcher".
  std::vector<std::string> chain;

  std::string message() const { return render_cannot_get_matcher(chain); }
};

Result<std::unique_ptr<core::Matcher>, CompileFailure> compile_rule_core(
    rules::SerializableRuleCore core, core::Lang lang);

}  // namespace pelnar::py
