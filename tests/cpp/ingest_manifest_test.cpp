// Manifest scan, manifest.bin and its lenient reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/manifest.h"
#include "ingest/walker.h"
#include "test_util.h"
#include "util/bytes.h"

namespace ingest = pelnar::ingest;
namespace fs = std::filesystem;
using pelnar::language::SgLang;
using pelnar::language::SupportLang;
using pelnar::testing_util::read_bytes;
using pelnar::testing_util::ScratchDir;
using pelnar::testing_util::write_bytes;
using pelnar::testing_util::write_text;

namespace {

// Accepts whatever language it is asked about, so when a scan with it still drops
// notes.unknown-ext, .hidden.rs and a symlink, the walk itself left them out and not the filter.
const ingest::LangFilter kAll = [](SgLang) { return true; };

// Cuts the root and the one slash after it: with root "/t", "/t/a.rs" becomes "a.rs". The root
// must therefore have no trailing slash, and each path must lie below it.
std::vector<std::string> paths(const ingest::Manifest& m, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(f.path.substr(root.size() + 1));
  return out;
}

TEST(IngestManifest, ScanSortsByBytesAndFilters) {
  ScratchDir tree;
  const std::string r = tree.path();
  fs::create_directories(r + "/a");
  write_text(r + "/a/b.rs", "fn x() {}");
  write_text(r + "/a0.rs", "");
  write_text(r + "/a.rs", "");
  write_text(r + "/m.py", "");
  write_text(r + "/notes.unknown-ext", "");
  write_text(r + "/.hidden.rs", "");
  // The target is a plain .rs file that is itself listed, so link.rs missing from the result can
  // only come from its being a link.
  fs::create_symlink(r + "/a.rs", r + "/link.rs");
  // Scans with three threads. The expected list is exact, so the order must not depend on which
  // thread finishes first.
  auto m = ingest::Manifest::scan(r, kAll, 3);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // "a/b.rs" sorts before "a0.rs" ("/" is 0x2F, "0" is 0x30).
  EXPECT_EQ(paths(*m, r), (std::vector<std::string>{"a.rs", "a/b.rs", "a0.rs", "m.py"}));
  // A scan leaves the stamp at zero; whoever saves the manifest fills it in.
  EXPECT_EQ(m->stamp, 0u);
  EXPECT_EQ(m->files[1].size, 9u);
  EXPECT_EQ(m->files[1].path, r + "/a/b.rs");

  auto only_py = ingest::Manifest::scan(r, [](SgLang l) { return l == SgLang(SupportLang::Python); });
  ASSERT_TRUE(only_py.ok());
  EXPECT_EQ(paths(*only_py, r), (std::vector<std::string>{"m.py"}));
}

// Paths that are not valid UTF-8 (a name, or a directory above it) could
// not be read back from the index: they are left out and listed.
TEST(IngestManifest, TimesAndInvalidNames) {
  ScratchDir tree;
  const std::string r = tree.path();
  const std::string bad = r + "/bad\xff\xfe.rs";
  write_text(bad, "");
  // 0xE9 opens a three-byte UTF-8 sequence that the following "/" breaks off. The name inner.rs is
  // valid by itself, so this covers a path spoiled by its parent alone.
  std::filesystem::create_directories(r + "/d\xe9");
  write_text(r + "/d\xe9/inner.rs", "");
  write_text(r + "/new.rs", "");
  write_text(r + "/old.rs", "");
  // The two elements are access and modification time, as seconds and nanoseconds. They are set
  // after the files are written, because a write would move the modification time again.
  struct timespec times[2] = {{-86400, 5}, {-86400, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/old.rs").c_str(), times, 0), 0);
  struct timespec t2[2] = {{1700000000, 123}, {1700000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/new.rs").c_str(), t2, 0), 0);
  auto m = ingest::Manifest::scan(r, kAll);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, r + "/new.rs");
  EXPECT_EQ(m->files[0].mtime_ns, 1700000000ull * 1000000000ull + 123);
  // A time one day before 1970 reads as 0 instead of wrapping to a huge unsigned number, and the
  // file stays in the manifest.
  EXPECT_EQ(m->files[1].mtime_ns, 0u);  // before the epoch
  EXPECT_EQ(m->left_out, (std::vector<std::string>{bad, r + "/d\xe9/inner.rs"}));

  // Nanoseconds run from 0 to 999999999, so this is the first value out of range.
  EXPECT_EQ(ingest::mtime_ns_of(1, 1000000000).error().message(), "invalid timestamp");
}

// A root that cannot be opened fails the whole scan, unlike an entry that vanishes below it, which
// costs just that entry.
TEST(IngestManifest, ScanOfAMissingRootFails) {
  ScratchDir tree;
  auto m = ingest::Manifest::scan(tree.file("nope"), kAll);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("No such file"), std::string::npos);
}

// Removes the listed entries whose path ends in one of `names` before the
// walk looks at them, as another process deleting them meanwhile would.
class ScanRemovalHook {
 public:
  // The hook is shared by the whole process and stays set for the lifetime of this object, so the
  // object must outlive the scan it is meant to disturb.
  explicit ScanRemovalHook(std::vector<std::string> names) {
    ingest::set_listed_entry_hook([names = std::move(names)](const std::string& path) {
      // The added slash makes the match cover a whole name: "gone.rs" does not hit "begone.rs".
      // remove_all takes files and directories alike, and a path that is already gone is no error.
      for (const auto& n : names)
        if (path.ends_with("/" + n)) fs::remove_all(path);
    });
  }
  // Clears the hook even when a failed ASSERT leaves the test early, so later scans run
  // undisturbed.
  ~ScanRemovalHook() { ingest::set_listed_entry_hook({}); }
};

// A file deleted between the listing of its directory and the reading of
// its metadata is left out with the reason; a directory removed before it
// is opened has nothing left to walk. The scan goes on either way.
TEST(IngestManifest, EntriesGoneDuringTheScanAreLeftOut) {
  ScratchDir tree;
  const std::string r = tree.path();
  for (const char* f : {"keep.rs", "gone.rs", "sub/inner.rs", "dir/deep.rs", "dir/more/x.rs"}) {
    fs::create_directories(fs::path(r + "/" + f).parent_path());
    write_text(r + "/" + f, "fn f() {}");
  }
  for (size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // The hook really deletes files, so each thread count gets its own copy of the tree.
    ScratchDir copy;
    fs::copy(r, copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ScanRemovalHook hook({"gone.rs", "dir"});
    auto m = ingest::Manifest::scan(copy.path(), kAll, threads);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(paths(*m, copy.path()), (std::vector<std::string>{"keep.rs", "sub/inner.rs"}));
    // The removed directory leaves no entry here, and neither do the two files below it; the
    // deleted file alone is reported.
    ASSERT_EQ(m->unreadable.size(), 1u);
    EXPECT_EQ(m->unreadable[0].first, copy.file("gone.rs"));
    EXPECT_EQ(m->unreadable[0].second, "could not be read: No such file or directory");
    EXPECT_TRUE(m->left_out.empty());
  }
}

TEST(IngestManifest, GoldenBytes) {
  ScratchDir dir;
  ingest::Manifest empty;
  ASSERT_TRUE(empty.save(dir.file("e.bin")).ok());
  // The 24-byte header: magic, u32 version, u64 stamp, u64 entry count.
  const std::vector<uint8_t> header = {'P', 'M', 'A', 'N', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_bytes(dir.file("e.bin")), header);

  ingest::Manifest m;
  // Eight different bytes make the little-endian order visible: they are stored as 8, 7, 6 down to
  // 1.
  m.stamp = 0x0102030405060708ull;
  m.files = {{"/r/a.rs", 3, 0x10}, {"/r/é", 0, 1}};
  ASSERT_TRUE(m.save(dir.file("m.bin")).ok());
  // Each entry is a u32 path length, the path, a u64 size and a u64 modification time. The length
  // counts bytes, not characters: "/r/é" has 5.
  std::vector<uint8_t> expected = {'P', 'M', 'A', 'N', 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0,
                                   7, 0, 0, 0, '/', 'r', '/', 'a', '.', 'r', 's', 3, 0, 0, 0, 0, 0, 0, 0,
                                   0x10, 0, 0, 0, 0, 0, 0, 0,
                                   5, 0, 0, 0, '/', 'r', '/', 0xC3, 0xA9, 0, 0, 0, 0, 0, 0, 0, 0,
                                   1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_bytes(dir.file("m.bin")), expected);
  auto back = ingest::read_manifest(dir.file("m.bin"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->manifest, m);
  EXPECT_GT(back->file_mtime_ns, 0u);
}

TEST(IngestManifest, LenientReader) {
  ScratchDir dir;
  EXPECT_FALSE(ingest::read_manifest(dir.file("missing.bin")).has_value());

  ingest::Manifest m;
  m.stamp = 9;
  for (int i = 0; i < 4; ++i) m.files.push_back({"/r/f" + std::to_string(i) + ".rs", 1, 2});
  std::vector<uint8_t> bytes = m.encode();
  pelnar::util::store_le<uint64_t>(bytes.data() + 16, 10);  // says 10
  // An entry takes 4 + 8 + 16 = 28 bytes, so four of them end at 136. Cutting 5 leaves 131: three
  // entries end at 108, and the 23 bytes after them are dropped.
  bytes.resize(bytes.size() - 5);                           // 3 whole entries and a partial one
  write_bytes(dir.file("short.bin"), bytes);
  auto s = ingest::read_manifest(dir.file("short.bin"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->manifest.stamp, 9u);
  EXPECT_EQ(s->manifest.files, std::vector<ingest::FileStat>(m.files.begin(), m.files.begin() + 3));

  std::vector<uint8_t> trailing = m.encode();
  trailing.push_back(0xAB);
  EXPECT_EQ(ingest::decode_manifest(trailing.data(), trailing.size()), m);

  // An absurd count reserves nothing it cannot fill.
  std::vector<uint8_t> absurd = m.encode();
  pelnar::util::store_le<uint64_t>(absurd.data() + 16, ~uint64_t{0});
  EXPECT_EQ(ingest::decode_manifest(absurd.data(), absurd.size()).files.size(), 4u);

  std::vector<uint8_t> head = m.encode();
  // 23 bytes is one short of the header. The other two keep 100 bytes, enough for the header and
  // two entries, so it is the changed magic or version that empties the result.
  for (auto [cut, magic, version] : {std::tuple{23, 'P', 1}, std::tuple{100, 'X', 1}, std::tuple{100, 'P', 2}}) {
    std::vector<uint8_t> b = head;
    b.resize(std::min<size_t>(cut, b.size()));
    b[0] = static_cast<uint8_t>(magic);
    if (b.size() >= 8) pelnar::util::store_le<uint32_t>(b.data() + 4, version);
    auto d = ingest::decode_manifest(b.data(), b.size());
    EXPECT_TRUE(d.files.empty());
    EXPECT_EQ(d.stamp, 0u);
  }

  // Invalid UTF-8 path bytes read as U+FFFD.
  ingest::Manifest raw;
  raw.files = {{"/r/\xff.rs", 0, 0}};
  auto enc = raw.encode();
  EXPECT_EQ(ingest::decode_manifest(enc.data(), enc.size()).files[0].path, "/r/\xEF\xBF\xBD.rs");
}

}  // namespace
