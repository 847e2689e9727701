// PackWriter: producers send freshly encoded per-file products as PackMsg;
// the drain (`finish`) appends them to the spool `products.pack.spool`,
// hands the producers' buffers back through the PackBufPool, and then
// publishes the generation's pack, flat or bucketed, carrying every listed
// path that was not sent again from the prior generation's pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/pack/file_writer.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "util/channel.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest::pack {

using Buffer = std::vector<uint8_t>;

struct PackMsg {
  std::string path;  // as the build names the file (the manifest's path)
  Buffer bytes;      // the encoded product
};

inline constexpr size_t kMessageCapacity = 1024;
// The drain, which nothing waits on before the producers are done, is woken
// once this many messages wait rather than for each one.
inline constexpr size_t kDrainBatch = 32;
inline constexpr size_t kBufferReturnCapacity = 64;
inline constexpr size_t kMaxKeptBuffer = size_t{8} << 20;  // 8,388,608 bytes

// Spent encoding buffers on their way back to the producers.
class PackBufPool {
 public:
  // Returns the buffer emptied (capacity kept) to the producers, or frees
  // it when its capacity exceeds 8 MiB or 64 buffers already wait. Never
  // blocks.
  void give(Buffer buf);
  // A waiting buffer, or none; never blocks.
  std::optional<Buffer> take();
  // A waiting buffer, or a new empty one.
  Buffer take_or_new();

 private:
  friend class PackWriter;
  util::Spares<Buffer> spares_;
};

// Where a published entry's body comes from.
struct BodySource {
  enum Kind : unsigned char { Appended, Reused };
  Kind kind = Appended;
  uint64_t offset = 0;  // Appended: the body's offset in the spool
  uint32_t len = 0;
};

struct PackEntry {
  std::string path;
  BodySource source;
};

// One entry of a bucket as the pack's table of contents lists it.
struct TocEntry {
  std::string path;
  uint64_t offset;
  uint32_t len;
};

// What a thread writes bucket files through, kept from one bucket to the
// next: the write buffer and the body read back from the spool.
struct BucketScratch {
  util::WriteBuffer buffer;
  std::vector<uint8_t> body;
};

// Body `k` of a bucket being written (read into `buf` when it must be).
using BucketBodyFn =
    std::function<Result<std::span<const uint8_t>, IoError>(size_t k, std::vector<uint8_t>& buf)>;

// Writes products/{b}.pack afresh, through "{b}.pack.tmp" and a rename:
// the entries named `rels`, in that order, with the bodies `body` gives.
// Lists them in `toc` and answers the bucket's TOC row.
Result<BucketRow, IoError> write_bucket_file(const std::string& pdir, uint32_t b,
                                             std::span<const std::string* const> rels, const BucketBodyFn& body,
                                             BucketScratch& scratch, std::vector<TocEntry>& toc);

// The buckets of a first build's pack (one without a prior pack) written
// while the products still come: a bucket is written as soon as every
// listed path in it is in the spool, so its bytes go to the disk during
// the stream instead of after it. The publication takes the buckets
// written here when it comes to the same bucket count; a bucket that a
// product reached after it was written is written again there.
class EarlyBuckets {
 public:
  enum State : uint8_t { Open, Written, Stale };

  // For the listed `paths` (which must outlive this) under the tree
  // `root`, with the bucket count their number gives.
  EarlyBuckets(const std::string& dir, const std::string& root, const std::vector<std::string>& paths);

  // entries[entry] is in the spool, the first body of its path when
  // `fresh`. Writes its bucket when that completes it, flushing `spool_out`
  // (the spool at `spool`) first.
  Result<Unit, IoError> appended(const std::vector<PackEntry>& entries, size_t entry, bool fresh,
                                 BufferedFile& spool_out, const std::string& spool);

  uint32_t count = 0;
  std::vector<State> state;
  std::vector<BucketRow> rows;
  std::vector<std::vector<TocEntry>> toc;

 private:
  Result<Unit, IoError> write(uint32_t b, const std::vector<PackEntry>& entries, BufferedFile& spool_out,
                              const std::string& spool);

  std::string pdir_;
  std::string root_;
  std::unordered_set<std::string_view> listed_;
  std::vector<uint32_t> waiting_;  // listed paths not yet in the spool, by bucket
  std::vector<std::vector<std::pair<std::string, size_t>>> members_;  // (relative path, entry) by open bucket
  BucketScratch scratch_;
};

// What the publication works from.
struct FinishState {
  PackBufPool pool;
  util::Receiver<PackMsg> rx;
  std::string dir;
  std::shared_ptr<const PackReader> prior;
  std::optional<EarlyBuckets> early;

  // products.pack and products.idx, sorted by path; removes the spool and a
  // stale products/ directory.
  Result<Unit, IoError> publish_flat(std::vector<PackEntry> entries, const std::string& spool) &&;
  // products/{n}.pack and products/toc.bin; unchanged buckets are carried
  // from a bucketed prior by hard link.
  Result<Unit, IoError> publish_bucketed(std::vector<PackEntry> entries, const std::string& spool,
                                         const std::string& root) &&;
};

// The bucket count of a publication of `entries` entries under the
// PELNAR_PACK_BUCKETS value `setting` (none when unset).
uint32_t bucket_count_for(std::optional<std::string_view> setting, uint64_t entries);
// The same with the environment's value.
uint32_t bucket_count(uint64_t entries);

class PackWriter {
 public:
  // `capacity` bounds the message channel: kMessageCapacity while a drain
  // runs beside the producers; util::kUnbounded for a caller that sends on
  // the draining thread before calling finish.
  static PackWriter create(std::string dir, std::shared_ptr<const PackReader> prior,
                           std::optional<std::string> root, PackFormat format,
                           size_t capacity = kMessageCapacity);

  // A new producer handle; the drain ends when every one is gone.
  util::Sender<PackMsg> sink() const { return tx_; }
  PackBufPool buf_pool() const { return pool_; }

  // Drains into the spool, then publishes the pack for `paths` (the new
  // manifest's paths, in order).
  Result<Unit, IoError> finish(const std::vector<std::string>& paths) &&;

 private:
  PackWriter() = default;
  util::Sender<PackMsg> tx_;
  util::Receiver<PackMsg> rx_;
  PackBufPool pool_;
  std::string dir_;
  std::optional<std::string> root_;
  std::shared_ptr<const PackReader> prior_;
  PackFormat format_;
};

}  // namespace pelnar::ingest::pack
