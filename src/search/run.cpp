/*
 * Runs the retrieval channels of one query and fuses their ranked lists into one. run_fused embeds
 * the query when the dense channel can run, channel_lists_with_bm25 compiles the filter and calls
 * the channels, fused_lists puts their lists into channel order, and rrf_fuse_explained adds up
 * the reciprocal ranks. The graph channel reorders the name channel's result, so names come first.
 * Several channels pick between precomputed data on the searcher and a slower pass over the graph.
 */
#include "search/run.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <unordered_map>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "ann/embed.h"
#include "ann/kernels.h"
#include "ann/scan.h"
#include "index/overlay.h"
#include "models/tier_record.h"
#include "util/hash.h"

namespace pelnar::search {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The division tests for overflow before multiplying, and the check for zero keeps that division
// defined. A product that doesn't fit becomes the largest value instead of wrapping to a small
// depth.
uint64_t sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Node ids ascending in blocks on the shared pool; each block's matches are
// kept in id order and the blocks joined in block order.
template <class Keep>
std::vector<kg::NodeId> ids_where(uint64_t n, const Keep& keep) {
  constexpr uint64_t kBlock = 4096;
  // Rounds up, so a partial block counts: 10000 ids make 3 blocks, and the last one stops at 10000
  // instead of 12288. No ids make no blocks.
  const uint64_t blocks = (n + kBlock - 1) / kBlock;
  // One vector per block, made beforehand, lets the tasks write without a lock and keeps the
  // joined ids ascending whichever block finishes first.
  std::vector<std::vector<kg::NodeId>> parts(static_cast<size_t>(blocks));
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    auto& part = parts[static_cast<size_t>(b)];
    const uint64_t end = std::min(n, (b + 1) * kBlock);
    for (uint64_t id = b * kBlock; id < end; ++id)
      if (keep(id)) part.push_back(id);
  });
  std::vector<kg::NodeId> out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// (distance, id) pairs by distance in the IEEE total order, then id.
void sort_hits(std::vector<ann::AnnHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const ann::AnnHit& a, const ann::AnnHit& b) {
    // Comparing keys instead of floats keeps the order consistent even for NaN, which std::sort
    // could not handle with a plain less-than.
    const uint32_t ka = ann::total_order_key(a.distance), kb = ann::total_order_key(b.distance);
    return ka != kb ? ka < kb : a.id < b.id;
  });
}

// The vector of node `id` under the searcher's static embedder.
void embed_node(const Searcher& s, kg::NodeId id, std::span<float> out) {
  // The caller may reuse one buffer for many nodes, so what the last one left is cleared first.
  std::fill(out.begin(), out.end(), 0.0f);
  models::embed_node_into(s.graph, s.embedder, id, out, s.embedding_root());
}

// Exact distances of the admitted candidates that the graph holds, sorted.
std::vector<ann::AnnHit> rescore(const Searcher& s, std::span<const kg::NodeId> ids,
                                 std::span<const float> q, const NodePredicate& admit) {
  const uint64_t n = s.graph.node_count();
  std::vector<ann::AnnHit> out;
  out.reserve(ids.size());
  std::vector<float> buffer(static_cast<size_t>(s.embedder.dim()), 0.0f);
  for (kg::NodeId id : ids) {
    // The range is checked before the filter sees the id, and the filter runs before the
    // embedding, the costlier step. The result may hold fewer hits than `ids`.
    if (id >= n || !admit(id)) continue;
    embed_node(s, id, buffer);
    out.push_back({id, ann::l2_sq(buffer, q)});
  }
  sort_hits(out);
  return out;
}

// The exact scan over `ids` keeping the best k, reading the searcher's node
// vectors when it holds them.
std::vector<ann::AnnHit> exact_scan(const Searcher& s, std::span<const kg::NodeId> ids,
                                    std::span<const float> q, uint64_t k) {
  if (const NodeVectors* v = s.node_vectors()) {
    const uint64_t n = v->size();
    const std::vector<float> zeros(static_cast<size_t>(v->dim), 0.0f);
    // The scan passes an index into `ids`, not a node id. Ids beyond the held vectors read as a
    // zero row, which keeps them in the scan without reading out of bounds.
    const ann::scan::RowFn row = [&](size_t i) {
      return ids[i] < n ? v->row(ids[i]) : std::span<const float>(zeros);
    };
    return ann::scan::exhaustive_rows(ids, row, q, k);
  }
  // Without held vectors each node is embedded as the scan reaches it.
  const ann::scan::EmbedFn embed = [&](size_t i, std::span<float> out) { embed_node(s, ids[i], out); };
  return ann::scan::exhaustive_semantic(s.embedder.dim(), ids, embed, q, k);
}

