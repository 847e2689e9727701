/*
 * Turns a kind selector into a rule tree in one left-to-right pass. SelectorInput cuts the text
 * into tokens on demand and holds at most one read ahead, while SelectorParser descends from comma
 * lists to combinator chains to a kind name with its pseudo-classes, and recurses for their
 * arguments. Both work on the same unread text, look-ahead slot and depth count, so code that
 * reads the text directly needs the slot to be empty. The first error ends the parse.
 */
#include "rules/engine/selector.h"

#include <vector>

#include "util/unicode.h"

namespace pelnar::rules {
namespace {

using Token = SelectorToken;
using TokenResult = Result<std::optional<Token>, SelectorError>;

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_kind(const std::optional<Token>& t, Token::Kind k) { return t && t->kind == k; }

}  // namespace

TokenResult SelectorInput::do_next() {
  while (true) {
    if (rest_.empty()) return std::optional<Token>();
    char c = rest_[0];
    // A space is a descendant combinator unless one of the characters tested below follows. In "a
    // > b" the run before '>' is dropped and '>' takes the space after it, giving a, '>', b. In "a
    // :is(b)" the space does count. A run at the end of the text would give a combinator with
    // nothing to its right, which is why parse_kind_selector trims first.
    if (c == ' ') {
      size_t run = util::white_space_prefix(rest_);
      std::string_view after = rest_.substr(run);
      if (!after.empty() && (after[0] == '>' || after[0] == '+' || after[0] == '~' ||
                             after[0] == ',' || after[0] == ')')) {
        rest_ = after;
        continue;
      }
      rest_ = after;
      return std::optional<Token>(Token{Token::Kind::Combinator, {}, ' '});
    }
    switch (c) {
      case '>':
      case '+':
      case '~':
      case '(':
      case ',': {
        rest_.remove_prefix(1);
        rest_.remove_prefix(util::white_space_prefix(rest_));
        if (c == '(') return std::optional<Token>(Token{Token::Kind::LeftParen, {}, 0});
        if (c == ',') return std::optional<Token>(Token{Token::Kind::Comma, {}, 0});
        return std::optional<Token>(Token{Token::Kind::Combinator, {}, c});
      }
      case ')':
        rest_.remove_prefix(1);
        return std::optional<Token>(Token{Token::Kind::RightParen, {}, 0});
      case '.':
        rest_.remove_prefix(1);
        return std::optional<Token>(Token{Token::Kind::Dot, {}, 0});
      case ':':
        rest_.remove_prefix(1);
        return std::optional<Token>(Token{Token::Kind::Colon, {}, 0});
      default:
        break;
    }
    if (is_ident_start(c)) {
      size_t n = 1;
      while (n < rest_.size() && is_ident_char(rest_[n])) ++n;
      std::string_view ident = rest_.substr(0, n);
      rest_.remove_prefix(n);
      return std::optional<Token>(Token{Token::Kind::Identifier, ident, 0});
    }
    // Decodes a whole code point, so that the error carries the character and not just its first
    // byte.
    size_t pos = 0;
    char32_t bad = util::decode_utf8(rest_, pos);
    return Err(SelectorError::illegal_character(bad));
  }
}

TokenResult SelectorInput::peek() {
  // The outer optional says whether a token was read ahead; the inner one is empty at the end of
  // the text. The end is remembered too, an error is not.
  if (!slot_) {
    auto t = do_next();
    if (!t.ok()) return t;
    slot_ = std::move(t).value();
  }
  return *slot_;
}

TokenResult SelectorInput::take() {
  if (slot_) {
    std::optional<Token> t = *slot_;
    slot_.reset();
    return t;
  }
  return do_next();
}

class SelectorParser {
 public:
  explicit SelectorParser(SelectorInput& in) : in_(in) {}

  Result<Rule, SelectorError> selector_list() {
    std::vector<Rule> list;
    // An empty text gives an Any with no alternatives. ":is()" does not end here, as its ')' is
    // still unread, and fails with MissingSelector.
    if (!in_.slot_ && in_.rest_.empty()) return Rule(Rule::AnyRule(std::move(list)));
    while (true) {
      auto complex = complex_selector();
      if (!complex.ok()) return Err(std::move(complex).error());
      list.push_back(std::move(complex).value());
      auto t = in_.peek();
      if (!t.ok()) return Err(std::move(t).error());
      if (!is_kind(t.value(), Token::Kind::Comma)) break;
      in_.slot_.reset();
      // A comma may end the text, so "a," reads like "a". In ":is(a,)" the ')' remains and the
      // next selector is reported missing.
      if (in_.rest_.empty()) break;
    }
    return Rule(Rule::AnyRule(std::move(list)));
  }

