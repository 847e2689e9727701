/*
 * Works out what a change of definitions does to the rest of a prior generation: which other files
 * must be resolved again, and where the surviving rows land. Two functions gather referrer files,
 * one through changed names and one through prior edges into rows that did not stay in place. The
 * others carry signature rows, similarity pairs and the node id map through the row shift, with
 * the table from moved_rows giving targets the shift alone lacks. An empty optional means the
 * whole carry fails, while a single row without a successor is dropped or reported as data.
 */
#include "index/compose/defs_changed_rows.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "graph/edge_type.h"
#include "graph/graph.h"
#include "util/hash.h"

namespace pelnar::index::compose {

namespace {

// The largest row that passes is 4294967295; 4294967296 gives none instead of wrapping to row 0.
std::optional<uint32_t> narrow(uint64_t row) {
  if (row > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(row);
}

}  // namespace

// A file listed under several changed names is collected once for each and reduced to one entry by
// the final sort and unique. The edited keys are sorted first because the exclusion is a binary
// search.
std::vector<uint64_t> dirty_referrers(const families::usagestore::UsageStore& usage,
                                      std::span<const EditedSeal> seals) {
  std::vector<uint64_t> edited;
  edited.reserve(seals.size());
  for (const auto& s : seals) edited.push_back(s.file_key);
  std::sort(edited.begin(), edited.end());
  std::vector<uint64_t> dirty;
  for (const auto& s : seals) {
    for (const auto& name : s.changed_names) {
      // The search needs moved_names in ascending order. Referrers of a name that only moved are
      // found by moved_row_referrers through their stored edges instead.
      if (std::binary_search(s.moved_names.begin(), s.moved_names.end(), name)) continue;
      for (uint64_t key : usage.files_of(util::name_hash(name))) {
        if (!std::binary_search(edited.begin(), edited.end(), key)) dirty.push_back(key);
      }
    }
  }
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  return dirty;
}

// Walks the reverse adjacency from each prior row that did not stay in place to its sources, and
// maps each source row to the file that holds it. Removed rows are walked as well as moved ones,
// since neither carries the unmoved flag.
std::optional<std::vector<uint64_t>> moved_row_referrers(const kg::Kg& prior, const kg::NodeIdMap& map,
                                                         std::span<const EditedSeal> seals) {
  std::vector<uint64_t> edited;
  edited.reserve(seals.size());
  for (const auto& s : seals) edited.push_back(s.file_key);
  std::sort(edited.begin(), edited.end());
  const graph::DirectedCsr& in = prior.graph().reverse();
  const uint64_t rows = prior.node_count();
  std::vector<uint64_t> out;
  for (const auto& s : seals) {
    for (uint64_t i = 0; i < s.prior_count; ++i) {
      // A row beyond the end of the flags counts as not unmoved, so a short list widens the result
      // and hides no referrer. With prior_count 3 and flags {1, 0}, rows 1 and 2 are examined.
      if (i < s.unmoved.size() && s.unmoved[i] != 0) continue;
      const uint64_t row = s.prior_start + i;
      // Checked before the cast, because a wrapped row would read the sources of an unrelated
      // node.
      if (row >= rows || row > UINT32_MAX) return std::nullopt;
      const auto target = static_cast<uint32_t>(row);
      for (uint32_t source : in.neighbours(target)) {
        auto where = map.locate(source);
        if (!where) return std::nullopt;
        if (std::binary_search(edited.begin(), edited.end(), where->key)) continue;
        // Any edge of the source into the row other than a similarity one.
        auto targets = prior.graph_out_targets(source);
        auto words = prior.graph_out_edge_types(source);
        bool referent = false;
        // The reverse list names the source but not the edge type, so the source's outgoing
        // targets and words are read side by side until one edge qualifies.
        for (size_t k = 0; k < targets.size() && k < words.size() && !referent; ++k) {
          referent = targets[k] == target && graph::edge_word_type(words[k]) != graph::EdgeType::SimilarTo;
        }
        if (referent) out.push_back(where->key);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The matched list maps a prior ordinal within the file to its new ordinal. With old_start 100,
// new_start 120 and matched[3] = 1, the entry is prior row 103 to successor row 121.
MovedRows moved_rows(const dc::Shift& shift, std::span<const EditedSeal> seals) {
  MovedRows out;
  for (const dc::ShiftBlock& b : shift.blocks) {
    auto seal = std::find_if(seals.begin(), seals.end(), [&](const EditedSeal& s) { return s.file_key == b.file_key; });
    if (seal == seals.end()) continue;
    for (uint64_t i = 0; i < b.prior_count() && i < seal->matched.size(); ++i) {
      const uint32_t to = seal->matched[i];
      const bool unmoved = i < b.unmoved.size() && b.unmoved[i] != 0;
      if (to == kNoMatch || unmoved || to >= b.new_count) continue;
      out.rows.emplace_back(b.old_start + i, b.new_start + to);
    }
  }
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

// The result keeps the input order and is not sorted again: if two definitions swap rows 10 and
// 11, the row for 11 comes before the one for 10.
std::optional<std::vector<similar::SigRow>> translate_sig_rows(
    const dc::Shift& shift, std::span<const families::sigstore::SigFamilyRow> rows,
    std::vector<similar::SigRow>* dropped, const MovedRows* moved) {
  std::vector<similar::SigRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto to = moved ? moved->translate(shift, r.id) : shift.translate(r.id);
    if (!to) {
      if (dropped) dropped->push_back({r.id, r.shingles, r.bytes});
      continue;
    }
    if (!narrow(*to)) return std::nullopt;
    similar::SigRow s;
    s.id = *to;
    s.shingles = r.shingles;
    s.bytes = r.bytes;
    out.push_back(s);
  }
  return out;
}

// A pair with two successors is kept, one with a single successor leaves that end as an orphan,
// and one with none disappears. The caller's vector is rewritten in place, so its content is spent
// even when the result is none.
std::optional<TranslatedPairs> translate_pairs(const dc::Shift& shift, std::vector<similar::SimilarPair>&& pairs,
                                               const MovedRows* moved) {
  // Chunks translated in parallel, each in place into the front of its own
  // stretch; the stretches are then closed up in order.
  constexpr size_t kChunk = size_t{1} << 15;
  // Rounds up: 32769 pairs make two chunks, the second holding one pair, and an empty list makes
  // no chunk.
  const size_t chunks = (pairs.size() + kChunk - 1) / kChunk;
  TranslatedPairs out;
  std::vector<size_t> kept_in(chunks, 0);
  std::vector<std::vector<uint32_t>> orphans_in(chunks), retargeted_in(chunks);
  // A task cannot return a failure through parallel_for, so it raises this flag and leaves.
  // Relaxed stores are enough, as the loop has joined its tasks before the flag is read.
  std::atomic<bool> too_wide{false};
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t lo = c * kChunk, hi = std::min(pairs.size(), lo + kChunk);
    size_t w = lo;
    for (size_t i = lo; i < hi; ++i) {
      const similar::SimilarPair p = pairs[i];
      auto a = shift.translate(p.first);
      auto b = shift.translate(p.second);
      if (moved != nullptr && !moved->rows.empty() && (!a || !b)) {
        // A moved end keeps its pair on its new row; the other end's
        // similarity rows are written again.
        const auto ma = a ? std::nullopt : moved->find(p.first);
        const auto mb = b ? std::nullopt : moved->find(p.second);
        if ((a || ma) && (b || mb)) {
          // Only an end that did not move is listed; a pair whose two ends both moved adds nothing
          // here.
          for (auto end : {ma ? std::optional<uint64_t>{} : a, mb ? std::optional<uint64_t>{} : b}) {
            if (!end) continue;
            auto row = narrow(*end);
            if (!row) {
              too_wide.store(true, std::memory_order_relaxed);
              return;
            }
            retargeted_in[c].push_back(*row);
          }
        }
        // A moved end whose partner has no successor is orphaned below.
        if (!a) a = ma;
        if (!b) b = mb;
      }
      if (a && b) {
        // A moved end can pass its partner, so the ends are ordered again: (10, 20) with 10 moved
        // to 25 becomes (20, 25). The write index never runs ahead of i, so only pairs already
        // read are overwritten.
        pairs[w++] = similar::SimilarPair{std::min(*a, *b), std::max(*a, *b), p.score};
      } else if (a || b) {
        auto row = narrow(a ? *a : *b);
        if (!row) {
          too_wide.store(true, std::memory_order_relaxed);
          return;
        }
        orphans_in[c].push_back(*row);
      }
    }
    kept_in[c] = w - lo;
  });
  if (too_wide.load()) return std::nullopt;
  size_t kept = 0;
  for (size_t c = 0; c < chunks; ++c) {
    const auto from = pairs.begin() + static_cast<ptrdiff_t>(c * kChunk);
    // Stretches move only toward the front, so the forward copy is correct even when source and
    // destination overlap. If the first chunk keeps 32000 pairs, the second moves from 32768 to
    // 32000.
    if (kept != c * kChunk) {
      std::copy(from, from + static_cast<ptrdiff_t>(kept_in[c]), pairs.begin() + static_cast<ptrdiff_t>(kept));
    }
    kept += kept_in[c];
    // Appending in chunk order makes both lists independent of task scheduling. A row can occur
    // more than once in them.
    out.orphans.insert(out.orphans.end(), orphans_in[c].begin(), orphans_in[c].end());
    out.retargeted.insert(out.retargeted.end(), retargeted_in[c].begin(), retargeted_in[c].end());
  }
  pairs.resize(kept);
  out.kept = std::move(pairs);
  // The shift keeps the order of the rows it translates, so sorted pairs
  // usually stay sorted.
  if (!std::is_sorted(out.kept.begin(), out.kept.end(), similar::pair_less))
    std::sort(out.kept.begin(), out.kept.end(), similar::pair_less);
  return out;
}

std::optional<TranslatedPairs> translate_pairs(const dc::Shift& shift,
                                               std::span<const similar::SimilarPair> pairs) {
  return translate_pairs(shift, std::vector<similar::SimilarPair>(pairs.begin(), pairs.end()));
}

std::optional<kg::NodeIdMap> successor_node_map(const dc::Shift& shift, const kg::NodeIdMap& prior) {
  std::vector<uint64_t> bases;
  bases.reserve(prior.bases().size());
  // A negative delta still subtracts after the cast, because unsigned addition wraps: start 50
  // with delta -3 becomes 47.
  for (uint64_t s : prior.bases()) bases.push_back(s + static_cast<uint64_t>(shift.delta_before(s)));
  std::vector<kg::FileRow> files;
  files.reserve(prior.files().size());
  for (const kg::FileRow& f : prior.files()) {
    auto block = std::find_if(shift.blocks.begin(), shift.blocks.end(),
                              [&](const dc::ShiftBlock& b) { return b.file_key == f.key; });
    if (block != shift.blocks.end()) {
      // An edited file takes its start and count from the block, as both may have changed; its old
      // first row need not have a successor.
      files.push_back(kg::FileRow{f.key, block->new_start, block->new_count});
      continue;
    }
    auto first = shift.translate(f.first);
    if (!first) return std::nullopt;
    files.push_back(kg::FileRow{f.key, *first, f.count});
  }
  return kg::NodeIdMap::from_parts(std::move(bases), std::move(files));
}

}  // namespace pelnar::index::compose
