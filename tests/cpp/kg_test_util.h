// Outline-shaped records for feeding the graph writer in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outline/symbol_type.h"

namespace pelnar::kg::test {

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
  return Member{Entry{std::move(name), std::move(sig), t, 0, 0}, pub};
}

}  // namespace pelnar::kg::test
