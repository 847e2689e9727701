/*
 * Drains product messages from a channel into one spool file, then builds the generation's pack
 * from the spool and the prior pack. PackWriter::finish consumes the writer: it moves what
 * publication needs into a FinishState, which then runs one of the two publishing methods. Each
 * body is tracked as an Appended offset in the spool or as a Reused path to look up in the prior
 * pack, so bodies are not held in memory while draining. Producers reuse their encoding buffers
 * through the pool. Files are written under a temporary name and renamed, so no half-written pack
 * or index stands under its final name.
 */
#include "ingest/pack/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ingest/pack/file_writer.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"

namespace pelnar::ingest::pack {
namespace {

std::string join(const std::string& a, std::string_view b) {
  std::string p = a;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(b);
  return p;
}

// rename replaces an existing `to` in one step; the error names the destination, not the temporary
// file.
Result<Unit, IoError> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::last_os_error_at(to));
  return Unit{};
}

// The version is written low byte first whatever the machine's byte order: 258 becomes 02 01 00
// 00. The magic must be an array of exactly four chars, so a four-letter string literal, which
// carries a terminator, does not compile.
template <class W>
Result<Unit, IoError> write_header(W& w, const char (&magic)[4], uint32_t version) {
  uint8_t h[8];
  std::memcpy(h, magic, 4);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(version >> (8 * i));
  return w.write_all(h, 8);
}

}  // namespace

void PackBufPool::give(Buffer buf) {
  // Capacity counts here, not size: a buffer that once grew to 9 MiB is freed even if its last
  // product was tiny, as clear() would keep all of that memory waiting.
  if (buf.capacity() > kMaxKeptBuffer) return;  // freed
  buf.clear();
  spares_.give(std::move(buf));  // freed when the spares kept are all waiting
}

std::optional<Buffer> PackBufPool::take() { return spares_.take(); }

Buffer PackBufPool::take_or_new() {
  if (auto b = take()) return std::move(*b);
  return Buffer();
}

PackWriter PackWriter::create(std::string dir, std::shared_ptr<const PackReader> prior,
                              std::optional<std::string> root, PackFormat format, size_t capacity) {
  PackWriter w;
  auto [tx, rx] = util::channel<PackMsg>(capacity, util::Wakes{.receiver_at = kDrainBatch});
  w.tx_ = std::move(tx);
  w.rx_ = std::move(rx);
  w.pool_.spares_ = util::Spares<Buffer>(kBufferReturnCapacity);
  w.dir_ = std::move(dir);
  w.root_ = std::move(root);
  w.prior_ = std::move(prior);
  w.format_ = format;
  return w;
}

Result<Unit, IoError> PackWriter::finish(const std::vector<std::string>& paths) && {
  // The writer's own sender must go first, or recv() below would wait forever after the last
  // producer has finished.
  tx_.reset();
  FinishState state{std::move(pool_), std::move(rx_), std::move(dir_), std::move(prior_), std::nullopt};
  const std::string spool = join(state.dir, kSpoolFile);
  std::vector<PackEntry> entries;
  {
    PELNAR_TRY_ASSIGN(BufferedFile out, BufferedFile::create(spool));
    PELNAR_TRY(write_header(out, kPackMagic, kPackVersion));
    uint64_t offset = kPackHeader;
    // Appended paths and their entries: a path sent twice keeps its last body.
    std::unordered_map<std::string, size_t> appended;
    // Only without a prior pack are the listed paths expected to all come through the spool, which
    // is what lets a bucket be known complete before the stream ends.
    if (format_.bucketed() && !state.prior && root_) state.early.emplace(state.dir, *root_, paths);
    while (auto msg = state.rx.recv()) {
      const size_t l = msg->path.size();
      const size_t n = msg->bytes.size();
      // Both lengths are stored in 32 bits, so this is checked before any byte of the record is
      // written.
      if (l > UINT32_MAX || n > UINT32_MAX)
        return Err(IoError::invalid_data("pack entry larger than 4 GiB: " + msg->path));
      uint8_t len[4];
      for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(l >> (8 * i));
      PELNAR_TRY(out.write_all(len, 4));
      PELNAR_TRY(out.write_all(msg->path.data(), l));
      for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
      PELNAR_TRY(out.write_all(len, 4));
      PELNAR_TRY(out.write_all(msg->bytes.data(), n));
      // The bytes are in `out` by now, so the buffer can go back; `n` was taken earlier because
      // the message's buffer is gone after this.
      state.pool.give(std::move(msg->bytes));
      // A record is path length (4), path, body length (4), body. At offset 100, a 5-byte path and
      // a 20-byte body put the body at 113 and the next record at 133.
      const BodySource src{BodySource::Appended, offset + 8 + l, static_cast<uint32_t>(n)};
      auto [it, fresh] = appended.try_emplace(msg->path, entries.size());
      // A repeated path keeps its entry and place but points at the newer body; the older record
      // stays in the spool unreferenced.
      if (fresh) entries.push_back({std::move(msg->path), src});
      else entries[it->second].source = src;
      offset += 8 + l + n;
      if (state.early) PELNAR_TRY(state.early->appended(entries, it->second, fresh, out, spool));
    }
    PELNAR_TRY(out.close());
    trace::phase_stamp("pack: spool closed " + std::to_string(offset) + " bytes");
    if (state.prior) {
      // The prior pack is looked up side by side; the entries keep the
      // order of `paths`.
      std::vector<uint8_t> reused(paths.size(), 0);
      // Tasks only read `appended` and the prior pack, and each writes its own bytes of `reused`.
      // A vector<bool> would not do, since neighbouring flags share a word.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 512), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
          reused[i] = !appended.count(paths[i]) && state.prior->lookup(paths[i]) != nullptr;
      });
      for (size_t i = 0; i < paths.size(); ++i)
        if (reused[i]) entries.push_back({paths[i], {BodySource::Reused, 0, 0}});
    }
  }
  if (format_.bucketed()) {
    if (!root_) return Err(IoError::other("bucketed pack publish requires the canonical tree root"));
    return std::move(state).publish_bucketed(std::move(entries), spool, *root_);
  }
  return std::move(state).publish_flat(std::move(entries), spool);
}

