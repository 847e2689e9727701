/*
 * Composes a successor generation for edits that leave definitions and node rows in place, so
 * prior row numbers stay valid without a shift. The changed files are sealed against their prior
 * products and rows, resolved again in a scoped session, and their new signatures repair the
 * similarity pairs; the results meet in one plan that the publishing step writes out. A check that
 * fails before publication yields not applicable. The sealed files own the product bytes that the
 * decoded views read, so they must stay untouched until resolution has finished.
 */
#include "index/compose/defs_stable.h"

#include <algorithm>

#include "graph_splice/defs_stable.h"
#include "families/file_io.h"
#include "families/sigstore.h"
#include "index/compose/common.h"
#include "index/compose/fresh.h"
#include "ingest/pack/reader.h"
#include "ingest/scoped_session/product_source.h"
#include "ingest/scoped_session/session.h"
#include "resolve/intern.h"
#include "resolve/reach.h"
#include "resolve/resolver.h"
#include "resolve/scoped_universe/similar_repair.h"
#include "trace/phase_trace.h"

namespace pelnar::index::compose {

namespace {

using ingest::product::ProductView;

// Positions are left out, so a function pushed ten lines down is still the same entry. The role is
// not part of this test: same_definitions compares it for items, and members are compared without
// it.
bool same_entry(const outline::OutlineEntry& a, const outline::OutlineEntry& b) {
  return a.name == b.name && a.signature == b.signature && a.symbol_type == b.symbol_type && a.arity == b.arity;
}

// Compares index by index, so order counts: {f, g} against {g, f} differs at index 0 although
// nothing was added or removed.
bool same_definitions(const ProductView& a, const ProductView& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    const auto& x = a.items[i];
    const auto& y = b.items[i];
    // The member counts are compared here so that the loop below can index both lists with the
    // same m.
    if (!same_entry(x.entry, y.entry) || x.is_import != y.is_import || x.is_exported != y.is_exported ||
        x.parent != y.parent || x.entry.role != y.entry.role || x.members.size() != y.members.size())
      return false;
    for (size_t m = 0; m < x.members.size(); ++m) {
      if (!same_entry(x.members[m].entry, y.members[m].entry) || x.members[m].is_public != y.members[m].is_public)
        return false;
    }
  }
  return true;
}

}  // namespace

// The first difference decides the label: a file that differs in both grammar digest and returns
// is reported under the grammar digest. The definition comparison runs between the header and
// signature checks.
std::optional<std::string_view> views_defs_stable_reject(const ProductView& prior, const ProductView& fresh) {
  if (auto why = views_header_difference(prior, fresh)) return why;
  if (!same_definitions(prior, fresh)) return "definition set";
  return views_signature_difference(prior, fresh);
}

// The floor matters for small trees: 3 files give a cap of 1 instead of 0, and 40 files give 10.
uint64_t defs_stable_file_cap(uint64_t files) { return std::max<uint64_t>(1, files / 4); }

