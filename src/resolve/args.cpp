#include "resolve/args.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "util/assert.h"

namespace pelnar::resolve {

namespace {

bool site_less(const ArgJoin::Row& x, const ArgJoin::Row& y) {
  if (x.caller != y.caller) return x.caller < y.caller;
  if (x.span_start != y.span_start) return x.span_start < y.span_start;
  return x.span_end < y.span_end;
}

bool join_less(const ArgJoin::Row& x, const ArgJoin::Row& y) {
  if (site_less(x, y)) return true;
  if (site_less(y, x)) return false;
  return x.position < y.position;
}

bool rec_less(const ArgRec& x, const ArgRec& y) {
  if (x.caller != y.caller) return x.caller < y.caller;
  if (x.span_start != y.span_start) return x.span_start < y.span_start;
  if (x.span_end != y.span_end) return x.span_end < y.span_end;
  return x.position < y.position;
}

}  // namespace

void sort_for_join(std::span<ArgRec> args) {
  if (std::is_sorted(args.begin(), args.end(), rec_less)) return;
  // The keys are sorted, not the records: a record carries two texts, and
  // a merge sort would move each of them about log n times. The position
  // and the input index share one word, so equal keys keep their order.
  struct Key {
    uint64_t caller;
    uint32_t span_start, span_end;
    uint64_t position_index;
  };
  static_assert(sizeof(size_t) <= 8);
  if (args.size() > UINT32_MAX) {
    std::stable_sort(args.begin(), args.end(), rec_less);
    return;
  }
  thread_local std::vector<Key> keys;
  keys.clear();
  keys.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const ArgRec& a = args[i];
    keys.push_back({a.caller, a.span_start, a.span_end, (uint64_t{a.position} << 32) | i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.caller != y.caller) return x.caller < y.caller;
    if (x.span_start != y.span_start) return x.span_start < y.span_start;
    if (x.span_end != y.span_end) return x.span_end < y.span_end;
    return x.position_index < y.position_index;
  });
  // Each record moves once, cycle by cycle: slot j takes the record whose
  // key sorted to j. A placed slot's key is marked with its own index.
  auto from = [&](size_t j) { return static_cast<size_t>(keys[j].position_index & UINT32_MAX); };
  auto mark = [&](size_t j) { keys[j].position_index = (keys[j].position_index & ~uint64_t{UINT32_MAX}) | j; };
  for (size_t i = 0; i < args.size(); ++i) {
    if (from(i) == i) continue;
    ArgRec held = std::move(args[i]);
    size_t j = i;
    for (;;) {
      const size_t k = from(j);
      mark(j);
      if (k == i) {
        args[j] = std::move(held);
        break;
      }
      args[j] = std::move(args[k]);
      j = k;
    }
  }
  if (keys.capacity() > (size_t{1} << 16)) std::vector<Key>().swap(keys);
}

ArgJoin ArgJoin::from_records(std::vector<ArgRec> records) {
  ArgJoin j;
  j.rows_.reserve(records.size());
  for (const ArgRec& r : records) j.append(r);
  std::vector<ArgRec>().swap(records);
  j.finish();
  return j;
}

void ArgJoin::reserve(size_t rows, size_t text_bytes) {
  rows_.reserve(rows);
  text_.reserve(text_bytes);
}

void ArgJoin::append(const ArgRec& record) {
  ArgView view{record.caller, record.span_start, record.span_end, record.position, record.kind,
               record.receiver_call, std::nullopt, std::nullopt};
  if (record.expr) view.expr = *record.expr;
  if (record.keyword) view.keyword = *record.keyword;
  append(view);
}

void ArgJoin::append(const ArgView& record) {
  const std::string_view expr = record.expr.value_or(std::string_view{});
  const std::string_view keyword = record.keyword.value_or(std::string_view{});
  if (text_.size() + expr.size() + keyword.size() > UINT32_MAX)
    throw std::length_error("call argument texts pass 4 GiB");
  Row row;
  row.caller = record.caller;
  row.span_start = record.span_start;
  row.span_end = record.span_end;
  row.text_at = static_cast<uint32_t>(text_.size());
  row.expr_len = static_cast<uint32_t>(expr.size());
  row.keyword_len = static_cast<uint32_t>(keyword.size());
  row.position = record.position;
  row.kind = record.kind;
  row.flags = static_cast<uint8_t>((record.expr ? kHasExpr : 0) | (record.keyword ? kHasKeyword : 0) |
                                   (record.receiver_call ? kReceiverCall : 0));
  text_.append(expr);
  text_.append(keyword);
  // A row below the last one that kept the ascent is out of place.
  if (rows_.empty() || !join_less(row, rows_[ascent_last_])) ascent_last_ = rows_.size();
  else ++strays_;
  rows_.push_back(row);
}

