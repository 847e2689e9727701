// The per-file producer of the streaming build: for one scanned file it
// finds where the file's product comes from (a blob of the index's
// top-level products directory, the prior generation's pack, or a fresh
// extraction) and answers what the stream must apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/extracted.h"
#include "ingest/manifest.h"
#include "ingest/parse_budget.h"
#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "ingest/product.h"
#include "ingest/tree_gate.h"
#include "outline/extractor.h"
#include "util/channel.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

inline constexpr std::string_view kPackSinkClosed = "pack sink closed";
inline constexpr std::string_view kPackWriterFailed =
    "product pack writer failed; see the join error for the cause";
// A prior-pack entry shorter than this is rejected from its length alone.
inline constexpr size_t kMinPriorEntry = 44;
// Products modified this close to the prior manifest are checked by content.
inline constexpr uint64_t kRacyWindowNs = 2'000'000'000;
// Scratch buffers above this capacity are shrunk back to it before a file.
inline constexpr size_t kScratchCap = size_t{2} << 20;

// What the producer answers for one file.
struct StreamWork {
  enum class Kind : uint8_t {
    Parsed,         // owned product extracted in this build
    ParsedEncoded,  // encoded product extracted in this build (`bytes`)
    Cached,         // owned product of a blob already sent to the pack writer
    Reused,         // the prior pack holds a valid product for `path`
    Skip,           // nothing to apply
  };
  Kind kind = Kind::Skip;
  std::string path;
  std::optional<product::FileProduct> product;  // Parsed, Cached
  pack::Buffer bytes;                           // ParsedEncoded
  // ParsedEncoded from an extraction in this build: the parts `bytes` was
  // encoded from, applied in place of reading `bytes` back.
  std::unique_ptr<FreshExtraction> fresh;
  // The file's place under the stream's tree gate, held while its tree may
  // be alive: until the work is applied and dropped.
  TreeGate::Lease tree_lease;
};

// Takes (path, encoded product) of a fresh product once the stream has
// applied it; callable from several threads at once.
using FreshProductSink = std::function<Result<Unit, IoError>(std::string, pack::Buffer)>;

// The sink that sends one PackMsg per call on `tx`; "pack sink closed" when
// the pack writer's receiving end is gone.
FreshProductSink pack_sink(util::Sender<pack::PackMsg> tx);

// The producer's environment, built once per stream and shared by every
// call. Only the counters and the channels change.
struct ProducerEnv {
  std::unordered_set<std::string> blob_names;  // entries of products_dir
  std::string products_dir;
  uint64_t rules_fingerprint = 0;
  uint64_t prior_manifest_ns = 0;  // 0 when there is none
  bool verify = false;
  std::atomic<uint64_t> files_with_parse_errors{0};
  std::atomic<uint64_t> parse_errors{0};
  std::atomic<uint64_t> parse_error_bytes{0};
  util::Sender<pack::PackMsg> pack_tx;
  std::shared_ptr<const pack::PackReader> prior;
  pack::PackBufPool pool;
  const outline::OutlineExtractor* extractor = nullptr;
  // When set, every file parsed takes a lease on it first (see TreeGate).
  TreeGate* tree_gate = nullptr;

  // Files that could not be read or extracted, so the index lacks them,
  // and the reasons known for some of them (a failed read's).
  void leave_out(const std::string& path, std::string why = {}) {
    std::lock_guard lock(left_out_mu);
    left_out.push_back(path);
    if (!why.empty()) left_out_reasons.emplace_back(path, std::move(why));
  }
  std::mutex left_out_mu;
  std::vector<std::string> left_out;
  std::vector<std::pair<std::string, std::string>> left_out_reasons;

  // Files indexed without their tree in this build, and why.
  void note_treeless(std::string path, TreelessReason why) {
    std::lock_guard lock(treeless_mu);
    treeless.emplace_back(std::move(path), why);
  }
  std::mutex treeless_mu;
  std::vector<std::pair<std::string, TreelessReason>> treeless;
};

// The blob name of a path: BLAKE3 of its bytes in lowercase hex, ".ppb".
std::string blob_name(std::string_view path);
// Whether `name` has the shape of a blob name (64 lowercase hex digits,
// ".ppb"); nothing else in the drop directory is read or removed.
bool is_blob_name(std::string_view name);
// Whether the file at `path` is a blob by its contents: a regular file (not
// a link) that decodes as a product.
bool is_blob_file(const std::string& path);

// Whether a stored product's content hash may be trusted for `path`:
// without verification, a product stamped 2 seconds or more away from the
// prior manifest is accepted unread; otherwise the file is read as the
// scan listed it (read_tree_file) and its XXH3-64 must equal `hash`.
bool content_check(uint64_t prior_manifest_ns, bool verify, uint64_t mtime_ns, bool has_hash, uint64_t hash,
                   const FileStat& file);

// One file's work. `source` and `scratch` are the calling worker's buffers,
// reused from file to file. Fails only when blob bytes cannot be handed to
// the pack writer.
Result<StreamWork, IoError> produce(ProducerEnv& env, const FileStat& stat, std::vector<uint8_t>& source,
                                   std::vector<uint8_t>& scratch);

}  // namespace pelnar::ingest
