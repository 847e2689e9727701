// Generation commits under injected failures of rename, link, fsync and
// removal: whichever call fails, CURRENT names a complete generation that
// holds its side files, and the prior generation is intact.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ann_test_util.h"
#include "graph/graph.h"
#include "index/commit.h"
#include "index/content_id.h"
#include "ingest/manifest.h"
#include "kg/index_dir.h"
#include "test_util.h"
#include "util/fs_ops.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::read_text;
using testing_util::read_bytes;
using testing_util::write_text;
using util::fs_ops::Op;

constexpr std::array<Op, 4> kOps = {Op::Rename, Op::Link, Op::Fsync, Op::Remove};
constexpr const char* kOpNames[] = {"rename", "link", "fsync", "remove"};

// Fails chosen calls: the nth call of an operation (counted from 0), or
// every call when nth is negative.
struct Fault {
  Op op;
  int nth;
  int err;
};

class Injector {
 public:
  Injector() : state_(std::make_shared<State>()) {
    auto state = state_;
    util::fs_ops::set_fault_hook([state](Op op, std::string_view) {
      std::lock_guard lock(state->mu);
      int i = state->seen[static_cast<size_t>(op)]++;
      for (const Fault& f : state->faults)
        if (f.op == op && (f.nth < 0 || f.nth == i)) return f.err;
      return op == Op::Fsync ? -1 : 0;  // no power loss here: the disk need not be waited for
    });
  }
  ~Injector() { util::fs_ops::set_fault_hook(nullptr); }
  // From now on fail `faults`, counting calls afresh.
  void arm(std::vector<Fault> faults) {
    std::lock_guard lock(state_->mu);
    state_->faults = std::move(faults);
    state_->seen = {};
  }
  int seen(Op op) const {
    std::lock_guard lock(state_->mu);
    return state_->seen[static_cast<size_t>(op)];
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Fault> faults;
    std::array<int, 4> seen{};
  };
  std::shared_ptr<State> state_;
};

using Files = std::map<std::string, std::string>;

// A staging directory with a small flat generation and build leftovers.
std::string stage_generation(const std::string& index_dir, const std::string& payload) {
  auto s = StagingDir::create(index_dir + "/gen");
  EXPECT_TRUE(s.ok());
  std::string p = s->path();
  write_text(p + "/manifest.bin", payload);
  write_text(p + "/graph.bin", "graph " + payload);
  write_text(p + "/products.pack.spool", "spool");
  fs::create_directories(p + "/edges");
  write_text(p + "/edges/toc.bin", "toc " + payload);
  write_text(p + "/edges/toc.bin.tmp", "leftover");
  return p;
}

