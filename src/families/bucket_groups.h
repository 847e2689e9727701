// Grouping a family's rows by the node bucket of a row id, in place, and
// sorting a bucket's rows by a leading row key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

namespace pelnar::families {

// The group of a row id against node bases b0 <= b1 <= ... <= bn: 0 below
// b0, k + 1 for bucket k (bk <= id < bk+1), n + 1 at or past bn. Remembers
// the last group found, so ids met nearly in order cost a compare or two.
class BucketOfId {
 public:
  explicit BucketOfId(std::span<const uint64_t> bases) : bases_(bases) {}
  size_t groups() const { return bases_.size() + 1; }
  size_t operator()(uint64_t id) {
    if (hint_ > 0 && hint_ < bases_.size() && bases_[hint_ - 1] <= id && id < bases_[hint_]) return hint_;
    hint_ = static_cast<size_t>(std::upper_bound(bases_.begin(), bases_.end(), id) - bases_.begin());
    return hint_;
  }

 private:
  std::span<const uint64_t> bases_;
  size_t hint_ = 0;
};

// Moves every row out of its group's place (groups start at `start`)
// straight to the first place of its group that holds a row of another.
template <class Row, class GroupOf>
void move_into_groups(std::span<Row> rows, const std::vector<size_t>& start, GroupOf&& group_of) {
  const size_t groups = start.size() - 1;
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (size_t g = 0; g < groups; ++g) {
    while (next[g] < start[g + 1]) {
      const size_t h = group_of(rows[next[g]]);
      if (h == g) {
        ++next[g];
        continue;
      }
      // Rows already in h's place stay: the row goes to the first one that
      // is not (there is one, since this row is h's and outside its place).
      while (group_of(rows[next[h]]) == h) ++next[h];
      using std::swap;
      swap(rows[next[g]], rows[next[h]++]);
    }
  }
}

// Reorders `rows` so the rows of each group come together, groups in
// ascending order, where group_of(row) is below `groups`; rows keep no
// particular order within their group. Answers where each group starts
// (groups + 1 entries). Linear: one pass counts, then every row out of its
// group's place moves once, straight to it, so rows met nearly grouped
// cost little more than the count.
template <class Row, class GroupOf>
std::vector<size_t> group_in_place(std::span<Row> rows, size_t groups, GroupOf&& group_of) {
  std::vector<size_t> start(groups + 1, 0);
  bool grouped = true;
  size_t last = 0;
  for (const Row& r : rows) {
    const size_t g = group_of(r);
    ++start[g + 1];
    grouped = grouped && g >= last;
    last = g;
  }
  for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  if (!grouped) move_into_groups(rows, start, group_of);
  return start;
}

// group_in_place with the counting pass run over blocks of rows side by
// side: make_group_of() gives each block (and the moving pass) a group_of
// of its own, so one that keeps state between calls may be used. The
// groups come out the same as group_in_place's; rows keep no particular
// order within their group.
template <class Row, class MakeGroupOf>
std::vector<size_t> group_in_place_parallel(std::span<Row> rows, size_t groups, MakeGroupOf&& make_group_of) {
  const size_t n = rows.size();
  const size_t blocks = std::clamp<size_t>(n >> 16, 1, 64);
  if (blocks == 1) return group_in_place(rows, groups, make_group_of());
  const size_t per = (n + blocks - 1) / blocks;
  std::vector<size_t> counts(blocks * groups, 0);
  struct Edge {
    size_t first = 0, last = 0;
    bool grouped = true;
  };
  std::vector<Edge> edges(blocks);
  tbb::parallel_for(size_t{0}, blocks, [&](size_t k) {
    auto group_of = make_group_of();
    size_t* const mine = counts.data() + k * groups;
    Edge e;
    bool any = false;
    for (size_t i = k * per, hi = std::min(n, (k + 1) * per); i < hi; ++i) {
      const size_t g = group_of(rows[i]);
      ++mine[g];
      if (!any) e.first = g;
      e.grouped = e.grouped && (!any || g >= e.last);
      e.last = g;
      any = true;
    }
    edges[k] = e;
  });
  std::vector<size_t> start(groups + 1, 0);
  for (size_t g = 0; g < groups; ++g) {
    size_t c = 0;
    for (size_t k = 0; k < blocks; ++k) c += counts[k * groups + g];
    start[g + 1] = start[g] + c;
  }
  bool grouped = true;
  for (size_t k = 0; k < blocks && grouped; ++k) {
    const bool empty = k * per >= n;
    if (empty) continue;
    grouped = edges[k].grouped && (k == 0 || edges[k].first >= edges[k - 1].last);
  }
  if (!grouped) move_into_groups(rows, start, make_group_of());
  return start;
}

// Sorts `rows` by `less`, whose leading key is lead(row), an integer: a
// counting pass puts the rows in order of that key, then each run of rows
// sharing it is sorted by `less`. Rows that tie under `less` end in no
// particular order. Keys spread much wider than the rows are sorted by
// `less` alone.
template <class Row, class Lead, class Less>
void sort_by_lead(std::vector<Row>& rows, Lead&& lead, Less&& less) {
  const size_t n = rows.size();
  if (n < 2) return;
  uint64_t lo = lead(rows[0]), hi = lo;
  for (const Row& r : rows) {
    const uint64_t k = lead(r);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  if (hi - lo > 4 * uint64_t{n} + 1024) {
    std::sort(rows.begin(), rows.end(), less);
    return;
  }
  std::vector<size_t> start(static_cast<size_t>(hi - lo) + 2, 0);
  for (const Row& r : rows) ++start[static_cast<size_t>(lead(r) - lo) + 1];
  for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<Row> out(n);
  {
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (Row& r : rows) out[at[static_cast<size_t>(lead(r) - lo)]++] = std::move(r);
  }
  rows.swap(out);
  for (size_t k = 0; k + 1 < start.size(); ++k) {
    if (start[k + 1] - start[k] > 1)
      std::sort(rows.begin() + static_cast<ptrdiff_t>(start[k]), rows.begin() + static_cast<ptrdiff_t>(start[k + 1]),
                less);
  }
}

}  // namespace pelnar::families
