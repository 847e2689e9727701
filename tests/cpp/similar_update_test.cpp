// similar_pairs_after_change: the update of a search after a few rows
// changed gives the pairs of the search over the changed rows, through
// star buckets forming, dissolving and changing hub, rows departing from
// the numbering and a candidate ceiling that cuts the search; it declines a prior
// that is not the search of its rows. similar_pair_changes gives the same
// update as the pairs it removes and decides again.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "similar/similar_pairs.h"
#include "similar/similar_update.h"

namespace pelnar::similar {
namespace {

using Bytes = std::array<uint8_t, kSketchBytes>;

// Rows in clusters of near copies (partners at scores 70..100), 70 near
// clones agreeing on bands 0..7 (star buckets), and 64 others (one more makes
// them star buckets). Ids start at 100 and leave gaps.
struct Tree {
  std::mt19937 rng;
  std::map<uint64_t, SigRow> rows;
  std::vector<Bytes> bases;
  uint64_t next_id = 100;

  explicit Tree(uint32_t seed) : rng(seed) {
    for (int c = 0; c < 12; ++c) bases.push_back(random_bytes());
    for (int i = 0; i < 240; ++i) add(near(bases[i % bases.size()]));
    for (int i = 0; i < 70; ++i) add(sharing_band(0, 7));
    for (int i = 0; i < 64; ++i) add(sharing_band(1, 9));
    for (int i = 0; i < 40; ++i) add(random_bytes());
  }

