// Reading a tree's file as the scan listed it: a file swapped between the
// scan and the read is not read, and the reason names what it is now; its
// digest, read in chunks, follows the same rules. The small files the walk
// consults are read only when regular and within their bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/manifest.h"
#include "ingest/tree_file.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::ingest {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::write_file;

TEST(IngestTreeFile, FilesSwappedAfterTheScanAreNotRead) {
  ScratchDir tree, outside;
  const std::string secret = outside.file("secret.py");
  write_file(secret, "def stolen():\n    pass\n");
  const std::string body = "def mine():\n    pass\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
    std::optional<std::string> why;  // none: read
    std::string read;                // what a read gives
  };
  const Case cases[] = {
      {"link_out.py",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(secret, p);
       },
       "changed while the build ran: now a symbolic link", ""},
      {"fifo.py",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       "changed while the build ran: now a FIFO", ""},
      {"zero.py",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       },
       "changed while the build ran: now a symbolic link", ""},
      {"folder.py",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "changed while the build ran: now a directory", ""},
      {"other.py",
       [](const std::string& p) {
         write_file(p + ".new", "def other():\n    pass\n");
         fs::rename(p + ".new", p);
       },
       "changed while the build ran: replaced by another file", ""},
      {"gone.py", [](const std::string& p) { fs::remove(p); }, "could not be read: No such file or directory", ""},
      // Grown since the scan: only the bytes it had then are read.
      {"grown.py", [&](const std::string& p) { write_file(p, body + "def later():\n    pass\n"); }, std::nullopt,
       body},
      {"same.py", [](const std::string&) {}, std::nullopt, body},
  };
  for (const Case& c : cases) write_file(tree.file(c.name), body);
  auto scanned = Manifest::scan(tree.path(), [](language::SgLang) { return true; });
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  ASSERT_EQ(scanned->files.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileStat* listed = nullptr;
    for (const FileStat& f : scanned->files) {
      if (f.path.ends_with(std::string("/") + c.name)) listed = &f;
    }
    ASSERT_NE(listed, nullptr);
    EXPECT_NE(listed->ino, 0u);
    bool swapped = false;
    set_tree_read_hook([&](const std::string& path) {
      if (path == listed->path && !std::exchange(swapped, true)) c.swap(path);
    });
    std::vector<uint8_t> out{1, 2, 3};
    const std::optional<std::string> why = read_tree_file(*listed, out);
    // The digest meets the file as the read left it.
    TreeFileDigest digest{1, 1};
    const std::optional<std::string> digest_why = digest_tree_file(*listed, digest);
    set_tree_read_hook({});
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.read);
    EXPECT_EQ(digest_why, c.why);
    if (!c.why) {
      EXPECT_EQ(digest.hash, util::xxh3_64(c.read));
      EXPECT_EQ(digest.length, c.read.size());
    }
  }
}

// A digest read over many chunks, the last one short, equals the digest of
// the whole text.
TEST(IngestTreeFile, ADigestReadInChunksEqualsTheWholeTextsDigest) {
  ScratchDir tree;
  std::string text;
  for (int i = 0; text.size() < 200'001; ++i) text += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  write_file(tree.file("long.py"), text);
  auto scanned = Manifest::scan(tree.path(), [](language::SgLang) { return true; });
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned->files.size(), 1u);
  TreeFileDigest digest;
  ASSERT_EQ(digest_tree_file(scanned->files[0], digest), std::nullopt);
  EXPECT_EQ(digest.hash, util::xxh3_64(text));
  EXPECT_EQ(digest.length, text.size());
}

// A file the walk consults is read only when it is a regular file within
// the bound; a link is followed only when asked, and a kernel's file that
// lists no size is read no further than a chunk past the bound.
TEST(IngestTreeFile, ConsultedFilesAreReadWhenRegularAndWithinTheBound) {
  ScratchDir dir;
  constexpr uint64_t kBound = 16;
  write_file(dir.file("exact"), std::string(kBound, 'x'));
  write_file(dir.file("over"), std::string(kBound + 1, 'x'));
  fs::create_symlink(dir.file("exact"), dir.file("link"));
  fs::create_symlink(dir.file("absent"), dir.file("dangling"));
  fs::create_symlink("/proc/self/pagemap", dir.file("pagemap"));
  fs::create_symlink("/dev/zero", dir.file("zero"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  fs::create_directory(dir.file("folder"));
  const std::string read = std::string(kBound, 'x');
  struct Case {
    const char* name;
    ConsultedLinks links;
    std::optional<std::string> text;
    std::optional<std::string> skipped;
  };
  const Case cases[] = {
      {"exact", ConsultedLinks::NotFollowed, read, std::nullopt},
      {"over", ConsultedLinks::NotFollowed, std::nullopt, "larger than 16 bytes"},
      {"absent", ConsultedLinks::Followed, std::nullopt, std::nullopt},
      {"link", ConsultedLinks::NotFollowed, std::nullopt, "a symbolic link, not followed"},
      {"link", ConsultedLinks::Followed, read, std::nullopt},
      {"dangling", ConsultedLinks::Followed, std::nullopt, std::nullopt},
      {"pagemap", ConsultedLinks::NotFollowed, std::nullopt, "a symbolic link, not followed"},
      {"pagemap", ConsultedLinks::Followed, std::nullopt, "larger than 16 bytes"},
      {"zero", ConsultedLinks::Followed, std::nullopt, "not a regular file: a device"},
      {"fifo", ConsultedLinks::Followed, std::nullopt, "not a regular file: a FIFO"},
      {"folder", ConsultedLinks::NotFollowed, std::nullopt, "not a regular file: a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == ConsultedLinks::Followed ? ", followed" : ""));
    const ConsultedFile f = read_consulted_file(AT_FDCWD, dir.file(c.name), c.links, kBound);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.skipped, c.skipped);
  }
}

}  // namespace
}  // namespace pelnar::ingest
