// Character positions of a source text. Python callers count characters
// (code points); the parser and the matchers count UTF-8 bytes. A
// PositionTable records only the characters above U+007F, so an ASCII text
// costs nothing, and both conversions are binary searches over it. A
// LineIndex holds the byte offset of every line start, so that a column is
// found without scanning the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::py {

class PositionTable {
 public:
  struct Entry {
    uint64_t char_index;  // characters before this one
    uint64_t byte_offset;  // offset of its first byte
    uint8_t utf8_len;     // 2, 3 or 4
  };

  // One pass over well-formed UTF-8 text.
  static PositionTable build(std::string_view text);

  // Neither conversion checks bounds: offsets past the end of the text map
  // to offsets past the end.
  uint64_t byte_to_char(uint64_t byte) const;
  uint64_t char_to_byte(uint64_t ch) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Line and column of a byte offset; lines end at line feeds only.
struct TextPos {
  uint64_t line;
  uint64_t column;  // in characters from the line start
  uint64_t index;   // in characters from the start of the text
};

class LineIndex {
 public:
  static LineIndex build(std::string_view text);

  // The line holding `byte` (the count of line feeds before it).
  size_t line_of(uint64_t byte) const;
  uint64_t line_start(size_t line) const { return starts_[line]; }

 private:
  std::vector<uint64_t> starts_;  // 0, then one past every line feed
};

TextPos text_pos(const PositionTable& table, const LineIndex& lines, uint64_t byte);

// "(line,column)": the text form of a position.
std::string pos_text(const TextPos& p);

// "(line,column)-(line,column)": the text form of a range.
std::string range_text(const TextPos& start, const TextPos& end);

}  // namespace pelnar::py
