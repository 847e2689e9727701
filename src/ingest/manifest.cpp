/*
 * Collects the source files of a tree with their sizes and times, and converts that list to and
 * from a small binary file. During a scan each visitor gathers its findings in vectors of its own
 * and merges them under a lock when it is destroyed; the scan then sorts everything, because the
 * order of arrival depends on the threads. The file form is a fixed header followed by
 * variable-length entries, and it is walked in three ways: leniently by decode_manifest, strictly
 * by is_manifest_file, and for its length alone by manifest_length. A change to the layout has to
 * reach all three as well as encode.
 */
#include "ingest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <tbb/parallel_sort.h>

#include "ingest/walker.h"
#include "util/bytes.h"
#include "util/out_of_memory.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/owned_fd.h"
#include "util/utf8_lossy.h"

namespace pelnar::ingest {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'M', 'A', 'N'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 24;
// An entry with an empty path: the 4-byte path length, then size and modification time at 8 bytes
// each.
constexpr size_t kMinEntry = 4 + 16;

// What the visitors of one scan share. files_mu guards the five lists and error_mu the error, so
// recording an error does not wait for a long merge; `filter` is set before the walk starts and is
// only read after that.
struct ScanShared {
  std::mutex files_mu;
  std::vector<FileStat> files;
  std::vector<std::string> left_out;
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::pair<std::string, std::string>> unreadable_dirs;
  std::vector<std::pair<std::string, std::string>> ignore_files_skipped;
  std::mutex error_mu;
  std::optional<IoError> error;
  std::atomic<bool> lost{false};  // a visitor's files could not join for want of memory
  const LangFilter* filter = nullptr;

  void store_error(IoError e) {
    std::lock_guard lk(error_mu);
    // The first error stored wins; with several threads, which one that is depends on timing.
    if (!error) error = std::move(e);
  }
};

class ScanVisitor final : public WalkVisitor {
 public:
  explicit ScanVisitor(ScanShared& shared) : shared_(shared) {}
  // The visitor's files join the scan's as it ends; should there be no
  // memory to hold them, the scan fails saying so.
  ~ScanVisitor() override {
    // An exception that left a destructor would end the process, so a failed merge is only noted
    // here and turned into an error by Manifest::scan.
    try {
      merge();
    } catch (...) {
      shared_.lost = true;
    }
  }

  void merge() {
    if (mine_.empty() && left_out_.empty() && unreadable_.empty() && unreadable_dirs_.empty() &&
        ignore_files_skipped_.empty())
      return;
    // Taken once per visitor rather than once per file, which is why findings are kept in the
    // visitor until it ends.
    std::lock_guard lk(shared_.files_mu);
    shared_.ignore_files_skipped.insert(shared_.ignore_files_skipped.end(),
                                        std::make_move_iterator(ignore_files_skipped_.begin()),
                                        std::make_move_iterator(ignore_files_skipped_.end()));
    shared_.unreadable_dirs.insert(shared_.unreadable_dirs.end(), std::make_move_iterator(unreadable_dirs_.begin()),
                                   std::make_move_iterator(unreadable_dirs_.end()));
    shared_.left_out.insert(shared_.left_out.end(), std::make_move_iterator(left_out_.begin()),
                            std::make_move_iterator(left_out_.end()));
    shared_.unreadable.insert(shared_.unreadable.end(), std::make_move_iterator(unreadable_.begin()),
                              std::make_move_iterator(unreadable_.end()));
    // The first visitor to arrive hands over its whole vector without moving the elements one by
    // one.
    if (shared_.files.empty()) {
      shared_.files = std::move(mine_);
    } else {
      shared_.files.insert(shared_.files.end(), std::make_move_iterator(mine_.begin()),
                           std::make_move_iterator(mine_.end()));
    }
    mine_.clear();
  }

