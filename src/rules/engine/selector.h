// Kind selectors: the CSS-like language of the `kind` key (kind names,
// combinators, comma lists and the pseudo-classes :is, :has, :not,
// :nth-child, :nth-last-child), compiled into ordinary rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "rules/engine/error.h"
#include "rules/engine/rule.h"

namespace pelnar::rules {

// Deepest nesting of pseudo-classes accepted.
inline constexpr size_t kMaxSelectorDepth = 64;

// Resolves a kind name to its id; 0 means the language has no such kind.
using KindLookup = std::function<uint16_t(std::string_view)>;

struct SelectorToken {
  enum class Kind : uint8_t { Identifier, Combinator, Dot, Colon, LeftParen, RightParen, Comma };
  Kind kind;
  std::string_view ident;  // Identifier
  char combinator = 0;     // Combinator: ' ', '>', '+' or '~'
  friend bool operator==(const SelectorToken& a, const SelectorToken& b) {
    return a.kind == b.kind && a.ident == b.ident && a.combinator == b.combinator;
  }
};

// The parser's cursor over one selector text, with one token of look-ahead.
class SelectorInput {
 public:
  SelectorInput(std::string_view text, KindLookup lookup)
      : rest_(text), lookup_(std::move(lookup)) {}

  // The tokenizer: reads from the unread text, ignoring the look-ahead.
  // None at the end of the text.
  Result<std::optional<SelectorToken>, SelectorError> do_next();
  Result<std::optional<SelectorToken>, SelectorError> peek();
  Result<std::optional<SelectorToken>, SelectorError> take();

  // No token read ahead and no text left.
  bool finished() const { return (!slot_ || !*slot_) && rest_.empty(); }

 private:
  friend class SelectorParser;
  std::optional<std::optional<SelectorToken>> slot_;
  std::string_view rest_;
  KindLookup lookup_;
  size_t depth_ = 0;
};

// A selector list as an Any over its complex selectors.
Result<Rule, SelectorError> try_parse_selector(SelectorInput& input);

// The whole `kind` value: trimmed, parsed, and required to be read fully.
Result<Rule, SelectorError> parse_kind_selector(std::string_view text, KindLookup lookup);

}  // namespace pelnar::rules
