/*
 * Answers a query on an opened index, as typed hits or as text lines. A query that parses into a
 * conjunction of phrases goes to report_multi, which scores nodes per phrase and keeps those that
 * satisfy every phrase. Other queries go through run, which fuses the channel lists and lets the
 * encoder reorder the result. search_index_impl takes its searcher from the process-wide cache
 * before it renders. The report, rendering and cache functions turn exceptions into a SearchError
 * through failure.
 */
#include "search/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>

#include "ann/embed.h"
#include "kg/index_dir.h"
#include "search/lru_cache.h"
#include "search/phrases.h"
#include "search/rerank.h"
#include "search/selection_key.h"

namespace pelnar::search {

namespace {

using index::records::NodeRecord;
using index::records::SearchHitRecord;

// Counted in searchers; the byte limit below is a second, separate bound on the same cache.
constexpr size_t kSearcherCacheCapacity = 8;
// The bytes the cached searchers' own caches may hold together.
constexpr uint64_t kSearcherCacheBytes = uint64_t{1} << 30;

// The IEEE total order of a float as a signed key.
int32_t total_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // Flipping every bit but the sign of a negative value makes larger magnitudes sort lower. For
  // example, -0.0 becomes -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ std::numeric_limits<int32_t>::max() : bits;
}

// The bad_alloc case comes first so that running out of memory gives a fixed message instead of
// the library's what() text.
SearchError failure(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return SearchError{"search: out of memory"};
  return SearchError{std::string("search failed: ") + e.what()};
}

index::records::ChannelRank record_rank(const ChannelRank& r) {
  index::records::ChannelRank out;
  out.channel = r.channel;
  out.rank = r.rank;
  // The phrase stays unset for an ordinary query, and the renderer uses that to leave out the
  // "p1:" prefix.
  if (r.phrase) out.phrase = static_cast<uint32_t>(*r.phrase);
  return out;
}

// A null `explain` leaves out the parenthesis altogether, while an empty string would still print
// "()".
void append_line(std::string& out, float score, std::string_view name, std::string_view kind,
                 std::string_view path, const std::string* explain) {
  out += score_text(score);
  out += "  ";
  out.append(name);
  out += " [";
  out.append(kind);
  out += "] ";
  out.append(path);
  if (explain) {
    out += "  (";
    out += *explain;
    out += ")";
  }
  out += '\n';
}

// The part of a path after its last "/", or the whole path.
std::string_view basename_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "src/a.cpp" gives "a.cpp"; a path that ends in "/" gives an empty view. The result points into
  // `path` and must not outlive it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One phrase's lists at one rung, in channel order, with their texts.
struct PhraseLists {
  std::vector<std::vector<kg::NodeId>> lists;
  std::vector<std::string_view> channels;
};

// Runs one phrase as its own query. No embedding is passed, so the dense channel comes back empty
// and is not among the lists.
Result<PhraseLists, SearchError> phrase_lists(const Searcher& s, std::string_view phrase,
                                              uint64_t depth, const SearchFilter& filter) {
  PELNAR_TRY_ASSIGN(Channels ch,
                    channel_lists_with_bm25(s, phrase, depth, filter, s.bm25_enabled, std::nullopt));
  // The vector list is cut at its first distance of 2.0 or more.
  size_t cut = 0;
  // Ids and distances share their positions, sorted nearest first, so one cut index serves both.
  // Distances 0.4, 1.9, 2.0 give cut 2. For unit vectors a squared distance of 2.0 means a cosine
  // of 0, so what remains points towards the query.
  const size_t vn = std::min(ch.vector.size(), ch.vector_distances.size());
  while (cut < vn && ch.vector_distances[cut] < 2.0f) ++cut;
  ch.vector.resize(cut);
  PhraseLists out;
  out.lists.push_back(std::move(ch.name));
  out.channels.push_back(channel_text(static_cast<size_t>(Channel::Name)));
  out.lists.push_back(std::move(ch.vector));
  out.channels.push_back(channel_text(static_cast<size_t>(Channel::Vector)));
  out.lists.push_back(std::move(ch.graph));
  out.channels.push_back(channel_text(static_cast<size_t>(Channel::Graph)));
  // With BM25 off no list is added, so positions here are not channel ids. Readers must take the
  // label from `channels`.
  if (s.bm25_enabled) {
    out.lists.push_back(std::move(ch.bm25));
    out.channels.push_back(channel_text(static_cast<size_t>(Channel::Bm25)));
  }
  return out;
}

// The support mask of node `id`: bit p when one of phrase p's tokens is
// among the tokens of the node's name, signature and file name.
uint64_t support_mask(const kg::Kg& graph, kg::NodeId id,
                      const std::vector<std::vector<std::string>>& phrase_tokens) {
  auto node = graph.node(id);
  // An empty mask supports no phrase, so a node the graph lacks can't survive the conjunction.
  if (!node) return 0;
  std::vector<std::string> tokens = ann::embed::tokenize(node->name);
  for (auto& t : ann::embed::tokenize(node->signature)) tokens.push_back(std::move(t));
  for (auto& t : ann::embed::tokenize(basename_of(node->path))) tokens.push_back(std::move(t));
  // The binary searches below need sorted tokens.
  std::sort(tokens.begin(), tokens.end());
  uint64_t mask = 0;
  for (size_t p = 0; p < phrase_tokens.size(); ++p) {
    // One shared token is enough for a phrase. With phrase tokens {lru} and {cache, evict}, a node
    // holding only "cache" gets mask binary 10. A phrase without tokens never sets its bit, so
    // nothing can survive it.
    for (const std::string& t : phrase_tokens[p]) {
      if (std::binary_search(tokens.begin(), tokens.end(), t)) {
        // The shift is defined only for p below 64; report_multi turns away longer phrase lists
        // before any mask is made.
        mask |= uint64_t{1} << p;
        break;
      }
    }
  }
  return mask;
}

// A node that satisfies every phrase. `min`, its score in its weakest phrase, ranks it and becomes
// the hit's score; `sum` only breaks ties.
struct Survivor {
  kg::NodeId id;
  float min;
  float sum;
};

// Whether `generation` is what `origin` names now: through the origin's
// CURRENT, or, for a generation directory asked for itself
// ("<index>/gen/<id>"), through its index's CURRENT when that exists.
bool still_current(const std::filesystem::path& origin, const std::filesystem::path& generation) {
  namespace fs = std::filesystem;
  // Compares spelling after normalization without touching the disk, so two links to one directory
  // count as different.
  auto same = [](const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); };
  // The origin was an index directory, so it is resolved again: a changed CURRENT now yields
  // another generation and the comparison fails.
  if (!same(origin, generation)) return same(fs::path(kg::resolve_index_dir(origin.string())), generation);
  const fs::path gen = generation.lexically_normal();
  // Normalizing keeps a trailing slash, and such a path has no filename. "/x/gen/7/" must
  // therefore drop the slash first, so that both spellings reach the parent "/x/gen".
  const fs::path parent = (gen.has_filename() ? gen : gen.parent_path()).parent_path();
  // A directory that doesn't sit under "gen" has no index above it to ask, so it counts as
  // current.
  if (parent.filename() != "gen") return true;
  const fs::path index = parent.parent_path();
  // The error_code overload doesn't throw on a file system error; it reports false, and the
  // generation then counts as current.
  std::error_code ec;
  if (!fs::exists(index / "CURRENT", ec)) return true;
  return same(fs::path(kg::resolve_index_dir(index.string())), gen);
}

