// A live generation damaged in place after its publication (a changed
// byte, a truncated file): the rebuild never carries the damage forward.
// A default rebuild notices files whose length disagrees with what the
// generation records and takes the full pipeline; a verified rebuild
// (PELNAR_VERIFY_CACHE=1) also checks every byte it would reuse. Each case
// ends equal to a fresh build of the same tree. A prior file swapped for a
// link at the very moment a build carries it is copied, never published.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "build_in_child.h"
#include "index/driver/integrity.h"
#include "index/records.h"
#include "index_compose_answers.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "test_util.h"
#include "util/fs_ops.h"
#include "util/index_tree.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using compose_answers::SourceTree;
using testing_util::EnvGuard;

void write_tree(const SourceTree& t) {
  compose_answers::write_file(t.src + "/a.py", "def alpha():\n    return beta()\n");
  compose_answers::write_file(t.src + "/pkg/b.py",
                         "def beta():\n    return 1\n\nclass Gamma:\n    def run(self):\n        alpha()\n");
  compose_answers::write_file(t.src + "/pkg/c.py", "from pkg.b import beta\n\ndef delta(x):\n    return beta() + x\n");
  t.settle();
}

IndexReport build_ok(const std::string& src, const std::string& out, bool verify) {
  EnvGuard g("PELNAR_VERIFY_CACHE", verify ? "1" : nullptr);
  auto r = build_index(src, out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : IndexReport{};
}

// The largest slab of `dir` whose name ends in `ext` (never the table of
// contents).
std::string largest(const std::string& dir, const std::string& ext) {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (!p.ends_with(ext) || e.path().filename() == "toc.bin" || !e.is_regular_file()) continue;
    if (best.empty() || e.file_size() > size) best = p, size = e.file_size();
  }
  EXPECT_FALSE(best.empty()) << dir << " holds no " << ext;
  return best;
}

