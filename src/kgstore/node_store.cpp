/*
 * Writes and reads the node store of a generation in two layouts: one segment with one heap, or a
 * slab and heap pair per bucket listed in a table of contents. A bucketed save encodes a range of
 * rows in memory, hashes it, and then links the prior generation's pair if the hashes and lengths
 * agree or writes a new pair. The table of contents goes out after the slabs, and only then are
 * the files it replaces removed. Loading looks for that table first, so a leftover bucketed store
 * would win over flat files; this is why each save clears the other layout. Lengths and row counts
 * are checked on load before the slabs are handed out.
 */
#include "kgstore/node_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "families/bucket_pipeline.h"
#include "families/file_io.h"
#include "util/atomic_file.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/utf8.h"

namespace pelnar::kgstore {

using segment::SegmentError;
using util::AtomicFileWriter;

namespace {

constexpr size_t kWriteBuffer = size_t{1} << 20;

// A failed write returns before commit is reached, so `path` is committed only with all of
// `bytes`.
Result<Unit, IoError> write_staged(const std::string& path, std::span<const uint8_t> bytes) {
  PELNAR_TRY_ASSIGN(auto out, AtomicFileWriter::create(path, kWriteBuffer,
                                                      AtomicFileWriter::Sync::Staging));
  PELNAR_TRY(out.write(bytes));
  return out.commit();
}

// Removes from `dir` every slab numbered at or above `count` and every
// leftover temporary. Failures are ignored.
void sweep_nodes(const std::string& dir, uint32_t count) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and removed after the directory is closed, so the listing is not
  // changed while it is being read.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!utf8::valid(name)) continue;
    auto ends = [&](std::string_view ext) {
      return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".tmp")) {
      doomed.emplace_back(name);
      continue;
    }
    if (!ends(".pseg") && !ends(".heap")) continue;
    // Both extensions are five characters long, so cutting five leaves the bucket number. With
    // `count` 8, "0007.pseg" stays while "0008.pseg" and "0008.heap" go.
    std::string_view num = name.substr(0, name.size() - 5);
    // The largest 32-bit bucket number, 4294967295, has ten digits. Longer names cannot be slabs,
    // and the limit also keeps `v` from overflowing for numeric names.
    if (num.empty() || num.size() > 10) continue;
    uint64_t v = 0;
    bool digits = true;
    for (char c : num) {
      // The loop runs on after a non-digit and `v` then means nothing; the `digits` flag is what
      // keeps such a name from being removed.
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && v <= 0xffffffffull && v >= count) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& n : doomed) families::remove_quietly(dir + "/" + n);
}

struct RowRange {
  uint64_t start;
  uint64_t end;
};

}  // namespace

