#include "index/driver/full.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "families/node_map.h"
#include "graph/edge_type.h"
#include "index/driver/cochange.h"
#include "index/driver/integrity.h"
#include "index/commit.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "ingest/pack_thread.h"
#include "ingest/producer.h"
#include "ingest/savers.h"
#include "ingest/selfcheck.h"
#include "ingest/stream.h"
#include "kg/identity.h"
#include "kg/nodes_toc.h"
#include "resolve/intern.h"
#include "resolve/link.h"
#include "resolve/resolver.h"
#include "resolve/side_spills.h"
#include "trace/phase_trace.h"
#include "util/beside.h"
#include "util/hash.h"
#include "util/index_tree.h"
#include "util/memory.h"

namespace pelnar::index {

namespace fs = std::filesystem;

std::string node_limit_message(uint64_t nodes) {
  return "index exceeds the supported node limit: " + std::to_string(nodes) + " definitions (max " +
         std::to_string(kMaxNodes) + "); node ids are 32-bit \u2014 split the corpus into multiple indexes";
}

std::string heap_limit_message(uint64_t bytes) {
  return "index string heap exceeds the 4 GiB addressable limit: " + std::to_string(bytes) + " bytes (max " +
         std::to_string(kMaxHeapBytes) +
         "); names/paths/signatures use 32-bit offsets \u2014 split the corpus into multiple indexes";
}

std::vector<ingest::FileStat> stream_order(const std::vector<ingest::FileStat>& files, std::string_view root,
                                           bool bucketed) {
  std::vector<ingest::FileStat> out = files;
  if (!bucketed) return out;
  const uint32_t mask = stream_bucket_count(files.size()) - 1;
  std::vector<std::pair<uint32_t, size_t>> keyed;
  keyed.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    keyed.emplace_back(static_cast<uint32_t>(util::xxh3_64(kg::tree_relative(files[i].path, root))) & mask, i);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return files[a.second].path < files[b.second].path;
  });
  for (size_t i = 0; i < keyed.size(); ++i) out[i] = files[keyed[i].second];
  return out;
}

namespace {

// The cached products of the drop directory `dir`.
std::unordered_set<std::string> list_blob_names(const std::string& dir) {
  std::unordered_set<std::string> names;
  // A drop directory that is a link is not the index's: none of its blobs
  // is read, nor (the set being empty) removed through it.
  auto opened = util::open_index_folder(dir);
  if (!opened) return names;
  DIR* d = ::fdopendir(opened->get());
  if (!d) return names;
  opened->release();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (ingest::is_blob_name(n)) names.emplace(n);
  }
  ::closedir(d);
  return names;
}

// The stream's outcome joined with the pack writer's when the stream
// failed: the pack writer's own failure explains a failed send.
IoError stream_failure(IoError stream_error, ingest::PackWriterThread& pack) {
  auto joined = pack.join();
  // A stream that could not hand its products to the pack writer fails
  // with the writer's own error (memory running out, say).
  if ((stream_error.message() == ingest::kPackWriterFailed || stream_error.message() == ingest::kPackSinkClosed) &&
      !joined.ok())
    return std::move(joined).error();
  return stream_error;
}

// Adds each co-change pair whose two paths have File nodes as two edges,
// one per direction; answers the pairs added.
uint64_t add_cochange_edges(kg::KgWriter& writer, const std::vector<cochange::CochangeEdge>& edges) {
  if (edges.empty()) return 0;
  std::unordered_map<std::string_view, uint32_t> node_of;
  for (const auto& e : edges) {
    node_of.emplace(e.path_a, UINT32_MAX);
    node_of.emplace(e.path_b, UINT32_MAX);
  }
  writer.for_each_file([&](uint64_t row, std::string_view path) {
    auto it = node_of.find(path);
    if (it != node_of.end()) it->second = static_cast<uint32_t>(row);
  });
  uint64_t added = 0;
  for (const auto& e : edges) {
    const uint32_t a = node_of[e.path_a], b = node_of[e.path_b];
    if (a == UINT32_MAX || b == UINT32_MAX) continue;
    // Weights are at most 100, so they fit the confidence byte.
    const uint16_t word = graph::edge_word(graph::EdgeType::ChangesWith, static_cast<uint8_t>(e.weight));
    writer.add_edge(a, b, word);
    writer.add_edge(b, a, word);
    ++added;
  }
  return added;
}

}  // namespace

