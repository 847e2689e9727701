#include "families/dataflow.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <iterator>
#include <map>

#include <string_view>
#include <tuple>
#include <unordered_map>

#include "families/bucket_groups.h"
#include "families/file_io.h"
#include "families/store.h"
#include "trace/phase_trace.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"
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

// Sets `r.expression` from the pool entry at `off`, `len` (none when `off`
// is the no-expression mark); false when the entry runs past the pool or is
// not UTF-8.
bool read_expression(const uint8_t* pool, uint64_t pool_len, uint32_t off, uint16_t len, DataflowRow& r) {
  if (off == kNoExpression) return true;
  if (uint64_t{off} + len > pool_len) return false;
  std::string_view text(reinterpret_cast<const char*>(pool + off), len);
  if (!utf8::valid(text)) return false;
  r.expression.emplace(text);
  return true;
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
    if (!read_expression(pool, pool_len, load_le<uint32_t>(p + 22), load_le<uint16_t>(p + 26), r))
      return std::nullopt;
  }
  return rows;
}

std::optional<std::vector<DataflowRow>> load_dataflow(const std::string& gen_dir) {
  if (has_family(gen_dir)) {
    auto nodes = IdMapNodes::from_dir(gen_dir);
    if (!nodes) return std::nullopt;
    auto prior = PriorFlows::open(gen_dir, *nodes);
    if (!prior) return std::nullopt;
    std::vector<DataflowRow> out;
    for (uint32_t b = 0; b < nodes->bucket_count(); ++b) {
      auto rows = prior->bucket(b);
      if (!rows) return std::nullopt;
      out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    }
    return out;
  }
  auto bytes = util::read_recorded(gen_dir + "/dataflow.bin", util::kIndexFileMaxBytes, dataflow_length());
  if (!bytes) return std::nullopt;
  return decode_dataflow(*bytes);
}

util::MeasureLength dataflow_length() {
  return [](std::span<const uint8_t> b) {
    if (b.size() < kHeader) return util::RecordedLength::more(kHeader);
    if (load_le<uint32_t>(b.data()) != kMagic || load_le<uint32_t>(b.data() + 4) != kVersion)
      return util::RecordedLength::unreadable();
    // At most 16 + 28 * (2^32 - 1) + (2^32 - 1): no overflow.
    return util::RecordedLength::known(kHeader + kRow * uint64_t{load_le<uint32_t>(b.data() + 8)} +
                                       load_le<uint32_t>(b.data() + 12));
  };
}

// ---- the bucketed family ----------------------------------------------------

bool has_family(const std::string& gen_dir) { return is_regular_file(toc_path(gen_dir, kDataflowFamily)); }

