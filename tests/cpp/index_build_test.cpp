// The build driver end to end on small trees: the roads of its ladder with
// the report each one gives, the stamp-only republication, and the loaded
// graph of a build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/driver/full.h"
#include "index/driver/stamp_only.h"
#include "ingest/tree_file.h"
#include "ingest/walker.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "test_util.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;

using testing_util::write_file;

void set_mtime(const std::string& path, long sec, long nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// A tree of two Python files, built once into out.
struct Tree {
  ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  Tree() {
    write_file(src + "/a.py", "def alpha():\n    return beta()\n");
    write_file(src + "/pkg/b.py", "def beta():\n    return 1\n\nclass Gamma:\n    def run(self):\n        alpha()\n");
  }
  std::string current() const {
    std::ifstream f(out + "/CURRENT", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

using testing_util::EnvGuard;

std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

IndexReport build_ok(const Tree& t) {
  auto r = build_index(t.src, t.out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : IndexReport{};
}

TEST(IndexBuild, FirstBuildPublishesAGenerationWithTheTreesNodes) {
  Tree t;
  IndexReport r = build_ok(t);
  EXPECT_EQ(r.files_parsed, 2u);
  EXPECT_EQ(r.files_replayed, 0u);
  EXPECT_FALSE(r.unchanged);
  EXPECT_FALSE(r.graph_carried);
  EXPECT_EQ(r.cache_check, "fast-stat");
  EXPECT_TRUE(r.unchecked_languages.empty());
  EXPECT_GT(r.refs_resolved, 0u);
  const std::string cur = t.current();
  ASSERT_EQ(cur.size(), 37u);
  EXPECT_EQ(cur.substr(0, 4), "gen/");
  EXPECT_EQ(cur.back(), '\n');

  auto g = kgstore::load(t.out);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g.value().node_count(), r.nodes);
  std::set<std::string> names;
  for (uint64_t i = 0; i < g.value().node_count(); ++i)
    if (auto n = g.value().node(i)) names.insert(std::string(n->name));
  for (const char* want : {"alpha", "beta", "Gamma", "run"}) EXPECT_TRUE(names.count(want)) << want;
  const std::string root = fs::canonical(t.src).string();
  EXPECT_TRUE(names.count(root + "/a.py"));
  EXPECT_TRUE(names.count(root + "/pkg/b.py"));
  EXPECT_EQ(g.value().nodes_named("beta").size(), 1u);
  EXPECT_EQ(build_line(r).substr(0, 38), "parsed 2 files (0 replayed from cache)");
}

// Each road of the ladder after a first build, with what it reports.
TEST(IndexBuild, LadderRoadsAndTheirReports) {
  struct Road {
    const char* name;
    std::function<void(Tree&)> before;
    const char* verify;  // PELNAR_VERIFY_CACHE, null for unset
    bool unchanged, carried;
    uint64_t parsed, replayed;
    const char* cache;
    bool new_generation;
  };
  const std::vector<Road> roads = {
      {"unchanged", [](Tree&) {}, nullptr, true, true, 0, 2, "fast-stat", false},
      {"touch", [](Tree& t) { set_mtime(t.src + "/a.py", 1, 1); }, nullptr, false, true, 1, 1, "fast-stat", true},
      {"verify 1", [](Tree&) {}, "1", false, false, 0, 2, "verified", false},
      {"verify 01", [](Tree&) {}, "01", true, true, 0, 2, "fast-stat", false},
      {"verify 1 space", [](Tree&) {}, "1 ", true, true, 0, 2, "fast-stat", false},
      {"verify true", [](Tree&) {}, "true", true, true, 0, 2, "fast-stat", false},
      {"broken sigs toc",
       [](Tree& t) {
         const std::string toc = kg::resolve_index_dir(t.out) + "/sigs/toc.bin";
         fs::remove(toc);  // a private file: the live one may be shared by links
         write_file(toc, "not a table of contents");
       },
       // The full pipeline rebuilds the same artifacts: the same name.
       nullptr, false, false, 0, 2, "fast-stat", false},
      {"prior manifest of another version",
       [](Tree& t) {
         const std::string m = kg::resolve_index_dir(t.out) + "/manifest.bin";
         std::string bytes = read_all(m);
         bytes[4] = 2;
         fs::remove(m);
         write_file(m, bytes);
       },
       nullptr, false, false, 0, 2, "fast-stat", false},
      {"prior manifest cut inside an entry",
       [](Tree& t) {
         const std::string m = kg::resolve_index_dir(t.out) + "/manifest.bin";
         std::string bytes = read_all(m);
         fs::remove(m);
         write_file(m, bytes.substr(0, bytes.size() - 3));
       },
       nullptr, false, false, 0, 2, "fast-stat", false},
      // A renamed definition: defs-changed re-parses the file and b.py,
      // which calls the old name.
      {"edited text", [](Tree& t) { write_file(t.src + "/a.py", "def alpha2():\n    return 3\n"); }, nullptr, false,
       false, 2, 0, "fast-stat", true},
      // A new parse error: no compose strategy takes it; the full pipeline
      // replays b.py from the product cache.
      {"edited text with a parse error",
       [](Tree& t) { write_file(t.src + "/a.py", "def alpha2():\n    return 3\n\nx = = 1\n"); }, nullptr, false,
       false, 1, 1, "fast-stat", true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Tree t;
    const IndexReport first = build_ok(t);
    const std::string before = t.current();
    road.before(t);
    EnvGuard g("PELNAR_VERIFY_CACHE", road.verify);
    const IndexReport r = build_ok(t);
    EXPECT_EQ(r.unchanged, road.unchanged);
    EXPECT_EQ(r.graph_carried, road.carried);
    EXPECT_EQ(r.files_parsed, road.parsed);
    EXPECT_EQ(r.files_replayed, road.replayed);
    EXPECT_EQ(r.cache_check, road.cache);
    if (road.unchanged) EXPECT_EQ(r.nodes, first.nodes);
    if (road.carried && !road.unchanged) {
      EXPECT_EQ(r.cochange_note, std::string(kStampOnlyNote));
      EXPECT_EQ(r.similarity_note, std::string(kStampOnlyNote));
      EXPECT_EQ(r.requests_note, std::string(kStampOnlyNote));
      EXPECT_EQ(r.nodes, first.nodes);
      EXPECT_EQ(r.refs_resolved, 0u);
    }
    if (road.new_generation)
      EXPECT_NE(t.current(), before);
    else
      EXPECT_EQ(t.current(), before);
    auto loaded = kgstore::load(t.out);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value().node_count(), r.nodes);
  }
}

// A live generation damaged in place after its publication: the verified
// rebuild notices, rebuilds the same artifacts and puts them in place of the
// damaged tree, so the next plain build takes the unchanged exit again.
TEST(IndexBuild, VerifiedRebuildRepairsADamagedLiveGeneration) {
  for (const char* damaged : {"manifest.bin", "sigs/toc.bin"}) {
    SCOPED_TRACE(damaged);
    Tree t;
    build_ok(t);
    const std::string before = t.current();
    const std::string live = kg::resolve_index_dir(t.out);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(live))
      if (e.is_regular_file()) files[fs::relative(e.path(), live).string()] = read_all(e.path());
    ASSERT_TRUE(files.count(damaged));
    const std::string path = live + "/" + damaged;
    fs::resize_file(path, fs::file_size(path) / 2);

    {
      EnvGuard g("PELNAR_VERIFY_CACHE", "1");
      const IndexReport r = build_ok(t);
      EXPECT_FALSE(r.unchanged);
      EXPECT_EQ(r.cache_check, "verified");
    }
    EXPECT_EQ(t.current(), before);  // the same artifacts: the same name
    const IndexReport plain = build_ok(t);
    EXPECT_TRUE(plain.unchanged);
    EXPECT_EQ(plain.files_parsed, 0u);
    for (const auto& [rel, bytes] : files) EXPECT_EQ(read_all(live + "/" + rel), bytes) << rel;
  }
}

TEST(IndexBuild, UnchangedExitWritesBackAMissingNamesIndex) {
  Tree t;
  build_ok(t);
  const std::string live = kg::resolve_index_dir(t.out);
  ASSERT_TRUE(fs::exists(live + "/names/toc.bin"));
  ASSERT_FALSE(fs::exists(live + "/names.idx"));
  ASSERT_GT(fs::remove_all(live + "/names"), 0u);
  const IndexReport r = build_ok(t);
  EXPECT_TRUE(r.unchanged);
  EXPECT_TRUE(fs::exists(live + "/names.idx"));
  auto g = kgstore::load(live);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(g->has_names_index());
}

TEST(IndexBuild, RacyRewriteWithTheSameStampIsRebuilt) {
  Tree t;
  build_ok(t);
  // Same size and recorded time, different bytes, within 2 s of the
  // prior manifest: only the re-hash can see it.
  struct stat st;
  ASSERT_EQ(::stat((t.src + "/a.py").c_str(), &st), 0);
  std::string text = "def alpha():\n    return beta()\n";
  text[4] = 'A';
  write_file(t.src + "/a.py", text);
  set_mtime(t.src + "/a.py", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const IndexReport r = build_ok(t);
  EXPECT_FALSE(r.unchanged);
  EXPECT_FALSE(r.graph_carried);
  auto g = kgstore::load(t.out);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().nodes_named("Alpha").size(), 1u);
}

// After a touch only the manifest and the pack files holding the touched
// record are new files; they differ from the prior only where patched.
TEST(IndexBuild, StampOnlyRepublishesWithNewInodesOnlyForPatchedFiles) {
  const struct {
    const char* format;
    std::vector<std::string> fresh;  // "products/N.pack" stands for any bucket file
  } layouts[] = {
      {"next", {"manifest.bin", "products/N.pack", "products/toc.bin"}},
      {"flat", {"manifest.bin", "products.pack"}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.format);
    EnvGuard fmt("PELNAR_FORMAT", layout.format);
    Tree t;
    build_ok(t);
    const std::string prior = kg::resolve_index_dir(t.out);
    set_mtime(t.src + "/a.py", 1, 1);
    const IndexReport r = build_ok(t);
    ASSERT_TRUE(r.graph_carried);
    EXPECT_EQ(r.files_parsed, 1u);
    const std::string next = kg::resolve_index_dir(t.out);
    ASSERT_NE(next, prior);
    std::vector<std::string> fresh;
    for (const auto& e : fs::recursive_directory_iterator(next)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), next).string();
      struct stat a, b;
      ASSERT_EQ(::stat(e.path().c_str(), &a), 0);
      ASSERT_EQ(::stat((prior + "/" + rel).c_str(), &b), 0) << rel;
      if (a.st_ino != b.st_ino) fresh.push_back(rel);
    }
    std::sort(fresh.begin(), fresh.end());
    std::vector<std::string> shown = fresh;
    for (auto& f : shown) {
      if (f.starts_with("products/") && f.ends_with(".pack")) {
        EXPECT_NE(f[9], '0') << "bucket names are unpadded: " << f;
        f = "products/N.pack";
      }
    }
    EXPECT_EQ(shown, layout.fresh);
    for (const std::string& rel : fresh) {
      if (rel == "manifest.bin") continue;
      const std::string a = read_all(prior + "/" + rel), b = read_all(next + "/" + rel);
      ASSERT_EQ(a.size(), b.size()) << rel;
      size_t diff = 0;
      for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
      EXPECT_GT(diff, 0u) << rel;
      EXPECT_LE(diff, rel == "products/toc.bin" ? 8u : 24u) << rel;
    }
    // The next build with nothing changed takes the unchanged exit.
    EXPECT_TRUE(build_ok(t).unchanged);
  }
}

// At most 64 changed files are republished; a drop directory holding an
// entry sends the build to the full pipeline, which removes the blobs it
// read once it has published. A drop directory that is a link is not the
// index's: nothing in it is read or removed.
TEST(IndexBuild, StampOnlyBoundsAndTheDropDirectory) {
  const struct {
    const char* name;
    size_t touched;
    bool blob;
    bool carried;
    bool linked = false;  // the drop directory is a link to a folder elsewhere
  } cases[] = {
      {"64 touched", 64, false, true},
      {"65 touched", 65, false, false},
      {"1 touched, drop directory holds a blob", 1, true, false},
      {"1 touched, drop directory a link to a folder holding a blob", 1, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string src = d.file("src"), out = d.file("out");
    for (int i = 0; i < 65; ++i)
      write_file(src + "/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    return 1\n");
    ASSERT_TRUE(build_index(src, out).ok());
    for (size_t i = 0; i < c.touched; ++i) set_mtime(src + "/m" + std::to_string(i) + ".py", 5, 0);
    // A blob-shaped name is the index's to remove; any other entry is not.
    const std::string blob = out + "/products/" + std::string(64, 'a') + ".ppb";
    if (c.linked) {
      fs::remove_all(out + "/products");
      fs::create_directories(d.file("elsewhere"));
      fs::create_directory_symlink(d.file("elsewhere"), out + "/products");
    }
    if (c.blob) {
      write_file(blob, "x");
      write_file(out + "/products/notes.txt", "not a blob");
    }
    auto r = build_index(src, out);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().graph_carried, c.carried);
    EXPECT_EQ(r.value().files_parsed + r.value().files_replayed, 65u);
    if (c.carried) EXPECT_EQ(r.value().files_parsed, c.touched);
    EXPECT_EQ(fs::exists(blob), c.linked);
    if (c.blob) EXPECT_TRUE(fs::exists(out + "/products/notes.txt"));
  }
}

// The skipped self-check warns once per check that would have run.
TEST(IndexBuild, NoSelfcheckWarnsOncePerSkippedCheck) {
  const std::string warning =
      "warning: PELNAR_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will index "
      "silently\n";
  const struct {
    const char* name;
    bool prior;
    std::function<void(Tree&)> change;
    size_t warnings;
  } cases[] = {
      {"first build", false, [](Tree&) {}, 1},
      {"unchanged", true, [](Tree&) {}, 0},
      {"stamp-only", true, [](Tree& t) { set_mtime(t.src + "/a.py", 1, 1); }, 1},
      // A parse error keeps the compose strategies out: the full pipeline runs.
      {"full with a prior", true,
       [](Tree& t) { write_file(t.src + "/a.py", "def other():\n    pass\n\nx = = 1\n"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    if (c.prior) build_ok(t);
    c.change(t);
    EnvGuard skip("PELNAR_NO_SELFCHECK", "1");
    ::testing::internal::CaptureStderr();
    auto r = build_index(t.src, t.out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    size_t n = 0;
    for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++n;
    EXPECT_EQ(n, c.warnings) << err;
  }
}

TEST(IndexBuild, FailuresReturnTheirTextAndLeaveTheLiveGenerationAlone) {
  Tree t;
  build_ok(t);
  const std::string before = t.current();
  // A file standing where the products drop directory must go.
  write_file(t.src + "/c.py", "def c():\n    pass\n");
  fs::remove_all(t.out + "/products");
  write_file(t.out + "/products", "in the way");
  auto r = build_index(t.src, t.out);
  ASSERT_FALSE(r.ok());
  // Each error leads with the path it is about.
  EXPECT_EQ(r.error().message(), t.out + "/products: Not a directory (os error 20)");
  EXPECT_EQ(t.current(), before);

  auto missing = build_index(t.dir.file("no-such-tree"), t.dir.file("out2"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(t.dir.file("no-such-tree") + ": ", 0), 0u) << missing.error().message();

  // A link leading nowhere where the drop directory goes holds nothing: the
  // build removes it and makes the folder.
  fs::remove(t.out + "/products");
  fs::create_directory_symlink(t.dir.file("nowhere"), t.out + "/products");
  auto relinked = build_index(t.src, t.out);
  ASSERT_TRUE(relinked.ok()) << relinked.error().message();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t.out + "/products")));
  EXPECT_FALSE(fs::exists(t.dir.file("nowhere")));
}

// A file deleted while the walk runs (between the listing of its directory
// and the reading of its metadata) is left out and named with the reason;
// the build goes on and publishes the rest.
TEST(IndexBuild, AFileGoneDuringTheWalkIsLeftOutAndTheBuildGoesOn) {
  Tree t;
  write_file(t.src + "/pkg/c.py", "def gamma_helper():\n    return 2\n");
  ingest::set_listed_entry_hook([&](const std::string& path) {
    if (path.ends_with("/pkg/c.py")) fs::remove(path);
  });
  auto r = build_index(t.src, t.out);
  ingest::set_listed_entry_hook({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string canon = fs::canonical(t.src).string() + "/pkg/c.py";
  EXPECT_EQ(r->left_out, std::vector<std::string>{canon});
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r->left_out_reasons, (Reasons{{canon, "could not be read: No such file or directory"}}));
  EXPECT_EQ(r->files_left_out, 1u);
  auto g = kgstore::load(t.out);
  ASSERT_TRUE(g.ok());
  std::set<std::string> names;
  for (uint64_t id = 0; id < g->node_count(); ++id)
    if (auto n = g->node(id)) names.insert(std::string(n->name));
  EXPECT_TRUE(names.count("alpha") && names.count("beta"));
  EXPECT_FALSE(names.count("gamma_helper"));
}

// The names of the nodes the index at `out` holds.
std::set<std::string> node_names(const std::string& out) {
  std::set<std::string> names;
  auto g = kgstore::load(out);
  EXPECT_TRUE(g.ok());
  if (!g.ok()) return names;
  for (uint64_t id = 0; id < g->node_count(); ++id)
    if (auto n = g->node(id)) names.insert(std::string(n->name));
  return names;
}

// Files swapped between the walk and their read (for a link out of the
// tree, a FIFO, a link to a device, a folder, another file) are left out
// and named with what they are now; the build neither waits nor reads
// through them, and nothing from outside the tree reaches the index. The
// same holds for an edited file read by an incremental build.
TEST(IndexBuild, FilesSwappedBeforeTheirReadAreLeftOutAndNamed) {
  Tree t;
  ScratchDir outside;
  const std::string secret = outside.file("secret.py");
  write_file(secret, "def stolen_secret():\n    pass\n");
  using Swap = std::function<void(const std::string&)>;
  const Swap to_link = [&](const std::string& p) {
    fs::remove(p);
    fs::create_symlink(secret, p);
  };
  const std::map<std::string, std::pair<Swap, std::string>> swaps = {
      {"link.py", {to_link, "changed while the build ran: now a symbolic link"}},
      {"fifo.py",
       {[](const std::string& p) {
          fs::remove(p);
          ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
        },
        "changed while the build ran: now a FIFO"}},
      {"zero.py",
       {[](const std::string& p) {
          fs::remove(p);
          fs::create_symlink("/dev/zero", p);
        },
        "changed while the build ran: now a symbolic link"}},
      {"folder.py",
       {[](const std::string& p) {
          fs::remove(p);
          fs::create_directory(p);
        },
        "changed while the build ran: now a directory"}},
      {"other.py",
       {[](const std::string& p) {
          write_file(p + ".tmp", "def replacement_fn():\n    pass\n");
          fs::rename(p + ".tmp", p);
        },
        "changed while the build ran: replaced by another file"}},
  };
  for (const auto& [name, swap] : swaps) write_file(t.src + "/pkg/" + name, "def kept_" + name.substr(0, name.size() - 3) + "():\n    pass\n");
  const std::string canon = fs::canonical(t.src).string();
  ingest::set_tree_read_hook([&](const std::string& path) {
    for (const auto& [name, swap] : swaps)
      if (path == canon + "/pkg/" + name) swap.first(path);
  });
  auto r = build_index(t.src, t.out);
  ingest::set_tree_read_hook({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  Reasons want;
  for (const auto& [name, swap] : swaps) want.emplace_back(canon + "/pkg/" + name, swap.second);
  EXPECT_EQ(r->left_out_reasons, want);
  EXPECT_EQ(r->files_left_out, swaps.size());
  std::set<std::string> names = node_names(t.out);
  EXPECT_TRUE(names.count("alpha") && names.count("beta"));
  for (const char* absent : {"stolen_secret", "replacement_fn", "kept_link", "kept_fifo", "kept_zero"})
    EXPECT_FALSE(names.count(absent)) << absent;

  // An incremental build: the edited file, read to compose or to extract,
  // is a link out of the tree by then.
  for (const auto& [name, swap] : swaps) fs::remove_all(t.src + "/pkg/" + name);
  write_file(t.src + "/a.py", "def alpha():\n    return beta() + 1\n");
  ingest::set_tree_read_hook([&](const std::string& path) {
    if (path == canon + "/a.py" && !fs::is_symlink(path)) to_link(path);
  });
  auto again = build_index(t.src, t.out);
  ingest::set_tree_read_hook({});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->left_out_reasons, (Reasons{{canon + "/a.py", "changed while the build ran: now a symbolic link"}}));
  names = node_names(t.out);
  EXPECT_TRUE(names.count("beta"));
  EXPECT_FALSE(names.count("stolen_secret"));
  EXPECT_FALSE(names.count("alpha"));
}

// A folder left out of an incremental build (here a link out of the tree
// put in its place during the walk) is named, and so is every file the
// prior index held below it; the rest is built.
TEST(IndexBuild, AFolderLeftOutIsNamedWithThePriorFilesBelowIt) {
  Tree t;
  write_file(t.src + "/pkg/sub/c.py", "def gamma_helper():\n    return 2\n");
  build_ok(t);
  ScratchDir outside;
  write_file(outside.file("secret.py"), "def stolen_secret():\n    pass\n");
  const std::string canon = fs::canonical(t.src).string();
  ingest::set_opening_dir_hook([&](const std::string& path) {
    if (path != canon + "/pkg") return;
    fs::rename(path, t.dir.file("pkg.moved"));
    fs::create_directory_symlink(outside.path(), path);
  });
  auto r = build_index(t.src, t.out);
  ingest::set_opening_dir_hook({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string why = "changed while the build ran: now a symbolic link";
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r->left_out_reasons, (Reasons{{canon + "/pkg/", why},
                                          {canon + "/pkg/b.py", "its folder was left out: " + why},
                                          {canon + "/pkg/sub/c.py", "its folder was left out: " + why}}));
  const std::set<std::string> names = node_names(t.out);
  EXPECT_TRUE(names.count("alpha"));
  EXPECT_FALSE(names.count("beta") || names.count("gamma_helper") || names.count("stolen_secret"));
}

TEST(IndexBuild, StreamBudgetAndBucketCount) {
  constexpr uint64_t M = 1u << 20;
  const struct {
    const char* setting;
    uint64_t cpus, want;
  } budgets[] = {
      {"+100", 8, 100 * M}, {"0", 8, 192 * M}, {"", 8, 192 * M}, {"-5", 8, 192 * M}, {"12a", 8, 192 * M},
      {nullptr, 2, 64 * M}, {nullptr, 3, 72 * M}, {nullptr, 8, 192 * M}, {nullptr, 40, 768 * M},
      {nullptr, 0, 64 * M},
  };
  for (const auto& b : budgets)
    EXPECT_EQ(stream_budget_bytes_for(b.setting ? std::optional<std::string_view>(b.setting) : std::nullopt, b.cpus),
              b.want)
        << (b.setting ? b.setting : "unset") << " " << b.cpus;
  const std::pair<uint64_t, uint32_t> buckets[] = {
      {0, 16}, {512, 16}, {513, 16}, {8193, 32}, {1048576, 2048}, {2097153, 4096}, {1ull << 40, 4096}};
  for (auto [n, want] : buckets) EXPECT_EQ(stream_bucket_count(n), want) << n;
}

TEST(IndexBuild, LimitTexts) {
  EXPECT_EQ(node_limit_message(4294967296u),
            "index exceeds the supported node limit: 4294967296 definitions (max 4294967295); node ids are "
            "32-bit \u2014 split the corpus into multiple indexes");
  EXPECT_EQ(heap_limit_message(5000000000u),
            "index string heap exceeds the 4 GiB addressable limit: 5000000000 bytes (max 4294967295); "
            "names/paths/signatures use 32-bit offsets \u2014 split the corpus into multiple indexes");
  IndexReport r;
  r.unchanged = true;
  r.nodes = 7;
  EXPECT_EQ(build_line(r), "unchanged \u2014 reused existing index (7 nodes)");
  r = {};
  r.files_parsed = 1;
  r.nodes = 5;
  r.refs_resolved = 2;
  r.refs_masked = 1;
  EXPECT_EQ(build_line(r),
            "parsed 1 files (0 replayed from cache) \u2192 5 nodes; refs: 2 resolved, 0 ambiguous, 0 external, 1 masked");
  r.files_left_out = 2;
  EXPECT_EQ(build_line(r), "parsed 1 files (0 replayed from cache) \u2192 5 nodes; refs: 2 resolved, 0 ambiguous, "
                           "0 external, 1 masked; 2 files left out");
  r.unchanged = true;
  EXPECT_EQ(build_line(r), "unchanged \u2014 reused existing index (5 nodes); 2 files left out");
}

}  // namespace
}  // namespace pelnar::index