  // The tests run from cheap to costly: type, language and filter come first, so metadata is
  // fetched only for files that could enter the manifest.
  WalkState visit(const DirEntry& entry) override {
    if (entry.type != EntryType::File) return WalkState::Continue;
    // The language is judged on the repaired path, so a file with an invalid name is reported only
    // if it would have been a source file.
    std::string path = utf8::to_valid(entry.path);
    auto lang = language::SgLang::from_path(path);
    if (!lang) return WalkState::Continue;
    if (!(*shared_.filter)(*lang)) return WalkState::Continue;
    // A difference means that bytes had to be replaced. The raw path is reported, since the
    // repaired one names no such file on disk.
    if (path != entry.path) {
      left_out_.push_back(entry.path);
      return WalkState::Continue;
    }
    auto st = entry.metadata();
    if (!st) {
      // Deleted since the listing (an editor's temporary file, a checkout
      // under way) or refused: the file is left out, and the walk goes on.
      unreadable_.emplace_back(std::move(path), read_failure_reason(st.error().os_code));
      return WalkState::Continue;
    }
    if (!S_ISREG(st->st_mode)) return WalkState::Continue;  // no longer a file
    auto mtime = mtime_ns_of(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    // An impossible timestamp stops the whole walk, unlike unreadable metadata, which costs only
    // the one file.
    if (!mtime) return error(std::move(mtime).error());
    mine_.push_back(FileStat{std::move(path), static_cast<uint64_t>(st->st_size), *mtime,
                             static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)});
    return WalkState::Continue;
  }

  WalkState error(IoError err) override {
    shared_.store_error(std::move(err));
    return WalkState::Quit;
  }

  WalkState left_out(const std::string& path, std::string why) override {
    unreadable_dirs_.emplace_back(path, std::move(why));
    return WalkState::Continue;
  }

  WalkState ignore_file_skipped(const std::string& path, std::string why) override {
    ignore_files_skipped_.emplace_back(path, std::move(why));
    return WalkState::Continue;
  }

 private:
  ScanShared& shared_;
  std::vector<FileStat> mine_;
  std::vector<std::string> left_out_;
  std::vector<std::pair<std::string, std::string>> unreadable_;
  std::vector<std::pair<std::string, std::string>> unreadable_dirs_;
  std::vector<std::pair<std::string, std::string>> ignore_files_skipped_;
};

}  // namespace

Result<uint64_t, IoError> mtime_ns_of(int64_t seconds, int64_t nanoseconds) {
  // Checked before the sign of the seconds, so a malformed record is an error even when it lies
  // before the epoch.
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return Err(IoError::other("invalid timestamp"));
  if (seconds < 0) return uint64_t{0};
  return static_cast<uint64_t>(seconds) * 1'000'000'000ull + static_cast<uint64_t>(nanoseconds);
}

Result<Manifest, IoError> Manifest::scan(const std::string& root, const LangFilter& filter,
                                         size_t threads) {
  ScanShared shared;
  shared.filter = &filter;
  // The visitors hold a reference to `shared` and merge in their destructors, so its lists are
  // complete only once all visitors are gone; nothing below may move up before the walk.
  walk_parallel(
      root, threads == 0 ? walker_thread_count() : threads,
      [&] { return std::make_unique<ScanVisitor>(shared); },
      [&](IoError e) { shared.store_error(std::move(e)); });
  // Errors are answered before any list is used: after one of them the walk may have stopped early
  // and the lists may be partial.
  if (shared.error) return Err(std::move(*shared.error));
  if (shared.lost) return Err(IoError::other(util::out_of_memory_text("scan (directory walk)")));
  tbb::parallel_sort(shared.files.begin(), shared.files.end(),
                     [](const FileStat& a, const FileStat& b) { return a.path < b.path; });
  Manifest m;
  m.files = std::move(shared.files);
  std::sort(shared.left_out.begin(), shared.left_out.end());
  m.left_out = std::move(shared.left_out);
  std::sort(shared.unreadable.begin(), shared.unreadable.end());
  m.unreadable = std::move(shared.unreadable);
  std::sort(shared.unreadable_dirs.begin(), shared.unreadable_dirs.end());
  m.unreadable_dirs = std::move(shared.unreadable_dirs);
  std::sort(shared.ignore_files_skipped.begin(), shared.ignore_files_skipped.end());
  m.ignore_files_skipped = std::move(shared.ignore_files_skipped);
  return m;
}

