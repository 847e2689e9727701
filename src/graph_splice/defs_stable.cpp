/*
 * Composes a successor generation in a staging directory for edits that leave each edited file's
 * node row count as it was, so row numbers hold in both generations. The entry point locates the
 * edited files, carries the prior families over and loads the prior edge slabs it will consult. It
 * then replaces the affected slabs and tables of contents in chains that run side by side. The
 * chains share the row map, the edited ranges and the loaded slabs, which they only read; the list
 * of removed usage pairs passes from the evidence step to the usage step, which must follow it.
 * Results are gathered per step, so the error returned does not depend on timing.
 */
#include "graph_splice/defs_stable.h"

#include <sys/stat.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "graph_splice/carry.h"
#include "graph_splice/edge_slab.h"
#include "families/dataflow.h"
#include "families/edge_family.h"
#include "families/evidence_store.h"
#include "families/file_io.h"
#include "families/graph_cache.h"
#include "families/node_map.h"
#include "families/usagestore.h"
#include "graph/edge_type.h"
#include "graph/graph.h"
#include "trace/phase_trace.h"
#include "kg/scc.h"
#include "util/bytes.h"
#include "util/out_of_memory.h"

namespace pelnar::graph_splice::defs_stable {

namespace {

IoError fail(std::string text) { return IoError::invalid_data(std::move(text)); }

constexpr uint8_t kCalls = graph::EdgeType::Calls.code;
constexpr uint8_t kSimilarTo = graph::EdgeType::SimilarTo.code;

// The low byte of an edge word is its type code; for similarity edges the high byte carries the
// score, so words must not be compared whole when only the type matters.
uint8_t type_of(uint16_t word) { return static_cast<uint8_t>(word & 0xff); }

// Where an edited file sits in the row space. Entries are parallel to `plan.files`, so they must
// stay in plan order.
struct FileCtx {
  uint64_t first = 0;
  uint32_t bucket = 0;
  uint32_t count = 0;
};

// A half-open row range [start, end) of an edited file. The list is sorted by start and so loses
// plan order, which is why each range carries its file's plan index.
struct Range {
  uint64_t start, end;
  size_t file;
  bool operator<(const Range& o) const { return start < o.start; }
};

// The edited file holding `row`, by its index in the plan.
std::optional<size_t> edited_file_of(const std::vector<Range>& ranges, uint64_t row) {
  // Needs ranges that are sorted and disjoint: then the last one starting at or below the row is
  // the sole candidate. With [10, 15) and [40, 42), row 12 is found in the first, while row 20
  // reaches the same range and fails its end test.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), row,
                             [](uint64_t r, const Range& x) { return r < x.start; });
  if (it == ranges.begin()) return std::nullopt;
  --it;
  if (row < it->end) return it->file;
  return std::nullopt;
}

// The last bucket whose first row is not above `row`.
uint32_t bucket_of(std::span<const uint64_t> starts, uint64_t row) {
  // The search leaves out the final entry, which is the row total. With starts 0, 100, 100, 250,
  // row 100 gives bucket 2, passing over the empty bucket 1, and a row past the total gives the
  // last bucket.
  auto ub = std::upper_bound(starts.begin(), starts.end() - 1, row);
  return static_cast<uint32_t>(std::max<ptrdiff_t>(0, (ub - starts.begin()) - 1));
}

// Clears the target name first, so that the carry does not meet a file already standing there.
Result<Unit, IoError> link_or_copy(const std::string& from, const std::string& to) {
  families::remove_quietly(to);
  PELNAR_TRY(families::carry_file(from, to));
  return Unit{};
}

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Reads from `prior` and writes into `staging`. An error can leave staging partly written, because
// steps already running in other chains finish their work.
Result<Unit, IoError> compose_defs_stable(const std::string& staging, const std::string& prior,
                                          const kg::Kg& prior_kg, const DefsStablePlan& plan) {
  // 1-4: the map, the files' places and the range list.
  auto map = kg::NodeIdMap::from_dir(prior);
  if (!map) return Err(fail("defs-stable: prior has no bucketed node store"));
  const auto& starts = map->bases();
  const uint64_t n = map->total_rows();
  const uint32_t buckets = map->bucket_count();
  if (plan.files.empty()) return Err(fail("defs-stable: empty session"));
  // Edge slabs name a target by file key and ordinal; this map gives the file's first row, and
  // adding the ordinal yields the global row.
  std::unordered_map<uint64_t, uint64_t> first_of;
  first_of.reserve(map->files().size());
  for (const auto& f : map->files()) first_of.emplace(f.key, f.first);
  const auto& by_key = map->files_by_key();
  std::vector<FileCtx> ctx;
  std::vector<Range> ranges;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const auto& pf = plan.files[i];
    auto it = std::lower_bound(by_key.begin(), by_key.end(), pf.file_key,
                               [](const kg::FileRow& f, uint64_t k) { return f.key < k; });
    if (it == by_key.end() || it->key != pf.file_key) {
      return Err(fail("defs-stable: file outside the prior universe"));
    }
    // Every later step relies on this equality: no row moves, so the prior map, bucket starts and
    // carried slabs stay valid for the successor.
    if (it->count != pf.spans.size()) {
      return Err(fail("defs-stable: node row count moved \xe2\x80\x94 not defs-stable"));
    }
    // A file is assigned to the bucket of its first row, and later steps look for all its rows
    // there, so a file's rows must not span two buckets.
    ctx.push_back({it->first, bucket_of(starts, it->first), it->count});
    ranges.push_back({it->first, it->first + it->count, i});
  }
  std::sort(ranges.begin(), ranges.end());