// Rewrites the file through a new inode (the generation shares its inodes
// with no other, but the test must not reach into a prior one either).
void rewrite(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = testing_util::read_text(path);
  change(bytes);
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// The node records of a generation (flat or bucketed), as text lines.
std::vector<std::string> node_lines(const std::string& index_dir) {
  std::vector<std::string> out;
  auto g = kgstore::load(index_dir);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
  if (!g.ok()) return out;
  for (uint64_t id = 0; id < g.value().node_count(); ++id) {
    auto n = g.value().node(id);
    out.push_back(n ? compose_answers::cat(n->name, " ", n->path, " [", n->signature, "] ", n->span_start, "-",
                                           n->span_end)
                    : "missing");
  }
  return out;
}

// Adds a caller with an argument in a file of its own and edits another
// file, so that the live generation links the prior's slabs of the
// untouched buckets; answers the largest slab of `family` (a directory of
// the generation) named `*ext` that is a file of both generations.
std::string linked_slab(const SourceTree& t, const std::string& family, const std::string& ext) {
  t.edit("flow.py", "from pkg.c import delta\n\ndef run(v):\n    return delta(v + 1)\n");
  build_ok(t.src, t.out, false);
  t.edit("pkg/c.py", "from pkg.b import beta\n\ndef delta(x):\n    return beta() - x\n");
  build_ok(t.src, t.out, false);
  std::string linked;
  for (const auto& e : fs::directory_iterator(t.gen() + "/" + family)) {
    const std::string p = e.path().string();
    if (e.path().filename() == "toc.bin" || !p.ends_with(ext) || fs::hard_link_count(e.path()) < 2) continue;
    if (linked.empty() || e.file_size() > fs::file_size(linked)) linked = p;
  }
  EXPECT_FALSE(linked.empty()) << "no " << family << " slab is shared with the prior generation";
  return linked;
}

// Cuts a linked slab of `family` short by a byte in place (every generation
// linking it sees the damage) and edits another file, so that the rebuild
// could compose.
std::function<void(const SourceTree&, const std::string&)> cut_linked(std::string family, std::string ext) {
  return [family, ext](const SourceTree& t, const std::string&) {
    const std::string slab = linked_slab(t, family, ext);
    ASSERT_FALSE(slab.empty());
    fs::resize_file(slab, fs::file_size(slab) - 1);
    t.edit("pkg/c.py", "from pkg.b import beta\n\ndef delta(x):\n    return beta() * x + 1\n");
  };
}

// Replaces CURRENT with `text`, where "<id>" stands for the live
// generation's id.
std::function<void(const SourceTree&, const std::string&)> damaged_current(std::string text) {
  return [text](const SourceTree& t, const std::string& gen) {
    std::string body = text;
    if (const size_t at = body.find("<id>"); at != std::string::npos)
      body.replace(at, 4, fs::path(gen).filename().string());
    rewrite(t.out + "/CURRENT", [&](std::string& b) { b = body; });
  };
}

// Cuts the generation file `rel` to `keep` of its bytes (or, with
// `other`, puts other bytes of another length in its place), through a new
// inode; with `edit`, edits another file too, so that the rebuild could
// carry the file.
std::function<void(const SourceTree&, const std::string&)> cut_file(std::string rel, double keep, bool edit,
                                                                    bool other = false) {
  return [rel, keep, edit, other](const SourceTree& t, const std::string& gen) {
    const std::string path = gen + "/" + rel;
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    rewrite(path, [&](std::string& b) {
      if (other) b = std::string(b.size() / 3 + 5, 'x');
      else b.resize(static_cast<size_t>(static_cast<double>(b.size()) * keep));
    });
    if (edit) t.edit("pkg/c.py", "from pkg.b import beta\n\ndef delta(x):\n    return beta() + 2 * x\n");
  };
}

struct Case {
  const char* name;
  const char* format;  // PELNAR_FORMAT
  // Damages the live generation `gen`; may edit the tree too.
  std::function<void(const SourceTree&, const std::string& gen)> damage;
  bool verify;          // the rebuild is a verified one
  bool load_fails;      // the damage alone makes the live generation fail to load
  bool evidence_fails = false;  // its evidence queries fail (a damaged evidence family)
};

TEST(IndexBuildDamage, RebuildsOfADamagedGenerationEqualAFreshBuild) {
  const std::vector<Case> cases = {
      {"changed byte in a product, another file edited", "",
       [](const SourceTree& t, const std::string& gen) {
         bool found = false;
         for (const auto& e : fs::directory_iterator(gen + "/products")) {
           if (e.path().extension() != ".pack") continue;
           rewrite(e.path().string(), [&](std::string& b) {
             const size_t at = b.find("alpha");
             if (at == std::string::npos) return;
             b[at + 4] = 'z';  // "alphz": a name in no source file
             found = true;
           });
         }
         ASSERT_TRUE(found);
         t.edit("pkg/c.py", "from pkg.b import beta\n\ndef delta(x):\n    return beta() - x\n");
       },
       true, false},
      {"changed byte in a heap slab", "",
       [](const SourceTree&, const std::string& gen) {
         rewrite(largest(gen + "/nodes", ".heap"), [](std::string& b) { b[b.size() / 2] ^= 0x01; });
       },
       true, false},
      {"heap slab truncated to nothing, default rebuild", "",
       [](const SourceTree&, const std::string& gen) { fs::resize_file(largest(gen + "/nodes", ".heap"), 0); },
       false, true},
      {"heap slab truncated to nothing, verified rebuild", "",
       [](const SourceTree&, const std::string& gen) { fs::resize_file(largest(gen + "/nodes", ".heap"), 0); },
       true, true},
      {"edge slab cut short, default rebuild", "",
       [](const SourceTree&, const std::string& gen) {
         const std::string slab = largest(gen + "/edges", ".bin");
         fs::resize_file(slab, fs::file_size(slab) - 1);
       },
       false, false},
      {"linked node slab cut short in place, another file edited", "", cut_linked("nodes", ".pseg"), false, true},
      {"linked heap slab cut short in place, another file edited", "", cut_linked("nodes", ".heap"), false, true},
      {"linked edge slab cut short in place, another file edited", "", cut_linked("edges", ".bin"), false, false},
      {"linked evidence slab cut short in place, another file edited", "", cut_linked("evidence", ".bin"), false,
       false, true},
      {"flat evidence.bin truncated", "flat",
       [](const SourceTree&, const std::string& gen) {
         fs::resize_file(gen + "/evidence.bin", fs::file_size(gen + "/evidence.bin") - 4);
       },
       false, false, true},
      {"linked usage slab cut short in place, another file edited", "", cut_linked("usage", ".idx"), false, false},
      {"linked sigs slab cut short in place, another file edited", "", cut_linked("sigs", ".bin"), false, false},
      {"linked data-flow slab cut short in place, another file edited", "", cut_linked("dataflow", ".bin"), false,
       false},
      {"changed byte in place in a linked data-flow slab, verified rebuild", "",
       [](const SourceTree& t, const std::string&) {
         const std::string slab = linked_slab(t, "dataflow", ".bin");
         ASSERT_FALSE(slab.empty());
         std::fstream f(slab, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(slab) - 1));
         f.put('~');
       },
       true, false},
      // A CURRENT that names no generation is rebuilt like a missing one.
      {"CURRENT emptied", "", damaged_current(""), false, true},
      {"CURRENT holding another text", "", damaged_current("hello\n"), false, true},
      {"CURRENT naming a directory that is no generation", "", damaged_current("fen/<id>\n"), false, true},
      {"flat strings.heap truncated, default rebuild", "flat",
       [](const SourceTree&, const std::string& gen) {
         fs::resize_file(gen + "/strings.heap", fs::file_size(gen + "/strings.heap") / 2);
       },
       false, true},
      {"flat strings.heap truncated, verified rebuild", "flat",
       [](const SourceTree&, const std::string& gen) {
         fs::resize_file(gen + "/strings.heap", fs::file_size(gen + "/strings.heap") / 2);
       },
       true, true},
      // Whole files whose formats record their lengths, cut before their
      // formats tell it (inside a header or the records) or of another
      // format: never kept, never carried.
      {"reach.bin cut in half", "", cut_file("reach.bin", 0.5, false), false, false},
      {"reach.bin cut in half, another file edited", "", cut_file("reach.bin", 0.5, true), false, false},
      {"reach.bin of other bytes, another file edited", "", cut_file("reach.bin", 1, true, true), false, false},
      {"flat reach.bin emptied, another file edited", "flat", cut_file("reach.bin", 0, true), false, false},
      {"products/toc.bin cut short", "", cut_file("products/toc.bin", 0.99, false), false, false},
      {"products/toc.bin cut short, another file edited", "", cut_file("products/toc.bin", 0.99, true), false,
       false},
      {"flat products.idx cut short, another file edited", "flat", cut_file("products.idx", 0.99, true), false,
       false},
      {"flat dataflow.bin emptied", "flat", cut_file("dataflow.bin", 0, false), false, false},
      {"manifest.bin cut in half, another file edited", "", cut_file("manifest.bin", 0.5, true), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard format("PELNAR_FORMAT", *c.format ? c.format : nullptr);
    SourceTree t;
    write_tree(t);
    build_ok(t.src, t.out, false);
    const std::string gen = t.gen();
    c.damage(t, gen);
    auto loaded = kgstore::load(t.out);
    EXPECT_EQ(!loaded.ok(), c.load_fails);
    if (!loaded.ok() && std::string(c.format) == "flat")
      EXPECT_NE(loaded.error().text().find(gen + "/strings.heap: " +
                                           std::to_string(fs::file_size(gen + "/strings.heap")) +
                                           " bytes, its nodes' texts end at "),
                std::string::npos)
          << loaded.error().text();
    if (loaded.ok()) {
      // Every node has its evidence read: a damaged family fails, never answers empty.
      auto why = records::evidence_records(*loaded, 0, 1, std::nullopt);
      EXPECT_EQ(!why.ok(), c.evidence_fails);
      if (!why.ok())
        EXPECT_TRUE(why.error().starts_with("corrupt segment: evidence family: " + t.gen())) << why.error();
    }

    const IndexReport r = build_ok(t.src, t.out, c.verify);
    EXPECT_FALSE(r.unchanged);
    EXPECT_EQ(graph_damage(t.gen(), ReuseCheck::Digests), std::nullopt);
    EXPECT_EQ(pack_damage(t.gen()), std::nullopt);

    const std::string fresh = t.dir.file("fresh");
    build_ok(t.src, fresh, false);
    if (*c.format) {
      EXPECT_EQ(node_lines(t.out), node_lines(fresh));
    } else {
      compose_answers::expect_same_answers(t.out, fresh);
    }
    // The repaired generation is sound for the plain build that follows.
    EXPECT_TRUE(build_ok(t.src, t.out, false).unchanged);
  }
}

// What each depth of the check notices: lengths by a stat of each file,
// bytes only when digested.
TEST(IndexBuildDamage, LengthsAndDigestsOfTheGraphFiles) {
  SourceTree t;
  write_tree(t);
  build_ok(t.src, t.out, false);
  const std::string gen = t.gen();
  EXPECT_FALSE(graph_damage(gen, ReuseCheck::Digests).has_value());
  EXPECT_FALSE(pack_damage(gen).has_value());

  const std::string heap = largest(gen + "/nodes", ".heap");
  rewrite(heap, [](std::string& b) { b[0] ^= 0x20; });
  EXPECT_FALSE(graph_damage(gen, ReuseCheck::Lengths).has_value());
  auto d = graph_damage(gen, ReuseCheck::Digests);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find(heap), std::string::npos) << *d;

  const std::string sigs = largest(gen + "/sigs", ".bin");
  fs::resize_file(sigs, fs::file_size(sigs) + 3);
  d = graph_damage(gen, ReuseCheck::Lengths);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find(sigs), std::string::npos) << *d;

  const std::string bucket = largest(gen + "/products", ".pack");
  fs::resize_file(bucket, fs::file_size(bucket) - 1);
  d = pack_damage(gen);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find(bucket), std::string::npos) << *d;
  fs::resize_file(sigs, fs::file_size(sigs) - 3);
  fs::resize_file(bucket, fs::file_size(bucket) + 1);

  // Whole files cut before their formats tell their lengths, and the
  // files of a generation written before the adjacency cache and names
  // families: the cache's 24-byte binding and the whole names index.
  const std::string reach = gen + "/reach.bin";
  const std::string reach_bytes = testing_util::read_text(reach);
  fs::resize_file(reach, 10);
  EXPECT_EQ(graph_damage(gen, ReuseCheck::Lengths), reach + ": 10 bytes, its records end at 20 or later");
  rewrite(reach, [&](std::string& b) { b = reach_bytes; });
  EXPECT_EQ(graph_damage(gen, ReuseCheck::Lengths), std::nullopt);
  testing_util::write_bytes(gen + "/graph.stamp", std::vector<uint8_t>(23, 0));
  EXPECT_EQ(graph_damage(gen, ReuseCheck::Lengths), gen + "/graph.stamp: 23 bytes, its format records 24");
  fs::remove(gen + "/graph.stamp");
  testing_util::write_bytes(gen + "/names.idx", std::vector<uint8_t>(8, 0));
  EXPECT_EQ(graph_damage(gen, ReuseCheck::Lengths), gen + "/names.idx: does not match the node store");
}

