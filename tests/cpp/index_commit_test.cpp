#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "index/commit.h"
#include "index/content_id.h"
#include "index/ownership.h"
#include "ingest/manifest.h"
#include "kg/index_dir.h"
#include "util/dir_lock.h"
#include "ann_test_util.h"
#include "test_util.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::read_text;
using testing_util::read_bytes;
using testing_util::write_bytes;
using testing_util::write_text;

// The bytes of a manifest.bin listing one file named after `payload`.
std::vector<uint8_t> commit_test_manifest(const std::string& payload) {
  ingest::Manifest m;
  m.files.push_back({"/src/" + payload + ".py", payload.size(), 1});
  return m.encode();
}

// A staging directory holding a small flat generation plus build leftovers.
std::string stage_flat_generation(const std::string& index_dir, const std::string& payload) {
  auto s = StagingDir::create(index_dir + "/gen");
  EXPECT_TRUE(s.ok());
  std::string p = s->path();
  write_bytes(p + "/manifest.bin", commit_test_manifest(payload));
  write_text(p + "/graph.bin", "graph " + payload);
  write_text(p + "/products.pack.spool", "spool");
  write_text(p + "/.refs.spill", "spill");
  write_text(p + "/graph.bin.tmp", "tmp");
  fs::create_directories(p + "/edges");
  write_text(p + "/edges/toc.bin", "toc");
  write_text(p + "/edges/toc.bin.tmp", "leftover");
  return p;  // the lock goes with `s`; the tests commit at once
}

