/*
 * Two matchers that accept or refuse a node by itself, one comparing its kind id and the other
 * searching its text with a regular expression. Both can be built through try_new, which returns
 * an error value for bad input, and neither binds anything in the environment.
 */
#include "core/kind_matcher.h"

#include "core/text.h"

namespace pelnar::core {

std::string KindMatcherError::message() const { return "Kind `" + name + "` is invalid."; }
std::string KindMatcherError::debug() const { return "InvalidKindName(" + debug_quoted(name) + ")"; }

Result<KindMatcher, KindMatcherError> KindMatcher::try_new(std::string_view kind, Lang lang) {
  uint16_t id = lang.kind_to_id(kind);
  // The lookup gives 0 for a name it does not know, so 0 is not accepted as a real kind here.
  if (id == 0) return Err(KindMatcherError{KindMatcherError::Kind::InvalidKindName, std::string(kind)});
  return KindMatcher(id);
}

std::optional<Node> KindMatcher::match_node_with_env(Node node, EnvHolder&) const {
  if (matches(node)) return node;
  return std::nullopt;
}

std::string RegexMatcherError::message() const { return "Parsing text matcher fails."; }
std::string RegexMatcherError::debug() const { return "Regex(" + debug_quoted(engine_error) + ")"; }

Result<RegexMatcher, RegexMatcherError> RegexMatcher::try_new(std::string_view expression) {
  auto re = Regex::compile(expression);
  // The error keeps the engine's explanation, not the expression itself.
  if (!re) return Err(RegexMatcherError{RegexMatcherError::Kind::Regex, std::move(re).error()});
  return RegexMatcher(std::move(*re));
}

bool RegexMatcher::matches(const Node& node) const {
  return re_->is_match(node.text());
}

bool RegexMatcher::matches_text(std::string_view text) const { return re_->is_match(text); }

std::optional<Node> RegexMatcher::match_node_with_env(Node node, EnvHolder&) const {
  if (matches(node)) return node;
  return std::nullopt;
}

}  // namespace pelnar::core
