#include "index/side_lengths.h"

#include <cstring>

#include "ann/index.h"
#include "ann/learned/embedder.h"
#include "index/dense_sidecar.h"
#include "index/overlay.h"
#include "index/postings.h"
#include "mem/mapped_store.h"
#include "models/side_files.h"
#include "util/bytes.h"
#include "util/index_file.h"
#include "util/recorded_read.h"

namespace pelnar::index {

namespace {

// The file at `path` of `size` bytes, grown past `want`, when `want` is
// known.
std::optional<std::string> grown(const std::string& path, uint64_t size, std::optional<uint64_t> want,
                                 std::string_view what) {
  if (!want || size <= *want) return std::nullopt;
  return util::length_disagrees(path, size, what, *want);
}

// The size of the opened file at `path` against `want`; a file that cannot
// be opened is its reader's to refuse.
std::optional<std::string> size_against(const std::string& path, std::optional<uint64_t> want,
                                        std::string_view what) {
  if (!want) return std::nullopt;
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file) return std::nullopt;
  return grown(path, file->size(), want, what);
}

// The first `n` bytes of `path` (fewer when it is shorter), or none.
std::optional<std::vector<uint8_t>> head_of(const std::string& path, size_t n) {
  auto head = util::read_index_head(path, n);
  if (!head) return std::nullopt;
  return std::move(head).value();
}

// A measured file (util/recorded_read.h): the text of a disagreement.
std::optional<std::string> measured(const std::string& path, uint64_t bound, const util::MeasureLength& measure) {
  auto r = util::measure_recorded(path, bound, measure);
  if (!r) return r.error().kind != IoKind::Os ? std::optional<std::string>(r.error().text()) : std::nullopt;
  return grown(path, r->size, r->recorded, "records end at");
}

}  // namespace

std::optional<std::string> side_file_length_damage(const std::string& path, std::string_view name) {
  if (name == "ann.stamp") return size_against(path, 8, "format records");
  if (name == "ann.calib") return size_against(path, 32, "format records");
  if (name == "ann.bin") {
    auto head = head_of(path, ann::kAnnHeaderLen);
    if (!head) return std::nullopt;
    return size_against(path, ann::AnnIndex::recorded_len(*head), "header records");
  }
  if (name == "ann.dense") {
    auto head = head_of(path, 32);
    if (!head || head->size() < 32 || std::memcmp(head->data(), "PDNS", 4) != 0 ||
        util::load_le<uint32_t>(head->data() + 4) != 1)
      return std::nullopt;
    auto layout = dense::layout_of(util::load_le<uint64_t>(head->data() + 16), util::load_le<uint32_t>(head->data() + 24));
    return size_against(path, layout ? std::optional<uint64_t>(layout->required) : std::nullopt, "header records");
  }
  if (name == "ann.model.bin") {
    // Mapped, as its reader maps it: only the header and the offset
    // tables' last entries are touched.
    auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
    if (!mapped) return std::nullopt;
    const mem::SharedStore& store = mapped.value();
    auto want = ann::LearnedStaticEmbedder::recorded_len(std::span<const uint8_t>(store->data(), store->len()));
    return grown(path, store->len(), want, "sections end at");
  }
  if (name == "ann.files") return measured(path, models::kAnnFilesMaxBytes, annfiles::length());
  if (name == "postings.bin") return measured(path, util::kIndexFileMaxBytes, Postings::length());
  return std::nullopt;
}

std::optional<std::string> generation_side_length_damage(const std::string& gen) {
  for (std::string_view name : {"ann.stamp", "ann.calib", "ann.bin", "ann.dense", "ann.model.bin", "ann.files",
                                "postings.bin"}) {
    if (auto d = side_file_length_damage(gen + "/" + std::string(name), name)) return d;
  }
  return std::nullopt;
}

}  // namespace pelnar::index
