// Call arguments and parameter names, prepared for the join that turns a
// resolved call edge into its data-flow rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "families/dataflow.h"

namespace pelnar::resolve {

struct ArgRec {
  uint64_t caller = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint16_t position = 0;
  uint8_t kind = 0;
  bool receiver_call = false;
  std::optional<std::string> expr;
  std::optional<std::string> keyword;
  friend bool operator==(const ArgRec&, const ArgRec&) = default;
};

struct ArgJoin {
  std::vector<ArgRec> rows;
  std::vector<unsigned __int128> keys;

  static unsigned __int128 key_of(uint64_t caller, uint32_t start, uint32_t end) {
    return (static_cast<unsigned __int128>(caller) << 64) | (uint64_t{start} << 32) | end;
  }
  // Sorts stably by (caller, start, end, position) on the current task
  // arena and computes the keys.
  static ArgJoin from_records(std::vector<ArgRec> records);
};

struct ParamRow {
  uint64_t callee = 0;
  std::vector<std::string> names;
  friend bool operator==(const ParamRow&, const ParamRow&) = default;
};

struct ParamTable {
  std::vector<ParamRow> rows;  // by callee
  static ParamTable from_rows(std::vector<ParamRow> rows);
  const ParamRow* find(uint64_t callee) const;
};

// The data-flow rows of one resolved call, in argument position order.
std::vector<families::dataflow::DataflowRow> call_arg_rows(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, const ArgJoin& join,
                                                 const ParamTable& params);

}  // namespace pelnar::resolve
