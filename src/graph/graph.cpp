#include "graph/graph.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "util/assert.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/bytes.h"

namespace pelnar::graph {

using util::checked_add;
using util::checked_mul;
using util::load_le;

namespace {

constexpr char kMagic[5] = "HPGP";
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderLen = 24;

IoError truncated() { return IoError::other("truncated graph file"); }
IoError out_of_bounds() { return IoError::other("column section out of bounds"); }

// Checks one CSR read from a file: offsets[0] == 0, non-decreasing,
// offsets[n] == m, and every node id below n.
std::optional<IoError> validate(const DirectedCsr& csr, uint32_t n, uint64_t m) {
  auto off = csr.offsets.as_span();
  if (off.size() != uint64_t{n} + 1 || off[0] != 0 || off[n] != m) {
    return IoError::other("inconsistent graph file offsets");
  }
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[i] < off[i - 1]) return IoError::other("inconsistent graph file offsets");
  }
  uint32_t worst = 0;
  for (uint32_t t : csr.targets.as_span()) worst = t > worst ? t : worst;
  if (m != 0 && worst >= n) {
    return IoError::other("graph file edge endpoint beyond the node count");
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Below this many edges a CSR is built on the calling thread alone.
constexpr size_t kSideBySideEdges = size_t{1} << 16;

// How many runs of items a counting sort of m items over n keys is split
// into: one per thread, while each run's count of every key (n counters a
// run) stays within a few times the items.
size_t item_runs(uint32_t n, size_t m) {
  if (m < kSideBySideEdges || m > 0xffffffffull || n == 0) return 1;
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::clamp<size_t>(std::min<size_t>(threads, 4 * m / n), 1, 16);
}

DirectedCsr csr_of(std::unique_ptr<uint64_t[]> offsets, uint32_t n, std::unique_ptr<uint32_t[]> targets,
                   std::unique_ptr<uint16_t[]> words, size_t m) {
  DirectedCsr csr;
  csr.offsets = mem::PodColumn<uint64_t>::owned(std::move(offsets), size_t{n} + 1);
  csr.targets = mem::PodColumn<uint32_t>::owned(std::move(targets), m);
  csr.words = mem::PodColumn<uint16_t>::owned(std::move(words), m);
  return csr;
}

// The CSR of m items by key, the items of a key in item order: `each(r,
// f)` calls f(key, value, word) for every item of run r (of `runs`
// consecutive runs) in order. A stable counting sort; with several runs,
// each run counts its own keys and then places its items from its own
// cursors (a key's items of earlier runs go first), the runs side by side.
// Nothing is placed when a key or value is not below n. The lists are
// allocated unset: every slot is placed once, and the runs' own writes
// touch their pages first, side by side, instead of a zeroing pass on one
// thread.
template <class Each>
Result<DirectedCsr, IoError> place_by_key(uint32_t n, size_t m, size_t runs, const Each& each) {
  const IoError beyond = IoError::other("edge endpoint beyond the node count");
  std::unique_ptr<uint32_t[]> targets;
  std::unique_ptr<uint16_t[]> words;
  if (runs <= 1) {
    std::unique_ptr<uint64_t[]> offsets(new uint64_t[size_t{n} + 1]());
    bool bad = false;
    each(0, [&](uint32_t k, uint32_t v, uint16_t) {
      if (k >= n || v >= n) bad = true;
      else ++offsets[size_t{k} + 1];
    });
    if (bad) return Err(beyond);
    for (size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
    std::vector<uint64_t> cursor(offsets.get(), offsets.get() + n);
    targets.reset(new uint32_t[m]);
    words.reset(new uint16_t[m]);
    each(0, [&](uint32_t k, uint32_t v, uint16_t w) {
      const uint64_t at = cursor[k]++;
      targets[at] = v;
      words[at] = w;
    });
    return csr_of(std::move(offsets), n, std::move(targets), std::move(words), m);
  }
  // Run r's count of key k at [r * n + k]; later its cursor for k. Each run
  // clears its own counts.
  std::unique_ptr<uint32_t[]> at(new uint32_t[runs * size_t{n}]);
  std::vector<uint8_t> bad(runs, 0);
  tbb::parallel_for(size_t{0}, runs, [&](size_t r) {
    uint32_t* const mine = at.get() + r * n;
    std::fill_n(mine, n, uint32_t{0});
    bool off = false;
    each(r, [&](uint32_t k, uint32_t v, uint16_t) {
      if (k >= n || v >= n) off = true;
      else ++mine[k];
    });
    bad[r] = off;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return Err(beyond);
  // Key ranges side by side: each range's total, then each key's offset
  // and each run's cursor for it.
  const size_t ranges = runs;
  std::vector<uint64_t> range_total(ranges + 1, 0);
  auto key_lo = [&](size_t q) { return q * uint64_t{n} / ranges; };
  tbb::parallel_for(size_t{0}, ranges, [&](size_t q) {
    uint64_t total = 0;
    for (uint64_t k = key_lo(q); k < key_lo(q + 1); ++k)
      for (size_t r = 0; r < runs; ++r) total += at[r * n + k];
    range_total[q + 1] = total;
  });
  for (size_t q = 0; q < ranges; ++q) range_total[q + 1] += range_total[q];
  if (range_total[ranges] != m) return Err(beyond);
  // Every offset is set by its key's range.
  std::unique_ptr<uint64_t[]> offsets(new uint64_t[size_t{n} + 1]);
  tbb::parallel_for(size_t{0}, ranges, [&](size_t q) {
    uint64_t run = range_total[q];
    for (uint64_t k = key_lo(q); k < key_lo(q + 1); ++k) {
      offsets[k] = run;
      for (size_t r = 0; r < runs; ++r) {
        const uint32_t c = at[r * n + k];
        at[r * n + k] = static_cast<uint32_t>(run);
        run += c;
      }
    }
  });
  offsets[n] = m;
  targets.reset(new uint32_t[m]);
  words.reset(new uint16_t[m]);
  tbb::parallel_for(size_t{0}, runs, [&](size_t r) {
    uint32_t* const mine = at.get() + r * n;
    each(r, [&](uint32_t k, uint32_t v, uint16_t w) {
      const uint32_t slot = mine[k]++;
      targets[slot] = v;
      words[slot] = w;
    });
  });
  return csr_of(std::move(offsets), n, std::move(targets), std::move(words), m);
}

}  // namespace

void EdgeLog::append(const EdgeLog& more) {
  auto append_list = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  // Below this many edges the lists are appended in turn.
  constexpr size_t kSideBySideAppend = size_t{1} << 16;
  if (more.size() < kSideBySideAppend) {
    append_list(sources, more.sources);
    append_list(targets, more.targets);
    append_list(words, more.words);
    return;
  }
  tbb::parallel_invoke([&] { append_list(sources, more.sources); }, [&] { append_list(targets, more.targets); },
                       [&] { append_list(words, more.words); });
}

Result<DirectedCsr, IoError> DirectedCsr::build(uint32_t n, std::span<const uint32_t> keys,
                                                std::span<const uint32_t> values,
                                                std::span<const uint16_t> words_in) {
  if (keys.size() != values.size() || keys.size() != words_in.size()) {
    return Err(IoError::other("edge lists differ in length"));
  }
  const size_t m = keys.size();
  const size_t runs = item_runs(n, m);
  return place_by_key(n, m, runs, [&](size_t r, auto&& f) {
    for (size_t j = r * m / runs, end = (r + 1) * m / runs; j < end; ++j) f(keys[j], values[j], words_in[j]);
  });
}

DirectedCsr DirectedCsr::reversed(const DirectedCsr& fwd) {
  const uint32_t n = fwd.node_count();
  const size_t m = fwd.edge_count();
  const std::span<const uint64_t> off = fwd.offsets.as_span();
  const std::span<const uint32_t> to = fwd.targets.as_span();
  const std::span<const uint16_t> ws = fwd.words.as_span();
  // Runs of sources holding about equal shares of the edges, in source
  // order, so each target's sources ascend.
  const size_t runs = item_runs(n, m);
  std::vector<uint32_t> first(runs + 1, n);
  for (size_t r = 0; r < runs; ++r) {
    const uint64_t want = r * uint64_t{m} / runs;
    first[r] = static_cast<uint32_t>(std::lower_bound(off.begin(), off.begin() + n, want) - off.begin());
  }
  first[0] = 0;
  auto r = place_by_key(n, m, runs, [&](size_t q, auto&& f) {
    for (uint32_t s = first[q]; s < first[q + 1]; ++s)
      for (uint64_t e = off[s], end = off[size_t{s} + 1]; e < end; ++e) f(to[e], s, ws[e]);
  });
  PELNAR_ASSERT(r.ok(), "a forward CSR's targets lie below its node count");
  return std::move(r).value();
}

Result<Graph, IoError> Graph::from_parts(uint32_t n, std::span<const uint32_t> sources,
                                         std::span<const uint32_t> targets,
                                         std::span<const uint16_t> words) {
  std::optional<Result<DirectedCsr, IoError>> fwd, rev;
  tbb::parallel_invoke([&] { fwd.emplace(DirectedCsr::build(n, sources, targets, words)); },
                       [&] { rev.emplace(DirectedCsr::build(n, targets, sources, words)); });
  if (!*fwd) return Err(std::move(*fwd).error());
  if (!*rev) return Err(std::move(*rev).error());
  Graph g;
  g.node_count_ = n;
  g.forward_ = std::move(*fwd).value();
  g.reverse_ = std::move(*rev).value();
  return g;
}

Result<Graph, IoError> Graph::from_store(const mem::SharedStore& store) {
  const uint64_t len = store ? store->len() : 0;
  const uint8_t* p = store ? store->data() : nullptr;
  if (len < 4) return Err(truncated());
  if (std::memcmp(p, kMagic, 4) != 0) return Err(IoError::other("bad graph file magic"));
  if (len < 8) return Err(truncated());
  if (load_le<uint32_t>(p + 4) != kVersion) {
    return Err(IoError::other("unsupported graph file version"));
  }
  if (len < kHeaderLen) return Err(truncated());
  const uint32_t n = load_le<uint32_t>(p + 8);
  const uint64_t m = load_le<uint64_t>(p + 16);

  // n fits 32 bits, so the offset arrays' extents cannot overflow; every
  // extent that depends on m is computed with checked arithmetic, and an
  // overflow means the file cannot hold what it claims.
  const uint64_t off_len = 8 * (uint64_t{n} + 1);
  const uint64_t fwd_off_at = kHeaderLen;
  const uint64_t rev_off_at = fwd_off_at + off_len;
  const uint64_t fwd_tgt_at = rev_off_at + off_len;
  auto tgt_len = checked_mul(m, 4);
  auto word_len = checked_mul(m, 2);
  if (!tgt_len || !word_len) return Err(out_of_bounds());
  auto rev_tgt_at = checked_add(fwd_tgt_at, *tgt_len);
  auto fwd_word_at = rev_tgt_at ? checked_add(*rev_tgt_at, *tgt_len) : std::nullopt;
  auto rev_word_at = fwd_word_at ? checked_add(*fwd_word_at, *word_len) : std::nullopt;
  if (!rev_word_at) return Err(out_of_bounds());

  Graph g;
  g.node_count_ = n;
  auto fo = mem::PodColumn<uint64_t>::from_mapped_le(store, fwd_off_at, off_len);
  if (!fo) return Err(std::move(fo).error());
  auto ro = mem::PodColumn<uint64_t>::from_mapped_le(store, rev_off_at, off_len);
  if (!ro) return Err(std::move(ro).error());
  auto ft = mem::PodColumn<uint32_t>::from_mapped_le(store, fwd_tgt_at, *tgt_len);
  if (!ft) return Err(std::move(ft).error());
  auto rt = mem::PodColumn<uint32_t>::from_mapped_le(store, *rev_tgt_at, *tgt_len);
  if (!rt) return Err(std::move(rt).error());
  auto fw = mem::PodColumn<uint16_t>::from_mapped_le(store, *fwd_word_at, *word_len);
  if (!fw) return Err(std::move(fw).error());
  auto rw = mem::PodColumn<uint16_t>::from_mapped_le(store, *rev_word_at, *word_len);
  if (!rw) return Err(std::move(rw).error());
  g.forward_.offsets = std::move(fo).value();
  g.reverse_.offsets = std::move(ro).value();
  g.forward_.targets = std::move(ft).value();
  g.reverse_.targets = std::move(rt).value();
  g.forward_.words = std::move(fw).value();
  g.reverse_.words = std::move(rw).value();

  if (auto e = validate(g.forward_, n, m)) return Err(std::move(*e));
  if (auto e = validate(g.reverse_, n, m)) return Err(std::move(*e));
  return g;
}

Result<Graph, IoError> Graph::read_file(const std::string& path) {
  auto store = mem::map_shared(path, mem::AccessPattern::Random);
  if (!store) return Err(std::move(store).error());
  return from_store(*store);
}

std::optional<uint64_t> Graph::recorded_len(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
      load_le<uint32_t>(bytes.data() + 4) != kVersion)
    return std::nullopt;
  const uint32_t n = load_le<uint32_t>(bytes.data() + 8);
  const uint64_t m = load_le<uint64_t>(bytes.data() + 16);
  // Two offset arrays of n + 1 words, two target arrays of m u32, two word
  // arrays of m u16.
  auto per_edge = checked_mul(m, 12);
  if (!per_edge) return std::nullopt;
  return checked_add(kHeaderLen + 16 * (uint64_t{n} + 1), *per_edge);
}

Result<Graph, IoError> Graph::read_generation_file(const std::string& path) {
  auto store = mem::map_shared(path, mem::AccessPattern::Random);
  if (!store) return Err(IoError{store.error().kind, store.error().os_code, util::error_at(path, store.error())});
  const std::span<const uint8_t> bytes = (*store)->bytes();
  if (auto want = recorded_len(bytes); want && *want != bytes.size())
    return Err(IoError::invalid_data(util::length_disagrees(path, bytes.size(), "header records", *want)));
  // Cut inside its header: the format cannot tell its length.
  if (bytes.size() < kHeaderLen) return Err(IoError::invalid_data(util::cut_inside_records(path, bytes.size(), kHeaderLen)));
  auto g = from_store(*store);
  if (!g) return Err(IoError{g.error().kind, g.error().os_code, util::error_at(path, g.error())});
  return g;
}

Result<Unit, IoError> Graph::write_to(util::AtomicFileWriter& out) const {
  uint8_t header[kHeaderLen] = {};
  std::memcpy(header, kMagic, 4);
  util::store_le<uint32_t>(header + 4, kVersion);
  util::store_le<uint32_t>(header + 8, node_count_);
  util::store_le<uint64_t>(header + 16, forward_.edge_count());
  // A default-constructed graph has no offset arrays yet: it is the empty
  // graph, whose offsets are the single value 0.
  static const uint8_t kZeroOffset[8] = {};
  auto offsets_of = [](const DirectedCsr& c) {
    return c.offsets.empty() ? std::span<const uint8_t>(kZeroOffset, 8) : c.offsets.bytes();
  };
  const std::span<const uint8_t> parts[] = {
      {header, kHeaderLen},     offsets_of(forward_),     offsets_of(reverse_),
      forward_.targets.bytes(), reverse_.targets.bytes(), forward_.words.bytes(),
      reverse_.words.bytes(),
  };
  for (auto part : parts) {
    auto r = out.write(part);
    if (!r) return r;
  }
  return Unit{};
}

Result<Unit, IoError> Graph::save(const std::string& path) const {
  auto out = util::AtomicFileWriter::create(path);
  if (!out) return Err(std::move(out).error());
  auto r = write_to(*out);
  if (!r) return r;
  return out->commit();
}

}  // namespace pelnar::graph
