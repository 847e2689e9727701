// Answers of one query on a searcher: the search run (fusion, then the
// encoder rerank), typed hit records (`report`), the conjunction of quoted
// phrases answered per phrase (`report_multi`), the rendered lines
// (`search_rendered_filtered`), and the process-wide searcher cache with
// the rendered entry behind index_search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/records.h"
#include "search/filter.h"
#include "search/run.h"
#include "search/searcher.h"
#include "util/result.h"

namespace pelnar::search {

// The encoder rerank of `fused` on the searcher's encoder and passage cache
// (Searcher::encoder_cache); without an encoder, or with fewer than two
// hits, the list as given. Never fails.
std::vector<FusedHit> rerank_with_encoder(const Searcher& s, std::string_view query,
                                          std::vector<FusedHit> fused,
                                          std::optional<std::span<const float>> query_vector);

// The same rerank for typed answers: each hit's score becomes its rerank
// score (the cosine with the query, the first hit's included); a rerank
// that fell back to the fused order keeps the fused scores.
std::vector<FusedHit> rerank_with_encoder_scored(const Searcher& s, std::string_view query,
                                                 std::vector<FusedHit> fused,
                                                 std::optional<std::span<const float>> query_vector);

// One ordinary query: run_fused, then the encoder rerank with the dense
// channel's query embedding when one was made. At most k hits.
Result<std::vector<FusedHit>, SearchError> run(const Searcher& s, std::string_view query,
                                               uint64_t k, const SearchFilter& filter);

struct MultiPhraseReport {
  std::optional<uint64_t> eliminated;  // 0-based phrase after which nothing survived
  std::vector<std::string> phrases;
  std::vector<uint64_t> pools;         // per phrase, at the final rung
  uint64_t depth = 0;                  // channel depth of the final rung
};

struct SearchReport {
  std::vector<index::records::SearchHitRecord> hits;
  std::optional<MultiPhraseReport> multi;
};

// Typed hits: the fused (and reranked) hits of an ordinary query with all
// their channel ranks, or the conjunction's survivors. More than 64 phrases
// fail with "conjunction supports at most 64 phrases (support-mask width)".
Result<SearchReport, SearchError> report(const Searcher& s, std::string_view query, uint64_t k,
                                         const SearchFilter& filter);

// The conjunction of `phrases`: per-phrase channel runs (name, vector cut
// below distance 2.0, graph, BM25 when on) scored by reciprocal rank,
// support masks over each node's name, signature and file-name tokens, and
// the rungs max(4k, 50) then the node count until k nodes survive.
Result<SearchReport, SearchError> report_multi(const Searcher& s,
                                               const std::vector<std::string>& phrases,
                                               uint64_t k, const SearchFilter& filter);

// Text lines: "{:.4}  {} [{}] {}\n" per hit (score, name, kind, path) and,
// with explain, "  (id {}; {}#{}...)" before the line feed; a conjunction
// that nothing satisfies gives its no-results line.
Result<std::string, SearchError> search_rendered_filtered(const Searcher& s, std::string_view query,
                                                          uint64_t k, bool explain,
                                                          const SearchFilter& filter);

// The searcher of `dir` from the process-wide cache of 8, keyed by the
// resolved generation and the encoder selection key; opened on a miss
// (outside the cache's lock) with Searcher::open on `dir` as given.
Result<std::shared_ptr<Searcher>, SearchError> cached_searcher(const std::string& dir);

// The rendered search of `dir` with the empty filter.
Result<std::string, SearchError> search_index_impl(const std::string& dir, std::string_view query,
                                                   uint64_t k, bool explain);

// "{:.4}" of a score: four decimals, "NaN", "inf" or "-inf".
std::string score_text(float score);

}  // namespace pelnar::search
