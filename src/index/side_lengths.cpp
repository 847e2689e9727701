#include "index/side_lengths.h"

#include <cstring>
#include <functional>
#include <span>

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

// What `check` says of a file of `size` bytes that records `want` (none:
// its format does not tell, or it is of another format); `least` when the
// file ended before its format could tell and `want` is the least length
// its bytes imply.
std::optional<std::string> judged(const std::string& path, uint64_t size, std::optional<uint64_t> want,
                                  std::string_view what, SideLengths check, bool least = false) {
  if (!want || size == *want) return std::nullopt;
  if (size > *want && !least) return util::length_disagrees(path, size, what, *want);
  if (check == SideLengths::Grown) return std::nullopt;
  return least ? util::cut_inside_records(path, size, *want) : util::length_disagrees(path, size, what, *want);
}

// The size of the opened file at `path`; none when it cannot be opened
// (its reader's to refuse).
std::optional<uint64_t> size_of(const std::string& path) {
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file) return std::nullopt;
  return file->size();
}

// A file whose header records its length: `header` bytes read, the
// length `recorded` tells from them (none for another format). A file
// shorter than its header is cut before its format tells its length.
std::optional<std::string> header_recorded(const std::string& path, size_t header, SideLengths check,
                                           const std::function<std::optional<uint64_t>(std::span<const uint8_t>)>& recorded) {
  auto head = util::read_index_head(path, header);
  if (!head) return std::nullopt;
  auto size = size_of(path);
  if (!size) return std::nullopt;
  if (head->size() < header) return judged(path, *size, header, "", check, true);
  return judged(path, *size, recorded(*head), "header records", check);
}

// A measured file (util/recorded_read.h).
std::optional<std::string> measured(const std::string& path, uint64_t bound, const util::MeasureLength& measure,
                                    SideLengths check) {
  auto r = util::measure_recorded(path, bound, measure);
  if (!r) return r.error().kind != IoKind::Os ? std::optional<std::string>(r.error().text()) : std::nullopt;
  if (r->at_least) return judged(path, r->size, r->at_least, "", check, true);
  return judged(path, r->size, r->recorded, "records end at", check);
}

}  // namespace

std::optional<std::string> side_file_length_damage(const std::string& path, std::string_view name,
                                                   SideLengths check) {
  if (name == "ann.stamp" || name == "ann.calib") {
    auto size = size_of(path);
    if (!size) return std::nullopt;
    return judged(path, *size, name == "ann.stamp" ? 8 : 32, "format records", check);
  }
  if (name == "ann.bin")
    return header_recorded(path, ann::kAnnHeaderLen, check,
                           [](std::span<const uint8_t> head) { return ann::AnnIndex::recorded_len(head); });
  if (name == "ann.dense")
    return header_recorded(path, 32, check, [](std::span<const uint8_t> head) -> std::optional<uint64_t> {
      if (std::memcmp(head.data(), "PDNS", 4) != 0 || util::load_le<uint32_t>(head.data() + 4) != 1)
        return std::nullopt;
      auto layout = dense::layout_of(util::load_le<uint64_t>(head.data() + 16), util::load_le<uint32_t>(head.data() + 24));
      return layout ? std::optional<uint64_t>(layout->required) : std::nullopt;
    });
  if (name == "ann.model.bin") {
    // Mapped, as its reader maps it: only the header and the offset
    // tables' last entries are touched. One of the format whose tables
    // run past its end is cut.
    auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
    if (!mapped) return std::nullopt;
    const mem::SharedStore& store = mapped.value();
    const std::span<const uint8_t> file(store->data(), store->len());
    constexpr size_t kModelHeader = 56;
    if (file.size() < kModelHeader) return judged(path, file.size(), kModelHeader, "", check, true);
    auto want = ann::LearnedStaticEmbedder::recorded_len(file);
    if (!want && std::memcmp(file.data(), "PMD1", 4) == 0 && check == SideLengths::GrownOrCut)
      return path + ": " + std::to_string(file.size()) + " bytes, its sections end past it";
    return judged(path, file.size(), want, "sections end at", check);
  }
  if (name == "ann.files") return measured(path, models::kAnnFilesMaxBytes, annfiles::length(), check);
  if (name == "postings.bin") return measured(path, util::kIndexFileMaxBytes, Postings::length(), check);
  return std::nullopt;
}

std::optional<std::string> generation_side_length_damage(const std::string& gen, SideLengths check) {
  for (std::string_view name : {"ann.stamp", "ann.calib", "ann.bin", "ann.dense", "ann.model.bin", "ann.files",
                                "postings.bin"}) {
    if (auto d = side_file_length_damage(gen + "/" + std::string(name), name, check)) return d;
  }
  return std::nullopt;
}

}  // namespace pelnar::index
