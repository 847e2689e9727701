// Ranked search records: one search answered in the fused order and, when
// an encoder serves the index, the reranked order of the same fusion; the
// conversion of ranked entries into hit records with their channel ranks;
// and the filtered typed search of an index directory.
#pragma once

#include <cstdint>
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

struct RankedRecords {
  std::vector<index::records::SearchHitRecord> fused;
  // Absent when no encoder serves the index, and for multi-phrase queries.
  std::optional<std::vector<index::records::SearchHitRecord>> reranked;
};

// The records of `entries` in their order, each with one channel rank per
// present slot below 5 (rank = slot position + 1, tagged with `phrase`);
// an entry whose node has no record is dropped.
std::vector<index::records::SearchHitRecord> hits_from_ranked(const Searcher& s,
                                                              std::span<const FusedHit> entries,
                                                              std::optional<uint32_t> phrase);

// One search in both orderings: the channels and the fusion run once; the
// encoder reranks a copy of the fused entries. A conjunction of quoted
// phrases answers through `report`, its hits in `fused`.
Result<RankedRecords, SearchError> records_ranked(const Searcher& s, std::string_view query,
                                                  uint64_t k, const SearchFilter& filter);

// The typed hits of one filtered search of `dir` (an index or generation
// directory) through the process-wide searcher cache.
Result<std::vector<index::records::SearchHitRecord>, SearchError> search_records_filtered(
    const std::string& dir, std::string_view query, uint64_t k, const SearchFilter& filter);

}  // namespace pelnar::search