// A prior file swapped at the moment a build carries it by link(2): the
// fault hook, called by the link just before it is made, puts a link to a
// copy of the file (or of its folder) elsewhere in its place, as a racing
// writer would. The link then names whatever it finds. A swapped file is
// copied from the file the build checked: the build succeeds, and its
// generation holds no link and no name of the copy. A swapped folder fails
// the build, naming the link, or is copied; nothing is published through it
// and the next plain build rebuilds over it.
TEST(IndexBuildDamage, APriorFileSwappedForALinkAtItsCarryIsNeverPublished) {
  struct Race {
    const char* name;
    const char* family;  // the folder of the generation whose first carried file is swapped
    bool folder;         // the folder is swapped, not the file
  };
  const Race races[] = {
      {"node slab", "nodes", false},
      {"edge slab", "edges", false},
      {"product bucket", "products", false},
      {"node folder", "nodes", true},
  };
  const std::string kEdit = "from pkg.b import beta\n\ndef delta(x):\n    return beta() - x\n";
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    SourceTree t;
    write_tree(t);
    build_ok(t.src, t.out, false);
    const std::string prior = t.gen();
    t.edit("pkg/c.py", kEdit);
    const std::string elsewhere = t.dir.file("elsewhere");
    fs::create_directories(elsewhere);
    const std::string family = prior + "/" + race.family + "/";

    auto swap_at_link = [&] {
      util::fs_ops::set_fault_hook([&, done = false](util::fs_ops::Op op, std::string_view path) mutable -> int {
        if (op == util::fs_ops::Op::Fsync) return -1;
        if (done || op != util::fs_ops::Op::Link || !path.starts_with(family)) return 0;
        done = true;
        const fs::path from(path);
        const fs::path moved = race.folder ? from.parent_path() : from;
        const fs::path copy = fs::path(elsewhere) / moved.filename();
        fs::copy(moved, copy, fs::copy_options::recursive);
        fs::remove_all(moved);
        fs::create_symlink(copy, moved);
        return 0;
      });
      return true;
    };
    const testing_util::ChildBuild child =
        testing_util::build_in_child(t.src, t.out, 120, [](const IndexReport& r) { return !r.unchanged; }, swap_at_link);
    const std::string swapped = prior + "/" + race.family;
    ASSERT_TRUE(race.folder ? fs::is_symlink(swapped)
                            : std::any_of(fs::directory_iterator(swapped), fs::directory_iterator(),
                                          [](const fs::directory_entry& e) { return e.is_symlink(); }))
        << "nothing of " << race.family << " was carried by a link";

    // Whatever the build said, the live generation holds no link and no
    // name of a file elsewhere.
    auto no_foreign_names = [&](const std::string& gen) {
      if (auto link = util::tree_damage(gen, util::TreeCheck::Links)) ADD_FAILURE() << link->text();
      std::vector<ino_t> foreign;
      for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0) foreign.push_back(st.st_ino);
      }
      for (const auto& e : fs::recursive_directory_iterator(gen)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && std::find(foreign.begin(), foreign.end(), st.st_ino) != foreign.end())
          ADD_FAILURE() << e.path() << " is a name of a file elsewhere";
      }
    };
    if (race.folder && !child.clean()) {
      EXPECT_NE(child.error_text.find(swapped + ": is a symbolic link"), std::string::npos) << child.error_text;
      EXPECT_EQ(t.gen(), prior);  // nothing published
    } else {
      EXPECT_TRUE(child.clean()) << child.describe() << "\n" << child.error_text;
      EXPECT_NE(t.gen(), prior);
      no_foreign_names(t.gen());
    }

    // The next plain build carries nothing through the link left behind.
    const IndexReport again = build_ok(t.src, t.out, false);
    if (race.folder && !child.clean()) EXPECT_FALSE(again.unchanged);
    no_foreign_names(t.gen());
    const std::string fresh = t.dir.file("fresh");
    build_ok(t.src, fresh, false);
    compose_answers::expect_same_answers(t.out, fresh);
  }
}

}  // namespace
}  // namespace pelnar::index
