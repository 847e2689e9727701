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
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "after_parse_shapes.h"
#include "build_in_child.h"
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
// For a language's few shape files together: linear, a few seconds.
constexpr unsigned kShapeBoundSeconds = 80;
#else
constexpr size_t kSize = 100'000;
constexpr unsigned kBoundSecondsPerFile = 15;
// Where a quadratic extraction or link took a minute (a struct of 16,000
// fields, 200 KB, took 40 s); linear, each takes a fraction of a second.
constexpr size_t kShapeSize = 200'000;
// For a language's few shape files together: linear, they take a second.
constexpr unsigned kShapeBoundSeconds = 20;
#endif

std::vector<std::string> languages() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : pathological::families()) {
    if (seen.insert(std::string(f.language)).second) out.emplace_back(f.language);
  }
  return out;
}

using testing_util::write_file;

// Builds `src` into `out` in a child process given `bound_s` seconds (a
// hang detector) and expects the build to succeed with a report `whole`
// accepts; names the test's language and `fault` otherwise.
void expect_built_in_child(const std::string& src, const std::string& out, unsigned bound_s,
                           const std::function<bool(const IndexReport&)>& whole, const char* fault) {
  const std::string language = ::testing::UnitTest::GetInstance()->current_test_info()->value_param();
  const testing_util::ChildBuild child = testing_util::build_in_child(src, out, bound_s, whole);
  if (child.status != -1 && WIFSIGNALED(child.status)) {
    ADD_FAILURE() << language << ": " << child.describe();
  } else {
    EXPECT_TRUE(child.clean()) << language << ": " << fault << " (" << child.describe() << ")\n" << child.error_text;
  }
}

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
  // At least the ordinary file is indexed whole: its File node and its
  // function.
  expect_built_in_child(src, dir.file("out"), kBoundSecondsPerFile * static_cast<unsigned>(n),
                        [](const IndexReport& r) { return r.nodes >= 2; }, "the build failed or lost files");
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
  // Every file indexed with its tree: none left out, and a node of each.
  expect_built_in_child(src, dir.file("out"), kShapeBoundSeconds,
                        [n](const IndexReport& r) { return r.left_out.empty() && r.files_parsed == n && r.nodes >= n; },
                        "the build failed or left files out");
}

INSTANTIATE_TEST_SUITE_P(ShapeLanguages, IndexAfterParseSweep, ::testing::ValuesIn(shape_languages()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pelnar::index
