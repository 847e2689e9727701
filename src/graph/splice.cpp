/*
 * Checks the ranges, the renumbering and the fresh edges before any list is built, then makes the
 * forward lists and from them the reverse ones. Each side takes two passes over the result rows:
 * the first sums degrees into offsets, the second places edges at those offsets. Two marks steer
 * the copying: `replaced` for rows whose out-edges come from `fresh`, `affected` for rows whose
 * in-edges may differ. The forward edge total m also sizes the reverse arrays, so the two sides
 * must agree on it. The prior graph is only read, and a broken rule returns an error instead of a
 * partial graph.
 */
#include "graph/splice.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace pelnar::graph {

Result<Graph, IoError> splice_out_edges(const Graph& prior, std::span<const RowRange> ranges,
                                        const EdgeLog& fresh) {
  // An empty `to` stands for the identity numbering, which is accepted only with the prior's own
  // row count.
  return splice_out_edges(prior, ranges, fresh, prior.node_count(), {});
}

Result<Graph, IoError> splice_out_edges(const Graph& prior, std::span<const RowRange> ranges,
                                        const EdgeLog& fresh, uint32_t n, std::span<const uint32_t> to) {
  const uint32_t pn = prior.node_count();
  const DirectedCsr& pf = prior.forward();
  const DirectedCsr& pr = prior.reverse();
  const bool same = to.empty();
  if (pf.offsets.size() != size_t{pn} + 1 || pr.offsets.size() != size_t{pn} + 1 || (same && n != pn) ||
      (!same && to.size() != pn)) {
    return Err(IoError::other("graph splice: prior graph has no adjacency over its rows"));
  }
  auto bad = [](const char* what) { return Err(IoError::other(std::string("graph splice: ") + what)); };
  auto map = [&](uint32_t p) { return same ? p : to[p]; };
  std::vector<uint8_t> replaced(n, 0);
  uint32_t last = 0;
  for (const RowRange& r : ranges) {
    // Ranges may touch but not overlap: after [2, 5) the next may start at 5 but not at 4. An
    // empty range passes and marks nothing.
    if (r.lo < last || r.hi < r.lo || r.hi > n) return bad("bad source range");
    std::fill(replaced.begin() + r.lo, replaced.begin() + r.hi, 1);
    last = r.hi;
  }
  // Successor rows to prior rows; the numbering must keep the rows' order.
  std::vector<uint32_t> from(n, kDroppedRow);
  {
    // One past the last row assigned, so kept rows must map strictly upwards: {0, kDroppedRow, 1}
    // gives from = {0, 2}, while {1, 0} and {0, 0} are refused.
    uint64_t next = 0;
    for (uint32_t p = 0; p < pn; ++p) {
      const uint32_t s = map(p);
      if (s == kDroppedRow) continue;
      if (s >= n || s < next) return bad("renumbering out of order");
      from[s] = p;
      next = uint64_t{s} + 1;
    }
  }
  // Prior sources whose out-edges are replaced (or whose row is dropped).
  auto dropped = [&](uint32_t p) {
    const uint32_t s = map(p);
    // The sentinel is tested first because it is no index into `replaced`.
    return s == kDroppedRow || replaced[s];
  };
  const size_t k = fresh.size();
  if (fresh.targets.size() != k || fresh.words.size() != k) return bad("edge lists differ in length");
  for (size_t j = 0; j < k; ++j) {
    const uint32_t src = fresh.sources[j];
    // Ascending sources that all lie in replaced rows let the passes below consume `fresh` with
    // one forward-moving cursor. The bound on src must come before it indexes `replaced`.
    if (src >= n || fresh.targets[j] >= n || !replaced[src] || (j > 0 && src < fresh.sources[j - 1])) {
      return bad("fresh edge out of its ranges or order");
    }
  }

  // Forward: replaced sources take their fresh lists, the rest their prior
  // lists renumbered.
  bool orphan = false;
  std::vector<uint64_t> fo(size_t{n} + 1, 0);
  {
    size_t j = 0;
    for (uint32_t s = 0; s < n; ++s) {
      uint64_t deg = 0;
      // A replaced row with no fresh edges gets degree 0, which is how a row loses all its
      // out-edges.
      if (replaced[s]) {
        const size_t at = j;
        while (j < k && fresh.sources[j] == s) ++j;
        deg = j - at;
      } else {
        // A row without a prior row is refused once every kept edge has
        // been checked, so that an edge into a dropped row is named first.
        const uint32_t p = from[s];
        orphan = orphan || p == kDroppedRow;
        deg = p == kDroppedRow ? 0 : pf.offsets[p + 1] - pf.offsets[p];
      }
      fo[s + 1] = fo[s] + deg;
    }
  }
  const uint64_t m = fo[n];
  std::vector<uint32_t> ft(m);
  std::vector<uint16_t> fw(m);
  {
    size_t j = 0;
    for (uint32_t s = 0; s < n;) {
      if (replaced[s]) {
        const uint64_t at_out = fo[s];
        const size_t at = j;
        while (j < k && fresh.sources[j] == s) ++j;
        std::copy(fresh.targets.begin() + at, fresh.targets.begin() + j, ft.begin() + at_out);
        std::copy(fresh.words.begin() + at, fresh.words.begin() + j, fw.begin() + at_out);
        ++s;
        continue;
      }
      if (same) {
        // Without renumbering, a run of kept rows is contiguous in both graphs and moves in one
        // copy. With prior offsets {0, 2, 5, 6} and only row 2 replaced, s = 0 and e = 2 give len
        // = 5.
        uint32_t e = s;
        while (e < n && !replaced[e]) ++e;
        const uint64_t from_at = pf.offsets[s], len = pf.offsets[e] - from_at;
        std::memcpy(ft.data() + fo[s], pf.targets.as_span().data() + from_at, len * 4);
        std::memcpy(fw.data() + fo[s], pf.words.as_span().data() + from_at, len * 2);
        s = e;
        continue;
      }
      const uint32_t p = from[s];
      if (p == kDroppedRow) {
        ++s;
        continue;
      }
      uint64_t out = fo[s];
      for (uint64_t x = pf.offsets[p]; x < pf.offsets[p + 1]; ++x, ++out) {
        // A target not below pn has no slot in `to`, so it counts as dropped and is refused with
        // the others.
        const uint32_t t = pf.targets[x] < pn ? to[pf.targets[x]] : kDroppedRow;
        if (t == kDroppedRow) return bad("a kept edge targets a dropped row");
        ft[out] = t;
        fw[out] = pf.words[x];
      }
      ++s;
    }
  }

  if (orphan) return bad("a row outside the ranges has no prior row");

  // Reverse: targets of a dropped or fresh edge merge their kept entries
  // with the fresh ones by source; the rest are copied (renumbered).
  std::vector<uint8_t> affected(n, 0);
  for (uint32_t p = 0; p < pn; ++p) {
    if (!dropped(p)) continue;
    for (uint64_t x = pf.offsets[p]; x < pf.offsets[p + 1]; ++x) {
      const uint32_t t = pf.targets[x] < pn ? map(pf.targets[x]) : kDroppedRow;
      // An edge into a dropped row needs no mark, since that row has no reverse list in the
      // result.
      if (t != kDroppedRow) affected[t] = 1;
    }
  }
  for (uint32_t t : fresh.targets) affected[t] = 1;
  // Fresh edges by target, each target's in source order.
  std::vector<uint32_t> by_target(k);
  for (size_t j = 0; j < k; ++j) by_target[j] = static_cast<uint32_t>(j);
  // Stability keeps edges of one target in `fresh` order, hence by source. Edges 1 to 5, 1 to 2
  // and 3 to 5 give by_target = {1, 0, 2}.
  std::stable_sort(by_target.begin(), by_target.end(),
                   [&](uint32_t a, uint32_t b) { return fresh.targets[a] < fresh.targets[b]; });
  auto prior_in = [&](uint32_t t) -> std::pair<uint64_t, uint64_t> {
    const uint32_t p = from[t];
    // A row new to the result has no prior in-edges; the empty range leaves it only its fresh
    // ones.
    if (p == kDroppedRow) return {0, 0};
    return {pr.offsets[p], pr.offsets[p + 1]};
  };
  std::vector<uint64_t> ro(size_t{n} + 1, 0);
  {
    size_t j = 0;
    for (uint32_t t = 0; t < n; ++t) {
      auto [x0, x1] = prior_in(t);
      uint64_t deg = 0;
      if (affected[t]) {
        for (uint64_t x = x0; x < x1; ++x) {
          if (pr.targets[x] >= pn) return bad("prior adjacency disagrees with itself");
          deg += !dropped(pr.targets[x]);
        }
        while (j < k && fresh.targets[by_target[j]] == t) ++j, ++deg;
      } else {
        deg = x1 - x0;
      }
      ro[t + 1] = ro[t] + deg;
    }
  }
  // Each edge is listed once per direction, so the reverse total must equal m, the size of the
  // arrays filled next.
  if (ro[n] != m) return bad("prior adjacency disagrees with itself");
  std::vector<uint32_t> rt(m);
  std::vector<uint16_t> rw(m);
  {
    size_t j = 0;
    for (uint32_t t = 0; t < n;) {
      if (!affected[t] && same) {
        uint32_t e = t;
        while (e < n && !affected[e]) ++e;
        const uint64_t from_at = pr.offsets[t], len = pr.offsets[e] - from_at;
        if (ro[t] + len > m) return bad("prior adjacency disagrees with itself");
        std::memcpy(rt.data() + ro[t], pr.targets.as_span().data() + from_at, len * 4);
        std::memcpy(rw.data() + ro[t], pr.words.as_span().data() + from_at, len * 2);
        t = e;
        continue;
      }
      auto [x, x_end] = prior_in(t);
      uint64_t at = ro[t];
      // Kept prior entries whose (renumbered) source is below `bound`.
      auto take_prior_below = [&](uint64_t bound) {
        for (; x < x_end; ++x) {
          const uint32_t src = pr.targets[x];
          if (src >= pn) continue;
          const uint32_t ns = map(src);
          if (ns == kDroppedRow || replaced[ns]) continue;
          if (ns >= bound) break;
          // Row t owns slots ro[t] up to ro[t + 1]; writing past them would overwrite the next
          // row's.
          if (at >= ro[t + 1]) return;
          rt[at] = ns, rw[at] = pr.words[x], ++at;
        }
      };
      for (; j < k && fresh.targets[by_target[j]] == t; ++j) {
        const uint32_t e = by_target[j];
        take_prior_below(fresh.sources[e]);
        if (at >= ro[t + 1]) return bad("prior adjacency disagrees with itself");
        rt[at] = fresh.sources[e], rw[at] = fresh.words[e], ++at;
      }
      // A bound above every row number drains the kept entries after the last fresh source.
      take_prior_below(UINT64_MAX);
      if (at != ro[t + 1]) return bad("prior adjacency disagrees with itself");
      ++t;
    }
  }

  DirectedCsr fwd, rev;
  fwd.offsets = mem::PodColumn<uint64_t>::owned(std::move(fo));
  fwd.targets = mem::PodColumn<uint32_t>::owned(std::move(ft));
  fwd.words = mem::PodColumn<uint16_t>::owned(std::move(fw));
  rev.offsets = mem::PodColumn<uint64_t>::owned(std::move(ro));
  rev.targets = mem::PodColumn<uint32_t>::owned(std::move(rt));
  rev.words = mem::PodColumn<uint16_t>::owned(std::move(rw));
  return Graph::from_csrs(n, std::move(fwd), std::move(rev));
}

}  // namespace pelnar::graph