Result<Unit, IoError> FinishState::publish_flat(std::vector<PackEntry> entries, const std::string& spool) && {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PackEntry& a, const PackEntry& b) { return a.path < b.path; });
  PELNAR_TRY_ASSIGN(SpoolReader spooled, SpoolReader::open(spool));
  struct IdxEntry {
    const std::string* path;
    // Points into `entries`, which must not be reordered or resized once the index is being
    // filled.
    uint64_t offset;
    uint32_t len;
  };
  std::vector<IdxEntry> index;
  index.reserve(entries.size());
  const std::string pack_tmp = join(dir, "products.pack.tmp");
  {
    PELNAR_TRY_ASSIGN(BufferedFile out, BufferedFile::create(pack_tmp));
    PELNAR_TRY(write_header(out, kPackMagic, kPackVersion));
    uint64_t offset = kPackHeader;
    for (const PackEntry& e : entries) {
      std::span<const uint8_t> body;
      // An Appended body is read at its spool offset; a Reused one is looked up again by path,
      // since its entry carries offset 0 and length 0.
      if (e.source.kind == BodySource::Appended) {
        PELNAR_TRY_ASSIGN(body, spooled.read(e.source.offset, e.source.len));
      } else {
        const Slot* s = prior ? prior->lookup(e.path) : nullptr;
        auto b = s ? prior->slot_body(*s) : std::nullopt;
        if (!b) return Err(IoError::other("reused pack entry vanished from prior pack"));
        body = *b;
      }
      const size_t l = e.path.size();
      if (l > UINT32_MAX) return Err(IoError::invalid_data("pack entry path longer than 4 GiB"));
      uint8_t len[4];
      for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(l >> (8 * i));
      PELNAR_TRY(out.write_all(len, 4));
      PELNAR_TRY(out.write_all(e.path.data(), l));
      const uint32_t n = static_cast<uint32_t>(body.size());
      for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
      PELNAR_TRY(out.write_all(len, 4));
      PELNAR_TRY(out.write_all(body.data(), n));
      // Offsets are counted afresh for the new pack, with the same record layout as the spool;
      // spool offsets mean nothing here.
      index.push_back({&e.path, offset + 8 + l, n});
      offset += 8 + l + n;
    }
    PELNAR_TRY(out.finish());
  }
  const std::string pack_path = join(dir, kPackFile);
  PELNAR_TRY(rename_file(pack_tmp, pack_path));
  ::unlink(spool.c_str());
  struct stat st;
  // The index starts with the size of the finished pack, so it is taken only after the pack is
  // complete and in place.
  if (::stat(pack_path.c_str(), &st) != 0) return Err(IoError::last_os_error_at(pack_path));
  const std::string idx_tmp = join(dir, "products.idx.tmp");
  {
    PELNAR_TRY_ASSIGN(BufferedFile out, BufferedFile::create(idx_tmp));
    PELNAR_TRY(write_header(out, kIdxMagic, kIdxVersion));
    std::vector<uint8_t> buf;
    put_u64(buf, static_cast<uint64_t>(st.st_size));
    put_u64(buf, index.size());
    PELNAR_TRY(out.write_all(buf.data(), buf.size()));
    for (const IdxEntry& e : index) {
      buf.clear();
      put_u32(buf, static_cast<uint32_t>(e.path->size()));
      buf.insert(buf.end(), e.path->begin(), e.path->end());
      put_u64(buf, e.offset);
      put_u32(buf, e.len);
      PELNAR_TRY(out.write_all(buf.data(), buf.size()));
    }
    PELNAR_TRY(out.finish());
  }
  PELNAR_TRY(rename_file(idx_tmp, join(dir, kIdxFile)));
  // The reader tries the bucketed layout before the flat one, so a products/ directory left from
  // an earlier publication would be read instead of this pack. It goes last, once both flat files
  // are in place.
  const std::string pdir = join(dir, kBucketDir);
  if (::stat(pdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(pdir, ec);
  }
  return Unit{};
}

}  // namespace pelnar::ingest::pack
