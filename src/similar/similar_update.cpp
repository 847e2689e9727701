#include "similar/similar_update.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <unordered_map>

namespace pelnar::similar {

// Why the update equals the search. A pair is kept when it is among the 8
// best accepted partners of either of its rows. A row's accepted partners
// change only when (a) it or a partner changed, or (b) a band bucket it
// shares with a partner generates other candidates among its unchanged
// members: its star status or hub moved, or the ceiling cuts it elsewhere (a
// change before it in the generation order moves every later bucket's
// candidates by its count). A pair whose rows both keep their partner lists
// stays kept or unkept, with its score. A lost pair moves a row's best 8
// only when it was among them, so it was a kept pair: the rows whose best 8
// can move are the changed rows, their kept partners before, their accepted
// partners after, and the members of the buckets of (b). A departed row
// counts as a removed one whose kept partners are named. Every pair touching
// one of those rows is decided again from the best 8 of both its rows; the
// other prior pairs are carried.

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

uint64_t want_of(uint64_t m) { return m < 2 ? 0 : m >= kStarBucket ? m - 1 : m * (m - 1) / 2; }
bool is_star(uint64_t m) { return m >= kStarBucket; }
uint32_t low(uint64_t e) { return static_cast<uint32_t>(e); }

// A bucket of two or more rows: its members are entries [start, start +
// size) of its band, and the search generates its candidates from raw
// position `cum` (repeats counted, over all bands in order).
struct Bucket {
  uint32_t value;
  uint32_t start;
  uint32_t size;
  uint64_t cum;
};

// Whether the search generates the candidate of members i < j (in bucket
// order) of a bucket of m members starting at raw position `cum`.
bool generated(uint64_t cum, uint64_t m, uint64_t i, uint64_t j, uint64_t ceiling) {
  if (cum >= ceiling) return false;
  uint64_t q = 0;
  if (is_star(m)) {
    if (i != 0) return false;
    q = j - 1;
  } else {
    q = i * (m - 1) - i * (i - 1) / 2 + (j - i - 1);
  }
  return cum + q < ceiling;
}

// Sorts (value << 32 | index) entries whose indexes ascend as given into
// ascending order: a stable radix sort on the value, three passes of 11,
// 11 and 10 bits, so the indexes stay ascending within a value.
void sort_by_value(std::vector<uint64_t>& v) {
  std::vector<uint64_t> tmp(v.size());
  uint64_t* from = v.data();
  uint64_t* to = tmp.data();
  for (const unsigned shift : {32u, 43u, 54u}) {
    std::array<uint32_t, 2049> start{};
    for (size_t i = 0; i < v.size(); ++i) ++start[((from[i] >> shift) & 0x7FF) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (size_t i = 0; i < v.size(); ++i) to[start[(from[i] >> shift) & 0x7FF]++] = from[i];
    std::swap(from, to);
  }
  // Three passes leave the sorted entries in `tmp`.
  v.swap(tmp);
}

// Per band, (value << 32 | row index) ascending: a bucket is a run of one
// value, its hub the first (smallest) row.
class BandIndex {
 public:
  explicit BandIndex(std::span<const SigRow> rows) {
    tbb::parallel_for(size_t{0}, kBands, [&](size_t band) {
      std::vector<uint64_t>& v = entries_[band];
      v.resize(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) v[i] = (static_cast<uint64_t>(band_value(rows[i], band)) << 32) | i;
      sort_by_value(v);
      uint64_t w = 0;
      for (size_t lo = 0; lo < v.size();) {
        size_t hi = lo + 1;
        while (hi < v.size() && (v[hi] >> 32) == (v[lo] >> 32)) ++hi;
        if (hi - lo >= 2) {
          buckets_[band].push_back(
              {static_cast<uint32_t>(v[lo] >> 32), static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo), w});
          w += want_of(hi - lo);
        }
        lo = hi;
      }
      band_want_[band] = w;
    });
    for (size_t band = 0; band < kBands; ++band) {
      for (Bucket& b : buckets_[band]) b.cum += want_;
      want_ += band_want_[band];
    }
  }

  const Bucket* find(size_t band, uint32_t value) const {
    const std::vector<Bucket>& v = buckets_[band];
    auto it = std::lower_bound(v.begin(), v.end(), value, [](const Bucket& b, uint32_t x) { return b.value < x; });
    return it != v.end() && it->value == value ? &*it : nullptr;
  }
  std::span<const uint64_t> members(size_t band, const Bucket& b) const {
    return {entries_[band].data() + b.start, b.size};
  }
  const std::vector<Bucket>& buckets(size_t band) const { return buckets_[band]; }
  // The rows with `value` in `band`, however many.
  std::span<const uint64_t> rows_with(size_t band, uint32_t value) const {
    const std::vector<uint64_t>& v = entries_[band];
    const uint64_t first = static_cast<uint64_t>(value) << 32;
    auto lo = std::lower_bound(v.begin(), v.end(), first);
    auto hi = std::upper_bound(lo, v.end(), first | 0xFFFFFFFFull);
    return {v.data() + (lo - v.begin()), static_cast<size_t>(hi - lo)};
  }

 private:
  std::array<std::vector<uint64_t>, kBands> entries_;
  std::array<std::vector<Bucket>, kBands> buckets_;
  std::array<uint64_t, kBands> band_want_{};
  uint64_t want_ = 0;
};

struct Partner {
  uint32_t row;
  uint8_t score;
};

// Accepted partners and best 8 of rows, computed on demand.
class Partners {
 public:
  Partners(std::span<const SigRow> rows, const BandIndex& index, uint64_t ceiling)
      : rows_(rows), index_(index), ceiling_(ceiling) {}