Files generation_files(const std::string& payload) {
  return {{"manifest.bin", payload}, {"graph.bin", "graph " + payload}, {"edges/toc.bin", "toc " + payload}};
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Side files of the lengths their formats record (the commit carries no
// file cut short of it): an exact-tier ann.bin of stamp 7 and its stamp.
std::string stamp_text(uint64_t stamp) {
  std::vector<uint8_t> b;
  ann_test::put64(b, stamp);
  return text_of(b);
}
const Files kSideFiles = {{"ann.bin", text_of(ann_test::flat_file(3, {{1, 2, 3}}, 0, 7))},
                          {"ann.stamp", stamp_text(7)},
                          {"ann.model.json", "{}"}};

// One commit to attempt: the index as it stands before, the arguments, and
// what the live directory must hold whether the commit fails or succeeds.
struct Scenario {
  std::unique_ptr<ScratchDir> idx = std::make_unique<ScratchDir>();
  std::string prior;
  std::string staging;
  Files live_before;  // the live directory before the commit
  Files live_after;   // the new generation after a successful commit
  Files prior_files;  // what the prior directory keeps in any case
};

Files with_side_files(Files f) {
  for (const auto& [k, v] : kSideFiles) f[k] = v;
  return f;
}

// An index whose live generation "one" holds the side files too.
Scenario with_live_generation() {
  Scenario s;
  const std::string idx = s.idx->path();
  auto first = commit_generation(idx, idx, stage_generation(idx, "one"));
  EXPECT_TRUE(first.ok());
  s.prior = idx + "/gen/" + *first;
  for (const auto& [k, v] : kSideFiles) write_text(s.prior + "/" + k, v);
  return s;
}

// A new generation over a prior that holds side files.
Scenario over_prior() {
  Scenario s = with_live_generation();
  const std::string idx = s.idx->path();
  s.staging = stage_generation(idx, "two");
  s.live_before = with_side_files(generation_files("one"));
  s.live_after = with_side_files(generation_files("two"));
  s.prior_files = s.live_before;
  return s;
}

// The live generation lacks an artifact and is replaced by a rebuild with
// the same id; its side files must survive.
Scenario replacing_live() {
  Scenario s = with_live_generation();
  const std::string idx = s.idx->path();
  fs::remove(s.prior + "/graph.bin");
  s.staging = stage_generation(idx, "one");
  s.live_before = with_side_files(generation_files("one"));
  s.live_before.erase("graph.bin");
  s.live_after = with_side_files(generation_files("one"));
  s.prior_files = s.live_before;
  return s;
}

// The live generation holds every artifact but one was damaged after its
// publication; the rebuild with the same id replaces it, side files kept.
Scenario replacing_damaged_live() {
  Scenario s = with_live_generation();
  const std::string idx = s.idx->path();
  write_text(s.prior + "/edges/toc.bin", "to");
  s.staging = stage_generation(idx, "one");
  s.live_before = with_side_files(generation_files("one"));
  s.live_before["edges/toc.bin"] = "to";
  s.live_after = with_side_files(generation_files("one"));
  s.prior_files = s.live_before;
  return s;
}

// A legacy flat index directory migrated by its first commit: its files
// check as the flat layout's, and so do its side files, which are carried.
Scenario legacy_flat() {
  Scenario s;
  const std::string idx = s.idx->path();
  s.prior = idx;
  ingest::Manifest m;
  m.files.push_back({"/src/old.py", 3, 1});
  EXPECT_TRUE(graph::Graph().save(idx + "/graph.bin").ok());
  const Files side = {
      {"ann.bin", text_of(ann_test::flat_file(3, {{1, 2, 3}}, 0, 7))},
      {"ann.stamp", stamp_text(7)},
      {"ann.model.json",
       R"({"model_id":"learned-static","dim":256,"normalization":"l2","version":1,"learned":true})"}};
  s.live_before = side;
  s.live_before["manifest.bin"] = text_of(m.encode());
  s.live_before["graph.bin"] = read_text(idx + "/graph.bin");
  for (const auto& [k, v] : s.live_before) write_text(idx + "/" + k, v);
  s.staging = stage_generation(idx, "one");
  s.live_after = generation_files("one");
  for (const auto& [k, v] : side) s.live_after[k] = v;
  return s;
}

struct ScenarioKind {
  const char* name;
  Scenario (*make)();
};
const ScenarioKind kScenarios[] = {
    {"over prior", over_prior},
    {"replacing live", replacing_live},
    {"replacing damaged live", replacing_damaged_live},
    {"legacy flat", legacy_flat}};

std::string mismatch(const std::string& dir, const Files& want) {
  for (const auto& [name, text] : want) {
    if (!fs::exists(dir + "/" + name)) return dir + " lacks " + name;
    if (read_text(dir + "/" + name) != text) return dir + "/" + name + " differs";
  }
  return "";
}

// Checks the index after one attempt; answers the first problem or "".
// After a success CURRENT names the new generation; after a failure it
// names the old live directory or, when only the last sync failed, the new
// generation. Either way the directory is whole and keeps its side files.
std::string check(const Scenario& s, bool committed, const std::string& id) {
  const std::string idx = s.idx->path();
  const std::string live = kg::resolve_index_dir(idx);
  bool new_generation = committed;
  if (committed) {
    if (fs::path(live).filename() != id) return "CURRENT does not name the new id";
    if (auto m = mismatch(live, s.live_after); !m.empty()) return m;
  } else if (auto before = mismatch(live, s.live_before); !before.empty()) {
    if (auto after = mismatch(live, s.live_after); !after.empty()) return before;
    new_generation = true;
  }
  // (The replaced generation of two scenarios lacks or damages an artifact
  // on purpose, so only a new generation is held to its name.)
  if (new_generation) {
    auto again = content_id_fold(live, content_id_names(live));
    if (!again.ok() || *again != fs::path(live).filename().string())
      return live + " does not hash to its name";
  }
  if (live != s.prior) {
    if (auto m = mismatch(s.prior, s.prior_files); !m.empty()) return "prior: " + m;
  }
  return "";
}

// Every call of every operation fails once, in turn, on top of `base`
// faults that change the road (links that never work, a kernel that cannot
// exchange names).
void run_each_fault(const std::vector<Fault>& base, bool exchange_unsupported) {
  for (const ScenarioKind& kind : kScenarios) {
    if (exchange_unsupported && !std::string(kind.name).starts_with("replacing")) continue;
    std::array<int, 4> counts{};
    Injector inject;
    {
      Scenario s = kind.make();
      inject.arm(base);
      auto r = commit_generation(s.idx->path(), s.prior, s.staging);
      ASSERT_TRUE(r.ok()) << kind.name << ": " << r.error().message();
      for (size_t i = 0; i < kOps.size(); ++i) counts[i] = inject.seen(kOps[i]);
      EXPECT_EQ(check(s, true, *r), "") << kind.name;
    }
    for (size_t o = 0; o < kOps.size(); ++o) {
      for (int k = 0; k < counts[o]; ++k) {
        // With the exchange refused, its own call is the base fault.
        if (exchange_unsupported && kOps[o] == Op::Rename && k == 0) continue;
        inject.arm({});
        Scenario s = kind.make();
        std::vector<Fault> faults = base;
        faults.push_back({kOps[o], k, EIO});
        inject.arm(faults);
        auto r = commit_generation(s.idx->path(), s.prior, s.staging);
        std::string problem = check(s, r.ok(), r.ok() ? *r : std::string());
        EXPECT_EQ(problem, "") << kind.name << ": " << kOpNames[o] << " #" << k << " failed"
                               << (r.ok() ? " (commit succeeded)" : ", commit: " + r.error().message());
      }
    }
  }
}

TEST(GenerationCommitFaults, EachCallFailingInTurn) { run_each_fault({}, false); }

TEST(GenerationCommitFaults, LinksFailSoSideFilesAreCopied) {
  run_each_fault({{Op::Link, -1, EXDEV}}, false);
}

TEST(GenerationCommitFaults, KernelWithoutNameExchange) {
  run_each_fault({{Op::Rename, 0, EINVAL}}, true);
}

}  // namespace
}  // namespace pelnar::index
