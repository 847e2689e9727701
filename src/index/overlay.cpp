/*
 * Works out which stored vectors still fit the current graph. assemble checks the ann.bin header
 * first, reads ann.files with length() measuring how much to read, parses it, and hands its runs
 * with those of file_runs_of to merge. A run is reused only when path, row count and digest all
 * agree, so the digest must come out the same however the graph's columns are laid out.
 */
#include "index/overlay.h"

#include <cstring>

#include <oneapi/tbb/parallel_for.h>

#include "ann/index.h"
#include "kg/index_dir.h"
#include "models/side_files.h"
#include "util/index_file.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace pelnar::index {
namespace annfiles {

std::vector<FileRun> file_runs_of(const kg::Kg& graph) {
  const uint64_t n = graph.node_count();
  if (n == 0) return {};
  // One byte per row lets the parallel loop set flags without a lock; packed bits would make
  // neighbouring rows share a byte and race.
  std::vector<uint8_t> starts(static_cast<size_t>(n), 0);
  tbb::parallel_for(uint64_t{0}, n, [&](uint64_t r) {
    if (r == 0) {
      starts[0] = 1;
      return;
    }
    auto a = graph.node_path(r - 1);
    auto b = graph.node_path(r);
    // A row without a path always starts a run, as does the row after it, so two pathless rows are
    // never joined.
    starts[static_cast<size_t>(r)] = !(a && b && *a == *b);
  });
  std::vector<uint64_t> first;
  for (uint64_t r = 0; r < n; ++r)
    if (starts[static_cast<size_t>(r)]) first.push_back(r);
  // The direct route needs every segment to have one-byte kinds and packed, 8-byte aligned hashes.
  // One misfit, or no columns at all, sends all rows through graph.node().
  bool in_place = !graph.node_columns().empty();
  for (const kg::NodeColumns& c : graph.node_columns())
    in_place = in_place && c.kind.stride == 1 && c.content_hash.stride == 8 &&
               reinterpret_cast<uintptr_t>(c.content_hash.bytes.data()) % 8 == 0;
  std::vector<FileRun> runs(first.size());
  tbb::parallel_for(size_t{0}, first.size(), [&](size_t i) {
    const uint64_t begin = first[i], end = i + 1 < first.size() ? first[i + 1] : n;
    FileRun& run = runs[i];
    run.path = std::string(graph.node_path(begin).value_or(""));
    run.first = begin;
    run.count = static_cast<uint32_t>(end - begin);
    util::Xxh3Stream h;
    for (uint64_t r = begin; r < end; ++r) {
      uint8_t row[9];
      if (in_place) {
        // Straight from the mapped kind and content-hash columns.
        auto at = graph.locate(r);
        // A row that cannot be read is left out of the digest but still counted in run.count.
        if (!at) continue;
        const kg::NodeColumns& c = graph.node_columns()[at->first];
        auto kind = c.kind.byte_at(at->second);
        auto hash = c.content_hash.u64_at(at->second);
        if (!kind || !hash) continue;
        row[0] = kg::SymbolKind::from_byte(*kind).code;
        util::store_le<uint64_t>(row + 1, *hash);
      } else {
        auto node = graph.node(r);
        if (!node) continue;
        row[0] = node->kind.code;
        util::store_le<uint64_t>(row + 1, node->content_hash);
      }
      h.update(row, 9);
    }
    run.digest = h.digest();
  });
  return runs;
}

std::optional<Parsed> parse(const std::vector<uint8_t>& b) {
  if (b.size() < 20 || std::memcmp(b.data(), "1FAP", 4) != 0) return std::nullopt;
  Parsed out;
  out.stamp = util::load_le<uint64_t>(b.data() + 4);
  const uint64_t count = util::load_le<uint64_t>(b.data() + 12);
  size_t at = 20;
  // The count is not used to reserve memory, so an absurd value fails at the first entry the bytes
  // do not hold.
  for (uint64_t e = 0; e < count; ++e) {
    if (b.size() - at < 4) return std::nullopt;
    const uint64_t len = util::load_le<uint32_t>(b.data() + at);
    at += 4;
    // Comparing against what remains, rather than adding to the offset, avoids overflow; the
    // second test relies on the first to keep its subtraction from wrapping.
    if (b.size() - at < len || b.size() - at - len < 20) return std::nullopt;
    std::string_view path(reinterpret_cast<const char*>(b.data() + at), len);
    if (!utf8::valid(path)) return std::nullopt;
    at += len;
    FileRun run;
    run.path = std::string(path);
    run.first = util::load_le<uint64_t>(b.data() + at);
    run.count = util::load_le<uint32_t>(b.data() + at + 8);
    run.digest = util::load_le<uint64_t>(b.data() + at + 12);
    at += 20;
    out.runs.push_back(std::move(run));
  }
  return out;
}

// The walk's position lives in the closure, so each call resumes where the last stopped, and a
// fresh measure is needed for each image. With one entry and a 5-byte path, it asks for 20 bytes,
// then 44 (the smallest entry), then 49, which is the known length.
util::MeasureLength length() {
  struct Walk {
    uint64_t count = 0, seen = 0, pos = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    if (w.pos == 0) {
      if (b.size() < 20) return util::RecordedLength::more(20);
      if (std::memcmp(b.data(), "1FAP", 4) != 0) return util::RecordedLength::unreadable();
      w.count = util::load_le<uint64_t>(b.data() + 12);
      w.pos = 20;
    }
    while (w.seen < w.count) {
      if (b.size() - w.pos < 4) return util::RecordedLength::more(w.pos + 24);
      const uint64_t next = w.pos + 4 + util::load_le<uint32_t>(b.data() + w.pos) + 20;
      if (next > b.size()) return util::RecordedLength::more(next);
      w.pos = next;
      ++w.seen;
    }
    return util::RecordedLength::known(w.pos);
  };
}

}  // namespace annfiles

