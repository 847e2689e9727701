/*
 * Exercises AtomicFileWriter and write_file_atomic on real files in a ScratchDir, judging them by
 * the target's bytes and by how many directory entries remain. An fsync defined here stands in
 * front of the C library's and notes the directories synced, so a test can look for its own by
 * device and inode. That list is shared by the whole process under a mutex, so the test that reads
 * it clears it first.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_util.h"
#include "util/atomic_file.h"

// Every directory synced through fsync in this process, as (device, inode).
namespace {
std::mutex g_synced_mu;
std::vector<std::pair<dev_t, ino_t>> g_synced_dirs;
}  // namespace

// Records directories passed to fsync, then does the real fsync.
extern "C" int fsync(int fd) {
  // RTLD_NEXT finds the fsync that follows this one in the search order; a plain call to fsync
  // here would recurse.
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  // A descriptor that fstat refuses is not recorded but still reaches the real fsync, which
  // reports the error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard<std::mutex> lock(g_synced_mu);
    g_synced_dirs.emplace_back(st.st_dev, st.st_ino);
  }
  return real(fd);
}

namespace pelnar::util {
namespace {

using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::write_bytes;

using testing_util::bytes_of;

// Counts only the top level, temporaries included, so one entry means the target stands alone.
size_t entries(const ScratchDir& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(AtomicFileTest, InterleavedWritersEachPublishTheirOwnBytes) {
  ScratchDir dir;
  const std::string path = dir.file("graph.bin");
  auto a = AtomicFileWriter::create(path, 4);
  auto b = AtomicFileWriter::create(path, 4);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->temp_path(), b->temp_path());
  EXPECT_TRUE(a->temp_path().ends_with(".tmp"));
  EXPECT_TRUE(b->temp_path().ends_with(".tmp"));

  ASSERT_TRUE(a->write(bytes_of("first half ")).ok());
  ASSERT_TRUE(b->write(bytes_of("other")).ok());
  ASSERT_TRUE(b->commit().ok());
  EXPECT_EQ(read_bytes(path), bytes_of("other"));
  // The other writer has already published, yet this one's earlier bytes must survive in its own
  // temporary; the later commit then replaces the whole target.
  ASSERT_TRUE(a->write(bytes_of("second half")).ok());
  ASSERT_TRUE(a->commit().ok());
  EXPECT_EQ(read_bytes(path), bytes_of("first half second half"));
  EXPECT_EQ(entries(dir), 1u);  // no temporary left behind
}

TEST(AtomicFileTest, DroppedWriterLeavesTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.file("CURRENT");
  write_bytes(path, bytes_of("gen/old\n"));
  {
    auto w = AtomicFileWriter::create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(bytes_of("gen/new\n")).ok());
  }
  EXPECT_EQ(read_bytes(path), bytes_of("gen/old\n"));
  EXPECT_EQ(entries(dir), 1u);
}

TEST(AtomicFileTest, StaleTemporaryDoesNotBlockAWriter) {
  ScratchDir dir;
  const std::string path = dir.file("names.idx");
  // Occupy the next few temporary names as a crashed writer would have.
  const std::string probe = unique_temp_name(path);
  // Starting the search at size - 5 skips the dot of ".tmp": for a name ending in ".7.tmp" it
  // finds the dot before 7, and the stem keeps that dot.
  const std::string stem = probe.substr(0, probe.rfind('.', probe.size() - 5) + 1);
  // stoull stops at the dot after the digits, so a probe numbered 7 makes the loop occupy 8, 9 and
  // 10.
  const uint64_t next = std::stoull(probe.substr(stem.size())) + 1;
  for (uint64_t k = next; k < next + 3; ++k) {
    write_bytes(stem + std::to_string(k) + ".tmp", bytes_of("stale"));
  }
  ASSERT_TRUE(write_file_atomic(path, bytes_of("fresh")).ok());
  EXPECT_EQ(read_bytes(path), bytes_of("fresh"));
}

TEST(AtomicFileTest, FailedRenameRemovesTheTemporary) {
  ScratchDir dir;
  const std::string path = dir.file("taken");
  std::filesystem::create_directory(path);
  std::filesystem::create_directory(dir.file("taken/x"));  // a non-empty directory
  auto r = write_file_atomic(path, bytes_of("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::Os);
  // The one entry is the directory "taken" itself.
  EXPECT_EQ(entries(dir), 1u);
}

TEST(AtomicFileTest, CommitSyncsTheDirectoryAfterTheRename) {
  ScratchDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  {
    // The inner scope must release the lock before the write, because fsync takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_synced_mu);
    g_synced_dirs.clear();
  }
  ASSERT_TRUE(write_file_atomic(dir.file("graph.bin"), bytes_of("data")).ok());
  std::lock_guard<std::mutex> lock(g_synced_mu);
  EXPECT_NE(std::find(g_synced_dirs.begin(), g_synced_dirs.end(), std::make_pair(st.st_dev, st.st_ino)),
            g_synced_dirs.end());
}

// A write that fails part-way (here: the file size limit) must not leave a
// writer whose commit publishes the torn bytes.
TEST(AtomicFileTest, FailedWriteIsNeverPublished) {
  ScratchDir dir;
  const std::string path = dir.file("names.idx");
  auto w = AtomicFileWriter::create(path, 4);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write(bytes_of("ab")).ok());  // buffered

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Two buffered bytes plus six more make eight, past this limit of three. Only the soft limit
  // drops, so it can be raised again without privileges.
  small.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is asserted only after the limit and handler are restored, since a failing ASSERT
  // returns at once.
  auto r = w->write(bytes_of("cdefgh"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(w->commit().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(entries(dir), 0u);
}

}  // namespace
}  // namespace pelnar::util
