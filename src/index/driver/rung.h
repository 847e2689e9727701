// What the driver lends to the incremental rungs of a build, and what each
// rung answers: an error, not applicable (try the next rung), or a
// finished report.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "index/driver/build.h"
#include "ingest/manifest.h"
#include "util/io_error.h"

namespace pelnar::outline {
class OutlineExtractor;
}
namespace pelnar::ingest::pack {
class PackReader;
}

namespace pelnar::index {

// What the rungs of one build would each read again: the prior product
// pack and the fresh product of each changed file. Filled on first use
// (the prior generation stays pinned for the build), safe to share between
// threads.
class RungMemo {
 public:
  // PackReader::open_rooted(prior_dir, root), opened once.
  std::shared_ptr<const ingest::pack::PackReader> prior_pack(const std::string& prior_dir, const std::string& root);
  // compose::fresh_product_bytes(extractor, file), extracted once per
  // extractor, path, size and modification time.
  const std::optional<std::vector<uint8_t>>& fresh_product(const outline::OutlineExtractor& extractor,
                                                           const ingest::FileStat& file);
  // The answer of `check`, asked once per `name` for the build: for checks
  // whose inputs do not change between rungs.
  bool check_once(const std::string& name, const std::function<bool()>& check);
  // Starts `check` for `name` on a thread of its own, so its answer is
  // ready, or nearer, when check_once asks for it (which then waits for it
  // instead of asking again). A check that cannot be started is asked by
  // check_once as usual. A started check still running when the memo goes
  // is waited for.
  void start_check(const std::string& name, std::function<bool()> check);

 private:
  struct Fresh {
    std::once_flag once;
    std::optional<std::vector<uint8_t>> bytes;
  };
  std::mutex mu_;
  bool pack_opened_ = false;
  std::string pack_dir_, pack_root_;
  std::shared_ptr<const ingest::pack::PackReader> pack_;
  std::map<std::tuple<const void*, std::string, uint64_t, uint64_t>, std::shared_ptr<Fresh>> fresh_;
  std::map<std::string, bool> checks_;
  std::map<std::string, std::shared_future<bool>> started_;
};

struct PriorContext {
  ingest::Manifest current;                  // the scan, with the build stamp
  std::vector<ingest::FileStat> prior_entries;  // the prior "manifest.bin"
  std::string source_root;                   // canonical, invalid UTF-8 replaced
  uint64_t reference_time_ns = 0;            // mtime of the prior "manifest.bin"; 0 unknown
  std::shared_ptr<RungMemo> memo = std::make_shared<RungMemo>();  // shared by the rungs of the build
};

struct RungOutcome {
  enum class Kind : uint8_t { NotApplicable, Done, Failed };
  Kind kind = Kind::NotApplicable;
  std::optional<IndexReport> report;  // Done
  IoError error;                      // Failed

  static RungOutcome not_applicable() { return {}; }
  static RungOutcome done(IndexReport r) { return {Kind::Done, std::move(r), {}}; }
  static RungOutcome failed(IoError e) { return {Kind::Failed, std::nullopt, std::move(e)}; }
};

// True when the index's products drop directory holds an entry. Blobs
// dropped there are products the full pipeline takes instead of
// extracting; a build carried forward from the prior generation would
// neither use nor consume them.
bool drop_directory_in_use(const std::string& index_dir);

}  // namespace pelnar::index
