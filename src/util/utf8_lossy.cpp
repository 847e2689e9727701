/*
 * Walks byte text one sequence at a time, where a shared scanner measures each sequence and says
 * whether it is well formed. Repair, escaping, length queries and lossy decoding all act on that
 * answer, so they agree on where a bad stretch ends. The plain decoder and the character counter
 * skip the scanner and rely on valid input.
 */
#include "util/utf8_lossy.h"

#include <cstdint>

namespace pelnar::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expected sequence length for a lead byte and the allowed range of the
// second byte; len 0 for a byte that starts no sequence.
struct Lead {
  uint8_t len;
  uint8_t lo;
  uint8_t hi;
};

// The length includes the lead byte itself. Continuation bytes, C0, C1 and everything from F5 up
// fall through to length 0.
Lead lead_of(uint8_t c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c >= 0xE1 && c <= 0xEC) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xEE && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Scans the sequence at `pos`: returns its length when well formed (valid =
// true), otherwise the length of the maximal subpart to replace (>= 1).
size_t scan(std::string_view s, size_t pos, bool& valid) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  size_t avail = s.size() - pos;
  Lead l = lead_of(p[0]);
  if (l.len == 0) {
    valid = false;
    return 1;
  }
  if (l.len == 1) {
    valid = true;
    return 1;
  }
  size_t i = 1;
  for (; i < l.len; ++i) {
    if (i >= avail) break;
    uint8_t lo = i == 1 ? l.lo : 0x80;
    uint8_t hi = i == 1 ? l.hi : 0xBF;
    if (p[i] < lo || p[i] > hi) break;
  }
  // The byte that broke the sequence is not counted, so the caller scans it afresh: E2 82 41 gives
  // 2 and invalid, and 41 survives as a letter.
  valid = i == l.len;
  return i;
}

}  // namespace

void append_valid(std::string& out, std::string_view bytes) {
  size_t i = 0;
  size_t run = 0;  // start of the pending run of valid bytes
  while (i < bytes.size()) {
    bool ok = false;
    size_t n = scan(bytes, i, ok);
    if (ok) {
      i += n;
      continue;
    }
    // Valid bytes are copied in one piece only when a bad stretch or the end interrupts them.
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += n;
    run = i;
  }
  out.append(bytes.substr(run));
}

std::string to_valid(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a lone bad byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  append_valid(out, bytes);
  return out;
}

std::string escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  size_t i = 0;
  while (i < bytes.size()) {
    bool ok = false;
    const size_t n = scan(bytes, i, ok);
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!ok) {
      for (size_t k = 0; k < n; ++k) hex(static_cast<unsigned char>(bytes[i + k]));
    } else if (c == '\\') {
      // Doubling keeps the output unambiguous: a raw FF byte prints as \xff, while those four
      // characters in the input print as \\xff.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t valid_sequence_length(std::string_view text, size_t pos) {
  // Keeps the scanner from reading past the end.
  if (pos >= text.size()) return 0;
  bool ok = false;
  size_t n = scan(text, pos, ok);
  return ok ? n : 0;
}

// The lead byte alone picks the length, and the following bytes are masked unchecked: E2 82 AC
// gives 2, 2 and 2C, joined as 20AC.
char32_t decode_next(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + pos;
  uint8_t c = p[0];
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    pos += 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    pos += 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  pos += 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

char32_t decode_next_lossy(std::string_view text, size_t& pos) {
  bool ok = false;
  size_t n = scan(text, pos, ok);
  if (!ok) {
    pos += n;
    return 0xFFFD;
  }
  // `pos` has not moved yet, and the scan has just established what decode_next requires.
  return decode_next(text, pos);
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace pelnar::utf8
