// Call arguments and parameter names, prepared for the join that turns a
// resolved call edge into its data-flow rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// An argument record whose texts are views into bytes the caller holds.
struct ArgView {
  uint64_t caller = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint16_t position = 0;
  uint8_t kind = 0;
  bool receiver_call = false;
  std::optional<std::string_view> expr;
  std::optional<std::string_view> keyword;
};

// Puts `args` in the join's order, stably: a stream whose files each hand
// their arguments over this way, callers ascending from file to file,
// reaches the join already sorted.
void sort_for_join(std::span<ArgRec> args);

// The arguments of every call, sorted stably by (caller, start, end,
// position) for the join. Rows are 32 bytes and their texts share one
// buffer, so a large tree's arguments stay a fraction of their records'
// size.
class ArgJoin {
 public:
  // Sorts on the current task arena.
  static ArgJoin from_records(std::vector<ArgRec> records);

  // Building from a stream of records: append them in input order, then
  // finish once (which sorts). Throws std::length_error when the texts pass
  // 4 GiB.
  // Room for `rows` rows and `text_bytes` bytes of texts.
  void reserve(size_t rows, size_t text_bytes);
  void append(const ArgRec& record);
  void append(const ArgView& record);
  void finish();

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Row `i` (in join order) as a record.
  ArgRec record(size_t i) const;

  struct Row {
    uint64_t caller = 0;
    uint32_t span_start = 0;
    uint32_t span_end = 0;
    uint32_t text_at = 0;  // expression, then keyword, in the text buffer
    uint32_t expr_len = 0;
    uint32_t keyword_len = 0;
    uint16_t position = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;  // kHasExpr, kHasKeyword, kReceiverCall
  };
  static constexpr uint8_t kHasExpr = 1, kHasKeyword = 2, kReceiverCall = 4;

  // The rows of one call site, in position order.
  std::span<const Row> site(uint64_t caller, uint32_t start, uint32_t end) const;
  // The same, searched from `near` (a row index, updated to where the
  // site ends): sites asked in about join order are found in a few steps
  // over rows nearby instead of a search of the whole join.
  std::span<const Row> site(uint64_t caller, uint32_t start, uint32_t end, size_t& near) const;
  std::string_view expr(const Row& r) const { return {text_.data() + r.text_at, r.expr_len}; }
  std::string_view keyword(const Row& r) const {
    return {text_.data() + r.text_at + r.expr_len, r.keyword_len};
  }

 private:
  void merge_strays(size_t stray_count);

  std::vector<Row> rows_;
  std::string text_;
  // The last row appended that kept the rows ascending, and how many rows
  // since the last finish fell below it.
  size_t ascent_last_ = 0;
  size_t strays_ = 0;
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
// With `near`, the call's site is searched from there (ArgJoin::site).
std::vector<families::dataflow::DataflowRow> call_arg_rows(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, const ArgJoin& join,
                                                 const ParamTable& params, size_t* near = nullptr);
// The same rows appended to `out` packed; answers how many.
size_t call_arg_rows_packed(uint64_t caller, uint64_t callee, uint32_t span_start, uint32_t span_end,
                            const ArgJoin& join, const ParamTable& params, size_t& near,
                            families::dataflow::PackedFlows& out);

}  // namespace pelnar::resolve
