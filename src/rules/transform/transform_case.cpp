/*
 * Changes the letter case of text, either as a whole or word by word. For the word cases,
 * apply_case has a WordSplitter decode the text and feed each character to a Delimiter, a small
 * state machine that tracks byte offsets and reports a range when a word ends. The words are views
 * into the text, and their mapped forms are appended to one output string. Ill-formed UTF-8 is
 * repaired before splitting, so that the offsets refer to the repaired text.
 */
#include "rules/transform/transform_case.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

// CaseChange stands for no character; Delimiter::from handles it before calling this.
char separator_char(Separator s) {
  switch (s) {
    case Separator::Dash: return '-';
    case Separator::Dot: return '.';
    case Separator::Slash: return '/';
    case Separator::Space: return ' ';
    case Separator::Underscore: return '_';
    case Separator::CaseChange: break;
  }
  return 0;
}

// `text`, or its repair in `storage` when it is not well-formed UTF-8.
std::string_view valid_view(std::string_view text, std::string& storage) {
  // The result points into `text` or `storage`, so both must outlive it.
  if (utf8::valid(text)) return text;
  storage = utf8::to_valid(text);
  return storage;
}

enum class Mapping { Lower, Upper };

// Maps text with ICU's root-locale full case mappings; ill-formed UTF-8 is
// read as U+FFFD first.
void map_case(Mapping m, std::string_view input, std::string& out) {
  if (input.empty()) return;
  std::string repaired;
  std::string_view text = valid_view(input, repaired);
  // Output goes after what `out` already holds, so callers can build a result word by word.
  // `input` must not point into `out`, because resizing may move the buffer.
  size_t base = out.size();
  // Upper-casing grows a character by at most three times its length.
  size_t cap = text.size() * 3 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + cap);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n;
    if (m == Mapping::Lower) {
      n = icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<int32_t>(text.size()),
                                    out.data() + base, static_cast<int32_t>(cap), nullptr, status);
    } else {
      n = icu::CaseMap::utf8ToUpper("", 0, text.data(), static_cast<int32_t>(text.size()),
                                    out.data() + base, static_cast<int32_t>(cap), nullptr, status);
    }
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt uses exactly that size.
      cap = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(status)) {
      // Not reachable for valid input below INT32_MAX bytes; keep the text.
      out.resize(base);
      out.append(text);
      return;
    }
    out.resize(base + static_cast<size_t>(n));
    return;
  }
}

// Only the first character is mapped and the rest is kept as it is: "fooBAR" becomes "FooBAR". One
// character may become several, as "ß" becomes "SS".
void append_capitalized(std::string_view input, std::string& out) {
  if (input.empty()) return;
  std::string repaired;
  std::string_view text = valid_view(input, repaired);
  size_t pos = 0;
  // Called only to move `pos` past the first character, however many bytes it takes.
  utf8::decode_next(text, pos);
  map_case(Mapping::Upper, text.substr(0, pos), out);
  out.append(text.substr(pos));
}

}  // namespace

std::optional<StringCase> string_case_from_name(std::string_view name) {
  // The index is cast to the enumerator, so the names must stay in the order of the enum. The same
  // holds for the separators below.
  for (size_t i = 0; i < kStringCaseNames.size(); ++i)
    if (kStringCaseNames[i] == name) return static_cast<StringCase>(i);
  return std::nullopt;
}

std::optional<Separator> separator_from_name(std::string_view name) {
  for (size_t i = 0; i < kSeparatorNames.size(); ++i)
    if (kSeparatorNames[i] == name) return static_cast<Separator>(i);
  return std::nullopt;
}

Delimiter Delimiter::from(std::span<const Separator> separators) {
  Delimiter d;
  // Case changes split words only if CaseChange is listed. An empty list therefore splits nowhere
  // and leaves the text as one word.
  d.state_ = CaseState::Off;
  for (Separator s : separators) {
    if (s == Separator::CaseChange) {
      d.state_ = CaseState::Lower;
      continue;
    }
    char c = separator_char(s);
    bool seen = false;
    // Dropping repeats keeps the count at five at most, however long the list is.
    for (uint8_t i = 0; i < d.n_chars_; ++i) seen = seen || d.chars_[i] == c;
    if (!seen) d.chars_[d.n_chars_++] = c;
  }
  return d;
}

Delimiter Delimiter::default_delimiter() {
  static constexpr std::array<Separator, 6> kAll = {
      Separator::Dash, Separator::Dot, Separator::Slash,
      Separator::Space, Separator::Underscore, Separator::CaseChange};
  return from(kAll);
}

bool Delimiter::is_delimiter(char32_t ch) const {
  for (uint8_t i = 0; i < n_chars_; ++i)
    if (static_cast<char32_t>(static_cast<unsigned char>(chars_[i])) == ch) return true;
  return false;
}

