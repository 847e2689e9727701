// Step 5 of the defs-changed surgery: the edge buckets with dirty rows (rows
// of changed files, rows whose similarity pairing changed) or an edited
// block are rewritten; every other slab stays linked, since its rows name
// sources relative to the bucket and targets by file key and ordinal.
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "graph_splice/edge_slab.h"
#include "families/file_io.h"
#include "families/graph_cache.h"
#include "families/store.h"
#include "graph/edge_type.h"
#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/out_of_memory.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

using defs_stable::edge_class;
using defs_stable::localize;
using defs_stable::SlabRow;

constexpr uint16_t kSimilarTo = graph::EdgeType::SimilarTo.code;

// The plan file whose changed range holds `row` (the first in plan order).
std::optional<size_t> changed_file_of(const Surgery& s, uint64_t row) {
  for (size_t i = 0; i < s.changed_ranges.size(); ++i) {
    if (row >= s.changed_ranges[i].first && row < s.changed_ranges[i].second) return i;
  }
  return std::nullopt;
}

// One plan file's fresh edges by source row, each source's in list order.
using EdgesBySource = std::unordered_map<uint64_t, std::vector<const PlanEdge*>>;

EdgesBySource by_source(std::span<const PlanEdge> list) {
  EdgesBySource out;
  for (const PlanEdge& e : list) out[e.source].push_back(&e);
  return out;
}

// Appends the edges of `index` whose source is `row`, localized for the
// bucket starting at `first`.
Result<Unit, IoError> append_fresh(const Surgery& s, const EdgesBySource& index, uint64_t row,
                                   uint64_t first, std::vector<SlabRow>& out) {
  auto it = index.find(row);
  if (it == index.end()) return Unit{};
  for (const PlanEdge* e : it->second) {
    PELNAR_TRY_ASSIGN(auto r, localize(s.successor_map, first, e->source, e->target, e->word));
    out.push_back(r);
  }
  return Unit{};
}

// What the bucket pass reads: the dirty rows, the similarity rows of dirty
// sources and the fresh edges of every plan file.
struct EdgeInputs {
  std::vector<uint8_t> dirty;  // one flag per successor row
  std::unordered_map<uint64_t, std::vector<SlabRow>> similar;
  std::vector<EdgesBySource> fresh_edges, fresh_requests;
  std::unordered_map<uint64_t, const ShiftBlock*> block_of_key;
  std::optional<families::graphcache::SlabWriter> cache;
};

// One rewritten bucket: its rows and its slab image.
struct BucketOut {
  std::vector<SlabRow> rows;
  std::vector<uint8_t> bytes;
  uint64_t digest = 0;
  std::optional<families::TocRow> cache_row;  // its adjacency cache slab, when written
};