  // 5: carry.
  PELNAR_TRY(carry_families(prior, staging, graph_families()));

  trace::phase_stamp("defs-stable: carried");
  // 6: the consulted buckets and their prior edge slabs.
  std::set<uint32_t> consulted;
  // Edited files need their prior edges for the call comparison and the rewrite; touched rows may
  // lie in other buckets, whose slabs are rewritten for similarity alone.
  for (const auto& c : ctx) consulted.insert(c.bucket);
  for (uint32_t r : plan.touched_rows) {
    // Checked before the bucket lookup, which would quietly put an outside row in the last bucket;
    // the row also indexes an array of `n` entries later.
    if (r >= n) return Err(fail("defs-stable: edge endpoint outside the universe"));
    consulted.insert(bucket_of(starts, r));
  }
  std::map<uint32_t, std::vector<SlabRow>> slabs;
  {
    // Read side by side, each into its own entry; the earliest failing
    // bucket's error is returned.
    const std::vector<uint32_t> order(consulted.begin(), consulted.end());
    std::vector<std::optional<IoError>> errors(order.size());
    // The map entries are created before the parallel loop, so the tasks just look up and fill
    // separate vectors and never change the map's structure.
    for (uint32_t b : order) slabs.emplace(b, std::vector<SlabRow>{});
    tbb::parallel_for(size_t{0}, order.size(), [&](size_t i) {
      const uint32_t b = order[i];
      auto rows = read_edge_slab(families::slab_path(prior, families::kEdgesFamily, b), b);
      if (rows.ok()) {
        slabs.find(b)->second = std::move(rows).value();
      } else {
        errors[i] = rows.error();
      }
    });
    for (auto& e : errors) {
      if (e) return Err(std::move(*e));
    }
  }

  trace::phase_stamp("defs-stable: edge slabs read");
  // From here on each step writes its own families, so the steps run side
  // by side in chains: components then node buckets; evidence then usage
  // (the pairs the evidence step removes); similarity rows, edge slabs and
  // graph cache; sigs; data flow; names and reachability. The failure of
  // the earliest step in this order is returned.
  const families::IdMapNodes nodes(*map);
  // A subset of the consulted buckets: touched rows alone do not cause evidence or data flow slabs
  // to be rewritten.
  std::set<uint32_t> edited_buckets;
  for (const auto& c : ctx) edited_buckets.insert(c.bucket);
  // Filled by the evidence step and then sorted and read by the usage step. No lock is needed
  // because both run one after the other in the same chain.
  std::vector<families::usagestore::UsagePair> removed;

