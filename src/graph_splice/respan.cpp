/*
 * Builds the successor of a prior generation when an edit moved spans but kept the row count of
 * each edited file. A plan keyed by file is first grouped into node buckets, and that grouping
 * then drives the three rewrites: node slabs, evidence slabs and data-flow slabs. Families are
 * carried into staging before these rewrites, which replace the carried files by rename. Node rows
 * are matched by position in the file's block, while evidence and data-flow rows look up their old
 * span in the plan's maps, and a missing entry fails the run. The node digest from the first
 * rewrite is needed at the end to stamp the graph.
 */
#include "graph_splice/respan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "graph_splice/carry.h"
#include "graph_splice/node_slab.h"
#include "families/dataflow.h"
#include "families/edge_family.h"
#include "families/evidence.h"
#include "families/evidence_store.h"
#include "families/file_io.h"
#include "families/node_map.h"
#include "families/span_patch.h"
#include "mem/mapped_store.h"
#include "segment/segment.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::graph_splice::respan {

namespace {

IoError fail(std::string text) { return IoError::invalid_data(std::move(text)); }

// The planned files of each bucket (file-table entries, in file-table
// order), checked against the plan.
struct Planned {
  std::unordered_map<uint64_t, const FileRespan*> by_key;
  std::vector<std::vector<kg::FileRow>> per_bucket;
};

// Groups the prior file rows named by the plan under the bucket their first row falls in. The
// result keeps pointers into `files`, so the plan must outlive it.
Result<Planned, IoError> plan_buckets(const kg::NodeIdMap& map, std::span<const uint64_t> starts,
                                      std::span<const FileRespan> files) {
  Planned p;
  for (const FileRespan& f : files) {
    if (!p.by_key.emplace(f.file_key, &f).second) {
      return Err(fail("respan: duplicate file in plan"));
    }
  }
  // `starts` has one entry more than there are buckets: bucket b owns rows [starts[b], starts[b +
  // 1]), and the last entry is the total.
  const size_t buckets = starts.empty() ? 0 : starts.size() - 1;
  p.per_bucket.resize(buckets);
  size_t found = 0;
  for (const kg::FileRow& row : map.files()) {
    if (!p.by_key.count(row.key) || buckets == 0) continue;
    // The closing total is left out of the search, so a file without rows at the very end still
    // lands in the last bucket. With starts {0, 10, 10, 25}, a file beginning at row 10 gets past
    // both tens and goes to bucket 2, not to the empty bucket 1.
    auto ub = std::upper_bound(starts.begin(), starts.end() - 1, row.first);
    if (ub == starts.begin()) continue;
    p.per_bucket[static_cast<size_t>(ub - starts.begin()) - 1].push_back(row);
    ++found;
  }
  // Plan keys are unique by now, so a smaller count means that some planned file was never placed,
  // and its edit would otherwise be lost silently.
  if (found != files.size()) {
    return Err(fail("respan: a planned file is not in the prior generation"));
  }
  return p;
}

// Removes `to`, links `from` there, copies where the link fails.
Result<Unit, IoError> link_or_copy(const std::string& from, const std::string& to) {
  // A hard link cannot be created over an existing name, so the old entry has to go first.
  families::remove_quietly(to);
  PELNAR_TRY(families::carry_file(from, to));
  return Unit{};
}

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Works through the buckets once in ascending order, either hashing the prior slab as it stands or
// building a new one, and patches the table of contents after the loop. The plan is grouped again
// here, so callers need not have done it.
Result<uint64_t, IoError> rebuild_node_buckets(const std::string& staging,
                                               const std::string& prior,
                                               const kg::NodeIdMap& map,
                                               std::span<const uint64_t> starts,
                                               std::span<const FileRespan> files,
                                               std::optional<std::span<const uint32_t>> scc) {
  PELNAR_TRY_ASSIGN(auto planned, plan_buckets(map, starts, files));
  const uint64_t total = starts.empty() ? 0 : starts.back();
  // One size per prior row is what keeps the per-bucket slices of `scc` below in range.
  if (scc && scc->size() != total) {
    return Err(fail("respan: scc sizes disagree with the node count"));
  }
  const std::string nodes = staging + "/nodes";
  // Must be sampled before the directory is created. An existing directory is taken to hold the
  // carried slabs and heaps already; a new one needs them linked bucket by bucket.
  const bool had_dir = families::is_directory(nodes);
  if (!had_dir) PELNAR_TRY(families::create_dirs(nodes));
  auto toc = families::read_whole_file(prior + "/nodes/toc.bin");
  if (!toc) return Err(fail("respan: prior node TOC unreadable"));

  // The digest depends on bucket order, so each bucket feeds its final slab bytes exactly once,
  // rewritten or not.
  util::Xxh3Stream digest;
  const size_t buckets = planned.per_bucket.size();
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> rewritten;
  for (uint32_t b = 0; b < buckets; ++b) {
    const std::string slab_name = kg::bucket_file_name(b, ".pseg");
    const std::string heap_name = kg::bucket_file_name(b, ".heap");
    // Mapped, not read: most slabs are only hashed for the digest.
    auto mapped = mem::map_shared(prior + "/nodes/" + slab_name, mem::AccessPattern::Sequential);
    if (!mapped) return Err(std::move(mapped).error());
    const std::span<const uint8_t> bytes = (*mapped)->bytes();
    const uint64_t lo = starts[b], hi = starts[b + 1];
    std::optional<segment::Segment> seg;
    bool rewrite = !planned.per_bucket[b].empty();
    // Component sizes can change in a bucket without planned files, so with `scc` given each slab
    // has to be opened and compared.
    if (scc) {
      auto opened = segment::Segment::open_owned(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      if (!opened) return Err(fail("respan: prior node slab: " + opened.error().text()));
      seg = std::move(opened).value();
      if (!rewrite) {
        auto idx = seg->column_index("scc_size");
        auto view = idx ? seg->column_at(*idx) : std::nullopt;
        auto stored = view ? view->as_slice<uint32_t>() : std::nullopt;
        const auto want = scc->subspan(lo, hi - lo);
        // A column that is missing or not readable as u32 counts as different. The comparison also
        // covers the lengths, so a shorter stored column forces a rewrite too.
        rewrite = !stored || !std::equal(stored->begin(), stored->end(), want.begin(), want.end());
      }
    }
    if (!rewrite) {
      digest.update(bytes.data(), bytes.size());
      if (!had_dir) {
        PELNAR_TRY(link_or_copy(prior + "/nodes/" + slab_name, nodes + "/" + slab_name));
        PELNAR_TRY(link_or_copy(prior + "/nodes/" + heap_name, nodes + "/" + heap_name));
      }
      continue;
    }
    // Without `scc` the segment has not been opened yet; this delays the copy of the mapped bytes
    // to the buckets that are rewritten.
    if (!seg) {
      auto opened = segment::Segment::open_owned(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      if (!opened) return Err(fail("respan: prior node slab: " + opened.error().text()));
      seg = std::move(opened).value();
    }
    PELNAR_TRY_ASSIGN(auto cols, defs_changed::read_node_columns(*seg, "respan"));
    PELNAR_TRY_ASSIGN(auto scc_col, defs_changed::read_u32_column(*seg, "scc_size", "respan"));
    // Without new sizes the prior column read above goes back in unchanged.
    if (scc) scc_col.assign(scc->begin() + lo, scc->begin() + hi);
    for (const kg::FileRow& row : planned.per_bucket[b]) {
      const FileRespan& f = *planned.by_key.at(row.key);
      // Fresh values are matched to prior rows by ordinal alone, so a differing count would give
      // spans to the wrong definitions.
      if (f.row_spans.size() != row.count) {
        return Err(fail("respan: fresh row count differs from prior \xe2\x80\x94 not a respan edit"));
      }
      // File rows are numbered across the whole generation, slab columns from the bucket's start.
      // With lo = 100 and row.first = 130, a file of 3 rows fills local rows 30 to 32.
      const uint64_t at = row.first - lo;
      for (uint32_t i = 0; i < row.count; ++i) {
        const uint64_t r = at + i;
        // Stops when the slab holds fewer rows than the id map assigns to this file.
        if (r >= cols.span_start.size()) return Err(fail("respan: node slab rebuild failed"));
        cols.span_start[r] = f.row_spans[i].span_start;
        cols.span_end[r] = f.row_spans[i].span_end;
        cols.content_hash[r] = f.row_spans[i].content_hash;
      }
    }
    PELNAR_TRY_ASSIGN(auto img, defs_changed::build_node_segment(cols, scc_col, "respan"));
    digest.update(img.bytes.data(), img.bytes.size());
    // The carried slab may be a hard link to the prior one, so it is replaced by a rename; writing
    // into it would change the prior generation as well.
    PELNAR_TRY(families::write_via_tmp(nodes + "/" + slab_name, img.bytes));
    if (!had_dir) {
      // Just spans, hashes and component sizes change, while the name, path and signature offsets
      // are copied, so the prior heap still fits the new slab.
      PELNAR_TRY(link_or_copy(prior + "/nodes/" + heap_name, nodes + "/" + heap_name));
    }
    rewritten.push_back({b, {img.bytes.size(), img.digest}});
  }
  for (const auto& [b, lh] : rewritten) {
    // Entries start at byte 20 and are 36 bytes long, with the slab length at +4 and its digest at
    // +12. For bucket 2 the entry is at 92, the length at 96 and the digest at 104, so the table
    // needs at least 112 bytes.
    const size_t at = 20 + 36 * size_t{b};
    if (toc->size() < at + 20) return Err(fail("respan: node TOC too short"));
    util::store_le<uint64_t>(toc->data() + at + 4, lh.first);
    util::store_le<uint64_t>(toc->data() + at + 12, lh.second);
  }
  PELNAR_TRY(families::write_via_tmp(nodes + "/toc.bin", *toc));
  return digest.digest();
}

// Runs in a fixed order: the plan is checked before staging is touched, the carry comes before the
// rewrites that replace carried files, and the stamp comes last because it needs the node digest.
Result<Unit, IoError> respan_generation(const std::string& staging, const std::string& prior,
                                        std::span<const FileRespan> plan, const kg::NodeIdMap* prior_map) {
  // Owns the map when the caller gave none; `map`, `starts` and `nodes` refer to it until the
  // function returns.
  std::optional<kg::NodeIdMap> read_map;
  if (!prior_map) {
    read_map = kg::NodeIdMap::from_dir(prior);
    if (!read_map) return Err(fail("respan: prior generation has no bucketed node store"));
  }
  const kg::NodeIdMap* map = prior_map ? prior_map : &*read_map;
  const auto& starts = map->bases();
  PELNAR_TRY_ASSIGN(auto planned, plan_buckets(*map, starts, plan));
  PELNAR_TRY(carry_families(prior, staging, graph_families()));
  trace::phase_stamp("respan: families carried");
  // No component sizes are passed, so buckets with planned files are the ones rewritten and they
  // keep their prior scc_size column.
  PELNAR_TRY_ASSIGN(uint64_t node_digest,
                    rebuild_node_buckets(staging, prior, *map, starts, plan, std::nullopt));
  trace::phase_stamp("respan: node slabs written");

  // Evidence of the touched buckets: the edited files' rows take their new
  // spans in place; a bucket whose rows the new spans would reorder is
  // decoded and encoded again.
  const families::IdMapNodes nodes(*map);
  auto toc = families::read_whole_file(prior + "/evidence/toc.bin", families::kTocMaxBytes);
  if (!toc) return Err(fail("respan: prior evidence TOC unreadable"));
  // Opened at the first bucket that cannot be patched in place, then reused for later ones.
  std::optional<families::evidence::EvidenceStore> store;
  // The 30 matches where the lookup below reads the old start; the old end is at 34 and the name
  // digest at 16.
  const families::SpanRowLayout evidence_rows{families::evidence::kSlabRow, 30, {{4, 12}, {20, 2}}};
  for (uint32_t b = 0; b < planned.per_bucket.size(); ++b) {
    if (planned.per_bucket[b].empty()) continue;
    const std::string name = families::slab_file_name(b, ".bin");
    PELNAR_TRY_ASSIGN(auto prior_slab, families::read_file(prior + "/evidence/" + name));
    std::vector<families::SpanRange> ranges;
    for (const kg::FileRow& row : planned.per_bucket[b]) {
      const auto& remap = planned.by_key.at(row.key)->ref_remap;
      // Ranges are half open and local to the bucket: with starts[b] = 100, a file of 3 rows from
      // row 130 becomes [30, 33).
      ranges.push_back({static_cast<uint32_t>(row.first - starts[b]),
                        static_cast<uint32_t>(row.first - starts[b] + row.count),
                        [&remap](const uint8_t* r) -> std::optional<std::array<uint32_t, 2>> {
                          auto m = remap.find({util::load_le<uint32_t>(r + 30), util::load_le<uint32_t>(r + 34),
                                               util::load_le<uint32_t>(r + 16)});
                          if (m == remap.end()) return std::nullopt;
                          return m->second;
                        }});
    }
    auto patched = families::patch_slab_spans(families::kEvidenceFamily, prior_slab, evidence_rows, ranges);
    if (!patched) {
      // A span the plan does not know means the edit was no pure respan; the error text is what
      // tells this apart from a damaged slab.
      if (patched.error().text() == families::kNoSpanMapping)
        return Err(fail("respan: evidence row has no span mapping \xe2\x80\x94 not a respan edit"));
      return Err(fail("respan: prior evidence unreadable: " + patched.error().text()));
    }
    families::evidence::BuiltSlab slab;
    if (*patched) {
      slab.bytes = std::move((*patched)->bytes);
      slab.rows = (*patched)->rows;
      slab.hash = (*patched)->hash;
    } else {
      // The patch succeeded but gave no slab, so the rows are decoded, remapped one by one and
      // encoded anew.
      if (!store) store = families::evidence::EvidenceStore::open(prior);
      if (!store) return Err(fail("respan: prior evidence unreadable"));
      auto rows = store->rows_of_bucket(b);
      for (auto& row : rows) {
        auto where = map->locate(row.source);
        if (!where) return Err(fail("respan: evidence row outside the universe"));
        auto it = planned.by_key.find(where->key);
        // Rows whose source lies in an unedited file of the same bucket keep their spans.
        if (it == planned.by_key.end()) continue;
        const auto& remap = it->second->ref_remap;
        auto m = remap.find({row.span[0], row.span[1], row.name_hash});
        if (m == remap.end()) {
          return Err(fail(
              "respan: evidence row has no span mapping \xe2\x80\x94 not a respan edit"));
        }
        row.span = {m->second[0], m->second[1]};
      }
      PELNAR_TRY_ASSIGN(slab, families::evidence::build_slab(b, starts[b], rows, nodes));
    }
    PELNAR_TRY(families::write_via_tmp(staging + "/evidence/" + name, slab.bytes));
    // Evidence entries are 32 bytes from byte 20: row count at +0, slab length at +16, hash at
    // +24. Bucket 3 starts at 116, with its length at 132 and its hash at 140.
    const size_t at = 20 + 32 * size_t{b};
    if (toc->size() < at + 32) return Err(fail("respan: evidence TOC too short"));
    // A respan neither adds nor drops rows, so the stored count acts as a check and is not
    // rewritten.
    if (util::load_le<uint64_t>(toc->data() + at) != slab.rows) {
      return Err(fail("respan: evidence row count moved \xe2\x80\x94 not a respan edit"));
    }
    util::store_le<uint64_t>(toc->data() + at + 16, slab.bytes.size());
    util::store_le<uint64_t>(toc->data() + at + 24, slab.hash);
  }
  PELNAR_TRY(families::write_via_tmp(staging + "/evidence/toc.bin", *toc));
  trace::phase_stamp("respan: evidence slabs written");

  // These families are not rewritten here, so their tables must have arrived with the carry.
  for (const char* name : {"edges/toc.bin", "usage/toc.bin", "sigs/toc.bin"}) {
    if (!families::is_regular_file(staging + "/" + name)) {
      return Err(fail("respan: family TOC missing after carry"));
    }
  }

  // Data flow: the slabs of the touched buckets, spans remapped; the others
  // are carried.
  auto flows = families::dataflow::PriorFlows::open(prior, nodes);
  if (!flows) return Err(fail("respan: prior dataflow unreadable"));
  std::vector<uint32_t> touched;
  for (uint32_t b = 0; b < planned.per_bucket.size(); ++b)
    if (!planned.per_bucket[b].empty()) touched.push_back(b);
  // Decoded form of the remap: reads the bucket's rows and finds the edited file through each
  // row's caller. Rows of unedited files pass through unchanged.
  auto remapped = [&](uint32_t b) -> Result<std::vector<families::dataflow::DataflowRow>, IoError> {
    auto rows = flows->bucket(b);
    if (!rows) return Err(fail("respan: prior dataflow unreadable"));
    for (auto& row : *rows) {
      auto where = map->locate(row.caller);
      if (!where) return Err(fail("respan: dataflow row outside the universe"));
      auto it = planned.by_key.find(where->key);
      if (it == planned.by_key.end()) continue;
      const auto& remap = it->second->span_remap;
      // Data-flow rows are looked up by span alone, without the name digest that evidence needs.
      auto m = remap.find({row.span_start, row.span_end});
      if (m == remap.end()) {
        return Err(fail("respan: dataflow row has no span mapping \xe2\x80\x94 not a respan edit"));
      }
      row.span_start = m->second[0];
      row.span_end = m->second[1];
    }
    return std::move(*rows);
  };
  // The edited files' rows take their new spans in place, unless that
  // would reorder a slab's rows.
  const families::SpanRowLayout flow_rows{families::dataflow::kSlabRowLen, 16, {{4, 12}}};
  // In-place form of the same remap, working on the raw slab bytes. The old start is read at 16
  // and the old end at 20 of a row, in line with `flow_rows`.
  auto patch = [&](uint32_t b, std::span<const uint8_t> prior_slab)
      -> Result<std::optional<families::PatchedSlab>, IoError> {
    std::vector<families::SpanRange> ranges;
    for (const kg::FileRow& row : planned.per_bucket[b]) {
      const auto& remap = planned.by_key.at(row.key)->span_remap;
      ranges.push_back({static_cast<uint32_t>(row.first - starts[b]),
                        static_cast<uint32_t>(row.first - starts[b] + row.count),
                        [&remap](const uint8_t* r) -> std::optional<std::array<uint32_t, 2>> {
                          auto m = remap.find({util::load_le<uint32_t>(r + 16), util::load_le<uint32_t>(r + 20)});
                          if (m == remap.end()) return std::nullopt;
                          return m->second;
                        }});
    }
    auto patched = families::patch_slab_spans(families::dataflow::kDataflowFamily, prior_slab, flow_rows, ranges);
    if (!patched) {
      if (patched.error().text() == families::kNoSpanMapping)
        return Err(fail("respan: dataflow row has no span mapping \xe2\x80\x94 not a respan edit"));
      return Err(fail("respan: prior dataflow unreadable: " + patched.error().text()));
    }
    // An empty result is passed on as a success, so the caller can tell that the slab was not
    // patched from a real failure.
    return std::move(patched).value();
  };
  PELNAR_TRY(families::dataflow::save_successor(staging, prior, *flows, nodes, touched, remapped, patch));
  trace::phase_stamp("respan: data-flow slabs written");

  for (const char* name : {"names.idx", "graph.bin", "reach.bin"}) {
    const std::string from = prior + "/" + name;
    // These files are optional: one the prior generation lacks is skipped without an error.
    if (!exists(from)) continue;
    PELNAR_TRY(link_or_copy(from, staging + "/" + name));
  }
  // Comes after the graph file is in place and the new node digest is known. When no expected
  // stamp can be derived, none is written and the call still succeeds.
  if (exists(staging + "/graph.bin")) {
    if (auto stamp = families::edgestore::expected_stamp(staging, node_digest)) {
      PELNAR_TRY(families::edgestore::write_stamp(staging, stamp->first, stamp->second));
    }
  }
  return Unit{};
}

}  // namespace pelnar::graph_splice::respan