// Copies the columns for rows [start, end), finds the smallest heap range that covers their texts,
// shifts the offsets to that range and encodes the result. The heap bytes themselves are not
// copied: the caller cuts heap_start..heap_end out of the graph's heap. The graph must hold
// exactly one segment, as rows are taken from the first segment's columns and texts from the first
// heap.
Result<BuiltBucket, IoError> build_bucket_slab(const kg::Kg& kg, uint64_t start, uint64_t end) {
  if (kg.segments().size() != 1) return Err(IoError::other("column vanished mid-save"));
  const kg::NodeColumns& c = kg.node_columns()[0];
  // These columns are optional in a resolved segment but required in a slab, so an absent one ends
  // the build with an error that names it.
  auto need = [](const std::optional<kg::ColumnRef>& col,
                 const char* name) -> Result<size_t, IoError> {
    if (!col) return Err(IoError::other(std::string("sealed segment missing ") + name));
    return col->index;
  };
  PELNAR_TRY_ASSIGN(size_t eid_lo, need(c.eid_lo, "eid_lo"));
  PELNAR_TRY_ASSIGN(size_t eid_hi, need(c.eid_hi, "eid_hi"));
  PELNAR_TRY_ASSIGN(size_t span_start, need(c.span_start, "span_start"));
  PELNAR_TRY_ASSIGN(size_t span_end, need(c.span_end, "span_end"));
  PELNAR_TRY_ASSIGN(size_t scc_size, need(c.scc_size, "scc_size"));

  PELNAR_TRY_ASSIGN(auto kind, kg.slice_bytes(c.kind.index, start, end));
  PELNAR_TRY_ASSIGN(auto name_off, kg.slice_u32(c.name_off.index, start, end));
  PELNAR_TRY_ASSIGN(auto name_len, kg.slice_u32(c.name_len.index, start, end));
  PELNAR_TRY_ASSIGN(auto path_off, kg.slice_u32(c.path_off.index, start, end));
  PELNAR_TRY_ASSIGN(auto path_len, kg.slice_u32(c.path_len.index, start, end));
  PELNAR_TRY_ASSIGN(auto sig_off, kg.slice_u32(c.sig_off.index, start, end));
  PELNAR_TRY_ASSIGN(auto sig_len, kg.slice_u32(c.sig_len.index, start, end));
  PELNAR_TRY_ASSIGN(auto content_hash, kg.slice_u64(c.content_hash.index, start, end));
  PELNAR_TRY_ASSIGN(auto lo, kg.slice_u64(eid_lo, start, end));
  PELNAR_TRY_ASSIGN(auto hi, kg.slice_u64(eid_hi, start, end));
  PELNAR_TRY_ASSIGN(auto flags, kg.slice_bytes(c.flags.index, start, end));
  PELNAR_TRY_ASSIGN(auto ss, kg.slice_u32(span_start, start, end));
  PELNAR_TRY_ASSIGN(auto se, kg.slice_u32(span_end, start, end));
  PELNAR_TRY_ASSIGN(auto scc, kg.slice_u32(scc_size, start, end));

  const auto heap = kg.heaps()[0].as_span();
  BuiltBucket out;
  out.rows = static_cast<uint32_t>(end - start);
  const size_t n = kind.size();
  if (n != 0) {
    // The range starts inverted, from heap end to zero, so the first text with a length sets both
    // ends. For a name at 100 of length 5 and a path at 90 of length 8, the range becomes 90 to
    // 105, which is 15 heap bytes.
    uint64_t lo_off = heap.size(), hi_off = 0;
    bool any = false;
    auto widen = [&](uint32_t off, uint32_t len) {
      // The offset of an empty text points at nothing, so it must not stretch the range; `rebase`
      // later sets it to 0.
      if (len == 0) return;
      lo_off = std::min<uint64_t>(lo_off, off);
      // The sum is widened to 64 bits first, since a 32-bit offset plus a length could wrap and
      // slip under the heap size check below.
      hi_off = std::max<uint64_t>(hi_off, uint64_t{off} + len);
      any = true;
    };
    for (size_t i = 0; i < n; ++i) {
      widen(name_off[i], name_len[i]);
      widen(path_off[i], path_len[i]);
      widen(sig_off[i], sig_len[i]);
    }
    if (any) {
      out.heap_start = lo_off;
      out.heap_end = std::max(hi_off, lo_off);
    } else {
      // No row has any text, so the range is empty and the bucket gets a heap slab of zero bytes.
      out.heap_start = out.heap_end = std::min<uint64_t>(lo_off, heap.size());
    }
  }
  // A text range past the heap would make the slab unreadable.
  if (out.heap_end > heap.size()) return Err(IoError::other("bucket slab build failed"));
  const uint32_t base = static_cast<uint32_t>(out.heap_start);
  auto rebase = [base](std::vector<uint32_t>& off, const std::vector<uint32_t>& len) {
    // Texts with a length lie at or above `base`, so the subtraction cannot wrap. With a base of
    // 90, offsets 100 and 90 become 10 and 0. Empty texts get 0 wherever they pointed, which keeps
    // the encoded bytes independent of where the bucket's texts sat in the whole heap.
    for (size_t i = 0; i < off.size(); ++i) off[i] = len[i] == 0 ? 0 : off[i] - base;
  };
  rebase(name_off, name_len);
  rebase(path_off, path_len);
  rebase(sig_off, sig_len);

  // The hash below covers the encoded bytes, and a prior bucket is carried only when that hash
  // matches. A change to the columns or their encoding therefore makes buckets be written afresh.
  segment::SegmentBuilder b(out.rows);
  bool ok = b.push("kind", segment::ColumnType::Raw, 1, kind) &&
            b.add_u32("name_off", name_off) && b.add_u32("name_len", name_len) &&
            b.add_u32("path_off", path_off) && b.add_u32("path_len", path_len) &&
            b.add_u32("sig_off", sig_off) && b.add_u32("sig_len", sig_len) &&
            b.add_u64("content_hash", content_hash) && b.add_u64("eid_lo", lo) &&
            b.add_u64("eid_hi", hi) && b.push("flags", segment::ColumnType::Raw, 1, flags) &&
            b.add_u32("span_start", ss) && b.add_u32("span_end", se) &&
            b.add_u32("scc_size", scc);
  if (!ok) return Err(IoError::other("bucket slab build failed"));
  auto bytes = b.build();
  if (!bytes) return Err(IoError::other("bucket slab build failed"));
  out.node_bytes = std::move(bytes).value();
  out.node_hash = util::xxh3_64(std::span<const uint8_t>(out.node_bytes));
  out.heap_hash = util::xxh3_64(heap.subspan(out.heap_start, out.heap_end - out.heap_start));
  return out;
}

