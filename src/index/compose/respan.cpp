/*
 * Handles edits that leave everything extracted from a file equal except its positions. For each
 * changed file, respan_compose gets the fresh and the prior product, rejects the pair on a field
 * difference that respanning cannot absorb, and builds tables from old reference offsets to new
 * ones. It then seals the fresh product and compares its nodes with the file's prior rows to
 * collect new spans and hashes. These pieces form one FileRespan per file, and a single ineligible
 * file makes the whole attempt not applicable. Only after all files pass is the plan handed to
 * publishing.
 */
#include "index/compose/respan.h"

#include <algorithm>
#include <vector>

#include "graph_splice/respan.h"
#include "index/compose/fresh.h"
#include "ingest/pack/reader.h"
#include "resolve/intern.h"
#include "trace/phase_trace.h"
#include "util/hash.h"

namespace pelnar::index::compose {

namespace {

using ingest::product::ProductView;
using ingest::product::RefView;

// The size test has to come first: the three-iterator std::equal walks as many elements of b as a
// has and would read past the end of a shorter b.
template <class A, class B, class Eq>
bool lists_equal(const A& a, const B& b, Eq eq) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), eq);
}

// Reads no position, so an entry that merely moved within the file still counts as equal.
bool entries_equal(const outline::OutlineEntry& a, const outline::OutlineEntry& b) {
  return a.role == b.role && a.symbol_type == b.symbol_type && a.name.view() == b.name.view() &&
         a.signature.view() == b.signature.view() && a.kind == b.kind && a.arity == b.arity;
}

// Items and their members are paired by list position, so reordering two different members is a
// difference even though the same set is present.
bool items_equal(const outline::OutlineItem& a, const outline::OutlineItem& b) {
  return entries_equal(a.entry, b.entry) && a.is_import == b.is_import && a.is_exported == b.is_exported &&
         a.parent == b.parent &&
         lists_equal(a.members, b.members, [](const outline::OutlineMember& x, const outline::OutlineMember& y) {
           return entries_equal(x.entry, y.entry) && x.is_public == y.is_public;
         });
}

// The counts are a cheap first test; the arguments themselves are walked in step, stopping at the
// first differing pair. The last line also requires both walks to end together, so the answer does
// not rest on arg_count alone.
bool args_equal(const RefView& a, const RefView& b) {
  if (a.arg_count != b.arg_count) return false;
  auto x = a.args().begin(), xe = a.args().end();
  auto y = b.args().begin(), ye = b.args().end();
  for (; x != xe && y != ye; ++x, ++y) {
    if (x->position != y->position || x->kind != y->kind || x->keyword != y->keyword || x->expr != y->expr)
      return false;
  }
  return (x == xe) == (y == ye);
}

// Every field but the start and end offsets.
bool refs_equal(const RefView& a, const RefView& b) {
  return a.entity == b.entity && a.name == b.name && a.kind == b.kind && a.mode == b.mode &&
         a.receiver_evidence == b.receiver_evidence && a.qualifier == b.qualifier && a.alias == b.alias &&
         a.receiver == b.receiver && a.receiver_type == b.receiver_type && a.call_arity == b.call_arity &&
         args_equal(a, b);
}

// Inserts key -> value; false when the key already maps to another value.
template <class Map, class K, class V>
bool insert_consistent(Map& m, const K& key, const V& value) {
  // emplace leaves an existing entry untouched, so on a clash the first value stays and is the one
  // compared. Repeating the same pair is accepted.
  auto [it, added] = m.emplace(key, value);
  return added || it->second == value;
}

}  // namespace

// Checks run in a fixed order and the first difference gives the label. The three checks on
// references, requests and items compare lists pairwise, so order matters in them.
std::optional<std::string_view> views_respan_reject(const ProductView& p, const ProductView& f) {
  if (auto why = views_header_difference(p, f)) return why;
  if (auto why = views_signature_difference(p, f)) return why;
  if (!lists_equal(p.signatures, f.signatures, [](const auto& a, const auto& b) {
        return a.entity == b.entity && a.shingles == b.shingles &&
               std::equal(a.sketch.begin(), a.sketch.end(), b.sketch.begin());
      }))
    return "near-clone sketches";
  // Unlike references, requests are compared with their start and end. The plan built below
  // carries no remap for request sites, so one whose offsets changed rejects the file.
  if (!lists_equal(p.requests, f.requests, [](const auto& a, const auto& b) {
        return a.verb == b.verb && a.target == b.target && a.entity == b.entity && a.start == b.start &&
               a.end == b.end;
      }))
    return "request sites";
  if (!lists_equal(p.items, f.items, items_equal)) return "outline items";
  // Tested apart from the fields so that a changed count gets its own label; it also guarantees
  // that add_site_maps can pair every reference.
  if (p.refs.size() != f.refs.size()) return "reference count";
  if (!lists_equal(p.refs, f.refs, refs_equal)) return "reference fields";
  return std::nullopt;
}

