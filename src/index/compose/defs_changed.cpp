/*
 * Builds a new generation when edits changed definitions, by resolving again only the edited files
 * and the files that refer to what changed. compose_or_decline seals the edited files, gathers the
 * dirty referrers from the usage family and the prior graph, and resolves both groups together
 * through one interner. From the seals it derives a row shift, moves the prior signature rows and
 * similarity pairs onto the new numbering, and repairs the pairing. All of this collects in a
 * DefsChangedPlan, which the graph side applies during publication. Per-file lists keep one order
 * throughout, edited files first and dirty referrers after, because later steps match them by
 * index.
 */
#include "index/compose/defs_changed.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "graph_splice/defs_changed/plan.h"
#include "graph_splice/defs_changed/surgery.h"
#include "families/file_io.h"
#include "families/node_map.h"
#include "index/compose/defs_changed_rows.h"
#include "index/compose/fresh.h"
#include "index/compose/seal.h"
#include "ingest/ingestor.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "ingest/scoped_session/product_source.h"
#include "ingest/scoped_session/session.h"
#include "resolve/intern.h"
#include "resolve/reach.h"
#include "resolve/resolver.h"
#include "resolve/scoped_universe/similar_repair.h"
#include "trace/phase_trace.h"
#include "util/hash.h"
#include "util/out_of_memory.h"