// Needs a single segment because its bytes are written out as they stand. The heap is renamed,
// left alone or written, depending on which file the graph says its heap lives in.
Result<Unit, IoError> save_flat_nodes(const kg::Kg& kg, const std::string& dir) {
  if (kg.segments().size() != 1) {
    return Err(IoError::other(
        "flat save of a bucketed-loaded graph is unsupported; re-seal before persisting"));
  }
  PELNAR_TRY(write_staged(dir + "/nodes.pseg", kg.segments()[0].bytes()));
  const std::string heap_final = dir + "/strings.heap";
  const auto& from = kg.heap_path();
  // The heap already sits in this directory under its temporary name, so a rename finishes it
  // without writing the bytes again.
  if (from && families::same_path(*from, dir + "/strings.heap.tmp")) {
    if (::rename(from->c_str(), heap_final.c_str()) != 0) return Err(IoError::last_os_error_at(heap_final));
  } else if (!(from && families::same_path(*from, heap_final))) {
    PELNAR_TRY(write_staged(heap_final, kg.heaps()[0].as_span()));
  }
  std::error_code ec;
  // Loading tests for nodes/toc.bin first, so a bucketed store left here would hide the flat files
  // just written. The error_code overload keeps a failed removal from throwing.
  if (families::is_directory(dir + "/nodes")) std::filesystem::remove_all(dir + "/nodes", ec);
  return Unit{};
}

