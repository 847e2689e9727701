/*
 * Recognizes queries made up wholly of quoted phrases joined by AND, and builds the text shown
 * when such a query finds nothing. The parser makes one left-to-right pass over a view of the
 * query, copying out each phrase and giving up at the first departure from the form. The message
 * builder passes the eliminating phrase through the escaper, so control characters in it cannot
 * break the line. The functions share no state.
 */
#include "search/phrases.h"

#include <unicode/uchar.h>

#include "util/unicode.h"
#include "util/utf8.h"

namespace pelnar::search {

namespace {

// The byte length of the White_Space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  // The decoder advances `pos` past the character it reads, so `pos` is that character's byte
  // length.
  if (s.empty()) return 0;
  size_t pos = 0;
  const char32_t c = util::decode_utf8(s, pos);
  return util::is_white_space(c) ? pos : 0;
}

// The plain space is accepted first because its category, U_SPACE_SEPARATOR, is refused below;
// other space separators such as U+00A0 are therefore escaped.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::vector<std::string>> parse_and_phrases(std::string_view query) {
  std::string_view rest = util::trim_white_space(query);
  std::vector<std::string> phrases;
  while (true) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    // The next quote closes the phrase whatever precedes it: a backslash is ordinary text here, so
    // a phrase cannot contain a quote.
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view phrase = util::trim_white_space(rest.substr(1, close - 1));
    if (phrase.empty()) return std::nullopt;
    phrases.emplace_back(phrase);
    rest.remove_prefix(close + 1);
    if (rest.empty()) {
      if (phrases.size() < 2) return std::nullopt;
      return phrases;
    }
    if (leading_space(rest) == 0) return std::nullopt;
    rest.remove_prefix(util::white_space_prefix(rest));
    if (!rest.starts_with("AND")) return std::nullopt;
    rest.remove_prefix(3);
    // White space is required after the word too, so "ANDROID" is not read as AND followed by more
    // text.
    if (leading_space(rest) == 0) return std::nullopt;
    rest.remove_prefix(util::white_space_prefix(rest));
  }
}

std::string quoted_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = util::decode_utf8(text, pos);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c == 0xFFFD) {
      utf8::append(out, c);  // a malformed byte reads as the replacement character
      continue;
    }
    if (printable(c)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned d = (static_cast<uint32_t>(c) >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    out += "}";
  }
  out += "\"";
  return out;
}

std::string no_results_line(size_t eliminated, const std::vector<std::string>& phrases,
                            const std::vector<uint64_t>& pools, uint64_t depth) {
  std::string out = "(no results: phrase " + std::to_string(eliminated + 1) + "/" +
                    std::to_string(phrases.size()) + " ";
  // An index past the last phrase prints an empty quoted string instead of reading out of bounds.
  out += eliminated < phrases.size() ? quoted_escaped(phrases[eliminated]) : quoted_escaped("");
  out += " eliminated all candidates; per-phrase pools: ";
  for (size_t i = 0; i < pools.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(pools[i]);
  }
  out += " at depth " + std::to_string(depth) + ")\n";
  return out;
}

}  // namespace pelnar::search