Result<Slab, IoError> encode_slab(uint32_t b, std::vector<DataflowRow> rows, const NodeMap& nodes) {
  const auto bases = nodes.node_bases();
  if (b + size_t{1} >= bases.size()) return Err(IoError::other("dataflow bucket outside the node buckets"));
  if (!std::is_sorted(rows.begin(), rows.end(), natural_less)) std::sort(rows.begin(), rows.end(), natural_less);
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<const std::string*> pooled;
  uint64_t pool_len = 0;
  const size_t head = kDataflowFamily.slab_header_len;
  Slab out;
  out.bytes = slab_block();
  out.bytes.resize(head + kSlabRowLen * rows.size());
  put_slab_header(kDataflowFamily, out.bytes.data(), b, rows.size());
  uint8_t* p = out.bytes.data() + head;
  for (const DataflowRow& r : rows) {
    if (r.caller < bases[b] || r.caller >= bases[b + 1]) {
      return Err(IoError::other("dataflow caller outside its node bucket"));
    }
    auto callee = nodes.node_ref(r.callee);
    if (!callee) return Err(IoError::other("dataflow callee outside the node universe"));
    uint32_t offset = kNoExpression;
    if (r.expression) {
      const std::string& text = *r.expression;
      if (text.size() > kMaxExpressionLen) {
        return Err(IoError::other("dataflow expression longer than 65,535 bytes (" + std::to_string(text.size()) +
                                  ")"));
      }
      auto [it, fresh] = seen.try_emplace(text, 0);
      if (fresh) {
        if (pool_len + text.size() > 0xFFFFFFFEu) return Err(IoError::other("dataflow slab pool exceeds u32"));
        it->second = static_cast<uint32_t>(pool_len);
        pool_len += text.size();
        pooled.push_back(&text);
      }
      offset = it->second;
    }
    store_le<uint32_t>(p, static_cast<uint32_t>(r.caller - bases[b]));
    store_le<uint64_t>(p + 4, callee->key);
    store_le<uint32_t>(p + 12, callee->ordinal);
    store_le<uint32_t>(p + 16, r.span_start);
    store_le<uint32_t>(p + 20, r.span_end);
    store_le<uint16_t>(p + 24, r.arg_index);
    store_le<uint16_t>(p + 26, r.param_index);
    p[28] = r.arg_class;
    p[29] = 0;
    store_le<uint32_t>(p + 30, offset);
    store_le<uint16_t>(p + 34, r.expression ? static_cast<uint16_t>(r.expression->size()) : 0);
    p += kSlabRowLen;
  }
  for (const std::string* text : pooled) out.bytes.insert(out.bytes.end(), text->begin(), text->end());
  out.toc = TocRow{rows.size(), 0, out.bytes.size(), util::xxh3_64(std::span<const uint8_t>(out.bytes))};
  return out;
}

namespace {

// The row count of a well-formed slab image of bucket `b`, or none.
std::optional<uint64_t> slab_rows(std::span<const uint8_t> bytes, uint32_t b) {
  auto n = slab_header_rows(kDataflowFamily, bytes, b);
  if (!n || *n > (bytes.size() - kDataflowFamily.slab_header_len) / kSlabRowLen) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::vector<DataflowRow>> decode_slab(std::span<const uint8_t> bytes, uint32_t b, const NodeMap& nodes) {
  const auto bases = nodes.node_bases();
  auto n = slab_rows(bytes, b);
  if (!n || b + size_t{1} >= bases.size()) return std::nullopt;
  const uint8_t* p = bytes.data() + kDataflowFamily.slab_header_len;
  const uint8_t* pool = p + kSlabRowLen * *n;
  const uint64_t pool_len = static_cast<uint64_t>(bytes.data() + bytes.size() - pool);
  std::vector<DataflowRow> rows(*n);
  for (DataflowRow& r : rows) {
    const uint64_t caller = bases[b] + load_le<uint32_t>(p);
    auto callee = nodes.node_id(load_le<uint64_t>(p + 4), load_le<uint32_t>(p + 12));
    if (caller >= bases[b + 1] || !callee || *callee > 0xFFFFFFFFu) return std::nullopt;
    r.caller = static_cast<uint32_t>(caller);
    r.callee = static_cast<uint32_t>(*callee);
    r.span_start = load_le<uint32_t>(p + 16);
    r.span_end = load_le<uint32_t>(p + 20);
    r.arg_index = load_le<uint16_t>(p + 24);
    r.param_index = load_le<uint16_t>(p + 26);
    r.arg_class = p[28];
    const uint32_t off = load_le<uint32_t>(p + 30);
    const uint16_t len = load_le<uint16_t>(p + 34);
    p += kSlabRowLen;
    if (!read_expression(pool, pool_len, off, len, r)) return std::nullopt;
  }
  return rows;
}

namespace {

// Publishes one slab a node bucket from rows sorted by caller; `take(from,
// to)` gives the rows of one bucket as the slab encoder wants them.
template <class Row, class Take>
Result<Unit, IoError> publish_by_caller(const std::string& gen_dir, const std::vector<Row>& rows,
                                        const NodeMap& nodes, const std::string* prior_dir, Take take) {
  const uint32_t n = nodes.bucket_count();
  if (n == 0) return Err(IoError::other("dataflow family requires node bases"));
  const auto bases = nodes.node_bases();
  std::vector<size_t> start(size_t{n} + 1, rows.size());
  for (size_t i = 0, b = 0; b < n; ++b) {
    start[b] = i;
    while (i < rows.size() && rows[i].caller < bases[b + 1]) ++i;
  }
  if (!rows.empty() && rows.back().caller >= bases[n]) {
    return Err(IoError::other("dataflow caller outside the node universe"));
  }
  trace::phase_stamp("dataflow: encode start");
  PELNAR_TRY(ensure_family_dir(gen_dir, kDataflowFamily));
  PublishOptions opts;
  opts.prior_dir = prior_dir;
  PELNAR_TRY(publish_family_built(
      kDataflowFamily, gen_dir, n,
      [&](uint32_t b) -> Result<BuiltBucket, IoError> {
        PELNAR_TRY_ASSIGN(Slab slab, encode_slab(b, take(start[b], start[b + 1]), nodes));
        return BuiltBucket{slab.toc, std::move(slab.bytes)};
      },
      opts));
  trace::phase_stamp("dataflow: saved");
  return Unit{};
}

}  // namespace

Result<Unit, IoError> save_family(const std::string& gen_dir, std::vector<DataflowRow> rows, const NodeMap& nodes,
                                  const std::string* prior_dir) {
  trace::phase_stamp("dataflow: sort start");
  tbb::parallel_sort(rows.begin(), rows.end(), natural_less);
  return publish_by_caller(gen_dir, rows, nodes, prior_dir, [&](size_t from, size_t to) {
    return std::vector<DataflowRow>(std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(from)),
                                    std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(to)));
  });
}