// Every bucket is encoded even when it ends up carried, because its hashes decide whether the
// prior pair can be used and its bytes feed the digest. `map` must have been made for this graph,
// since its bases cut the graph's rows into buckets: bucket b covers bases[b] up to bases[b + 1].
Result<NodeSave, IoError> save_bucketed_nodes(const kg::Kg& kg, const std::string& dir,
                                              const kg::NodeIdMap& map,
                                              const std::optional<std::string>& prior) {
  const std::string nodes = dir + "/nodes";
  PELNAR_TRY(families::create_dirs(nodes));
  const uint32_t count = map.bucket_count();
  std::optional<kg::NodesToc> prior_toc;
  if (prior) {
    prior_toc = kg::NodesToc::load(*prior + "/nodes/toc.bin");
    // Buckets are compared with the prior generation by number, so a prior store with another
    // bucket count is not used and all slabs are written.
    if (prior_toc && prior_toc->buckets.size() != count) prior_toc.reset();
  }
  const auto& bases = map.bases();
  NodeSave out;
  const auto heap = kg.heaps()[0].as_span();
  kg::NodesToc toc;
  toc.buckets.reserve(count);
  util::Xxh3Stream digest;
  // Buckets are built and written side by side, each by one task, at most
  // kWindow at a time, so the slabs of every node never sit in memory
  // together; their TOC rows and the digest then take them in bucket order.
  // The first failing bucket (in bucket order) ends the save with its
  // error; no bucket above it is started once it has failed.
  constexpr uint32_t kWindow = 8;
  // Each task keeps its counts in its own result, and they are added up in the in-order step, so
  // tasks share no counters.
  struct Done {
    BuiltBucket built;
    families::SaveStats stats;
  };
  auto build_and_write = [&](uint32_t b) -> Result<Done, IoError> {
    Done d;
    PELNAR_TRY_ASSIGN(d.built, build_bucket_slab(kg, bases[b], bases[b + 1]));
    const BuiltBucket& bb = d.built;
    const kg::NodesTocRow row = bb.toc_row();
    const std::string names[2] = {kg::bucket_file_name(b, ".pseg"), kg::bucket_file_name(b, ".heap")};
    bool carried = false;
    // The row holds the row count and the length and hash of both slabs, so equality covers the
    // node slab and the heap slab together.
    if (prior_toc && prior_toc->buckets[b] == row) {
      carried = true;
      bool moved = false;
      for (const auto& name : names) {
        const std::string from = *prior + "/nodes/" + name, to = nodes + "/" + name;
        // The prior generation may be this same directory. The file is then already in place, and
        // removing it before linking would destroy the only copy.
        if (families::same_path(from, to)) continue;
        // A hard link cannot be made over an existing name, so a file left there goes first.
        families::remove_quietly(to);
        if (!families::hard_link(from, to)) {
          // The pair is carried whole or not at all: if the second link fails, both slabs are
          // written below, even the one already linked.
          carried = false;
          break;
        }
        moved = true;
      }
      if (carried) {
        // The counts are of files, two per bucket: `linked` when at least one had to be linked,
        // `kept` when both were already in place.
        if (moved) d.stats.linked += 2;
        else d.stats.kept += 2;
      }
    }
    if (!carried) {
      PELNAR_TRY(write_staged(nodes + "/" + names[0], bb.node_bytes));
      // An empty range still gives a file, because loading checks the size of each bucket's heap
      // slab.
      PELNAR_TRY(write_staged(nodes + "/" + names[1], heap.subspan(bb.heap_start, bb.heap_end - bb.heap_start)));
      d.stats.written += 2;
      d.stats.bytes_written += bb.node_bytes.size() + (bb.heap_end - bb.heap_start);
    }
    return d;
  };
  std::optional<IoError> failure =
      families::for_buckets_in_order<Done>(count, kWindow, build_and_write, [&](uint32_t, Done d) {
        // Called in bucket order, which both results depend on: a row's position in the table is
        // its bucket number, and the digest must match the one load_nodes gets by hashing the
        // slabs in that same order.
        const kg::NodesTocRow row = d.built.toc_row();
        toc.buckets.push_back(row);
        toc.total_rows += row.rows;
        out.stats += d.stats;
        digest.update(d.built.node_bytes.data(), d.built.node_bytes.size());
      });
  // Returns before the table of contents is written and before the flat store is removed.
  if (failure) return Err(std::move(*failure));
  toc.files = map.files();
  const auto toc_bytes = toc.encode();
  PELNAR_TRY(write_staged(nodes + "/toc.bin", toc_bytes));
  out.stats.bytes_written += toc_bytes.size();
  families::remove_quietly(dir + "/nodes.pseg");
  families::remove_quietly(dir + "/strings.heap");
  // Runs after the new table is in place; slabs numbered at or above `count` are not listed in it.
  sweep_nodes(nodes, count);
  out.digest = digest.digest();
  return out;
}

