// The parallel walker against git as the oracle, the ignore pattern
// language, and the walker's edge cases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ingest/ignore.h"
#include "ingest/walker.h"
#include "test_util.h"

namespace ingest = pelnar::ingest;
namespace fs = std::filesystem;
using pelnar::testing_util::ScratchDir;
using pelnar::testing_util::write_file;
using pelnar::testing_util::write_text;

namespace {

// HOME and XDG_CONFIG_HOME inside a scratch directory for the test's life.
class IsolatedHome {
 public:
  IsolatedHome() {
    // The old values must be saved before the setenv calls below, or the destructor would put the
    // scratch paths back.
    save("HOME", home_);
    save("XDG_CONFIG_HOME", xdg_);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(dir_.file("xdg/git"));
  }
  ~IsolatedHome() {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
  }
  // Git reads this path under XDG_CONFIG_HOME as the user's global ignore file when its
  // configuration names no other.
  std::string global_ignore() const { return dir_.file("xdg/git/ignore"); }
  const ScratchDir& dir() const { return dir_; }

 private:
  static void save(const char* n, std::optional<std::string>& slot) {
    // An unset variable leaves the slot empty, which restore turns back into unsetenv rather than
    // an empty value. The text is copied because a later setenv may invalidate the pointer.
    if (const char* v = std::getenv(n)) slot = v;
  }
  static void restore(const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  }
  ScratchDir dir_;
  std::optional<std::string> home_, xdg_;
};

// Each visitor gathers files in its own mine_ without a lock and adds them to the shared list when
// it is destroyed. The shared list is therefore complete only once all visitors are gone, which
// walk() relies on after walk_parallel returns. Errors go to the shared list at once, under the
// mutex.
class Collect final : public ingest::WalkVisitor {
 public:
  Collect(std::mutex& mu, std::vector<std::string>& out, std::vector<std::string>& errors)
      : mu_(mu), out_(out), errors_(errors) {}
  ingest::WalkState visit(const ingest::DirEntry& e) override {
    if (e.type == ingest::EntryType::File) mine_.push_back(e.path);
    return ingest::WalkState::Continue;
  }
  ingest::WalkState error(pelnar::IoError err) override {
    // An error ends the walk with Quit, while a left-out path only adds a line and lets the walk
    // go on. Both land in one list, told apart by the "left out: " prefix.
    std::lock_guard lk(mu_);
    errors_.push_back(err.message());
    return ingest::WalkState::Quit;
  }
  ingest::WalkState left_out(const std::string& path, std::string why) override {
    std::lock_guard lk(mu_);
    errors_.push_back("left out: " + path + ": " + why);
    return ingest::WalkState::Continue;
  }
  ~Collect() override {
    std::lock_guard lk(mu_);
    out_.insert(out_.end(), mine_.begin(), mine_.end());
  }

 private:
  std::mutex& mu_;
  std::vector<std::string>& out_;
  std::vector<std::string>& errors_;
  std::vector<std::string> mine_;
};

struct WalkResult {
  std::vector<std::string> files;  // relative to the root, sorted
  std::vector<std::string> errors;  // errors, and "left out: <path>: <why>" in any order
};

// Runs the walker with Collect visitors and turns what they gathered into a result that can be
// compared. The mutex and both lists live here, so they outlast the visitors that hold references
// to them.
WalkResult walk(const std::string& root, size_t threads = 4) {
  std::mutex mu;
  std::vector<std::string> files, errors;
  ingest::walk_parallel(
      root, threads, [&] { return std::make_unique<Collect>(mu, files, errors); },
      [&](pelnar::IoError e) {
        std::lock_guard lk(mu);
        errors.push_back(e.message());
      });
  WalkResult r;
  // Drops the root and the slash after it: with root "/t", "/t/src/a.rs" becomes "src/a.rs". A
  // root given with a trailing slash would lose the first letter of each path.
  for (auto& f : files) r.files.push_back(f.substr(root.size() + 1));
  // Threads finish in no fixed order, so the files are sorted before any comparison. The errors
  // are left unsorted, and tests that expect several sort them themselves.
  std::sort(r.files.begin(), r.files.end());
  r.errors = errors;
  return r;
}

// Gives the standard output only. The exit status is dropped and a failed popen looks like a
// command that printed nothing, so callers that need the status make the command print something,
// as with "&& echo yes".
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool hidden_component(const std::string& rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    // Looks at the first character of each component: "a/.b/c" is hidden through its second one,
    // "a.b/c" is not. Reading at rel.size() is allowed and gives a NUL, which covers an empty
    // path.
    if (rel[pos] == '.') return true;
    size_t s = rel.find('/', pos);
    if (s == std::string::npos) break;
    pos = s + 1;
  }
  return false;
}