namespace {

namespace plan_ns = pelnar::graph_splice::defs_stable;
using ingest::FileStat;
using ingest::scoped::ScopedEdge;
using ingest::scoped::ScopedFileInput;
using ingest::scoped::ScopedOutcome;

constexpr std::string_view kStrategy = "defs-stable";

// One edited file after its sealing.
struct SealedFile {
  std::string path;              // as the manifest names it
  std::vector<uint8_t> product;  // the fresh encoding
  // Ids returned when the file was ingested by itself; they are passed on as part of its scoped
  // session input.
  std::vector<uint64_t> node_ids;
  // One entry for each node row of the file, in row order, holding the position and content hash
  // that an edit may change while the row stays.
  std::vector<pelnar::graph_splice::respan::RowSpan> spans;
  uint64_t file_key = 0;
};

void ineligible(std::string_view path, std::string_view why) {
  trace::phase_stamp("defs-stable: ineligible (" + std::string(path) + "): " + std::string(why));
}

// Re-extracts one edited file and checks that it keeps its prior rows;
// none to decline (with a phase line where the decline is worth naming).
std::optional<SealedFile> seal_file(const FileStat& file, const PriorContext& cx,
                                    const outline::OutlineExtractor& extractor, const ingest::pack::PackReader& pack,
                                    resolve::Interner& interner, const PriorGraph& prior) {
  std::optional<std::vector<uint8_t>> fresh = cx.memo->fresh_product(extractor, file);
  if (!fresh) return std::nullopt;
  auto prior_bytes = prior_product_bytes(pack, file.path);
  if (!prior_bytes) return std::nullopt;
  {
    // The enclosing block ends both views before the fresh bytes are moved into the result.
    auto old_view = ingest::product::decode_product_view(*prior_bytes);
    auto new_view = ingest::product::decode_product_view(*fresh);
    if (!old_view.ok() || !new_view.ok()) return std::nullopt;
    if (auto label = views_defs_stable_reject(old_view.value(), new_view.value())) {
      ineligible(file.path, *label);
      return std::nullopt;
    }
  }
  // The file is ingested alone, so its nodes are numbered from 0 and can be set against the prior
  // rows ordinal by ordinal.
  auto one = seal_one_file(interner, file.path, *fresh);
  if (!one) return std::nullopt;
  const uint64_t key = file_key_of(file.path, cx.source_root);
  auto row = find_file_row(prior.map, key);
  if (!row) {
    ineligible(file.path, "outside the prior universe");
    return std::nullopt;
  }
  // Must come before compare_nodes, which walks a single count for both graphs. With 6 fresh rows
  // against 5 prior ones, the sixth would never be looked at.
  if (row->count != one->graph.node_count()) {
    ineligible(file.path, "node row count moved");
    return std::nullopt;
  }
  NodeAgreement agree = compare_nodes(one->graph, prior.graph, row->first, row->count);
  // A missing node declines without a phase line, while a moved field is reported with its
  // ordinal.
  if (agree.kind == NodeAgreement::Kind::Missing) return std::nullopt;
  if (agree.kind == NodeAgreement::Kind::FieldMoved) {
    ineligible(file.path, "stable node field moved at ordinal " + std::to_string(agree.ordinal));
    return std::nullopt;
  }
  SealedFile out;
  out.path = file.path;
  out.product = std::move(*fresh);
  out.node_ids = std::move(one->node_ids);
  out.spans.reserve(agree.spans.size());
  for (const FreshSpan& s : agree.spans) out.spans.push_back({s.span_start, s.span_end, s.content_hash});
  out.file_key = key;
  return out;
}

// Seals every edited file on the shared pool, results in manifest order;
// none as soon as one file declines.
std::optional<std::vector<SealedFile>> seal_all(const ChangedFiles& changed, const PriorContext& cx,
                                                const outline::OutlineExtractor& extractor,
                                                const ingest::pack::PackReader& pack, resolve::Interner& interner,
                                                const PriorGraph& prior) {
  // Several files are sealed at once against the same interner, pack and prior graph, so any state
  // added to seal_file must be local or synchronised. Result i belongs to changed[i].
  return each_file_or_none<SealedFile>(changed.size(), [&](size_t i) {
    return seal_file(cx.current.files[changed[i]], cx, extractor, pack, interner, prior);
  });
}

std::vector<plan_ns::PlanEdge> plan_edges(const std::vector<ScopedEdge>& edges) {
  std::vector<plan_ns::PlanEdge> out;
  out.reserve(edges.size());
  for (const ScopedEdge& e : edges) out.push_back({e.source, e.target, e.word});
  return out;
}

}  // namespace