// Rewrites bucket `b` of the edge family into the staging directory.
Result<BucketOut, IoError> rewrite_bucket(const Surgery& s, const EdgeInputs& in, uint32_t b) {
  const auto& bases = s.successor_map.bases();
  const auto& prior_bases = s.prior_map.bases();
  auto append_similar = [&](uint64_t row, std::vector<SlabRow>& out) {
    if (auto it = in.similar.find(row); it != in.similar.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  };
  // A carried row naming a row of an edited file by ordinal still names the
  // same definition only where that ordinal is unmoved.
  auto keeps_ordinal = [&](const SlabRow& r) {
    auto it = in.block_of_key.find(r.target_key);
    if (it == in.block_of_key.end()) return true;
    const auto& flags = it->second->unmoved;
    return r.target_ordinal < flags.size() && flags[r.target_ordinal] == 1;
  };
  // Only rows of this bucket count as its dirty rows.
  auto dirty_here = [&](uint64_t row) { return row < bases[b + 1] && row < in.dirty.size() && in.dirty[row]; };

  const std::string prior_slab = families::slab_path(s.prior_dir, families::kEdgesFamily, b);
  PELNAR_TRY_ASSIGN(auto old, defs_stable::read_edge_slab(prior_slab, b));
  const uint64_t prior_first = prior_bases[b];
  const uint64_t first = bases[b];
  BucketOut result;
  std::vector<SlabRow>& out = result.rows;
  out.reserve(old.size());
  size_t cursor = 0;
  for (uint64_t j = 0; prior_first + j < prior_bases[b + 1]; ++j) {
    const size_t run_start = cursor;
    while (cursor < old.size() && old[cursor].source == j) ++cursor;
    std::span<const SlabRow> run(old.data() + run_start, cursor - run_start);
    const uint64_t prior_row = prior_first + j;
    if (s.shift.block_containing_old(prior_row)) continue;
    auto n = s.shift.translate(prior_row);
    if (!n || *n < first || *n - first > 0xffffffffull) {
      return Err(surgery_fail("defs-changed: untranslatable carried source"));
    }
    const auto local = static_cast<uint32_t>(*n - first);
    if (!dirty_here(*n)) {
      for (SlabRow r : run) {
        if (!keeps_ordinal(r)) {
          return Err(surgery_fail("defs-changed: a non-dirty edge targets the edited block"));
        }
        r.source = local;
        out.push_back(r);
      }
      continue;
    }
    for (size_t k = 1; k < run.size(); ++k) {
      if (edge_class(run[k].word) < edge_class(run[k - 1].word)) {
        return Err(surgery_fail(
            "defs-changed: prior edge run interleaves log phases \xe2\x80\x94 premise violated"));
      }
    }
    bool stale = false;
    auto take_class = [&](uint8_t c) {
      for (SlabRow r : run) {
        if (edge_class(r.word) != c) continue;
        stale = stale || !keeps_ordinal(r);
        r.source = local;
        out.push_back(r);
      }
    };
    take_class(0);
    take_class(1);
    if (auto f = changed_file_of(s, *n)) {
      PELNAR_TRY(append_fresh(s, in.fresh_edges[*f], *n, first, out));
      append_similar(*n, out);
      PELNAR_TRY(append_fresh(s, in.fresh_requests[*f], *n, first, out));
    } else {
      take_class(2);
      append_similar(*n, out);
      take_class(4);
    }
    if (stale) {
      return Err(surgery_fail("defs-changed: a non-dirty edge targets the edited block"));
    }
  }
  if (cursor != old.size()) {
    return Err(surgery_fail("defs-changed: prior edge slab rows out of source order"));
  }
  const size_t carried_end = out.size();

  // The edited blocks of the bucket: their rows come from the seals and
  // the plan only.
  for (const ShiftBlock* block : s.shift.blocks_of_bucket(b)) {
    size_t pf = 0;
    while (pf < s.plan.files.size() && s.plan.files[pf].file_key != block->file_key) ++pf;
    if (pf == s.plan.files.size()) {
      return Err(surgery_fail("defs-changed: edited file missing from the plan"));
    }
    PELNAR_ASSERT(block->seal < s.seals.size() && s.seals[block->seal].graph, "every block has its seal graph");
    const kg::Kg& seal = *s.seals[block->seal].graph;
    for (uint32_t i = 0; i < block->new_count; ++i) {
      const uint64_t n = block->new_start + i;
      auto targets = seal.graph_out_targets(i);
      auto words = seal.graph_out_edge_types(i);
      for (size_t k = 0; k < targets.size() && k < words.size(); ++k) {
        if (edge_class(words[k]) != 0) continue;
        const uint64_t t = uint64_t{targets[k]} + block->new_start;
        if (targets[k] >= block->new_count || t > 0xffffffffull) {
          return Err(surgery_fail("defs-stable: edge endpoint outside the universe"));
        }
        PELNAR_TRY_ASSIGN(auto r, localize(s.successor_map, first, n, static_cast<uint32_t>(t), words[k]));
        out.push_back(r);
      }
      PELNAR_TRY(append_fresh(s, in.fresh_edges[pf], n, first, out));
      append_similar(n, out);
      PELNAR_TRY(append_fresh(s, in.fresh_requests[pf], n, first, out));
    }
  }

  // Rows by source, a source's rows in the order written. The carried rows
  // and the block rows each come in source order almost always, and then
  // merging the two runs orders them as a stable sort would.
  const auto by_source = [](const SlabRow& x, const SlabRow& y) { return x.source < y.source; };
  const auto mid = out.begin() + static_cast<ptrdiff_t>(carried_end);
  if (std::is_sorted(out.begin(), mid, by_source) && std::is_sorted(mid, out.end(), by_source)) {
    std::inplace_merge(out.begin(), mid, out.end(), by_source);
  } else {
    std::stable_sort(out.begin(), out.end(), by_source);
  }
  std::tie(result.bytes, result.digest) = defs_stable::encode_edge_slab(b, out);
  PELNAR_TRY(families::write_via_tmp(families::slab_path(s.staging, families::kEdgesFamily, b), result.bytes));
  // The bucket's adjacency cache slab, from the rows in hand. Without it
  // the cache step builds the slab from the edge slab read back.
  if (in.cache) {
    if (auto row = in.cache->write(s.staging, b, out, result.digest)) result.cache_row = *row;
  }
  return result;
}

}  // namespace

