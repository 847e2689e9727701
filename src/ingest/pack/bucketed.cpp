// The bucketed publication: products/{n}.pack and products/toc.bin.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ingest/pack/file_writer.h"
#include "ingest/pack/writer.h"
#include "kg/identity.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/env.h"
#include "util/index_file.h"
#include "util/out_of_memory.h"
#include "util/utf8.h"

namespace pelnar::ingest::pack {
namespace {

std::string join(const std::string& a, std::string_view b) {
  std::string p = a;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(b);
  return p;
}

// The smallest power of two not below `v`: 0 and 1 give 1, 65 gives 128. Capped at 2^31, the
// largest one that fits the result.
uint32_t next_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(p, uint64_t{1} << 31));
}

// Compares the resolved paths, so two spellings or a symbolic link to one directory count as the
// same. When either cannot be resolved, the paths are compared as written.
bool same_directory(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  auto ca = std::filesystem::canonical(a, e1);
  auto cb = std::filesystem::canonical(b, e2);
  if (!e1 && !e2) return ca == cb;
  return std::filesystem::path(a) == std::filesystem::path(b);
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<Unit, IoError> mkdirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err(IoError::os_at(path, ec.value()));
  return Unit{};
}

constexpr uint64_t kEntriesPerBucket = 64;
// Buckets written at once by a publication.
constexpr int kPublishThreads = 4;

}  // namespace

// Writes one bucket under a temporary name and renames it into place. The entries land in the
// order of `rels`, and `body` is asked for each in turn; the span it returns may lie in
// scratch.body, so it is used up before the next call. On success `toc` has gained one line per
// entry, and the row returned holds the entry count, file length and digest.
Result<BucketRow, IoError> write_bucket_file(const std::string& pdir, uint32_t b,
                                             std::span<const std::string* const> rels, const BucketBodyFn& body,
                                             BucketScratch& scratch, std::vector<TocEntry>& toc) {
  const std::string tmp = join(pdir, bucket_temp_name(b));
  PELNAR_TRY_ASSIGN(BufferedFile file, BufferedFile::create(tmp, std::move(scratch.buffer)));
  HashingWriter out(std::move(file));
  std::vector<uint8_t> head;
  head.insert(head.end(), kBucketMagic, kBucketMagic + 4);
  put_u32(head, kBucketVersion);
  put_u32(head, b);
  PELNAR_TRY(out.write_all(head.data(), head.size()));
  uint64_t offset = kBucketHeader;
  for (size_t k = 0; k < rels.size(); ++k) {
    const std::string& rel = *rels[k];
    PELNAR_TRY_ASSIGN(std::span<const uint8_t> bytes, body(k, scratch.body));
    if (rel.size() > UINT32_MAX) return Err(IoError::invalid_data("pack entry path longer than 4 GiB"));
    head.clear();
    put_u32(head, static_cast<uint32_t>(rel.size()));
    PELNAR_TRY(out.write_all(head.data(), head.size()));
    PELNAR_TRY(out.write_all(rel.data(), rel.size()));
    head.clear();
    put_u32(head, static_cast<uint32_t>(bytes.size()));
    PELNAR_TRY(out.write_all(head.data(), head.size()));
    PELNAR_TRY(out.write_all(bytes.data(), bytes.size()));
    // The offset is that of the body within the bucket file, past both 4-byte lengths and the
    // path: an entry starting at 100 with a 3-byte path has its body at 111.
    toc.push_back({rel, offset + 8 + rel.size(), static_cast<uint32_t>(bytes.size())});
    offset += 8 + rel.size() + bytes.size();
  }
  PELNAR_TRY(out.flush());
  const uint64_t digest = out.digest();
  const uint64_t count = out.count();
  PELNAR_TRY(out.finish());
  scratch.buffer = out.take_buffer();
  // The rename swaps the file in as a whole, so the final name does not show a half-written
  // bucket.
  if (::rename(tmp.c_str(), join(pdir, bucket_file_name(b)).c_str()) != 0)
    return Err(IoError::last_os_error_at(join(pdir, bucket_file_name(b))));
  return BucketRow{static_cast<uint32_t>(rels.size()), count, digest};
}