void PackedFlows::push_back(DataflowRow&& r) {
  push_back(r, r.expression ? std::optional<std::string_view>(*r.expression) : std::nullopt);
}

void PackedFlows::push_back(const DataflowRow& r, std::optional<std::string_view> expression) {
  PackedFlowRow p;
  p.caller = r.caller;
  p.callee = r.callee;
  p.span_start = r.span_start;
  p.span_end = r.span_end;
  p.arg_index = r.arg_index;
  p.param_index = r.param_index;
  p.arg_class = r.arg_class;
  if (expression) {
    const std::string_view text = *expression;
    if (text.size() > kMaxExpressionLen && !too_long) too_long = text.size();
    p.has_text = 1;
    p.text_at = texts.size();
    p.text_len = static_cast<uint16_t>(std::min(text.size(), kMaxExpressionLen));
    texts.append(text.substr(0, p.text_len));
  }
  rows.push_back(p);
}

void PackedFlows::append(const PackedFlows& more) {
  if (!too_long) too_long = more.too_long;
  const uint64_t base = texts.size();
  const size_t at = rows.size();
  rows.insert(rows.end(), more.rows.begin(), more.rows.end());
  for (size_t i = at; i < rows.size(); ++i)
    if (rows[i].has_text) rows[i].text_at += base;
  texts.append(more.texts);
}

DataflowRow PackedFlows::row(size_t i) const { return row_of(rows[i]); }

DataflowRow PackedFlows::row_of(const PackedFlowRow& p) const {
  DataflowRow r;
  r.caller = p.caller;
  r.callee = p.callee;
  r.span_start = p.span_start;
  r.span_end = p.span_end;
  r.arg_index = p.arg_index;
  r.param_index = p.param_index;
  r.arg_class = p.arg_class;
  if (p.has_text) r.expression.emplace(texts, p.text_at, p.text_len);
  return r;
}

