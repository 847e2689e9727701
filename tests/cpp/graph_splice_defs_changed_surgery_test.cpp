// The whole defs-changed surgery: its successor generation equals a full
// save of the edited tree, the prior generation never changes, untouched
// files stay links, and its phase lines come in the step order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "graph_splice_defs_changed_test_util.h"

namespace pelnar::graph_splice::defs_changed {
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
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(snapshot(f.g1), before) << "the prior generation changed";

    // Every step's line, once; identity and components first, and each
    // step after the one whose result it reads (the others run side by side).
    std::map<std::string, size_t> where;
    for (const char* line : {"identity ready", "scc done", "nodes done", "evidence done",
                             "edges done", "graph cache done", "usage done", "sigs done",
                             "dataflow done", "names sorted", "names done"}) {
      const std::string text = std::string("defs-changed surgery: ") + line;
      const size_t at = err.find(text);
      ASSERT_NE(at, std::string::npos) << line << "\n" << err;
      EXPECT_EQ(err.find(text, at + 1), std::string::npos) << line << "\n" << err;
      where[line] = at;
    }
    for (auto [before_line, after_line] :
         {std::pair{"identity ready", "scc done"}, {"scc done", "nodes done"}, {"scc done", "evidence done"},
          {"scc done", "edges done"}, {"scc done", "sigs done"}, {"scc done", "dataflow done"},
          {"scc done", "names sorted"}, {"evidence done", "usage done"}, {"edges done", "graph cache done"},
          {"names sorted", "names done"}}) {
      EXPECT_LT(where[before_line], where[after_line]) << before_line << " / " << after_line << "\n" << err;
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
  EXPECT_EQ(r.error().message(), "defs-changed: unmoved set disagrees with the prior block");
  EXPECT_EQ(err.find("defs-changed surgery:"), std::string::npos) << err;
}

// The names file i defines under a shape (its methods and functions).
std::vector<std::string> callables(const DcShape& s, int i) {
  std::vector<std::string> out{"m"};
  for (const Def& d : defs_of(s, i)) out.push_back(d.name);
  return out;
}

bool defines(const DcShape& s, int i, const std::string& name) {
  const auto c = callables(s, i);
  return std::find(c.begin(), c.end(), name) != c.end();
}

void randomize_file(DcShape& s, int i, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  s.mid.erase(i);
  s.tail.erase(i);
  s.no_f.erase(i);
  if (pick(3) == 0) s.mid[i] = 1 + pick(2);
  if (pick(3) == 0) s.tail[i] = 1 + pick(3);
  if (pick(4) == 0) s.no_f.insert(i);
}

// Adds a call from a definition of `from` to a random definition elsewhere,
// unless that edge exists already.
void add_random_call(DcShape& s, int from, std::mt19937& rng) {
  auto pick = [&](size_t n) { return rng() % n; };
  int to = static_cast<int>(pick(kFiles));
  if (to == from) to = (to + 1) % kFiles;
  const auto a = callables(s, from), b = callables(s, to);
  Call c{from, a[pick(a.size())], to, b[pick(b.size())]};
  for (const Call& e : calls_of(s)) {
    if (e.from_file == c.from_file && e.from == c.from && e.to_file == c.to_file && e.to == c.to) {
      return;
    }
  }
  s.calls.push_back(c);
}

TEST(DefsChangedSurgery, RandomEditsEqualAFullSave) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DcShape prior;
    for (int i = 0; i < kFiles; ++i) randomize_file(prior, i, rng);
    for (int k = 0; k < 8; ++k) add_random_call(prior, static_cast<int>(rng() % kFiles), rng);

    // One to three edited files get a new layout and maybe new calls; calls
    // to or from definitions that went away go with them.
    DcShape fresh = prior;
    std::vector<int> edited;
    const int n = 1 + static_cast<int>(rng() % 3);
    while (static_cast<int>(edited.size()) < n) {
      const int i = static_cast<int>(rng() % kFiles);
      if (std::find(edited.begin(), edited.end(), i) == edited.end()) edited.push_back(i);
    }
    for (int i : edited) randomize_file(fresh, i, rng);
    std::erase_if(fresh.calls, [&](const Call& c) {
      return !defines(fresh, c.from_file, c.from) || !defines(fresh, c.to_file, c.to);
    });
    for (int i : edited) {
      if (rng() % 2) add_random_call(fresh, i, rng);
    }
    // A dirty referrer is another file whose calls changed or that called
    // a definition of an edited file that did not keep its ordinal; calls
    // into unmoved rows stay carried.
    auto is_edited = [&](int i) { return std::count(edited.begin(), edited.end(), i) > 0; };
    auto same = [](const Call& a, const Call& b) {
      return a.from_file == b.from_file && a.from == b.from && a.to_file == b.to_file &&
             a.to == b.to;
    };
    std::set<int> dirty;
    const auto prior_calls = calls_of(prior), fresh_calls = calls_of(fresh);
    for (const Call& c : prior_calls) {
      if (is_edited(c.from_file) || !is_edited(c.to_file)) continue;
      const auto before = row_names(prior, c.to_file), after = row_names(fresh, c.to_file);
      const size_t o = std::find(before.begin(), before.end(), c.to) - before.begin();
      if (o >= after.size() || after[o] != c.to) dirty.insert(c.from_file);
    }
    for (const auto* list : {&prior_calls, &fresh_calls}) {
      const auto* other = list == &prior_calls ? &fresh_calls : &prior_calls;
      for (const Call& c : *list) {
        if (is_edited(c.from_file)) continue;
        if (std::none_of(other->begin(), other->end(), [&](const Call& o) { return same(c, o); })) {
          dirty.insert(c.from_file);
        }
      }
    }
    DcFixture f(prior, fresh, edited, std::vector<int>(dirty.begin(), dirty.end()));
    const auto before = snapshot(f.g1);
    auto r = compose_defs_changed(f.staging, f.g1, *f.loaded, f.seals, f.plan);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(snapshot(f.g1), before) << "the prior generation changed";
    const auto want = snapshot(f.want);
    const auto got = snapshot(f.staging);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second, bytes) << name;
    }
  }
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
