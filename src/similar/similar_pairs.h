// The near-clone search over the signed definitions of a tree: rows that
// agree on all four bytes of one of 16 bands become candidates, candidates
// of comparable size whose sketches agree on enough bytes are scored 70 to
// 100, and every definition keeps at most its 8 best partners.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "similar/signer.h"

namespace pelnar::similar {

// One signed definition. Rows order by id, then shingles, then bytes
// (unsigned, from the first).
struct SigRow {
  uint64_t id = 0;
  uint32_t shingles = 0;
  std::array<uint8_t, kSketchBytes> bytes{};
  friend bool operator==(const SigRow&, const SigRow&) = default;
  friend auto operator<=>(const SigRow&, const SigRow&) = default;
};

// (smaller id, larger id, score 70..100).
struct SimilarPair {
  uint64_t first = 0;
  uint64_t second = 0;
  uint8_t score = 0;
  friend bool operator==(const SimilarPair&, const SimilarPair&) = default;
};

// The order of every pair list: by first id, then second id, then score.
inline bool pair_less(const SimilarPair& a, const SimilarPair& b) {
  if (a.first != b.first) return a.first < b.first;
  if (a.second != b.second) return a.second < b.second;
  return a.score < b.score;
}

struct SimilarReport {
  std::optional<std::string> note;
  uint64_t pairs = 0;         // pairs returned
  uint64_t signed_rows = 0;   // rows given, duplicates included
  uint64_t star_buckets = 0;  // band buckets of 65+ members met
  friend bool operator==(const SimilarReport&, const SimilarReport&) = default;
};

struct SimilarResult {
  std::vector<SimilarPair> pairs;  // ascending by (first, second)
  SimilarReport report;
  // The rows, sorted and without repeated ids when two or more were given.
  std::vector<SigRow> rows;
};

inline constexpr size_t kBands = 16;
inline constexpr size_t kStarBucket = 65;
inline constexpr uint64_t kCandidateCeiling = 8'000'000;
inline constexpr size_t kKeptPartners = 8;

inline constexpr const char* kNoteNoRows = "no definition reached the signing floor (32 tokens)";
inline constexpr const char* kNoteOneRow = "one signed definition \u2014 nothing to pair";
inline constexpr const char* kNoteNoPair = "no pair of signed definitions reached 0.7 similarity";

// The score of two sketches agreeing on `equal` of their 64 bytes, or 0
// when they are not similar enough (44 equal bytes or fewer).
uint8_t score_for_equal_bytes(unsigned equal);

// The four sketch bytes of `band` (0..15) read as one little-endian value.
uint32_t band_value(const SigRow& row, size_t band);

// The score of a candidate pair: 0 when the shingle counts differ by more
// than a factor of two or the sketches are not similar enough.
uint8_t score_rows(const SigRow& a, const SigRow& b);

// Working figures of one search, for benchmarks and traces.
struct SearchCounts {
  uint64_t rows = 0;        // after removing repeated ids
  uint64_t candidates = 0;  // distinct candidates
  uint64_t accepted = 0;    // candidates that scored
  bool ceiling_reached = false;
};

// Runs on the caller's thread and spreads its sorts and its scoring over
// the current task arena; the result does not depend on the thread count.
// `counts`, when given, receives the working figures. Candidates past the
// `ceiling`-th (in band, bucket value, member order, repeats counted) are
// not generated.
SimilarResult similar_pairs(std::vector<SigRow> rows, SearchCounts* counts = nullptr,
                            uint64_t ceiling = kCandidateCeiling);

}  // namespace pelnar::similar
