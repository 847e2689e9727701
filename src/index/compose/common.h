// What the three compose strategies share: the prior graph they are lent,
// the pre-checks every strategy makes before any work (bucketed layouts,
// equal manifests, changed files, racy files, the co-change gate), the
// publication of a composed generation (staging, graph side, pack,
// manifest, commit) and the report of a finished compose.
//
// A strategy declines silently unless it writes a phase line; only a
// failure to publish fails the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/sigstore.h"
#include "index/driver/rung.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index::compose {

// The prior generation's graph with its node id map, loaded once by the
// build driver and lent read-only to every strategy.
struct PriorGraph {
  kg::Kg graph;
  kg::NodeIdMap map;
};

// The map of `prior_dir`'s nodes/toc.bin, then its graph; none when either
// cannot be read (the cause is dropped).
std::optional<PriorGraph> load_prior_graph(const std::string& prior_dir);

// The prior generation's signature rows (ids from its node map; none when
// the family does not read) and the similarity pairs its graph holds (as
// `resolve::scoped::similar_pairs_of_kg` gives them).
struct PriorSimilarity {
  std::optional<std::vector<families::sigstore::SigFamilyRow>> rows;
  std::vector<similar::SimilarPair> pairs;
};

// Reads the prior similarity on the shared pool while `work` runs on the
// caller's thread, and returns once both are done; an exception thrown by
// either passes to the caller after both have finished.
PriorSimilarity prior_similarity_beside(const std::string& prior_dir, const PriorGraph& prior,
                                        const std::function<void()>& work);

// Starts the checks every strategy's precheck makes the same way (the
// co-change gate) beside the caller's work, so the first precheck finds
// their answers ready.
void start_shared_checks(const std::string& index_dir, const PriorContext& cx);

// The most files respan takes on.
inline constexpr size_t kRespanMaxChanged = 64;

// Files written within this many nanoseconds of the prior manifest are
// re-hashed before a compose trusts their recorded times.
inline constexpr uint64_t kRacyWindowNs = 1'999'999'999;

// True when `mtime_ns` lies within the racy window of `reference_ns`.
bool within_racy_window(uint64_t mtime_ns, uint64_t reference_ns);

// Positions in the new manifest of the files whose size or modification
// time differs from the prior entry at the same position.
using ChangedFiles = std::vector<size_t>;

// The pre-checks, in order: the bucketed pack layout is selected; the prior
// generation has the five family tables of contents and products/toc.bin
// (and the index's products drop directory is empty or absent);
// both manifests are non-empty with equal paths position by position (at
// most `max_changed` changed files when given); at least one file changed;
// every racy unchanged file still hashes to its stored product; the
// co-change inputs have not moved ("<strategy>: ineligible (co-change inputs
// moved)" is written when they have). The changed files, or none to
// decline.
std::optional<ChangedFiles> precheck(std::string_view strategy, const std::string& index_dir,
                                     const std::string& prior_dir, const PriorContext& cx,
                                     std::optional<size_t> max_changed);

// The racy guard alone: every unchanged file of `cx.current` within the
// racy window of the reference time must have a prior pack entry (inside
// its mapped bucket, at least 44 bytes, "PPRD", the current format
// generation) whose content hash (at byte 24) equals the XXH3-64 of the
// file's bytes now. Opens the prior pack only when some file is racy; with
// a reference time of 0 (unknown) no file is racy.
bool racy_files_unchanged(const PriorContext& cx, const std::string& prior_dir, const ChangedFiles& changed);

// One edited file's path (as the manifest names it) and its freshly
// encoded product, for the pack writer.
struct FreshProduct {
  std::string path;
  std::vector<uint8_t> bytes;
};

// The graph side of a strategy: writes the successor's graph files into the
// (existing, empty) staging directory it is given.
using GraphSide = std::function<Result<Unit, IoError>(const std::string& staging)>;

// The counters a strategy reports.
struct ComposeCounts {
  uint64_t files_parsed = 0;
  uint64_t refs_resolved = 0;
  uint64_t refs_ambiguous = 0;
  uint64_t refs_external = 0;
  uint64_t refs_masked = 0;
};

// Publishes a composed generation and reports it: a fresh staging
// directory; the graph side (a failure writes "<strategy>: fell back to the
// full pipeline: <text>", removes the staging directory and declines); the
// pack (fresh products in list order, every other file carried from the
// prior pack); manifest.bin; the commit. Failures to create the staging
// directory, to send a product ("<strategy>: pack sink closed"), to publish
// the pack, save the manifest or commit are errors. An exception thrown
// once CURRENT no longer names the prior generation is an error too
// ("<strategy>: failed after publishing its generation: <text>"); one thrown
// before that passes to the caller, whose published index is unchanged.
RungOutcome publish_and_report(std::string_view strategy, std::string_view note, const std::string& index_dir,
                               const std::string& prior_dir, const PriorContext& cx, const GraphSide& graph_side,
                               std::vector<FreshProduct> fresh, const ComposeCounts& counts);

// The report of a published compose: `note` in all three pass notes,
// "fast-stat", the counters, files replayed = `manifest_len` minus files
// parsed, and the node count of the generation `index_dir` now names (0
// when it cannot be read).
IndexReport compose_report(std::string_view note, const std::string& index_dir, size_t manifest_len,
                           const ComposeCounts& counts);

}  // namespace pelnar::index::compose
