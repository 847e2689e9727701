/*
 * Finds the k nearest candidates by measuring every one of them in parallel chunks. Both public
 * scans wrap their way of getting a vector in a distance callback and hand it to one shared
 * routine, which fills a bounded heap per chunk, then sorts the survivors together and cuts them
 * to k. One comparison orders the heaps and the final sort alike, which keeps the result
 * independent of chunk boundaries.
 */
#include "ann/scan.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>

namespace pelnar::ann {

// Flipping all bits of a negative reverses its order, and setting the top bit of the rest puts
// them above: -1.0f (0xBF800000) becomes 0x407FFFFF, 1.0f (0x3F800000) becomes 0xBF800000.
uint32_t total_order_key(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

bool heap_less(const HeapEntry& a, const HeapEntry& b) {
  const uint32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  if (ka != kb) return ka < kb;
  return a.id < b.id;
}

void BoundedHeap::offer(const HeapEntry& e) {
  if (k_ == 0) return;
  if (items_.size() < k_) {
    items_.push_back(e);
    std::push_heap(items_.begin(), items_.end(), heap_less);
    return;
  }
  // An entry equal to the worst one held is not less, so it is dropped.
  if (heap_less(e, items_.front())) {
    std::pop_heap(items_.begin(), items_.end(), heap_less);
    // pop_heap has moved the worst entry to the back, where it can be overwritten.
    items_.back() = e;
    std::push_heap(items_.begin(), items_.end(), heap_less);
  }
}

BoundedHeap BoundedHeap::combine(BoundedHeap a, BoundedHeap b) {
  if (a.items_.size() < b.items_.size()) std::swap(a, b);
  for (const HeapEntry& e : b.items_) a.offer(e);
  return a;
}

std::vector<AnnHit> BoundedHeap::into_sorted_hits() && {
  std::sort(items_.begin(), items_.end(), heap_less);
  std::vector<AnnHit> out;
  out.reserve(items_.size());
  for (const HeapEntry& e : items_) out.push_back({e.id, e.distance});
  return out;
}

namespace scan {

namespace {

// About four chunks per pool thread, each keeping its k best; `distance(i,
// buffer)` measures the candidate at list index i with a per-chunk buffer.
template <class Distance>
std::vector<AnnHit> chunked_scan(uint64_t dim, std::span<const uint64_t> ids, uint64_t k, const Distance& distance) {
  if (k == 0 || ids.empty()) return {};
  const uint64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
  const uint64_t len = ids.size();
  // Rounded up: 100 ids on 8 threads give c = 131 / 32 = 4 and 25 chunks.
  const uint64_t c = std::max<uint64_t>(1, (len + 4 * threads - 1) / (4 * threads));
  const uint64_t chunks = (len + c - 1) / c;
  std::vector<BoundedHeap> heaps(chunks, BoundedHeap(k));
  // Each task writes only its own preallocated heap, so no lock is needed.
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    std::vector<float> buffer(dim, 0.0f);
    BoundedHeap& heap = heaps[ch];
    const uint64_t end = std::min(len, (ch + 1) * c);
    for (uint64_t i = ch * c; i < end; ++i) heap.offer({distance(i, std::span<float>(buffer)), ids[i]});
  });
  // An id among the k best overall is also among the k best of its chunk, so the heaps hold every
  // possible answer.
  std::vector<HeapEntry> all;
  for (const BoundedHeap& h : heaps) all.insert(all.end(), h.entries().begin(), h.entries().end());
  std::sort(all.begin(), all.end(), heap_less);
  if (all.size() > k) all.resize(k);
  std::vector<AnnHit> out;
  out.reserve(all.size());
  for (const HeapEntry& e : all) out.push_back({e.id, e.distance});
  return out;
}

}  // namespace

std::vector<AnnHit> exhaustive_semantic(uint64_t dim, std::span<const uint64_t> ids, const EmbedFn& embed,
                                        std::span<const float> query, uint64_t k) {
  return chunked_scan(dim, ids, k, [&](uint64_t i, std::span<float> buffer) {
    embed(i, buffer);
    return l2_sq(buffer, query);
  });
}

std::vector<AnnHit> exhaustive_rows(std::span<const uint64_t> ids, const RowFn& row, std::span<const float> query,
                                    uint64_t k) {
  // Rows are read in place, so a dim of 0 keeps the chunk buffers empty.
  return chunked_scan(0, ids, k, [&](uint64_t i, std::span<float>) { return l2_sq(row(i), query); });
}

}  // namespace scan

}  // namespace pelnar::ann
