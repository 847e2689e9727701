// `dataflow.bin`: for every resolved call of a generation, which argument
// flows into which parameter of the callee.
//
// Layout (little-endian, unpadded): "PDFL", u32 version 1, u32 rows, u32
// pool length; then 28-byte rows (u32 caller, u32 callee, u32 span start,
// u32 span end, u16 argument index, u16 parameter index, u8 argument class,
// u8 0, u32 expression offset in the pool or 0xFFFFFFFF for none, u16
// expression length); then the pool of distinct expression texts, each once,
// in order of first use. The file is exactly 16 + 28 * rows + pool bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families::dataflow {

struct DataflowRow {
  uint32_t caller = 0;
  uint32_t callee = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint16_t arg_index = 0;
  uint16_t param_index = 0xFFFF;  // 0xFFFF: no parameter matched
  uint8_t arg_class = 0;          // 0 name, 1 path or member, 2 call, 3 literal, 4 other
  std::optional<std::string> expression;
  friend bool operator==(const DataflowRow&, const DataflowRow&) = default;
};

// The natural order: fields in declaration order, the expression last,
// bytewise, a missing expression ordered like an empty one.
bool natural_less(const DataflowRow& a, const DataflowRow& b);

inline constexpr uint32_t kNoExpression = 0xFFFFFFFFu;
inline constexpr size_t kMaxExpressionLen = 0xFFFF;

// Sorts the rows into their natural order and writes `dataflow.bin` in
// `gen_dir` through "dataflow.bin.tmp", flushed to stable storage, and a
// rename. Fails with a clear text when the rows or an expression do not fit
// the format's fields, or with the I/O error.
Result<Unit, IoError> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows);

// The encoded file for rows already in their final order.
Result<std::vector<uint8_t>, IoError> encode_dataflow(const std::vector<DataflowRow>& rows);

// The rows of `dataflow.bin` in file order; none when the file is missing,
// unreadable or malformed in any way.
std::optional<std::vector<DataflowRow>> load_dataflow(const std::string& gen_dir);
std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes);

}  // namespace pelnar::families::dataflow
