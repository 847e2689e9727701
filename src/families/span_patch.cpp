/*
 * Rewrites the span fields of chosen rows in a copy of a slab. patch_slab_spans checks the header,
 * finds each range's rows by binary search on the source, and stores the mapped spans while the
 * old image stays intact for comparison. Afterwards it compares each touched row with its
 * neighbours and gives up with an empty result if the order could differ; otherwise it hashes the
 * new image.
 */
#include "families/span_patch.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::families {

using util::load_le;
using util::store_le;

namespace {

std::array<uint32_t, 2> span_of(const uint8_t* row, size_t at) {
  return {load_le<uint32_t>(row + at), load_le<uint32_t>(row + at + 4)};
}

bool same_group(const uint8_t* a, const uint8_t* b, const SpanRowLayout& layout) {
  if (load_le<uint32_t>(a) != load_le<uint32_t>(b)) return false;
  for (const auto& [at, len] : layout.group)
    if (std::memcmp(a + at, b + at, len) != 0) return false;
  return true;
}

// Rows i and i + 1 keep their order: rows of one source and group whose
// old spans were ordered stay strictly ordered, and equal old spans stay
// equal (the fields after the span then order them as before).
bool order_kept(const uint8_t* old_rows, const uint8_t* new_rows, size_t i, const SpanRowLayout& layout) {
  const uint8_t* a = old_rows + i * layout.row;
  const uint8_t* b = a + layout.row;
  if (!same_group(a, b, layout)) return true;
  const auto oa = span_of(a, layout.span_at), ob = span_of(b, layout.span_at);
  const auto na = span_of(new_rows + i * layout.row, layout.span_at);
  const auto nb = span_of(new_rows + (i + 1) * layout.row, layout.span_at);
  // Old spans (10,20), (30,40) moved to (15,25), (35,45) pass. Were both moved to (15,25), the
  // fields after the span would now decide the order, so the answer is false.
  if (oa == ob) return na == nb;
  return oa < ob && na < nb;
}

}  // namespace

Result<std::optional<PatchedSlab>, IoError> patch_slab_spans(const FamilySpec& spec,
                                                             std::span<const uint8_t> slab,
                                                             const SpanRowLayout& layout,
                                                             std::span<const SpanRange> ranges) {
  const size_t head = spec.slab_header_len;
  if (slab.size() < head || load_le<uint32_t>(slab.data()) != spec.slab_magic ||
      load_le<uint32_t>(slab.data() + 4) != spec.version || layout.row < 4 ||
      layout.span_at + 8 > layout.row) {
    return Err(IoError::invalid_data("slab header malformed"));
  }
  const uint64_t rows = load_le<uint64_t>(slab.data() + 12);
  // Dividing avoids the overflow that rows * layout.row could hit. With a 20-byte head and 80-byte
  // rows, 180 bytes hold at most 2 rows.
  if (rows > (slab.size() - head) / layout.row) return Err(IoError::invalid_data("slab shorter than its rows"));

  PatchedSlab out;
  out.bytes.assign(slab.begin(), slab.end());
  out.rows = rows;
  const uint8_t* old_rows = slab.data() + head;
  uint8_t* new_rows = out.bytes.data() + head;
  auto source = [&](uint64_t i) { return load_le<uint32_t>(old_rows + i * layout.row); };

  std::vector<uint64_t> touched;
  for (const SpanRange& r : ranges) {
    // The rows are sorted by source: the range's rows are one run.
    uint64_t lo = 0, hi = rows;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (source(mid) < r.lo) lo = mid + 1;
      else hi = mid;
    }
    for (uint64_t i = lo; i < rows && source(i) < r.hi; ++i) {
      // The binary search relies on ascending sources; this tests it for the rows reached,
      // including the step from the row before the run.
      if (i > 0 && source(i) < source(i - 1)) return Err(IoError::invalid_data("slab rows out of source order"));
      auto to = r.map(old_rows + i * layout.row);
      if (!to) return Err(IoError::invalid_data(kNoSpanMapping));
      store_le<uint32_t>(new_rows + i * layout.row + layout.span_at, (*to)[0]);
      store_le<uint32_t>(new_rows + i * layout.row + layout.span_at + 4, (*to)[1]);
      touched.push_back(i);
    }
  }
  // Checked only after all ranges are applied, since a neighbour may belong to a later range and
  // its new span must be in place.
  for (uint64_t i : touched) {
    if (i > 0 && !order_kept(old_rows, new_rows, i - 1, layout)) return std::optional<PatchedSlab>();
    if (i + 1 < rows && !order_kept(old_rows, new_rows, i, layout)) return std::optional<PatchedSlab>();
  }
  out.hash = util::xxh3_64(std::span<const uint8_t>(out.bytes));
  return std::optional<PatchedSlab>(std::move(out));
}

}  // namespace pelnar::families
