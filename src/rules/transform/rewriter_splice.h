// Splicing the edits of a rewrite into its source text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelnar::rules {

// One replacement found by a rewriter: a byte position in the document, the
// number of bytes it deletes, and the text it inserts.
struct RewriteEdit {
  size_t position = 0;
  size_t deleted_length = 0;
  std::string inserted_text;
};

// The rewrite result from the edits in order. `source` is the source text
// and `source_start` its start byte in the document. Without `join_by` the
// edits are spliced into the source text; with it, only the inserted texts
// are joined by it. An edit that starts before the end of the previous one
// is dropped. An edit reaching outside the source text (a fix range widened
// over a sibling of the source) is clipped to it. The result is valid UTF-8:
// each maximal ill-formed subpart becomes one U+FFFD.
std::string splice_edits(std::string_view source, size_t source_start, std::span<const RewriteEdit> edits,
                         const std::optional<std::string>& join_by);

}  // namespace pelnar::rules
