#include "outline/conditional_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/node.h"
#include "core/parse_limits.h"

namespace pelnar::outline {
namespace {

using language::SupportLang;

// The steps the scans of texts and walks of trees of the calling thread
// took (a byte or a node each), for a reading to count its own.
thread_local uint64_t tl_steps = 0;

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
  tl_steps += text.size();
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
    ++tl_steps;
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
          // The directive's own token, or the C family's token for a
          // directive the grammar reads as unknown (an `#else` where no
          // conditional it knows is open).
          const std::string_view type = ts_node_type(n);
          ok[k] = (type.size() == cands[k].word.size() + 1 && type[0] == '#' && type.substr(1) == cands[k].word) ||
                  type == "preproc_directive";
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

// Whether each candidate's line stands in code: not inside a comment, a
// string or a character literal, and (in the C family) not the continuation
// of the line before it. One scan of the text in order.
std::vector<bool> scanned(language::SgLang lang, std::string_view text, const std::vector<Candidate>& cands) {
  std::vector<bool> ok(cands.size(), false);
  const bool c = c_family(lang);
  const bool cpp = lang.is_builtin() && lang.builtin() == SupportLang::Cpp;
  const bool cs = lang.is_builtin() && lang.builtin() == SupportLang::CSharp;
  enum class State : uint8_t { Code, LineComment, BlockComment, String, Char, RawString, Verbatim, RawCs };
  State state = State::Code;
  std::string raw_close;  // a C++ raw string's `)delim"`
  size_t quotes = 0;      // a C# raw string's run of quotes
  auto continued = [&](size_t line_start) {
    size_t j = line_start;
    if (j == 0 || text[j - 1] != '\n') return false;
    --j;
    if (j > 0 && text[j - 1] == '\r') --j;
    return c && j > 0 && text[j - 1] == '\\';
  };
  auto quote_run = [&](size_t i) {
    size_t n = 0;
    while (i + n < text.size() && text[i + n] == '"') ++n;
    return n;
  };
  tl_steps += text.size();
  size_t k = 0;
  size_t i = 0;
  while (k < cands.size()) {
    while (k < cands.size() && cands[k].line.start < i) ++k;
    if (k < cands.size() && cands[k].line.start == i) {
      ok[k] = state == State::Code && !continued(i);
      ++k;
    }
    if (i >= text.size()) break;
    const char ch = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case State::Code:
        if (ch == '/' && next == '/') {
          state = State::LineComment;
          i += 2;
          continue;
        }
        if (ch == '/' && next == '*') {
          state = State::BlockComment;
          i += 2;
          continue;
        }
        if (ch == '"') {
          if (cs && quote_run(i) >= 3) {
            quotes = quote_run(i);
            state = State::RawCs;
            i += quotes;
            continue;
          }
          if (cs && i > 0 && (text[i - 1] == '@' || (text[i - 1] == '$' && i > 1 && text[i - 2] == '@'))) {
            state = State::Verbatim;
            ++i;
            continue;
          }
          if (cpp && i > 0 && text[i - 1] == 'R') {
            // R"delim( ... )delim", after an encoding prefix or none.
            size_t p = i - 1;
            while (p > 0 && is_word_byte(text[p - 1])) --p;
            const std::string_view prefix = text.substr(p, i - p);
            const size_t open = text.find('(', i + 1);
            if ((prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") &&
                open != std::string_view::npos && open - i - 1 <= 16) {
              raw_close = ")";
              raw_close += text.substr(i + 1, open - i - 1);
              raw_close += '"';
              state = State::RawString;
              i = open + 1;
              continue;
            }
          }
          state = State::String;
          ++i;
          continue;
        }
        if (ch == '\'') {
          // A digit separator (C++'s 1'000) is no literal; an encoding
          // prefix is.
          size_t p = i;
          while (p > 0 && is_word_byte(text[p - 1])) --p;
          const std::string_view before = text.substr(p, i - p);
          if (cs || before.empty() || before == "L" || before == "u" || before == "U" || before == "u8") {
            state = State::Char;
          }
          ++i;
          continue;
        }
        ++i;
        continue;
      case State::LineComment:
        if (ch == '\n' && !continued(i + 1)) state = State::Code;
        ++i;
        continue;
      case State::BlockComment:
        if (ch == '*' && next == '/') {
          state = State::Code;
          i += 2;
          continue;
        }
        ++i;
        continue;
      case State::String:
      case State::Char:
        if (ch == '\\') {
          i += 2;
          continue;
        }
        if (ch == '\n' || (ch == '"' && state == State::String) || (ch == '\'' && state == State::Char))
          state = State::Code;
        ++i;
        continue;
      case State::RawString: {
        const size_t end = text.find(raw_close, i);
        i = end == std::string_view::npos ? text.size() : end + raw_close.size();
        state = State::Code;
        continue;
      }
      case State::Verbatim:
        if (ch == '"' && next == '"') {
          i += 2;
          continue;
        }
        if (ch == '"') state = State::Code;
        ++i;
        continue;
      case State::RawCs:
        if (ch == '"' && quote_run(i) >= quotes) {
          i += quote_run(i);
          state = State::Code;
          continue;
        }
        ++i;
        continue;
    }
  }
  return ok;
}

std::vector<ConditionalLine> confirmed_lines(const std::vector<Candidate>& cands, const std::vector<bool>& ok) {
  std::vector<ConditionalLine> out;
  for (size_t i = 0; i < cands.size(); ++i) {
    // A line swallowed by the one before it (a continuation) is not a
    // line of its own.
    if (!ok[i] || (!out.empty() && cands[i].line.start < out.back().end)) continue;
    out.push_back(cands[i].line);
  }
  return out;
}

using core::TextSpan;

bool whitespace(char c) { return blank(c) || c == '\n' || c == '\r'; }

// Sorted spans merged where they overlap or touch.
std::vector<TextSpan> merged(std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](TextSpan a, TextSpan b) { return a.start < b.start; });
  std::vector<TextSpan> out;
  for (TextSpan s : spans) {
    if (s.start >= s.end) continue;
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The parts of `a` outside `b` (both merged and in order).
std::vector<TextSpan> difference(const std::vector<TextSpan>& a, const std::vector<TextSpan>& b) {
  std::vector<TextSpan> out;
  size_t j = 0;
  for (TextSpan s : a) {
    uint32_t pos = s.start;
    while (j < b.size() && b[j].end <= pos) ++j;
    for (size_t k = j; k < b.size() && b[k].start < s.end; ++k) {
      if (b[k].start > pos) out.push_back({pos, b[k].start});
      pos = std::max(pos, b[k].end);
    }
    if (pos < s.end) out.push_back({pos, s.end});
  }
  return out;
}

// The error spans of a tree in order: with `innermost`, error nodes no
// child of which has an error, else the outermost ones; with `missing`,
// the places of missing nodes too.
std::vector<TextSpan> error_spans(TSNode root, bool innermost, bool missing) {
  std::vector<TextSpan> out;
  if (!ts_node_has_error(root)) return out;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    ++tl_steps;
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    bool descend = ts_node_has_error(node);
    if (ts_node_is_missing(node)) {
      if (missing) out.push_back({ts_node_start_byte(node), ts_node_start_byte(node)});
      descend = false;
    } else if (ts_node_is_error(node)) {
      // Whether a child holds an error: its children walked in order by
      // the cursor (reaching a child by its index costs the index).
      bool nested = false;
      if (innermost && ts_tree_cursor_goto_first_child(&cursor)) {
        do {
          ++tl_steps;
          nested = ts_node_has_error(ts_tree_cursor_current_node(&cursor));
        } while (!nested && ts_tree_cursor_goto_next_sibling(&cursor));
        ts_tree_cursor_goto_parent(&cursor);
      }
      if (!nested) {
        out.push_back({ts_node_start_byte(node), ts_node_end_byte(node)});
        descend = false;
      }
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = false;
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// The spans of `inner` that lie within no span of `outer` (both in order,
// `outer`'s apart; a place lies within a span that holds it or ends there).
std::vector<TextSpan> outside(const std::vector<TextSpan>& inner, const std::vector<TextSpan>& outer) {
  std::vector<TextSpan> out;
  size_t j = 0;
  for (TextSpan s : inner) {
    while (j < outer.size() && outer[j].end < s.end) ++j;
    if (j == outer.size() || outer[j].start > s.start) out.push_back(s);
  }
  return out;
}

// The groups `errors` meet (see groups_meeting_errors); with `by_lines`,
// those whose lines they meet are marked there too (the innermost group
// holding an error is not).
std::vector<bool> groups_meeting(const std::vector<TextSpan>& errors, std::string_view text,
                                 const std::vector<ConditionalGroup>& groups, std::vector<bool>* by_lines = nullptr) {
  std::vector<bool> met(groups.size(), false);
  if (errors.empty()) return met;
  tl_steps += errors.size();
  // Each line with the blanks around it, and its group; lines do not
  // overlap, so both ends come in order.
  struct Reach {
    TextSpan span;
    size_t group;
  };
  std::vector<Reach> reach;
  auto add = [&](uint32_t start, uint32_t end, size_t g) {
    if (start >= end) return;
    while (start > 0 && whitespace(text[start - 1])) --start;
    while (end < text.size() && whitespace(text[end])) ++end;
    reach.push_back({{start, end}, g});
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    const ConditionalGroup& group = groups[g];
    for (size_t b = 0; b < group.branches.size(); ++b) add(group.branches[b], group.bodies[b], g);
    add(group.close, group.end, g);
  }
  std::sort(reach.begin(), reach.end(), [](const Reach& a, const Reach& b) { return a.span.start < b.span.start; });
  for (TextSpan e : errors) {
    auto it = std::lower_bound(reach.begin(), reach.end(), e.start,
                               [](const Reach& r, uint32_t start) { return r.span.end < start; });
    for (; it != reach.end() && it->span.start <= e.end; ++it) {
      met[it->group] = true;
      if (by_lines) (*by_lines)[it->group] = true;
    }
  }
  // An error inside a conditional's text meets the innermost conditional
  // holding it: a branch read apart from what stands around the
  // conditional (an `else if` whose `if` is before the line) breaks there.
  // Groups nest or stand apart, in order of their starts, as errors do.
  std::vector<size_t> open;
  size_t next = 0;
  for (TextSpan e : errors) {
    while (next < groups.size() && groups[next].start <= e.start) {
      while (!open.empty() && groups[open.back()].end <= groups[next].start) open.pop_back();
      open.push_back(next++);
    }
    while (!open.empty() && groups[open.back()].end < e.end) open.pop_back();
    if (!open.empty()) met[open.back()] = true;
  }
  return met;
}

// A step of the runtime's edits (a child passed, its record read from
// memory) against a byte of a parse (tens of work units): where the edits
// take this many steps a byte, a parse of the text costs no more.
constexpr uint64_t kEditStepsPerByte = 8;

// What the runtime's edits of `changed` (in order, apart) into the tree of
// `root` would cost, capped past `cap`: an edit walks from the root down to
// the text it changes, passing at each level every child before the one
// holding it, so edits spread over a wide node (an error root of
// thousands of children) or down a deep nesting cost the square of the
// file. One walk over the nodes holding a change, each edit charged the
// children its own walk would pass.
uint64_t edit_steps(TSNode root, const std::vector<TextSpan>& changed, uint64_t cap) {
  if (changed.empty()) return 0;
  struct Level {
    uint64_t index;  // of the child at hand
    size_t hi;       // the changes that start within the level's node end here
  };
  std::vector<Level> levels;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  uint64_t cost = 0;
  size_t k = 0;  // the first change not yet placed
  if (ts_tree_cursor_goto_first_child(&cursor)) levels.push_back({0, changed.size()});
  while (!levels.empty() && cost <= cap) {
    ++tl_steps;
    const uint32_t end = ts_node_end_byte(ts_tree_cursor_current_node(&cursor));
    size_t j = k;
    while (j < levels.back().hi && changed[j].start < end) ++j;
    if (j > k) {
      cost += (levels.back().index + 1) * (j - k);
      if (ts_tree_cursor_goto_first_child(&cursor)) {
        levels.push_back({0, j});
        continue;
      }
      k = j;
    }
    while (!levels.empty() && !ts_tree_cursor_goto_next_sibling(&cursor)) {
      // Changes past the last child pass every child.
      const Level done = levels.back();
      levels.pop_back();
      cost += (done.index + 1) * (done.hi - k);
      k = done.hi;
      if (!ts_tree_cursor_goto_parent(&cursor)) levels.clear();
    }
    if (!levels.empty()) ++levels.back().index;
  }
  ts_tree_cursor_delete(&cursor);
  return cost;
}

// What the views of one file spent and may still spend (ViewAllowance):
// the work of the parses the thread runs and the steps of its scans since
// the reading began, and its CPU time.
class Spend {
 public:
  explicit Spend(ViewAllowance allowance)
      : allowance_(allowance), work0_(core::thread_parse_work()), steps0_(tl_steps), cpu0_(core::thread_cpu_ms()) {}

  uint64_t work() const { return core::thread_parse_work() - work0_ + tl_steps - steps0_; }
  double cpu_ms() const { return core::thread_cpu_ms() - cpu0_; }
  bool left() const {
    return (!allowance_.work || work() < *allowance_.work) &&
           (!allowance_.cpu_ms || cpu_ms() < static_cast<double>(*allowance_.cpu_ms));
  }
  // The limits of the next view's parse: the file's, with what is left of
  // its work and time.
  core::ParseLimits view_limits() const {
    core::ParseLimits limits = core::current_parse_limits().value_or(core::ParseLimits{});
    if (allowance_.work) limits.work = std::max<uint64_t>(*allowance_.work - std::min(work(), *allowance_.work), 1);
    if (allowance_.cpu_ms) {
      const double left = static_cast<double>(*allowance_.cpu_ms) - cpu_ms();
      limits.cpu_ms = left < 1 ? 1 : static_cast<uint64_t>(left);
    }
    return limits;
  }

 private:
  ViewAllowance allowance_;
  uint64_t work0_;
  uint64_t steps0_;
  double cpu0_;
};

// One view: its tree, the spans it blanks and its innermost errors.
struct View {
  core::Root doc;
  std::vector<TextSpan> masks;
  std::vector<TextSpan> errors;
};

// A view blanking `masks`, parsed from `guide` (the file's own tree or an
// earlier view) under the thread's limits in a scope of its own; none when
// it was stopped or failed.
std::optional<View> parse_view(language::SgLang lang, std::string_view text, std::vector<TextSpan> masks,
                               const core::Root* guide, const std::vector<TextSpan>& guide_masks, const Spend& spend) {
  if (masks.empty() || !spend.left()) return std::nullopt;
  // Copying and blanking the text.
  tl_steps += text.size();
  // Where the view reads the text otherwise than its guide.
  std::vector<TextSpan> changed;
  if (guide) {
    changed = difference(masks, guide_masks);
    std::vector<TextSpan> unmasked = difference(guide_masks, masks);
    changed.insert(changed.end(), unmasked.begin(), unmasked.end());
    changed = merged(std::move(changed));
    // Where editing the guide would cost about what parsing the text does,
    // the view is parsed afresh.
    const uint64_t cap = kEditStepsPerByte * text.size();
    if (edit_steps(guide->root().raw(), changed, cap) > cap) guide = nullptr;
  }
  std::optional<core::Root> doc;
  {
    const core::ParseLimits limits = spend.view_limits();
    core::ParseLimitScope scope(limits);
    auto parsed = core::Root::try_new_masked(text, lang, masks, guide, changed);
    // The runtime checks its limit every so many units: a short parse may
    // end past it, and is dropped as one stopped there would be.
    const bool over = limits.work != 0 && core::last_parse_use().work > limits.work;
    if (!parsed || over || scope.stopped() != core::ParseStop::None) return std::nullopt;
    doc = std::move(parsed).value();
  }
  std::vector<TextSpan> errors = error_spans(doc->root().raw(), true, true);
  return View{std::move(*doc), std::move(masks), std::move(errors)};
}

// Whether every branch of `group` leaves what it writes unfinished for the
// text after the conditional to go on with (two versions of a header, of a
// base list: its last token is no `;` or `}`): read together they cannot
// parse, so such a group is read by its longest branch from the start.
bool versions(std::string_view text, const ConditionalGroup& group) {
  if (!group.has_later_branches()) return false;
  for (size_t b = 0; b < group.branches.size(); ++b) {
    size_t end = b + 1 < group.branches.size() ? group.branches[b + 1] : group.close;
    const size_t begin = group.bodies[b];
    for (;;) {
      while (end > begin && whitespace(text[end - 1])) --end;
      // A block comment at the branch's end.
      // Looked for within the branch alone: nested groups share their
      // ends, and a look past the branch would scan the text before it.
      if (end >= begin + 4 && text.substr(end - 2, 2) == "*/") {
        const size_t open = text.substr(begin, end - 2 - begin).rfind("/*");
        if (open != std::string_view::npos) {
          end = begin + open;
          continue;
        }
      }
      break;
    }
    if (end == begin || text[end - 1] == ';' || text[end - 1] == '}') return false;
  }
  return true;
}

// Reads `text` through views, starting from the groups `blanked` marks
// (those whose branches are versions of one thing by their longest), each
// view parsed from the one before it (the first from `raw`, the file's own
// tree, when there is one). After a view with errors: a group an error
// meets that `raw` does not have (the view made it) is read as `raw` reads
// it from then on; the other groups errors meet are blanked too (versions
// by their longest), or where they all are already, those with later
// branches are read by their longest branch. Only a group whose lines an
// error met (of `raw`, as `by_lines` marks, or of a view) or whose
// branches are versions is ever read by one branch: one the grammar reads
// as a conditional, an error of another cause inside it (a macro it cannot
// read), keeps every branch's definitions, blanked or as `raw` reads it.
// The reading ends when a view has no error, when nothing is to change,
// or after kMaxViews views, or when `spend` is used up. The result is the view
// without errors, else (with `raw`) the view with the fewest errors that
// mends `raw`'s: fewer than its, each within one of its.
std::optional<core::Root> read_views(language::SgLang lang, std::string_view text, const core::Root* raw,
                                     const std::vector<ConditionalGroup>& groups, std::vector<bool> blanked,
                                     std::vector<bool> by_lines, const Spend& spend) {
  std::vector<bool> one_branch(groups.size(), false);
  for (size_t g = 0; g < groups.size(); ++g) {
    one_branch[g] = blanked[g] && versions(text, groups[g]);
    by_lines[g] = by_lines[g] || one_branch[g];
  }
  std::vector<bool> as_raw(groups.size(), false);
  // The file's own errors: each where its parse broke (an error node
  // holding others is no more than they are: the whole text when the
  // parse failed at its root), and the text they break.
  std::vector<TextSpan> raw_errors;
  std::vector<TextSpan> raw_broken;
  if (raw) {
    raw_errors = error_spans(raw->root().raw(), true, true);
    raw_broken = error_spans(raw->root().raw(), false, true);
  }
  std::optional<View> best;
  std::optional<View> last;
  const core::Root* guide = raw;
  const std::vector<TextSpan>* guide_masks = nullptr;
  const std::vector<TextSpan> none;
  for (int round = 0; round < kMaxViews; ++round) {
    std::optional<View> view =
        parse_view(lang, text, view_masks(groups, blanked, one_branch), guide, guide_masks ? *guide_masks : none, spend);
    if (!view) break;
    if (view->errors.empty()) return std::move(view->doc);
    // From the second view on, the reading ends with a view that leaves
    // more than half of the file's own errors where they were: those have
    // another cause (macros the grammar cannot read).
    const std::vector<TextSpan> moved = raw ? outside(view->errors, raw_errors) : std::vector<TextSpan>{};
    const bool stalled = round > 0 && (view->errors.size() - moved.size()) * 2 > raw_errors.size();
    const std::vector<bool> met = groups_meeting(view->errors, text, groups, &by_lines);
    // Errors in text the file's own tree reads without one: the view made
    // them.
    const std::vector<bool> made = groups_meeting(outside(moved, raw_broken), text, groups);
    // A group whose reading made errors is read by its longest branch when
    // it has later branches, its lines met, and is not yet, else as `raw`
    // reads it.
    bool changed = false;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!made[g] || !(blanked[g] || one_branch[g])) continue;
      if (groups[g].has_later_branches() && by_lines[g] && !one_branch[g]) {
        one_branch[g] = true;
      } else {
        blanked[g] = one_branch[g] = false;
        as_raw[g] = true;
      }
      changed = true;
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!met[g] || as_raw[g] || blanked[g]) continue;
      blanked[g] = changed = true;
      one_branch[g] = versions(text, groups[g]);
    }
    // Where the errors meet only blanked groups, or none (a brace a branch
    // opens is missed at the end), the blanked groups with later branches
    // are read by their longest branch: those the errors meet, else all.
    for (int pass = 0; pass < 2 && !changed; ++pass) {
      for (size_t g = 0; g < groups.size(); ++g) {
        if ((pass == 1 || met[g]) && blanked[g] && by_lines[g] && groups[g].has_later_branches() && !one_branch[g])
          one_branch[g] = changed = true;
      }
    }
    const bool mends = raw && moved.empty() && view->errors.size() < raw_errors.size() &&
                       (!best || view->errors.size() < best->errors.size());
    if (mends) {
      best = std::move(view);
      last.reset();
      guide = &best->doc;
      guide_masks = &best->masks;
    } else {
      last = std::move(view);
      guide = &last->doc;
      guide_masks = &last->masks;
    }
    if (stalled || !changed) break;
  }
  if (best) return std::move(best->doc);
  return std::nullopt;
}

}  // namespace

