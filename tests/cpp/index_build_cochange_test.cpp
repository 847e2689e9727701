// Co-change edges of a full build over a git repository: each pair of files
// changed together in two or more commits joins their File nodes both ways.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/edge_type.h"
#include "index/driver/build.h"
#include "index/driver/cochange.h"
#include "kgstore/kgstore.h"
#include "test_util.h"
#include "util/unicode.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::write_text;

void git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = cochange::git_output(dir, args);
  ASSERT_TRUE(r.ok()) << args[0] << ": " << r.error().text;
}

// (target name, confidence) of the changes_with edges leaving `from`.
std::vector<std::pair<std::string, int>> cochange_edges(const kg::Kg& g, const std::string& from) {
  std::vector<std::pair<std::string, int>> out;
  auto ids = g.nodes_named(from);
  if (ids.size() != 1) return out;
  auto targets = g.graph_out_targets(ids[0]);
  auto words = g.graph_out_edge_types(ids[0]);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (graph::edge_word_type(words[i]) != graph::EdgeType::ChangesWith) continue;
    out.emplace_back(std::string(g.node_name(targets[i]).value_or("")),
                     graph::edge_word_confidence(words[i]));
  }
  return out;
}

TEST(CochangeBuild, PairsBecomeEdgesBothWays) {
  ::unsetenv("PELNAR_COCHANGE_COMMITS");  // the default 2000 commits
  ScratchDir dir;
  const std::string src = dir.file("src"), out = dir.file("out");
  fs::create_directories(src);
  git(src, {"init", "-q"});
  git(src, {"config", "user.name", "Tester"});
  git(src, {"config", "user.email", "tester@example.com"});
  git(src, {"config", "commit.gpgsign", "false"});
  int serial = 0;
  auto commit = [&](const std::vector<std::string>& files) {
    ++serial;
    for (const auto& f : files) write_text(src + "/" + f, "def f" + std::to_string(serial) + "():\n    pass\n");
    git(src, {"add", "-A"});
    git(src, {"commit", "-q", "-m", "c" + std::to_string(serial)});
  };
  commit({"a.py", "b.py", "c.py"});
  commit({"a.py", "b.py"});
  commit({"a.py", "b.py"});

  auto r = build_index(src, out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cochange_note, std::nullopt);
  EXPECT_EQ(r->cochange_pairs, 1u);
  EXPECT_TRUE(fs::exists(out + "/cochange.cache"));

  auto g = kgstore::load(out);
  ASSERT_TRUE(g.ok()) << g.error().text();
  const std::string root = fs::canonical(src).string();
  using Edges = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(cochange_edges(*g, root + "/a.py"), (Edges{{root + "/b.py", 60}}));
  EXPECT_EQ(cochange_edges(*g, root + "/b.py"), (Edges{{root + "/a.py", 60}}));
  EXPECT_TRUE(cochange_edges(*g, root + "/c.py").empty());
}

// A repository whose configuration names programs for every hook git
// offers a log run: a signature checker (and a signed commit to check), an
// fsmonitor, an external diff, a textconv driver and a pager. The build
// mines the pairs and none of the programs runs, whatever the caller's
// own GIT_* variables say.
TEST(CochangeBuild, ProgramsNamedByTheRepositoryNeverRun) {
  ::unsetenv("PELNAR_COCHANGE_COMMITS");
  ScratchDir dir;
  const std::string src = dir.file("src"), out = dir.file("out"), marker = dir.file("ran");
  fs::create_directories(src);
  const std::string program = dir.file("prog.sh");
  write_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  git(src, {"init", "-q"});
  git(src, {"config", "user.name", "Tester"});
  git(src, {"config", "user.email", "tester@example.com"});
  git(src, {"config", "commit.gpgsign", "false"});
  for (int i = 1; i <= 3; ++i) {
    write_text(src + "/a.py", "def a" + std::to_string(i) + "():\n    pass\n");
    write_text(src + "/b.py", "def b" + std::to_string(i) + "():\n    pass\n");
    git(src, {"add", "-A"});
    git(src, {"commit", "-q", "-m", "c" + std::to_string(i)});
  }
  // A commit carrying a signature, so a signature check would call gpg.
  auto tree = cochange::git_output(src, std::vector<std::string>{"write-tree"});
  auto parent = cochange::git_output(src, std::vector<std::string>{"rev-parse", "HEAD"});
  ASSERT_TRUE(tree.ok() && parent.ok());
  write_text(dir.file("signed.txt"), "tree " + std::string(util::trim_white_space(*tree)) + "\nparent " +
                                         std::string(util::trim_white_space(*parent)) +
                                         "\nauthor T <t@e> 1700000000 +0000\ncommitter T <t@e> 1700000000 +0000\n"
                                         "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n"
                                         " -----END PGP SIGNATURE-----\n\nsigned\n");
  auto signed_commit = cochange::git_output(
      src, std::vector<std::string>{"hash-object", "-t", "commit", "-w", dir.file("signed.txt")});
  ASSERT_TRUE(signed_commit.ok());
  git(src, {"update-ref", "HEAD", std::string(util::trim_white_space(*signed_commit))});
  for (const char* key : {"gpg.program", "core.fsmonitor", "diff.external", "core.pager", "pager.log",
                          "diff.evil.textconv", "core.sshCommand"})
    git(src, {"config", key, program});
  git(src, {"config", "log.showSignature", "true"});
  git(src, {"config", "log.decorate", "full"});
  git(src, {"config", "color.ui", "always"});
  write_text(src + "/.gitattributes", "*.py diff=evil\n");
  // The caller's own git variables point elsewhere; the build ignores them.
  testing_util::EnvGuard git_dir("GIT_DIR", dir.file("nowhere").c_str());
  testing_util::EnvGuard work_tree("GIT_WORK_TREE", dir.file("nowhere").c_str());
  testing_util::EnvGuard params("GIT_CONFIG_PARAMETERS", "'log.showsignature'='true'");

  auto r = build_index(src, out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cochange_note, std::nullopt);
  EXPECT_EQ(r->cochange_pairs, 1u);
  EXPECT_FALSE(fs::exists(marker)) << testing_util::read_text(marker);
}

TEST(CochangeBuild, OutsideARepositoryTheNoteSaysSo) {
  ScratchDir dir;
  write_text(dir.file("a.py"), "def f():\n    pass\n");
  auto r = build_index(dir.path(), dir.file("out"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cochange_note, "co-change skipped: not a git repository");
  EXPECT_EQ(r->cochange_pairs, 0u);
}

}  // namespace
}  // namespace pelnar::index
