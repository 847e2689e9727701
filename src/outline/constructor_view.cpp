#include "outline/constructor_view.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/node.h"
#include "core/parse_limits.h"

namespace pelnar::outline {

namespace {

using core::TextSpan;

// How far one balanced group (type parameters, an annotation's arguments)
// is followed before the shape is given up: each `class` of the text costs
// at most a few of these.
constexpr size_t kMaxGroupBytes = 1024;

constexpr size_t npos = std::string_view::npos;

bool ident_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// Skips white space and comments (Kotlin's block comments nest) from `i`;
// `newline` is set when a line break was passed.
size_t skip_trivia(std::string_view t, size_t i, bool& newline) {
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\n') {
      newline = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t depth = 1;
      i += 2;
      while (i < t.size() && depth > 0) {
        if (t[i] == '\n') newline = true;
        if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else {
      break;
    }
  }
  return i;
}

// The end of the identifier at `i` (a back-quoted one too), or `i`.
size_t skip_ident(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '`') {
    const size_t close = t.find('`', i + 1);
    return close == npos || t.substr(i, close - i).find('\n') != npos ? i : close + 1;
  }
  while (i < t.size() && ident_char(t[i])) ++i;
  return i;
}

// The end of the group opened at `i` (`open` there) by its matching
// `close`, passing string literals and, in type parameters, arrows; npos
// when it does not close within kMaxGroupBytes.
size_t skip_group(std::string_view t, size_t i, char open, char close) {
  const size_t limit = std::min(t.size(), i + kMaxGroupBytes);
  size_t depth = 0;
  for (; i < limit; ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < limit && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (i >= limit) return npos;
    } else if (c == open) {
      ++depth;
    } else if (c == close && !(close == '>' && i > 0 && t[i - 1] == '-')) {
      if (--depth == 0) return i + 1;
    }
  }
  return npos;
}

bool word_at(std::string_view t, size_t i, std::string_view w) {
  return t.substr(i, w.size()) == w && (i + w.size() >= t.size() || !ident_char(t[i + w.size()]));
}

// The end of the annotation at `i` (an `@` there): `@[A B]`, or `@` with a
// use-site target and a dotted name, type arguments and arguments; npos
// when it is none of these.
size_t skip_annotation(std::string_view t, size_t i) {
  ++i;
  if (i < t.size() && t[i] == '[') return skip_group(t, i, '[', ']');
  size_t end = skip_ident(t, i);
  if (end == i) return npos;
  // `@field:Name`: a use-site target.
  if (end < t.size() && t[end] == ':' && end + 1 < t.size() && t[end + 1] != ':') {
    const size_t name = skip_ident(t, end + 1);
    if (name == end + 1) return npos;
    end = name;
  }
  while (end + 1 < t.size() && t[end] == '.' && ident_char(t[end + 1])) end = skip_ident(t, end + 1);
  if (end < t.size() && t[end] == '<') {
    end = skip_group(t, end, '<', '>');
    if (end == npos) return npos;
  }
  if (end < t.size() && t[end] == '(') return skip_group(t, end, '(', ')');
  return end;
}

constexpr std::array<std::string_view, 4> kVisibility = {"public", "private", "protected", "internal"};

// The token starting at each of `at` (ascending), and the node holding it;
// null nodes where no token starts there. One walk of the tree that enters
// only the nodes holding a position, so a wide error node is passed once,
// not once per position.
struct TokenAt {
  TSNode token{};
  TSNode parent{};
};
std::vector<TokenAt> tokens_at(TSNode root, const std::vector<uint32_t>& at) {
  std::vector<TokenAt> out(at.size());
  std::vector<TSNode> path;  // the nodes above the cursor's
  TSTreeCursor c = ts_tree_cursor_new(root);
  size_t k = 0;
  while (k < at.size()) {
    const TSNode n = ts_tree_cursor_current_node(&c);
    if (ts_node_end_byte(n) <= at[k]) {
      // Wholly before the position: on to the next node after it.
      bool next = false;
      while (!(next = ts_tree_cursor_goto_next_sibling(&c))) {
        if (path.empty() || !ts_tree_cursor_goto_parent(&c)) break;
        path.pop_back();
      }
      if (!next) break;
    } else if (ts_node_start_byte(n) > at[k]) {
      ++k;  // the position lies between tokens
    } else if (ts_node_child_count(n) == 0) {
      if (ts_node_start_byte(n) == at[k]) out[k] = {n, path.empty() ? TSNode{} : path.back()};
      ++k;
    } else {
      path.push_back(n);
      ts_tree_cursor_goto_first_child(&c);
    }
  }
  ts_tree_cursor_delete(&c);
  return out;
}

bool kind_is(TSNode n, const char* kind) { return !ts_node_is_null(n) && std::strcmp(ts_node_type(n), kind) == 0; }

// The errors of a tree (error nodes and missing tokens, each outermost),
// by a cursor walk that passes every subtree without one.
std::vector<TextSpan> error_spans(TSNode root) {
  std::vector<TextSpan> out;
  if (!ts_node_has_error(root)) return out;
  TSTreeCursor c = ts_tree_cursor_new(root);
  for (;;) {
    const TSNode n = ts_tree_cursor_current_node(&c);
    bool descend = false;
    if (ts_node_is_error(n) || ts_node_is_missing(n)) {
      out.push_back({ts_node_start_byte(n), ts_node_end_byte(n)});
    } else {
      descend = ts_node_has_error(n);
    }
    if (descend && ts_tree_cursor_goto_first_child(&c)) continue;
    bool next = false;
    while (!(next = ts_tree_cursor_goto_next_sibling(&c)))
      if (!ts_tree_cursor_goto_parent(&c)) break;
    if (!next) break;
  }
  ts_tree_cursor_delete(&c);
  return out;
}

