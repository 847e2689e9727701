#include "ingest/stream.h"

#include <unistd.h>

#include <algorithm>

#include "ingest/apply.h"
#include "ingest/product.h"
#include "util/env.h"

namespace pelnar::ingest {

StreamSizes stream_sizes_for(uint64_t files, std::optional<std::string_view> threads,
                             std::optional<std::string_view> cap, uint64_t online) {
  StreamSizes s;
  std::optional<uint64_t> t = threads ? env::parse_unsigned(*threads) : std::nullopt;
  s.threads = (t && *t > 0) ? *t : (online > 0 ? online : 1);
  std::optional<uint64_t> c = cap ? env::parse_unsigned(*cap) : std::nullopt;
  // A cap below the least shard size would leave no valid size: raise it.
  const uint64_t shard_cap = std::max(c ? *c : kDefaultShardCap, kMinShardFiles);
  s.files = files;
  // ceil(N / 2T), without forming 2T.
  uint64_t z = files == 0 ? 0 : (files - 1) / s.threads / 2 + 1;
  z = std::clamp(z, kMinShardFiles, shard_cap);
  s.shard_size = z;
  s.sequential = z >= files;
  s.shards = files == 0 ? 0 : (files - 1) / z + 1;
  s.committers = std::min(std::max<uint64_t>(s.threads / 2, 1), s.shards);
  return s;
}

StreamSizes stream_sizes(uint64_t files) {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return stream_sizes_for(files, env::get("PELNAR_INDEX_THREADS"), env::get("PELNAR_SHARD_CAP"),
                          n > 0 ? static_cast<uint64_t>(n) : 1);
}

Result<StreamOutput, IoError> stream_apply_spilled(resolve::Interner& interner, const std::vector<FileStat>& files,
                                                   uint64_t budget, const std::string& spill_dir,
                                                   const std::string& heap_path,
                                                   std::shared_ptr<const pack::PackReader> prior,
                                                   std::shared_ptr<const FreshProductSink> sink,
                                                   const StreamProducer& producer) {
  (void)budget;
  (void)heap_path;
  PELNAR_TRY_ASSIGN(SpillSet spills, SpillSet::create(spill_dir));
  kg::KgWriter writer = kg::KgWriter::new_in_memory();
  std::vector<resolve::Reference> refs;
  FlowSidecar side;
  StreamStats stats;
  std::vector<uint8_t> source, scratch;
  for (const FileStat& file : files) {
    PELNAR_TRY_ASSIGN(StreamWork work, producer(file, source, scratch));
    switch (work.kind) {
      case StreamWork::Kind::Parsed:
      case StreamWork::Kind::Cached: {
        if (!work.product) return Err(IoError::other("stream work without its product: " + work.path));
        (void)apply_product_with_args(interner, work.path, std::move(*work.product), writer, refs, &side);
        if (work.kind == StreamWork::Kind::Parsed) ++stats.files_parsed;
        else ++stats.files_replayed;
        break;
      }
      case StreamWork::Kind::ParsedEncoded: {
        {
          auto view = product::decode_product_view(work.bytes);
          if (!view) return Err(IoError::other(std::string(kFreshDecodePrefix) + view.error().message()));
          apply_product_view_with_args(interner, work.path, *view, writer, refs, side);
        }
        if (!sink || !*sink) return Err(IoError::other(std::string(kEncodedNeedsSink)));
        PELNAR_TRY((*sink)(std::move(work.path), std::move(work.bytes)));
        ++stats.files_parsed;
        break;
      }
      case StreamWork::Kind::Reused: {
        if (!prior) break;
        auto body = prior->get(work.path);
        if (!body) break;
        auto view = product::decode_product_view(*body);
        if (!view) break;
        apply_product_view_with_args(interner, work.path, *view, writer, refs, side);
        ++stats.files_replayed;
        break;
      }
      case StreamWork::Kind::Skip:
        break;
    }
  }
  PELNAR_TRY(spills.sink().consume(std::move(refs), std::move(side), 0));
  PELNAR_TRY_ASSIGN(FinishedSpills done, std::move(spills).finish());
  return StreamOutput{std::move(writer), std::move(done.refs), stats, std::move(done.flows)};
}

}  // namespace pelnar::ingest