static_assert(sizeof(ArgJoin::Row) == 32, "argument rows stay 32 bytes");


void ArgJoin::finish() {
  // The lists are not trimmed to their size: a large one is mapped on its
  // own, so its room past the last row was never touched and holds no
  // memory, while copying it would take a while.
  const size_t n = rows_.size();
  const size_t strays = std::exchange(strays_, 0);
  // Sorted, the rows ascend up to the last one.
  ascent_last_ = n == 0 ? 0 : n - 1;
  if (strays == 0) return;
  PELNAR_ASSERT(n <= 0xFFFFFFFFull, "argument count fits 32 bits");
  // Arguments arrive nearly in join order: mostly the rows of a call nested
  // in another's arguments stand out of place. When few rows break the
  // ascent, those are taken out, sorted apart and merged back.
  if (strays <= n / 16) {
    merge_strays(strays);
    return;
  }
  // A stable order: sort indexes by (site, position, input index) in
  // parallel, then move the rows into place along the permutation's cycles.
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (join_less(rows_[a], rows_[b])) return true;
    if (join_less(rows_[b], rows_[a])) return false;
    return a < b;
  });
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    const Row held = rows_[i];
    size_t j = i;
    while (true) {
      const size_t k = order[j];
      order[j] = static_cast<uint32_t>(j);
      if (k == i) {
        rows_[j] = held;
        break;
      }
      rows_[j] = rows_[k];
      j = k;
    }
  }
}

void ArgJoin::merge_strays(size_t stray_count) {
  // The rows that keep the ascent stay at the front in input order, each
  // with its input index; the others (the strays) are sorted by (site,
  // position, input index). Then both merge from the back, an equal pair
  // going in input order, so the result is the stable sort's.
  const size_t n = rows_.size();
  std::vector<uint32_t> kept_at;
  kept_at.reserve(n - stray_count);
  std::vector<std::pair<Row, uint32_t>> strays;
  strays.reserve(stray_count);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kept == 0 || !join_less(rows_[i], rows_[kept - 1])) {
      rows_[kept++] = rows_[i];
      kept_at.push_back(static_cast<uint32_t>(i));
    } else {
      strays.emplace_back(rows_[i], static_cast<uint32_t>(i));
    }
  }
  tbb::parallel_sort(strays.begin(), strays.end(), [](const auto& x, const auto& y) {
    if (join_less(x.first, y.first)) return true;
    if (join_less(y.first, x.first)) return false;
    return x.second < y.second;
  });
  size_t a = kept, b = strays.size(), out = n;
  while (b > 0) {
    const auto& s = strays[b - 1];
    const bool kept_last =
        a > 0 && (join_less(s.first, rows_[a - 1]) || (!join_less(rows_[a - 1], s.first) && s.second < kept_at[a - 1]));
    if (kept_last) {
      rows_[--out] = rows_[--a];
    } else {
      rows_[--out] = s.first;
      --b;
    }
  }
}

ArgRec ArgJoin::record(size_t i) const {
  const Row& r = rows_.at(i);
  ArgRec a;
  a.caller = r.caller;
  a.span_start = r.span_start;
  a.span_end = r.span_end;
  a.position = r.position;
  a.kind = r.kind;
  a.receiver_call = (r.flags & kReceiverCall) != 0;
  if (r.flags & kHasExpr) a.expr = std::string(expr(r));
  if (r.flags & kHasKeyword) a.keyword = std::string(keyword(r));
  return a;
}

std::span<const ArgJoin::Row> ArgJoin::site(uint64_t caller, uint32_t start, uint32_t end) const {
  Row key;
  key.caller = caller;
  key.span_start = start;
  key.span_end = end;
  const auto [lo, hi] = std::equal_range(rows_.begin(), rows_.end(), key, site_less);
  return {lo, hi};
}

