// The streaming build's entry: run sizes from the file count and the
// PELNAR_INDEX_THREADS / PELNAR_SHARD_CAP settings, and the stream itself,
// which applies every file's product into one graph writer and spills the
// references and side rows on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest.h"
#include "ingest/pack/reader.h"
#include "ingest/producer.h"
#include "ingest/spill_sink.h"
#include "kg/writer.h"
#include "resolve/intern.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

inline constexpr uint64_t kMinShardFiles = 16;
inline constexpr uint64_t kDefaultShardCap = 64;

// T threads, Z files per shard, N files, S shards, C committers.
struct StreamSizes {
  uint64_t threads = 1;
  uint64_t shard_size = kMinShardFiles;
  uint64_t files = 0;
  uint64_t shards = 0;
  uint64_t committers = 0;
  bool sequential = true;  // one shard covers every file
};

// T: `threads` when it parses to a number above 0, else `online` (1 when
// 0). CAP: `cap` when it parses, else 64, raised to 16 when smaller.
// Z = clamp(ceil(N / 2T), 16, CAP); sequential when Z >= N;
// S = ceil(N / Z); C = min(max(T / 2, 1), S).
StreamSizes stream_sizes_for(uint64_t files, std::optional<std::string_view> threads,
                             std::optional<std::string_view> cap, uint64_t online);
// The same with the environment and the online processor count.
StreamSizes stream_sizes(uint64_t files);

// The order the threaded stream hands files to its workers: list order,
// except that the `lead` largest files of the last window (the longest run
// of files at the end, at most `window` of them, whose costs, clamped to
// [1, capacity] as the byte budget charges them, fit `capacity` together)
// open that window, largest first (equal sizes in list order). A large
// file then does not come last and keep one worker busy while the others
// idle, and only those few finished files wait in the committers for the
// files before them. Since the window fits the budget at once, admission
// can always go on while the files before it are absorbed in list order.
std::vector<uint64_t> admission_order(const std::vector<FileStat>& files, uint64_t capacity, uint64_t window,
                                      uint64_t lead);

inline constexpr std::string_view kFreshDecodePrefix = "fresh encode decode: ";
inline constexpr std::string_view kEncodedNeedsSink = "StreamWork::ParsedEncoded requires a fresh-product sink";
inline constexpr std::string_view kWorkerPanicked = "worker panicked";
inline constexpr std::string_view kCommitterPanicked = "committer panicked";
inline constexpr std::string_view kAbsorberPanicked = "absorber panicked";

struct StreamStats {
  uint64_t files_parsed = 0;    // Parsed, ParsedEncoded
  uint64_t files_replayed = 0;  // Cached, and Reused read back from the prior pack
  uint64_t peak_bytes = 0;      // the budget's highest in-flight total; 0 on one thread
};

struct StreamOutput {
  kg::KgWriter writer;
  resolve::RefSpill refs;
  StreamStats stats;
  resolve::FlowSpill flows;
};

// The per-file producer: (file, source buffer, scratch buffer) to work.
using StreamProducer = std::function<Result<StreamWork, IoError>(const FileStat&, std::vector<uint8_t>&,
                                                                 std::vector<uint8_t>&)>;

// Applies every file's product into one graph writer and writes the six
// spills into `spill_dir`. The list position of a file is the order of its
// nodes, references and side rows, whatever the thread timing. Runs on the
// calling thread when one shard covers every file; otherwise T workers
// apply files into per-file writers under a byte budget of `budget` source
// bytes, C committers put each shard's files back in order and one
// absorber merges the shards, in order, into a writer whose strings stream
// into `heap_path`. Every thread started has been joined when it returns;
// the first failure of any thread is the run's error.
Result<StreamOutput, IoError> stream_apply_spilled(resolve::Interner& interner, const std::vector<FileStat>& files,
                                                   uint64_t budget, const std::string& spill_dir,
                                                   const std::string& heap_path,
                                                   std::shared_ptr<const pack::PackReader> prior,
                                                   std::shared_ptr<const FreshProductSink> sink,
                                                   const StreamProducer& producer);

// The same with the run sizes given (`stream_sizes_for`) instead of read
// from the environment.
Result<StreamOutput, IoError> stream_apply_sized(const StreamSizes& sizes, resolve::Interner& interner,
                                                 const std::vector<FileStat>& files, uint64_t budget,
                                                 const std::string& spill_dir, const std::string& heap_path,
                                                 std::shared_ptr<const pack::PackReader> prior,
                                                 std::shared_ptr<const FreshProductSink> sink,
                                                 const StreamProducer& producer);

}  // namespace pelnar::ingest
