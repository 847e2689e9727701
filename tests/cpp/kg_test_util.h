// Outline-shaped records for feeding the graph writer in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kg/nodes_toc.h"
#include "outline/symbol_type.h"

namespace pelnar::kg::test {

// Files of the given row counts laid out one after another, keys 1, 2, ...,
// in buckets of `per_bucket` files.
inline NodeIdMap layout(const std::vector<uint32_t>& counts, size_t per_bucket = 1000) {
  std::vector<FileRow> files;
  // The bounds start with 0 and end with the row total, one entry more than there are buckets:
  // counts {2, 3} with per_bucket 1 give {0, 2, 5}.
  std::vector<uint64_t> bases = {0};
  uint64_t row = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    // per_bucket is a divisor from the second file on, so it must not be 0.
    if (i > 0 && i % per_bucket == 0) bases.push_back(row);
    files.push_back({i + 1, row, counts[i]});
    row += counts[i];
  }
  bases.push_back(row);
  return NodeIdMap::from_parts(bases, files);
}

struct Entry {
  std::string name;
  std::string signature;
  outline::SymbolType symbol_type = outline::SymbolType::Function;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
};

struct Member {
  Entry entry;
  bool is_public = false;
};

struct Item {
  std::vector<Member> members;
  Entry entry;
  bool is_import = false;
  bool is_exported = false;
  // Set on a block that adds to a type of the item's name, such as an impl block, rather than
  // defining it.
  bool extends_type = false;
};

inline Item item(std::string name, outline::SymbolType t, std::string sig = {},
                 std::vector<Member> members = {}, uint64_t start = 0, uint64_t end = 0) {
  Item i;
  i.entry = Entry{std::move(name), std::move(sig), t, start, end};
  i.members = std::move(members);
  return i;
}

inline Member member(std::string name, outline::SymbolType t, std::string sig = {},
                     bool pub = false) {
  // Both span ends are 0; a test that needs a member's span sets them afterwards.
  return Member{Entry{std::move(name), std::move(sig), t, 0, 0}, pub};
}

}  // namespace pelnar::kg::test
