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
// When the tree of such a file has errors, the extraction parses it again
// reading the text around the conditional lines only: first without the
// lines themselves (every branch read, as if all were taken), and, when that
// still has errors, reading one branch of each conditional its errors meet
// (two versions of a function header, of a base list): the longest, the
// first of equal ones, so that `#if !X #include "old.h" #else <the file>
// #endif` keeps the file. A view is taken only when some error of
// the file's tree meets a conditional and the view parses without any
// error; else the file keeps its own tree (errors with other causes, such as
// macros the grammar cannot read, are no view's to mend). Byte offsets stay
// the file's, so texts, spans and lines are those of the source.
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
// (so one inside a comment or a string is not taken). `root` is the root of
// `text`'s tree.
std::vector<ConditionalLine> conditional_lines(language::SgLang lang, std::string_view text, TSNode root);

// One conditional, from its opening line's start to its `#endif` line's
// end (the text's end when unclosed): where each branch's line begins (the
// opening line, then each `#elif` and `#else`) and where its text after
// that line begins, and where the `#endif` line begins (the text's end when
// unclosed).
struct ConditionalGroup {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<uint32_t> branches;
  std::vector<uint32_t> bodies;
  uint32_t close = 0;
  bool has_later_branches() const { return branches.size() > 1; }
  friend bool operator==(const ConditionalGroup&, const ConditionalGroup&) = default;
};

// The conditionals the lines open, in the order of their opening lines; an
// `#elif`, `#else` or `#endif` that no line opened belongs to none.
std::vector<ConditionalGroup> conditional_groups(const std::vector<ConditionalLine>& lines, uint32_t text_size);

// The ranges of `text` a view reads: everything but the lines, and of each
// group `one_branch` marks (indexed as `groups`; shorter or empty marks
// none) only its longest branch. Empty when nothing is left to read.
std::vector<TSRange> view_ranges(std::string_view text, const std::vector<ConditionalLine>& lines,
                                 const std::vector<ConditionalGroup>& groups, const std::vector<bool>& one_branch);

// The groups (with `with_later_branches_only`, those with later branches)
// that an error of `root` (an error node's span, a missing node's place)
// meets.
std::vector<bool> groups_meeting_errors(TSNode root, const std::vector<ConditionalGroup>& groups,
                                        bool with_later_branches_only);

// The error and missing nodes of a tree (subtrees without errors skipped).
uint64_t error_count(TSNode root);

// The tree the extraction reads for `raw` (a parse of its whole text): a
// view of the text without its conditional lines when `raw` has errors one
// of them meets and the view has none; none to keep `raw`.
// The views' parses together take at most the work the thread's limits
// leave after `raw`'s parse, each under a scope of its own: a view that
// runs out is dropped, never the file.
std::optional<core::Root> conditional_view(language::SgLang lang, const core::Root& raw);

}  // namespace pelnar::outline