// A prior reference at 100..103 whose fresh partner is at 110..113 adds (100,103) -> (110,113) to
// span_remap, and the same target under the key with the name hash to ref_remap. Two references
// sharing a prior span are fine while they also share the fresh one; if they part, no single
// target exists and the answer is false. The tables may then be half filled, so the caller has to
// drop the file.
bool add_site_maps(const ProductView& prior, const ProductView& fresh,
                   ::pelnar::graph_splice::respan::FileRespan& file) {
  const auto& prefs = prior.refs;
  const auto& frefs = fresh.refs;
  for (size_t r = 0; r < prefs.size() && r < frefs.size(); ++r) {
    const std::array<uint32_t, 2> to{frefs[r].start, frefs[r].end};
    const std::array<uint32_t, 3> by_name{prefs[r].start, prefs[r].end, util::name_hash(prefs[r].name)};
    const std::array<uint32_t, 2> by_pos{prefs[r].start, prefs[r].end};
    if (!insert_consistent(file.ref_remap, by_name, to) || !insert_consistent(file.span_remap, by_pos, to))
      return false;
  }
  return true;
}

RungOutcome respan_compose(const std::string& index_dir, const std::string& prior_dir, const PriorContext& cx,
                           const outline::OutlineExtractor& extractor, const PriorGraph& prior) {
  // The result holds indices into cx.current.files, not paths, and is empty when the strategy does
  // not apply.
  auto changed = precheck("respan", index_dir, prior_dir, cx, kRespanMaxChanged);
  if (!changed) return RungOutcome::not_applicable();

  std::vector<::pelnar::graph_splice::respan::FileRespan> plan;
  std::vector<FreshProduct> fresh_list;
  {
    // The prior product bytes are borrowed from the pack, so the pack must stay open while the
    // decoded views are in use.
    auto pack = cx.memo->prior_pack(prior_dir, cx.source_root);
    if (!pack) return RungOutcome::not_applicable();
    resolve::Interner interner;
    for (size_t i : *changed) {
      const ingest::FileStat& f = cx.current.files[i];
      std::optional<std::vector<uint8_t>> fresh = cx.memo->fresh_product(extractor, f);
      if (!fresh) return RungOutcome::not_applicable();
      auto stored = prior_product_bytes(*pack, f.path);
      if (!stored) return RungOutcome::not_applicable();
      auto pv = ingest::product::decode_product_view(*stored);
      auto fv = ingest::product::decode_product_view(*fresh);
      if (!pv.ok() || !fv.ok()) return RungOutcome::not_applicable();
      if (auto label = views_respan_reject(pv.value(), fv.value())) {
        trace::phase_stamp("respan: ineligible (" + f.path + "): " + std::string(*label));
        return RungOutcome::not_applicable();
      }

      ::pelnar::graph_splice::respan::FileRespan file;
      if (!add_site_maps(pv.value(), fv.value(), file)) return RungOutcome::not_applicable();

      auto one = seal_one_file(interner, f.path, *fresh);
      if (!one) return RungOutcome::not_applicable();
      file.file_key = file_key_of(f.path, cx.source_root);
      auto row = find_file_row(prior.map, file.file_key);
      // compare_nodes looks only at the number of rows it is given, so an added or lost node has
      // to be caught here by the counts.
      if (!row || row->count != one->graph.node_count()) return RungOutcome::not_applicable();
      NodeAgreement agree = compare_nodes(one->graph, prior.graph, row->first, row->count);
      if (agree.kind != NodeAgreement::Kind::Agree) return RungOutcome::not_applicable();
      file.row_spans.reserve(agree.spans.size());
      for (const FreshSpan& s : agree.spans) file.row_spans.push_back({s.span_start, s.span_end, s.content_hash});

      plan.push_back(std::move(file));
      // The bytes are moved out last, because the decoded views and seal_one_file read them
      // earlier in the loop body.
      fresh_list.push_back({f.path, std::move(*fresh)});
    }
  }

  trace::phase_stamp("respan: changed files checked");
  // The lambda borrows plan by reference, so plan must stay in scope and unchanged while
  // publish_and_report can call it.
  GraphSide side = [&](const std::string& staging) {
    return ::pelnar::graph_splice::respan::respan_generation(staging, prior_dir, plan, &prior.map);
  };
  ComposeCounts counts;
  counts.files_parsed = changed->size();
  return publish_and_report("respan", kRespanNote, index_dir, prior_dir, cx, side, std::move(fresh_list), counts);
}

}  // namespace pelnar::index::compose
