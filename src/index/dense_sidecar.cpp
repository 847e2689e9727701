/*
 * Turns the two files of a dense sidecar into a searchable object, and gives none as soon as a
 * check fails. Loading parses the JSON record, reads the shape from the binary header, holds the
 * two against each other and the caller's encoder, and maps the binary once its expected length is
 * known. Searches then read the mapped columns in place with no bounds checks of their own, so
 * they depend on the layout computed and compared at load. A row number indexes every column; node
 * ids appear when the filter runs and when results are written.
 */
#include "index/dense_sidecar.h"

#include <bit>
#include <cstring>
#include <memory>

#include "ann/dense.h"
#include "models/side_files.h"
#include "util/bytes.h"
#include "util/index_file.h"

namespace pelnar::index::dense {
namespace {

using nlohmann::json;

// Absent, negative and non-integer values all give none, so a caller's default also replaces a
// field of the wrong type: 3 is taken, 3.0 and -1 are not.
std::optional<uint64_t> get_uint(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}
std::optional<double> get_num(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<std::string> get_str(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Malformed hex gives none just as a missing field does, so read_record refuses both.
std::optional<U128> get_hex(const json& o, const char* key) {
  auto s = get_str(o, key);
  if (!s) return std::nullopt;
  return parse_hex128(*s);
}

}  // namespace

std::optional<U128> parse_hex128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U128 v;
  for (char ch : text) {
    uint64_t d;
    if (ch >= '0' && ch <= '9') d = static_cast<uint64_t>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') d = static_cast<uint64_t>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') d = static_cast<uint64_t>(ch - 'A' + 10);
    else return std::nullopt;
    // A set top nibble would be shifted out by the next digit. Leading zeros don't count towards
    // the limit: 40 zeros parse as 0, while 33 digits starting with 1 are refused.
    if (v.hi >> 60) return std::nullopt;
    // The top nibble of lo must move into hi before lo is shifted.
    v.hi = (v.hi << 4) | (v.lo >> 60);
    v.lo = (v.lo << 4) | d;
  }
  return v;
}

std::optional<DenseRecord> read_record(const json& o) {
  if (!o.is_object()) return std::nullopt;
  DenseRecord r;
  auto coverage = get_uint(o, "coverage");
  auto population = get_uint(o, "population");
  if (!coverage || !population) return std::nullopt;
  r.coverage = *coverage;
  r.population = *population;
  // The defaults chain, so order matters: with population 100 and neither later field present,
  // referenced becomes 100 and eligible, further down, takes 100 from it.
  r.referenced = get_uint(o, "referenced").value_or(r.population);
  auto surface = get_str(o, "surface");
  if (!surface) return std::nullopt;
  r.surface = *surface;
  // A record without this field passes here but not in load, which expects the two surfaces to
  // differ.
  r.rerank_surface = get_str(o, "rerank_surface").value_or(r.surface);
  auto stamp = get_uint(o, "stamp");
  auto model = get_hex(o, "model_identity");
  auto weights = get_hex(o, "weights_digest");
  auto gemm = get_str(o, "gemm_path");
  if (!stamp || !model || !weights || !gemm) return std::nullopt;
  r.stamp = *stamp;
  r.model_identity = *model;
  r.weights_digest = *weights;
  r.gemm_path = *gemm;
  r.eligible = get_uint(o, "eligible").value_or(r.referenced);
  auto exported_only = get_uint(o, "exported_only");
  r.exported_only = exported_only.value_or(0);
  // When the rule is absent it is inferred from exported_only: 5 gives "referenced-or-exported", 0
  // or no value gives "referenced".
  r.coverage_rule = get_str(o, "coverage_rule")
                        .value_or(exported_only && *exported_only != 0 ? "referenced-or-exported"
                                                                       : "referenced");
  auto complete = o.find("complete");
  r.complete = complete != o.end() && complete->is_boolean() ? complete->get<bool>()
                                                             : r.coverage == r.population;
  r.cap_secs = get_num(o, "cap_secs");
  // Falls back to a second key; with neither, the cap stays empty and the record is still
  // accepted, unlike fill_secs below, which needs one of its two keys.
  if (!r.cap_secs) r.cap_secs = get_num(o, "budget_secs");
  auto spt = get_num(o, "measured_s_per_token");
  auto covered = get_uint(o, "covered_tokens");
  if (!spt || !covered) return std::nullopt;
  r.measured_s_per_token = *spt;
  r.covered_tokens = *covered;
  r.surface_fallbacks = get_uint(o, "surface_fallbacks").value_or(0);
  r.surface_truncations = get_uint(o, "surface_truncations").value_or(0);
  auto fill = get_num(o, "fill_secs");
  if (!fill) fill = get_num(o, "build_secs");
  if (!fill) return std::nullopt;
  r.fill_secs = *fill;
  r.checkpoints = get_uint(o, "checkpoints").value_or(0);
  return r;
}

// Layout read here, little-endian: magic at 0, version at 4, stamp at 8, rows at 16, dimension at
// 24. The returned shape is as the file states it; load still has to check it.
std::optional<std::pair<uint64_t, uint32_t>> peek_header(const std::string& path, uint64_t stamp) {
  auto head = util::read_index_head(path, 32);
  if (!head || head->size() < 32) return std::nullopt;
  const uint8_t* h = head->data();
  if (std::memcmp(h, "PDNS", 4) != 0 || util::load_le<uint32_t>(h + 4) != 1 ||
      util::load_le<uint64_t>(h + 8) != stamp)
    return std::nullopt;
  return std::pair{util::load_le<uint64_t>(h + 16), util::load_le<uint32_t>(h + 24)};
}

std::optional<Layout> layout_of(uint64_t n, uint64_t d) {
  // At the largest n allowed, 32 + 8 * n is 2^64 - 8; one more row would wrap it to 0. The bound
  // also keeps 4 * n in range, so these products need no checked arithmetic.
  if (n > (uint64_t{1} << 61) - 5) return std::nullopt;
  auto round8 = [](std::optional<uint64_t> v) -> std::optional<uint64_t> {
    if (!v) return std::nullopt;
    auto up = util::checked_add(*v, 7);
    if (!up) return std::nullopt;
    return *up & ~uint64_t{7};
  };
  // Each column starts on a multiple of 8, and the end is padded too. For n = 3, d = 5: scales 56,
  // codes 68 rounded to 72, halves 87 rounded to 88, required 118 rounded to 120.
  Layout l;
  l.scales = 32 + 8 * n;
  auto codes = round8(util::checked_add(l.scales, 4 * n));
  auto nd = util::checked_mul(n, d);
  if (!codes || !nd) return std::nullopt;
  auto halves = round8(util::checked_add(*codes, *nd));
  if (!halves) return std::nullopt;
  auto nd2 = util::checked_mul(*nd, 2);
  if (!nd2) return std::nullopt;
  auto required = round8(util::checked_add(*halves, *nd2));
  if (!required) return std::nullopt;
  l.codes = *codes;
  l.halves = *halves;
  l.required = *required;
  return l;
}

std::optional<DenseSidecar> DenseSidecar::load(const std::string& dir, uint64_t stamp,
                                               const U128& model_identity, uint64_t encoder_dim,
                                               uint64_t node_count) {
  auto text = util::read_index_text(dir + "/ann.dense.json", models::kRecordMaxBytes);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  auto record = read_record(value);
  if (!record) return std::nullopt;
  const std::string path = dir + "/ann.dense";
  auto header = peek_header(path, stamp);
  if (!header) return std::nullopt;
  const auto [n, d] = *header;
  // The stamp is compared in the record as well as in the header, and coverage must equal the row
  // count, so a record paired with another build's binary is refused.
  if (record->stamp != stamp || !(record->model_identity == model_identity) ||
      record->surface != "name signature basename doc body" ||
      record->rerank_surface != "name signature basename" || record->coverage != n ||
      d != encoder_dim)
    return std::nullopt;
  auto layout = layout_of(n, d);
  if (!layout) return std::nullopt;
  auto map = mem::MappedStore::map_file(path, mem::AccessPattern::Random);
  // The length must match exactly, tail padding included; the spans built in search_scored stay
  // inside the mapping because of this.
  if (!map || map->len() != layout->required) return std::nullopt;
  DenseSidecar s;
  s.record_ = std::move(*record);
  s.n_ = n;
  s.node_count_ = node_count;
  s.d_ = d;
  s.layout_ = *layout;
  // Copies of the sidecar share one mapping, which lives until the last of them is gone.
  s.map_ = std::make_shared<mem::MappedStore>(std::move(*map));
  return s;
}

std::vector<uint64_t> DenseSidecar::search_scored(std::span<const float> query, uint64_t depth,
                                                  const std::function<bool(uint64_t)>* admit) const {
  static_assert(std::endian::native == std::endian::little, "columns are read in place");
  if (depth == 0 || query.size() != d_ || n_ == 0) return {};
  const uint8_t* base = map_->data();
  const auto* ids = reinterpret_cast<const uint64_t*>(base + layout_.ids);
  std::span<const float> scales(reinterpret_cast<const float*>(base + layout_.scales), n_);
  std::span<const int8_t> codes(reinterpret_cast<const int8_t*>(base + layout_.codes), n_ * d_);
  std::span<const uint16_t> halves(reinterpret_cast<const uint16_t*>(base + layout_.halves),
                                   n_ * d_);
  // Saturates instead of wrapping: depth 10 keeps 40 rows, a depth above UINT64_MAX / 4 keeps
  // UINT64_MAX.
  const uint64_t keep = depth > UINT64_MAX / 4 ? UINT64_MAX : depth * 4;
  ann::dense::DenseQuery q = ann::dense::quantize_query(query);
  // The scan works on row numbers while admit expects node ids. The range test comes first, so
  // admit is not called with an id at or past node_count_.
  std::function<bool(uint64_t)> by_row = [&](uint64_t row) {
    const uint64_t id = ids[row];
    return id < node_count_ && (admit == nullptr || (*admit)(id));
  };
  auto candidates = ann::dense::scan_i8(codes, d_, scales, n_, q.codes, q.scale, keep, by_row);
  auto rescored = ann::dense::rescore_f16(halves, d_, query, candidates);
  std::vector<uint64_t> out;
  // Bounded by the rows found, so a huge depth doesn't reserve a huge buffer.
  out.reserve(std::min<uint64_t>(depth, rescored.size()));
  for (const auto& [row, score] : rescored) {
    if (out.size() >= depth) break;
    out.push_back(ids[row]);
  }
  return out;
}

}  // namespace pelnar::index::dense