std::vector<std::string> git_untracked(const std::string& dir) {
  // Nothing is ever added to the index, so "others" means every file that is not ignored. Paths
  // come relative to dir, as walk() gives them, and -z keeps git from quoting unusual names.
  std::string out = run("cd '" + dir + "' && git ls-files -z --others --exclude-standard 2>/dev/null");
  std::vector<std::string> r;
  size_t pos = 0;
  while (pos < out.size()) {
    // With -z git ends every path with a NUL, the last one too, so the search finds one for each
    // path.
    size_t z = out.find('\0', pos);
    std::string p = out.substr(pos, z - pos);
    // Git lists dot files but the walker skips them, so they are taken out before the comparison.
    if (!hidden_component(p)) r.push_back(p);
    pos = z + 1;
  }
  std::sort(r.begin(), r.end());
  return r;
}

TEST(IngestWalker, WildmatchTable) {
  struct Case {
    const char* pat;
    const char* text;
    bool pathname;
    bool expect;
  };
  const Case cases[] = {
      {"*.rs", "a.rs", true, true},        {"*.rs", "d/a.rs", true, false},
      {"*.rs", "d/a.rs", false, true},     {"a?c", "abc", true, true},
      {"a?c", "a/c", true, false},         {"[ab]x", "bx", true, true},
      {"[!ab]x", "bx", true, false},       {"[^ab]x", "cx", true, true},
      {"[a-c]", "b", true, true},          {"[[:digit:]]z", "7z", true, true},
      {"**/x", "x", true, true},           {"**/x", "a/b/x", true, true},
      {"a/**", "a/b/c", true, true},       {"a/**", "a", true, false},
      {"a/**/b", "a/b", true, true},       {"a/**/b", "a/x/y/b", true, true},
      {"a**b", "a/b", true, false},        {"a**b", "axxb", true, true},
      {"\\*", "*", true, true},            {"\\*", "a", true, false},
      {"a*/b", "ax/b", true, true},        {"a*/b", "ax/y/b", true, false},
      {"[a-", "a", true, false},           {"x[", "x[", true, false},
      {"a/**/b", "a/xb", true, false},     {"**/b", "xb", true, false},
      {"a/**\\/b", "a/b", true, false},    {"a/**\\/b", "a/x/b", true, true},
      {"[[:bogus:]]", "a", true, false},   {"x\\", "x", true, false},
      {"*b", "a/b", false, true},          {"***", "a/b", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ingest::wildmatch(c.pat, c.text, c.pathname), c.expect) << c.pat << " vs " << c.text;
}

// Patterns that make a backtracking matcher take exponential time answer
// at once: each is a set of states run once over the text.
TEST(IngestWalker, WildmatchNeverBacktracks) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // Without a "b" the match must fail, and a backtracking matcher would try every way to share the
  // fifty letters among the stars before saying so.
  const std::string text(50, 'a');
  for (bool pathname : {false, true}) {
    EXPECT_FALSE(ingest::wildmatch(pattern, text, pathname));
    // The same text with a "b" at its end must match, so a matcher that simply gave up on long
    // patterns would fail here.
    EXPECT_TRUE(ingest::wildmatch(pattern, text + "b", pathname));
    EXPECT_FALSE(ingest::wildmatch("**/" + pattern, "d/" + text, pathname));
  }
}