  // Builds from the left: what has been read so far becomes a condition on the next compound, so
  // the rule matches the rightmost node. "a > b + c" becomes c that follows (b inside a), with
  // both relations stopping at the neighbor.
  Result<Rule, SelectorError> complex_selector() {
    auto first = compound_selector();
    if (!first.ok()) return first;
    Rule current = std::move(first).value();
    size_t steps = 0;
    while (true) {
      auto t = in_.peek();
      if (!t.ok()) return Err(std::move(t).error());
      if (!is_kind(t.value(), Token::Kind::Combinator)) break;
      char comb = t.value()->combinator;
      in_.slot_.reset();
      // Each combinator nests the rule one level deeper, so chains count towards the same limit as
      // pseudo-classes: at top level 64 combinators pass and the 65th fails. The count is given
      // back when the chain ends, so list items do not add up.
      if (++in_.depth_ > kMaxSelectorDepth) return Err(SelectorError::simple(SelectorError::Kind::TooDeep));
      ++steps;
      auto right = compound_selector();
      if (!right.ok()) return right;
      auto left = std::make_unique<Rule>(std::move(current));
      std::vector<Rule> parts;
      parts.reserve(2);
      parts.push_back(std::move(right).value());
      switch (comb) {
        case ' ': parts.push_back(Rule(Inside{{std::move(left), StopBy::end(), std::nullopt}})); break;
        case '>': parts.push_back(Rule(Inside{{std::move(left), StopBy::neighbor(), std::nullopt}})); break;
        case '+': parts.push_back(Rule(Follows{{std::move(left), StopBy::neighbor(), std::nullopt}})); break;
        default: parts.push_back(Rule(Follows{{std::move(left), StopBy::end(), std::nullopt}})); break;
      }
      current = Rule(Rule::AllRule(std::move(parts)));
    }
    in_.depth_ -= steps;
    return current;
  }

  Result<Rule, SelectorError> compound_selector() {
    std::vector<Rule> parts;
    auto t = in_.peek();
    if (!t.ok()) return Err(std::move(t).error());
    if (is_kind(t.value(), Token::Kind::Identifier)) {
      // The name is a view into the selector text, not into the token, so it stays valid after the
      // slot is cleared.
      std::string_view name = t.value()->ident;
      in_.slot_.reset();
      uint16_t id = in_.lookup_(name);
      if (id == 0)
        return Err(SelectorError::invalid_kind(
            core::KindMatcherError{core::KindMatcherError::Kind::InvalidKindName, std::string(name)}));
      parts.push_back(Rule(core::KindMatcher(id)));
    }
    // Pseudo-classes may follow a kind name or stand alone, each adding a condition to the All. A
    // token that is neither dot nor colon stays in the slot for the caller.
    while (true) {
      auto p = in_.peek();
      if (!p.ok()) return Err(std::move(p).error());
      if (is_kind(p.value(), Token::Kind::Dot)) return Err(SelectorError::unsupported("class-selector"));
      if (!is_kind(p.value(), Token::Kind::Colon)) break;
      in_.slot_.reset();
      auto pseudo = pseudo_class();
      if (!pseudo.ok()) return pseudo;
      parts.push_back(std::move(pseudo).value());
    }
    if (parts.empty()) return Err(SelectorError::simple(SelectorError::Kind::MissingSelector));
    return Rule(Rule::AllRule(std::move(parts)));
  }

 private:
  // After the colon: name, '(', argument, ')'.
  Result<Rule, SelectorError> pseudo_class() {
    // do_next ignores the look-ahead, so this relies on compound_selector having cleared the slot
    // after the colon.
    auto name_tok = in_.do_next();
    if (!name_tok.ok()) return Err(std::move(name_tok).error());
    if (!is_kind(name_tok.value(), Token::Kind::Identifier))
      return Err(SelectorError::simple(SelectorError::Kind::UnexpectedToken));
    std::string_view name = name_tok.value()->ident;
    auto paren = in_.take();
    if (!paren.ok()) return Err(std::move(paren).error());
    if (!is_kind(paren.value(), Token::Kind::LeftParen))
      return Err(SelectorError::simple(SelectorError::Kind::ExpectedLeftParen));
    // Arguments can hold further pseudo-classes, so this bounds the recursion.
    if (++in_.depth_ > kMaxSelectorDepth) return Err(SelectorError::simple(SelectorError::Kind::TooDeep));
    auto arg = argument(name);
    if (!arg.ok()) return arg;
    --in_.depth_;
    auto close = in_.take();
    if (!close.ok()) return Err(std::move(close).error());
    if (!is_kind(close.value(), Token::Kind::RightParen))
      return Err(SelectorError::simple(SelectorError::Kind::ExpectedRightParen));
    return arg;
  }

