// Grouping a family's rows by the node bucket of a row id, in place, and
// sorting a bucket's rows by a leading row key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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
  if (grouped) return start;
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
