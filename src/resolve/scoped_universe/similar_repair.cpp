#include "resolve/scoped_universe/similar_repair.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "graph/edge_type.h"
#include "similar/similar_update.h"
#include "util/out_of_memory.h"

namespace pelnar::resolve::scoped {
namespace {

using similar::SigRow;
using similar::SimilarPair;

using similar::pair_less;

using OrderKey = std::pair<uint64_t, uint64_t>;

OrderKey order_key(uint64_t file_key, uint64_t mask) { return {file_key & mask, file_key}; }

// A set of ids, looked up through a flat table.
class IdSet {
 public:
  explicit IdSet(std::vector<uint64_t> ids) {
    uint64_t top = 0;
    for (uint64_t id : ids) top = std::max(top, id + 1);
    in_.assign(top, 0);
    for (uint64_t id : ids) in_[id] = 1;
  }
  bool has(uint64_t id) const { return id < in_.size() && in_[id]; }

 private:
  std::vector<uint8_t> in_;
};

// The pairs of `carried` with no row in `dropped` and those of `added`,
// each only when a row of it is in `wanted`; ascending.
std::vector<SimilarPair> pairs_touching(const std::vector<SimilarPair>& carried, const IdSet& wanted,
                                        const IdSet& dropped, const std::vector<SimilarPair>& added) {
  std::vector<SimilarPair> out;
  for (const SimilarPair& p : carried)
    if ((wanted.has(p.first) || wanted.has(p.second)) && !dropped.has(p.first) && !dropped.has(p.second))
      out.push_back(p);
  for (const SimilarPair& p : added)
    if (wanted.has(p.first) || wanted.has(p.second)) out.push_back(p);
  std::sort(out.begin(), out.end(), pair_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The rows of the pairs in one of `a` and `b` (both ascending) but not the
// other; ascending, no repeats.
std::vector<uint32_t> rows_of_differing_pairs(const std::vector<SimilarPair>& a, const std::vector<SimilarPair>& b) {
  std::vector<uint32_t> touched;
  auto touch = [&](const SimilarPair& p) {
    touched.push_back(static_cast<uint32_t>(p.first));
    touched.push_back(static_cast<uint32_t>(p.second));
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i, ++j;
    } else if (pair_less(a[i], b[j])) {
      touch(a[i++]);
    } else {
      touch(b[j++]);
    }
  }
  for (; i < a.size(); ++i) touch(a[i]);
  for (; j < b.size(); ++j) touch(b[j]);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

}  // namespace

std::vector<SimilarPair> similar_pairs_of_kg(const kg::Kg& graph) {
  // Rows in chunks on the shared pool: one pass counts each chunk's pairs,
  // a second writes them in row order straight into their place in the
  // list, so the list is allocated once and filled in parallel.
  constexpr uint64_t kChunk = 16384;
  const uint64_t n = graph.node_count();
  const size_t chunks = static_cast<size_t>((n + kChunk - 1) / kChunk);
  auto for_pairs = [&](size_t c, auto&& emit) {
    for (uint64_t j = c * kChunk; j < std::min(n, (c + 1) * kChunk); ++j) {
      auto targets = graph.graph_out_targets(static_cast<uint32_t>(j));
      auto words = graph.graph_out_edge_types(static_cast<uint32_t>(j));
      const size_t m = std::min(targets.size(), words.size());
      for (size_t e = 0; e < m; ++e) {
        const uint64_t t = targets[e];
        const uint16_t w = words[e];
        if (j < t && (w & 0xFF) == graph::EdgeType::SimilarTo.code) emit(j, t, static_cast<uint8_t>(w >> 8));
      }
    }
  };
  std::vector<size_t> start(chunks + 1, 0);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    size_t count = 0;
    for_pairs(c, [&](uint64_t, uint64_t, uint8_t) { ++count; });
    start[c + 1] = count;
  });
  for (size_t c = 0; c < chunks; ++c) start[c + 1] += start[c];
  std::vector<SimilarPair> out(start[chunks]);
  auto sort_run = [&](size_t from, size_t to) {
    if (to - from > 1) std::sort(out.data() + from, out.data() + to, pair_less);
  };
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    size_t at = start[c], group = at;
    uint64_t row = UINT64_MAX;
    for_pairs(c, [&](uint64_t j, uint64_t t, uint8_t score) {
      if (j != row) {
        // Rows come in ascending order: sorting each row's pairs sorts the list.
        sort_run(group, at);
        row = j, group = at;
      }
      out[at++] = SimilarPair{j, t, score};
    });
    sort_run(group, at);
  });
  return out;
}