namespace {

// natural_less over packed rows and their texts.
struct PackedFlowLess {
  std::string_view texts;
  std::string_view text(const PackedFlowRow& r) const {
    return r.has_text ? texts.substr(r.text_at, r.text_len) : std::string_view();
  }
  bool operator()(const PackedFlowRow& a, const PackedFlowRow& b) const {
    auto key = [](const PackedFlowRow& r) {
      return std::tuple(r.caller, r.callee, r.span_start, r.span_end, r.arg_index, r.param_index, r.arg_class);
    };
    auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return text(a) < text(b);
  }
};

// The checks every packed save makes first: the expressions fit, and each
// row's text lies in the buffer.
Result<Unit, IoError> check_packed(const PackedFlows& flows) {
  if (flows.too_long) {
    return Err(IoError::other("dataflow expression longer than 65,535 bytes (" + std::to_string(*flows.too_long) +
                              ")"));
  }
  for (const PackedFlowRow& r : flows.rows) {
    if (r.has_text && r.text_at + r.text_len > flows.texts.size()) {
      return Err(IoError::other("dataflow row's expression runs past its text buffer"));
    }
  }
  return Unit{};
}

std::vector<DataflowRow> unpack_all(PackedFlows& flows) {
  std::vector<DataflowRow> rows;
  rows.reserve(flows.size());
  for (size_t i = 0; i < flows.size(); ++i) rows.push_back(flows.row(i));
  flows = PackedFlows{};
  return rows;
}

}  // namespace

Result<Unit, IoError> save_family_packed(const std::string& gen_dir, PackedFlows flows, const NodeMap& nodes,
                                         const std::string* prior_dir) {
  PELNAR_TRY(check_packed(flows));
  trace::phase_stamp("dataflow: sort start");
  // Each slab's rows are put in full order as it is built, the slabs side
  // by side, so here they are only grouped by the bucket of their caller
  // (the resolution makes them nearly in caller order already).
  BucketOfId group(nodes.node_bases());
  group_in_place(std::span<PackedFlowRow>(flows.rows), group.groups(),
                 [&](const PackedFlowRow& r) { return group(r.caller); });
  const PackedFlowLess less{flows.texts};
  return publish_by_caller(gen_dir, flows.rows, nodes, prior_dir, [&](size_t from, size_t to) {
    // Rows that tie differ at most in an empty expression against none:
    // none goes first, so the order is the same whatever the rows' order.
    std::vector<PackedFlowRow> bucket(flows.rows.begin() + static_cast<ptrdiff_t>(from),
                                      flows.rows.begin() + static_cast<ptrdiff_t>(to));
    sort_by_lead(bucket, [](const PackedFlowRow& r) { return r.caller; },
                 [&](const PackedFlowRow& a, const PackedFlowRow& b) {
                   if (less(a, b)) return true;
                   if (less(b, a)) return false;
                   return a.has_text < b.has_text;
                 });
    std::vector<DataflowRow> mine;
    mine.reserve(bucket.size());
    for (const PackedFlowRow& r : bucket) mine.push_back(flows.row_of(r));
    return mine;
  });
}

Result<Unit, IoError> save_dataflow_packed(const std::string& gen_dir, PackedFlows flows) {
  PELNAR_TRY(check_packed(flows));
  return save_dataflow(gen_dir, unpack_all(flows));
}

