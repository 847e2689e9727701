/*
 * Carries the steps that compose strategies have in common, from the decision to try one up to the
 * report of a published generation. precheck compares the two manifests and looks at the prior
 * generation, and hands back the positions of the changed files. load_prior_graph and
 * prior_similarity_beside read what a strategy reuses. publish_and_report then fills a staging
 * directory, graph files first, pack and manifest after, and commits it. The memo in PriorContext
 * is shared state: it keeps the answers of the checks and hands out the reader of the prior pack.
 */
#include "index/compose/common.h"

#include <exception>
#include <filesystem>
#include <unordered_set>

#include <oneapi/tbb/task_group.h>

#include "families/file_io.h"
#include "index/driver/cochange.h"
#include "index/driver/unchanged.h"
#include "index/commit.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "resolve/scoped_universe/similar_repair.h"
#include "trace/phase_trace.h"
#include "util/channel.h"
#include "util/out_of_memory.h"

namespace pelnar::index::compose {

namespace {

namespace fs = std::filesystem;

// The five bucketed graph families and the product pack.
bool bucketed_prior(const std::string& prior_dir) {
  // Only the presence of each table of contents is tested here, so a damaged one still passes and
  // has to be caught by whoever reads it.
  for (const char* n : {"nodes/toc.bin", "evidence/toc.bin", "edges/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
    if (!families::is_regular_file(prior_dir + "/" + n)) return false;
  return families::is_regular_file(prior_dir + "/" + ingest::pack::kBucketDir + "/" + ingest::pack::kTocFile);
}

std::string with_prefix(std::string_view strategy, std::string_view rest) {
  std::string s(strategy);
  s += ": ";
  s += rest;
  return s;
}

// True when `index_dir` still names `prior_dir` as its live generation.
bool still_live(const std::string& index_dir, const std::string& prior_dir) {
  // The index directory is resolved anew on each call, so the answer reflects a commit made
  // moments ago. Both sides are normalised as text, which makes "gen/./a" equal "gen/a" but does
  // not follow links.
  return fs::path(kg::resolve_index_dir(index_dir)).lexically_normal() == fs::path(prior_dir).lexically_normal();
}

// Steps S3 to R of a compose whose graph side is written into `s`.
RungOutcome publish_staged(std::string_view strategy, std::string_view note, const std::string& index_dir,
                           const std::string& prior_dir, const PriorContext& cx, const std::string& s,
                           std::vector<FreshProduct> fresh, const ComposeCounts& counts);

}  // namespace

namespace {

// start_shared_checks and precheck must use this same key, or precheck would not find the check
// that was started early.
constexpr const char* kCochangeCheck = "co-change inputs";

// The co-change gate's question (it asks git twice in a repository).
std::function<bool()> cochange_check(const std::string& index_dir, const PriorContext& cx) {
  // Both strings are captured by value because the check may run beside the caller's work, when
  // the arguments it was built from may be gone.
  return [root = cx.source_root, cache = index_dir + "/" + std::string(cochange::kCacheFileName)] {
    return cochange::inputs_unchanged(root, cache);
  };
}

}  // namespace

void start_shared_checks(const std::string& index_dir, const PriorContext& cx) {
  cx.memo->start_check(kCochangeCheck, cochange_check(index_dir, cx));
}

std::optional<PriorGraph> load_prior_graph(const std::string& prior_dir) {
  std::optional<kg::NodeIdMap> map;
  auto g = kgstore::load(prior_dir, &map);
  // A graph that loads without filling the map counts as a failure too, since strategies need
  // both.
  if (!g.ok() || !map) return std::nullopt;
  return PriorGraph{std::move(g).value(), std::move(*map)};
}

PriorSimilarity prior_similarity_beside(const std::string& prior_dir, const PriorGraph& prior,
                                        const std::function<void()>& work) {
  PriorSimilarity out;
  // The two tasks write different fields of `out`, so they need no lock. They also refer to locals
  // of this function, so it must not be left before they are waited for.
  tbb::task_group side;
  side.run([&] {
    // A family that does not open leaves `rows` empty instead of failing, so the caller has to
    // test it before use.
    if (auto store = families::sigstore::SigStore::open(prior_dir)) {
      const families::IdMapNodes nodes(prior.map);
      out.rows = store->rows(nodes);
    }
  });
  side.run([&] { out.pairs = resolve::scoped::similar_pairs_of_kg(prior.graph); });
  std::exception_ptr failed;
  // An exception from `work` is held back here, because unwinding now would destroy the task group
  // and `out` while tasks may still be using them.
  try {
    work();
  } catch (...) {
    failed = std::current_exception();
  }
  // If a task threw, wait rethrows its exception here, and it then takes precedence over one held
  // from `work`.
  side.wait();
  if (failed) std::rethrow_exception(failed);
  return out;
}

bool within_racy_window(uint64_t mtime_ns, uint64_t reference_ns) {
  // The smaller value is subtracted from the larger, as an unsigned difference would otherwise
  // wrap: 5 against 8 gives 3, not a huge number. The bound is inclusive, so a distance of
  // 1999999999 is racy and 2000000000 is not.
  const uint64_t d = mtime_ns > reference_ns ? mtime_ns - reference_ns : reference_ns - mtime_ns;
  return d <= kRacyWindowNs;
}

bool racy_files_unchanged(const PriorContext& cx, const std::string& prior_dir, const ChangedFiles& changed) {
  // Without the prior manifest's time no file counts as racy.
  if (cx.reference_time_ns == 0) return true;
  std::unordered_set<std::string> skip;
  // Changed files are skipped because they no longer need to match their stored product. The
  // positions index the current manifest, so `changed` must come from that same manifest.
  for (size_t i : changed) skip.insert(cx.current.files[i].path);
  return racy_files_match(cx.current.files, cx.reference_time_ns, prior_dir, cx.source_root, &skip);
}

std::optional<ChangedFiles> precheck(std::string_view strategy, const std::string& index_dir,
                                     const std::string& prior_dir, const PriorContext& cx,
                                     std::optional<size_t> max_changed) {
  // P1, P2.
  if (!ingest::pack::PackFormat::from_env().bucketed()) return std::nullopt;
  // These tests touch only file presence and the drop directory, so they come before the manifest
  // walk and the costlier hashing and git checks.
  if (!bucketed_prior(prior_dir) || drop_directory_in_use(index_dir)) return std::nullopt;
  // P3, P4.
  const auto& cur = cx.current.files;
  const auto& old = cx.prior_entries;
  // Equal sizes are what make `old[i]` valid in the loop below.
  if (cur.empty() || old.empty() || cur.size() != old.size()) return std::nullopt;
  ChangedFiles changed;
  for (size_t i = 0; i < cur.size(); ++i) {
    // Comparing by position makes an added, deleted or renamed file decline: a, b, c against a, c,
    // d already differs at position 1.
    if (cur[i].path != old[i].path) return std::nullopt;
    if (cur[i].size != old[i].size || cur[i].mtime_ns != old[i].mtime_ns) {
      // The limit is tested before the push, so with a limit of 64 the 64th changed file is
      // accepted and the 65th declines.
      if (max_changed && changed.size() == *max_changed) return std::nullopt;
      changed.push_back(i);
    }
  }
  // With no file changed there is nothing to compose, so this declines instead of returning an
  // empty list.
  if (changed.empty()) return std::nullopt;
  // P5, P6: every strategy sees the same changed files, so each check runs
  // once per build (the co-change check asks git twice).
  if (!cx.memo->check_once("racy", [&] { return racy_files_unchanged(cx, prior_dir, changed); }))
    return std::nullopt;
  // This uses the answer begun by start_shared_checks when there is one, and runs the check here
  // otherwise.
  if (!cx.memo->check_once(kCochangeCheck, cochange_check(index_dir, cx))) {
    trace::phase_stamp(with_prefix(strategy, "ineligible (co-change inputs moved)"));
    return std::nullopt;
  }
  return changed;
}

IndexReport compose_report(std::string_view note, const std::string& index_dir, size_t manifest_len,
                           const ComposeCounts& counts) {
  IndexReport r;
  r.cochange_note = std::string(note);
  r.similarity_note = std::string(note);
  r.requests_note = std::string(note);
  r.cache_check = kCacheFastStat;
  r.files_parsed = counts.files_parsed;
  // The test keeps the unsigned subtraction from wrapping: 10 files with 3 parsed give 7 replayed,
  // while 10 with 12 parsed give 0.
  r.files_replayed = manifest_len >= counts.files_parsed ? manifest_len - counts.files_parsed : 0;
  // The directory is resolved here, so the report must be built after the commit; before it, this
  // would count the nodes of the prior generation.
  auto nodes = kgstore::peek_node_count(kg::resolve_index_dir(index_dir));
  r.nodes = nodes.ok() ? nodes.value() : 0;
  r.refs_resolved = counts.refs_resolved;
  r.refs_ambiguous = counts.refs_ambiguous;
  r.refs_external = counts.refs_external;
  r.refs_masked = counts.refs_masked;
  return r;
}

RungOutcome publish_and_report(std::string_view strategy, std::string_view note, const std::string& index_dir,
                               const std::string& prior_dir, const PriorContext& cx, const GraphSide& graph_side,
                               std::vector<FreshProduct> fresh, const ComposeCounts& counts) {
  // S1. A leftover directory of the same name is removed (links are not
  // followed) and a new one created.
  auto staging_r = StagingDir::create(index_dir + "/gen");
  if (!staging_r.ok()) return RungOutcome::failed(std::move(staging_r).error());
  const StagingDir& staging = staging_r.value();
  const std::string& s = staging.path();

  // S2.
  trace::phase_stamp(with_prefix(strategy, "graph side start"));
  // The lambda turns a standard exception from the graph side into an error value, so that a throw
  // and a returned error take the same fallback below.
  Result<Unit, IoError> side = [&]() -> Result<Unit, IoError> {
    try {
      return graph_side(s);
    } catch (const std::exception& e) {
      return Err(IoError::other(util::failure_text("compose", e.what())));
    }
  }();
  // This is the one step whose failure declines instead of failing the build. Removal uses an
  // error code, so a directory that cannot be deleted does not turn the decline into an exception.
  if (!side.ok()) {
    trace::phase_stamp(with_prefix(strategy, "fell back to the full pipeline: " + side.error().text()));
    std::error_code ec;
    fs::remove_all(s, ec);
    return RungOutcome::not_applicable();
  }

  // S3 to R. An exception before CURRENT names the new generation leaves the
  // published index as it was, and the caller may decline; one thrown after
  // that point must not: the generation is live, and a full rebuild on top
  // of it would hide the failure. It fails the build with its text.
  try {
    return publish_staged(strategy, note, index_dir, prior_dir, cx, s, std::move(fresh), counts);
  } catch (const std::exception& e) {
    if (!still_live(index_dir, prior_dir)) {
      return RungOutcome::failed(
          IoError::other(with_prefix(strategy, "failed after publishing its generation: " +
                                                   util::failure_text("compose", e.what()))));
    }
    // A bare throw passes on the original exception with its type intact.
    throw;
  } catch (...) {
    if (!still_live(index_dir, prior_dir)) {
      return RungOutcome::failed(
          IoError::other(with_prefix(strategy, "failed after publishing its generation: " +
                                                   util::failure_text("compose", "unknown exception"))));
    }
    throw;
  }
}

namespace {

RungOutcome publish_staged(std::string_view strategy, std::string_view note, const std::string& index_dir,
                           const std::string& prior_dir, const PriorContext& cx, const std::string& s,
                           std::vector<FreshProduct> fresh, const ComposeCounts& counts) {
  // S3 to S6.
  auto prior_pack = cx.memo->prior_pack(prior_dir, cx.source_root);
  // The layout is set outright instead of being read from the environment again; precheck has
  // already declined when any other layout was selected.
  ingest::pack::PackFormat bucketed;
  bucketed.layout = ingest::pack::PackFormat::Bucketed;
  auto writer = ingest::pack::PackWriter::create(s, std::move(prior_pack), cx.source_root, bucketed,
                                                 util::kUnbounded);
  {
    // The inner scope destroys the sender before the pack is finished, so this function holds no
    // open sender at that point.
    util::Sender<ingest::pack::PackMsg> tx = writer.sink();
    for (FreshProduct& f : fresh) {
      // A true result from send is the failure case here.
      if (tx.send(ingest::pack::PackMsg{std::move(f.path), std::move(f.bytes)}))
        return RungOutcome::failed(IoError::other(with_prefix(strategy, "pack sink closed")));
    }
  }
  // The list names every file of the current manifest, in its order, not just the fresh ones, so
  // the finished pack covers carried files as well.
  std::vector<std::string> paths;
  paths.reserve(cx.current.files.size());
  for (const auto& f : cx.current.files) paths.push_back(f.path);
  if (auto r = std::move(writer).finish(paths); !r.ok()) return RungOutcome::failed(std::move(r).error());
  trace::phase_stamp(with_prefix(strategy, "pack published"));

  // S7, S8.
  if (auto r = cx.current.save(s + "/manifest.bin"); !r.ok()) return RungOutcome::failed(std::move(r).error());
  // The commit comes last, after pack and manifest are in the staging directory, so the generation
  // does not go live without them.
  if (auto r = commit_generation(index_dir, prior_dir, s); !r.ok()) return RungOutcome::failed(std::move(r).error());
  trace::phase_stamp(with_prefix(strategy, "committed"));

  // R.
  return RungOutcome::done(compose_report(note, index_dir, cx.current.files.size(), counts));
}

}  // namespace

}  // namespace pelnar::index::compose