// The full scan: every node that exists, is not an import and passes a
// non-empty filter.
std::vector<ann::AnnHit> full_scan(const Searcher& s, std::span<const float> q, uint64_t r,
                                   const NodePredicate& admit, bool filter_empty) {
  // Three sources are tried in turn: the lexical rows, the held node vectors, and finally the
  // graph itself with vectors made on the spot.
  if (const LexicalRows* rows = s.lexical_rows()) {
    const std::function<bool(uint64_t)> keep = [&](uint64_t id) { return admit(id); };
    const MeasureFn measure = [&](uint64_t id, std::span<float> buffer) {
      embed_node(s, id, buffer);
      return ann::l2_sq(buffer, q);
    };
    // An empty filter is passed as null, so the scan needs no filter call per node.
    return lexical_scan(*rows, q, r, filter_empty ? nullptr : &keep, measure);
  }
  if (const NodeVectors* v = s.node_vectors()) {
    const auto ids = ids_where(v->size(), [&](kg::NodeId id) {
      // The `scanned` flag stands in for the test against the graph that the last path makes node
      // by node.
      return v->scanned[static_cast<size_t>(id)] && (filter_empty || admit(id));
    });
    return exact_scan(s, ids, q, r);
  }
  const auto ids = ids_where(s.graph.node_count(), [&](kg::NodeId id) {
    auto node = s.graph.node(id);
    if (!node || node->kind == kg::SymbolKind::Import) return false;
    return filter_empty || admit(id);
  });
  return exact_scan(s, ids, q, r);
}

// Covers every embedder other than the lexical one.
bool learned(const Searcher& s) { return !std::holds_alternative<ann::LexicalEmbedder>(s.embedder.which); }

}  // namespace

std::string_view channel_text(size_t id) {
  // The position in this table is the channel id. It must agree with the list order in
  // fused_lists, since provenance positions are turned into names here.
  static constexpr std::string_view kTexts[kChannelCount] = {"name", "vector", "graph", "bm25", "dense"};
  return id < kChannelCount ? kTexts[id] : std::string_view();
}

// Turns provenance into ranks counted from 1 and skips channels that didn't hold the hit.
// Provenance 0, none, 4 gives name 1 and graph 5.
std::vector<ChannelRank> channel_ranks(const FusedHit& hit) {
  std::vector<ChannelRank> out;
  for (size_t i = 0; i < hit.provenance.size() && i < kChannelCount; ++i)
    if (hit.provenance[i]) out.push_back({std::nullopt, std::string(channel_text(i)), *hit.provenance[i] + 1});
  return out;
}

// Looks deeper than k so that a node ranked low in single channels can still win after fusion. k =
// 10 gives 50, k = 20 gives 80, and a huge k saturates.
uint64_t search_depth(uint64_t k) { return std::max<uint64_t>(sat_mul(k, 4), 50); }

// `sequence` keeps order and repeats for comparing whole names, while `terms` holds each token
// once for the postings lookup.
QueryTokens QueryTokens::of(std::string_view query) {
  QueryTokens t;
  t.sequence = ann::embed::tokenize(query);
  t.terms = index::postings::distinct_terms(t.sequence);
  return t;
}