  auto components_and_nodes = [&]() -> Result<Unit, IoError> {
    // 7: component sizes, recomputed only when some file's calls changed.
    bool calls_changed = false;
    for (size_t i = 0; i < plan.files.size() && !calls_changed; ++i) {
      const FileCtx& c = ctx[i];
      auto slab = slabs.find(c.bucket);
      if (slab == slabs.end()) return Err(fail("defs-stable: edge slab outside the consulted set"));
      // Slab sources count from the bucket's first row. For a bucket starting at 1000 and a file
      // at row 1040 with 5 rows, the file's sources are 40 to 44.
      const uint64_t lo = c.first - starts[c.bucket];
      std::vector<std::pair<uint64_t, uint64_t>> before, after;
      for (const SlabRow& r : slab->second) {
        if (r.source < lo || r.source >= lo + c.count || type_of(r.word) != kCalls) continue;
        auto f = first_of.find(r.target_key);
        if (f == first_of.end()) return Err(fail("defs-stable: edge destination outside the universe"));
        // Both lists use the source's position in the file and the target's global row. In that
        // example the prior source 42 becomes 2, just as a fresh edge from row 1042 does.
        before.push_back({r.source - lo, f->second + r.target_ordinal});
      }
      for (const PlanEdge& e : plan.files[i].edges) {
        if (type_of(e.word) == kCalls) after.push_back({e.source - c.first, e.target});
      }
      // Compared as sets, so a different order or a repeated call does not force a recompute.
      for (auto* v : {&before, &after}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
      }
      calls_changed = before != after;
    }
    // Stays empty when the calls are unchanged; the node rebuild is then given no new sizes.
    std::optional<std::vector<uint32_t>> scc;
    if (calls_changed) {
      graph::EdgeLog log;
      for (uint64_t r = 0; r < n; ++r) {
        // Prior calls from edited files are left out, since the plan's fresh edges replace them
        // below. Calls into edited files from elsewhere stay, because their target rows have not
        // moved.
        if (edited_file_of(ranges, r)) continue;
        auto targets = prior_kg.graph_out_targets(static_cast<uint32_t>(r));
        auto words = prior_kg.graph_out_edge_types(static_cast<uint32_t>(r));
        for (size_t k = 0; k < targets.size() && k < words.size(); ++k) {
          if (type_of(words[k]) == kCalls) log.push(static_cast<uint32_t>(r), targets[k], words[k]);
        }
      }
      for (const auto& pf : plan.files) {
        for (const PlanEdge& e : pf.edges) {
          if (type_of(e.word) == kCalls) log.push(e.source, e.target, e.word);
        }
      }
      scc = kg::scc::scc_sizes(static_cast<uint32_t>(n), log);
    }

    trace::phase_stamp("defs-stable: components");
    // 8: node buckets.
    std::vector<respan::FileRespan> respans;
    respans.reserve(plan.files.size());
    for (const auto& pf : plan.files) {
      respan::FileRespan f;
      f.row_spans = pf.spans;
      f.file_key = pf.file_key;
      respans.push_back(std::move(f));
    }
    std::optional<std::span<const uint32_t>> scc_span;
    // This views the vector inside `scc`, which must outlive the rebuild call.
    if (scc) scc_span = std::span<const uint32_t>(*scc);
    PELNAR_TRY(respan::rebuild_node_buckets(staging, prior, *map, starts, respans, scc_span));

    trace::phase_stamp("defs-stable: node buckets");
    return Unit{};
  };
  auto evidence = [&]() -> Result<Unit, IoError> {
    // 9: evidence of the buckets holding edited files.
    auto store = families::evidence::EvidenceStore::open(prior);
    if (!store) return Err(fail("defs-stable: prior evidence unreadable"));
    // A copy of the prior table is patched in memory, so buckets that are not rewritten keep their
    // rows as they were.
    auto ev_toc = families::read_whole_file(prior + "/evidence/toc.bin", families::kTocMaxBytes);
    if (!ev_toc) return Err(fail("defs-stable: prior evidence TOC unreadable"));
    for (uint32_t b : edited_buckets) {
      auto prior_rows = store->rows_of_bucket(b);
      std::vector<families::evidence::EvidenceRow> rows;
      rows.reserve(prior_rows.size());
      for (auto& r : prior_rows) {
        // Rows of edited files leave the slab, and each one's name hash and file key is noted for
        // the usage step. Rows of the bucket's other files are kept.
        if (auto f = edited_file_of(ranges, r.source)) {
          removed.push_back({r.name_hash, plan.files[*f].file_key});
        } else {
          rows.push_back(r);
        }
      }
      // Several edited files can share a bucket, so the whole plan is scanned and each match adds
      // its fresh rows.
      for (size_t i = 0; i < ctx.size(); ++i) {
        if (ctx[i].bucket != b) continue;
        rows.insert(rows.end(), plan.files[i].evidence.begin(), plan.files[i].evidence.end());
      }
      // Readers search a slab by source: keep the canonical order a save writes.
      families::evidence::sort_canonical(rows);
      PELNAR_TRY_ASSIGN(auto slab, families::evidence::build_slab(b, starts[b], rows, nodes));
      PELNAR_TRY(families::write_via_tmp(
          families::slab_path(staging, families::kEvidenceFamily, b), slab.bytes));
      // After a 20-byte header each bucket has four u64 fields: rows, members, byte size and hash.
      // Bucket 3 starts at 20 + 96 = 116.
      const size_t at = 20 + 32 * size_t{b};
      if (ev_toc->size() < at + 32) return Err(fail("defs-stable: evidence TOC too short"));
      const uint64_t old_rows = util::load_le<uint64_t>(ev_toc->data() + at);
      // The family total moves by this bucket's difference: a total of 500 with the bucket going
      // from 40 to 43 rows becomes 503.
      util::store_le<uint64_t>(ev_toc->data() + 12,
                               util::load_le<uint64_t>(ev_toc->data() + 12) - old_rows + slab.rows);
      util::store_le<uint64_t>(ev_toc->data() + at, slab.rows);
      util::store_le<uint64_t>(ev_toc->data() + at + 8, slab.members);
      util::store_le<uint64_t>(ev_toc->data() + at + 16, slab.bytes.size());
      util::store_le<uint64_t>(ev_toc->data() + at + 24, slab.hash);
    }
    PELNAR_TRY(families::write_via_tmp(staging + "/evidence/toc.bin", *ev_toc));

    trace::phase_stamp("defs-stable: evidence");
    return Unit{};
  };
  // Turns evidence into distinct pairs of name hash and file key, as a file may hold several rows
  // for one name. A pair the edit kept stands in both lists, because the two are not compared
  // here.
  auto usage = [&]() -> Result<Unit, IoError> {
    // 13: usage.
    std::vector<families::usagestore::UsagePair> added;
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    for (const auto& pf : plan.files) {
      for (const auto& r : pf.evidence) added.push_back({r.name_hash, pf.file_key});
    }
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    PELNAR_TRY(families::usagestore::apply_delta(staging, prior, buckets, removed, added));

    trace::phase_stamp("defs-stable: usage");
    return Unit{};
  };
  // Rebuilds the edge slabs that hold edited or touched rows, patches the edge TOC, and then
  // refreshes the graph cache, which has to come after the new slabs are in staging.
  auto edges_and_cache = [&]() -> Result<Unit, IoError> {
    // 10: similarity rows by source row.
    std::unordered_set<uint32_t> reemit;
    std::map<uint32_t, std::set<uint32_t>> reemit_by_bucket;
    for (const auto& c : ctx) {
      // Every row of an edited file is listed, even one without fresh edges, because its old edges
      // still have to go.
      for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t r = static_cast<uint32_t>(c.first + i);
        reemit.insert(r);
        reemit_by_bucket[c.bucket].insert(r);
      }
    }
    for (uint32_t r : plan.touched_rows) {
      reemit.insert(r);
      reemit_by_bucket[bucket_of(starts, r)].insert(r);
    }
    // One byte per row, giving a direct test for each end of each pair below.
    std::vector<uint8_t> reemitted(n, 0);
    for (uint32_t r : reemit) reemitted[r] = 1;
    std::unordered_map<uint32_t, std::vector<SlabRow>> similar;
    for (const SimilarityPair& p : plan.pairs) {
      // A pair is stored once per direction, but a direction is emitted only when its source row
      // is being rewritten; other rows keep the edges of their prior run.
      for (auto [from, to] : {std::pair{p.first, p.second}, std::pair{p.second, p.first}}) {
        if (from >= n || !reemitted[from]) continue;
        if (to > 0xffffffffull) return Err(fail("defs-stable: edge endpoint outside the universe"));
        // The score goes in the high byte: a score of 90 adds 90 * 256 = 23040 to the type code.
        const uint16_t word = static_cast<uint16_t>(kSimilarTo | (p.score << 8));
        PELNAR_TRY_ASSIGN(auto row, localize(*map, starts[bucket_of(starts, from)], from,
                                             static_cast<uint32_t>(to), word));
        similar[static_cast<uint32_t>(from)].push_back(row);
      }
    }