void set_age(const std::string& p, int64_t seconds_ago) {
  // Nanosecond precision: a stamp cut to whole seconds would look up to a
  // second older than asked and tip an age just below the limit over it.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     seconds_ago * 1'000'000'000;
  const int64_t sec = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  struct timespec ts[2] = {{sec, ns - sec * 1'000'000'000}, {sec, ns - sec * 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(GenerationCommit, FirstCommitPrunesPublishesAndPointsCurrent) {
  ScratchDir idx;
  std::string staging = stage_flat_generation(idx.path(), "one");
  auto id = commit_generation(idx.path(), idx.path(), staging);
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::string cur = read_text(idx.file("CURRENT"));
  EXPECT_EQ(cur, "gen/" + *id + "\n");
  EXPECT_EQ(cur.size(), 37u);
  std::string gen = idx.file("gen/" + *id);
  EXPECT_EQ(kg::resolve_index_dir(idx.path()), gen);
  EXPECT_TRUE(fs::exists(gen + "/manifest.bin"));
  for (const char* gone : {"products.pack.spool", ".refs.spill", "graph.bin.tmp", "edges/toc.bin.tmp"})
    EXPECT_FALSE(fs::exists(gen + "/" + std::string(gone))) << gone;
  EXPECT_FALSE(fs::exists(staging));
  // The leftovers never influenced the id.
  auto again = content_id_fold(gen, content_id_names(gen));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

TEST(GenerationCommit, IdenticalRebuildReusesTargetAndCarriesSideFiles) {
  ScratchDir idx;
  auto first = commit_generation(idx.path(), idx.path(), stage_flat_generation(idx.path(), "one"));
  ASSERT_TRUE(first.ok());
  std::string gen1 = idx.file("gen/" + *first);
  // Side files of the lengths their formats record: the commit carries
  // none cut short of it.
  const std::vector<uint8_t> ann = ann_test::flat_file(3, {{1, 2, 3}}, 0, 7);
  std::vector<uint8_t> stamp;
  ann_test::put64(stamp, 7);
  write_bytes(gen1 + "/ann.bin", ann);
  write_bytes(gen1 + "/ann.stamp", stamp);

  auto same = commit_generation(idx.path(), gen1, stage_flat_generation(idx.path(), "one"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(read_bytes(gen1 + "/ann.bin"), ann);

  auto second = commit_generation(idx.path(), gen1, stage_flat_generation(idx.path(), "two"));
  ASSERT_TRUE(second.ok());
  ASSERT_NE(*second, *first);
  std::string gen2 = idx.file("gen/" + *second);
  EXPECT_EQ(read_text(idx.file("CURRENT")), "gen/" + *second + "\n");
  EXPECT_EQ(read_bytes(gen2 + "/ann.bin"), ann);
  EXPECT_EQ(read_bytes(gen2 + "/ann.stamp"), stamp);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((gen1 + "/ann.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((gen2 + "/ann.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // linked, not copied
  EXPECT_TRUE(fs::exists(gen1));  // the prior stays
}

TEST(GenerationCommit, IncompleteTargetIsReplacedKeepingItsSideFiles) {
  ScratchDir idx;
  auto first = commit_generation(idx.path(), idx.path(), stage_flat_generation(idx.path(), "one"));
  ASSERT_TRUE(first.ok());
  std::string gen1 = idx.file("gen/" + *first);
  // An ann.files of no entries: its 20-byte header.
  std::vector<uint8_t> files(20, 0);
  std::memcpy(files.data(), "1FAP", 4);
  write_bytes(gen1 + "/ann.files", files);
  fs::remove(gen1 + "/graph.bin");  // not part of the id, but listed
  auto again = commit_generation(idx.path(), gen1, stage_flat_generation(idx.path(), "one"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(fs::exists(gen1 + "/graph.bin"));
  EXPECT_EQ(read_bytes(gen1 + "/ann.files"), files);
}

// The flat layout is migrated away only when its files check as one, and
// each of its files only where its own format checks: files that merely
// bear its names are someone else's and stay, beside a real flat index too.
TEST(GenerationCommit, LegacyFlatDirectoryIsMigrated) {
  std::vector<uint8_t> stamp;
  ann_test::put64(stamp, 7);
  const std::vector<uint8_t> ann = ann_test::flat_file(3, {{1, 2, 3}, {-1, 0, 2}}, 0, 7);
  const std::vector<std::string> user_named = {".refs.spill", "products.pack.spool", "products.pack.tmp",
                                               "ann.model.json", "ann.files", "ann.model.bin", "names.idx",
                                               "nodes.pseg", "retrofit.scratch/x"};
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "flat index" : "files named like one");
    ScratchDir idx;
    write_text(idx.file("ann.calib"), "calibration");
    for (const std::string& name : user_named) {
      fs::create_directories(fs::path(idx.file(name)).parent_path());
      write_text(idx.file(name), "precious user data");
    }
    if (real) {
      write_bytes(idx.file("ann.bin"), ann);
      write_bytes(idx.file("ann.stamp"), stamp);
      write_bytes(idx.file("manifest.bin"), commit_test_manifest("old"));
      ASSERT_TRUE(graph::Graph().save(idx.file("graph.bin")).ok());
    } else {
      write_text(idx.file("ann.bin"), "precious user data");
      write_text(idx.file("ann.stamp"), "precious user data");
      write_text(idx.file("graph.bin"), "precious user data");
      // A manifest header whose entries are not there.
      std::vector<uint8_t> head = commit_test_manifest("old");
      head.resize(head.size() - 1);
      write_bytes(idx.file("manifest.bin"), head);
    }
    EXPECT_EQ(holds_flat_index(idx.path()), real);
    fs::create_directories(idx.file("train.scratch"));
    auto id = commit_generation(idx.path(), idx.path(), stage_flat_generation(idx.path(), "one"));
    ASSERT_TRUE(id.ok());
    std::string gen = idx.file("gen/" + *id);
    // Only side files that check are carried.
    EXPECT_EQ(fs::exists(gen + "/ann.bin"), real);
    EXPECT_EQ(fs::exists(gen + "/ann.stamp"), real);
    if (real) {
      EXPECT_EQ(read_bytes(gen + "/ann.bin"), ann);
      EXPECT_EQ(read_bytes(gen + "/ann.stamp"), stamp);
    }
    EXPECT_FALSE(fs::exists(gen + "/ann.model.json"));
    for (const char* name : {"ann.bin", "ann.stamp", "graph.bin", "manifest.bin", "train.scratch"})
      EXPECT_EQ(fs::exists(idx.file(name)), !real) << name;
    for (const std::string& name : user_named) EXPECT_EQ(read_text(idx.file(name)), "precious user data") << name;
    // Not carried, so the only copy stays.
    EXPECT_TRUE(fs::exists(idx.file("ann.calib")));
  }
}

// A generation id: 32 lowercase hex digits, here from a small number.
std::string gen_id(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

// The collection of a commit, or of a background collection started when
// the build began (before any commit, the live generation the prior one).
TEST(GenerationCommit, CollectionRemovesOnlyItsOwnUnheldLeftovers) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background collection" : "commit");
    ScratchDir idx;
    auto prior = commit_generation(idx.path(), idx.path(), stage_flat_generation(idx.path(), "prior"));
    ASSERT_TRUE(prior.ok());
    std::string prior_dir = idx.file("gen/" + *prior);
    struct Case {
      std::string name;
      int64_t age;
      bool stays;
      bool generation = false;  // holds a generation's manifest.bin beside the user file
      bool marked = false;      // holds a build's mark (see write_build_mark)
    };
    std::vector<Case> cases = {
        // Generations: old ones go, young ones beyond the newest three too.
        {gen_id(1), 10, true, true},
        {gen_id(2), 20, true, true},
        {gen_id(3), 30, true, true},
        {gen_id(4), 40, false, true},
        {gen_id(5), 119, false, true},
        {gen_id(6), 120, false, true},
        {gen_id(7), -3600, false, true},  // a time in the future counts as old
        // Leftovers of builds, known by their mark: by age only.
        {".staging-1-1", 30, true, false, true},
        {".staging-1-2", 120, false, false, true},
        {gen_id(8) + ".replaced-1-3", 120, false, false, true},
        {gen_id(9) + ".replaced-1-4", 30, true, false, true},
        // Folders that only bear a leftover's name are someone else's.
        {".staging-2-2", 100000, true},
        {gen_id(15) + ".replaced-2-3", 100000, true},
        // Anything else is not the index's to remove, whatever its age: a
        // folder under a generation's name that holds no generation too.
        {"young", 10, true},
        {"old", 100000, true},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 100000, true},
        {gen_id(10) + "x", 100000, true},
        {".staging-x-1", 100000, true},
        {".staging-1-1-1", 100000, true},
        {"src", 100000, true},
        {gen_id(13), 100000, true},
    };
    for (const Case& c : cases) {
      fs::create_directories(idx.file("gen/" + c.name + "/sub"));
      write_text(idx.file("gen/" + c.name + "/sub/user.txt"), "keep me");
      if (c.generation) write_bytes(idx.file("gen/" + c.name + "/manifest.bin"), commit_test_manifest(c.name));
      if (c.marked) ASSERT_TRUE(write_build_mark(idx.file("gen/" + c.name)).ok());
      set_age(idx.file("gen/" + c.name), c.age);
    }
    // A mark made for another directory (the folder was copied in) is none.
    {
      ScratchDir elsewhere;
      fs::create_directories(elsewhere.file("t"));
      ASSERT_TRUE(write_build_mark(elsewhere.file("t")).ok());
      fs::create_directories(idx.file("gen/.staging-3-3"));
      fs::copy_file(elsewhere.file("t/.pelnar-build"), idx.file("gen/.staging-3-3/.pelnar-build"));
      EXPECT_FALSE(has_build_mark(idx.file("gen/.staging-3-3")));
      set_age(idx.file("gen/.staging-3-3"), 100000);
    }
    // A generation whose manifest is damaged in any way is kept: cut short
    // within its entries, or followed by bytes.
    const std::vector<uint8_t> whole = commit_test_manifest("damaged");
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {
        {gen_id(16), std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
        {gen_id(17), [&] { auto b = whole; b.push_back(0); return b; }()},
    };
    for (const auto& [name, bytes] : damaged) {
      fs::create_directories(idx.file("gen/" + name));
      write_bytes(idx.file("gen/" + name + "/manifest.bin"), bytes);
      EXPECT_FALSE(holds_generation(idx.file("gen/" + name))) << name;
      set_age(idx.file("gen/" + name), 100000);
    }
    // Nor one whose manifest.bin is someone else's file of that name.
    fs::create_directories(idx.file("gen/" + gen_id(14)));
    write_text(idx.file("gen/" + gen_id(14) + "/manifest.bin"), "precious user data");
    set_age(idx.file("gen/" + gen_id(14)), 100000);
    // A regular file with a generation's name is no generation either.
    write_text(idx.file("gen/" + gen_id(11)), "a file");
    set_age(idx.file("gen/" + gen_id(11)), 100000);
    set_age(prior_dir, 100000);
    // A live build's staging directory stays whatever its age.
    auto live = StagingDir::create(idx.file("gen"));
    ASSERT_TRUE(live.ok());
    set_age(live->path(), 100000);
    // So does a generation a reader holds, in this process or any other.
    fs::create_directories(idx.file("gen/" + gen_id(12)));
    write_bytes(idx.file("gen/" + gen_id(12) + "/manifest.bin"), commit_test_manifest("held"));
    set_age(idx.file("gen/" + gen_id(12)), 100000);
    auto held = util::pin_generation(idx.file("gen/" + gen_id(12)));
    ASSERT_NE(held, nullptr);

    if (background) {
      BackgroundCollection::start(idx.path(), prior_dir);  // gone at once: waits for it
    } else {
      auto next = commit_generation(idx.path(), prior_dir, stage_flat_generation(idx.path(), "next"));
      ASSERT_TRUE(next.ok());
    }
    for (const Case& c : cases)
      EXPECT_EQ(fs::exists(idx.file("gen/" + c.name)), c.stays) << c.name;
    EXPECT_TRUE(fs::exists(idx.file("gen/" + gen_id(11))));
    EXPECT_TRUE(fs::exists(idx.file("gen/.staging-3-3")));
    for (const auto& d : damaged) EXPECT_TRUE(fs::exists(idx.file("gen/" + d.first))) << d.first;
    EXPECT_EQ(read_text(idx.file("gen/" + gen_id(14) + "/manifest.bin")), "precious user data");
    EXPECT_TRUE(fs::exists(prior_dir));
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_TRUE(fs::exists(idx.file("gen/" + gen_id(12))));

    // Released, the old generation goes with the next commit.
    held.reset();
    auto third = commit_generation(idx.path(), kg::resolve_index_dir(idx.path()), stage_flat_generation(idx.path(), "third"));
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(fs::exists(idx.file("gen/" + gen_id(12))));
  }
}

// A staging directory is always made new: an entry already bearing its
// name is left as it is, and the next name taken.
TEST(GenerationCommit, StagingTakesANewNameAndMarksIt) {
  ScratchDir idx;
  const std::string next = idx.file("gen/.staging-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(staging_nonce() + 1));
  fs::create_directories(next);
  write_text(next + "/user.txt", "keep me");
  auto s = StagingDir::create(idx.file("gen"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(s->path(), next);
  EXPECT_EQ(read_text(next + "/user.txt"), "keep me");
  EXPECT_FALSE(has_build_mark(next));
  EXPECT_TRUE(has_build_mark(s->path()));
  // Published, the generation holds no mark.
  auto id = commit_generation(idx.path(), idx.path(), stage_flat_generation(idx.path(), "one"));
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(fs::exists(idx.file("gen/" + *id + "/" + std::string(kBuildMarkName))));
}

TEST(GenerationCommit, GenerationEntriesByName) {
  EXPECT_EQ(classify_gen_entry("0123456789abcdef0123456789abcdef"), GenEntry::Generation);
  EXPECT_EQ(classify_gen_entry(".staging-12-0"), GenEntry::Leftover);
  EXPECT_EQ(classify_gen_entry("0123456789abcdef0123456789abcdef.replaced-12-3"), GenEntry::Leftover);
  for (const char* foreign : {"", ".", "..", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                              "0123456789ABCDEF0123456789ABCDEF", ".staging-", ".staging-1", ".staging-1-",
                              ".staging--1", ".staging-a-1", "x.replaced-1-2", "products", "src"})
    EXPECT_EQ(classify_gen_entry(foreign), GenEntry::Foreign) << foreign;
}

// A loaded generation is pinned: builds that would collect it leave it.
TEST(GenerationCommit, PinsFollowTheGenerationDirectory) {
  ScratchDir idx;
  EXPECT_FALSE(util::is_generation_member(idx.file("gen/abc")));  // not an index yet
  write_text(idx.file("CURRENT"), "gen/abc\n");
  EXPECT_TRUE(util::is_generation_member(idx.file("gen/abc")));
  EXPECT_TRUE(util::is_generation_member(idx.file("gen/abc/")));
  EXPECT_FALSE(util::is_generation_member(idx.path()));
  EXPECT_FALSE(util::is_generation_member(idx.file("gen")));
  // Only generation directories are pinned: a lock on the index directory
  // itself would stall every commit.
  EXPECT_EQ(util::pin_generation(idx.path()), nullptr);
  bool gone = false;
  EXPECT_EQ(util::pin_generation(idx.file("gen/missing"), &gone), nullptr);
  EXPECT_TRUE(gone);
}

TEST(GenerationCommit, ConcurrentCommitsAlwaysLeaveACompleteCurrent) {
  ScratchDir idx;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        auto s = StagingDir::create(idx.file("gen"));
        if (!s.ok()) {
          errors[t] = s.error().message();
          return;
        }
        write_text(s->path() + "/manifest.bin", "m" + std::to_string(t % 3));
        auto r = commit_generation(idx.path(), kg::resolve_index_dir(idx.path()), s->path());
        if (!r.ok()) {
          errors[t] = r.error().message();
          return;
        }
        std::string live = kg::resolve_index_dir(idx.path());
        if (!fs::exists(live + "/manifest.bin")) errors[t] = "CURRENT names " + live;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::string cur = read_text(idx.file("CURRENT"));
  ASSERT_EQ(cur.size(), 37u);
  EXPECT_TRUE(fs::exists(idx.file(cur.substr(0, 36)) + "/manifest.bin"));
}

TEST(GenerationCommit, UnlistableStagingIsAnErrorAndChangesNothing) {
  ScratchDir idx;
  auto r = commit_generation(idx.path(), idx.path(), idx.file("gen/.staging-missing"));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(idx.file("CURRENT")));
}

}  // namespace
}  // namespace pelnar::index