Result<SimilarRepair, ScopedError> scoped_similar_repair(const kg::NodeIdMap& universe,
                                                         std::vector<SigRow> rows,
                                                         std::vector<SimilarPair> prior_pairs,
                                                         const std::vector<SigSwap>& swaps,
                                                         const std::vector<SigRow>& departed,
                                                         const std::vector<uint32_t>& departed_partners,
                                                         RepairPairs which) {
  try {
    const uint64_t mask = static_cast<uint64_t>(universe.bucket_count()) - 1;
    std::set<uint64_t> seen;
    bool changed = !departed.empty();
    std::vector<uint64_t> changed_ids;
    std::vector<SigRow> before;
    // The ids of the swapped files' rows, before and after.
    std::vector<uint64_t> swapped;
    for (const SigSwap& swap : swaps) {
      if (!seen.insert(swap.file_key).second)
        return Err(ScopedError{"scoped: duplicate file in the pairing swap set"});
      std::vector<SigRow> fresh = swap.rows;
      std::sort(fresh.begin(), fresh.end());
      fresh.erase(std::unique(fresh.begin(), fresh.end(),
                              [](const SigRow& a, const SigRow& b) { return a.id == b.id; }),
                  fresh.end());
      if (!universe.file_with_key(swap.file_key))
        return Err(ScopedError{"scoped: swap file outside the universe"});
      for (const SigRow& r : fresh) swapped.push_back(r.id);

      const OrderKey mine = order_key(swap.file_key, mask);
      std::optional<ScopedError> probe_error;
      // The order key of a row's file; none (greater than every file) when
      // the row lies in no file.
      auto row_key = [&](const SigRow& r) -> std::optional<OrderKey> {
        auto ref = universe.locate(static_cast<uint32_t>(r.id));
        if (!ref) {
          if (!probe_error) probe_error = ScopedError{"scoped: sig row outside the universe"};
          return std::nullopt;
        }
        return order_key(ref->key, mask);
      };
      auto lo_it = std::partition_point(rows.begin(), rows.end(), [&](const SigRow& r) {
        auto k = row_key(r);
        return k && *k < mine;
      });
      auto hi_it = std::partition_point(rows.begin(), rows.end(), [&](const SigRow& r) {
        auto k = row_key(r);
        return k && *k <= mine;
      });
      if (probe_error) return Err(std::move(*probe_error));
      // Rows not grouped by file order key would make the replace below cut
      // other files' rows or leave some of this file's behind: the bounds
      // must be ordered, the rows between them this file's, and the rows
      // just outside them another file's.
      bool grouped = lo_it <= hi_it;
      for (auto it = lo_it; grouped && it < hi_it; ++it) {
        auto k = row_key(*it);
        grouped = k && *k == mine;
      }
      if (grouped && lo_it != rows.begin()) {
        auto k = row_key(*(lo_it - 1));
        grouped = k && *k < mine;
      }
      if (grouped && hi_it != rows.end()) {
        auto k = row_key(*hi_it);
        grouped = !k || mine < *k;
      }
      if (probe_error) return Err(std::move(*probe_error));
      if (!grouped) return Err(ScopedError{"scoped: sig rows out of file order"});
      const size_t lo = static_cast<size_t>(lo_it - rows.begin());
      const size_t hi = static_cast<size_t>(hi_it - rows.begin());
      if (hi - lo == fresh.size() && std::equal(fresh.begin(), fresh.end(), rows.begin() + lo))
        continue;
      // The ids whose row this swap adds, removes or alters, and their rows
      // before it.
      std::vector<SigRow> was(rows.begin() + lo, rows.begin() + hi);
      for (const SigRow& r : was) swapped.push_back(r.id);
      std::sort(was.begin(), was.end());
      size_t a = 0, b = 0;
      while (a < was.size() || b < fresh.size()) {
        if (b == fresh.size() || (a < was.size() && was[a].id < fresh[b].id)) {
          changed_ids.push_back(was[a].id), before.push_back(was[a]), ++a;
        } else if (a == was.size() || fresh[b].id < was[a].id) {
          changed_ids.push_back(fresh[b].id), ++b;
        } else {
          if (!(was[a] == fresh[b])) changed_ids.push_back(was[a].id), before.push_back(was[a]);
          ++a, ++b;
        }
      }
      rows.erase(rows.begin() + lo, rows.begin() + hi);
      rows.insert(rows.begin() + lo, fresh.begin(), fresh.end());
      changed = true;
    }
    const bool around = which == RepairPairs::kAroundChange;
    if (!changed) {
      if (around) prior_pairs = pairs_touching(prior_pairs, IdSet(swapped), IdSet({}), {});
      return SimilarRepair{std::move(prior_pairs), {}, std::move(rows)};
    }

    // The rows in the search's order (by id, the first of repeated ids);
    // the pairs updated from the prior ones where the update stands for the
    // search, else searched again.
    // Rows grouped by file order key come in id order already: the sort is
    // left out then.
    if (!std::is_sorted(rows.begin(), rows.end())) tbb::parallel_sort(rows.data(), rows.data() + rows.size());
    rows.erase(std::unique(rows.begin(), rows.end(), [](const SigRow& x, const SigRow& y) { return x.id == y.id; }),
               rows.end());
    std::sort(changed_ids.begin(), changed_ids.end());
    changed_ids.erase(std::unique(changed_ids.begin(), changed_ids.end()), changed_ids.end());
    std::sort(before.begin(), before.end());
    std::vector<SimilarPair> pairs;
    std::vector<uint64_t> partners(departed_partners.begin(), departed_partners.end());
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    if (around) {
      if (auto changes =
              similar::similar_pair_changes(rows, changed_ids, before, prior_pairs, departed, partners)) {
        // The rows of the pairs the change removed or added; a pair removed
        // and decided again unchanged touches nothing.
        std::vector<SimilarPair> gone = std::move(changes->removed);
        std::sort(gone.begin(), gone.end(), pair_less);
        std::vector<uint32_t> touched = rows_of_differing_pairs(gone, changes->decided);
        std::vector<uint64_t> wanted(touched.begin(), touched.end());
        wanted.insert(wanted.end(), swapped.begin(), swapped.end());
        std::vector<SimilarPair> pairs =
            pairs_touching(prior_pairs, IdSet(std::move(wanted)), IdSet(changes->dirty), changes->decided);
        return SimilarRepair{std::move(pairs), std::move(touched), std::move(rows)};
      }
    }
    if (auto updated =
            similar::similar_pairs_after_change(rows, changed_ids, before, prior_pairs, departed, partners)) {
      pairs = std::move(*updated);
    } else {
      similar::SimilarResult found = similar::similar_pairs(std::move(rows));
      pairs = std::move(found.pairs);
      rows = std::move(found.rows);
    }
    if (!std::is_sorted(pairs.begin(), pairs.end(), pair_less)) std::sort(pairs.begin(), pairs.end(), pair_less);

    std::vector<uint32_t> touched = rows_of_differing_pairs(prior_pairs, pairs);
    if (around) {
      std::vector<uint64_t> wanted(touched.begin(), touched.end());
      wanted.insert(wanted.end(), swapped.begin(), swapped.end());
      pairs = pairs_touching(pairs, IdSet(std::move(wanted)), IdSet({}), {});
    }
    return SimilarRepair{std::move(pairs), std::move(touched), std::move(rows)};
  } catch (const std::exception& e) {
    return Err(ScopedError{"scoped: " + util::failure_text("compose (similarity repair)",
                                                           std::string("similarity repair failed: ") + e.what())});
  }
}

}  // namespace pelnar::resolve::scoped
