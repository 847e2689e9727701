// The whole defs-changed surgery: its successor generation equals a full
// save of the edited tree, the prior generation never changes, untouched
// files stay links, and its phase lines come in the step order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compose_defs_changed_test_util.h"

namespace pelnar::compose::defs_changed {
namespace {

using namespace dc_test;

class TraceOn {
 public:
  TraceOn() {
    if (const char* v = std::getenv("PELNAR_PHASE_TRACE")) old_ = v;
    ::setenv("PELNAR_PHASE_TRACE", "1", 1);
  }
  ~TraceOn() {
    if (old_) {
      ::setenv("PELNAR_PHASE_TRACE", old_->c_str(), 1);
    } else {
      ::unsetenv("PELNAR_PHASE_TRACE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DefsChangedSurgery, SuccessorEqualsAFullSaveOfTheEditedTree) {
  for (const DcEdit& e : dc_edits()) {
    SCOPED_TRACE(e.what);
    DcFixture f(e.prior, e.fresh, e.edited, e.dirty);
    const auto before = snapshot(f.g1);
    std::string err;
    {
      TraceOn trace;
      ::testing::internal::CaptureStderr();
      auto r = compose_defs_changed(f.staging, f.g1, *f.loaded, f.seals, f.plan);
      err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(snapshot(f.g1), before) << "the prior generation changed";

    // Every step's line, in the table's order.
    size_t at = 0;
    for (const char* line : {"identity ready", "scc done", "nodes done", "evidence done",
                             "edges done", "graph cache done", "usage done", "sigs done",
                             "dataflow done", "names sorted", "names done"}) {
      const size_t next = err.find(std::string("defs-changed surgery: ") + line, at);
      ASSERT_NE(next, std::string::npos) << line << "\n" << err;
      at = next;
    }

    // The successor holds what a full save of the edited tree holds.
    const auto want = snapshot(f.want);
    const auto got = snapshot(f.staging);
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second, bytes) << name;
    }
    for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << name;
    // A file the surgery had no reason to change is still the prior's link.
    size_t linked = 0;
    for (const auto& [name, bytes] : got) {
      auto prior = before.find(name);
      if (prior == before.end() || inode(f.staging + "/" + name) != inode(f.g1 + "/" + name)) {
        continue;
      }
      EXPECT_EQ(bytes, prior->second) << name;
      ++linked;
    }
    EXPECT_GT(linked, got.size() / 2) << "most files are untouched by a one-file edit";
  }
}

TEST(DefsChangedSurgery, FirstFailureEndsTheSurgery) {
  DcShape fresh;
  fresh.tail[kA] = 1;
  DcFixture f({}, fresh, {kA}, {}, false);
  f.plan.unmoved[0].unmoved.pop_back();
  TraceOn trace;
  ::testing::internal::CaptureStderr();
  auto r = compose_defs_changed(f.staging, f.g1, *f.loaded, f.seals, f.plan);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "defs-changed: unmoved set disagrees with the prior block");
  EXPECT_EQ(err.find("defs-changed surgery:"), std::string::npos) << err;
}

}  // namespace
}  // namespace pelnar::compose::defs_changed