std::optional<PriorFlows> PriorFlows::open(const std::string& gen_dir, const NodeMap& nodes) {
  PriorFlows out;
  out.dir_ = gen_dir;
  out.nodes_ = &nodes;
  if (has_family(gen_dir)) {
    auto toc = load_toc(kDataflowFamily, toc_path(gen_dir, kDataflowFamily));
    if (!toc || toc->size() != nodes.bucket_count()) return std::nullopt;
    // Each slab, read or linked later, is checked against its row now.
    for (uint32_t b = 0; b < toc->size(); ++b) {
      auto size = file_size(slab_path(gen_dir, kDataflowFamily, b));
      if (!size || *size != (*toc)[b].bytes) return std::nullopt;
    }
    return out;
  }
  auto rows = load_dataflow(gen_dir);
  if (!rows) return std::nullopt;
  out.whole_ = true;
  out.by_bucket_.resize(nodes.bucket_count());
  if (out.by_bucket_.empty()) return std::nullopt;
  for (DataflowRow& r : *rows) {
    // A caller beyond the buckets goes with the last one, where the caller's
    // check of its rows meets it.
    const uint32_t b = nodes.bucket_of(r.caller).value_or(nodes.bucket_count() - 1);
    out.by_bucket_[b].push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<DataflowRow>> PriorFlows::bucket(uint32_t b) const {
  if (whole_) {
    if (b >= by_bucket_.size()) return std::nullopt;
    return by_bucket_[b];
  }
  auto bytes = read_whole_file(slab_path(dir_, kDataflowFamily, b));
  if (!bytes) return std::nullopt;
  return decode_slab(*bytes, b, *nodes_);
}

std::optional<std::vector<NodeRef>> PriorFlows::callees(uint32_t b) const {
  if (whole_) return std::nullopt;
  auto bytes = read_whole_file(slab_path(dir_, kDataflowFamily, b));
  if (!bytes) return std::nullopt;
  auto n = slab_rows(*bytes, b);
  if (!n) return std::nullopt;
  std::vector<NodeRef> out(*n);
  const uint8_t* p = bytes->data() + kDataflowFamily.slab_header_len;
  for (uint64_t i = 0; i < *n; ++i, p += kSlabRowLen) out[i] = NodeRef{load_le<uint64_t>(p + 4), load_le<uint32_t>(p + 12)};
  return out;
}

Result<Unit, IoError> save_successor(const std::string& staging, const std::string& prior_dir, const PriorFlows& prior,
                                     const NodeMap& nodes, std::span<const uint32_t> rewrite,
                                     const BucketRows& rows_of, const BucketPatch& patch) {
  const uint32_t n = nodes.bucket_count();
  std::vector<TocRow> toc;
  if (prior.bucketed()) {
    auto prior_toc = load_toc(kDataflowFamily, toc_path(prior_dir, kDataflowFamily));
    if (!prior_toc || prior_toc->size() != n) return Err(IoError::other("prior dataflow TOC unreadable"));
    toc = std::move(*prior_toc);
  } else {
    toc.resize(n);
  }
  std::vector<uint32_t> buckets;
  if (prior.bucketed()) {
    buckets.assign(rewrite.begin(), rewrite.end());
  } else {
    for (uint32_t b = 0; b < n; ++b) buckets.push_back(b);
  }
  std::map<uint32_t, std::vector<uint8_t>> written;
  for (uint32_t b : buckets) {
    if (b >= n) return Err(IoError::other("dataflow bucket outside the node buckets"));
    if (patch && prior.bucketed()) {
      PELNAR_TRY_ASSIGN(auto prior_slab, read_file(slab_path(prior_dir, kDataflowFamily, b)));
      PELNAR_TRY_ASSIGN(auto patched, patch(b, prior_slab));
      if (patched) {
        toc[b] = TocRow{patched->rows, 0, patched->bytes.size(), patched->hash};
        written[b] = std::move(patched->bytes);
        continue;
      }
    }
    PELNAR_TRY_ASSIGN(auto rows, rows_of(b));
    PELNAR_TRY_ASSIGN(Slab slab, encode_slab(b, std::move(rows), nodes));
    toc[b] = slab.toc;
    written[b] = std::move(slab.bytes);
  }
  PELNAR_TRY(ensure_family_dir(staging, kDataflowFamily));
  PublishOptions opts;
  opts.prior_dir = prior.bucketed() ? &prior_dir : nullptr;
  // A carried slab whose link fails is copied (its bytes are those of the
  // prior slab, which its unchanged row describes).
  std::optional<IoError> copy_error;
  auto bytes_of = [&](uint32_t b) -> std::vector<uint8_t> {
    if (auto it = written.find(b); it != written.end()) return std::move(it->second);
    auto carried = read_file(slab_path(prior_dir, kDataflowFamily, b));
    if (!carried) {
      copy_error = std::move(carried).error();
      return {};
    }
    return std::move(carried).value();
  };
  auto published = publish_family(kDataflowFamily, staging, toc, bytes_of, opts);
  if (copy_error) return Err(std::move(*copy_error));
  if (!published) return Err(std::move(published).error());
  return Unit{};
}

}  // namespace pelnar::families::dataflow