// The static is built on the first call, which C++ makes safe between threads, and is shared by
// every later caller.
LruCache<Searcher>& searcher_cache() {
  static LruCache<Searcher> cache(kSearcherCacheCapacity, kSearcherCacheBytes, still_current);
  return cache;
}

}  // namespace

std::string score_text(float score) {
  // NaN and infinity are handled before printf, whose spelling of them isn't the one promised
  // here.
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  // The largest finite float has 39 digits before the point; with sign, point, four decimals and
  // the terminator that is 46 bytes, so nothing is cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(score));
  return buf;
}

namespace {

// `fused` in the encoder's order; with `carry_scores` each hit carries its
// rerank score (the first one's computed too) instead of its fused score.
std::vector<FusedHit> rerank_fused(const Searcher& s, std::string_view query, std::vector<FusedHit> fused,
                                   std::optional<std::span<const float>> query_vector, bool carry_scores) {
  if (!s.encoder || fused.size() < 2) return fused;
  // The model only borrows the searcher's graph, encoder and passage cache. The searcher is const
  // here, yet its cache is updated under the mutex passed along.
  RerankModel model{s.graph, *s.encoder, s.encoder_cache_mutex, s.encoder_cache.vectors,
                    s.encoder_cache.order};
  std::vector<kg::NodeId> ids;
  ids.reserve(fused.size());
  // ids[p] and fused[p] name the same hit, which lets the positions in r.order index both.
  for (const FusedHit& h : fused) ids.push_back(h.id);
  RerankScored r = rerank_scored(model, query, ids, query_vector, carry_scores);
  std::vector<FusedHit> out;
  out.reserve(fused.size());
  for (size_t p : r.order) {
    // The order holds each position once, so no hit is moved from twice.
    out.push_back(std::move(fused[p]));
    // The scores are indexed by the old position p, not by the place in `out`. An empty score list
    // means the rerank fell back, and the fused scores then stay.
    if (carry_scores && !r.scores.empty()) out.back().score = static_cast<float>(r.scores[p]);
  }
  return out;
}

}  // namespace

