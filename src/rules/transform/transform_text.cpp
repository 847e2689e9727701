/*
 * Slices text by character position and replaces regex matches with an expanded template. Both
 * entry points repair ill-formed UTF-8 first, so every offset after that refers to the repaired
 * text, not the caller's bytes. For each match, `replace_all` copies the text before it and passes
 * the capture spans to `expand`, which copies the literal parts of the template and hands each
 * reference to `append_group`. All three append to one output string.
 */
#include "rules/transform/transform_text.h"

#include <map>
#include <vector>

#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {

std::string substring_chars(std::string_view input, std::optional<int32_t> start_opt,
                            std::optional<int32_t> end_opt) {
  // Declared outside the branch because `text` may view it until the return.
  std::string repaired;
  std::string_view text = input;
  if (!utf8::valid(input)) {
    repaired = utf8::to_valid(input);
    text = repaired;
  }
  const int64_t n = static_cast<int64_t>(utf8::count_chars(text));
  // With n = 5, -2 becomes 3, -9 becomes 0 and 7 becomes 5.
  auto clamp = [n](int64_t p) -> int64_t {
    if (p >= n) return n;
    if (p < 0) return n + p > 0 ? n + p : 0;
    return p;
  };
  int64_t start = clamp(start_opt.value_or(0));
  int64_t end = clamp(end_opt ? *end_opt : n);
  // The loop below never reaches index n, so without this test a start of n would leave
  // `begin_byte` at 0 and return the whole text. Crossed positions give an empty string; they are
  // not swapped.
  if (start == n || end < start) return {};
  // Byte offsets of the two character positions.
  size_t pos = 0, begin_byte = 0, end_byte = text.size();
  int64_t index = 0;
  // An `end` of n is never met here either, and `end_byte` then keeps its initial value, the
  // text's size.
  while (pos < text.size()) {
    if (index == start) begin_byte = pos;
    if (index == end) {
      end_byte = pos;
      break;
    }
    utf8::decode_next(text, pos);
    ++index;
  }
  return std::string(text.substr(begin_byte, end_byte - begin_byte));
}

namespace {

bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the text of group `ref` (a number or a name) of the current match.
using Groups = std::vector<std::optional<core::RegexSpan>>;

// Only an all-digit reference is a number; "1a" and the empty reference of "${}" are looked up as
// names.
void append_group(std::string_view ref, const core::Regex& re, std::string_view text, const Groups& groups,
                  std::string& out) {
  int index = -1;
  bool all_digits = !ref.empty();
  for (char c : ref) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    // Nine digits always fit an int, while `std::stoi` could throw on more.
    if (ref.size() > 9) return;  // beyond any group count
    index = std::stoi(std::string(ref));
  } else {
    std::optional<size_t> named = re.group_index(ref);
    if (!named) return;
    index = static_cast<int>(*named);
  }
  if (index < 0 || static_cast<size_t>(index) >= groups.size()) return;
  const std::optional<core::RegexSpan>& g = groups[static_cast<size_t>(index)];
  if (!g) return;  // did not take part
  out.append(text.substr(g->start, g->end - g->start));
}

void expand(std::string_view by, const core::Regex& re, std::string_view text, const Groups& groups,
            std::string& out) {
  size_t i = 0;
  while (i < by.size()) {
    size_t dollar = by.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(by.substr(i));
      return;
    }
    out.append(by.substr(i, dollar - i));
    size_t j = dollar + 1;
    if (j < by.size() && by[j] == '$') {
      out.push_back('$');
      i = j + 1;
      continue;
    }
    if (j < by.size() && by[j] == '{') {
      size_t close = by.find('}', j + 1);
      if (close == std::string_view::npos) {
        // With no closing brace only the "$" is emitted and scanning resumes at the "{", so in
        // "${a $1" the "$1" is still expanded.
        out.push_back('$');
        i = j;
        continue;
      }
      append_group(by.substr(j + 1, close - j - 1), re, text, groups, out);
      i = close + 1;
      continue;
    }
    // "$1a" therefore asks for a group named "1a"; "${1}a" is group 1 followed by an "a".
    size_t k = j;
    while (k < by.size() && is_ref_char(by[k])) ++k;
    if (k == j) {
      out.push_back('$');
      i = j;
      continue;
    }
    append_group(by.substr(j, k - j), re, text, groups, out);
    i = k;
  }
}

}  // namespace

std::string replace_all(const core::Regex& re, std::string_view by, std::string_view text) {
  if (!utf8::valid(text)) return replace_all(re, by, utf8::to_valid(text));
  Groups groups;
  std::string out;
  size_t copied = 0;     // text before this offset is already in `out`
  size_t search = 0;     // where the next search starts
  std::optional<size_t> last_end;
  while (search <= text.size()) {
    if (!re.find_at(text, search, groups)) break;
    const size_t ms = groups[0]->start;
    const size_t me = groups[0]->end;
    // Replacing `a*` by "X" in "ab" gives "XbX": the match 0-1 is replaced, the empty one at 1 is
    // skipped here, and the empty one at 2 is replaced.
    if (ms == me && last_end && *last_end == me) {
      // An empty match where the previous one ended: step one character on.
      if (search >= text.size()) break;
      size_t len = utf8::valid_sequence_length(text, search);
      search += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(copied, ms - copied));
    expand(by, re, text, groups, out);
    copied = me;
    last_end = me;
    search = me;
    // `copied` stays at the match, so the character stepped over still reaches the output with the
    // next append.
    if (ms == me) {
      if (search >= text.size()) break;
      size_t len = utf8::valid_sequence_length(text, search);
      search += len == 0 ? 1 : len;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace pelnar::rules
