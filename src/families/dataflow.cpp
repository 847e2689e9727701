#include "families/dataflow.h"

#include <tbb/parallel_sort.h>

#include <string_view>
#include <tuple>
#include <unordered_map>

#include "families/file_io.h"
#include "families/store.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace pelnar::families::dataflow {

using util::load_le;
using util::store_le;

namespace {

constexpr uint32_t kMagic = magic_u32("PDFL");
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 16;
constexpr size_t kRow = 28;

std::string_view expr_of(const DataflowRow& r) {
  return r.expression ? std::string_view(*r.expression) : std::string_view();
}

}  // namespace

bool natural_less(const DataflowRow& a, const DataflowRow& b) {
  auto key = [](const DataflowRow& r) {
    return std::tuple(r.caller, r.callee, r.span_start, r.span_end, r.arg_index, r.param_index,
                      r.arg_class);
  };
  auto ka = key(a), kb = key(b);
  if (ka != kb) return ka < kb;
  return expr_of(a) < expr_of(b);
}

Result<std::vector<uint8_t>, IoError> encode_dataflow(const std::vector<DataflowRow>& rows) {
  if (rows.size() > 0xFFFFFFFFu) {
    return Err(IoError::other("dataflow rows exceed the u32 row count of dataflow.bin"));
  }
  // Pool: distinct texts in order of first use.
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<uint32_t> offsets(rows.size(), kNoExpression);
  uint64_t pool_len = 0;
  std::vector<const std::string*> pooled;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].expression) continue;
    const std::string& text = *rows[i].expression;
    if (text.size() > kMaxExpressionLen) {
      return Err(IoError::other("dataflow expression longer than 65,535 bytes (" +
                                std::to_string(text.size()) + ")"));
    }
    auto [it, fresh] = seen.try_emplace(text, 0);
    if (fresh) {
      if (pool_len + text.size() > 0xFFFFFFFFu) {
        return Err(IoError::other(
            "dataflow expression pool exceeds the u32 ceiling \xE2\x80\x94 file an issue; the "
            "corpus has more distinct argument expressions than the format's address space"));
      }
      it->second = static_cast<uint32_t>(pool_len);
      pool_len += text.size();
      pooled.push_back(&text);
    }
    offsets[i] = it->second;
  }
  std::vector<uint8_t> out(kHeader + kRow * rows.size() + pool_len);
  store_le<uint32_t>(out.data(), kMagic);
  store_le<uint32_t>(out.data() + 4, kVersion);
  store_le<uint32_t>(out.data() + 8, static_cast<uint32_t>(rows.size()));
  store_le<uint32_t>(out.data() + 12, static_cast<uint32_t>(pool_len));
  uint8_t* p = out.data() + kHeader;
  for (size_t i = 0; i < rows.size(); ++i, p += kRow) {
    const DataflowRow& r = rows[i];
    store_le<uint32_t>(p, r.caller);
    store_le<uint32_t>(p + 4, r.callee);
    store_le<uint32_t>(p + 8, r.span_start);
    store_le<uint32_t>(p + 12, r.span_end);
    store_le<uint16_t>(p + 16, r.arg_index);
    store_le<uint16_t>(p + 18, r.param_index);
    p[20] = r.arg_class;
    p[21] = 0;
    store_le<uint32_t>(p + 22, offsets[i]);
    store_le<uint16_t>(p + 26, r.expression ? static_cast<uint16_t>(r.expression->size()) : 0);
  }
  for (const std::string* text : pooled) {
    std::copy(text->begin(), text->end(), p);
    p += text->size();
  }
  return out;
}

Result<Unit, IoError> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows) {
  trace::phase_stamp("dataflow: sort start");
  tbb::parallel_sort(rows.begin(), rows.end(), natural_less);
  trace::phase_stamp("dataflow: encode start");
  PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, encode_dataflow(rows));
  PELNAR_TRY(write_via_tmp(gen_dir + "/dataflow.bin", bytes, /*sync=*/true));
  trace::phase_stamp("dataflow: saved");
  return Unit{};
}

std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> b) {
  if (b.size() < kHeader) return std::nullopt;
  if (load_le<uint32_t>(b.data()) != kMagic || load_le<uint32_t>(b.data() + 4) != kVersion) {
    return std::nullopt;
  }
  const uint64_t n = load_le<uint32_t>(b.data() + 8);
  const uint64_t pool_len = load_le<uint32_t>(b.data() + 12);
  // At most 16 + 28 * (2^32 - 1) + (2^32 - 1): no 64-bit overflow possible.
  if (b.size() != kHeader + kRow * n + pool_len) return std::nullopt;
  const uint8_t* pool = b.data() + kHeader + kRow * n;
  std::vector<DataflowRow> rows(n);
  const uint8_t* p = b.data() + kHeader;
  for (uint64_t i = 0; i < n; ++i, p += kRow) {
    DataflowRow& r = rows[i];
    r.caller = load_le<uint32_t>(p);
    r.callee = load_le<uint32_t>(p + 4);
    r.span_start = load_le<uint32_t>(p + 8);
    r.span_end = load_le<uint32_t>(p + 12);
    r.arg_index = load_le<uint16_t>(p + 16);
    r.param_index = load_le<uint16_t>(p + 18);
    r.arg_class = p[20];
    const uint32_t off = load_le<uint32_t>(p + 22);
    const uint16_t len = load_le<uint16_t>(p + 26);
    if (off == kNoExpression) continue;
    if (uint64_t{off} + len > pool_len) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(pool + off), len);
    if (!utf8::valid(text)) return std::nullopt;
    r.expression.emplace(text);
  }
  return rows;
}

std::optional<std::vector<DataflowRow>> load_dataflow(const std::string& gen_dir) {
  auto bytes = read_whole_file(gen_dir + "/dataflow.bin");
  if (!bytes) return std::nullopt;
  return decode_dataflow(*bytes);
}

}  // namespace pelnar::families::dataflow
