#include "outline/conditional_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/node.h"
#include "core/parse_limits.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

struct Directive {
  std::string_view word;
  ConditionalRole role;
};

// C#'s conditionals are a subset of the C family's.
constexpr std::array<Directive, 8> kDirectives{{
    {"if", ConditionalRole::Open},
    {"ifdef", ConditionalRole::Open},
    {"ifndef", ConditionalRole::Open},
    {"elif", ConditionalRole::Branch},
    {"elifdef", ConditionalRole::Branch},
    {"elifndef", ConditionalRole::Branch},
    {"else", ConditionalRole::Branch},
    {"endif", ConditionalRole::Close},
}};

bool c_family(language::SgLang lang) {
  if (!lang.is_builtin()) return false;
  switch (lang.builtin()) {
    case SupportLang::C:
    case SupportLang::Cpp:
    case SupportLang::ObjectiveC: return true;
    default: return false;
  }
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// A candidate: the directive's `#` and the line's bytes.
struct Candidate {
  uint32_t hash = 0;  // the `#`
  std::string_view word;
  ConditionalLine line;
};

// The end of the line holding `pos` (past its newline), following
// backslash continuations in the C family and a block comment left open.
size_t directive_end(std::string_view text, size_t pos, bool continuations) {
  size_t i = pos;
  bool in_comment = false;
  for (;;) {
    const size_t nl = text.find('\n', i);
    const size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    // Block comments opened (and closed) on this line.
    for (size_t j = i; j + 1 < line_end; ++j) {
      if (!in_comment && text[j] == '/' && text[j + 1] == '/') break;
      if (!in_comment && text[j] == '/' && text[j + 1] == '*') {
        in_comment = true;
        ++j;
      } else if (in_comment && text[j] == '*' && text[j + 1] == '/') {
        in_comment = false;
        ++j;
      }
    }
    if (nl == std::string_view::npos) return text.size();
    size_t last = line_end;
    if (last > i && text[last - 1] == '\r') --last;
    const bool continued = continuations && last > i && text[last - 1] == '\\';
    if (!in_comment && !continued) return nl + 1;
    i = nl + 1;
  }
}

std::vector<Candidate> candidates(language::SgLang lang, std::string_view text) {
  const bool c = c_family(lang);
  std::vector<Candidate> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t line_start = i;
    while (i < text.size() && blank(text[i])) ++i;
    size_t next = text.find('\n', i);
    next = next == std::string_view::npos ? text.size() : next + 1;
    if (i < text.size() && text[i] == '#') {
      const size_t hash = i++;
      while (i < text.size() && blank(text[i])) ++i;
      const size_t w = i;
      while (i < text.size() && is_word_byte(text[i])) ++i;
      const std::string_view word = text.substr(w, i - w);
      for (const Directive& d : kDirectives) {
        if (d.word != word) continue;
        if (!c && (word == "ifdef" || word == "ifndef" || word == "elifdef" || word == "elifndef")) break;
        out.push_back({static_cast<uint32_t>(hash), d.word,
                       {static_cast<uint32_t>(line_start), static_cast<uint32_t>(directive_end(text, hash, c)),
                        d.role}});
        break;
      }
    }
    i = next;
  }
  return out;
}