uint64_t error_bytes(const std::vector<TextSpan>& spans) {
  // Spans are outermost and found in order, so they do not overlap.
  uint64_t n = 0;
  for (const TextSpan& s : spans) n += s.end - s.start;
  return n;
}

// Whether every error of `view` lies within one of `raw`'s (both in order).
bool within(const std::vector<TextSpan>& view, const std::vector<TextSpan>& raw) {
  size_t r = 0;
  for (const TextSpan& v : view) {
    while (r < raw.size() && raw[r].end < v.end) ++r;
    if (r == raw.size() || raw[r].start > v.start) return false;
  }
  return true;
}

}  // namespace

std::vector<TextSpan> split_constructor_spans(std::string_view t, TSNode root) {
  // The shapes in the text first, then their tokens looked up in the tree
  // at once.
  struct Shape {
    uint32_t first = 0;    // the first token after the header
    uint32_t header = 0;   // the `class` keyword
    uint32_t keyword = 0;  // `constructor`
  };
  std::vector<Shape> shapes;
  for (size_t at = t.find("class"); at != npos; at = t.find("class", at + 5)) {
    if (at > 0 && (ident_char(t[at - 1]) || t[at - 1] == ':' || t[at - 1] == '.')) continue;
    if (!word_at(t, at, "class")) continue;
    bool newline = false;
    size_t i = skip_trivia(t, at + 5, newline);
    const size_t name_end = skip_ident(t, i);
    if (name_end == i) continue;
    i = name_end;
    const size_t params = skip_trivia(t, name_end, newline);
    if (params < t.size() && t[params] == '<') {
      i = skip_group(t, params, '<', '>');
      if (i == npos) continue;
    }
    // What follows the header: annotations and modifiers of the
    // constructor, then its keyword, on a later line.
    newline = false;
    size_t first = npos;
    size_t keyword = npos;
    for (;;) {
      i = skip_trivia(t, i, newline);
      if (i >= t.size()) break;
      if (first == npos) first = i;
      if (t[i] == '@') {
        i = skip_annotation(t, i);
        if (i == npos) break;
        continue;
      }
      if (word_at(t, i, "constructor")) {
        keyword = i;
        break;
      }
      const auto* mod = std::find_if(kVisibility.begin(), kVisibility.end(),
                                     [&](std::string_view w) { return word_at(t, i, w); });
      if (mod == kVisibility.end()) break;
      i += mod->size();
    }
    if (keyword == npos || !newline) continue;
    bool unused = false;
    const size_t open = skip_trivia(t, keyword + 11, unused);
    if (open >= t.size() || t[open] != '(') continue;
    shapes.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(at), static_cast<uint32_t>(keyword)});
    at = keyword;
  }
  std::vector<TextSpan> out;
  if (shapes.empty()) return out;
  std::vector<uint32_t> positions;
  for (const Shape& s : shapes) {
    positions.push_back(s.header);
    positions.push_back(s.keyword);
  }
  const std::vector<TokenAt> tokens = tokens_at(root, positions);
  for (size_t k = 0; k < shapes.size(); ++k) {
    // The keyword of a header (in a broken tree, the word error recovery
    // made a name of), not a word of a comment or a string.
    const TSNode header = tokens[2 * k].token;
    if (!(kind_is(header, "class") || kind_is(header, "simple_identifier"))) continue;
    // A `constructor` the tree reads as a constructor's keyword stands where
    // the grammar expects it.
    const TSNode up = tokens[2 * k + 1].parent;
    if (kind_is(up, "primary_constructor") || kind_is(up, "secondary_constructor")) continue;
    out.push_back({shapes[k].first, shapes[k].keyword + 11});
  }
  return out;
}

std::optional<core::Root> constructor_view(language::SgLang lang, const core::Root& raw) {
  if (!lang.is_builtin() || lang.builtin() != language::SupportLang::Kotlin) return std::nullopt;
  const TSNode root = raw.root().raw();
  if (!ts_node_has_error(root)) return std::nullopt;
  const std::string_view text = raw.src();
  if (text.size() > UINT32_MAX) return std::nullopt;
  std::vector<TextSpan> masks = split_constructor_spans(text, root);
  if (masks.empty()) return std::nullopt;
  std::optional<core::Root> doc;
  {
    // Parsed from the file's own tree, under the thread's limits in a
    // scope of its own; a view stopped there is not taken.
    const core::ParseLimits limits = core::current_parse_limits().value_or(core::ParseLimits{});
    core::ParseLimitScope scope(limits);
    auto parsed = core::Root::try_new_masked(text, lang, masks, &raw, masks);
    const bool over = limits.work != 0 && core::last_parse_use().work > limits.work;
    if (!parsed || over || scope.stopped() != core::ParseStop::None) return std::nullopt;
    doc = std::move(parsed).value();
  }
  const std::vector<TextSpan> before = error_spans(root);
  const std::vector<TextSpan> after = error_spans(doc->root().raw());
  const uint64_t b = error_bytes(before), a = error_bytes(after);
  const bool fewer = a < b || (a == b && after.size() < before.size());
  if (!fewer || !within(after, before)) return std::nullopt;
  return doc;
}

}  // namespace pelnar::outline
