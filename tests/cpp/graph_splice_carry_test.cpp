/*
 * Checks how carry_families moves store files from a prior directory into a next one under the
 * graph_families table. Each test builds a prior tree in its own scratch directory, adds, removes
 * or replaces entries, runs the carry and inspects next. Inode numbers tell the two outcomes
 * apart: an equal inode means the target is a hard link to the prior file, a different one means a
 * separate copy. The failure tests also pin the error code or text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "graph_splice/carry.h"
#include "test_util.h"

namespace pelnar::graph_splice {
namespace {

using testing_util::ScratchDir;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing_util::write_text(path, text);
}

// Gives 0 when stat fails. The equality checks compare against a source the test has just written,
// so a target that was not carried shows up as a mismatch.
ino_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void make_prior(const ScratchDir& d) {
  for (const char* f : {"nodes", "evidence", "edges", "graph", "usage", "sigs"})
    fs::create_directories(d.file(std::string("prior/") + f));
}

TEST(CarryFamilies, MemberTestsOfTheGraphFamilies) {
  struct Case {
    const char* name;
    bool carried;
  };
  // The number in a member name may have one to five digits: 7 and 12345 pass, 123456 and an empty
  // number do not. The extension depends on the family, so .idx is carried for usage but not for
  // evidence, and a trailing .tmp rules a name out.
  const Case cases[] = {
      {"nodes/toc.bin", true},        {"nodes/0007.pseg", true},    {"nodes/0007.heap", true},
      {"nodes/7.pseg", true},         {"nodes/12345.heap", true},   {"nodes/123456.pseg", false},
      {"nodes/7.tmp", false},         {"nodes/0007.bin", false},    {"nodes/.pseg", false},
      {"evidence/toc.bin", true},     {"evidence/0003.bin", true},  {"evidence/0003.idx", false},
      {"edges/toc.bin", true},        {"edges/0000.bin", true},     {"edges/toc.bin.tmp", false},
      {"graph/toc.bin", true},        {"graph/0002.bin", true},     {"graph/0002.idx", false},
      {"usage/toc.bin", true},        {"usage/0001.idx", true},     {"usage/0001.bin", false},
      {"sigs/toc.bin", true},         {"sigs/99999.bin", true},     {"sigs/0001.bin.tmp", false},
      {"sigs/x001.bin", false},
  };
  ScratchDir d;
  make_prior(d);
  for (const Case& c : cases) put(d.file(std::string("prior/") + c.name), c.name);
  ASSERT_TRUE(carry_families(d.file("prior"), d.file("next"), graph_families()));
  for (const Case& c : cases) {
    std::string to = d.file(std::string("next/") + c.name);
    EXPECT_EQ(fs::exists(to), c.carried) << c.name;
    if (c.carried) EXPECT_EQ(inode(to), inode(d.file(std::string("prior/") + c.name))) << c.name;
  }
}

TEST(CarryFamilies, EmptyFamilyAndEmptyTable) {
  ScratchDir d;
  make_prior(d);
  // With no rows in the table, not even the next directory is created.
  ASSERT_TRUE(carry_families(d.file("prior"), d.file("next"), {}));
  EXPECT_FALSE(fs::exists(d.file("next")));
  ASSERT_TRUE(carry_families(d.file("prior"), d.file("next"), graph_families()));
  for (const char* f : {"nodes", "evidence", "edges", "graph", "usage", "sigs"}) {
    EXPECT_TRUE(fs::is_directory(d.file(std::string("next/") + f)));
    EXPECT_TRUE(fs::is_empty(d.file(std::string("next/") + f)));
  }
}

TEST(CarryFamilies, ExistingTargetIsReplacedByACopyWithTheSourceMode) {
  ScratchDir d;
  make_prior(d);
  put(d.file("prior/edges/0001.bin"), "prior bytes");
  ::chmod(d.file("prior/edges/0001.bin").c_str(), 0640);
  // The target name is already taken before the carry, which a hard link cannot overwrite.
  put(d.file("next/edges/0001.bin"), "stale");
  ASSERT_TRUE(carry_families(d.file("prior"), d.file("next"), graph_families()));
  auto got = testing_util::read_bytes(d.file("next/edges/0001.bin"));
  EXPECT_EQ(std::string(got.begin(), got.end()), "prior bytes");
  EXPECT_NE(inode(d.file("next/edges/0001.bin")), inode(d.file("prior/edges/0001.bin")));
  struct stat st;
  ASSERT_EQ(::stat(d.file("next/edges/0001.bin").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 differs from the 0644 a new file gets under the common
  // umask 022, so a match points to the source's mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CarryFamilies, DirectoryMemberFails) {
  ScratchDir d;
  make_prior(d);
  // The name fits the sigs pattern, so the failure comes from the entry's type and not from its
  // name.
  fs::create_directories(d.file("prior/sigs/0001.bin"));
  auto r = carry_families(d.file("prior"), d.file("next"), graph_families());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d.file("prior/sigs/0001.bin") + ": is a directory");
}

TEST(CarryFamilies, MissingFamilyFailsAfterEarlierRows) {
  ScratchDir d;
  make_prior(d);
  put(d.file("prior/nodes/toc.bin"), "toc");
  fs::remove_all(d.file("prior/edges"));
  auto r = carry_families(d.file("prior"), d.file("next"), graph_families());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOENT);
  // Families carried before the failing row stay in place, and later rows are not started.
  EXPECT_TRUE(fs::exists(d.file("next/nodes/toc.bin")));
  EXPECT_FALSE(fs::exists(d.file("next/usage")));
}

// The adjacency cache is optional: a prior written before it had a family
// carries the others and nothing for it.
TEST(CarryFamilies, AMissingOptionalFamilyCarriesNothing) {
  ScratchDir d;
  make_prior(d);
  put(d.file("prior/sigs/toc.bin"), "toc");
  fs::remove_all(d.file("prior/graph"));
  ASSERT_TRUE(carry_families(d.file("prior"), d.file("next"), graph_families()));
  // Unlike a family that is present but empty, a missing optional one leaves no directory in next.
  EXPECT_FALSE(fs::exists(d.file("next/graph")));
  EXPECT_EQ(inode(d.file("next/sigs/toc.bin")), inode(d.file("prior/sigs/toc.bin")));
}

TEST(CarryFamilies, ListingErrorIsReturned) {
  // A source "directory" that is a plain file cannot be listed.
  ScratchDir d;
  make_prior(d);
  // make_prior created usage as a directory, which has to go before a plain file can take its
  // name.
  fs::remove_all(d.file("prior/usage"));
  put(d.file("prior/usage"), "not a directory");
  auto r = carry_families(d.file("prior"), d.file("next"), graph_families());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace pelnar::graph_splice