// Finds nodes by name in three tiers and returns the best `depth` ids, by tier, then shorter name,
// then lower id. The faster paths only reduce which nodes are looked at; the tiers are the same on
// each.
std::vector<kg::NodeId> name_channel(const Searcher& s, std::string_view query, const QueryTokens& tokens,
                                     uint64_t depth, const NodePredicate& admit, bool filter_empty) {
  // Tier 0 is the exact name, tier 1 the same tokens in the same order, tier 2 a name that holds
  // every query token somewhere.
  struct Match {
    uint8_t tier;
    uint64_t len;
    kg::NodeId id;
  };
  if (depth == 0) return {};
  auto classify = [&](kg::NodeId id) -> std::optional<Match> {
    if (!filter_empty && !admit(id)) return std::nullopt;
    auto node = s.graph.node(id);
    if (!node) return std::nullopt;
    const uint64_t len = node->name.size();
    // Tested before the tokens, so a query that yields no tokens can still match a name exactly.
    if (node->name == query) return Match{0, len, id};
    if (tokens.sequence.empty()) return std::nullopt;
    const auto name_tokens = ann::embed::tokenize(node->name);
    if (name_tokens == tokens.sequence) return Match{1, len, id};
    // Order and repeats don't matter here. For the query tokens read, file, a name with the tokens
    // file, async, read is tier 2, and one with only read is no match.
    for (const std::string& t : tokens.sequence)
      if (std::find(name_tokens.begin(), name_tokens.end(), t) == name_tokens.end()) return std::nullopt;
    return Match{2, len, id};
  };

  // The same tiers over the searcher's name terms: a name equal to the
  // query has its byte length and hash; token sequences compare as numbers.
  const index::postings::NameTerms* names = nullptr;
  std::optional<std::vector<uint32_t>> numbers;
  uint64_t query_hash = 0;
  // True when the postings can't narrow the candidates: there are none, or the query has no tokens
  // to look up.
  const bool exhaustive = !(!tokens.sequence.empty() && s.postings && !tokens.terms.empty());
  // The name terms are asked for only when a full pass would otherwise be needed, and they may be
  // absent.
  if (exhaustive && (names = s.name_terms())) {
    numbers = names->numbers_of(tokens.sequence);
    query_hash = util::xxh3_64(query);
  }
  auto classify_terms = [&](kg::NodeId id) -> std::optional<Match> {
    if (!filter_empty && !admit(id)) return std::nullopt;
    const size_t i = static_cast<size_t>(id);
    if (!names->present[i]) return std::nullopt;
    const uint64_t len = names->name_bytes[i];
    // Length and hash only rule names out cheaply. Two names can share a hash, so the strings are
    // compared before tier 0 is given.
    if (len == query.size() && names->name_hash[i] == query_hash) {
      auto node = s.graph.node(id);
      if (node && node->name == query) return Match{0, len, id};
    }
    // Without numbers some query token occurs in no name, so neither token tier can apply.
    if (tokens.sequence.empty() || !numbers) return std::nullopt;
    const auto name_tokens = names->of_node(id);
    if (std::equal(name_tokens.begin(), name_tokens.end(), numbers->begin(), numbers->end())) return Match{1, len, id};
    for (uint32_t t : *numbers)
      if (std::find(name_tokens.begin(), name_tokens.end(), t) == name_tokens.end()) return std::nullopt;
    return Match{2, len, id};
  };

  std::vector<Match> matches;
  // Classifies every id below `n` on the pool, appending the matches.
  auto scan_all = [&matches](uint64_t n, const auto& classify_one) {
    // Each thread fills its own vector, so no lock is needed. The joined order can differ between
    // runs, which the sort below evens out.
    tbb::enumerable_thread_specific<std::vector<Match>> local;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
      auto& out = local.local();
      for (uint64_t id = r.begin(); id < r.end(); ++id)
        if (auto m = classify_one(id)) out.push_back(*m);
    });
    for (auto& part : local) matches.insert(matches.end(), part.begin(), part.end());
  };
  if (names && numbers && !numbers->empty()) {
    // Tiers 1 and 2 hold every query token and a name equal to the query
    // has its tokens: the names in every token's node list, shortest
    // list first.
    std::vector<std::span<const uint32_t>> lists;
    for (uint32_t t : *numbers) lists.push_back(names->nodes_with(t));
    // Starting from the shortest list keeps the number of membership tests small. With lists of 5
    // and 9000 nodes, 5 ids are looked up in the longer one.
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (uint32_t id : lists.front()) {
      bool everywhere = true;
      // The lookup relies on each token's node list being in ascending order.
      for (size_t i = 1; i < lists.size() && everywhere; ++i)
        everywhere = std::binary_search(lists[i].begin(), lists[i].end(), id);
      if (!everywhere) continue;
      // Being in every list proves the tokens are there, but the filter and the choice of tier are
      // still left to classify_terms.
      if (auto m = classify_terms(id)) matches.push_back(*m);
    }
  } else if (names && !tokens.sequence.empty()) {
    // A query token in no name: no name equals the query or holds it.
  } else if (names) {
    // Reached with no query tokens, so only exact names can match.
    scan_all(names->present.size(), classify_terms);
  } else if (!exhaustive) {
    // The postings supply candidates; classify then checks each against the real name and the
    // filter.
    for (kg::NodeId id : s.postings->candidates(tokens.terms))
      if (auto m = classify(id)) matches.push_back(*m);
  } else {
    scan_all(s.graph.node_count(), classify);
  }
  auto less = [](const Match& a, const Match& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.len != b.len) return a.len < b.len;
    return a.id < b.id;
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(depth, matches.size()));
  // Only the first `keep` places are put in order, which is cheaper than a full sort when there
  // are many matches. The ids differ, so no two matches tie.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(keep), matches.end(), less);
  std::vector<kg::NodeId> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(matches[i].id);
  return out;
}

