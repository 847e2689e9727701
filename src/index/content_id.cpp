/*
 * Decides which files make up a generation and reduces their contents to one 128-bit hash in hex.
 * content_id_names chooses the list, and content_id_fold reads the files in parallel, hashing each
 * in fixed-size chunks. The per-file results are then folded serially in list order, so the id
 * does not depend on how threads were scheduled. The list order is therefore part of the id and
 * has to be reproducible.
 */
#include "index/content_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "families/dataflow.h"
#include "families/edgestore.h"
#include "families/evidence.h"
#include "families/graph_cache.h"
#include "families/sigstore.h"
#include "families/names_family.h"
#include "families/usagestore.h"
#include "ingest/pack/format.h"
#include "kg/nodes_toc.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/owned_fd.h"
#include "util/utf8.h"

namespace pelnar::index {

// Expects names relative to the generation directory, with a family's members written as
// directory, slash and file name.
bool is_generation_artifact(std::string_view name) {
  if (name == "dataflow.bin") return true;
  for (std::string_view f : kFixedArtifacts)
    if (name == f) return true;
  return ingest::pack::is_pack_member(name) || kg::is_nodes_member(name) ||
         families::evidence::is_evidence_member(name) ||
         families::edgestore::is_edges_member(name) || families::graphcache::is_graph_member(name) ||
         families::usagestore::is_usage_member(name) ||
         families::sigstore::is_sigs_member(name) || families::dataflow::is_dataflow_member(name) ||
         families::names::is_names_member(name);
}

// The layout is recognised by this one regular file; if stat fails for whatever reason, the
// directory counts as not bucketed.
bool has_bucketed_nodes(const std::string& dir) {
  struct stat st {};
  std::string p = dir + "/nodes/toc.bin";
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The fixed names are listed without looking whether they exist, while family members come from
// the directories themselves. content_id_fold copes with listed names that are absent.
std::vector<std::string> generation_artifact_names(const std::string& dir) {
  const bool bucketed = has_bucketed_nodes(dir);
  std::vector<std::string> out;
  out.emplace_back("dataflow.bin");
  for (std::string_view f : kFixedArtifacts) {
    if (bucketed && (f == "graph.bin" || f == "names.idx")) continue;
    out.emplace_back(f);
  }
  for (std::string_view fam : kFamilyDirs) {
    std::string sub = dir + "/" + std::string(fam);
    DIR* d = ::opendir(sub.c_str());
    // A family directory that does not open contributes no members.
    if (d == nullptr) continue;
    std::vector<std::string> members;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view file = e->d_name;
      if (file == "." || file == ".." || !utf8::valid(file)) continue;
      std::string rel = std::string(fam) + "/" + std::string(file);
      if (is_generation_artifact(rel)) members.push_back(std::move(rel));
    }
    ::closedir(d);
    // readdir promises no order, so without the sort the same files could give a different id on
    // another run or file system.
    std::sort(members.begin(), members.end());
    for (auto& m : members) out.push_back(std::move(m));
  }
  return out;
}

// For a bucketed generation the id is computed from the toc files alone, without reading the
// buckets.
std::vector<std::string> content_id_names(const std::string& dir) {
  if (has_bucketed_nodes(dir)) return {std::begin(kTocArtifacts), std::end(kTocArtifacts)};
  return generation_artifact_names(dir);
}

namespace {

// An empty file differs from an absent one: it is present with length 0 and no chunks, and its
// name and length still enter the fold.
struct Summary {
  bool present = false;
  uint64_t length = 0;
  std::vector<util::Hash128> chunks;
};

// The first error of a parallel computation; later ones are dropped.
class FirstError {
 public:
  void set(IoError e) {
    // A thread that finds the lock taken gives up at once instead of waiting, as another error is
    // being recorded then.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || failed_.load(std::memory_order_relaxed)) return;
    error_ = std::move(e);
    // Stored with release after error_ is written, so a thread that sees failed() return true also
    // sees the complete error.
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Moves the error out, so it is to be called once, after the parallel work has ended.
  IoError take() { return std::move(error_); }

 private:
  std::mutex mu_;
  std::atomic<bool> failed_{false};
  IoError error_;
};

// Reads exactly buf.size() bytes at `offset`.
std::optional<IoError> read_chunk(int fd, uint64_t offset, std::vector<uint8_t>& buf, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, which lets several
    // threads read one file together. It may return fewer bytes than asked, hence the loop; end of
    // file before the buffer is full is an error.
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error_at(path);
    }
    if (n == 0) return IoError::other(path + ": failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

void summarise(const std::string& dir, const std::string& name, Summary& out,
               FirstError& err, tbb::enumerable_thread_specific<std::vector<uint8_t>>& bufs) {
  std::string path = dir + "/" + name;
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file) {
    // Absent; a file of the wrong kind (never one the build wrote) fails.
    if (file.error().kind != IoKind::Os) err.set(std::move(file).error());
    return;
  }
  const util::OwnedFd& fd = file->fd;
  const uint64_t length = file->size();
  // Rounds up, so a file one byte longer than two chunks has three, and an empty file has none.
  const uint64_t chunks = (length + kContentChunkBytes - 1) / kContentChunkBytes;
  out.present = true;
  out.length = length;
  // Sized before the loop starts, so each worker writes only its own slots and needs no lock.
  out.chunks.assign(chunks, util::Hash128{});
  if (chunks == 0) return;
  const uint64_t threads =
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Aims at about two ranges per thread: 100 chunks on 8 threads give (100 + 15) / 16 = 7 chunks
  // as the grain.
  const uint64_t grain = std::max<uint64_t>(1, (chunks + 2 * threads - 1) / (2 * threads));
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, chunks, grain),
      [&](const tbb::blocked_range<uint64_t>& r) {
        std::vector<uint8_t>& buf = bufs.local();
        for (uint64_t i = r.begin(); i != r.end(); ++i) {
          if (err.failed()) return;
          const uint64_t begin = i * kContentChunkBytes;
          // The last chunk ends at the file's length and may be shorter. The chunk size shapes the
          // id: changing it would give larger files with identical bytes another hash.
          const uint64_t end = std::min(begin + kContentChunkBytes, length);
          buf.assign(static_cast<size_t>(end - begin), 0);
          if (auto e = read_chunk(fd.get(), begin, buf, path)) {
            err.set(std::move(*e));
            return;
          }
          out.chunks[i] = util::xxh3_128(buf.data(), buf.size(), 0);
        }
      });
}

}  // namespace