std::string read_failure_reason(int errno_value) { return "could not be read: " + os_error_text(errno_value); }

// Layout, little-endian: magic 4, version 4, stamp 8, entry count 8, then for each file the path
// length 4, the path, size 8 and modification time 8. A path of 3 bytes thus makes an entry of 23.
// The size is summed first, so the buffer is allocated once and filled through a bare pointer;
// both loops must agree on it.
std::vector<uint8_t> Manifest::encode() const {
  size_t total = kHeader;
  for (const auto& f : files) total += kMinEntry + f.path.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  util::store_le<uint32_t>(p + 4, kVersion);
  util::store_le<uint64_t>(p + 8, stamp);
  util::store_le<uint64_t>(p + 16, files.size());
  p += kHeader;
  for (const auto& f : files) {
    // The narrowing relies on save having refused longer paths; a direct caller of encode has no
    // such check.
    util::store_le<uint32_t>(p, static_cast<uint32_t>(f.path.size()));
    std::memcpy(p + 4, f.path.data(), f.path.size());
    p += 4 + f.path.size();
    util::store_le<uint64_t>(p, f.size);
    util::store_le<uint64_t>(p + 8, f.mtime_ns);
    p += 16;
  }
  return out;
}

Result<Unit, IoError> Manifest::save(const std::string& path) const {
  for (const auto& f : files) {
    if (f.path.size() > UINT32_MAX) return Err(IoError::invalid_data("manifest path longer than 4 GiB"));
  }
  const std::vector<uint8_t> bytes = encode();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before the close, which may change errno.
      IoError e = IoError::last_os_error_at(path);
      ::close(fd);
      return Err(std::move(e));
    }
    if (n == 0) {
      ::close(fd);
      return Err(IoError::other(path + ": failed to write whole buffer"));
    }
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Err(IoError::last_os_error_at(path));
  return Unit{};
}

Manifest decode_manifest(const uint8_t* data, size_t len) {
  Manifest m;
  if (len < kHeader || std::memcmp(data, kMagic, 4) != 0 || util::load_le<uint32_t>(data + 4) != kVersion)
    return m;
  m.stamp = util::load_le<uint64_t>(data + 8);
  const uint64_t count = util::load_le<uint64_t>(data + 16);
  // The count never sizes a reservation beyond what the bytes can hold.
  m.files.reserve(static_cast<size_t>(std::min<uint64_t>(count, (len - kHeader) / kMinEntry)));
  size_t p = kHeader;
  for (uint64_t i = 0; i < count; ++i) {
    if (len - p < 4) break;
    const uint32_t l = util::load_le<uint32_t>(data + p);
    // The test above makes the subtraction of 4 safe from wrapping, and the length is widened to
    // 64 bits so that adding 16 cannot wrap either.
    if (len - p - 4 < uint64_t{l} + 16) break;
    FileStat f;
    f.path = utf8::to_valid(std::string_view(reinterpret_cast<const char*>(data + p + 4), l));
    f.size = util::load_le<uint64_t>(data + p + 4 + l);
    f.mtime_ns = util::load_le<uint64_t>(data + p + 4 + l + 8);
    m.files.push_back(std::move(f));
    p += 4 + size_t{l} + 16;
  }
  return m;
}