// Callers pick a bucket by masking with (count - 1), so the result has to be a power of two, and
// kMaxBuckets must be one as well. A setting that is absent, not a number or 0 leaves the choice
// to the number of entries.
uint32_t bucket_count_for(std::optional<std::string_view> setting, uint64_t entries) {
  if (setting && utf8::valid(*setting)) {
    if (auto v = parse_u32(*setting); v && *v >= 1) {
      if (*v == 1) return 1;
      // A setting of 100, for example, is rounded up to 128 before the cap.
      return std::min<uint32_t>(next_pow2(*v), kMaxBuckets);
    }
  }
  // About 64 entries a bucket: an edit rewrites its bucket whole, so the
  // bytes a one-file edit writes follow this size, not the tree's.
  if (entries <= kEntriesPerBucket * 16) return 16;
  // Rounded up: 1025 entries want 17 buckets, which the next line raises to 32.
  const uint64_t want = (entries + kEntriesPerBucket - 1) / kEntriesPerBucket;
  return std::clamp<uint32_t>(next_pow2(want), 16, kMaxBuckets);
}

uint32_t bucket_count(uint64_t entries) { return bucket_count_for(env::get("PELNAR_PACK_BUCKETS"), entries); }

// Counts how many distinct listed paths each bucket still waits for, so that appended can write a
// bucket as soon as its last one arrives. The initialisers after `count` use it, so it must stay
// declared ahead of them. A bucket with no listed path never counts down to zero and is left to
// the publication.
EarlyBuckets::EarlyBuckets(const std::string& dir, const std::string& root, const std::vector<std::string>& paths)
    : count(bucket_count(paths.size())),
      state(count, Open),
      rows(count),
      toc(count),
      pdir_(join(dir, kBucketDir)),
      root_(root),
      waiting_(count, 0),
      members_(count) {
  listed_.reserve(paths.size());
  for (const std::string& p : paths) {
    // A repeated path counts once, otherwise its bucket would wait for an arrival that does not
    // come.
    if (!listed_.insert(p).second) continue;
    ++waiting_[static_cast<uint32_t>(kg::FileKey::of(kg::identity::tree_relative(p, root_))) & (count - 1)];
  }
}

// Records the body just added as entries[entry] and writes its bucket when it was the last one
// awaited. The mapping from path to bucket must be the same as in the constructor and in
// publish_bucketed, or entries would be counted and filed under different buckets.
Result<Unit, IoError> EarlyBuckets::appended(const std::vector<PackEntry>& entries, size_t entry, bool fresh,
                                             BufferedFile& spool_out, const std::string& spool) {
  const std::string& path = entries[entry].path;
  std::string rel = kg::identity::tree_relative(path, root_);
  const uint32_t b = static_cast<uint32_t>(kg::FileKey::of(rel)) & (count - 1);
  if (state[b] != Open) {
    // A body that came after its bucket was written: the publication
    // writes the bucket again.
    state[b] = Stale;
    return Unit{};
  }
  if (!fresh) return Unit{};  // the entry already listed now names its later body
  members_[b].emplace_back(std::move(rel), entry);
  // A path that was not listed joins the bucket without counting down, as the constructor did not
  // count it.
  if (listed_.count(path) != 0 && --waiting_[b] == 0) return write(b, entries, spool_out, spool);
  return Unit{};
}

