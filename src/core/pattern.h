// Patterns: code snippets with meta-variables, compiled for one language
// into a tree of PatternNodes that tree matching compares with code.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/language.h"
#include "core/matcher.h"
#include "core/meta_var.h"
#include "util/result.h"

namespace pelnar::core {

// How strictly a pattern is compared with code, least tolerant first.
enum class Strictness : uint8_t { Cst = 0, Smart, Ast, Relaxed, Signature, Template };

std::string_view strictness_name(Strictness s);  // "cst", "smart", ...
std::optional<Strictness> strictness_from_name(std::string_view name);

struct PatternNode {
  enum class Tag : uint8_t { Variable, Terminal, Internal };
  explicit PatternNode(Tag t = Tag::Terminal) : tag(t) {}

  Tag tag;
  MetaVariable var{MetaVariable::Kind::Ellipsis, std::nullopt, false};  // Variable
  std::string text;                                                     // Terminal
  bool named = false;                                                   // Terminal
  uint16_t kind_id = 0;                                                 // Terminal, Internal
  std::vector<PatternNode> children;                                    // Internal

  static PatternNode variable(MetaVariable v) {
    PatternNode n(Tag::Variable);
    n.var = v;
    return n;
  }
  bool is_ellipsis() const { return tag == Tag::Variable && var.is_ellipsis(); }
  bool is_anonymous_terminal() const { return tag == Tag::Terminal && !named; }
};

// Deepest pattern tree accepted; deeper snippets are refused with TooDeep so
// that compiling and matching them cannot exhaust the stack.
inline constexpr size_t kMaxPatternDepth = 1024;

struct PatternError {
  enum class Kind : uint8_t {
    Parse,                // the parser's error text
    NoContent,            // the pattern text
    MultipleNode,         // the pattern text
    RootMultiMetaVar,     // the pattern text
    InvalidKind,          // the selector kind name
    NoSelectorInContext,  // context = the pattern text, selector
    TooDeep,              // the pattern text
  };
  Kind kind;
  std::string payload;   // see above; the context for NoSelectorInContext
  std::string selector;  // NoSelectorInContext only

  std::string message() const;
  std::string debug() const;
};

struct PatternSource {
  std::string_view text;                    // already pre-processed
  std::optional<std::string_view> selector;  // a kind name, for contextual patterns
};

class Pattern final : public Matcher {
 public:
  // Pre-processes the text for the language, then builds it with no selector.
  static Result<Pattern, PatternError> try_new(std::string_view text, Lang lang);

  const PatternNode& node() const { return node_; }
  std::optional<uint16_t> root_kind() const { return root_kind_; }
  Strictness strictness() const { return strictness_; }
  void set_strictness(Strictness s) { strictness_ = s; }

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override;
  std::optional<KindSet> potential_kinds() const override;

 private:
  friend Result<Pattern, PatternError> build_pattern(Lang lang, const PatternSource& source);
  Pattern(PatternNode node, std::optional<uint16_t> root_kind)
      : node_(std::move(node)), root_kind_(root_kind) {}
  PatternNode node_;
  std::optional<uint16_t> root_kind_;
  Strictness strictness_ = Strictness::Smart;
};

// Parses the (pre-processed) text, selects the node it denotes and converts
// it. With a selector the first node of that kind in pre-order is taken.
Result<Pattern, PatternError> build_pattern(Lang lang, const PatternSource& source);

// Reads a leaf text as a meta-variable written with the language's expando
// character.
std::optional<MetaVariable> extract_meta_var(Lang lang, std::string_view text);

// The node has exactly one meaningful child.
bool is_single_node(const Node& node);

// Converts a parsed node and its subtree; none when the tree is deeper than
// kMaxPatternDepth.
std::optional<PatternNode> convert_node_to_pattern(const Node& node, char32_t expando);

// Adds the names of all captures (single and multi) of the tree.
void collect_vars(const PatternNode& node, std::set<std::string, std::less<>>& names);

}  // namespace pelnar::core