  Result<Rule, SelectorError> argument(std::string_view name) {
    if (name == "is") return selector_list();
    if (name == "has") {
      auto t = in_.peek();
      if (!t.ok()) return Err(std::move(t).error());
      // A leading '>' limits the search to direct children. Other leading combinators are not
      // consumed, so ":has(+ b)" fails with MissingSelector.
      bool child = is_kind(t.value(), Token::Kind::Combinator) && t.value()->combinator == '>';
      if (child) in_.slot_.reset();
      auto inner = complex_selector();
      if (!inner.ok()) return inner;
      return Rule(Has{{std::make_unique<Rule>(std::move(inner).value()),
                       child ? StopBy::neighbor() : StopBy::end(), std::nullopt}});
    }
    if (name == "not") {
      // Takes one complex selector, not a list: the comma in ":not(a, b)" is left for
      // pseudo_class, which then fails with ExpectedRightParen.
      auto inner = complex_selector();
      if (!inner.ok()) return inner;
      return Rule(Not{std::make_unique<Rule>(std::move(inner).value())});
    }
    if (name == "nth-child") return nth_child_argument(false);
    if (name == "nth-last-child") return nth_child_argument(true);
    return Err(SelectorError::unknown_pseudo_class(std::string(name)));
  }

  Result<Rule, SelectorError> nth_child_argument(bool reverse) {
    // Reads the raw text because a formula such as 2n+1 does not fit the tokens: a digit cannot
    // start an identifier. The slot is empty here, since pseudo_class took the '(' and nothing was
    // peeked after it. For "2n+1 of b" the scan stops at the 'o', giving the prefix "2n+1" and
    // leaving "of b" unread.
    std::string_view rest = in_.rest_;
    size_t n = 0;
    while (n < rest.size()) {
      char c = rest[n];
      if (!((c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == 'n' || c == 'N')) break;
      ++n;
    }
    std::string_view prefix = util::trim_white_space(rest.substr(0, n));
    in_.rest_ = rest.substr(n);
    in_.rest_.remove_prefix(util::white_space_prefix(in_.rest_));
    auto parsed = NthChild::try_parse(prefix, reverse);
    if (!parsed.ok()) return Err(SelectorError::invalid_nth_child(std::move(parsed).error()));
    NthChild nth = std::move(parsed).value();
    auto t = in_.peek();
    if (!t.ok()) return Err(std::move(t).error());
    if (is_kind(t.value(), Token::Kind::Identifier) && t.value()->ident == "of") {
      in_.slot_.reset();
      // Otherwise the space after "of" would be read as a combinator and the selector reported
      // missing.
      in_.rest_.remove_prefix(util::white_space_prefix(in_.rest_));
      auto of = complex_selector();
      if (!of.ok()) return of;
      nth = std::move(nth).with_of_rule(std::move(of).value());
    }
    return Rule(std::move(nth));
  }

  SelectorInput& in_;
};

Result<Rule, SelectorError> try_parse_selector(SelectorInput& input) {
  return SelectorParser(input).selector_list();
}

Result<Rule, SelectorError> parse_kind_selector(std::string_view text, KindLookup lookup) {
  SelectorInput input(util::trim_white_space(text), std::move(lookup));
  auto rule = try_parse_selector(input);
  if (!rule.ok()) return rule;
  // The list parser stops at a token it cannot use, such as the ')' in "a)", and leaves it in the
  // slot, so leftovers are caught here.
  if (!input.finished()) return Err(SelectorError::simple(SelectorError::Kind::UnexpectedToken));
  return rule;
}

Result<Rule, SelectorError> parse_kind_selector(std::string_view text, Lang lang) {
  return parse_kind_selector(text, [lang](std::string_view name) { return lang.kind_to_id(name); });
}

}  // namespace pelnar::rules
