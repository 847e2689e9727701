// Step 6 of the defs-changed surgery: the cached adjacency of the successor,
// the prior adjacency renumbered by the shift (every row after an edited
// block moved) with the rows of the rewritten edge slabs spliced in.
#include <unordered_map>

#include "graph_splice/defs_changed/surgery.h"
#include "graph_splice/defs_changed/toc_rows.h"
#include "families/edge_family.h"
#include "graph/splice.h"
#include "families/file_io.h"
#include "graph/graph.h"
#include "trace/phase_trace.h"
#include "util/hash.h"

namespace pelnar::graph_splice::defs_changed {

namespace {

constexpr uint64_t kRowSpace = 0xffffffffull;

// XXH3-64 of the node slabs of `dir`, bucket by bucket.
Result<uint64_t, IoError> node_digest(const std::string& dir, uint32_t buckets) {
  util::Xxh3Stream digest;
  for (uint32_t b = 0; b < buckets; ++b) {
    PELNAR_TRY_ASSIGN(auto bytes,
                      families::read_file(dir + "/nodes/" + kg::bucket_file_name(b, ".pseg")));
    digest.update(bytes.data(), bytes.size());
  }
  return digest.digest();
}

}  // namespace

Result<Unit, IoError> surgery_graph_cache(Surgery& s) {
  const auto& bases = s.successor_map.bases();
  const auto& prior_bases = s.prior_map.bases();
  const uint32_t nb = s.successor_map.bucket_count();
  const uint64_t total = s.successor_map.total_rows();
  if (total > kRowSpace || s.prior_map.total_rows() > kRowSpace ||
      prior_bases.size() != bases.size()) {
    return Err(surgery_fail("defs-changed: successor row beyond the row space"));
  }
  // The prior adjacency is translated row by row: it must cover exactly the
  // prior node store, or edges would be lost.
  if (s.prior.node_count() != s.prior_map.total_rows()) {
    return Err(surgery_fail("defs-changed: prior graph disagrees with its node store"));
  }

  // The rewritten buckets' out-edges, spliced into the prior adjacency
  // renumbered by the shift.
  graph::EdgeLog fresh;
  std::vector<graph::RowRange> ranges;
  std::unordered_map<uint64_t, const kg::FileRow*> file_of;
  file_of.reserve(s.successor_map.files().size());
  for (const kg::FileRow& f : s.successor_map.files()) file_of.emplace(f.key, &f);
  for (uint32_t b = 0; b < nb; ++b) {
    auto it = s.rewritten_edges.find(b);
    if (it == s.rewritten_edges.end()) continue;
    ranges.push_back({static_cast<uint32_t>(bases[b]), static_cast<uint32_t>(bases[b + 1])});
    fresh.reserve(it->second.size());
    for (const defs_stable::SlabRow& r : it->second) {
      auto f = file_of.find(r.target_key);
      if (f == file_of.end() || r.target_ordinal >= f->second->count) {
        return Err(surgery_fail("defs-changed: edge dst outside the universe"));
      }
      const uint64_t source = bases[b] + r.source;
      const uint64_t target = f->second->first + r.target_ordinal;
      if (source >= bases[b + 1] || target >= total) {
        return Err(surgery_fail("defs-changed: edge dst outside the universe"));
      }
      fresh.push(static_cast<uint32_t>(source), static_cast<uint32_t>(target), r.word);
    }
  }
  const uint64_t prior_rows = s.prior_map.total_rows();
  std::vector<uint32_t> to(prior_rows, graph::kDroppedRow);
  for (uint64_t r = 0; r < prior_rows; ++r) {
    if (auto t = s.shift.translate(r)) {
      if (*t >= total) return Err(surgery_fail("defs-changed: successor row beyond the row space"));
      to[r] = static_cast<uint32_t>(*t);
    }
  }
  auto spliced = graph::splice_out_edges(s.prior.graph(), ranges, fresh, static_cast<uint32_t>(total), to);
  if (!spliced) {
    if (spliced.error().message().find("kept edge targets a dropped row") != std::string::npos) {
      return Err(surgery_fail("defs-changed: a non-dirty edge targets the edited block"));
    }
    return Err(std::move(spliced).error());
  }
  const graph::Graph& g = spliced.value();
  PELNAR_TRY_ASSIGN(uint64_t digest, node_digest(s.staging, nb));
  if (auto stamp = families::edgestore::expected_stamp(s.staging, digest)) {
    // Without a cache the successor's loader rebuilds the adjacency from the
    // edge family.
    (void)families::edgestore::write_cache(s.staging, g, stamp->first, stamp->second);
  }
  trace::phase_stamp("defs-changed surgery: graph cache done");
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_changed
