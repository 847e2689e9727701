/*
 * Compiles a deserialized rule into an owned matcher, or returns the chain of causes that
 * render_cannot_get_matcher formats for CompileFailure::message().
 */
#include "python/rule_compile.h"

#include <cstdio>

#include "rules/engine/error.h"
#include "rules/engine/rule_core.h"
#include "rules/transform/transform_step.h"

namespace pelnar::py {

Result<std::unique_ptr<core::Matcher>, CompileFailure> compile_rule_core(rules::SerializableRuleCore rc,
                                                                         core::Lang lang) {
  // A fresh, empty registration: no global utilities and no rewriters, so a
  // `rewrite` transform here always names an undefined rewriter.
  rules::DeserializeEnv env(lang);
  auto compiled = rules::compile_rule_core(rc, std::move(env));
  if (!compiled) return Err(CompileFailure{rules::error_chain(*compiled.error())});
  return std::unique_ptr<core::Matcher>(std::make_unique<rules::RuleCore>(std::move(*compiled)));
}

// A lone cause is indented by four spaces without a number. With two causes "a" and "b" the lines
// are "    0: a" and "    1: b", and later lines of a cause are indented by seven spaces to align
// with its text.
std::string render_cannot_get_matcher(const std::vector<std::string>& chain) {
  std::string out = "cannot get matcher\n\nCaused by:";
  const bool single = chain.size() == 1;
  for (size_t i = 0; i < chain.size(); ++i) {
    out += "\n";
    std::string prefix;
    std::string indent;
    if (single) {
      prefix = "    ";
      indent = "    ";
    } else {
      char buf[32];
      // Even a 20-digit index with ": " and the terminator takes 23 bytes, so the buffer is large
      // enough.
      std::snprintf(buf, sizeof buf, "%5zu: ", i);
      prefix = buf;
      indent = "       ";
    }
    out += prefix;
    for (char c : chain[i]) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
  }
  return out;
}

}  // namespace pelnar::py
