#include "kgstore/kgstore.h"

#include <sys/stat.h>

#include <cerrno>

#include <exception>
#include <future>
#include <optional>

#include "families/edge_family.h"
#include "families/file_io.h"
#include "families/graph_cache.h"
#include "families/names_family.h"
#include "families/node_map.h"
#include "kg/index_dir.h"
#include "kg/names_index.h"
#include "kg/nodes_toc.h"
#include "kgstore/node_store.h"
#include "trace/phase_trace.h"
#include "util/atomic_file.h"
#include "util/beside.h"
#include "util/out_of_memory.h"

namespace pelnar::kgstore {

using segment::SegmentError;

namespace {

// What a saver started with util::run_beside answered; none when it threw.
// The future waits for its thread when it goes unread, so a throw on the
// caller's own path never leaves a saver running over what it goes past.
template <class R>
std::optional<R> saved(std::future<R>& saver) {
  try {
    return saver.get();
  } catch (...) {
    return std::nullopt;
  }
}

Result<Unit, IoError> write_graph_staged(const graph::Graph& g, const std::string& path) {
  PELNAR_TRY_ASSIGN(auto out, util::AtomicFileWriter::create(
                                  path, size_t{1} << 20, util::AtomicFileWriter::Sync::Staging));
  PELNAR_TRY(g.write_to(out));
  return out.commit();
}

}  // namespace

Result<SaveReport, IoError> save_with(const kg::Kg& kg, const std::string& dir,
                                      const kg::SegmentLayout& layout) {
  trace::phase_stamp("kg save: start");
  PELNAR_TRY(families::create_dirs(dir));
  SaveReport report;
  if (layout.kind == kg::SegmentLayout::Kind::Flat) {
    auto nodes = util::run_beside([&] { return save_flat_nodes(kg, dir); });
    auto names = util::run_beside([&] { return kg.write_names_index(dir); });
    auto graph_result = write_graph_staged(kg.graph(), dir + "/graph.bin");
    auto n = saved(nodes);
    auto m = saved(names);
    if (!n) return Err(IoError::other("nodes/heap saver panicked"));
    if (!m) return Err(IoError::other("names saver panicked"));
    PELNAR_TRY(*n);
    PELNAR_TRY(*m);
    PELNAR_TRY(graph_result);
    report.cache_written = true;
    trace::phase_stamp("kg save: done");
    return report;
  }
  PELNAR_TRY_ASSIGN(kg::BucketBounds bounds, kg.bucket_bounds(layout.root, layout.file_count_hint));
  const kg::NodeIdMap map = kg::NodeIdMap::from_parts(std::move(bounds.bounds), std::move(bounds.files));
  auto nodes = util::run_beside([&] {
    auto r = save_bucketed_nodes(kg, dir, map, layout.prior);
    trace::phase_stamp("kg save: nodes saved");
    return r;
  });
  auto names = util::run_beside([&] {
    auto r = families::names::save(dir, kg, map, layout.prior ? &*layout.prior : nullptr);
    trace::phase_stamp("kg save: names saved");
    return r;
  });
  // Each edge slab written afresh has its adjacency cache slab built from
  // the same forward lists and written beside it, by the same task. The
  // cache is optional: a slab that fails here is left to the refresh below.
  const std::string* prior = layout.prior ? &*layout.prior : nullptr;
  std::optional<families::graphcache::SlabWriter> cache_writer;
  std::vector<std::optional<families::TocRow>> cache_rows(map.bucket_count());
  try {
    cache_writer.emplace(map, kg.graph());
  } catch (...) {
    cache_writer.reset();
  }
  auto write_cache_slab = [&](uint32_t b, const families::TocRow& edge_row) {
    if (!cache_writer || b >= cache_rows.size()) return;
    try {
      auto row = cache_writer->write_from_graph(dir, b, edge_row.hash);
      if (row) cache_rows[b] = *row;
    } catch (...) {
    }
  };
  std::optional<Result<families::SaveStats, IoError>> edges;
  try {
    edges.emplace(families::edgestore::save(dir, kg.graph(), map.bases(), map, layout.prior, write_cache_slab));
  } catch (...) {
    edges.emplace(Err(IoError::other(util::failure_text("save", "edge family saver panicked"))));
  }
  // The adjacency cache family is then made whole: slabs written beside
  // their edge slabs are taken as they are, the rest carried from the prior
  // generation or built (here from the graph those edge slabs were written
  // from) while the node and names savers may still run. A slab that fails
  // to be written only sends its bucket's load to the edge family.
  // A throw is held until the threads are joined and the failures that
  // come before it are answered.
  trace::phase_stamp("kg save: edges saved");
  bool cache_written = false;
  std::exception_ptr cache_throw;
  if (*edges) {
    try {
      cache_written = families::graphcache::refresh(dir, map, prior, &kg.graph(), cache_rows).ok();
    } catch (...) {
      cache_throw = std::current_exception();
    }
  }
  trace::phase_stamp("kg save: adjacency cache refreshed");
  auto n = saved(nodes);
  auto m = saved(names);
  if (!n) return Err(IoError::other("nodes/heap saver panicked"));
  if (!m) return Err(IoError::other("names saver panicked"));
  PELNAR_TRY_ASSIGN(NodeSave node_save, std::move(*n));
  PELNAR_TRY(*m);
  // The whole-file index of older generations goes, so it cannot shadow
  // the family.
  families::remove_quietly(dir + "/names.idx");
  PELNAR_TRY_ASSIGN(report.edges, std::move(*edges));
  report.nodes = node_save.stats;
  if (cache_throw) std::rethrow_exception(cache_throw);
  report.cache_written = cache_written;
  // The single-file cache of older generations goes, so it cannot shadow
  // the family.
  families::remove_quietly(dir + "/graph.bin");
  families::remove_quietly(dir + "/graph.stamp");
  trace::phase_stamp("kg save: done");
  return report;
}

namespace {

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<Unit, SegmentError> check_current(const std::string& index_dir, const kg::CurrentFile& current) {
  switch (current.state) {
    case kg::CurrentFile::State::Names:
      return Unit{};
    case kg::CurrentFile::State::Damaged:
      return Err(SegmentError::io(IoError::other(kg::damaged_current_text(index_dir, current.reason))));
    case kg::CurrentFile::State::Linked:
      return Err(SegmentError::io(IoError::other(kg::link_inside_text(current.link))));
    case kg::CurrentFile::State::Missing:
      break;
  }
  // No CURRENT: a generation directory asked for itself, or an index of
  // the flat layout, holds its node store at its top.
  for (const char* own : {"/nodes.pseg", "/nodes", "/manifest.bin", "/graph.bin"})
    if (lexists(index_dir + own)) return Unit{};
  return Err(SegmentError::io_at(index_dir + "/CURRENT", IoError::os(ENOENT)));
}

Result<kg::Kg, SegmentError> load(const std::string& index_dir) { return load(index_dir, nullptr); }

Result<kg::Kg, SegmentError> load(const std::string& index_dir, std::optional<kg::NodeIdMap>* id_map) {
  // Pinned before any file is opened, for as long as the graph lives.
  kg::PinnedGeneration pinned = kg::resolve_and_pin(index_dir);
  const std::string& gen = pinned.dir;
  PELNAR_TRY(check_current(index_dir, pinned.current));
  // A folder of the generation that is a link names another index's files:
  // the load fails at once, naming it, rather than answer from them.
  if (auto link = kg::generation_link(gen)) return Err(SegmentError::io(IoError::other(std::move(*link))));
  trace::phase_stamp("kg load: nodes");
  // The node slabs are hashed only for the stamp of a generation without
  // the adjacency cache family; the family checks its slabs on its own.
  const bool cache_family = families::graphcache::has_family(gen);
  PELNAR_TRY_ASSIGN(LoadedNodes nodes, load_nodes(gen, /*with_digest=*/!cache_family));
  trace::phase_stamp("kg load: map graph");
  std::optional<graph::Graph> g;
  // One id map for the graph, the evidence store and the caller.
  std::optional<kg::NodeIdMap> map;
  if (nodes.bucketed) {
    // The table of contents load_nodes read: one that changed since is
    // named as it reads now.
    auto toc = kg::NodesToc::read_file(gen + "/nodes/toc.bin");
    if (!toc) return Err(SegmentError::corrupt("bucketed node store: " + toc.error()));
    map = kg::NodeIdMap::from_toc(std::move(toc).value());
    if (cache_family) {
      // The adjacency cache family: forward lists by bucket, stale buckets
      // read from the edge family.
      auto assembled = families::graphcache::load(gen, *map);
      if (!assembled) return Err(SegmentError::io(std::move(assembled).error()));
      g.emplace(std::move(assembled).value());
    } else {
      // A generation written before the family: graph.bin when its stamp
      // matches, else rebuilt from the edge family and the cache rewritten.
      auto expected = families::edgestore::expected_stamp(gen, nodes.node_digest);
      if (expected && families::edgestore::read_stamp(gen) == expected) {
        auto cached = graph::Graph::read_generation_file(gen + "/graph.bin");
        // A cache that fails its checks or describes another node count is
        // stale: it is rebuilt below.
        if (cached && cached->node_count() == nodes.total_rows) g.emplace(std::move(cached).value());
      }
      if (!g) {
        auto rebuilt = families::edgestore::rebuild(gen, *map);
        if (!rebuilt) return Err(SegmentError::io(std::move(rebuilt).error()));
        g.emplace(std::move(rebuilt).value());
        if (expected) {
          (void)families::edgestore::write_cache(gen, *g, expected->first, expected->second);
        }
      }
    }
  } else {
    auto read = graph::Graph::read_generation_file(gen + "/graph.bin");
    if (!read) return Err(SegmentError::io(std::move(read).error()));
    g.emplace(std::move(read).value());
  }
  trace::phase_stamp("kg load: done");
  const uint64_t rows = nodes.total_rows;
  PELNAR_TRY_ASSIGN(kg::Kg kg, kg::Kg::with_slabs(std::move(nodes.segments), std::move(nodes.heaps),
                                                  std::move(nodes.heap_path), gen, std::move(*g),
                                                  std::move(nodes.bases)));
  if (kg.graph().node_count() != rows) {
    return Err(SegmentError::corrupt(
        gen + ": graph and node segment describe different node universes (mixed index generation)"));
  }
  kg.hold_generation(std::move(pinned.pin));
  // The names family of the bucketed layout, else the whole names.idx of
  // flat and older generations.
  std::optional<kg::NamesIndex> names;
  if (map && families::names::has_family(gen)) {
    if (map->total_rows() == rows) names = families::names::open(gen, *map);
  } else {
    names = kg::open_names_index(gen, rows);
  }
  if (names) kg.attach_names_index(std::move(*names));
  // The evidence store asks for the map of this same generation.
  auto node_map = [&map](const std::string&) -> std::shared_ptr<const families::NodeMap> {
    if (!map) return nullptr;
    std::vector<families::FileRows> files;
    files.reserve(map->files().size());
    for (const auto& f : map->files()) files.push_back({f.key, f.first, f.count});
    return std::make_shared<families::TableNodeMap>(map->bases(), std::move(files));
  };
  // Its slabs are checked against their table of contents here, as the
  // node slabs are above; a damaged family fails its queries, not the load.
  auto evidence = families::evidence::EvidenceStore::open_checked(gen, node_map);
  if (!evidence) {
    kg.set_evidence_defect(SegmentError::corrupt("evidence family: " + evidence.error()).text());
  } else if (auto& store = evidence.value()) {
    kg.fill_evidence(std::make_shared<const families::evidence::EvidenceStore>(std::move(*store)));
  }
  if (id_map) *id_map = std::move(map);
  return kg;
}

const families::evidence::EvidenceStore* evidence_of(const kg::Kg& kg) {
  return static_cast<const families::evidence::EvidenceStore*>(kg.evidence_slot().get());
}

Result<uint64_t, SegmentError> peek_node_count(const std::string& index_dir) {
  const std::string gen = kg::resolve_index_dir(index_dir);
  if (auto toc = kg::NodesToc::load(gen + "/nodes/toc.bin")) return toc->total_rows;
  const std::string pseg = gen + "/nodes.pseg";
  struct stat st;
  if (::stat(pseg.c_str(), &st) != 0) return Err(SegmentError::io_at(pseg, IoError::last_os_error()));
  PELNAR_TRY_ASSIGN(segment::Segment seg, segment::Segment::open_file(pseg));
  return seg.rows();
}

}  // namespace pelnar::kgstore