bool has_conditional_lines(language::SgLang lang) {
  return c_family(lang) || (lang.is_builtin() && lang.builtin() == SupportLang::CSharp);
}

std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text, TSNode root) {
  if (!has_conditional_lines(lang)) return {};
  const std::vector<Candidate> cands = candidates(lang, text);
  return confirmed_lines(cands, confirmed(root, cands));
}

std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text) {
  if (!has_conditional_lines(lang)) return {};
  const std::vector<Candidate> cands = candidates(lang, text);
  return confirmed_lines(cands, scanned(lang, text, cands));
}

std::vector<ConditionalGroup> conditional_groups(const std::vector<ConditionalLine>& lines, uint32_t text_size) {
  std::vector<ConditionalGroup> groups;
  std::vector<size_t> open;
  auto alone = [&](const ConditionalLine& l) { groups.push_back({l.start, l.end, {l.start}, {l.end}, l.end}); };
  for (const ConditionalLine& l : lines) {
    switch (l.role) {
      case ConditionalRole::Open:
        open.push_back(groups.size());
        groups.push_back({l.start, text_size, {l.start}, {l.end}, text_size});
        break;
      case ConditionalRole::Branch:
        if (open.empty()) {
          alone(l);
        } else {
          groups[open.back()].branches.push_back(l.start);
          groups[open.back()].bodies.push_back(l.end);
        }
        break;
      case ConditionalRole::Close:
        if (open.empty()) {
          alone(l);
        } else {
          groups[open.back()].end = l.end;
          groups[open.back()].close = l.start;
          open.pop_back();
        }
        break;
    }
  }
  return groups;
}