Result<Unit, IoError> EarlyBuckets::write(uint32_t b, const std::vector<PackEntry>& entries,
                                          BufferedFile& spool_out, const std::string& spool) {
  // The bodies are read back through a second opening of the spool by name, so bytes still in the
  // writer's buffer have to reach the file first.
  PELNAR_TRY(spool_out.flush());
  PELNAR_TRY(mkdirs(pdir_));
  PELNAR_TRY_ASSIGN(SpoolReader spooled, SpoolReader::open(spool));
  auto& members = members_[b];
  // Gives the order by relative path that publish_bucketed uses too, whatever the order of
  // arrival.
  std::sort(members.begin(), members.end());
  std::vector<const std::string*> rels;
  rels.reserve(members.size());
  for (const auto& m : members) rels.push_back(&m.first);
  auto body = [&](size_t k, std::vector<uint8_t>& buf) -> Result<std::span<const uint8_t>, IoError> {
    // Looked up at the time of writing, so an entry that was given a later body while the bucket
    // was open yields that one.
    const BodySource& src = entries[members[k].second].source;
    return spooled.read(src.offset, src.len, buf);
  };
  PELNAR_TRY_ASSIGN(rows[b], write_bucket_file(pdir_, b, rels, body, scratch_, toc[b]));
  // Set only after success; a failed write leaves the bucket open.
  state[b] = Written;
  // Swapping with an empty vector gives the memory back, which clear would not do.
  std::vector<std::pair<std::string, size_t>>().swap(members);
  return Unit{};
}