TEST(IngestWalker, PatternLines) {
  auto l = ingest::IgnoreList::parse("# comment\n\n\\#hash\n\\!bang\nfoo \ntrail\\ \nbuild/\n/top\nd/e\n!keep\n");
  std::vector<std::string> globs;
  for (const auto& p : l.patterns()) globs.push_back(p.glob);
  // Ten lines give eight patterns, as the comment and the blank line drop out. The marks "!", a
  // leading "/" and a trailing "/" are taken off the glob, while backslashes stay in it for the
  // matcher to undo. An unescaped trailing space goes and an escaped one stays.
  EXPECT_EQ(globs, (std::vector<std::string>{"\\#hash", "\\!bang", "foo", "trail\\ ", "build", "top", "d/e", "keep"}));
  EXPECT_EQ(l.matched("#hash", false), std::optional<bool>(true));
  EXPECT_EQ(l.matched("!bang", false), std::optional<bool>(true));
  EXPECT_EQ(l.matched("x/foo", false), std::optional<bool>(true));
  EXPECT_EQ(l.matched("trail ", false), std::optional<bool>(true));
  EXPECT_EQ(l.matched("x/build", false), std::nullopt);  // directories only
  EXPECT_EQ(l.matched("x/build", true), std::optional<bool>(true));
  EXPECT_EQ(l.matched("top", false), std::optional<bool>(true));
  EXPECT_EQ(l.matched("x/top", false), std::nullopt);  // anchored
  EXPECT_EQ(l.matched("x/d/e", false), std::nullopt);  // an inner "/" anchors
  // The result has three states: true for ignored, false for brought back by a "!" pattern, and
  // nullopt when no pattern matches.
  EXPECT_EQ(l.matched("keep", false), std::optional<bool>(false));
}

