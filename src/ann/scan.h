// Brute-force k-nearest scans on the shared data-parallel pool: bounded
// heaps of the k best per piece of work, ordered by distance in the IEEE
// total order of floats, ties by id, so the answer does not depend on how
// the work was split.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ann/index.h"

namespace pelnar::ann {

// The IEEE total order of a float as an unsigned key (negative NaN first,
// -0.0 before +0.0, positive NaN last).
uint32_t total_order_key(float f);

struct HeapEntry {
  float distance = 0.0f;
  uint64_t id = 0;
};
// Total order on distance, ties by id.
bool heap_less(const HeapEntry& a, const HeapEntry& b);

// A max-heap of at most k entries; its top is the worst one held.
class BoundedHeap {
 public:
  explicit BoundedHeap(uint64_t k = 0) : k_(k) {}
  void offer(const HeapEntry& e);
  // Offers every entry of the smaller heap to the larger one.
  static BoundedHeap combine(BoundedHeap a, BoundedHeap b);
  // The entries in ascending order, as hits.
  std::vector<AnnHit> into_sorted_hits() &&;
  const std::vector<HeapEntry>& entries() const { return items_; }

 private:
  uint64_t k_ = 0;
  std::vector<HeapEntry> items_;
};

namespace scan {

// Writes the vector of the candidate at list index i into the buffer of D
// floats. Called from pool threads, several at once.
using EmbedFn = std::function<void(size_t, std::span<float>)>;

// The k candidates nearest to `query` by exact squared distance, with the
// vectors made on the fly by `embed`; about four chunks per pool thread.
std::vector<AnnHit> exhaustive_semantic(uint64_t dim, std::span<const uint64_t> ids, const EmbedFn& embed,
                                        std::span<const float> query, uint64_t k);

// Reads the stored vector of the candidate at list index i (D floats that
// stay valid for the scan). Called from pool threads, several at once.
using RowFn = std::function<std::span<const float>(size_t)>;

// The same scan over vectors computed beforehand: the same chunks, the same
// heaps, so equal vectors give the same hits as `exhaustive_semantic`.
std::vector<AnnHit> exhaustive_rows(std::span<const uint64_t> ids, const RowFn& row, std::span<const float> query,
                                    uint64_t k);

}  // namespace scan

}  // namespace pelnar::ann