// The hits move but keep their fused scores, so the scores of the result need not descend.
std::vector<FusedHit> rerank_with_encoder(const Searcher& s, std::string_view query,
                                          std::vector<FusedHit> fused,
                                          std::optional<std::span<const float>> query_vector) {
  return rerank_fused(s, query, std::move(fused), query_vector, false);
}

std::vector<FusedHit> rerank_with_encoder_scored(const Searcher& s, std::string_view query,
                                                 std::vector<FusedHit> fused,
                                                 std::optional<std::span<const float>> query_vector) {
  return rerank_fused(s, query, std::move(fused), query_vector, true);
}

Result<std::vector<FusedHit>, SearchError> run(const Searcher& s, std::string_view query, uint64_t k,
                                               const SearchFilter& filter) {
  PELNAR_TRY_ASSIGN(FusedRun fused, run_fused(s, query, k, filter));
  std::optional<std::span<const float>> embedding;
  // The span views the vector inside `fused`, which stays alive until the return. Only `hits` is
  // moved out below, so the view remains valid.
  if (fused.embedding) embedding = std::span<const float>(*fused.embedding);
  return rerank_with_encoder(s, query, std::move(fused.hits), embedding);
}

// Each rung reruns every phrase at its depth, scores and masks the candidates, and filters them
// phrase by phrase. The last rung that ran supplies the survivors, pools and channel ranks
// together, so the numbers in the report belong to one depth.
Result<SearchReport, SearchError> report_multi(const Searcher& s,
                                               const std::vector<std::string>& phrases,
                                               uint64_t k, const SearchFilter& filter) try {
  const size_t P = phrases.size();
  // Each phrase needs its own bit in the 64-bit support mask.
  if (P > kMaxPhrases) return Err(SearchError{std::string(kTooManyPhrases)});
  const uint64_t n = s.graph.node_count();
  std::vector<std::vector<std::string>> phrase_tokens;
  phrase_tokens.reserve(P);
  for (const std::string& p : phrases) phrase_tokens.push_back(ann::embed::tokenize(p));

  const uint64_t d0 = search_depth(k);
  // A shallow try, then every node. With k = 5 the first depth is 50: 1000 nodes give rungs 50 and
  // 1000, while 30 nodes give the single rung 30.
  std::vector<uint64_t> rungs;
  if (d0 < n) rungs.push_back(d0);
  rungs.push_back(n);

  std::vector<PhraseLists> runs;
  std::vector<std::vector<float>> scores;
  std::vector<uint64_t> pools;
  std::vector<Survivor> survivors;
  size_t eliminated = 0;
  uint64_t depth = 0;
  for (size_t rung = 0; rung < rungs.size(); ++rung) {
    depth = rungs[rung];
    // A deeper rung starts over; keeping the shallow lists would count the same ranks twice.
    runs.clear();
    scores.clear();
    for (size_t p = 0; p < P; ++p) {
      PELNAR_TRY_ASSIGN(PhraseLists lists, phrase_lists(s, phrases[p], depth, filter));
      runs.push_back(std::move(lists));
    }
    // Per-phrase reciprocal-rank scores, dense over node ids.
    std::vector<kg::NodeId> candidates;
    for (size_t p = 0; p < P; ++p) {
      // The array is indexed by node id, so each phrase costs four bytes per node: three phrases
      // over a million nodes take about 12 MB.
      std::vector<float> score(static_cast<size_t>(n), 0.0f);
      for (const auto& list : runs[p].lists) {
        for (size_t r = 0; r < list.size(); ++r) {
          const kg::NodeId u = list[r];
          // The score array has n entries, so an id outside the graph must be dropped before it is
          // used as an index.
          if (u >= n) continue;
          // r counts from 0, so first place adds 1/60. First by name and third by graph gives 1/60
          // + 1/62, about 0.0328.
          score[u] += 1.0f / (static_cast<float>(r) + 60.0f);
          candidates.push_back(u);
        }
      }
      scores.push_back(std::move(score));
    }
    // A node is pushed once per list that holds it. Sorting brings the copies together for unique,
    // and without that the pools would count a node several times.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::erase_if(candidates, [&](kg::NodeId u) {
      for (size_t p = 0; p < P; ++p)
        if (scores[p][u] > 0.0f) return false;
      return true;
    });

    // Sized beforehand so that each parallel task writes its own slot and no lock is needed.
    std::vector<uint64_t> masks(candidates.size(), 0);
    tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t i) {
      masks[i] = support_mask(s.graph, candidates[i], phrase_tokens);
    });

    // A pool counts the nodes that satisfy one phrase by itself, whatever the other phrases say.
    // Both the token support and a channel score are required.
    pools.assign(P, 0);
    for (size_t i = 0; i < candidates.size(); ++i)
      for (size_t p = 0; p < P; ++p)
        if ((masks[i] >> p & 1) && scores[p][candidates[i]] > 0.0f) ++pools[p];

    // Holds indexes into `candidates`, not node ids, because the masks are addressed by the same
    // index.
    std::vector<size_t> alive(candidates.size());
    for (size_t i = 0; i < alive.size(); ++i) alive[i] = i;
    eliminated = 0;
    bool found = false;
    // Phrases narrow the set in query order. If 40 nodes shrink to 12 after phrase 0 and to none
    // after phrase 1, `eliminated` is 1. With no candidates at all the loop never runs and it
    // stays 0.
    for (size_t p = 0; p < P && !alive.empty(); ++p) {
      std::erase_if(alive, [&](size_t i) {
        return !((masks[i] >> p & 1) && scores[p][candidates[i]] > 0.0f);
      });
      if (alive.empty() && !found) {
        eliminated = p;
        found = true;
      }
    }
    survivors.clear();
    for (size_t i : alive) {
      const kg::NodeId u = candidates[i];
      float mn = std::numeric_limits<float>::infinity();
      float sum = 0.0f;
      for (size_t p = 0; p < P; ++p) {
        // Taking the minimum makes the weakest phrase decide. Scores 0.03 and 0.017 lose to 0.02
        // and 0.02, although their sum is larger.
        mn = std::min(mn, scores[p][u]);
        sum += scores[p][u];
      }
      survivors.push_back({u, mn, sum});
    }
    // Too few survivors at the shallow depth lead to a full rerun, since a node may satisfy a
    // phrase at a rank beyond the cut. The last rung stands however few it finds.
    if (rung + 1 < rungs.size() && survivors.size() < k) continue;
    break;
  }

  // Integer keys give a consistent order for any float, and the final comparison by id makes the
  // result the same on every run.
  std::sort(survivors.begin(), survivors.end(), [](const Survivor& a, const Survivor& b) {
    const int32_t ma = total_key(a.min), mb = total_key(b.min);
    if (ma != mb) return ma > mb;
    const int32_t sa = total_key(a.sum), sb = total_key(b.sum);
    if (sa != sb) return sa > sb;
    return a.id < b.id;
  });
  SearchReport out;
  MultiPhraseReport multi;
  // Set before the cut to k, so a request with k = 0 whose phrases do have survivors isn't
  // reported as eliminated.
  if (survivors.empty()) multi.eliminated = eliminated;
  if (survivors.size() > k) survivors.resize(static_cast<size_t>(k));

  std::unordered_map<kg::NodeId, size_t> slot;
  for (size_t i = 0; i < survivors.size(); ++i) slot.emplace(survivors[i].id, i);
  std::vector<std::vector<index::records::ChannelRank>> ranks(survivors.size());
  // The lists are walked again to collect every rank of the kept nodes. Going by phrase and then
  // by channel fixes the order in which the ranks are shown.
  for (size_t p = 0; p < runs.size(); ++p) {
    for (size_t l = 0; l < runs[p].lists.size(); ++l) {
      const auto& list = runs[p].lists[l];
      for (size_t r = 0; r < list.size(); ++r) {
        auto it = slot.find(list[r]);
        if (it == slot.end()) continue;
        // Ranks are stored from 1 but the phrase number from 0; the renderer adds 1 to the phrase
        // only.
        ranks[it->second].push_back(
            {std::string(runs[p].channels[l]), r + 1, static_cast<uint32_t>(p)});
      }
    }
  }
  for (size_t i = 0; i < survivors.size(); ++i) {
    auto node = index::records::node_record(s.graph, survivors[i].id);
    // A node without a record is skipped, so there can be fewer hits than survivors.
    if (!node) continue;
    out.hits.push_back(SearchHitRecord{std::move(*node), survivors[i].min, std::move(ranks[i])});
  }
  multi.phrases = phrases;
  multi.pools = std::move(pools);
  multi.depth = depth;
  out.multi = std::move(multi);
  return out;
} catch (const std::exception& e) {
  return Err(failure(e));
}