std::vector<kg::NodeId> bm25_list(const Searcher& s, const QueryTokens& tokens, uint64_t depth,
                                  const index::NodePredicate* filter, bool enabled) {
  const index::Postings* postings = s.postings ? &*s.postings : nullptr;
  // Written as a negated comparison so that NaN counts as unusable too, along with zero.
  const bool exhaustive = !postings || !(postings->avgdl() > 0);
  // The name terms are fetched only if the channel will run without usable postings and has
  // something to look for.
  const index::postings::NameTerms* names =
      enabled && exhaustive && depth > 0 && !tokens.sequence.empty() ? s.name_terms() : nullptr;
  return index::postings::bm25_channel(s.graph, postings, tokens.sequence, depth, filter, enabled, names);
}

// Ranks the name matches by how many references point at them and adds no nodes of its own. Ids 7,
// 3, 9 with degrees 2, 5, 2 come back as 3, 7, 9, the tie going to the lower id.
std::vector<kg::NodeId> graph_channel(const kg::Kg& graph, std::vector<kg::NodeId> name_list) {
  std::vector<std::pair<uint64_t, kg::NodeId>> keyed;
  keyed.reserve(name_list.size());
  for (kg::NodeId id : name_list) {
    const uint64_t degree =
        id < graph.node_count() ? graph.in_degree_referential(static_cast<uint32_t>(id)) : 0;
    keyed.emplace_back(degree, id);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (size_t i = 0; i < keyed.size(); ++i) name_list[i] = keyed[i].second;
  return name_list;
}

std::vector<float> static_query_vector(const Searcher& s, std::string_view query) {
  std::vector<float> q(static_cast<size_t>(s.embedder.dim()), 0.0f);
  s.embedder.embed_query(query, q);
  return q;
}

// Finds the nodes nearest to the query vector, nearest first, and returns ids and distances in
// parallel. It scans exhaustively when many hits are wanted, uses the searcher's index when there
// is one, and otherwise tries an index carried over from another generation before it falls back
// to a full scan.
Result<VectorList, SearchError> vector_channel(const Searcher& s, std::span<const float> q, uint64_t depth,
                                               const SearchFilter& filter, const NodePredicate& admit) {
  VectorList out;
  if (depth == 0) return out;
  const bool filter_empty = filter.empty();
  // Asks for more than `depth` because later steps drop hits: twice as many without a filter,
  // eight times with one. Depth 50 gives 100 or 400.
  const uint64_t r = sat_mul(2 * (filter_empty ? 1 : 4), depth);
  const uint64_t n = s.graph.node_count();
  std::vector<ann::AnnHit> hits;

  auto exhaustive = [&]() -> std::vector<ann::AnnHit> {
    if (learned(s) && s.ann) {
      // Ids of a side file are only taken for nodes the graph holds.
      const std::function<bool(uint64_t)> code_admit = [&](uint64_t id) { return id < n && admit(id); };
      // The code scan may give no result, in which case the full scan below answers.
      if (auto codes = s.ann->scan_codes(q, r, code_admit)) return std::move(*codes);
    }
    return full_scan(s, q, r, admit, filter_empty);
  };

  // From this many hits on, the approximate search is skipped.
  if (r >= s.calibration) {
    hits = exhaustive();
  } else if (s.ann) {
    // The index search knows nothing of the filter, so rescore drops what isn't admitted and
    // replaces the distances with exact ones.
    const auto found = s.ann->search(q, r);
    std::vector<kg::NodeId> ids;
    ids.reserve(found.size());
    for (const ann::AnnHit& h : found) ids.push_back(h.id);
    hits = rescore(s, ids, q, admit);
  } else {
    std::optional<index::OverlayView> overlay;
    // The carried vectors are comparable with the query only if the same embedder made them, so
    // the provenance must match.
    if (s.tier_record && s.tier_record->provenance() == s.embedder.provenance())
      overlay = index::OverlayView::assemble(s.generation_dir, s.graph, s.embedder.dim());
    if (!overlay) {
      hits = full_scan(s, q, r, admit, filter_empty);
    } else {
      const std::string path = s.generation_dir + "/ann.bin";
      auto carried = ann::AnnIndex::load(path);
      // A carried index that can't be loaded ends the query with an error; there is no quiet fall
      // back to the scan.
      if (!carried) return Err(SearchError{carried.error().message()});
      // Stale vectors can take up places among the results, so more are asked for, at most twice
      // r. With r = 100, 30 stale vectors ask for 130 and 500 ask for 200.
      const auto found = carried->search(q, sat_add(r, std::min(r, overlay->stale_vectors)));
      std::vector<kg::NodeId> ids;
      ids.reserve(found.size() + overlay->fresh.size());
      for (const ann::AnnHit& h : found) {
        // Maps a vector number in the carried index to a node here by finding the last run that
        // starts at or before it. The runs must be sorted by vector_start.
        auto it = std::upper_bound(overlay->runs.begin(), overlay->runs.end(), h.id,
                                   [](uint64_t v, const index::OverlayView::Entry& e) { return v < e.vector_start; });
        if (it == overlay->runs.begin()) continue;
        const auto& e = *std::prev(it);
        // With runs of 10 at 0 and 5 at 20, vector 22 has offset 2 in the second run and is kept
        // if that run is reused. Vector 12 has offset 12 in the first run, past its end, and is
        // dropped.
        if (!e.reused || h.id - e.vector_start >= e.count) continue;
        ids.push_back(e.node_start + (h.id - e.vector_start));
      }
      // The overlay's fresh nodes are scanned exactly and joined in before rescoring, so both
      // groups are measured the same way and sorted together.
      for (const ann::AnnHit& h : exact_scan(s, overlay->fresh, q, r)) ids.push_back(h.id);
      hits = rescore(s, ids, q, admit);
    }
  }

  const size_t keep = static_cast<size_t>(std::min<uint64_t>(depth, hits.size()));
  out.ids.reserve(keep);
  out.distances.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    out.ids.push_back(hits[i].id);
    out.distances.push_back(hits[i].distance);
  }
  return out;
}