// Whether the leaf token at byte `pos` is the directive `#word`: one walk
// in byte order over the tree, skipping every subtree that ends before the
// next position asked about.
std::vector<bool> confirmed(TSNode root, const std::vector<Candidate>& cands) {
  std::vector<bool> ok(cands.size(), false);
  if (cands.empty()) return ok;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  size_t k = 0;
  bool done = false;
  while (!done && k < cands.size()) {
    const TSNode n = ts_tree_cursor_current_node(&cursor);
    const uint32_t start = ts_node_start_byte(n);
    const uint32_t end = ts_node_end_byte(n);
    const uint32_t pos = cands[k].hash;
    bool descend = false;
    if (start > pos) {
      // No token starts at `pos` past here: the candidate is no directive.
      ++k;
      continue;
    }
    if (end > pos) {
      if (ts_node_child_count(n) == 0) {
        if (start == pos) {
          const std::string_view type = ts_node_type(n);
          ok[k] = type.size() == cands[k].word.size() + 1 && type[0] == '#' && type.substr(1) == cands[k].word;
        }
        ++k;
        continue;
      }
      descend = true;
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    // Skip this subtree: on to the next sibling, climbing as needed.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return ok;
}

TSPoint point_at(std::string_view text, size_t from, TSPoint at, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '\n') {
      ++at.row;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

struct Span {
  uint32_t start;
  uint32_t end;
};

std::optional<core::Root> parse_view(const core::Root& raw, const std::vector<TSRange>& ranges,
                                     uint64_t& work_left, uint64_t& errors) {
  if (ranges.empty()) return std::nullopt;
  std::optional<core::ParseLimits> limits = core::current_parse_limits();
  const bool counted = limits && limits->work != 0;
  if (counted) {
    if (work_left == 0) return std::nullopt;
    limits->work = work_left;
  }
  std::optional<core::Root> view;
  {
    core::ParseLimitScope scope(limits.value_or(core::ParseLimits{}));
    auto parsed = core::Root::try_new_in_ranges(raw.src(), raw.lang(), ranges);
    // The runtime checks its limit every so many units: a short parse may
    // end past it, and is dropped as one stopped there would be.
    bool over = false;
    if (counted) {
      const uint64_t used = core::last_parse_use().work;
      over = used > work_left;
      work_left = over ? 0 : work_left - used;
    }
    if (!parsed || over || scope.stopped() != core::ParseStop::None) return std::nullopt;
    view = std::move(parsed).value();
  }
  errors = error_count(view->root().raw());
  return view;
}

}  // namespace

bool has_conditional_lines(language::SgLang lang) {
  return c_family(lang) || (lang.is_builtin() && lang.builtin() == SupportLang::CSharp);
}

std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text, TSNode root) {
  std::vector<ConditionalLine> out;
  if (!has_conditional_lines(lang)) return out;
  const std::vector<Candidate> cands = candidates(lang, text);
  const std::vector<bool> ok = confirmed(root, cands);
  for (size_t i = 0; i < cands.size(); ++i) {
    // A line swallowed by the one before it (a continuation) is not a
    // line of its own.
    if (!ok[i] || (!out.empty() && cands[i].line.start < out.back().end)) continue;
    out.push_back(cands[i].line);
  }
  return out;
}

std::vector<ConditionalGroup> conditional_groups(const std::vector<ConditionalLine>& lines, uint32_t text_size) {
  std::vector<ConditionalGroup> groups;
  std::vector<size_t> open;
  for (const ConditionalLine& l : lines) {
    switch (l.role) {
      case ConditionalRole::Open:
        open.push_back(groups.size());
        groups.push_back({l.start, text_size, {l.start}, {l.end}, text_size});
        break;
      case ConditionalRole::Branch:
        if (!open.empty()) {
          groups[open.back()].branches.push_back(l.start);
          groups[open.back()].bodies.push_back(l.end);
        }
        break;
      case ConditionalRole::Close:
        if (!open.empty()) {
          groups[open.back()].end = l.end;
          groups[open.back()].close = l.start;
          open.pop_back();
        }
        break;
    }
  }
  return groups;
}

std::vector<TSRange> view_ranges(std::string_view text, const std::vector<ConditionalLine>& lines,
                                 const std::vector<ConditionalGroup>& groups, const std::vector<bool>& one_branch) {
  std::vector<Span> cut;
  cut.reserve(lines.size());
  for (const ConditionalLine& l : lines) cut.push_back({l.start, l.end});
  bool extra = false;
  for (size_t g = 0; g < groups.size() && g < one_branch.size(); ++g) {
    const ConditionalGroup& group = groups[g];
    if (!one_branch[g] || !group.has_later_branches()) continue;
    auto branch_end = [&](size_t b) { return b + 1 < group.branches.size() ? group.branches[b + 1] : group.close; };
    // A branch's length is its text's, its directive line left out.
    auto length = [&](size_t b) { return branch_end(b) > group.bodies[b] ? branch_end(b) - group.bodies[b] : 0u; };
    size_t kept = 0;
    for (size_t b = 1; b < group.branches.size(); ++b) {
      if (length(b) > length(kept)) kept = b;
    }
    for (size_t b = 0; b < group.branches.size(); ++b) {
      if (b != kept) cut.push_back({group.branches[b], branch_end(b)});
    }
    extra = true;
  }
  if (extra) std::sort(cut.begin(), cut.end(), [](Span a, Span b) { return a.start < b.start; });
  std::vector<TSRange> out;
  uint32_t pos = 0;
  TSPoint point{0, 0};
  auto keep_to = [&](uint32_t end) {
    if (end <= pos) return;
    const TSPoint end_point = point_at(text, pos, point, end);
    out.push_back(TSRange{point, end_point, pos, end});
    pos = end;
    point = end_point;
  };
  for (const Span& s : cut) {
    keep_to(s.start);
    if (s.end > pos) {
      point = point_at(text, pos, point, s.end);
      pos = s.end;
    }
  }
  keep_to(static_cast<uint32_t>(text.size()));
  return out;
}

std::vector<bool> groups_meeting_errors(TSNode root, const std::vector<ConditionalGroup>& groups,
                                       bool with_later_branches_only) {
  std::vector<bool> met(groups.size(), false);
  if (!ts_node_has_error(root) || groups.empty()) return met;
  // The outermost error spans, in order (a missing node: its place).
  std::vector<Span> errors;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const bool error = ts_node_is_error(node) || ts_node_is_missing(node);
    if (error) errors.push_back({ts_node_start_byte(node), ts_node_end_byte(node)});
    if (!error && ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = false;
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  // Error spans come in order and do not overlap: the first one ending at
  // or after a group's start tells whether any meets it.
  for (size_t g = 0; g < groups.size(); ++g) {
    if (with_later_branches_only && !groups[g].has_later_branches()) continue;
    auto it = std::lower_bound(errors.begin(), errors.end(), groups[g].start,
                               [](Span e, uint32_t start) { return e.end < start; });
    met[g] = it != errors.end() && it->start <= groups[g].end;
  }
  return met;
}

uint64_t error_count(TSNode root) {
  if (!ts_node_has_error(root)) return 0;
  uint64_t n = 0;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_error(node) || ts_node_is_missing(node)) ++n;
    if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = false;
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return n;
}

std::optional<core::Root> conditional_view(language::SgLang lang, const core::Root& raw) {
  if (!has_conditional_lines(lang)) return std::nullopt;
  const TSNode root = raw.root().raw();
  if (!ts_node_has_error(root)) return std::nullopt;
  const std::string_view text = raw.src();
  if (text.size() > UINT32_MAX) return std::nullopt;
  const std::vector<ConditionalLine> lines = conditional_lines(lang, text, root);
  if (lines.empty()) return std::nullopt;
  const std::vector<ConditionalGroup> groups = conditional_groups(lines, static_cast<uint32_t>(text.size()));
  // Errors no conditional meets have another cause (a macro the grammar
  // cannot read, a syntax error): no view mends those.
  const std::vector<bool> met = groups_meeting_errors(root, groups, false);
  if (std::find(met.begin(), met.end(), true) == met.end()) return std::nullopt;
  // The views' parses share what the file's work limit leaves.
  uint64_t work_left = 0;
  if (auto limits = core::current_parse_limits(); limits && limits->work != 0) {
    const uint64_t used = core::last_parse_use().work;
    work_left = used >= limits->work ? 0 : limits->work - used;
  }
  // A view is taken only when it parses without an error: one that trades
  // the file's errors for others may lose more than it mends.
  uint64_t errors = 0;
  auto all = parse_view(raw, view_ranges(text, lines, groups, {}), work_left, errors);
  if (!all) return std::nullopt;
  if (errors == 0) return all;
  const std::vector<bool> one_branch = groups_meeting_errors(all->root().raw(), groups, true);
  all.reset();
  if (std::find(one_branch.begin(), one_branch.end(), true) == one_branch.end()) return std::nullopt;
  auto one = parse_view(raw, view_ranges(text, lines, groups, one_branch), work_left, errors);
  if (one && errors == 0) return one;
  return std::nullopt;
}

}  // namespace pelnar::outline
