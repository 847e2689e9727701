/*
 * Turns text into lower-cased tokens and hashes those tokens into a fixed-size vector. The
 * classification and lower-casing helpers serve the token loop's path for non-ASCII characters.
 * LexicalEmbedder feeds each part through that loop, adds signed counts to slots chosen by the
 * token's hash, and then normalises the vector. Nothing is kept between calls, so the output
 * depends only on the parts and the size of the output span.
 */
#include "ann/embed.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>

#include <bit>

#include "ann/kernels.h"
#include "util/unicode.h"

namespace pelnar::ann::embed {

namespace detail {

char32_t next_scalar(std::string_view text, size_t& pos) { return util::decode_utf8(text, pos); }

CharClass classify(char32_t c) {
  CharClass k;
  // This branch must agree with the inline ASCII path of for_each_token, or the same character
  // would split differently depending on the route.
  if (c < 0x80) {
    const bool up = c >= 'A' && c <= 'Z', lo = c >= 'a' && c <= 'z', dg = c >= '0' && c <= '9';
    k.word = up || lo || dg;
    k.upper = up;
    k.lower = lo;
    k.numeric = dg;
    return k;
  }
  const UChar32 u = static_cast<UChar32>(c);
  const int8_t cat = u_charType(u);
  k.numeric = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
  // Numeric characters count as word characters even when they are not alphabetic, so a
  // superscript two (U+00B2) stays inside a token.
  k.word = k.numeric || u_hasBinaryProperty(u, UCHAR_ALPHABETIC);
  k.upper = u_hasBinaryProperty(u, UCHAR_UPPERCASE);
  k.lower = u_hasBinaryProperty(u, UCHAR_LOWERCASE);
  return k;
}

namespace {
// Encodes one scalar value by size class: U+03C3 is below 0x800 and gives the bytes 0xCF 0x83.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
}  // namespace

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // One character alone: the mapping applies no context (no final sigma),
  // and the root locale gives the unconditional SpecialCasing entries.
  UChar src[2];
  int32_t src_len = 0;
  // Writes one UTF-16 unit, or a surrogate pair from U+10000 up, so two units are enough.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  // If the full mapping fails or does not fit, the simple one-to-one mapping is used so that the
  // character is still added to the token.
  if (U_FAILURE(status) || n <= 0 || n > 8) {
    put_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // Joins surrogate pairs again and advances i by one or two units, so put_utf8 gets whole code
    // points.
    U16_NEXT(dst, i, n, cp);
    put_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace detail

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // The view points into a buffer the token loop clears and reuses, so each token must be copied.
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Bytes are read as unsigned, so values from 0x80 up are not sign-extended into the hash. The
  // product wraps modulo 2^64, and empty input returns the starting value.
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace pelnar::ann::embed

namespace pelnar::ann {

void LexicalEmbedder::embed(std::span<const std::string_view> parts, std::span<float> out) const {
  counts(parts, out);
  normalize(out);
}

void LexicalEmbedder::counts(std::span<const std::string_view> parts, std::span<float> out) const {
  for (float& x : out) x = 0.0f;
  const uint64_t n = out.size();
  if (n == 0) return;
  for (std::string_view part : parts) {
    embed::for_each_token(part, [&](std::string_view t) {
      const uint64_t h = embed::fnv1a64(t);
      // The slot comes from h % n and the sign from bit 32. With n = 256 the slot uses only the
      // low 8 bits, so the sign does not follow from it.
      out[h % n] += ((h >> 32) & 1) ? -1.0f : 1.0f;
      // A second slot and sign are derived from the same hash, so two tokens that collide in one
      // slot can still differ in the other. If both slots coincide, the two contributions add up
      // or cancel.
      const uint64_t h2 = std::rotl(h * 0x9E3779B97F4A7C15ull, 31);
      out[h2 % n] += ((h2 >> 32) & 1) ? -1.0f : 1.0f;
    });
  }
}

}  // namespace pelnar::ann