// The word in progress spans left_ to right_, and right_ is also the offset of `ch` on entry. The
// returned range may be empty, as after a doubled delimiter, and the caller must skip it.
std::optional<WordRange> Delimiter::delimit(char32_t ch, size_t len) {
  if (is_delimiter(ch)) {
    WordRange word{left_, right_};
    // One byte is enough, since the separator characters are all ASCII.
    right_ += 1;
    left_ = right_;
    if (state_ != CaseState::Off) state_ = CaseState::Lower;
    return word;
  }
  // A capital after a lower-case letter starts a new word: in "fooBar", `B` at offset 3 returns 0
  // to 3 and the next word starts at 3.
  if (state_ == CaseState::Lower && is_upper(ch)) {
    WordRange word{left_, right_};
    left_ = right_;
    right_ += len;
    state_ = CaseState::Single;
    return word;
  }
  // The last character of a run belongs to the word that follows. In "XMLHttp", `t` arrives with
  // right_ at 4 and run_len_ at 1, so 0 to 3 ("XML") is returned and "Http" goes on from 3.
  if (state_ == CaseState::Run && is_lower(ch)) {
    WordRange word{left_, right_ - run_len_};
    left_ = right_ - run_len_;
    right_ += len;
    state_ = CaseState::Lower;
    return word;
  }
  right_ += len;
  switch (state_) {
    case CaseState::Off:
      break;
    case CaseState::Lower:
      state_ = is_lower(ch) ? CaseState::Lower : CaseState::Single;
      break;
    case CaseState::Single:
    case CaseState::Run:
      // Anything not lower-case extends a run, digits included, so "a12b" splits into "a1" and
      // "2b". run_len_ holds the byte length of the latest such character.
      if (is_lower(ch)) {
        state_ = CaseState::Lower;
      } else {
        state_ = CaseState::Run;
        run_len_ = len;
      }
      break;
  }
  return std::nullopt;
}

std::optional<std::string_view> WordSplitter::next() {
  while (!done_) {
    if (pos_ >= text_.size()) {
      // Set before returning, so the last word is handed out once. After a trailing delimiter
      // left_ equals right_ and nothing is left.
      done_ = true;
      if (d_.left() < d_.right()) return text_.substr(d_.left(), d_.right() - d_.left());
      return std::nullopt;
    }
    size_t start = pos_;
    char32_t ch = utf8::decode_next_lossy(text_, pos_);
    // Passes the bytes actually consumed, which keeps the offsets in step with text_ for
    // multi-byte characters, and drops empty ranges.
    if (auto w = d_.delimit(ch, pos_ - start); w && w->end > w->start)
      return text_.substr(w->start, w->end - w->start);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_words(std::string_view text, const Delimiter& delimiter) {
  // Views into `text`, valid only as long as it is.
  std::vector<std::string_view> out;
  WordSplitter s(text, delimiter);
  while (auto w = s.next()) out.push_back(*w);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  map_case(Mapping::Lower, text, out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  map_case(Mapping::Upper, text, out);
  return out;
}

std::string capitalize(std::string_view text) {
  std::string out;
  append_capitalized(text, out);
  return out;
}

std::string join_words(std::span<const std::string_view> words, char sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(sep);
    map_case(Mapping::Lower, words[i], out);
  }
  return out;
}

std::string apply_case(StringCase to_case, std::string_view input,
                       const std::optional<std::vector<Separator>>& separators) {
  // Declared at this level because `text`, and later the words, may point into it.
  std::string repaired;
  std::string_view text = input;
  if (!utf8::valid(input)) {
    repaired = utf8::to_valid(input);
    text = repaired;
  }
  switch (to_case) {
    case StringCase::LowerCase: return to_lower(text);
    case StringCase::UpperCase: return to_upper(text);
    case StringCase::Capitalize: return capitalize(text);
    default: break;
  }
  // No separators given means all six, whereas a given but empty list means no splitting.
  Delimiter d = separators ? Delimiter::from(*separators) : Delimiter::default_delimiter();
  std::string out;
  WordSplitter words(text, d);
  switch (to_case) {
    case StringCase::CamelCase: {
      bool first = true;
      while (auto w = words.next()) {
        // The first word is lower-cased whole, while later ones change only in their first letter:
        // "XMLHttpReq" gives "xmlHttpReq", but "foo_BAR" gives "fooBAR".
        if (first) map_case(Mapping::Lower, *w, out);
        else append_capitalized(*w, out);
        first = false;
      }
      break;
    }
    case StringCase::PascalCase:
      while (auto w = words.next()) append_capitalized(*w, out);
      break;
    case StringCase::SnakeCase:
    case StringCase::KebabCase: {
      char sep = to_case == StringCase::SnakeCase ? '_' : '-';
      bool first = true;
      while (auto w = words.next()) {
        // Written before every word but the first, so none leads or trails: "fooBar-baz" becomes
        // "foo_bar_baz" in snake case.
        if (!first) out.push_back(sep);
        map_case(Mapping::Lower, *w, out);
        first = false;
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace pelnar::rules
