// The small files a build consults beside the sources. An ignore file the
// build cannot take as one (a FIFO, a link, a device, a folder, one past
// the bound, one it may not read) is skipped and named in the build's
// warning, and the build goes on without its patterns: it never waits on
// such a file, never reads through a link in the tree, never reads past the
// bound. A go.mod of any kind neither stalls the build nor is read without
// bound. Each case builds in a child process under a hang detector; those
// of files the build may not read run without the superuser's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "build_in_child.h"
#include "ingest/tree_file.h"
#include "test_util.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::write_file;

constexpr unsigned kBoundSeconds = 60;

// Gives the tree below `path` to "nobody", for a child that gives up the
// superuser's rights.
void give_to_nobody(const std::string& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
}

TEST(IndexConsultedFiles, IgnoreFilesOfEveryKindAreSkippedAndNamed) {
  struct Case {
    const char* what;
    const char* file;  // below the scratch directory
    std::function<void(const std::string&)> make;
    const char* why;   // none: read, and its patterns apply
    bool unprivileged = false;
  };
  const auto link_to = [](const char* target) {
    return [target](const std::string& p) { fs::create_symlink(target, p); };
  };
  const auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  const auto unreadable = [](const std::string& p) {
    write_file(p, "skip.py\n");
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  };
  const Case cases[] = {
      {"a regular .gitignore", "src/.gitignore", [](const std::string& p) { write_file(p, "skip.py\n"); }, nullptr},
      {"a .gitignore that is a FIFO", "src/.gitignore", fifo, "not a regular file: a FIFO"},
      {"a .gitignore linked to /dev/zero", "src/.gitignore", link_to("/dev/zero"), "a symbolic link, not followed"},
      {"an .ignore linked to /proc/self/pagemap", "src/.ignore", link_to("/proc/self/pagemap"),
       "a symbolic link, not followed"},
      // Git does not follow such a link in the work tree either.
      {"a .gitignore linked to a file of the tree", "src/.gitignore", link_to("rules.txt"),
       "a symbolic link, not followed"},
      {"a .gitignore that is a folder", "src/.gitignore", [](const std::string& p) { fs::create_directory(p); },
       "not a regular file: a directory"},
      {"an .ignore past the bound", "src/.ignore",
       [](const std::string& p) {
         write_file(p, "skip.py\n");
         fs::resize_file(p, ingest::kMaxIgnoreFileBytes + 1);  // sparse
       },
       "larger than 2 MiB"},
      // The repository's exclude file and the global excludes are followed
      // through a link, as git follows them, but read only when regular
      // and within the bound.
      {"an exclude file linked to /dev/zero", "src/.git/info/exclude", link_to("/dev/zero"),
       "not a regular file: a device"},
      {"an exclude file that is a FIFO", "src/.git/info/exclude", fifo, "not a regular file: a FIFO"},
      {"global excludes linked to /proc/self/pagemap", "home/xdg/git/ignore", link_to("/proc/self/pagemap"),
       "larger than 2 MiB"},
      {"an unreadable .gitignore", "src/.gitignore", unreadable, "could not be read: Permission denied", true},
      {"an unreadable exclude file", "src/.git/info/exclude", unreadable, "could not be read: Permission denied",
       true},
      {"unreadable global excludes", "home/xdg/git/ignore", unreadable, "could not be read: Permission denied",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string dir = fs::canonical(scratch.path()).string();
    const std::string src = dir + "/src";
    write_file(src + "/a.py", "def alpha():\n    return 1\n");
    write_file(src + "/skip.py", "def skipped():\n    return 2\n");
    write_file(src + "/rules.txt", "skip.py\n");
    fs::create_directories(src + "/.git/info");
    fs::create_directories(dir + "/home/xdg/git");
    const std::string path = dir + "/" + c.file;
    c.make(path);
    if (c.unprivileged) give_to_nobody(dir);
    // Read, the file's patterns leave skip.py out; skipped, they do not.
    const uint64_t files = c.why ? 2 : 1;
    const testing_util::ChildBuild child = testing_util::build_in_child(
        src, dir + "/out", kBoundSeconds, [files](const IndexReport& r) { return r.files_parsed == files; },
        [&] {
          ::setenv("HOME", (dir + "/home").c_str(), 1);
          ::setenv("XDG_CONFIG_HOME", (dir + "/home/xdg").c_str(), 1);
          return !c.unprivileged || testing_util::drop_to_nobody();
        });
    EXPECT_TRUE(child.clean()) << child.describe() << "\n" << child.error_text;
    if (c.why) {
      EXPECT_NE(child.error_text.find("warning: 1 ignore files skipped, their patterns not applied: " + path + " (" +
                                      c.why + ")\n"),
                std::string::npos)
          << child.error_text;
    } else {
      EXPECT_EQ(child.error_text.find("ignore files skipped"), std::string::npos) << child.error_text;
    }
    if (c.unprivileged) ::chmod(path.c_str(), 0644);
  }
}

// A go.mod in place of which lies a FIFO or a link to a device or to a
// kernel file without end: the build goes on (the Go files indexed, the
// module path unknown) and reads no more than the first MiB.
TEST(IndexConsultedFiles, AGoModOfAnyKindNeitherStallsNorFloodsTheBuild) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to /proc/self/pagemap", [](const std::string& p) { fs::create_symlink("/proc/self/pagemap", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string src = dir.file("src");
    write_file(src + "/main.go", "package main\n\nimport \"example.com/m/pkg\"\n\nfunc main() { pkg.F() }\n");
    write_file(src + "/pkg/f.go", "package pkg\n\nfunc F() {}\n");
    c.make(src + "/go.mod");
    const testing_util::ChildBuild child = testing_util::build_in_child(
        src, dir.file("out"), kBoundSeconds, [](const IndexReport& r) { return r.files_parsed == 2; });
    EXPECT_TRUE(child.clean()) << child.describe() << "\n" << child.error_text;
  }
}

}  // namespace
}  // namespace pelnar::index