  Bytes random_bytes() {
    Bytes b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  // `base` with up to 22 bytes redrawn: some partners score, some do not.
  Bytes near(const Bytes& base) {
    Bytes b = base;
    const int k = static_cast<int>(rng() % 23);
    for (int i = 0; i < k; ++i) b[rng() % kSketchBytes] = static_cast<uint8_t>(rng());
    return b;
  }
  // One of the near clones of `tag`: bands 0..7 as every clone of the tag
  // has them, with band `band` set to `tag` repeated, and one byte redrawn in
  // each of bands 8..15. Two clones score at least 75 but share no band past
  // 7 (mostly), so in a star bucket only the hub pairs with the others.
  Bytes sharing_band(size_t band, uint8_t tag) {
    auto [it, fresh] = clone_bases.try_emplace(tag);
    if (fresh) it->second = random_bytes();
    Bytes b = it->second;
    for (size_t k = 0; k < 4; ++k) b[4 * band + k] = tag;
    for (size_t j = 8; j < kBands; ++j) b[4 * j + rng() % 4] = static_cast<uint8_t>(rng());
    return b;
  }
  std::map<uint8_t, Bytes> clone_bases;
  uint32_t shingles() { return rng() % 10 == 0 ? 40 : 100; }
  void add(const Bytes& b) {
    rows[next_id] = SigRow{next_id, shingles(), b};
    next_id += 1 + rng() % 3;
  }
  std::vector<SigRow> list() const {
    std::vector<SigRow> out;
    for (const auto& [id, r] : rows) out.push_back(r);
    return out;
  }
  // A random id present in the tree.
  uint64_t some_id() {
    auto it = rows.begin();
    std::advance(it, rng() % rows.size());
    return it->first;
  }
};

struct Change {
  std::vector<SigRow> before;
  std::vector<uint64_t> changed;
};

// Applies `ops` random edits and records what changed.
Change edit(Tree& t, int ops) {
  std::map<uint64_t, std::optional<SigRow>> old;
  auto remember = [&](uint64_t id) {
    if (old.count(id)) return;
    auto it = t.rows.find(id);
    old[id] = it == t.rows.end() ? std::nullopt : std::optional<SigRow>(it->second);
  };
  for (int i = 0; i < ops; ++i) {
    const uint64_t id = t.some_id();
    switch (t.rng() % 7) {
      case 0:  // redrawn near a cluster
        remember(id), t.rows[id].bytes = t.near(t.bases[t.rng() % t.bases.size()]);
        break;
      case 1:  // removed
        remember(id), t.rows.erase(id);
        break;
      case 2:  // a new row in a cluster
        remember(t.next_id), t.add(t.near(t.bases[t.rng() % t.bases.size()]));
        break;
      case 3:  // joins the band-1 bucket (may make it a star)
        remember(id), t.rows[id].bytes = t.sharing_band(1, 9);
        break;
      case 4: {  // a new first row of the band-0 star bucket: its hub moves
        const uint64_t low = t.rng() % 100;
        if (t.rows.count(low)) break;
        remember(low), t.rows[low] = SigRow{low, 100, t.sharing_band(0, 7)};
        break;
      }
      case 5:  // leaves the band-0 bucket, or whatever bucket it was in
        remember(id), t.rows[id].bytes = t.random_bytes();
        break;
      default:  // the shingle count moves
        remember(id), t.rows[id].shingles = t.rows[id].shingles == 100 ? 45 : 100;
        break;
    }
  }
  Change c;
  for (const auto& [id, was] : old) {
    auto it = t.rows.find(id);
    const bool same = was && it != t.rows.end() && *was == it->second;
    if (same) continue;
    c.changed.push_back(id);
    if (was) c.before.push_back(*was);
  }
  return c;
}

// With the build's ceiling and with ceilings that cut the search inside
// the near-clone clusters and inside the star buckets' bands.
TEST(SimilarUpdate, EqualsTheSearchAfterRandomEdits) {
  size_t updated = 0, truncated = 0;
  for (const uint64_t ceiling : {kCandidateCeiling, uint64_t{1500}, uint64_t{9000}})
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    Tree t(seed);
    std::vector<SimilarPair> prior = similar_pairs(t.list(), nullptr, ceiling).pairs;
    for (int round = 0; round < 4; ++round) {
      Change c = edit(t, 1 + static_cast<int>(seed % 5) * round);
      const std::vector<SigRow> rows = t.list();
      SearchCounts counts;
      const std::vector<SimilarPair> want = similar_pairs(rows, &counts, ceiling).pairs;
      truncated += counts.ceiling_reached;
      // On odd rounds removed rows depart, as a renumbering drops them: their
      // pairs leave the prior and their partners are named.
      std::vector<SigRow> departed;
      std::vector<uint64_t> partners;
      if (round % 2 == 1) {
        std::set<uint64_t> gone;
        for (const SigRow& r : c.before)
          if (!t.rows.count(r.id)) gone.insert(r.id), departed.push_back(r);
        std::erase_if(c.changed, [&](uint64_t id) { return gone.count(id) > 0; });
        std::erase_if(c.before, [&](const SigRow& r) { return gone.count(r.id) > 0; });
        std::erase_if(prior, [&](const SimilarPair& p) {
          const bool a = gone.count(p.first) > 0, b = gone.count(p.second) > 0;
          if (a && !b) partners.push_back(p.second);
          if (b && !a) partners.push_back(p.first);
          return a || b;
        });
        std::sort(partners.begin(), partners.end());
        partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      }
      auto got = similar_pairs_after_change(rows, c.changed, c.before, prior, departed, partners, ceiling);
      ASSERT_TRUE(got) << "ceiling " << ceiling << " seed " << seed << " round " << round;
      ASSERT_EQ(*got, want) << "ceiling " << ceiling << " seed " << seed << " round " << round;
      // The changes alone: the prior pairs touching a dirty id leave, the
      // decided ones join, and that gives the search too.
      auto changes = similar_pair_changes(rows, c.changed, c.before, prior, departed, partners, ceiling);
      ASSERT_TRUE(changes) << "ceiling " << ceiling << " seed " << seed << " round " << round;
      const std::set<uint64_t> dirty(changes->dirty.begin(), changes->dirty.end());
      std::vector<SimilarPair> removed, applied;
      for (const SimilarPair& p : prior)
        (dirty.count(p.first) || dirty.count(p.second) ? removed : applied).push_back(p);
      EXPECT_EQ(changes->removed, removed) << "ceiling " << ceiling << " seed " << seed << " round " << round;
      for (const SimilarPair& p : changes->decided)
        EXPECT_TRUE(dirty.count(p.first) || dirty.count(p.second)) << "seed " << seed << " round " << round;
      applied.insert(applied.end(), changes->decided.begin(), changes->decided.end());
      std::sort(applied.begin(), applied.end(), [](const SimilarPair& a, const SimilarPair& b) {
        return std::tie(a.first, a.second, a.score) < std::tie(b.first, b.second, b.score);
      });
      ASSERT_EQ(applied, want) << "ceiling " << ceiling << " seed " << seed << " round " << round;
      updated += !c.changed.empty();
      prior = want;
    }
  }
  EXPECT_GT(updated, 200u);
  EXPECT_GT(truncated, 100u);
}

TEST(SimilarUpdate, StarBucketFormsDissolvesAndChangesHub) {
  Tree t(99);
  const std::vector<SimilarPair> prior = similar_pairs(t.list()).pairs;
  struct Case {
    const char* label;
    std::function<Change(Tree&)> apply;
  };
  auto change_of = [](Tree& t, std::vector<uint64_t> ids, const std::vector<SigRow>& before) {
    (void)t;
    std::sort(ids.begin(), ids.end());
    return Change{before, ids};
  };
  const std::vector<Case> cases = {
      {"65th member of band 1",
       [&](Tree& t) {
         const uint64_t id = t.next_id;
         t.add(t.sharing_band(1, 9));
         return change_of(t, {id}, {});
       }},
      {"new hub of the band-0 star",
       [&](Tree& t) {
         t.rows[5] = SigRow{5, 100, t.sharing_band(0, 7)};
         return change_of(t, {5}, {});
       }},
      {"hub of the band-0 star leaves",
       [&](Tree& t) {
         uint64_t hub = 0;
         for (const auto& [id, r] : t.rows)
           if (band_value(r, 0) == 0x07070707u) {
             hub = id;
             break;
           }
         const SigRow was = t.rows[hub];
         t.rows.erase(hub);
         return change_of(t, {hub}, {was});
       }},
  };
  for (const Case& c : cases) {
    Tree copy = t;
    const Change ch = c.apply(copy);
    const std::vector<SigRow> rows = copy.list();
    auto got = similar_pairs_after_change(rows, ch.changed, ch.before, prior);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(*got, similar_pairs(rows).pairs) << c.label;
  }
}

TEST(SimilarUpdate, DeclinesAPriorThatIsNotTheSearch) {
  Tree t(7);
  const std::vector<SigRow> rows = t.list();
  const std::vector<SimilarPair> search = similar_pairs(rows).pairs;
  ASSERT_FALSE(search.empty());
  EXPECT_EQ(similar_pairs_after_change(rows, {}, {}, search), search);
  // One carried pair with a score the rows do not give; one pair of a row
  // that does not exist.
  std::vector<SimilarPair> wrong_score = search;
  wrong_score.back().score = wrong_score.back().score == 100 ? 99 : 100;
  EXPECT_FALSE(similar_pairs_after_change(rows, {}, {}, wrong_score));
  std::vector<SimilarPair> missing_row = search;
  missing_row.push_back({rows.back().id + 1, rows.back().id + 2, 90});
  EXPECT_FALSE(similar_pairs_after_change(rows, {}, {}, missing_row));
}

}  // namespace
}  // namespace pelnar::similar