std::vector<TextSpan> view_masks(const std::vector<ConditionalGroup>& groups, const std::vector<bool>& blanked,
                                 const std::vector<bool>& one_branch) {
  std::vector<TextSpan> spans;
  for (size_t g = 0; g < groups.size(); ++g) {
    const ConditionalGroup& group = groups[g];
    const bool one = g < one_branch.size() && one_branch[g] && group.has_later_branches();
    if (!one && !(g < blanked.size() && blanked[g])) continue;
    for (size_t b = 0; b < group.branches.size(); ++b) spans.push_back({group.branches[b], group.bodies[b]});
    spans.push_back({group.close, group.end});
    if (!one) continue;
    auto branch_end = [&](size_t b) { return b + 1 < group.branches.size() ? group.branches[b + 1] : group.close; };
    // A branch's length is its text's, its directive line left out.
    auto length = [&](size_t b) { return branch_end(b) > group.bodies[b] ? branch_end(b) - group.bodies[b] : 0u; };
    size_t kept = 0;
    for (size_t b = 1; b < group.branches.size(); ++b) {
      if (length(b) > length(kept)) kept = b;
    }
    for (size_t b = 0; b < group.branches.size(); ++b) {
      if (b != kept) spans.push_back({group.branches[b], branch_end(b)});
    }
  }
  return merged(std::move(spans));
}

