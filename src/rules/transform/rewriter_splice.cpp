/*
 * Turns edits given in document byte positions into the rewritten text. clip shifts each edit to
 * offsets within the source, and splice_edits then either copies the text between edits or joins
 * only the inserted texts. Edits are taken in the order given, without sorting.
 */
#include "rules/transform/rewriter_splice.h"

#include <algorithm>

#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

// The edit's range relative to the source text, clipped to it; false when
// nothing of it lies inside.
bool clip(const RewriteEdit& e, std::string_view source, size_t source_start, size_t& start, size_t& end) {
  const size_t src_end = source_start + source.size();
  size_t s = std::max(e.position, source_start);
  // Saturating end: a huge deleted length cannot wrap around.
  size_t raw_end = e.deleted_length > SIZE_MAX - e.position ? SIZE_MAX : e.position + e.deleted_length;
  size_t t = std::min(raw_end, src_end);
  // An insertion right at the end is kept: for a source at 10 to 20, position 20 with length 0
  // gives start and end 10.
  if (s > src_end || t < source_start || s > t) return false;
  start = s - source_start;
  end = t - source_start;
  return true;
}

}  // namespace

std::string splice_edits(std::string_view source, size_t source_start, std::span<const RewriteEdit> edits,
                         const std::optional<std::string>& join_by) {
  std::string bytes;
  if (!join_by) {
    size_t cursor = 0;
    for (const RewriteEdit& e : edits) {
      size_t start = 0, end = 0;
      if (!clip(e, source, source_start, start, end)) continue;
      // An edit starting exactly at the cursor is kept. After one over 0 to 3, a nested one at 1
      // is dropped.
      if (start < cursor) continue;
      bytes.append(source.substr(cursor, start - cursor));
      bytes.append(e.inserted_text);
      cursor = end;
    }
    // Copies the tail, or the whole source when no edit was kept.
    bytes.append(source.substr(cursor));
  } else {
    bool first = true;
    size_t last_end = 0;
    for (const RewriteEdit& e : edits) {
      size_t start = 0, end = 0;
      if (!clip(e, source, source_start, start, end)) continue;
      if (!first) {
        if (start < last_end) continue;
        bytes.append(*join_by);
      }
      bytes.append(e.inserted_text);
      last_end = end;
      first = false;
    }
  }
  return utf8::to_valid(bytes);
}

}  // namespace pelnar::rules