// Random trees and ignore files against `git ls-files --others`.
TEST(IngestWalker, AgreesWithGitOnRandomTrees) {
  if (run("git --version 2>/dev/null").empty()) GTEST_SKIP() << "git is not installed";
  IsolatedHome home;
  std::mt19937 rng(20261213);
  // Some names serve as both folders and files, so one pattern may hit either kind and a trailing
  // slash in it makes a difference.
  const std::vector<std::string> dir_names = {"a", "b", "c", "d1"};
  const std::vector<std::string> file_names = {"a", "b", "x.rs", "y.py", "ab", "c1", "a b"};
  const std::vector<std::string> parts = {"a", "b", "c", "d1", "*", "?", "[ab]", "[!a]", "**",
                                          "x*", "*.rs", "*.py", "a*", "\\a", "d?"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto pattern = [&] {
    std::string p;
    if (rng() % 4 == 0) p += "!";
    if (rng() % 4 == 0) p += "/";
    int n = 1 + rng() % 3;
    for (int i = 0; i < n; ++i) {
      if (i) p += "/";
      p += pick(parts);
    }
    if (rng() % 4 == 0) p += "/";
    if (rng() % 8 == 0) p += "   ";
    return p;
  };
  for (int round = 0; round < 24; ++round) {
    ScratchDir tree;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 10; ++i) {
      std::string parent = dirs[rng() % dirs.size()];
      // A parent with two slashes, such as "a/b/c", gets no children, so folders are at most three
      // deep.
      if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
      std::string d = parent.empty() ? pick(dir_names) : parent + "/" + pick(dir_names);
      fs::create_directories(tree.file(d));
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    for (const auto& d : dirs)
      for (int i = 0; i < 4; ++i) {
        std::string f = (d.empty() ? "" : d + "/") + pick(file_names);
        // The folders exist already, and a file name like "a" may be taken by one of them; such a
        // draw is skipped.
        if (!fs::is_directory(tree.file(f))) write_text(tree.file(f), "x");
      }
    for (const auto& d : dirs) {
      if (rng() % 2) continue;
      std::string text;
      // The limit is drawn anew on every pass, yet it lies between 1 and 4, so a file gets at
      // least one line and at most four.
      for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) text += pattern() + "\n";
      write_text(tree.file((d.empty() ? "" : d + "/") + ".gitignore"), text);
    }
    if (round % 3 == 0) write_text(home.global_ignore(), pattern() + "\n");
    else fs::remove(home.global_ignore());
    ASSERT_EQ(run("cd '" + tree.path() + "' && git init -q . 2>&1"), "");
    if (round % 4 == 1) {
      write_text(tree.file(".git/info/exclude"), pattern() + "\n");
    }
    // Walk the whole tree, and a sub-directory from inside the repository.
    std::string sub = dirs.size() > 1 ? dirs[1 + rng() % (dirs.size() - 1)] : "";
    // The walk never tests its root and the root's ancestors against the
    // ignore files, so a sub-directory git ignores is not compared.
    bool sub_ignored = false;
    // Tests each prefix of the sub-directory in turn, "a" and then "a/b" for "a/b", since an
    // ignored parent is enough. The slash added in the command makes git treat the prefix as a
    // folder, so patterns for directories only apply.
    for (size_t s = 0; !sub.empty() && s != std::string::npos;) {
      size_t next = sub.find('/', s);
      std::string prefix = sub.substr(0, next);
      if (run("cd '" + tree.path() + "' && git check-ignore -q '" + prefix + "/' && echo yes") == "yes\n")
        sub_ignored = true;
      s = next == std::string::npos ? next : next + 1;
    }
    for (const std::string& start : {std::string(), sub}) {
      if (!start.empty() && sub_ignored) continue;
      const std::string root = start.empty() ? tree.path() : tree.file(start);
      // The thread count goes from 1 to 4 with the round, and the result must not depend on it.
      WalkResult ours = walk(root, 1 + round % 4);
      EXPECT_TRUE(ours.errors.empty());
      std::vector<std::string> expected = git_untracked(root);
      if (ours.files != expected) {
        std::string ignores = run("cd '" + tree.path() + "' && find . -name .gitignore -exec sh -c 'echo \"== $1\"; cat \"$1\"' _ {} \\;");
        ADD_FAILURE() << "round " << round << " root " << root << "\n" << ignores;
      }
      EXPECT_EQ(ours.files, expected);
    }
  }
}

TEST(IngestWalker, HiddenLinksAndIgnoreFiles) {
  IsolatedHome home;
  ScratchDir tree;
  const std::string r = tree.path();
  fs::create_directories(r + "/src/.cache");
  fs::create_directories(r + "/.hidden");
  fs::create_directories(r + "/real");
  write_text(r + "/src/a.rs", "");
  write_text(r + "/src/.cache/b.rs", "");
  write_text(r + "/.hidden/c.rs", "");
  write_text(r + "/.dot.rs", "");
  write_text(r + "/real/d.rs", "");
  write_text(r + "/gen.rs", "");
  write_text(r + "/skip.rs", "");
  // Neither link may appear in the lists below: link.rs would add a file of its own, and linkdir
  // would show d.rs a second time.
  fs::create_symlink(r + "/src/a.rs", r + "/link.rs");
  fs::create_symlink(r + "/real", r + "/linkdir");
  write_text(r + "/.gitignore", "gen.rs\n");
  write_text(r + "/.ignore", "skip.rs\n");
  // Outside a repository ".gitignore" has no effect; ".ignore" does.
  EXPECT_EQ(walk(r).files, (std::vector<std::string>{"gen.rs", "real/d.rs", "src/a.rs"}));
  // Inside one (".git" as a file counts too) both apply.
  write_text(r + "/.git", "gitdir: /nonexistent\n");
  EXPECT_EQ(walk(r).files, (std::vector<std::string>{"real/d.rs", "src/a.rs"}));
  // ".ignore" wins over ".gitignore".
  write_text(r + "/.ignore", "!gen.rs\nskip.rs\n");
  EXPECT_EQ(walk(r).files, (std::vector<std::string>{"gen.rs", "real/d.rs", "src/a.rs"}));
}