std::vector<bool> groups_meeting_errors(TSNode root, std::string_view text,
                                        const std::vector<ConditionalGroup>& groups) {
  return groups_meeting(error_spans(root, true, true), text, groups);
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

ViewAllowance ViewAllowance::left_of_limits(uint64_t work, double cpu_ms) {
  ViewAllowance out;
  const core::ParseLimits limits = core::current_parse_limits().value_or(core::ParseLimits{});
  if (limits.work) out.work = limits.work - std::min(work, limits.work);
  if (limits.cpu_ms) {
    const double left = static_cast<double>(limits.cpu_ms) - cpu_ms;
    out.cpu_ms = left <= 0 ? 0 : static_cast<uint64_t>(left);
  }
  return out;
}

std::optional<core::Root> conditional_view(language::SgLang lang, const core::Root& raw, ViewAllowance allowance) {
  if (!has_conditional_lines(lang)) return std::nullopt;
  const TSNode root = raw.root().raw();
  if (!ts_node_has_error(root)) return std::nullopt;
  const std::string_view text = raw.src();
  if (text.size() > UINT32_MAX) return std::nullopt;
  const Spend spend(allowance);
  const std::vector<ConditionalLine> lines = conditional_lines(lang, text, root);
  if (lines.empty()) return std::nullopt;
  const std::vector<ConditionalGroup> groups = conditional_groups(lines, static_cast<uint32_t>(text.size()));
  // Errors no conditional meets have another cause (a macro the grammar
  // cannot read, a syntax error): no view mends those.
  // The first view blanks the groups error nodes meet, or where none do,
  // those the places of missing tokens meet: a token the grammar supplied
  // next to a line is as often the end of what a branch began (a brace it
  // opens) as the break the line made.
  std::vector<bool> by_lines(groups.size(), false);
  std::vector<bool> met = groups_meeting(error_spans(root, true, false), text, groups, &by_lines);
  if (std::find(met.begin(), met.end(), true) == met.end())
    met = groups_meeting(error_spans(root, true, true), text, groups, &by_lines);
  if (std::find(met.begin(), met.end(), true) == met.end()) return std::nullopt;
  return read_views(lang, text, &raw, groups, std::move(met), std::move(by_lines), spend);
}

std::optional<core::Root> conditional_view_of_text(language::SgLang lang, std::string_view text,
                                                   ViewAllowance allowance) {
  if (!has_conditional_lines(lang) || text.size() > UINT32_MAX) return std::nullopt;
  const Spend spend(allowance);
  const std::vector<ConditionalLine> lines = conditional_lines(lang, text);
  if (lines.empty()) return std::nullopt;
  const std::vector<ConditionalGroup> groups = conditional_groups(lines, static_cast<uint32_t>(text.size()));
  return read_views(lang, text, nullptr, groups, std::vector<bool>(groups.size(), true),
                    std::vector<bool>(groups.size(), false), spend);
}

std::vector<TextSpan> conditional_line_spans(language::SgLang lang, const core::Root& doc) {
  std::vector<TextSpan> out;
  const TSNode root = doc.root().raw();
  if (!has_conditional_lines(lang) || !ts_node_has_error(root) || doc.src().size() > UINT32_MAX) return out;
  for (const ConditionalLine& l : conditional_lines(lang, doc.src(), root)) out.push_back({l.start, l.end});
  return out;
}

}  // namespace pelnar::outline