Result<SearchReport, SearchError> report(const Searcher& s, std::string_view query, uint64_t k,
                                         const SearchFilter& filter) try {
  // A query that isn't a conjunction yields nothing here and falls through to the ordinary run.
  if (auto phrases = parse_and_phrases(query)) {
    if (phrases->size() > kMaxPhrases) return Err(SearchError{std::string(kTooManyPhrases)});
    return report_multi(s, *phrases, k, filter);
  }
  PELNAR_TRY_ASSIGN(std::vector<FusedHit> hits, run(s, query, k, filter));
  SearchReport out;
  out.hits.reserve(hits.size());
  for (const FusedHit& h : hits) {
    auto node = index::records::node_record(s.graph, h.id);
    if (!node) continue;
    SearchHitRecord rec{std::move(*node), h.score, {}};
    // channel_ranks already counts from 1 and leaves out channels that didn't hold the hit, so the
    // ranks are copied as they are.
    for (const ChannelRank& r : channel_ranks(h)) rec.channels.push_back(record_rank(r));
    out.hits.push_back(std::move(rec));
  }
  return out;
} catch (const std::exception& e) {
  return Err(failure(e));
}

Result<std::string, SearchError> search_rendered_filtered(const Searcher& s, std::string_view query,
                                                          uint64_t k, bool explain,
                                                          const SearchFilter& filter) try {
  std::string out;
  if (!parse_and_phrases(query)) {
    // The ordinary path reads names straight from the graph instead of building typed records
    // through `report`.
    PELNAR_TRY_ASSIGN(std::vector<FusedHit> hits, run(s, query, k, filter));
    for (const FusedHit& h : hits) {
      auto node = s.graph.node(h.id);
      if (!node) continue;
      std::string why;
      if (explain) {
        why = "id " + std::to_string(h.id);
        // Only the name, vector and graph ranks are shown.
        for (size_t i = 0; i < 3 && i < h.provenance.size(); ++i) {
          if (!h.provenance[i]) continue;
          why += "; ";
          why.append(channel_text(i));
          why += '#';
          // Provenance counts from 0 and the text from 1, so first by name and third by graph
          // reads "id 42; name#1; graph#3".
          why += std::to_string(*h.provenance[i] + 1);
        }
      }
      append_line(out, h.score, node->name, node->kind.name(), node->path, explain ? &why : nullptr);
    }
    return out;
  }
  PELNAR_TRY_ASSIGN(SearchReport rep, report(s, query, k, filter));
  // The parse above found phrases, and `report` parses the same query, so it took the conjunction
  // branch, which sets `multi` on success. Changing only one of the two tests would break this
  // dereference.
  const MultiPhraseReport& multi = *rep.multi;
  if (rep.hits.empty() && multi.eliminated) {
    return no_results_line(static_cast<size_t>(*multi.eliminated), multi.phrases, multi.pools,
                           multi.depth);
  }
  for (const SearchHitRecord& h : rep.hits) {
    std::string why;
    if (explain) {
      why = "id " + std::to_string(h.node.id);
      for (const auto& r : h.channels) {
        why += "; ";
        // The second phrase's fourth vector hit reads "p2:vector#4".
        if (r.phrase) {
          why += 'p';
          why += std::to_string(*r.phrase + 1);
          why += ':';
        }
        why += r.channel;
        why += '#';
        why += std::to_string(r.rank);
      }
    }
    append_line(out, h.score, h.node.name, h.node.kind, h.node.path, explain ? &why : nullptr);
  }
  return out;
} catch (const std::exception& e) {
  return Err(failure(e));
}

Result<std::shared_ptr<Searcher>, SearchError> cached_searcher(const std::string& dir) try {
  // Resolved on every call, so once CURRENT names another generation the lookup asks for that one.
  const std::string generation = kg::resolve_index_dir(dir);
  const std::string key = selection_key(dir);
  return searcher_cache().get(dir, generation, key, [&] { return Searcher::open(dir); });
} catch (const std::exception& e) {
  return Err(failure(e));
}

Result<std::string, SearchError> search_index_impl(const std::string& dir, std::string_view query,
                                                   uint64_t k, bool explain) {
  // The shared pointer keeps the searcher alive for the whole search, even if the cache drops it
  // meanwhile.
  PELNAR_TRY_ASSIGN(std::shared_ptr<Searcher> s, cached_searcher(dir));
  return search_rendered_filtered(*s, query, k, explain, SearchFilter{});
}

}  // namespace pelnar::search
