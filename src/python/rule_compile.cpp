#include "python/rule_compile.h"

#include <cstdio>

#include "config/error.h"
#include "config/rule_core.h"
#include "config/transform_step.h"

namespace pelnar::py {

Result<std::unique_ptr<core::Matcher>, CompileFailure> compile_rule_core(config::SerializableRuleCore rc,
                                                                         core::Lang lang) {
  // A fresh, empty registration: no global utilities and no rewriters, so a
  // `rewrite` transform here always names an undefined rewriter.
  config::DeserializeEnv env(lang);
  auto compiled = config::compile_rule_core(rc, std::move(env));
  if (!compiled) return Err(CompileFailure{config::error_chain(*compiled.error())});
  return std::unique_ptr<core::Matcher>(std::make_unique<config::RuleCore>(std::move(*compiled)));
}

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