// Checks the file in one pass without holding all of it: `buf` keeps just the bytes not yet
// checked, at most an unfinished entry and the block last read.
bool is_manifest_file(const std::string& path) {
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file || file->size() < kHeader) return false;
  const util::OwnedFd& fd = file->fd;
  const uint64_t size = file->size();
  // Read in blocks, each entry checked as it completes; a file that grows
  // while it is read is no manifest either.
  std::vector<uint8_t> buf;
  uint64_t consumed = 0;  // bytes of the file checked so far
  uint64_t total = 0;     // bytes of the file read so far
  uint64_t count = 0, seen = 0;
  bool header = false;
  uint8_t block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > size) return false;
    buf.insert(buf.end(), block, block + n);
    size_t p = 0;
    if (!header) {
      // A read may return less than the header, so more is fetched before anything is judged.
      if (buf.size() < kHeader) continue;
      if (std::memcmp(buf.data(), kMagic, 4) != 0 || util::load_le<uint32_t>(buf.data() + 4) != kVersion)
        return false;
      count = util::load_le<uint64_t>(buf.data() + 16);
      // Each entry needs at least kMinEntry bytes, so a larger count cannot be true: a 64-byte
      // file has room for (64 - 24) / 20 = 2 entries.
      if (count > (size - kHeader) / kMinEntry) return false;
      header = true;
      p = kHeader;
    }
    while (seen < count && buf.size() - p >= 4) {
      const uint32_t l = util::load_le<uint32_t>(buf.data() + p);
      // Measured against what is left of the file, not of the buffer, so an absurd length is
      // refused at once instead of being read towards. The 20 is kMinEntry.
      if (l == 0 || uint64_t{l} + 20 > size - consumed - p) return false;
      // The entry fits the file but has not arrived in full; it stays in `buf` for the next block.
      if (buf.size() - p < size_t{l} + 20) break;
      const std::string_view path(reinterpret_cast<const char*>(buf.data() + p + 4), l);
      if (path.find('\0') != std::string_view::npos) return false;
      p += 20 + size_t{l};
      ++seen;
    }
    consumed += p;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(p));
    if (seen == count && !buf.empty()) return false;  // trailing bytes
  }
  // The size comparison also catches a file that shrank after it was opened.
  return header && seen == count && buf.empty() && total == size;
}

// The function returned carries its position from call to call, so one instance serves one file,
// and each call must pass that file's bytes from the start, no fewer than before.
util::MeasureLength manifest_length() {
  // Walks the entries as far as the bytes go, remembering where it got.
  struct Walk {
    uint64_t count = 0, seen = 0, pos = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    // Position 0 stands for a header not yet checked; afterwards the position is at least kHeader.
    if (w.pos == 0) {
      if (b.size() < kHeader) return util::RecordedLength::more(kHeader);
      if (std::memcmp(b.data(), kMagic, 4) != 0 || util::load_le<uint32_t>(b.data() + 4) != kVersion)
        return util::RecordedLength::unreadable();
      w.count = util::load_le<uint64_t>(b.data() + 16);
      w.pos = kHeader;
    }
    while (w.seen < w.count) {
      // Asks for a whole minimal entry instead of the 4 length bytes, as no entry is shorter.
      if (b.size() - w.pos < 4) return util::RecordedLength::more(w.pos + kMinEntry);
      const uint64_t next = w.pos + kMinEntry + util::load_le<uint32_t>(b.data() + w.pos);
      // The position stays at the start of the entry, so the next call takes up the same one with
      // more bytes.
      if (next > b.size()) return util::RecordedLength::more(next);
      w.pos = next;
      ++w.seen;
    }
    return util::RecordedLength::known(w.pos);
  };
}

std::optional<PriorManifest> read_manifest(const std::string& path) {
  // No further than its entries: a manifest grown past them is damage, and
  // the build goes on without it. One cut short reads as the entries that
  // fit (the build's reuse check takes it for damage all the same).
  struct stat st {};
  auto read = util::read_recorded(path, util::kIndexFileMaxBytes, manifest_length(), &st, util::CutFile::HandBack);
  if (!read) return std::nullopt;
  const std::vector<uint8_t>& bytes = read.value();
  PriorManifest out;
  out.manifest = decode_manifest(bytes.data(), bytes.size());
  auto t = mtime_ns_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // A time that cannot be expressed becomes 0, the value for unknown.
  out.file_mtime_ns = t ? *t : 0;
  return out;
}

}  // namespace pelnar::ingest