bool is_bucketed(const std::string& gen_dir) {
  // Of any kind: a table of contents that is not a regular file is a
  // damaged one, named when it is read.
  struct stat st {};
  return ::lstat((gen_dir + "/nodes/toc.bin").c_str(), &st) == 0;
}

namespace {

// The size of the regular file at `path` (not through a link).
Result<uint64_t, SegmentError> stat_size(const std::string& path) {
  // lstat does not follow links, so a symbolic link fails the regular file test instead of giving
  // its target's size.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(SegmentError::io_at(path, IoError::last_os_error()));
  if (!S_ISREG(st.st_mode))
    return Err(SegmentError::io(IoError::invalid_data(path + ": " + std::string(util::file_kind_text(st.st_mode)))));
  return static_cast<uint64_t>(st.st_size);
}

// The first `len` bytes of the heap at `path` (none: the whole file).
Result<mem::PodColumn<uint8_t>, SegmentError> map_heap(const std::string& path, std::optional<uint64_t> len) {
  auto store = mem::map_shared(path, mem::AccessPattern::Random);
  if (!store) return Err(SegmentError::io_at(path, std::move(store).error()));
  auto col = mem::PodColumn<uint8_t>::from_mapped_le(*store, 0, len.value_or((*store)->len()));
  if (!col) return Err(SegmentError::io_at(path, std::move(col).error()));
  return std::move(col).value();
}

// A flat heap records no length of its own: it ends where the texts (name,
// path, signature) of its nodes end, as the writer appends a text only for
// the node that holds it. A heap of another length is damage: a shorter
// one (cut) cannot be read, a longer one was grown, appended to.
Result<Unit, SegmentError> check_heap_length(const segment::Segment& seg, const std::string& seg_path,
                                             const std::string& heap_path, uint64_t heap_len) {
  auto cols = kg::NodeColumns::resolve(seg);
  if (!cols) return Err(SegmentError::corrupt("flat node store: " + seg_path + ": a required node column is missing"));
  uint64_t reach = 0;
  const std::pair<const kg::ColumnRef*, const kg::ColumnRef*> texts[] = {
      {&cols->name_off, &cols->name_len}, {&cols->path_off, &cols->path_len}, {&cols->sig_off, &cols->sig_len}};
  for (uint64_t row = 0; row < seg.rows(); ++row) {
    for (const auto& [off, len] : texts) {
      auto o = off->u32_at(row);
      auto l = len->u32_at(row);
      if (!o || !l)
        return Err(SegmentError::corrupt("flat node store: " + seg_path + ": a text column is shorter than its rows"));
      // Added in 64 bits, so an offset near the 32-bit limit cannot wrap to a small reach and hide
      // a cut heap.
      reach = std::max(reach, uint64_t{*o} + *l);
    }
  }
  if (reach != heap_len) {
    return Err(SegmentError::corrupt("flat node store: " +
                                     util::length_disagrees(heap_path, heap_len, "nodes' texts end at", reach)));
  }
  return Unit{};
}

}  // namespace