std::span<const ArgJoin::Row> ArgJoin::site(uint64_t caller, uint32_t start, uint32_t end, size_t& near) const {
  Row key;
  key.caller = caller;
  key.span_start = start;
  key.span_end = end;
  const size_t n = rows_.size();
  const size_t from = std::min(near, n);
  // The site's first row (the first not below the key) lies in [lo, hi]:
  // galloped to from `from`, forward or back.
  size_t lo = 0, hi = n;
  if (from < n && site_less(rows_[from], key)) {
    lo = from + 1;
    for (size_t step = 1;; step *= 2) {
      const size_t probe = from + step;
      if (probe >= n) break;
      if (!site_less(rows_[probe], key)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = from;
    for (size_t step = 1; step <= from; step *= 2) {
      const size_t probe = from - step;
      if (site_less(rows_[probe], key)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  const auto first = std::lower_bound(rows_.begin() + static_cast<std::ptrdiff_t>(lo),
                                      rows_.begin() + static_cast<std::ptrdiff_t>(hi), key, site_less);
  // A site holds a call's few arguments: its end is stepped to.
  auto last = first;
  while (last != rows_.end() && !site_less(key, *last)) ++last;
  near = static_cast<size_t>(last - rows_.begin());
  return {first, last};
}

ParamTable ParamTable::from_rows(std::vector<ParamRow> rows) {
  ParamTable t;
  t.rows = std::move(rows);
  std::sort(t.rows.begin(), t.rows.end(), [](const ParamRow& a, const ParamRow& b) { return a.callee < b.callee; });
  return t;
}

const ParamRow* ParamTable::find(uint64_t callee) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), callee,
                             [](const ParamRow& r, uint64_t c) { return r.callee < c; });
  return it != rows.end() && it->callee == callee ? &*it : nullptr;
}

namespace {

// Each data-flow row of the call at `site`: emit(row, expression), the
// row's own expression left empty.
template <class Emit>
void for_each_call_arg_row(uint64_t caller, uint64_t callee, uint32_t span_start, uint32_t span_end,
                           std::span<const ArgJoin::Row> site, const ArgJoin& join, const ParamTable& params,
                           Emit&& emit) {
  if (site.empty()) return;
  const ParamRow* prow = params.find(callee);
  const bool known = prow != nullptr && !prow->names.empty();
  const bool self_first = known && (prow->names[0] == "self" || prow->names[0] == "cls");
  for (const ArgJoin::Row& a : site) {
    uint16_t param = 0xFFFF;
    if (a.flags & ArgJoin::kHasKeyword) {
      const std::string_view keyword = join.keyword(a);
      if (known)
        for (size_t k = 0; k < prow->names.size() && k < 0xFFFF; ++k)
          if (prow->names[k] == keyword) {
            param = static_cast<uint16_t>(k);
            break;
          }
    } else {
      param = a.position;
      if (self_first && (a.flags & ArgJoin::kReceiverCall)) param = static_cast<uint16_t>(a.position + 1);
    }
    families::dataflow::DataflowRow row;
    row.caller = static_cast<uint32_t>(caller);
    row.callee = static_cast<uint32_t>(callee);
    row.span_start = span_start;
    row.span_end = span_end;
    row.arg_index = a.position;
    row.param_index = param;
    row.arg_class = a.kind;
    emit(row, (a.flags & ArgJoin::kHasExpr) ? std::optional<std::string_view>(join.expr(a)) : std::nullopt);
  }
}

}  // namespace

std::vector<families::dataflow::DataflowRow> call_arg_rows(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, const ArgJoin& join,
                                                 const ParamTable& params, size_t* near) {
  std::vector<families::dataflow::DataflowRow> out;
  const std::span<const ArgJoin::Row> site =
      near ? join.site(caller, span_start, span_end, *near) : join.site(caller, span_start, span_end);
  out.reserve(site.size());
  for_each_call_arg_row(caller, callee, span_start, span_end, site, join, params,
                        [&](families::dataflow::DataflowRow& row, std::optional<std::string_view> expr) {
                          if (expr) row.expression = std::string(*expr);
                          out.push_back(std::move(row));
                        });
  return out;
}

size_t call_arg_rows_packed(uint64_t caller, uint64_t callee, uint32_t span_start, uint32_t span_end,
                            const ArgJoin& join, const ParamTable& params, size_t& near,
                            families::dataflow::PackedFlows& out) {
  const std::span<const ArgJoin::Row> site = join.site(caller, span_start, span_end, near);
  for_each_call_arg_row(caller, callee, span_start, span_end, site, join, params,
                        [&](const families::dataflow::DataflowRow& row, std::optional<std::string_view> expr) {
                          out.push_back(row, expr);
                        });
  return site.size();
}

}  // namespace pelnar::resolve