// The sealed files, outcomes, swaps and file plans are parallel lists: index i means the same
// edited file in each, so none of them may be filtered or reordered alone. Data is moved from one
// stage to the next, which makes the order of the steps binding.
RungOutcome defs_stable_compose(const std::string& index_dir, const std::string& prior_dir, const PriorContext& cx,
                                const outline::OutlineExtractor& extractor, const PriorGraph& prior) try {
  // 1, 2. Pre-checks, the prior pack, the attempt's interner.
  auto changed = precheck(kStrategy, index_dir, prior_dir, cx, std::nullopt);
  if (!changed) return RungOutcome::not_applicable();
  auto pack = cx.memo->prior_pack(prior_dir, cx.source_root);
  if (!pack) return RungOutcome::not_applicable();
  // Sealing and scoped resolution share this interner, so it has to outlive both.
  resolve::Interner interner;

  // 3. Per-file sealing.
  auto sealed = seal_all(*changed, cx, extractor, *pack, interner, prior);
  if (!sealed) return RungOutcome::not_applicable();

  // 4-6 run on the caller's thread while the prior signature rows and
  // pairs are read beside them (7, 8).
  std::vector<ScopedOutcome> outcomes;
  // The lambda cannot return from the compose function, so it records a decline here; the flag is
  // read once prior_similarity_beside has returned.
  bool declined = false;
  auto resolve_edited = [&] {
    // 4. The session inputs over views of the fresh products.
    std::vector<ingest::product::ProductView> views;
    views.reserve(sealed->size());
    for (const SealedFile& f : *sealed) {
      auto v = ingest::product::decode_product_view(f.product);
      if (!v.ok()) {
        declined = true;
        return;
      }
      views.push_back(std::move(v).value());
    }
    std::vector<ScopedFileInput> inputs;
    inputs.reserve(sealed->size());
    for (size_t i = 0; i < sealed->size(); ++i) {
      const SealedFile& f = (*sealed)[i];
      // Stores the address of views[i], which holds because the list is complete by now. Growing
      // it later could reallocate and leave the inputs dangling.
      inputs.push_back({f.path, &views[i], f.node_ids, f.file_key});
    }

    // 5. The prior include graph, when it reads.
    std::optional<resolve::ReachGraph> reach;
    // An include graph that cannot be read is no decline: the session then gets a null pointer and
    // runs without it.
    reach = resolve::ReachGraph::read_file(prior_dir + "/reach.bin");

    // 6. Scoped re-resolution.
    const ingest::scoped::PackProductSource source(*pack);
    const resolve::Resolver resolver;
    auto resolved = ingest::scoped::scoped_resolve_files(interner, prior.graph, prior.map, resolver, source, inputs,
                                                         defs_stable_file_cap(cx.current.files.size()),
                                                         reach ? &*reach : nullptr);
    if (!resolved.ok()) {
      trace::phase_stamp("defs-stable: scoped resolution declined: " + resolved.error().message());
      declined = true;
      return;
    }
    trace::phase_stamp("defs-stable: scoped resolution done");
    outcomes = std::move(resolved).value();
  };
  // 7, 8. The prior signature rows and pairs.
  PriorSimilarity prior_similarity = prior_similarity_beside(prior_dir, prior, resolve_edited);
  // The loops below index outcomes by sealed file, so a differing count has to stop here.
  if (declined || outcomes.size() != sealed->size()) return RungOutcome::not_applicable();
  if (!prior_similarity.rows) return RungOutcome::not_applicable();
  std::vector<similar::SigRow> sig_rows;
  sig_rows.reserve(prior_similarity.rows->size());
  // These row ids are wider than those of the stored family, so they are narrowed again, with a
  // range check, when the plan is filled.
  for (const auto& r : *prior_similarity.rows) sig_rows.push_back({r.id, r.shingles, r.bytes});
  prior_similarity.rows.reset();
  auto prior_pairs = std::move(prior_similarity.pairs);
  trace::phase_stamp("defs-stable: sigs family loaded");
  trace::phase_stamp("defs-stable: prior pairs extracted");

  // 9. The pairing repair over the edited files' fresh signature rows.
  std::vector<resolve::scoped::SigSwap> swaps;
  swaps.reserve(sealed->size());
  // Every edited file gets a swap, even when its new signature list is empty, since the swaps are
  // what tells the repair which files changed. Only the signatures leave the outcomes here;
  // evidence, edges and flows are still needed for the plan.
  for (size_t i = 0; i < sealed->size(); ++i) swaps.push_back({(*sealed)[i].file_key, std::move(outcomes[i].sigs)});
  auto repaired = resolve::scoped::scoped_similar_repair(prior.map, std::move(sig_rows), std::move(prior_pairs), swaps,
                                                        {}, {}, resolve::scoped::RepairPairs::kAroundChange);
  if (!repaired.ok()) {
    trace::phase_stamp("defs-stable: pairing repair declined: " + repaired.error().message());
    return RungOutcome::not_applicable();
  }
  swaps.clear();
  auto repair = std::move(repaired).value();

  // 10, 11. The plan and the counters.
  plan_ns::DefsStablePlan plan;
  plan.sig_rows.reserve(repair.rows.size());
  for (const similar::SigRow& r : repair.rows) {
    // Tested before the cast below, which would otherwise turn row 4294967296 into row 0 and
    // attach the signature to another node.
    if (r.id > UINT32_MAX) return RungOutcome::not_applicable();
    families::sigstore::SigFamilyRow row;
    row.bytes = r.bytes;
    row.id = static_cast<uint32_t>(r.id);
    row.shingles = r.shingles;
    plan.sig_rows.push_back(row);
  }
  ComposeCounts counts;
  counts.files_parsed = sealed->size();
  plan.files.reserve(sealed->size());
  for (size_t i = 0; i < sealed->size(); ++i) {
    // Taken by reference so that evidence and flows can be moved out. The counters are summed over
    // the files: two files with 3 and 5 resolved references report 8.
    ScopedOutcome& o = outcomes[i];
    plan_ns::DefsStableFilePlan fp;
    fp.file_key = (*sealed)[i].file_key;
    fp.spans = std::move((*sealed)[i].spans);
    fp.evidence = std::move(o.evidence);
    fp.edges = plan_edges(o.edges);
    fp.request_edges = plan_edges(o.request_edges);
    fp.dataflow = std::move(o.flows);
    plan.files.push_back(std::move(fp));
    counts.refs_resolved += o.stats.resolved;
    counts.refs_ambiguous += o.stats.ambiguous;
    counts.refs_external += o.stats.external;
    counts.refs_masked += o.stats.masked;
  }
  outcomes.clear();
  plan.pairs = std::move(repair.pairs);
  plan.touched_rows = std::move(repair.touched);

  // 12, 13. Publication and the report.
  pack.reset();
  std::vector<FreshProduct> fresh;
  fresh.reserve(sealed->size());
  // The bytes may be moved now because the views over them were local to the resolution lambda and
  // no longer exist. The path is copied.
  for (SealedFile& f : *sealed) fresh.push_back({f.path, std::move(f.product)});
  sealed.reset();
  // Captures the plan and the prior graph by reference, so the callback is valid only within this
  // scope and must be run by the publishing call below, not kept for later.
  GraphSide side = [&](const std::string& staging) {
    return plan_ns::compose_defs_stable(staging, prior_dir, prior.graph, plan);
  };
  return publish_and_report(kStrategy, kDefsStableNote, index_dir, prior_dir, cx, side, std::move(fresh), counts);
} catch (const std::exception&) {
  // Thrown before the commit published anything (publication turns a later
  // exception into a failure): the next rung rebuilds.
  return RungOutcome::not_applicable();
}

}  // namespace pelnar::index::compose