namespace pelnar::index::compose {

namespace {

constexpr const char* kStrategy = "defs-changed";

// Repaired rows carry wider ids than the signature family stores. 4294967295 still fits, while
// 4294967296 gives none, and the caller declines instead of truncating the id.
std::optional<uint32_t> narrow(uint64_t row) {
  if (row > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(row);
}

// A dirty referrer's product, decoded twice: viewed for the session and
// ingested on its own for the row of every entity.
struct DirtyFile {
  std::string path;
  std::vector<uint8_t> bytes;
  std::optional<ingest::product::ProductView> view;
  // Holds what ingest_product_mapped returns for this file; the scoped session receives it in the
  // place where an edited file passes its node ids.
  std::vector<uint64_t> layout;
  uint64_t key = 0;
};

// Goes from file key to file row, from the row's first node to its path, and from the path to the
// stored product. A gap at any step gives none, and the whole compose then declines, since a
// referrer left out would keep outdated references.
std::optional<DirtyFile> load_dirty(const PriorGraph& prior, const ingest::pack::PackReader& pack,
                                    uint64_t key) {
  auto row = find_file_row(prior.map, key);
  if (!row) return std::nullopt;
  auto path = prior.graph.node_path(row->first);
  if (!path) return std::nullopt;
  DirtyFile d;
  d.path = std::string(*path);
  d.key = key;
  auto bytes = pack.get(d.path);
  if (!bytes) return std::nullopt;
  // The product is copied, so the file owns its bytes independently of the reader.
  d.bytes.assign(bytes->begin(), bytes->end());
  return d;
}

// Each file gets its own ingestor but all share the caller's interner, so a name has the same id
// in every dirty file, in the seals and in the resolution.
bool ingest_dirty(DirtyFile& d, resolve::Interner& interner) {
  auto view = ingest::product::decode_product_view(d.bytes);
  if (!view.ok()) return false;
  d.view.emplace(std::move(view).value());
  auto owned = ingest::product::decode_product(d.bytes);
  if (!owned.ok()) return false;
  auto extractor = outline::OutlineExtractor::create();
  if (!extractor.ok()) return false;
  ingest::Ingestor ingestor(interner, std::move(extractor).value());
  d.layout = ingestor.ingest_product_mapped(d.path, std::move(owned).value());
  return true;
}

std::vector<dc::PlanEdge> plan_edges(const std::vector<ingest::scoped::ScopedEdge>& edges) {
  std::vector<dc::PlanEdge> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back(dc::PlanEdge{e.source, e.target, e.word});
  return out;
}

RungOutcome compose_or_decline(const std::string& index_dir, const std::string& prior_dir,
                               const PriorContext& cx, const outline::OutlineExtractor& extractor,
                               const PriorGraph& prior) {
  // Used where nothing more needs saying, because precheck has declined or the reason has already
  // been stamped; other exits go through `decline`.
  const auto na = RungOutcome::not_applicable;
  // A decline after the precheck names its reason on the phase trace.
  const auto decline = [](const std::string& why) {
    trace::phase_stamp(std::string(kStrategy) + ": declined: " + why);
    return RungOutcome::not_applicable();
  };
  // No limit is passed, so any number of edited files may enter. The cap further down applies to
  // the dirty referrers instead.
  auto changed = precheck(kStrategy, index_dir, prior_dir, cx, std::nullopt);
  if (!changed) return na();
  std::shared_ptr<const ingest::pack::PackReader> pack = cx.memo->prior_pack(prior_dir, cx.source_root);
  if (!pack) return decline("prior pack unreadable");
  resolve::Interner interner;

  // Seal the edited files.
  std::vector<ingest::FileStat> edited;
  edited.reserve(changed->size());
  for (size_t i : *changed) edited.push_back(cx.current.files[i]);
  const SealContext sctx{extractor, *pack, interner, cx.source_root, prior.map, prior.graph, cx.memo.get()};
  auto sealed = seal_edited_files(sctx, edited);
  if (!sealed) return decline("an edited file could not be sealed");
  std::vector<EditedSeal>& seals = *sealed;
  // This sum feeds the trace line only; the choice of dirty files does not depend on it.
  uint64_t affected = 0;
  for (const auto& s : seals) affected += s.changed_names.size();
  // No name changed (a duplicate of a definition, say, adds no row): the
  // edited files are resolved again and no referrer is dirty.

  // Dirty referrers, within the cap.
  auto usage = families::usagestore::UsageStore::open(prior_dir);
  if (!usage) return decline("prior usage family unreadable");
  std::vector<uint64_t> dirty_keys = dirty_referrers(*usage, seals);
  {
    // Names alone do not find every dirty file, so referrers reached through moved rows of the
    // edited files are added from the prior graph.
    auto by_row = moved_row_referrers(prior.graph, prior.map, seals);
    if (!by_row) return decline("a prior row of an edited file lies outside the node map");
    std::vector<uint64_t> merged;
    merged.reserve(dirty_keys.size() + by_row->size());
    // set_union relies on both lists being sorted ascending and lists a key found in both once: 3,
    // 7 and 7, 9 give 3, 7, 9.
    std::set_union(dirty_keys.begin(), dirty_keys.end(), by_row->begin(), by_row->end(),
                   std::back_inserter(merged));
    dirty_keys = std::move(merged);
  }
  const uint64_t cap = defs_changed_file_cap(cx.current.files.size());
  // Exactly `cap` dirty files are still accepted. Edited files are not counted, and the same cap
  // is handed to the scoped resolution later.
  if (dirty_keys.size() > cap) {
    trace::phase_stamp("defs-changed: escalating (" + std::to_string(dirty_keys.size()) +
                       " dirty files past the cap " + std::to_string(cap) + ")");
    return na();
  }
  trace::phase_stamp("defs-changed: " + std::to_string(seals.size()) + " edited files, " +
                     std::to_string(affected) + " affected names -> " + std::to_string(dirty_keys.size()) +
                     " dirty files");

  std::vector<DirtyFile> dirty;
  dirty.reserve(dirty_keys.size());
  // Loading in key order makes `dirty[i]` belong to `dirty_keys[i]`, which the plan relies on
  // after `dirty` itself has been emptied.
  for (uint64_t key : dirty_keys) {
    auto d = load_dirty(prior, *pack, key);
    if (!d) return decline("a dirty referrer is missing from the prior pack");
    dirty.push_back(std::move(*d));
  }
  // Decoding waits until the vector is complete, so no DirtyFile is moved once its view over the
  // product exists.
  for (DirtyFile& d : dirty) {
    if (!ingest_dirty(d, interner)) return decline("a dirty referrer's product does not decode");
  }

  // Re-resolve the edited files and their dirty referrers.
  std::vector<ingest::product::ProductView> seal_views;
  seal_views.reserve(seals.size());
  for (const auto& s : seals) {
    auto v = ingest::product::decode_product_view(s.product);
    if (!v.ok()) return decline("an edited file's product does not decode");
    seal_views.push_back(std::move(v).value());
  }
  std::vector<ingest::scoped::EditedFileInput> edited_inputs;
  // The inputs hold pointers into `seal_views` and `seals`, so neither vector may grow or be
  // cleared until the inputs are dropped.
  for (size_t i = 0; i < seals.size(); ++i) {
    edited_inputs.push_back(ingest::scoped::EditedFileInput{
        ingest::scoped::DirtyFileInput{seals[i].path, &seal_views[i], seals[i].node_ids, seals[i].file_key},
        &seals[i].graph});
  }
  std::vector<ingest::scoped::DirtyFileInput> dirty_inputs;
  for (const DirtyFile& d : dirty) {
    dirty_inputs.push_back(ingest::scoped::DirtyFileInput{d.path, &*d.view, d.layout, d.key});
  }
  std::optional<resolve::ReachGraph> reach;
  // The reach graph is optional: when it cannot be read, the resolution is given a null pointer
  // and the compose goes on.
  reach = resolve::ReachGraph::read_file(prior_dir + "/reach.bin");
  // The prior signature rows and pairs are read beside the resolution.
  std::vector<ingest::scoped::ScopedOutcome> outcomes;
  // The callback returns nothing, so this flag and `outcomes` carry its result out. It runs on the
  // calling thread, so plain variables are enough.
  bool declined = false;
  PriorSimilarity prior_similarity = prior_similarity_beside(prior_dir, prior, [&] {
    const ingest::scoped::PackProductSource source(*pack);
    const resolve::Resolver resolver;
    auto resolved = ingest::scoped::resolve_defs_changed(interner, prior.graph, prior.map, resolver, source,
                                                         edited_inputs, dirty_inputs, cap,
                                                         reach ? &*reach : nullptr);
    if (!resolved.ok()) {
      trace::phase_stamp("defs-changed: scoped resolution declined: " + resolved.error().message());
      declined = true;
      return;
    }
    outcomes = std::move(resolved).value();
  });
  if (declined) return na();  // its reason is on the trace
  trace::phase_stamp("defs-changed: scoped resolution done");
  // Later steps index `outcomes` by file position, so there must be exactly one for each edited
  // file and each dirty referrer.
  if (outcomes.size() != seals.size() + dirty.size()) return decline("scoped resolution lost a file");
  // The dirty referrers' products and views are no longer needed.
  dirty_inputs.clear();
  // The inputs pointing into this vector were emptied just before. From here on its size is 0, so
  // later code has to count with `dirty_keys`.
  dirty.clear();

  // The plan's unmoved flags and the row shift they define.
  dc::DefsChangedPlan plan;
  std::vector<dc::SealInfo> seal_infos;
  for (const auto& s : seals) {
    plan.unmoved.push_back(dc::UnmovedEntry{s.file_key, s.unmoved});
    seal_infos.push_back(dc::SealInfo{s.file_key, s.graph.node_count()});
  }
  // The shift maps prior rows to rows of the successor, using the unmoved flags and the new node
  // count of each edited file. Signature rows, pairs and the node map must all go through this one
  // shift, or their ids would disagree.
  auto shift = dc::Shift::build(plan.unmoved, prior.map, seal_infos);
  if (!shift.ok()) return decline(shift.error().message());

  // Signature rows and similarity pairs under the shift.
  if (!prior_similarity.rows) return decline("prior sigs family unreadable");
  std::vector<similar::SigRow> departed;
  // A definition that only moved keeps its signature row and pairs.
  const MovedRows moved = moved_rows(shift.value(), seals);
  // Besides the translated rows, this fills `departed`, which the pairing repair needs later.
  std::optional<std::vector<similar::SigRow>> sig_rows =
      translate_sig_rows(shift.value(), *prior_similarity.rows, &departed, &moved);
  // Nothing below reads the prior rows, so their memory is given back before the repair.
  prior_similarity.rows.reset();
  if (!sig_rows) return decline("a signature row does not translate");
  trace::phase_stamp("defs-changed: sigs family loaded+translated");
  // The result has three parts: `kept` goes into the repair as its starting pairs, `orphans` goes
  // there too, and both `orphans` and `retargeted` count as touched rows afterwards.
  auto pairs = translate_pairs(shift.value(), std::move(prior_similarity.pairs), &moved);
  if (!pairs) return decline("a similarity pair does not translate");
  if (!moved.rows.empty()) {
    trace::phase_stamp("defs-changed: " + std::to_string(moved.rows.size()) + " moved rows keep their pairs, " +
                       std::to_string(pairs->retargeted.size()) + " partner ends retargeted");
  }

  // Repair the pairing in the successor numbering.
  auto successor = successor_node_map(shift.value(), prior.map);
  if (!successor) return decline("no successor node map");
  std::vector<resolve::scoped::SigSwap> swaps;
  for (size_t i = 0; i < seals.size(); ++i) {
    // Only the edited files, which are the first outcomes, supply new signatures. The text of a
    // dirty referrer has not changed, so its signature rows stay as translated.
    swaps.push_back(resolve::scoped::SigSwap{seals[i].file_key, outcomes[i].sigs});
  }
  // Only `kept` is moved out of the pairs; `orphans` and `retargeted` must survive the call
  // because they are read again below.
  auto repaired = resolve::scoped::scoped_similar_repair(*successor, std::move(*sig_rows), std::move(pairs->kept),
                                                         swaps, departed, pairs->orphans);
  if (!repaired.ok()) {
    trace::phase_stamp("defs-changed: pairing repair declined: " + repaired.error().message());
    return na();
  }
  trace::phase_stamp("defs-changed: pairing repaired");
  resolve::scoped::SimilarRepair repair = std::move(repaired).value();

  plan.touched_rows = std::move(repair.touched);
  plan.touched_rows.insert(plan.touched_rows.end(), pairs->orphans.begin(), pairs->orphans.end());
  plan.touched_rows.insert(plan.touched_rows.end(), pairs->retargeted.begin(), pairs->retargeted.end());
  // The three sources may name the same row, and unique drops only neighbouring duplicates, so the
  // sort has to come first: 5, 2 with 9 and 2 becomes 2, 5, 9.
  std::sort(plan.touched_rows.begin(), plan.touched_rows.end());
  plan.touched_rows.erase(std::unique(plan.touched_rows.begin(), plan.touched_rows.end()), plan.touched_rows.end());
  plan.sig_rows.reserve(repair.rows.size());
  for (const auto& r : repair.rows) {
    auto id = narrow(r.id);
    if (!id) return decline("a signature row beyond the row space");
    families::sigstore::SigFamilyRow row;
    row.bytes = r.bytes;
    row.id = *id;
    row.shingles = r.shingles;
    plan.sig_rows.push_back(row);
  }
  plan.pairs = std::move(repair.pairs);
  plan.moved = moved;

  // The changed files: edited first, then the dirty referrers.
  ComposeCounts counts;
  // Dirty referrers count as parsed although their products came from the pack. With 2 edited and
  // 5 dirty files the report shows 7 parsed and the remaining files of the manifest as replayed.
  counts.files_parsed = seals.size() + dirty_keys.size();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    auto& o = outcomes[i];
    // With 2 seals, outcome 1 takes the key of seal 1 and outcome 2 takes `dirty_keys[0]`.
    const uint64_t key = i < seals.size() ? seals[i].file_key : dirty_keys[i - seals.size()];
    counts.refs_resolved += o.stats.resolved;
    counts.refs_ambiguous += o.stats.ambiguous;
    counts.refs_external += o.stats.external;
    counts.refs_masked += o.stats.masked;
    // The evidence and flows are moved out of the outcome, so nothing may read them from
    // `outcomes` after this.
    plan.files.push_back(dc::ChangedFilePlan{std::move(o.evidence), plan_edges(o.edges),
                                             plan_edges(o.request_edges), std::move(o.flows), key});
  }
  outcomes.clear();

  // Publish: the surgery as the graph side, the seals' products as the
  // fresh products.
  edited_inputs.clear();
  // The views were decoded from the seals' products, which are moved away below. The inputs
  // pointing at the views go first, then the views, then the products.
  seal_views.clear();
  std::vector<dc::SealGraph> seal_graphs;
  std::vector<FreshProduct> fresh;
  for (auto& s : seals) {
    // The plan side only points at each seal's graph, so `seals` must stay alive and unchanged
    // until publication has returned.
    seal_graphs.push_back(dc::SealGraph{s.file_key, &s.graph});
    fresh.push_back(FreshProduct{s.path, std::move(s.product)});
  }
  // Gives up this function's share of the reader; publication asks the memo for the prior pack
  // itself.
  pack.reset();
  const kg::Kg& prior_graph = prior.graph;
  // Capturing by reference is enough because publish_and_report calls the graph side before it
  // returns, while these locals still exist.
  const GraphSide side = [&](const std::string& staging) {
    return dc::compose_defs_changed(staging, prior_dir, prior_graph, seal_graphs, plan);
  };
  return publish_and_report(kStrategy, kDefsChangedNote, index_dir, prior_dir, cx, side, std::move(fresh),
                            counts);
}

}  // namespace

RungOutcome defs_changed_compose(const std::string& index_dir, const std::string& prior_dir,
                                 const PriorContext& cx, const outline::OutlineExtractor& extractor,
                                 const PriorGraph& prior) {
  // Nothing thrown before publication leaves the strategy: it declines, and
  // the next rung (in the end the full pipeline) builds the generation. Once
  // the commit has published, publication itself turns an exception into
  // the build's failure.
  try {
    // A failed outcome returned from here passes through unchanged and fails the build; only
    // exceptions are turned into declines.
    return compose_or_decline(index_dir, prior_dir, cx, extractor, prior);
  } catch (const std::exception& e) {
    trace::phase_stamp(std::string(kStrategy) + ": declined: " + util::failure_text("compose", e.what()));
    return RungOutcome::not_applicable();
  } catch (...) {
    // Something thrown that is not a standard exception has no text to report, but it must still
    // end as a decline so that the next rung can run.
    trace::phase_stamp(std::string(kStrategy) + ": declined: an unknown exception");
    return RungOutcome::not_applicable();
  }
}

}  // namespace pelnar::index::compose