TEST(IngestWalker, IgnoreFilesAboveTheRootCount) {
  IsolatedHome home;
  ScratchDir tree;
  const std::string r = tree.path();
  // Without this folder the .gitignore above the root would have no effect and x.rs would be
  // listed.
  fs::create_directories(r + "/.git");
  fs::create_directories(r + "/p/q");
  // The pattern is relative to the folder that holds the file, so the walk has to test "p/q/x.rs"
  // although its own root is p/q.
  write_text(r + "/.gitignore", "p/q/x.rs\n");
  write_text(r + "/p/.ignore", "y.rs\n");
  for (const char* f : {"p/q/x.rs", "p/q/y.rs", "p/q/z.rs"}) write_text(r + "/" + f, "");
  EXPECT_EQ(walk(r + "/p/q").files, (std::vector<std::string>{"z.rs"}));
}

// Child of the unreadable-folder test, run without the superuser's rights in
// the directory PELNAR_WALK_CHILD_DIR: a folder unreadable from the start
// and one that loses its permission once its parent has listed it are each
// left out with what is below them and named; the walk goes on. It leaves
// "done" behind when it got to its end.
TEST(IngestWalkerChild, DISABLED_UnreadableFolders) {
  const char* d = std::getenv("PELNAR_WALK_CHILD_DIR");
  // The DISABLED_ prefix keeps this test out of normal runs; started by hand without the variable,
  // it stops here before touching any file.
  ASSERT_NE(d, nullptr);
  // The superuser reads whatever the permissions say: the child gives up
  // its rights first.
  ASSERT_TRUE(pelnar::testing_util::drop_to_nobody());
  const std::string r = std::string(d) + "/tree";
  for (const char* f : {"a/x.rs", "a/locked/y.rs", "a/later/z.rs", "a/later/deep/q.rs", "b/w.rs", "b/dark/v.rs",
                        "b/dark/inner/u.rs"}) {
    fs::create_directories(fs::path(r + "/" + f).parent_path());
    write_text(r + "/" + f, "");
  }
  ASSERT_EQ(::chmod((r + "/a/locked").c_str(), 0), 0);
  // Listed but not searchable: its entries are seen, a folder of it is left out.
  ASSERT_EQ(::chmod((r + "/b/dark").c_str(), 0644), 0);
  // Reading a folder without the permission must fail here, or the test
  // would show nothing.
  ASSERT_LT(::open((r + "/a/locked").c_str(), O_RDONLY | O_DIRECTORY), 0);
  // Takes the permission away after "a" has listed "later" but before "later" is read, so the
  // failure comes in the middle of the walk.
  ingest::set_listed_entry_hook([&](const std::string& path) {
    if (path == r + "/a/later") ::chmod(path.c_str(), 0);
  });
  const WalkResult got = walk(r);
  ingest::set_listed_entry_hook({});
  ::chmod((r + "/a/locked").c_str(), 0755);
  ::chmod((r + "/a/later").c_str(), 0755);
  ::chmod((r + "/b/dark").c_str(), 0755);
  // The mode 0644 on b/dark allows its names to be read, so v.rs is found, but entering inner
  // needs the search permission.
  EXPECT_EQ(got.files, (std::vector<std::string>{"a/x.rs", "b/dark/v.rs", "b/w.rs"}));
  std::vector<std::string> named = got.errors;
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"left out: " + r + "/a/later: could not be read: Permission denied",
                                             "left out: " + r + "/a/locked: could not be read: Permission denied",
                                             "left out: " + r + "/b/dark/inner: could not be read: Permission denied"}));
  // Failed EXPECTs do not stop the test, so this file shows only that the end was reached; the
  // exit status tells whether the checks held. The parent needs both, because a run whose filter
  // matched no test would also exit with 0.
  write_text(std::string(d) + "/done", "");
}