Result<IndexReport, IoError> run_full_pipeline(const FullInputs& in) {
  const ingest::Manifest& manifest = *in.manifest;
  const outline::OutlineExtractor& ex = *in.extractor;

  // 1, 2. The self-checks of the manifest's languages and the environment.
  if (ingest::selfcheck::skip_requested()) {
    std::string_view w = ingest::selfcheck::skip_warning();
    std::fwrite(w.data(), 1, w.size(), stderr);
  } else if (auto v = ingest::selfcheck::verify_extraction_for_manifest(ex, manifest); !v.ok()) {
    return Err(IoError::other(v.error()));
  }
  if (auto v = ingest::selfcheck::verify_env_extraction(ex, in.env->dynamic_lang_canaries); !v.ok())
    return Err(IoError::other(v.error()));

  // 3. Co-change mining runs beside the stream until step 6 after it. Its
  // start (git's answers, the cache) is on a thread of its own too: each git
  // run takes milliseconds.
  std::future<cochange::Pending> cochange_started =
      util::run_beside([root = in.source_dir, cache = in.index_dir + "/" + std::string(cochange::kCacheFileName)] {
        return cochange::start(root, cache);
      });

  // 4, 5. The products drop directory and the staging directory.
  const std::string products_dir = in.index_dir + "/products";
  {
    std::error_code ec;
    // A link there leading nowhere holds nothing: it is removed (the link
    // itself) and the folder made in its place.
    if (fs::is_symlink(fs::symlink_status(products_dir, ec)) && !fs::exists(fs::status(products_dir, ec)))
      ::unlink(products_dir.c_str());
    fs::create_directories(products_dir, ec);
    if (ec) return Err(IoError::os_at(products_dir, ec.value()));
  }
  PELNAR_TRY_ASSIGN(StagingDir staging, StagingDir::create(in.index_dir + "/gen"));
  const std::string& sdir = staging.path();

  // 6-10. The prior pack, the blob names, the pack writer and its thread.
  // A verified build replays no product of a bucket that fails its digest;
  // a prior holding a link or a file the build cannot read replays none.
  const std::optional<std::string> unreadable = generation_damage(in.prior_dir);
  std::shared_ptr<const ingest::pack::PackReader> prior_pack =
      unreadable ? nullptr
      : in.verify ? ingest::pack::PackReader::open_verified(in.prior_dir, in.source_root)
                  : ingest::pack::PackReader::open_rooted(in.prior_dir, in.source_root);
  // The savers link prior slabs whose table-of-contents rows they would
  // write again; a prior whose files disagree with their rows lends none.
  const std::optional<std::string> damage =
      unreadable ? unreadable : graph_damage(in.prior_dir, in.verify ? ReuseCheck::Digests : ReuseCheck::Lengths);
  if (damage) trace::phase_stamp("build: prior graph files not reused: " + *damage);
  const std::optional<std::string> carry_from =
      damage ? std::nullopt : std::optional<std::string>(in.prior_dir);
  const ingest::pack::PackFormat format = ingest::pack::PackFormat::from_env();
  ingest::pack::PackWriter writer =
      ingest::pack::PackWriter::create(sdir, prior_pack, in.source_root, format);
  // The stream's byte budget, and the gate that bounds the trees its
  // workers parse at once (declared before the environment that points to
  // it).
  const uint64_t budget = stream_budget_bytes();
  ingest::TreeGate tree_gate(ingest::TreeGate::capacity_for(budget),
                             ingest::stream_sizes(manifest.files.size()).threads);
  auto penv = std::make_unique<ingest::ProducerEnv>();
  penv->blob_names = list_blob_names(products_dir);
  penv->products_dir = products_dir;
  penv->rules_fingerprint = ex.rules_fingerprint();
  penv->prior_manifest_ns = in.reference_time_ns;
  penv->verify = in.verify;
  penv->pack_tx = writer.sink();
  penv->prior = prior_pack;
  penv->pool = writer.buf_pool();
  penv->extractor = &ex;
  penv->tree_gate = &tree_gate;
  auto sink = std::make_shared<const ingest::FreshProductSink>(ingest::pack_sink(writer.sink()));
  std::vector<std::string> paths;
  paths.reserve(manifest.files.size());
  for (const auto& f : manifest.files) paths.push_back(f.path);
  ingest::PackWriterThread pack = ingest::PackWriterThread::start(std::move(writer), std::move(paths));
  // The pack writer finishes only once every sender is gone: on every way
  // out, an exception included, the driver's senders go before the thread
  // is joined.
  struct DropSenders {
    std::shared_ptr<const ingest::FreshProductSink>& sink;
    ingest::ProducerEnv& env;
    void operator()() {
      sink.reset();
      env.pack_tx = util::Sender<ingest::pack::PackMsg>();
    }
    ~DropSenders() { (*this)(); }
  } drop_senders{sink, *penv};

  // From here on the allocator's free pages go back to the system on a
  // thread of its own, and large structures are freed on threads beside
  // the next steps.
  util::TrimBeside trim_beside;
  util::FreeBeside frees;

  // 12-16. The stream.
  const std::string heap_path = sdir + "/strings.heap.tmp";
  const std::vector<ingest::FileStat> order = stream_order(manifest.files, in.source_root, format.bucketed());
  trace::phase_stamp("stream: start");
  // Held by pointer so that it can go once the link phase is done with it.
  auto interner = std::make_unique<resolve::Interner>();
  ingest::ProducerEnv& pe = *penv;
  auto streamed = ingest::stream_apply_spilled(
      *interner, order, budget, sdir, heap_path, prior_pack, sink,
      [&pe](const ingest::FileStat& f, std::vector<uint8_t>& source, std::vector<uint8_t>& scratch) {
        return ingest::produce(pe, f, source, scratch);
      });
  // 17. The driver's senders go, so the pack writer can finish.
  drop_senders();

  // After the stream.
  if (!streamed.ok()) return Err(stream_failure(std::move(streamed).error(), pack));
  ingest::StreamOutput out = std::move(streamed).value();
  // From here on the large lists of the link and save phases are mapped on
  // their own, so each one freed leaves memory at once.
  util::ReturnLargeBlocks large_blocks;

  auto pairing = resolve::spawn_sig_pairing(out.flows);
  if (!pairing.ok()) {
    (void)pack.join();
    return Err(std::move(pairing).error());
  }
  if (out.writer.row_count() > kMaxNodes) {
    (void)pack.join();
    return Err(IoError::other(node_limit_message(out.writer.row_count())));
  }
  if (out.writer.heap().len() > kMaxHeapBytes) {
    (void)pack.join();
    return Err(IoError::other(heap_limit_message(out.writer.heap().len())));
  }
  resolve::return_free_memory();

  trace::phase_stamp("cochange: start");
  cochange::Outcome cochange_outcome =
      cochange::finish(cochange_started.get(), in.source_dir, manifest.files);
  const uint64_t cochange_pairs = add_cochange_edges(out.writer, cochange_outcome.edges);
  trace::phase_stamp("cochange: done");

  const kg::SegmentLayout layout =
      format.bucketed() ? kg::SegmentLayout::bucketed(in.source_root, carry_from, manifest.files.size())
                        : kg::SegmentLayout::flat();

  // The evidence and data-flow savers start as soon as the resolution has
  // made their rows, and the signature saver once the pairing is joined,
  // beside the rest of the link and the seal. They are joined on every way
  // out before the staging directory goes.
  std::optional<kg::NodeIdMap> idmap;
  std::optional<families::IdMapNodes> nodes;
  std::optional<ingest::RowSavers> row_savers;
  std::optional<IoError> rows_error;
  const ingest::SaverFaults no_faults;
  resolve::LinkOptions link_options;
  link_options.rows_final = [&](const kg::KgWriter& w, families::evidence::PackedEvidenceSource evidence,
                                families::dataflow::PackedFlows&& flows) {
    auto map = w.node_id_map(layout);
    if (!map) {
      rows_error = std::move(map).error();
      return;
    }
    idmap = std::move(map).value();
    if (idmap) nodes.emplace(*idmap);
    row_savers.emplace(std::move(evidence), std::move(flows), nodes ? &*nodes : nullptr,
                       carry_from ? &*carry_from : nullptr, sdir, no_faults);
  };
  std::vector<similar::SigRow> sigs_held;  // when the row savers could not start
  link_options.sigs_final = [&](std::vector<similar::SigRow>&& rows) {
    if (row_savers) row_savers->start_sigs(std::move(rows));
    else sigs_held = std::move(rows);
  };
  const resolve::Resolver resolver;
  auto linked = resolve::link_writer_spilled_with_flows(*interner, std::move(out.writer), std::move(out.refs),
                                                        resolver, std::move(out.flows),
                                                        std::move(pairing).value(), link_options);
  if (!linked.ok()) {
    (void)pack.join();
    return Err(std::move(linked).error());
  }
  resolve::LinkResult link = std::move(linked).value();
  trace::phase_stamp("build: link returned");
  frees.drop(std::move(interner));

  IndexReport report;
  report.similarity_note = link.similarity.note;
  if (link.requests) {
    report.requests_note = link.requests->note;
    report.request_sites = link.requests->sites;
    report.request_sites_linked = link.requests->linked;
  }
  report.cache_check = in.verify ? kCacheVerified : kCacheFastStat;
  report.files_parsed = out.stats.files_parsed;
  report.files_replayed = out.stats.files_replayed;
  report.files_with_parse_errors = pe.files_with_parse_errors.load();
  report.parse_errors = pe.parse_errors.load();
  report.parse_error_bytes = pe.parse_error_bytes.load();
  {
    std::lock_guard lock(pe.treeless_mu);
    for (const auto& [path, why] : pe.treeless)
      report.left_out_reasons.emplace_back(path, ingest::treeless_left_out_text(why));
  }
  report.nodes = link.graph.node_count();
  report.refs_resolved = link.stats.resolved;
  report.refs_ambiguous = link.stats.ambiguous;
  report.refs_external = link.stats.external;
  report.refs_masked = link.stats.masked;
  report.similar_pairs = link.similarity.pairs;
  report.cochange_note = std::move(cochange_outcome.notice);
  report.cochange_pairs = cochange_pairs;
  {
    std::lock_guard lock(pe.left_out_mu);
    report.left_out = pe.left_out;
    report.left_out_reasons.insert(report.left_out_reasons.end(), pe.left_out_reasons.begin(),
                                   pe.left_out_reasons.end());
  }

  if (rows_error || !row_savers) {
    PELNAR_TRY(pack.join());
    if (rows_error) return Err(std::move(*rows_error));
    return Err(IoError::other("the link handed over no evidence or data-flow rows"));
  }

  resolve::return_free_memory();
  ingest::SaverInputs saver;
  saver.reach = std::move(link.reach_bytes);
  saver.nodes = nodes ? &*nodes : nullptr;
  saver.prior_dir = carry_from ? &*carry_from : nullptr;
  saver.out_dir = sdir;
  saver.sigs = std::move(sigs_held);
  saver.graph = &link.graph;
  saver.layout = layout;
  // The pack writer finishes beside the savers; its failure, which comes
  // first, is answered before theirs.
  const ingest::SaverResults saved = ingest::run_savers(std::move(saver), *row_savers);
  trace::phase_stamp("build: savers joined");
  PELNAR_TRY(pack.join());
  trace::phase_stamp("build: pack joined");
  PELNAR_TRY(saved.first_error());

  PELNAR_TRY(manifest.save(sdir + "/manifest.bin"));
  trace::phase_stamp("build: manifest saved");
  PELNAR_TRY(commit_generation(in.index_dir, in.prior_dir, sdir));

  // Blobs of the drop directory that this build saw go only once the
  // generation is published.
  for (const std::string& name : pe.blob_names) {
    std::error_code ec;
    fs::remove(products_dir + "/" + name, ec);
  }
  return report;
}

}  // namespace pelnar::index
