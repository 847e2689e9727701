// Kotlin classes whose primary constructor starts on a line of its own.
//
// Kotlin lets a class header and its primary constructor stand on separate
// lines, with annotations and modifiers of the constructor between them:
//
//   public value class UIntArray
//   @PublishedApi
//   internal constructor(private val storage: IntArray) : Collection<UInt> {
//
// The Kotlin grammar ends a statement at that line break, so it reads
// `constructor(...) { ... }` as a call with a trailing lambda: the class
// ends at its header and its members become free functions, and with
// annotations above the class the error recovery takes in every
// declaration down to the end of the file.
//
// When the tree of a Kotlin file has errors, the extraction reads it again
// through a view of the text that blanks, for each such class, what stands
// between the header and the constructor's parameter list (the
// constructor's annotations, its modifiers and the `constructor` keyword):
// the list then opens the line, where the grammar takes it for the
// header's own. A view blanks bytes in place, so offsets, rows and columns
// stay the file's; the blanked tokens are not in the view's tree (a
// constructor's modifiers are not read there). The view is taken when it
// has fewer error bytes than the file's own tree and each of its errors
// lies within one of the tree's.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/tree_sitter.h"
#include "language/sg_lang.h"

namespace pelnar::outline {

// The spans a view blanks in `text` (Kotlin, whose tree has its root
// `root`): for each class header followed, on a later line, by the
// annotations, modifiers and keyword of its primary constructor, the bytes
// from the first of them through the keyword. Only a `constructor` the
// tree did not read as a constructor's keyword is taken.
std::vector<core::TextSpan> split_constructor_spans(std::string_view text, TSNode root);

// A view of `raw` (a Kotlin file) that mends the classes whose primary
// constructor starts on a line of its own, or none when there are none, the
// view's parse was stopped, or it mends nothing.
std::optional<core::Root> constructor_view(language::SgLang lang, const core::Root& raw);

}  // namespace pelnar::outline
