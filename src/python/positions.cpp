/*
 * Converts between byte offsets and character positions. Each table is built in one pass over the
 * text and then only searched: text_pos takes the line from LineIndex, maps both the offset and
 * the line's start through PositionTable, and subtracts to get the column. Both tables must come
 * from the same text.
 */
#include "python/positions.h"

#include <algorithm>
#include <cstring>

namespace pelnar::py {

PositionTable PositionTable::build(std::string_view text) {
  PositionTable t;
  uint64_t chars = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      ++chars;
      continue;
    }
    // The lead byte alone gives the length, so continuation bytes are skipped without being
    // checked.
    uint8_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    t.entries_.push_back({chars, i, len});
    i += len;
    ++chars;
  }
  t.entries_.shrink_to_fit();
  return t;
}

uint64_t PositionTable::byte_to_char(uint64_t byte) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), byte,
                             [](const Entry& e, uint64_t b) { return e.byte_offset < b; });
  if (it != entries_.end() && it->byte_offset == byte) return it->char_index;
  if (it == entries_.begin()) return byte;
  const Entry& e = *(it - 1);
  // Everything after the nearest earlier entry is ASCII, one byte per character. In "aéb" the
  // entry is {1, 1, 2}, so byte 3 gives 1 + 1 + (3 - 3) = 2. The offset must not fall inside a
  // character.
  return e.char_index + 1 + (byte - (e.byte_offset + e.utf8_len));
}

uint64_t PositionTable::char_to_byte(uint64_t ch) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), ch,
                             [](const Entry& e, uint64_t c) { return e.char_index < c; });
  if (it != entries_.end() && it->char_index == ch) return it->byte_offset;
  if (it == entries_.begin()) return ch;
  const Entry& e = *(it - 1);
  return e.byte_offset + e.utf8_len + (ch - (e.char_index + 1));
}

LineIndex LineIndex::build(std::string_view text) {
  LineIndex li;
  li.starts_.push_back(0);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (hit == nullptr) break;
    p = static_cast<const char*>(hit) + 1;
    li.starts_.push_back(static_cast<uint64_t>(p - text.data()));
  }
  li.starts_.shrink_to_fit();
  return li;
}

size_t LineIndex::line_of(uint64_t byte) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), byte);
  return static_cast<size_t>(it - starts_.begin()) - 1;
}

TextPos text_pos(const PositionTable& table, const LineIndex& lines, uint64_t byte) {
  const size_t line = lines.line_of(byte);
  const uint64_t index = table.byte_to_char(byte);
  const uint64_t column = index - table.byte_to_char(lines.line_start(line));
  return {line, column, index};
}

std::string pos_text(const TextPos& p) {
  std::string s;
  s.push_back('(');
  s.append(std::to_string(p.line));
  s.push_back(',');
  s.append(std::to_string(p.column));
  s.push_back(')');
  return s;
}

std::string range_text(const TextPos& start, const TextPos& end) {
  return pos_text(start) + "-" + pos_text(end);
}

}  // namespace pelnar::py
