/*
 * Answers searches as hit records, either in both the fused and reranked orders or as one filtered
 * list for a directory. Ordinary queries go through one fused run, whose entries are then joined
 * with their graph nodes to make records; quoted conjunctions and directory searches take their
 * finished hits from `report`. Errors from any of these steps are returned to the caller at once.
 */
#include "search/ranked.h"

#include "search/phrases.h"
#include "search/report.h"

namespace pelnar::search {

std::vector<index::records::SearchHitRecord> hits_from_ranked(const Searcher& s,
                                                              std::span<const FusedHit> entries,
                                                              std::optional<uint32_t> phrase) {
  std::vector<index::records::SearchHitRecord> out;
  out.reserve(entries.size());
  for (const FusedHit& h : entries) {
    auto node = index::records::node_record(s.graph, h.id);
    // Skipping an entry keeps the order of the rest, but the result can be shorter than `entries`,
    // so positions in the two may not match.
    if (!node) continue;
    index::records::SearchHitRecord rec{std::move(*node), h.score, {}};
    for (const ChannelRank& r : channel_ranks(h))
      rec.channels.push_back(index::records::ChannelRank{r.channel, r.rank, phrase});
    out.push_back(std::move(rec));
  }
  return out;
}

Result<RankedRecords, SearchError> records_ranked(const Searcher& s, std::string_view query,
                                                  uint64_t k, const SearchFilter& filter) {
  RankedRecords out;
  // The parsed phrases serve only as a test here; `report` receives the whole query again.
  if (parse_and_phrases(query)) {
    PELNAR_TRY_ASSIGN(SearchReport rep, report(s, query, k, filter));
    out.fused = std::move(rep.hits);
    return out;
  }
  PELNAR_TRY_ASSIGN(FusedRun run, run_fused(s, query, k, filter));
  if (s.encoder) {
    // The span points into `run.embedding`, so `run` must stay alive and unchanged until the
    // rerank returns.
    std::optional<std::span<const float>> embedding;
    if (run.embedding) embedding = std::span<const float>(*run.embedding);
    std::vector<FusedHit> reranked = rerank_with_encoder_scored(s, query, run.hits, embedding);
    out.reranked = hits_from_ranked(s, reranked, std::nullopt);
  }
  out.fused = hits_from_ranked(s, run.hits, std::nullopt);
  return out;
}

Result<std::vector<index::records::SearchHitRecord>, SearchError> search_records_filtered(
    const std::string& dir, std::string_view query, uint64_t k, const SearchFilter& filter) {
  // The shared pointer keeps the searcher alive through the search even if the cache drops its
  // entry meanwhile.
  PELNAR_TRY_ASSIGN(std::shared_ptr<Searcher> s, cached_searcher(dir));
  PELNAR_TRY_ASSIGN(SearchReport rep, report(*s, query, k, filter));
  return std::move(rep.hits);
}

}  // namespace pelnar::search
