#include "python/rule_compile.h"

#include <cstdio>
#include <variant>

#include "core/pattern.h"

namespace pelnar::py {
namespace {

constexpr const char* kRuleNotConfigured = "`rule` is not configured correctly.";

Err<CompileFailure> fail(std::vector<std::string> chain) { return Err(CompileFailure{std::move(chain)}); }

// The keys of a rule other than `pattern` that are set, in key order.
std::vector<std::string> other_keys(const config::SerializableRule& r) {
  std::vector<std::string> keys;
  if (r.kind) keys.push_back("kind");
  if (r.regex) keys.push_back("regex");
  if (r.nth_child) keys.push_back("nthChild");
  if (r.range) keys.push_back("range");
  if (r.inside) keys.push_back("inside");
  if (r.has) keys.push_back("has");
  if (r.precedes) keys.push_back("precedes");
  if (r.follows) keys.push_back("follows");
  if (r.all) keys.push_back("all");
  if (r.any) keys.push_back("any");
  if (r.not_) keys.push_back("not");
  if (r.matches) keys.push_back("matches");
  return keys;
}

}  // namespace

Result<std::unique_ptr<core::Matcher>, CompileFailure> compile_rule_core(config::SerializableRuleCore rc,
                                                                         core::Lang lang) {
  // Only pattern rules are compiled here; the other rule keys and the
  // constraints, utils and transform sections need the rule engine.
  std::vector<std::string> unsupported = other_keys(rc.rule);
  if (rc.constraints) unsupported.push_back("constraints");
  if (rc.utils) unsupported.push_back("utils");
  if (rc.transform) unsupported.push_back("transform");
  if (!unsupported.empty()) {
    return Err(CompileFailure{{"rule key `" + unsupported.front() +
                               "` is not supported by this build: only `pattern` rules can be matched"},
                              true});
  }
  if (!rc.rule.pattern) return fail({kRuleNotConfigured, "Rule must have one positive matcher."});

  const config::PatternStyle& style = *rc.rule.pattern;
  Result<core::Pattern, core::PatternError> built = Err(core::PatternError{});
  if (const auto* text = std::get_if<std::string>(&style)) {
    built = core::Pattern::try_new(*text, lang);
  } else {
    const auto& ctx = std::get<config::ContextualPattern>(style);
    core::CowStr processed = core::pre_process_pattern(lang, ctx.context);
    std::optional<std::string_view> selector;
    if (ctx.selector) selector = *ctx.selector;
    built = core::build_pattern(lang, core::PatternSource{processed.view(), selector});
    if (built && ctx.strictness) {
      built->set_strictness(static_cast<core::Strictness>(static_cast<uint8_t>(*ctx.strictness)));
    }
  }
  if (!built) {
    return fail({kRuleNotConfigured, "Rule contains invalid pattern matcher.", built.error().message()});
  }
  return std::unique_ptr<core::Matcher>(std::make_unique<core::Pattern>(std::move(*built)));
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
    const std::string& msg = chain[i];
    for (char c : msg) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
  }
  return out;
}

}  // namespace pelnar::py
