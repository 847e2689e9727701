// Conditional compilation lines and the trees they break.
//
// In C, C++, Objective-C and C# a conditional line (`#if`, `#ifdef`,
// `#elif`, `#else`, `#endif`, ...) may stand between any two tokens, but
// the grammars take one only where whole declarations, statements,
// enumerators or attributes stand between it and its `#endif`. Anywhere
// else (a type header whose base list is conditional, an `else if` between
// an `if`'s block and its `else`, an enumerator whose comma is inside the
// conditional, a function header with two versions) error recovery rebuilds
// the text around it: a type is named after the condition, a class loses its
// body, a statement turns into a definition.
//
// When the tree of such a file has errors, the extraction reads it again
// through views of the text: the conditionals the errors meet (an error on
// or next to one of their lines) read as if their lines were blank, every
// branch read, and where that still leaves errors by a conditional with
// later branches, only its longest branch read (two versions of a function
// header, of a base list): the longest, the first of equal ones, so that
// `#if !X #include "old.h" #else <the file> #endif` keeps the file. Every
// other conditional keeps the tree the grammar makes of it, and only one
// whose own lines an error meets (or whose branches are versions of a
// header) is ever read by one branch: one the grammar reads keeps every
// branch's definitions though errors of another cause lie inside it. A view blanks
// bytes in place, so offsets, rows and columns stay the file's, and it is
// parsed from the tree before it, reusing what the blanks do not touch: a
// view costs about what its conditionals do, and a file takes at most
// kMaxViews of them. Where editing the tree before it would cost about
// what a parse of the text does (thousands of changes over a wide node), a
// view is parsed afresh, so a reading costs in proportion to the file.
//
// A view is taken when it parses without an error. One that still has
// errors is taken only when it has fewer than the file's own tree and each
// of them lies within one of the tree's: it mends errors and makes none.
// Else the file keeps its own tree (errors with other causes, such as
// macros the grammar cannot read, are no view's to mend).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/tree_sitter.h"
#include "language/sg_lang.h"

namespace pelnar::outline {

enum class ConditionalRole : uint8_t { Open, Branch, Close };

// One conditional line: the bytes of the directive from its line's start
// through the line's end (its continuation lines and a block comment it
// opens included), newline included.
struct ConditionalLine {
  uint32_t start = 0;
  uint32_t end = 0;
  ConditionalRole role = ConditionalRole::Open;
  friend bool operator==(ConditionalLine, ConditionalLine) = default;
};

// Whether the language has conditional compilation lines the grammar keeps
// as tokens (C, C++, Objective-C, C#).
bool has_conditional_lines(language::SgLang lang);

// The conditional lines of `text`, in order: lines whose first token is a
// conditional directive, each confirmed by the tree's token at that place
// (the directive's own token, or the C family's token for a directive the
// grammar reads as unknown), so that one inside a comment or a string is
// not taken. `root` is the root of `text`'s tree.
std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text, TSNode root);

// The same for a text without a tree, each line confirmed by a scan of the
// text that follows comments, string and character literals and, in the C
// family, continued lines.
std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text);

// One conditional, from its opening line's start to its `#endif` line's
// end (the text's end when unclosed): where each branch's line begins (the
// opening line, then each `#elif` and `#else`) and where its text after
// that line begins, and where the `#endif` line begins (the text's end when
// unclosed). An `#elif`, `#else` or `#endif` that no line opened is a group
// of its own, of that line alone.
struct ConditionalGroup {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<uint32_t> branches;
  std::vector<uint32_t> bodies;
  uint32_t close = 0;
  bool has_later_branches() const { return branches.size() > 1; }
  friend bool operator==(const ConditionalGroup&, const ConditionalGroup&) = default;
};

// The conditionals of the lines, in the order of their first lines.
std::vector<ConditionalGroup> conditional_groups(const std::vector<ConditionalLine>& lines, uint32_t text_size);

// The spans of the text a view reads as blanks (in order, apart): the lines
// of each group `blanked` marks, and of each group with later branches that
// `one_branch` marks, its lines and every branch but its longest (nested
// conditionals with them). Marks are indexed as `groups`; shorter lists
// mark none past their end.
std::vector<core::TextSpan> view_masks(const std::vector<ConditionalGroup>& groups, const std::vector<bool>& blanked,
                                       const std::vector<bool>& one_branch);

// The groups an error of `root` (the innermost error nodes, and the places
// of missing ones) meets: one that overlaps or touches one of the group's
// lines, the blanks around the line counted with it.
std::vector<bool> groups_meeting_errors(TSNode root, std::string_view text,
                                        const std::vector<ConditionalGroup>& groups);

// The error and missing nodes of a tree (subtrees without errors skipped).
uint64_t error_count(TSNode root);

// The most views a file is read through.
inline constexpr int kMaxViews = 4;

// What the views of one file may spend in all, in the work units and CPU
// time of the file's limits (core/parse_limits.h): each view is parsed
// under what is left, and the scans of the text and walks of the trees
// around the views count a unit for each byte or node they pass. When it
// is used up the reading ends with what it has.
struct ViewAllowance {
  std::optional<uint64_t> work;    // none: no limit
  std::optional<uint64_t> cpu_ms;  // none: no limit

  // The calling thread's limits, less `work` units and `cpu_ms` of CPU
  // time already spent on the file.
  static ViewAllowance left_of_limits(uint64_t work, double cpu_ms);
};

// The tree the extraction reads for `raw` (a parse of its whole text): a
// view of the text when `raw` has errors a conditional meets and a view
// mends them (see above); none to keep `raw`. Each view is parsed under
// the thread's limits (the file's) with what is left of `allowance`, in a
// scope of its own: a view that runs out is dropped, never the file.
std::optional<core::Root> conditional_view(language::SgLang lang, const core::Root& raw,
                                           ViewAllowance allowance = ViewAllowance::left_of_limits(0, 0));

// For a text whose own parse was stopped (no tree): the view of the text
// read without all its conditional lines, then with only the longest branch
// of the conditionals its errors meet, when one of them parses without an
// error; else none. The views and the scans around them spend at most
// `allowance`.
std::optional<core::Root> conditional_view_of_text(language::SgLang lang, std::string_view text,
                                                   ViewAllowance allowance = ViewAllowance::left_of_limits(0, 0));

// The spans of the conditional lines of a tree read with errors (a view
// with errors or the file's own tree), for the extraction to leave out a
// definition the tree names after a line's symbol; none for a tree without
// errors.
std::vector<core::TextSpan> conditional_line_spans(language::SgLang lang, const core::Root& doc);

}  // namespace pelnar::outline