    // 11: edge slabs of the buckets with re-emitted rows.
    auto edge_toc = families::read_whole_file(prior + "/edges/toc.bin", families::kTocMaxBytes);
    if (!edge_toc) return Err(fail("defs-stable: prior edge TOC unreadable"));
    // Fresh edges of each edited row, in plan order.
    std::unordered_map<uint32_t, std::vector<const PlanEdge*>> fresh_edges, fresh_requests;
    // The lists hold pointers into the plan, which must stay unchanged until the slabs are
    // written.
    for (const auto& pf : plan.files) {
      for (const PlanEdge& e : pf.edges) fresh_edges[e.source].push_back(&e);
      for (const PlanEdge& e : pf.request_edges) fresh_requests[e.source].push_back(&e);
    }
    // One bucket's slab rebuilt and written; its TOC fields are set below.
    struct Written {
      uint64_t rows = 0, bytes = 0, digest = 0;
    };
    // Builds one bucket's slab by walking its prior rows in source order. It reads the shared maps
    // without changing them and writes just its own slab file, which lets buckets be rebuilt in
    // parallel.
    auto rewrite = [&](uint32_t b, const std::set<uint32_t>& rows_set) -> Result<Written, IoError> {
      auto slab = slabs.find(b);
      if (slab == slabs.end()) return Err(fail("defs-stable: edge slab outside the consulted set"));
      const auto& old = slab->second;
      const uint64_t lo = starts[b], count = starts[b + 1] - starts[b];
      std::vector<SlabRow> out;
      out.reserve(old.size());
      size_t cursor = 0;
      // Visits every local row, including those without prior edges, since such a row may gain
      // fresh ones. The cursor takes each row's run in a single pass over the old slab.
      for (uint64_t s = 0; s < count; ++s) {
        const size_t run_start = cursor;
        while (cursor < old.size() && old[cursor].source == s) ++cursor;
        std::span<const SlabRow> run(old.data() + run_start, cursor - run_start);
        // Rewritten rows are put together class by class, which keeps the prior order only if
        // classes never decrease within a run. The test covers copied rows too.
        for (size_t k = 1; k < run.size(); ++k) {
          if (edge_class(run[k].word) < edge_class(run[k - 1].word)) {
            return Err(fail(
                "defs-stable: prior edge run interleaves log phases \xe2\x80\x94 premise violated"));
          }
        }
        const uint32_t row = static_cast<uint32_t>(lo + s);
        // A row that is neither edited nor touched keeps its run as it is.
        if (!rows_set.count(row)) {
          out.insert(out.end(), run.begin(), run.end());
          continue;
        }
        const bool edited = edited_file_of(ranges, row).has_value();
        auto take_class = [&](uint8_t c) {
          for (const SlabRow& r : run) {
            if (edge_class(r.word) == c) out.push_back(r);
          }
        };
        // A row absent from the map has no fresh edges of this kind, which is not an error.
        auto take_fresh = [&](const std::unordered_map<uint32_t, std::vector<const PlanEdge*>>& m)
            -> Result<Unit, IoError> {
          auto it = m.find(row);
          if (it == m.end()) return Unit{};
          for (const PlanEdge* e : it->second) {
            PELNAR_TRY_ASSIGN(auto r, localize(*map, lo, e->source, e->target, e->word));
            out.push_back(r);
          }
          return Unit{};
        };
        // Classes 0 and 1 are kept even for edited rows. Class 3 is never taken from the old run;
        // the plan's similarity rows fill its place. A touched, unedited row with classes 0, 2, 2,
        // 3, 4 thus becomes 0, 2, 2, the new similarity rows, 4.
        take_class(0);
        take_class(1);
        if (edited) {
          PELNAR_TRY(take_fresh(fresh_edges));
        } else {
          take_class(2);
        }
        // Without an entry the row ends up with no similarity edges, so pairs that vanished are
        // dropped here.
        if (auto it = similar.find(row); it != similar.end()) {
          out.insert(out.end(), it->second.begin(), it->second.end());
        }
        if (edited) {
          PELNAR_TRY(take_fresh(fresh_requests));
        } else {
          take_class(4);
        }
      }
      // The cursor stops at a source that is out of order or beyond the bucket. Without this test
      // the rows from there on would be lost silently.
      if (cursor != old.size()) {
        return Err(fail("defs-stable: prior edge slab rows out of source order"));
      }
      auto [bytes, digest] = encode_edge_slab(b, out);
      PELNAR_TRY(families::write_via_tmp(families::slab_path(staging, families::kEdgesFamily, b),
                                         bytes));
      return Written{out.size(), bytes.size(), digest};
    };
    // The buckets are rebuilt side by side; the TOC is then edited in
    // bucket order, and the earliest failing bucket's error is returned.
    std::vector<std::pair<uint32_t, const std::set<uint32_t>*>> jobs;
    // The jobs point at sets owned by `reemit_by_bucket`, which must not change until the parallel
    // loop ends.
    for (const auto& [b, rows_set] : reemit_by_bucket) jobs.push_back({b, &rows_set});
    std::vector<std::optional<Result<Written, IoError>>> done(jobs.size());
    tbb::parallel_for(size_t{0}, jobs.size(), [&](size_t i) {
      // An exception is stored as this bucket's result, so it takes its turn in bucket order like
      // an ordinary error.
      try {
        done[i] = rewrite(jobs[i].first, *jobs[i].second);
      } catch (const std::exception& e) {
        done[i] = Err(IoError::other("defs-stable: " + util::failure_text("compose", e.what())));
      }
    });
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!done[i]->ok()) return Err(done[i]->error());
      const Written& w = done[i]->value();
      // Edge TOC rows have three u64 fields, rows, byte size and digest, so bucket 3 starts at 20
      // + 72 = 92.
      const size_t at = 20 + 24 * size_t{jobs[i].first};
      if (edge_toc->size() < at + 24) return Err(fail("defs-stable: edge TOC too short"));
      const uint64_t old_rows = util::load_le<uint64_t>(edge_toc->data() + at);
      util::store_le<uint64_t>(edge_toc->data() + 12,
                               util::load_le<uint64_t>(edge_toc->data() + 12) - old_rows + w.rows);
      util::store_le<uint64_t>(edge_toc->data() + at, w.rows);
      util::store_le<uint64_t>(edge_toc->data() + at + 8, w.bytes);
      util::store_le<uint64_t>(edge_toc->data() + at + 16, w.digest);
    }
    PELNAR_TRY(families::write_via_tmp(staging + "/edges/toc.bin", *edge_toc));

    trace::phase_stamp("defs-stable: edge slabs");
    // 12: the graph cache: the slabs of the rewritten edge buckets are built
    // again, the carried ones stay; its failures only send the successor's
    // load of those buckets to the edge family.
    (void)families::graphcache::refresh(staging, *map, &prior);
    trace::phase_stamp("defs-stable: graph cache");
    return Unit{};
  };
  // The plan supplies the whole family's rows, not a delta, and the prior map can number them
  // because no row moved.
  auto sigs = [&]() -> Result<Unit, IoError> {
    // 14: signatures.
    PELNAR_TRY(families::sigstore::save_sigs(staging, plan.sig_rows, nodes, &prior));

    trace::phase_stamp("defs-stable: sigs");
    return Unit{};
  };
  auto data_flow = [&]() -> Result<Unit, IoError> {
    // 15: data flow, the slabs of the buckets holding edited files; the others
    // are carried.
    auto flows = families::dataflow::PriorFlows::open(prior, nodes);
    if (!flows) return Err(fail("defs-stable: prior dataflow unreadable"));
    const std::vector<uint32_t> flow_buckets(edited_buckets.begin(), edited_buckets.end());
    // Gives the full successor rows of one bucket: prior flows whose caller lies outside the
    // edited files, followed by the fresh flows of the edited files in that bucket.
    auto flow_rows = [&](uint32_t b) -> Result<std::vector<families::dataflow::DataflowRow>, IoError> {
      auto rows = flows->bucket(b);
      if (!rows) return Err(fail("defs-stable: prior dataflow unreadable"));
      std::vector<families::dataflow::DataflowRow> kept;
      kept.reserve(rows->size());
      for (auto& r : *rows) {
        if (!edited_file_of(ranges, r.caller)) kept.push_back(std::move(r));
      }
      for (size_t i = 0; i < ctx.size(); ++i) {
        if (ctx[i].bucket == b) kept.insert(kept.end(), plan.files[i].dataflow.begin(), plan.files[i].dataflow.end());
      }
      return kept;
    };
    PELNAR_TRY(families::dataflow::save_successor(staging, prior, *flows, nodes, flow_buckets, flow_rows));

    trace::phase_stamp("defs-stable: data flow");
    return Unit{};
  };
  auto names = [&]() -> Result<Unit, IoError> {
    // 16: names index and reachability.
    for (const char* name : {"names.idx", "reach.bin"}) {
      const std::string from = prior + "/" + name;
      // Either file may be missing from the prior generation; it is then skipped without an error.
      if (!exists(from)) continue;
      PELNAR_TRY(link_or_copy(from, staging + "/" + name));
    }
    return Unit{};
  };

  // The order of these values decides which error is returned when several steps fail, so moving
  // one changes the reported failure.
  enum { kNodes, kEvidence, kEdges, kUsage, kSigs, kDataFlow, kNames, kSteps };
  std::array<std::optional<Result<Unit, IoError>>, kSteps> results;
  // Stores the step's result in its own slot, with exceptions turned into errors, and tells the
  // chain whether it may go on.
  auto run = [&](int step, auto& body) {
    try {
      results[step] = body();
    } catch (const std::exception& e) {
      results[step] = Err(IoError::other("defs-stable: " + util::failure_text("compose", e.what())));
    } catch (...) {
      results[step] = Err(IoError::other("defs-stable: " + util::failure_text("compose", "unknown exception")));
    }
    return results[step]->ok();
  };
  tbb::task_group chains;
  chains.run([&] { run(kNodes, components_and_nodes); });
  chains.run([&] {
    // Usage is skipped when evidence fails, as the list of removed pairs could be incomplete. Its
    // slot then stays empty.
    if (run(kEvidence, evidence)) run(kUsage, usage);
  });
  chains.run([&] { run(kEdges, edges_and_cache); });
  chains.run([&] { run(kSigs, sigs); });
  chains.run([&] { run(kDataFlow, data_flow); });
  // Runs on the calling thread while the task group works through the other chains.
  run(kNames, names);
  // The tasks hold references to this function's locals, so they must have ended before the
  // results are read or the function returns.
  chains.wait();
  for (auto& r : results) {
    // An empty slot belongs to a skipped step; the failure that caused the skip is in another
    // slot.
    if (r && !r->ok()) return std::move(*r);
  }
  return Unit{};
}

}  // namespace pelnar::graph_splice::defs_stable