// Walks both lists once, so each must be sorted by path in the order of std::string::compare. With
// stored a, b, d and current b, c, it marks a stale, compares b, takes c as changed, then marks d
// stale.
std::optional<OverlayView> OverlayView::merge(const std::vector<FileRun>& stored,
                                              const std::vector<FileRun>& current,
                                              const kg::Kg& graph) {
  OverlayView view;
  std::vector<std::pair<uint64_t, uint32_t>> changed;
  size_t si = 0, ci = 0;
  auto stale = [&](const FileRun& s) {
    view.runs.push_back(Entry{s.first, s.count, false, 0});
    view.stale_vectors += s.count;
  };
  while (si < stored.size() || ci < current.size()) {
    if (ci == current.size()) {
      stale(stored[si++]);
    } else if (si == stored.size()) {
      changed.emplace_back(current[ci].first, current[ci].count);
      ++ci;
    } else {
      const FileRun& s = stored[si];
      const FileRun& c = current[ci];
      const int cmp = s.path.compare(c.path);
      if (cmp == 0) {
        if (s.count == c.count && s.digest == c.digest) {
          // The run may have moved: stored at vector 40 and now at row 52, it is kept with both
          // starts.
          view.runs.push_back(Entry{s.first, s.count, true, c.first});
        } else {
          stale(s);
          changed.emplace_back(c.first, c.count);
        }
        ++si;
        ++ci;
      } else if (cmp < 0) {
        stale(s);
        ++si;
      } else {
        changed.emplace_back(c.first, c.count);
        ++ci;
      }
    }
  }
  const uint64_t n = graph.node_count();
  uint64_t y = 0;
  for (const auto& [first, count] : changed) y += count;
  // Whole-number form of the 15% limit: of 100 nodes, 15 changed pass and 16 decline. Vanished
  // files add nothing to y.
  if (n > 0 && y * 100 > n * 15)
    return std::nullopt;
  for (const auto& [first, count] : changed)
    for (uint64_t r = first; r < first + count; ++r) {
      auto node = graph.node(r);
      // Imports count toward the limit above but are not listed as fresh.
      if (node && !(node->kind == kg::SymbolKind::Import)) view.fresh.push_back(r);
    }
  return view;
}

std::optional<OverlayView> OverlayView::assemble(const std::string& dir, const kg::Kg& graph,
                                                 uint64_t dimension) {
  const std::string gen = kg::resolve_index_dir(dir);
  auto header = ann::AnnIndex::peek_header(gen + "/ann.bin");
  if (!header || header->first != dimension) return std::nullopt;
  auto bytes = util::read_recorded(gen + "/ann.files", models::kAnnFilesMaxBytes, annfiles::length());
  if (!bytes) return std::nullopt;
  auto parsed = annfiles::parse(*bytes);
  // A different stamp means the list does not belong to this ann.bin, so its vector ids cannot be
  // used.
  if (!parsed || parsed->stamp != header->second) return std::nullopt;
  return merge(parsed->runs, annfiles::file_runs_of(graph), graph);
}

}  // namespace pelnar::index