TEST(IngestWalker, UnreadableFoldersAreLeftOutAndNamed) {
  ScratchDir dir;
  // The child gives up the superuser's rights: the directory is its own.
  if (::geteuid() == 0) ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  std::vector<std::string> env = pelnar::testing_util::environment();
  // Only the child's copy of the environment gets the variable; this process keeps its own
  // unchanged.
  env.push_back("PELNAR_WALK_CHILD_DIR=" + dir.path());
  const pid_t pid = pelnar::testing_util::spawn_child_test("IngestWalkerChild.DISABLED_UnreadableFolders", env);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir.file("done")));
}

// A folder swapped after its parent listed it (for a link out of the tree,
// for another folder) is left out and named; nothing outside the tree is
// walked.
TEST(IngestWalker, FoldersSwappedAfterTheListingAreLeftOutAndNamed) {
  ScratchDir tree, outside;
  const std::string r = tree.path();
  for (const char* f : {"a/x.rs", "b/old.rs", "c/link/inner.rs", "d/y.rs", "e/z.rs"}) write_file(r + "/" + f, "");
  write_file(outside.file("secret.rs"), "");
  const std::string moved = outside.file("moved");
  // "c/link" becomes a link when "c" is listed, before the walk looks at
  // it; "b" becomes another folder and "e" a link once looked at, just
  // before each is opened.
  ingest::set_listed_entry_hook([&](const std::string& path) {
    if (path != r + "/c/link") return;
    fs::remove_all(path);
    fs::create_directory_symlink(outside.path(), path);
  });
  ingest::set_opening_dir_hook([&](const std::string& path) {
    if (path == r + "/b") {
      // The old folder is moved, not deleted, so it keeps its inode and the new "b" cannot be
      // given the same one. The rename needs both scratch directories on one filesystem.
      // write_file then creates the new folder along with its file.
      fs::rename(path, moved);
      write_file(path + "/new.rs", "");
    }
    if (path == r + "/e") {
      fs::remove_all(path);
      fs::create_directory_symlink(outside.path(), path);
    }
  });
  const WalkResult got = walk(r);
  // Both hooks hold references to locals of this test, so they must be cleared before those go out
  // of scope.
  ingest::set_listed_entry_hook({});
  ingest::set_opening_dir_hook({});
  // Neither secret.rs, reachable through two of the swapped paths, nor the old or new content of
  // "b" may be listed.
  EXPECT_EQ(got.files, (std::vector<std::string>{"a/x.rs", "d/y.rs"}));
  std::vector<std::string> named = got.errors;
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named,
            (std::vector<std::string>{"left out: " + r + "/b: changed while the build ran: replaced by another directory",
                                      "left out: " + r + "/c/link: changed while the build ran: now a symbolic link",
                                      "left out: " + r + "/e: changed while the build ran: now a symbolic link"}));
}

TEST(IngestWalker, MissingRootAndThrowingVisitorBecomeErrors) {
  ScratchDir tree;
  WalkResult missing = walk(tree.file("absent"));
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("No such file"), std::string::npos);

  // Forty files give several workers the chance to throw, yet the walk as a whole must report one
  // error.
  for (int i = 0; i < 40; ++i) write_text(tree.file("f" + std::to_string(i) + ".rs"), "");
  struct Thrower final : ingest::WalkVisitor {
    std::atomic<int>* errors;
    // An exception that escaped a worker thread would end the process, so the walker has to catch
    // it and hand its message to error().
    ingest::WalkState visit(const ingest::DirEntry&) override { throw std::runtime_error("boom"); }
    ingest::WalkState error(pelnar::IoError e) override {
      EXPECT_NE(e.message().find("boom"), std::string::npos);
      ++*errors;
      return ingest::WalkState::Quit;
    }
  };
  std::atomic<int> errors{0};
  ingest::walk_parallel(
      tree.path(), 4,
      [&] {
        auto v = std::make_unique<Thrower>();
        v->errors = &errors;
        return v;
      },
      [](pelnar::IoError) {});
  // Only errors given to a visitor are counted, since the callback passed last discards what it
  // receives.
  EXPECT_EQ(errors.load(), 1);
}

}  // namespace
