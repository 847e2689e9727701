// A compose strategy that meets an exception while it publishes: thrown
// before CURRENT names the new generation, the strategy declines and the
// full pipeline builds the tree; thrown after, the build fails with the
// exception's text and the composed generation stays live, complete.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/driver/build.h"
#include "index/compose/defs_changed.h"
#include "index/compose/defs_stable.h"
#include "index_compose_answers.h"
#include "kg/index_dir.h"
#include "test_util.h"
#include "util/fs_ops.h"

namespace pelnar::index::compose {
namespace {

using compose_answers::Built;
using compose_answers::EnvGuard;
using compose_answers::build;
using compose_answers::cat;
using compose_answers::expect_same_answers;
using compose_answers::write_file;
using util::fs_ops::Op;

const std::string kFaultUtil = "def helper(x):\n    return x + 1\n\n\ndef other(x):\n    return x * 2\n";

// Six files: pkg/util.py defines helper and other, four users call helper.
struct FaultTree : compose_answers::SourceTree {
  FaultTree() {
    write_file(src + "/pkg/__init__.py", "");
    write_file(src + "/pkg/util.py", kFaultUtil);
    for (int i = 1; i <= 4; ++i)
      write_file(cat(src, "/pkg/use", i, ".py"),
            cat("from pkg.util import helper, other\n\n\ndef use", i, "(v):\n    return helper(v)\n"));
    settle();
  }
};

// Throws once, at the first rename of CURRENT's temporary file (the rename
// itself does not happen) or at the first directory sync after it (the new
// CURRENT is in place).
class ThrowAtCurrent {
 public:
  ThrowAtCurrent(std::string index_dir, bool after_rename) : state_(std::make_shared<State>()) {
    auto st = state_;
    const std::string prefix = index_dir + "/CURRENT.";
    util::fs_ops::set_fault_hook([st, prefix, after_rename](Op op, std::string_view path) -> int {
      std::lock_guard lock(st->mu);
      if (st->thrown) return op == Op::Fsync ? -1 : 0;
      if (op == Op::Rename && path.starts_with(prefix)) {
        if (!after_rename) {
          st->thrown = true;
          throw std::runtime_error("injected fault before CURRENT moved");
        }
        st->renamed = true;
      } else if (op == Op::Fsync && st->renamed) {
        st->thrown = true;
        throw std::runtime_error("injected fault after CURRENT moved");
      }
      return op == Op::Fsync ? -1 : 0;
    });
  }
  ~ThrowAtCurrent() { util::fs_ops::set_fault_hook(nullptr); }
  bool thrown() const {
    std::lock_guard lock(state_->mu);
    return state_->thrown;
  }

 private:
  struct State {
    std::mutex mu;
    bool renamed = false;
    bool thrown = false;
  };
  std::shared_ptr<State> state_;
};

std::string full_rebuild(const FaultTree& t) {
  const std::string out = t.dir.file("full");
  EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
  build(t.src, out);
  return out;
}

TEST(IndexComposePublishFaults, AnExceptionDeclinesBeforePublicationAndFailsTheBuildAfterIt) {
  struct Case {
    const char* name;
    std::string_view note;  // the strategy that composes the edit
    std::function<void(const FaultTree&)> change;
  };
  const std::vector<Case> cases = {
      {"defs-stable: a call site added", kDefsStableNote,
       [](const FaultTree& t) {
         t.edit("pkg/use2.py", "from pkg.util import helper, other\n\n\ndef use2(v):\n    return helper(v) + other(v)\n");
       }},
      {"defs-changed: a function appended", kDefsChangedNote,
       [](const FaultTree& t) { t.edit("pkg/util.py", kFaultUtil + "\n\ndef tail():\n    return 0\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Without a fault the edit composes.
      FaultTree t;
      build(t.src, t.out);
      c.change(t);
      EXPECT_EQ(build(t.src, t.out).report.similarity_note.value_or(""), std::string(c.note));
    }
    {
      // Before publication: the strategy declines, the full pipeline builds.
      FaultTree t;
      build(t.src, t.out);
      const std::string prior = t.gen();
      c.change(t);
      ThrowAtCurrent fault(t.out, false);
      Built b = build(t.src, t.out);
      EXPECT_TRUE(fault.thrown());
      EXPECT_NE(b.report.similarity_note.value_or(""), std::string(c.note));
      EXPECT_NE(t.gen(), prior);
      expect_same_answers(t.out, full_rebuild(t));
    }
    {
      // After publication: the build fails with the text, the composed
      // generation is live and complete.
      FaultTree t;
      build(t.src, t.out);
      const std::string prior = t.gen();
      c.change(t);
      std::optional<Result<IndexReport, IoError>> r;
      {
        ThrowAtCurrent fault(t.out, true);
        EnvGuard skip("PELNAR_NO_SELFCHECK", "1");
        r.emplace(index::build_index(t.src, t.out));
        EXPECT_TRUE(fault.thrown());
      }
      ASSERT_FALSE(r->ok());
      EXPECT_NE(r->error().message().find("failed after publishing its generation: injected fault after CURRENT moved"),
                std::string::npos)
          << r->error().message();
      EXPECT_NE(t.gen(), prior);
      expect_same_answers(t.out, full_rebuild(t));
    }
  }
}

}  // namespace
}  // namespace pelnar::index::compose
