/*
 * Compiles a code snippet into a PatternNode tree. The text is parsed as ordinary code, one node
 * of the parse is chosen (by selector kind, or by descending through single-child wrappers), and
 * its subtree is copied with meta-variables turned into Variable nodes. Refusals along the way
 * come back as PatternError values, which render as a sentence or in a debug form. A built pattern
 * can also name the node kinds it is limited to.
 */
#include "core/pattern.h"

#include <array>

#include "core/kind_matcher.h"
#include "core/text.h"
#include "core/tree_sitter.h"

namespace pelnar::core {
namespace {

// Indexed by the value of Strictness, so the order must follow the enum: both lookups below cast
// between index and enumerator.
constexpr std::array<std::string_view, 6> kStrictnessNames = {
    "cst", "smart", "ast", "relaxed", "signature", "template"};


bool convert(const Node& node, char32_t expando, size_t depth, PatternNode& out) {
  // The root is at depth 0, so a node at depth 1024 is still accepted and one at 1025 refuses the
  // whole pattern.
  if (depth > kMaxPatternDepth) return false;
  // Tested on the whole text before the children are looked at: a wrapper node whose entire text
  // is one meta-variable becomes the Variable itself, and the nodes below it are dropped.
  if (auto var = extract_meta_var(node.text(), expando)) {
    out = PatternNode::variable(*var);
    return true;
  }
  if (node.child_count() > 0) {
    out.tag = PatternNode::Tag::Internal;
    out.kind_id = node.kind_id();
    out.children.reserve(node.child_count());
    NodeWalker kids = node.children();
    while (auto child = kids.next()) {
      // The parser inserts missing nodes to recover from incomplete text; they are left out of the
      // pattern, so an Internal node may hold fewer children than its source node.
      if (child->is_missing()) continue;
      PatternNode converted;
      if (!convert(*child, expando, depth + 1, converted)) return false;
      out.children.push_back(std::move(converted));
    }
    return true;
  }
  out.tag = PatternNode::Tag::Terminal;
  out.text = std::string(node.text());
  out.named = node.is_named();
  out.kind_id = node.kind_id();
  return true;
}

// Leaves the selector empty; NoSelectorInContext needs both strings and is built in place.
PatternError error(PatternError::Kind kind, std::string_view payload) {
  return PatternError{kind, std::string(payload), {}};
}

}  // namespace

std::string_view strictness_name(Strictness s) { return kStrictnessNames[static_cast<size_t>(s)]; }

std::optional<Strictness> strictness_from_name(std::string_view name) {
  for (size_t i = 0; i < kStrictnessNames.size(); ++i)
    if (kStrictnessNames[i] == name) return static_cast<Strictness>(i);
  return std::nullopt;
}

std::string PatternError::message() const {
  switch (kind) {
    case Kind::Parse: return "Fails to parse the pattern query: `" + payload + "`";
    case Kind::NoContent:
      return "No AST root is detected. Please check the pattern source `" + payload + "`.";
    case Kind::MultipleNode:
      return "Multiple AST nodes are detected. Please check the pattern source `" + payload + "`.";
    case Kind::RootMultiMetaVar:
      return "Standalone multi meta variable `" + payload +
             "` is invalid. Use `$VAR` or wrap `$$$VAR` in a larger pattern.";
    case Kind::InvalidKind: return "Kind `" + payload + "` is invalid.";
    case Kind::NoSelectorInContext:
      return "Fails to create Contextual pattern: selector `" + selector +
             "` matches no node in the context `" + payload + "`.";
    case Kind::TooDeep:
      return "Pattern is nested too deeply. Please check the pattern source `" + payload + "`.";
  }
  return {};
}

std::string PatternError::debug() const {
  switch (kind) {
    case Kind::Parse: return "Parse(" + debug_quoted(payload) + ")";
    case Kind::NoContent: return "NoContent(" + debug_quoted(payload) + ")";
    case Kind::MultipleNode: return "MultipleNode(" + debug_quoted(payload) + ")";
    case Kind::RootMultiMetaVar: return "RootMultiMetaVar(" + debug_quoted(payload) + ")";
    case Kind::InvalidKind: return "InvalidKind(" + debug_quoted(payload) + ")";
    case Kind::NoSelectorInContext:
      return "NoSelectorInContext { context: " + debug_quoted(payload) +
             ", selector: " + debug_quoted(selector) + " }";
    case Kind::TooDeep: return "TooDeep(" + debug_quoted(payload) + ")";
  }
  return {};
}

std::optional<MetaVariable> extract_meta_var(Lang lang, std::string_view text) {
  return extract_meta_var(text, expando_char(lang));
}

bool is_single_node(const Node& node) {
  size_t n = node.child_count();
  if (n == 1) return true;
  if (n != 2) return false;
  Node second = *node.child(1);
  // A second child that is missing or has an empty kind does not count as content. A node without
  // children is not single, which ends the descent in build_pattern at a leaf.
  return second.is_missing() || second.kind().empty();
}

std::optional<PatternNode> convert_node_to_pattern(const Node& node, char32_t expando) {
  PatternNode out;
  // On failure `out` is only partly filled and is dropped here.
  if (!convert(node, expando, 0, out)) return std::nullopt;
  return out;
}

void collect_vars(const PatternNode& node, std::set<std::string, std::less<>>& names) {
  switch (node.tag) {
    case PatternNode::Tag::Variable:
      // Only captures are sure to be read for a name: an ellipsis may carry none, as PatternNode's
      // default does.
      if (node.var.kind == MetaVariable::Kind::Capture ||
          node.var.kind == MetaVariable::Kind::MultiCapture)
        names.emplace(node.var.name->view());
      break;
    case PatternNode::Tag::Terminal: break;
    case PatternNode::Tag::Internal:
      for (const auto& c : node.children) collect_vars(c, names);
      break;
  }
}

Result<Pattern, PatternError> build_pattern(Lang lang, const PatternSource& source) {
  auto root = Root::try_new(source.text, lang);
  if (!root) return Err(error(PatternError::Kind::Parse, root.error()));
  const Node top = root->root();
  const char32_t expando = expando_char(lang);

  std::optional<Node> chosen;
  std::optional<uint16_t> root_kind;
  if (source.selector) {
    auto kind = KindMatcher::try_new(*source.selector, lang);
    if (!kind) return Err(error(PatternError::Kind::InvalidKind, *source.selector));
    Dfs walk = top.dfs();
    while (auto n = walk.next()) {
      if (n->kind_id() == kind->kind_id()) {
        chosen = *n;
        break;
      }
    }
    if (!chosen) {
      return Err(PatternError{PatternError::Kind::NoSelectorInContext, std::string(source.text),
                              std::string(*source.selector)});
    }
    // Kept because a chosen node that converts to a Variable loses its own kind; potential_kinds()
    // falls back on this one.
    root_kind = chosen->kind_id();
  } else {
    // Must come before the single-node test, which an empty root would fail too and be reported as
    // MultipleNode.
    if (top.child_count() == 0) return Err(error(PatternError::Kind::NoContent, source.text));
    if (!is_single_node(top)) return Err(error(PatternError::Kind::MultipleNode, source.text));
    // For `foo(a)`, where a call node holds a function and an argument list, the descent passes
    // the root and any single-child statement and stops at the call, which has two real children.
    Node cur = top;
    while (is_single_node(cur)) cur = *cur.child(0);
    chosen = cur;
  }

  auto node = convert_node_to_pattern(*chosen, expando);
  if (!node) return Err(error(PatternError::Kind::TooDeep, source.text));
  // Checked after conversion, since only then is it known whether the chosen node is a variable.
  if (node->is_ellipsis()) return Err(error(PatternError::Kind::RootMultiMetaVar, source.text));
  return Pattern(std::move(*node), root_kind);
}

Result<Pattern, PatternError> Pattern::try_new(std::string_view text, Lang lang) {
  // `processed` must stay alive through the build, as PatternSource holds only a view of it.
  CowStr processed = pre_process_pattern(lang, text);
  return build_pattern(lang, PatternSource{processed.view(), std::nullopt});
}

std::optional<KindSet> Pattern::potential_kinds() const {
  // No set means the kind cannot narrow the candidates, unlike an empty set, which would exclude
  // every node.
  if (strictness_ == Strictness::Template) return std::nullopt;
  switch (node_.tag) {
    case PatternNode::Tag::Variable:
      if (root_kind_) return KindSet::single(*root_kind_);
      return std::nullopt;
    case PatternNode::Tag::Internal:
      if (node_.kind_id == kErrorKindId) return std::nullopt;
      return KindSet::single(node_.kind_id);
    case PatternNode::Tag::Terminal: return KindSet::single(node_.kind_id);
  }
  return std::nullopt;
}

}  // namespace pelnar::core
