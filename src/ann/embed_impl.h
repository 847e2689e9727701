// The token loop of embed::tokenize, shared with the embedders that hash
// tokens as they are produced.
#pragma once

#include <string>
#include <string_view>

namespace pelnar::ann::embed {

namespace detail {
// Character classes of one scalar value.
struct CharClass {
  bool word = false;
  bool upper = false;
  bool lower = false;
  bool numeric = false;
};
CharClass classify(char32_t c);
// Appends the full lower-case mapping of c as UTF-8.
void append_lower(std::string& out, char32_t c);
char32_t next_scalar(std::string_view text, size_t& pos);
}  // namespace detail

template <class Sink>
void for_each_token(std::string_view text, Sink&& sink) {
  std::string token;
  bool flag = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // ASCII, the common case, inline: the same classes and lower case
      // as below.
      ++pos;
      const bool up = b >= 'A' && b <= 'Z', lo = b >= 'a' && b <= 'z', dg = b >= '0' && b <= '9';
      if (up || lo || dg) {
        if (up && flag && !token.empty()) {
          sink(std::string_view(token));
          token.clear();
        }
        token.push_back(static_cast<char>(up ? b + 32 : b));
        flag = lo || dg;
      } else {
        if (!token.empty()) {
          sink(std::string_view(token));
          token.clear();
        }
        flag = false;
      }
      continue;
    }
    const char32_t c = detail::next_scalar(text, pos);
    const detail::CharClass k = detail::classify(c);
    if (k.word) {
      if (k.upper && flag && !token.empty()) {
        sink(std::string_view(token));
        token.clear();
      }
      detail::append_lower(token, c);
      flag = k.lower || k.numeric;
    } else {
      if (!token.empty()) {
        sink(std::string_view(token));
        token.clear();
      }
      flag = false;
    }
  }
  if (!token.empty()) sink(std::string_view(token));
}

}  // namespace pelnar::ann::embed