Result<Unit, IoError> surgery_edges(Surgery& s) {
  const auto& bases = s.successor_map.bases();
  const auto& prior_bases = s.prior_map.bases();
  const uint32_t nb = s.successor_map.bucket_count();
  PELNAR_ASSERT(s.changed_ranges.size() == s.plan.files.size(), "one changed range per plan file");
  if (nb == 0 || prior_bases.size() != bases.size()) {
    return Err(surgery_fail("defs-changed: prior edge TOC unreadable"));
  }
  const uint64_t total = s.successor_map.total_rows();

  // 1. Dirty rows, each counted in the bucket of its changed file's first
  // row (a file never spans buckets) or of itself.
  EdgeInputs in;
  in.dirty.assign(static_cast<size_t>(total), 0);
  std::set<uint32_t> rewrite(s.edited_buckets.begin(), s.edited_buckets.end());
  for (const auto& [first, end] : s.changed_ranges) {
    const uint32_t b = bucket_holding(bases, first);
    rewrite.insert(b);
    for (uint64_t r = first; r < end && r < bases[b + 1] && r < total; ++r) in.dirty[r] = 1;
  }
  for (uint32_t r : s.plan.touched_rows) {
    if (r >= total) return Err(surgery_fail("defs-stable: edge endpoint outside the universe"));
    rewrite.insert(bucket_holding(bases, r));
    in.dirty[r] = 1;
  }

  // 2. Similarity rows by source.
  for (const SimilarityPair& p : s.plan.pairs) {
    for (auto [from, to] : {std::pair{p.first, p.second}, std::pair{p.second, p.first}}) {
      if (from >= total || !in.dirty[from]) continue;
      if (to > 0xffffffffull) {
        return Err(surgery_fail("defs-stable: edge endpoint outside the universe"));
      }
      const auto word = static_cast<uint16_t>(kSimilarTo | (p.score << 8));
      const uint64_t from_bucket_first = bases[bucket_holding(bases, from)];
      PELNAR_TRY_ASSIGN(auto row, localize(s.successor_map, from_bucket_first, from,
                                           static_cast<uint32_t>(to), word));
      in.similar[from].push_back(row);
    }
  }

  for (const ChangedFilePlan& f : s.plan.files) {
    in.fresh_edges.push_back(by_source(f.edges));
    in.fresh_requests.push_back(by_source(f.request_edges));
  }
  for (const ShiftBlock& b : s.shift.blocks) in.block_of_key.emplace(b.file_key, &b);
  if (total <= 0xffffffffull) in.cache.emplace(s.successor_map);

  // 3. The prior table of contents.
  auto toc = families::read_whole_file(s.prior_dir + "/edges/toc.bin");
  if (!toc) return Err(surgery_fail("defs-changed: prior edge TOC unreadable"));

  // 4. The buckets, side by side; the first failure in bucket order wins.
  const std::vector<uint32_t> buckets(rewrite.begin(), rewrite.end());
  if (!buckets.empty() && buckets.back() >= nb) {
    return Err(surgery_fail("defs-changed: edge TOC too short"));
  }
  std::vector<std::optional<Result<BucketOut, IoError>>> done(buckets.size());
  tbb::parallel_for(size_t{0}, buckets.size(), [&](size_t i) {
    try {
      done[i].emplace(rewrite_bucket(s, in, buckets[i]));
    } catch (const std::exception& e) {
      done[i].emplace(Err(IoError::other("defs-changed: " + util::failure_text("compose", e.what()))));
    }
  });
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (!done[i]->ok()) return Err(std::move(*done[i]).error());
    BucketOut o = std::move(*done[i]).value();
    const size_t at = 20 + 24 * size_t{buckets[i]};
    PELNAR_TRY(patch_bucket_count(*toc, at, 24, o.rows.size(), "defs-changed: edge TOC too short",
                                  "defs-changed: edge TOC total disagrees with its buckets"));
    util::store_le<uint64_t>(toc->data() + at + 8, o.bytes.size());
    util::store_le<uint64_t>(toc->data() + at + 16, o.digest);
    s.rewritten_edges[buckets[i]] = std::move(o.rows);
    if (o.cache_row) {
      s.cache_rows.resize(nb);
      s.cache_rows[buckets[i]] = o.cache_row;
    }
  }
  PELNAR_TRY(families::write_via_tmp(s.staging + "/edges/toc.bin", *toc));
  trace::phase_stamp("defs-changed surgery: edges done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
