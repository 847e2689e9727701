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
// still has errors, also without the later branches (`#elif` and `#else` up
// to their `#endif`) of the conditionals its errors meet: there only the
// first branch is read, as if its condition held (two versions of a
// function header, of a base list). It keeps the tree with the fewest
// errors, the file's own on a tie. Byte offsets stay the file's, so texts,
// spans and lines are those of the source.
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
// end (the text's end when unclosed), and where its first later branch
// (`#elif`, `#else`) begins, if it has one.
struct ConditionalGroup {
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<uint32_t> later = std::nullopt;
  friend bool operator==(const ConditionalGroup&, const ConditionalGroup&) = default;
};

// The conditionals the lines open, in the order of their opening lines; an
// `#elif`, `#else` or `#endif` that no line opened belongs to none.
std::vector<ConditionalGroup> conditional_groups(const std::vector<ConditionalLine>& lines, uint32_t text_size);

// The ranges of `text` a view reads: everything but the lines, and but the
// later branches of each group `first_branch` marks (indexed as `groups`;
// shorter or empty marks none). Empty when nothing is left to read.
std::vector<TSRange> view_ranges(std::string_view text, const std::vector<ConditionalLine>& lines,
                                 const std::vector<ConditionalGroup>& groups, const std::vector<bool>& first_branch);

// The groups with later branches that an error of `root` (an error node's
// span, a missing node's place) meets.
std::vector<bool> groups_meeting_errors(TSNode root, const std::vector<ConditionalGroup>& groups);

// The error and missing nodes of a tree (subtrees without errors skipped).
uint64_t error_count(TSNode root);

// The tree the extraction reads for `raw` (a parse of its whole text): a
// view of the text without its conditional lines when `raw` has errors, the
// language has such lines and a view has fewer errors; none to keep `raw`.
// The views' parses together take at most the work the thread's limits
// leave after `raw`'s parse, each under a scope of its own: a view that
// runs out is dropped, never the file.
std::optional<core::Root> conditional_view(language::SgLang lang, const core::Root& raw);

}  // namespace pelnar::outline