Result<std::string, IoError> content_id_fold(const std::string& dir,
                                             std::vector<std::string> names) {
  std::vector<Summary> summaries(names.size());
  FirstError err;
  tbb::enumerable_thread_specific<std::vector<uint8_t>> bufs;
  tbb::parallel_for(size_t{0}, names.size(), [&](size_t i) {
    if (err.failed()) return;
    summarise(dir, names[i], summaries[i], err, bufs);
  });
  if (err.failed()) return Err(err.take());

  util::Xxh3Stream128 fold(0);
  for (size_t i = 0; i < names.size(); ++i) {
    const Summary& s = summaries[i];
    // An absent file leaves no trace, so the id equals that of a list without its name.
    if (!s.present) continue;
    fold.update(names[i]);
    uint8_t word[16];
    // The length precedes the chunk hashes and fixes how many of them follow. All numbers are
    // stored little-endian, so the id is the same on hosts of either byte order.
    util::store_le<uint64_t>(word, s.length);
    fold.update(word, 8);
    for (const util::Hash128& h : s.chunks) {
      util::store_le<uint64_t>(word, h.lo);
      util::store_le<uint64_t>(word + 8, h.hi);
      fold.update(word, 16);
    }
  }
  return util::hash128_hex(fold.digest());
}

}  // namespace pelnar::index