std::vector<kg::NodeId> dense_channel(const Searcher& s, std::optional<std::span<const float>> embedding,
                                      uint64_t depth, const NodePredicate& admit, bool filter_empty) {
  // A missing embedding or a dimension that doesn't fit leaves the channel empty and isn't an
  // error, so the other channels still answer.
  if (!embedding || !s.dense || depth == 0 || embedding->size() != s.dense->dim()) return {};
  const std::function<bool(uint64_t)> fn = [&](uint64_t id) { return admit(id); };
  return s.dense->search_scored(*embedding, depth, filter_empty ? nullptr : &fn);
}

// Runs all channels at one depth with one compiled filter. A bad filter or a failed vector channel
// ends the whole call, and exceptions become a SearchError.
Result<Channels, SearchError> channel_lists_with_bm25(const Searcher& s, std::string_view query, uint64_t depth,
                                                      const SearchFilter& filter, bool bm25,
                                                      std::optional<std::span<const float>> embedding) {
  try {
    auto compiled = CompiledSearchFilter::compile(filter);
    if (!compiled) return Err(SearchError{compiled.error().text});
    const NodePredicate admit(filter, *compiled, s.graph);
    const bool filter_empty = filter.empty();
    const std::vector<float> q = static_query_vector(s, query);
    (void)s.embedding_root();

    Channels out;
    PELNAR_TRY_ASSIGN(VectorList vec, vector_channel(s, q, depth, filter, admit));
    out.vector = std::move(vec.ids);
    out.vector_distances = std::move(vec.distances);
    const QueryTokens tokens = QueryTokens::of(query);
    out.name = name_channel(s, query, tokens, depth, admit, filter_empty);
    // Needs the finished name list. It gets a copy, because the name channel's own order is still
    // fused as a separate list.
    out.graph = graph_channel(s.graph, out.name);
    const index::NodePredicate bm25_admit = [&](uint64_t id) { return admit(id); };
    // The filter is passed as a pointer and null means no filter; the lambda it points to lives
    // until the end of this block.
    out.bm25 = bm25_list(s, tokens, depth, filter_empty ? nullptr : &bm25_admit, bm25);
    out.dense = dense_channel(s, embedding, depth, admit, filter_empty);
    return out;
  } catch (const std::bad_alloc&) {
    return Err(SearchError{"search: out of memory"});
  } catch (const std::exception& e) {
    return Err(SearchError{std::string("search failed: ") + e.what()});
  }
}

