// No input stalls a build: per language, the generated texts on which its
// grammar's parse grows faster than the text (tools/pathological_inputs.h),
// each about 100 KB (unbudgeted, several take minutes to hours), are built
// into a small index beside an ordinary file, in a child process under a
// bound of some seconds per file. Then the valid files whose parse is quick
// but whose extraction and link once grew with the square of their members
// or imports (tools/after_parse_shapes.h: a class of thousands of members,
// thousands of imports, ...), under the same kind of bound, each indexed
// with its tree. This detects hangs; it is not a speed target
// (bench/parse_scaling shows the times).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "after_parse_shapes.h"
#include "index/driver/build.h"
#include "pathological_inputs.h"
#include "test_util.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSize = 25'000;  // several times slower under the sanitizers
constexpr unsigned kBoundSecondsPerFile = 60;
constexpr size_t kShapeSize = 40'000;
#else
constexpr size_t kSize = 100'000;
constexpr unsigned kBoundSecondsPerFile = 15;
// Where a quadratic extraction or link took a minute (a struct of 16,000
// fields, 200 KB, took 40 s); linear, each takes a fraction of a second.
constexpr size_t kShapeSize = 200'000;
#endif
// For a language's few shape files together: linear, they take a second.
constexpr unsigned kShapeBoundSeconds = 20;

std::vector<std::string> languages() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : pathological::families()) {
    if (seen.insert(std::string(f.language)).second) out.emplace_back(f.language);
  }
  return out;
}

using testing_util::write_file;

class IndexHangSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(IndexHangSweep, EveryFlaggedFamilyBuildsWithinTheBound) {
  ScratchDir dir;
  const std::string src = dir.file("src");
  int n = 0;
  for (const auto& f : pathological::families()) {
    if (f.language != GetParam()) continue;
    write_file(src + "/f" + std::to_string(n++) + "." + std::string(f.extension), f.text(kSize));
  }
  write_file(src + "/ok.py", "def ordinary():\n    return 1\n");
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(kBoundSecondsPerFile * static_cast<unsigned>(n));
    auto r = build_index(src, dir.file("out"));
    // At least the ordinary file is indexed whole: its File node and its
    // function.
    _exit(r.ok() && r.value().nodes >= 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << GetParam() << ": " << strsignal(WTERMSIG(status))
                  << (WTERMSIG(status) == SIGALRM ? " (the build ran past the bound)" : "");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << GetParam() << ": the build failed or lost files";
  }
}

INSTANTIATE_TEST_SUITE_P(FlaggedLanguages, IndexHangSweep, ::testing::ValuesIn(languages()),
                         [](const auto& info) { return info.param; });

std::vector<std::string> shape_languages() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : after_parse::shapes()) {
    if (seen.insert(std::string(s.language)).second) out.emplace_back(s.language);
  }
  return out;
}

class IndexAfterParseSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(IndexAfterParseSweep, EveryShapeIsIndexedWithinTheBound) {
  ScratchDir dir;
  const std::string src = dir.file("src");
  unsigned n = 0;
  for (const auto& s : after_parse::shapes()) {
    if (s.language != GetParam()) continue;
    write_file(src + "/s" + std::to_string(n++) + "." + std::string(s.extension), s.text(kShapeSize));
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(kShapeBoundSeconds);
    auto r = build_index(src, dir.file("out"));
    // Every file indexed with its tree: none left out, and a node of each.
    _exit(r.ok() && r.value().left_out.empty() && r.value().files_parsed == n && r.value().nodes >= n ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << GetParam() << ": " << strsignal(WTERMSIG(status))
                  << (WTERMSIG(status) == SIGALRM ? " (the build ran past the bound)" : "");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << GetParam() << ": the build failed or left files out";
  }
}

INSTANTIATE_TEST_SUITE_P(ShapeLanguages, IndexAfterParseSweep, ::testing::ValuesIn(shape_languages()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pelnar::index
