#include "resolve/args.h"

#include <algorithm>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "util/assert.h"

namespace pelnar::resolve {

ArgJoin ArgJoin::from_records(std::vector<ArgRec> records) {
  ArgJoin j;
  // A stable order: sort indexes by (key, position, input index) in
  // parallel, then gather.
  const size_t n = records.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  PELNAR_ASSERT(n <= 0xFFFFFFFFull, "argument count fits 32 bits");
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const ArgRec& x = records[a];
    const ArgRec& y = records[b];
    if (x.caller != y.caller) return x.caller < y.caller;
    if (x.span_start != y.span_start) return x.span_start < y.span_start;
    if (x.span_end != y.span_end) return x.span_end < y.span_end;
    if (x.position != y.position) return x.position < y.position;
    return a < b;
  });
  j.rows.resize(n);
  tbb::parallel_for(size_t{0}, n, [&](size_t i) { j.rows[i] = std::move(records[order[i]]); });
  j.keys.resize(n);
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    j.keys[i] = key_of(j.rows[i].caller, j.rows[i].span_start, j.rows[i].span_end);
  });
  return j;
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

std::vector<families::dataflow::DataflowRow> call_arg_rows(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, const ArgJoin& join,
                                                 const ParamTable& params) {
  std::vector<families::dataflow::DataflowRow> out;
  if (join.rows.empty()) return out;
  PELNAR_ASSERT(join.keys.size() == join.rows.size(), "one key per argument row");
  const auto target = ArgJoin::key_of(caller, span_start, span_end);
  const auto lo = std::lower_bound(join.keys.begin(), join.keys.end(), target);
  auto hi = lo;
  while (hi != join.keys.end() && *hi == target) ++hi;
  const size_t l = static_cast<size_t>(lo - join.keys.begin());
  const size_t n = static_cast<size_t>(hi - lo);
  if (n == 0) return out;
  const ParamRow* prow = params.find(callee);
  const bool known = prow != nullptr && !prow->names.empty();
  const bool self_first = known && (prow->names[0] == "self" || prow->names[0] == "cls");
  out.reserve(n);
  for (size_t i = l; i < l + n; ++i) {
    const ArgRec& a = join.rows[i];
    uint16_t param = 0xFFFF;
    if (a.keyword) {
      if (known)
        for (size_t k = 0; k < prow->names.size() && k < 0xFFFF; ++k)
          if (prow->names[k] == *a.keyword) {
            param = static_cast<uint16_t>(k);
            break;
          }
    } else {
      param = a.position;
      if (self_first && a.receiver_call) param = static_cast<uint16_t>(a.position + 1);
    }
    families::dataflow::DataflowRow row;
    row.caller = static_cast<uint32_t>(caller);
    row.callee = static_cast<uint32_t>(callee);
    row.span_start = span_start;
    row.span_end = span_end;
    row.arg_index = a.position;
    row.param_index = param;
    row.arg_class = a.kind;
    row.expression = a.expr;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pelnar::resolve