// Puts the lists at the positions channel_text expects: name, vector, graph, BM25, dense. Later
// code reads a hit's provenance by these positions, so a new channel must go at the end.
std::vector<std::vector<kg::NodeId>> fused_lists(const Searcher& s, Channels channels, bool has_embedding) {
  std::vector<std::vector<kg::NodeId>> lists;
  lists.reserve(kChannelCount);
  lists.push_back(std::move(channels.name));
  lists.push_back(std::move(channels.vector));
  lists.push_back(std::move(channels.graph));
  if (s.bm25_enabled) lists.push_back(std::move(channels.bm25));
  if (has_embedding) {
    // Position 3 stays BM25's, empty when the channel did not run.
    if (!s.bm25_enabled) lists.push_back(std::move(channels.bm25));
    lists.push_back(std::move(channels.dense));
  }
  return lists;
}

// Adds 1/(rank + 60) for every list a node is in and keeps the best k. `at` maps a node to its
// place in `hits`, so the score and ranks from all lists gather in one entry.
std::vector<FusedHit> rrf_fuse_explained(const std::vector<std::vector<kg::NodeId>>& lists, uint64_t k) {
  std::vector<FusedHit> hits;
  std::unordered_map<kg::NodeId, size_t> at;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t r = 0; r < lists[i].size(); ++r) {
      const kg::NodeId u = lists[i][r];
      auto [it, fresh] = at.try_emplace(u, hits.size());
      if (fresh) hits.push_back({u, 0.0f, std::vector<std::optional<uint64_t>>(lists.size())});
      FusedHit& h = hits[it->second];
      // Agreement beats one good place: rank 10 in two lists gives 2/70, about 0.0286, more than
      // the 1/60, about 0.0167, of a single first place.
      h.score += 1.0f / (static_cast<float>(r) + 60.0f);
      h.provenance[i] = r;
    }
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(),
                    [](const FusedHit& a, const FusedHit& b) {
                      // Equal scores are common with reciprocal ranks, and the lower id settles
                      // them so that the order is repeatable.
                      const uint32_t ka = ann::total_order_key(a.score), kb = ann::total_order_key(b.score);
                      return ka != kb ? ka > kb : a.id < b.id;
                    });
  hits.resize(keep);
  return hits;
}

// Fetches the lists at search_depth(k) and cuts to k only after fusion. The query embedding is
// returned with the hits so that a later rerank can use it without encoding the query again.
Result<FusedRun, SearchError> run_fused(const Searcher& s, std::string_view query, uint64_t k,
                                        const SearchFilter& filter) {
  try {
    FusedRun run;
    if (s.dense_enabled && s.dense && s.encoder) {
      // A failed query embedding only removes the dense channel.
      auto embedded = s.encoder->embed_query(query);
      if (embedded) run.embedding = std::move(embedded).value();
    }
    std::optional<std::span<const float>> embedding;
    // The view points into `run`, which must keep the embedding until the channels are done.
    if (run.embedding) embedding = std::span<const float>(*run.embedding);
    PELNAR_TRY_ASSIGN(Channels channels,
                      channel_lists_with_bm25(s, query, search_depth(k), filter, s.bm25_enabled, embedding));
    // A query with an embedding gets a dense list even if that list is empty, so provenance then
    // has all five positions.
    run.hits = rrf_fuse_explained(fused_lists(s, std::move(channels), run.embedding.has_value()), k);
    return run;
  } catch (const std::bad_alloc&) {
    return Err(SearchError{"search: out of memory"});
  } catch (const std::exception& e) {
    return Err(SearchError{std::string("search failed: ") + e.what()});
  }
}

}  // namespace pelnar::search