  // Ascending by row.
  const std::vector<Partner>& of(uint32_t x) {
    auto it = accepted_.find(x);
    if (it != accepted_.end()) return it->second;
    std::vector<uint32_t> cand;
    for (size_t band = 0; band < kBands; ++band) {
      const Bucket* b = index_.find(band, band_value(rows_[x], band));
      if (!b || b->cum >= ceiling_) continue;
      const auto m = index_.members(band, *b);
      const uint64_t mine = static_cast<uint64_t>(
          std::lower_bound(m.begin(), m.end(), (static_cast<uint64_t>(b->value) << 32) | x) - m.begin());
      if (is_star(m.size()) && mine != 0) {
        // Only the hub pairs with the other members of a star bucket.
        if (generated(b->cum, m.size(), 0, mine, ceiling_)) cand.push_back(low(m[0]));
        continue;
      }
      for (uint64_t k = 0; k < m.size(); ++k)
        if (k != mine && generated(b->cum, m.size(), std::min(k, mine), std::max(k, mine), ceiling_))
          cand.push_back(low(m[k]));
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::vector<Partner> out;
    for (uint32_t c : cand) {
      const uint8_t s = score_rows(rows_[x], rows_[c]);
      if (s != 0) out.push_back({c, s});
    }
    return accepted_.emplace(x, std::move(out)).first->second;
  }

  // The rows of x's best partners (score descending, row ascending, the
  // first kKeptPartners), ascending by row.
  const std::vector<uint32_t>& best(uint32_t x) {
    auto it = best_.find(x);
    if (it != best_.end()) return it->second;
    std::vector<Partner> p = of(x);
    std::sort(p.begin(), p.end(), [](const Partner& a, const Partner& b) {
      return a.score != b.score ? a.score > b.score : a.row < b.row;
    });
    std::vector<uint32_t> out;
    for (size_t i = 0; i < std::min(p.size(), kKeptPartners); ++i) out.push_back(p[i].row);
    std::sort(out.begin(), out.end());
    return best_.emplace(x, std::move(out)).first->second;
  }

 private:
  std::span<const SigRow> rows_;
  const BandIndex& index_;
  uint64_t ceiling_;
  std::unordered_map<uint32_t, std::vector<Partner>> accepted_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> best_;
};

// The rows whose pairs are decided again and those pairs, with the flat
// tables the callers read them through.
struct Decided {
  std::vector<uint32_t> at;     // id -> row index, kNone for no row
  std::vector<uint8_t> dirty;   // id -> decided again
  std::vector<uint64_t> dirty_ids;  // ascending
  std::vector<SimilarPair> pairs;   // ascending, no repeats
};

std::optional<Decided> decide_again(std::span<const SigRow> rows, std::span<const uint64_t> changed,
                                    std::span<const SigRow> before, std::span<const SimilarPair> prior,
                                    std::span<const SigRow> departed, std::span<const uint64_t> departed_partners,
                                    uint64_t ceiling) {
  // Ids index flat tables; row indices are 32-bit, as in the search.
  uint64_t max_id = 0;
  for (const SigRow& r : rows) max_id = std::max(max_id, r.id);
  for (uint64_t id : changed) max_id = std::max(max_id, id);
  for (const SigRow& r : before) max_id = std::max(max_id, r.id);
  for (const SimilarPair& p : prior) max_id = std::max({max_id, p.first, p.second});
  for (uint64_t id : departed_partners) max_id = std::max(max_id, id);
  if (max_id >= kNone || rows.size() >= kNone) return std::nullopt;
  std::vector<uint32_t> at(max_id + 1, kNone);
  for (size_t i = 0; i < rows.size(); ++i) at[rows[i].id] = static_cast<uint32_t>(i);
  std::vector<uint8_t> is_changed(max_id + 1, 0), dirty(max_id + 1, 0);
  std::vector<uint64_t> dirty_ids;
  auto mark = [&](uint64_t id) {
    if (!dirty[id]) dirty[id] = 1, dirty_ids.push_back(id);
  };
  for (uint64_t id : changed) is_changed[id] = 1, mark(id);
  for (uint64_t id : departed_partners) mark(id);

  const BandIndex index(rows);

  // The buckets a changed row left or joined: their size and hub before.
  struct Was {
    uint64_t key;  // band << 32 | value
    uint64_t size = 0, hub = UINT64_MAX;
    bool departed = false;  // a departed row has no place in the new order
  };
  std::vector<uint64_t> keys;
  auto add_keys = [&](const SigRow& r) {
    for (size_t band = 0; band < kBands; ++band) keys.push_back((static_cast<uint64_t>(band) << 32) | band_value(r, band));
  };
  for (const SigRow& r : before) add_keys(r);
  for (const SigRow& r : departed) add_keys(r);
  for (uint64_t id : changed)
    if (at[id] != kNone) add_keys(rows[at[id]]);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Was> was;
  was.reserve(keys.size());
  for (uint64_t key : keys) {
    const size_t band = key >> 32;
    const uint32_t value = low(key);
    Was w{key};
    for (uint64_t e : index.rows_with(band, value)) {
      const uint64_t id = rows[low(e)].id;
      if (!is_changed[id]) ++w.size, w.hub = std::min(w.hub, id);
    }
    for (const SigRow& r : before)
      if (band_value(r, band) == value) ++w.size, w.hub = std::min(w.hub, r.id);
    for (const SigRow& r : departed)
      if (band_value(r, band) == value) ++w.size, w.departed = true;
    was.push_back(w);
  }

  // Every bucket in generation order, its raw start before the change being
  // its start now moved by the change in count of the buckets before it.
  int64_t moved = 0;  // raw candidates before minus after, so far
  size_t next = 0;
  for (size_t band = 0; band < kBands; ++band) {
    for (const Bucket& b : index.buckets(band)) {
      const uint64_t key = (static_cast<uint64_t>(band) << 32) | b.value;
      for (; next < was.size() && was[next].key < key; ++next) {
        const uint64_t now_size = index.rows_with(was[next].key >> 32, low(was[next].key)).size();
        moved += static_cast<int64_t>(want_of(was[next].size)) - static_cast<int64_t>(want_of(now_size));
      }
      const bool touched = next < was.size() && was[next].key == key;
      const uint64_t size_was = touched ? was[next].size : b.size;
      const int64_t cum_was = static_cast<int64_t>(b.cum) + moved;
      if (cum_was < 0) return std::nullopt;
      const uint64_t cw = static_cast<uint64_t>(cum_was);
      const bool all_now = b.cum + want_of(b.size) <= ceiling, none_now = b.cum >= ceiling;
      const bool all_was = cw + want_of(size_was) <= ceiling, none_was = cw >= ceiling;
      bool redo = false;
      if (none_now && none_was) {
        redo = false;
      } else if (!(all_now && all_was)) {
        redo = true;
      } else if (touched) {
        const Was& w = was[next];
        const bool star_was = is_star(w.size), star_now = is_star(b.size);
        const uint64_t hub_now = rows[low(index.members(band, b)[0])].id;
        redo = (star_was || star_now) && (w.departed || star_was != star_now || w.hub != hub_now);
      }
      if (redo)
        for (uint64_t e : index.members(band, b)) mark(rows[low(e)].id);
    }
  }

  Partners partners(rows, index, ceiling);
  for (const SimilarPair& p : prior) {
    if (is_changed[p.first]) mark(p.second);
    if (is_changed[p.second]) mark(p.first);
  }
  for (uint64_t id : changed)
    if (at[id] != kNone)
      for (const Partner& q : partners.of(at[id])) mark(rows[q.row].id);

  // Pairs of the rows whose best partners may have moved, decided again:
  // each touches a dirty row, so none is among the carried ones.
  std::vector<SimilarPair> decided;
  std::sort(dirty_ids.begin(), dirty_ids.end());
  for (uint64_t id : dirty_ids) {
    const uint32_t x = at[id];
    if (x == kNone) continue;
    const std::vector<Partner> px = partners.of(x);
    const std::vector<uint32_t> best_x = partners.best(x);
    for (const Partner& q : px) {
      if (std::binary_search(best_x.begin(), best_x.end(), q.row) ||
          std::binary_search(partners.best(q.row).begin(), partners.best(q.row).end(), x)) {
        const uint64_t a = rows[x].id, b = rows[q.row].id;
        decided.push_back({std::min(a, b), std::max(a, b), q.score});
      }
    }
  }
  std::sort(decided.begin(), decided.end(), pair_less);
  decided.erase(std::unique(decided.begin(), decided.end()), decided.end());

  return Decided{std::move(at), std::move(dirty), std::move(dirty_ids), std::move(decided)};
}

}  // namespace

std::optional<std::vector<SimilarPair>> similar_pairs_after_change(
    std::span<const SigRow> rows, std::span<const uint64_t> changed, std::span<const SigRow> before,
    std::span<const SimilarPair> prior, std::span<const SigRow> departed,
    std::span<const uint64_t> departed_partners, uint64_t ceiling) {
  std::optional<Decided> again = decide_again(rows, changed, before, prior, departed, departed_partners, ceiling);
  if (!again) return std::nullopt;
  const std::vector<uint32_t>& at = again->at;
  const std::vector<uint8_t>& dirty = again->dirty;
  const std::vector<SimilarPair>& decided = again->pairs;
  // Carried pairs, each checked against the rows' score.
  std::vector<uint8_t> keep(prior.size(), 0);
  std::atomic<bool> disagrees{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, prior.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const SimilarPair& p = prior[i];
      if (dirty[p.first] || dirty[p.second]) continue;
      const uint32_t a = at[p.first], b = at[p.second];
      if (a == kNone || b == kNone || p.first >= p.second || score_rows(rows[a], rows[b]) != p.score) {
        disagrees.store(true, std::memory_order_relaxed);
        continue;
      }
      keep[i] = 1;
    }
  });
  if (disagrees.load()) return std::nullopt;

  // The carried pairs and the decided ones merged into a list sized once.
  size_t carried = 0;
  for (uint8_t k : keep) carried += k;
  std::vector<SimilarPair> out;
  out.reserve(carried + decided.size());
  auto d = decided.begin();
  for (size_t i = 0; i < prior.size(); ++i) {
    if (!keep[i]) continue;
    for (; d != decided.end() && pair_less(*d, prior[i]); ++d) out.push_back(*d);
    if (out.empty() || !(out.back() == prior[i])) out.push_back(prior[i]);
  }
  out.insert(out.end(), d, decided.end());
  return out;
}

std::optional<PairChanges> similar_pair_changes(std::span<const SigRow> rows, std::span<const uint64_t> changed,
                                                std::span<const SigRow> before, std::span<const SimilarPair> prior,
                                                std::span<const SigRow> departed,
                                                std::span<const uint64_t> departed_partners, uint64_t ceiling) {
  std::optional<Decided> again = decide_again(rows, changed, before, prior, departed, departed_partners, ceiling);
  if (!again) return std::nullopt;
  PairChanges out;
  const std::vector<uint8_t>& dirty = again->dirty;
  for (const SimilarPair& p : prior)
    if (dirty[p.first] || dirty[p.second]) out.removed.push_back(p);
  out.dirty = std::move(again->dirty_ids);
  out.decided = std::move(again->pairs);
  return out;
}

}  // namespace pelnar::similar