// Takes the bucketed layout whenever its table of contents exists, else the flat one. The first
// slab that disagrees with the table ends the load with an error naming the file. `segments` and
// `heaps` stay parallel, one entry per bucket, while `bases` holds only buckets with rows.
Result<LoadedNodes, SegmentError> load_nodes(const std::string& gen, bool with_digest) {
  LoadedNodes out;
  if (is_bucketed(gen)) {
    out.bucketed = true;
    auto toc = kg::NodesToc::read_file(gen + "/nodes/toc.bin");
    if (!toc) return Err(SegmentError::corrupt("bucketed node store: " + toc.error()));
    util::Xxh3Stream digest;
    uint64_t running = 0;
    for (uint32_t i = 0; i < toc->buckets.size(); ++i) {
      const kg::NodesTocRow& row = toc->buckets[i];
      const std::string slab = gen + "/nodes/" + kg::bucket_file_name(i, ".pseg");
      PELNAR_TRY_ASSIGN(uint64_t slab_len, stat_size(slab));
      // The length is compared before the slab is opened, so a cut or grown file is reported by
      // its two lengths.
      if (slab_len != row.node_len) {
        return Err(SegmentError::corrupt(
            "bucketed node store: " + util::length_disagrees(slab, slab_len, "table of contents records", row.node_len)));
      }
      PELNAR_TRY_ASSIGN(segment::Segment seg, segment::Segment::open_file(slab));
      if (seg.rows() != row.rows) {
        return Err(SegmentError::corrupt("bucketed node store: " + slab + ": " + std::to_string(seg.rows()) +
                                         " rows, its table of contents records " + std::to_string(row.rows)));
      }
      const std::string heap_file = gen + "/nodes/" + kg::bucket_file_name(i, ".heap");
      PELNAR_TRY_ASSIGN(uint64_t heap_len, stat_size(heap_file));
      if (heap_len != row.heap_len) {
        return Err(SegmentError::corrupt("bucketed node store: " + util::length_disagrees(heap_file, heap_len,
                                                                                         "table of contents records",
                                                                                         row.heap_len)));
      }
      mem::PodColumn<uint8_t> heap;
      // A file of no bytes cannot be memory mapped, so the default column stands for it and is
      // still pushed, keeping heap and segment positions equal.
      if (heap_len != 0) {
        PELNAR_TRY_ASSIGN(heap, map_heap(heap_file, row.heap_len));
      }
      if (with_digest) {
        const auto bytes = seg.bytes();
        digest.update(bytes.data(), bytes.size());
      }
      // `i` records which segment the rows are in, since skipped empty buckets make positions in
      // `bases` differ from bucket numbers. Buckets of 3, 0 and 5 rows give the bases {0, 3, 0}
      // and {3, 5, 2} and a total of 8.
      if (row.rows != 0) out.bases.push_back(kg::SegmentBase{running, row.rows, i});
      out.segments.push_back(std::move(seg));
      out.heaps.push_back(std::move(heap));
      running += row.rows;
    }
    if (with_digest) out.node_digest = digest.digest();
    out.total_rows = running;
    return out;
  }
  // The flat store records its lengths in itself: the node segment ends
  // with its footer page, the heap where its nodes' texts end. A file
  // longer than that (grown, appended to) is damage, not read past.
  const std::string pseg = gen + "/nodes.pseg";
  PELNAR_TRY_ASSIGN(uint64_t pseg_len, stat_size(pseg));
  PELNAR_TRY_ASSIGN(segment::Segment seg, segment::Segment::open_file(pseg));
  if (pseg_len != seg.recorded_len()) {
    return Err(SegmentError::corrupt("flat node store: " +
                                     util::length_disagrees(pseg, pseg_len, "footer ends at", seg.recorded_len())));
  }
  const std::string heap_file = gen + "/strings.heap";
  // The whole file is mapped, without a length limit, so the check that follows sees the heap's
  // real size.
  PELNAR_TRY_ASSIGN(mem::PodColumn<uint8_t> heap, map_heap(heap_file, std::nullopt));
  PELNAR_TRY(check_heap_length(seg, pseg, heap_file, heap.size()));
  out.total_rows = seg.rows();
  out.bases.push_back(kg::SegmentBase{0, seg.rows(), 0});
  out.segments.push_back(std::move(seg));
  out.heaps.push_back(std::move(heap));
  // Set only for the flat layout, whose heap is one file; save_flat_nodes compares the graph's
  // heap path with its target to avoid writing a heap already in place.
  out.heap_path = heap_file;
  return out;
}

}  // namespace pelnar::kgstore
