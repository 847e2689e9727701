// Opening inside an index directory: below a directory the process noted
// as an index's, a link at any level fails the open naming the link; above
// it, and for directories never noted, the path is the user's and links on
// it are followed. A walk of a generation finds a link at any level, an
// entry of another kind and (without the superuser's rights) a file it
// cannot read. A carried link names the very file checked, or is undone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"
#include "util/fs_ops.h"
#include "util/index_file.h"
#include "util/index_tree.h"

namespace pelnar::util {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::write_file;

// An index at <root>/idx (noted) with gen/g/nodes/0.pseg and a top file,
// another tree at <root>/other of the same shape, and a link to the index
// directory at <root>/via.
struct Layout {
  ScratchDir dir;
  std::string idx = dir.file("idx");
  std::string other = dir.file("other");
  Layout() {
    for (const std::string& d : {idx, other}) {
      write_file(d + "/gen/g/nodes/0.pseg", "ours " + d);
      write_file(d + "/gen/g/manifest.bin", "manifest");
      write_file(d + "/CURRENT", "gen/g\n");
    }
    fs::create_directory_symlink(idx, dir.file("via"));
    note_index_dir(idx);
    note_index_dir(dir.file("via"));
  }
  // Replaces `rel` (below the index) by a link to the same entry of the other tree.
  void link(const std::string& rel) const {
    fs::remove_all(idx + "/" + rel);
    fs::create_symlink(other + "/" + rel, idx + "/" + rel);
  }
};

TEST(IndexTree, ALinkAtAnyLevelBelowANotedIndexIsNamed) {
  struct Case {
    const char* linked;  // replaced by a link to the other tree's, "" for none
    const char* opened;  // below the index
    const char* error;   // "" when it opens; else the error's lead, below the index
  };
  const Case cases[] = {
      {"", "gen/g/nodes/0.pseg", ""},
      {"gen", "gen/g/nodes/0.pseg", "gen: is a symbolic link"},
      {"gen/g", "gen/g/nodes/0.pseg", "gen/g: is a symbolic link"},
      {"gen/g/nodes", "gen/g/nodes/0.pseg", "gen/g/nodes: is a symbolic link"},
      {"gen/g/nodes/0.pseg", "gen/g/nodes/0.pseg", "gen/g/nodes/0.pseg: is a symbolic link"},
      {"gen/g", "gen/g/manifest.bin", "gen/g: is a symbolic link"},
      {"gen/g/nodes", "gen//g/./nodes/0.pseg", "gen/g/nodes: is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.linked) + " / " + c.opened);
    Layout l;
    if (*c.linked) l.link(c.linked);
    for (const std::string& top : {l.idx, l.dir.file("via")}) {
      auto f = open_index_file(top + "/" + c.opened);
      if (!*c.error) {
        EXPECT_TRUE(f.ok()) << f.error().text();
        continue;
      }
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().kind, IoKind::InvalidData);
      EXPECT_TRUE(f.error().text().starts_with(top + "/" + c.error)) << f.error().text();
      EXPECT_FALSE(is_plain_file(top + "/" + c.opened));
      auto walk = tree_damage(top + "/gen/g", TreeCheck::Links);
      ASSERT_TRUE(walk.has_value());
      EXPECT_EQ(walk->reason, "is a symbolic link");
    }
  }
}

TEST(IndexTree, LinksOutsideANotedIndexAreTheUsers) {
  Layout l;
  // A directory never noted: a folder link on the way is followed.
  fs::remove_all(l.other + "/gen/g/nodes");
  fs::create_directories(l.dir.file("elsewhere"));
  write_file(l.dir.file("elsewhere/0.pseg"), "elsewhere");
  fs::create_directory_symlink(l.dir.file("elsewhere"), l.other + "/gen/g/nodes");
  auto f = open_index_file(l.other + "/gen/g/nodes/0.pseg");
  EXPECT_TRUE(f.ok()) << f.error().text();
  // A missing file below a noted index is the system's error, not a link.
  auto missing = open_index_file(l.idx + "/gen/g/nodes/9.pseg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  auto no_folder = open_index_file(l.idx + "/gen/h/nodes/0.pseg");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().os_code, ENOENT);
}

TEST(IndexTree, AWalkFindsEntriesOfAnotherKindAndFilesItCannotRead) {
  Layout l;
  const std::string gen = l.idx + "/gen/g";
  EXPECT_FALSE(tree_damage(gen, TreeCheck::LinksAndReads).has_value());
  ASSERT_EQ(::mkfifo((gen + "/nodes/1.pseg").c_str(), 0644), 0);
  EXPECT_FALSE(tree_damage(gen, TreeCheck::Links).has_value());
  auto fifo = tree_damage(gen, TreeCheck::LinksAndReads);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->text(), gen + "/nodes/1.pseg: is a FIFO");
  fs::remove(gen + "/nodes/1.pseg");

  // Mode 000 stops only a user without the superuser's rights: the walk is
  // tried in a child that gives them up.
  ASSERT_EQ(::chmod((gen + "/nodes/0.pseg").c_str(), 0), 0);
  if (::geteuid() == 0) ASSERT_EQ(::chown(l.dir.path().c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(l.dir.path()))
    if (::geteuid() == 0) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testing_util::drop_to_nobody()) std::_Exit(3);
    auto denied = tree_damage(gen, TreeCheck::LinksAndReads);
    std::_Exit(denied && denied->text() == gen + "/nodes/0.pseg: Permission denied" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IndexTree, ACarriedLinkIsTheFileCheckedOrIsUndone) {
  Layout l;
  const std::string from = l.idx + "/gen/g/nodes/0.pseg";
  write_file(l.idx + "/gen/n/nodes/keep", "");
  const std::string to = l.idx + "/gen/n/nodes/0.pseg";
  auto plain = link_index_file(from, to);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->linked);
  EXPECT_EQ(fs::hard_link_count(from), 2u);
  fs::remove(to);

  // Swapped for a link, or its folder for a link to a copy, just before
  // the link is made: the name made is not the file checked, and goes.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder swapped" : "file swapped");
    Layout s;
    const std::string src = s.idx + "/gen/g/nodes/0.pseg", dst = s.idx + "/gen/g/0.pseg.carried";
    fs_ops::set_fault_hook([&](fs_ops::Op op, std::string_view) {
      if (op != fs_ops::Op::Link) return 0;
      if (folder) {
        fs::copy(s.idx + "/gen/g/nodes", s.dir.file("copy"), fs::copy_options::recursive);
        fs::remove_all(s.idx + "/gen/g/nodes");
        fs::create_directory_symlink(s.dir.file("copy"), s.idx + "/gen/g/nodes");
      } else {
        fs::remove(src);
        fs::create_symlink(s.other + "/gen/g/nodes/0.pseg", src);
      }
      return 0;
    });
    auto raced = link_index_file(src, dst);
    fs_ops::set_fault_hook(nullptr);
    ASSERT_TRUE(raced.ok()) << raced.error().text();
    EXPECT_FALSE(raced->linked);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
    // What was checked is still at hand for a copy.
    EXPECT_EQ(testing_util::read_text("/proc/self/fd/" + std::to_string(raced->source.fd.get())),
              "ours " + s.idx);
  }
}

}  // namespace
}  // namespace pelnar::util