Result<Unit, IoError> FinishState::publish_bucketed(std::vector<PackEntry> entries, const std::string& spool,
                                                    const std::string& root) && {
  const uint32_t b_count = bucket_count(entries.size());
  // The early buckets were laid out for the number of listed paths, this publication for the
  // number of entries. When the counts differ, a path can belong to another bucket, and the early
  // work is not used: by size alone, 1000 paths give 16 buckets but 1100 entries give 32.
  const bool early_b = early && early->count == b_count;
  const std::string pdir = join(dir, kBucketDir);
  PELNAR_TRY(mkdirs(pdir));

  // `entry` indexes `entries`, which stays in its own order while the assignments are sorted.
  struct Assign {
    uint32_t bucket;
    std::string rel;
    size_t entry;
  };
  // Each entry's tree-relative path and bucket, worked out side by side.
  std::vector<Assign> assign(entries.size());
  // The vector has its full size already and each index is written by one task, so no lock is
  // needed.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 512), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      std::string rel = kg::identity::tree_relative(entries[i].path, root);
      const uint32_t b = static_cast<uint32_t>(kg::FileKey::of(rel)) & (b_count - 1);
      assign[i] = {b, std::move(rel), i};
    }
  });
  std::sort(assign.begin(), assign.end(), [](const Assign& a, const Assign& c) {
    return std::tie(a.bucket, a.rel) < std::tie(c.bucket, c.rel);
  });

  auto opened = SpoolReader::open(spool);
  if (!opened) return Err(IoError::other("pack spool vanished before publish"));
  SpoolReader spooled = std::move(opened).value();

  // Buckets can be compared by number only when both publications have the same count.
  const bool can_carry = prior && prior->bucketed() && prior->rows() && prior->rows()->size() == b_count;
  const bool prior_here = prior && same_directory(prior->dir(), dir);
  const std::string prior_pdir = prior ? join(prior->dir(), kBucketDir) : std::string();

  // The prior's entries by bucket, gathered once for the buckets carried.
  std::vector<std::vector<BucketSlot>> prior_slots;
  if (can_carry) prior_slots = prior->slots_by_bucket(b_count);

  // Each bucket's run of `assign`, found up front so that the buckets can
  // be written side by side.
  std::vector<size_t> run(size_t{b_count} + 1, assign.size());
  {
    size_t pos = 0;
    for (uint32_t b = 0; b < b_count; ++b) {
      // A bucket without entries gets an empty run, and the extra last element closes the final
      // one: entries in buckets 0, 0 and 2 of four give 0, 2, 2, 3, 3.
      run[b] = pos;
      while (pos < assign.size() && assign[pos].bucket == b) ++pos;
    }
  }

  std::vector<BucketRow> rows(b_count);
  std::vector<std::vector<TocEntry>> toc_of(b_count);
  // Writes bucket `b` (or carries it, or takes the drain's) and lists its
  // entries in toc_of[b].
  auto publish_bucket = [&](uint32_t b, BucketScratch& scratch) -> Result<Unit, IoError> {
    const size_t run_begin = run[b];
    const size_t run_end = run[b + 1];
    std::vector<TocEntry>& toc = toc_of[b];
    const std::string f = join(pdir, bucket_file_name(b));

    if (can_carry) {
      const BucketRow& row = (*prior->rows())[b];
      bool all_reused = true;
      for (size_t k = run_begin; k < run_end; ++k)
        if (entries[assign[k].entry].source.kind != BodySource::Reused) all_reused = false;
      // Reused bodies alone do not prove the bucket unchanged: when a file was deleted, the rest
      // are all reused, but the prior row counts one more.
      if (all_reused && row.entries == run_end - run_begin) {
        bool carried = false;
        // In the prior's own directory the bucket file is already in place and needs only the
        // recorded length. Elsewhere any file under that name is removed first to make room for
        // the link. If neither works out, the bucket is written below.
        if (prior_here) {
          carried = file_size(f) == row.file_len;
        } else {
          ::unlink(f.c_str());
          const std::string g = join(prior_pdir, bucket_file_name(b));
          // Carried only when the name made is the prior bucket file itself.
          auto linked = util::link_index_file(g, f);
          carried = linked && linked->linked && file_size(f) == row.file_len;
        }
        if (carried) {
          rows[b] = row;
          // Moving the names out is fine because each bucket is published once, by one task.
          for (BucketSlot& s : prior_slots[b]) toc.push_back({std::move(s.name), s.body_offset, s.body_len});
          return Unit{};
        }
      }
    }

    // A bucket the drain wrote already, from the same entries.
    if (early_b && early->state[b] == EarlyBuckets::Written) {
      // Only the Written state gets here; a Stale bucket, which received a body after its writing,
      // goes on to be written again.
      rows[b] = early->rows[b];
      toc = std::move(early->toc[b]);
      return Unit{};
    }

    // Write the bucket afresh.
    std::vector<const std::string*> rels;
    rels.reserve(run_end - run_begin);
    for (size_t k = run_begin; k < run_end; ++k) rels.push_back(&assign[k].rel);
    // Runs in several tasks at once over the same `spooled` and `prior`, so reads through them
    // must tolerate concurrent calls. Appended bodies come from the spool into `buf`, while reused
    // ones are handed on from the prior pack.
    auto body = [&](size_t k, std::vector<uint8_t>& buf) -> Result<std::span<const uint8_t>, IoError> {
      const PackEntry& e = entries[assign[run_begin + k].entry];
      if (e.source.kind == BodySource::Appended) return spooled.read(e.source.offset, e.source.len, buf);
      const Slot* s = prior ? prior->lookup(e.path) : nullptr;
      auto found = s ? prior->slot_body(*s) : std::nullopt;
      if (!found) return Err(IoError::other("reused pack entry vanished from prior pack"));
      return *found;
    };
    PELNAR_TRY_ASSIGN(rows[b], write_bucket_file(pdir, b, rels, body, scratch, toc));
    return Unit{};
  };

  // The buckets are written a few at a time in an arena of their own (the
  // link runs beside them in the shared one); the first failure in bucket
  // order is answered.
  std::vector<std::optional<IoError>> failed(b_count);
  {
    // A task takes a spare scratch (a new one only when none is spare, so
    // there are never more than the tasks running at once) and gives it
    // back when done.
    // No more than the machine runs at once: a larger arena gains nothing
    // and makes oneTBB print a warning on a 2-core machine.
    const int publishers = std::max(1, std::min(kPublishThreads, tbb::this_task_arena::max_concurrency()));
    util::Spares<BucketScratch> spares(static_cast<size_t>(publishers));
    tbb::task_arena arena(publishers);
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, b_count, 1), [&](const tbb::blocked_range<uint32_t>& r) {
        BucketScratch mine = spares.take().value_or(BucketScratch{});
        for (uint32_t b = r.begin(); b != r.end(); ++b) {
          // An exception leaving the task would cancel the remaining work and come out of
          // parallel_for; caught here, it becomes the error of its own bucket and the others carry
          // on. Each task writes only its own buckets' elements of `failed`, so these need no
          // lock.
          try {
            auto done = publish_bucket(b, mine);
            if (!done) failed[b] = std::move(done).error();
          } catch (const std::exception& e) {
            failed[b] = IoError::other(
                util::failure_text("pack (bucket publish)", std::string("pack bucket publish failed: ") + e.what()));
          } catch (...) {
            failed[b] = IoError::other(util::failure_text("pack (bucket publish)", "pack bucket publish failed"));
          }
        }
        spares.give(std::move(mine));
      });
    });
  }
  for (auto& f : failed)
    if (f) return Err(std::move(*f));
  std::vector<TocEntry> toc;
  toc.reserve(entries.size());
  // Joined in bucket order, so the entry counts in the rows also divide the table: with counts 2,
  // 0 and 1, the first two lines belong to bucket 0 and the third to bucket 2.
  for (auto& list : toc_of)
    for (TocEntry& e : list) toc.push_back(std::move(e));
  std::vector<std::vector<TocEntry>>().swap(toc_of);

  ::unlink(spool.c_str());
  trace::phase_stamp("pack: buckets written");

  const std::string toc_tmp = join(pdir, "toc.bin.tmp");
  {
    PELNAR_TRY_ASSIGN(BufferedFile out, BufferedFile::create(toc_tmp));
    std::vector<uint8_t> buf;
    buf.insert(buf.end(), kTocMagic, kTocMagic + 4);
    put_u32(buf, kTocVersion);
    put_u32(buf, b_count);
    put_u64(buf, toc.size());
    for (const BucketRow& r : rows) {
      put_u32(buf, r.entries);
      put_u64(buf, r.file_len);
      put_u64(buf, r.digest);
    }
    PELNAR_TRY(out.write_all(buf.data(), buf.size()));
    for (const TocEntry& e : toc) {
      // One buffer is refilled for each entry, so the encoded table is not held in memory whole.
      buf.clear();
      put_u32(buf, static_cast<uint32_t>(e.path.size()));
      buf.insert(buf.end(), e.path.begin(), e.path.end());
      put_u64(buf, e.offset);
      put_u32(buf, e.len);
      PELNAR_TRY(out.write_all(buf.data(), buf.size()));
    }
    PELNAR_TRY(out.finish());
  }
  // Comes after all the bucket files are in place, so that the new table does not name a bucket
  // still to be written. The single-pack files are removed only once it stands.
  if (::rename(toc_tmp.c_str(), join(pdir, kTocFile).c_str()) != 0)
    return Err(IoError::last_os_error_at(join(pdir, kTocFile)));

  ::unlink(join(dir, kPackFile).c_str());
  ::unlink(join(dir, kIdxFile).c_str());

  // Sweep bucket files beyond the count and leftover temporaries.
  if (DIR* d = ::opendir(pdir.c_str())) {
    // Names are gathered first and removed after the directory is closed, so that the listing is
    // not changed while it is being read.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!utf8::valid(name) || name.size() <= 4) continue;
      bool sweep = false;
      if (name.ends_with(".pack")) {
        auto n = parse_u32(name.substr(0, name.size() - 5));
        // With 16 buckets "16.pack" goes and "15.pack" stays; a name that is not a number is left
        // alone.
        sweep = n && *n >= b_count;
      } else if (name.size() > 8 && name.ends_with(".pack.tmp")) {
        sweep = true;
      }
      if (sweep) doomed.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& n : doomed) ::unlink(join(pdir, n).c_str());
  }
  return Unit{};
}

}  // namespace pelnar::ingest::pack
