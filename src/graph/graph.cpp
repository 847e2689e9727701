#include "graph/graph.h"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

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

Result<DirectedCsr, IoError> DirectedCsr::build(uint32_t n, std::span<const uint32_t> keys,
                                                std::span<const uint32_t> values,
                                                std::span<const uint16_t> words_in) {
  if (keys.size() != values.size() || keys.size() != words_in.size()) {
    return Err(IoError::other("edge lists differ in length"));
  }
  const size_t m = keys.size();
  std::vector<uint64_t> offsets(size_t{n} + 1, 0);
  for (uint32_t k : keys) {
    // Checked while counting, before any edge is placed through the key.
    if (k >= n) return Err(IoError::other("edge endpoint beyond the node count"));
    offsets[size_t{k} + 1] += 1;
  }
  for (size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
  std::vector<uint64_t> cursor(offsets.begin(), offsets.begin() + n);
  std::vector<uint32_t> targets(m, 0);
  std::vector<uint16_t> words(m, 0);
  for (size_t j = 0; j < m; ++j) {
    uint64_t p = cursor[keys[j]]++;
    targets[p] = values[j];
    words[p] = words_in[j];
  }
  DirectedCsr csr;
  csr.offsets = mem::PodColumn<uint64_t>::owned(std::move(offsets));
  csr.targets = mem::PodColumn<uint32_t>::owned(std::move(targets));
  csr.words = mem::PodColumn<uint16_t>::owned(std::move(words));
  return csr;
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

Result<Graph, IoError> splice_out_edges(const Graph& prior, std::span<const RowRange> ranges,
                                        const EdgeLog& fresh) {
  const uint32_t n = prior.node_count();
  const DirectedCsr& pf = prior.forward();
  const DirectedCsr& pr = prior.reverse();
  if (n == 0 || pf.offsets.size() != size_t{n} + 1 || pr.offsets.size() != size_t{n} + 1) {
    return Err(IoError::other("graph splice: prior graph has no adjacency"));
  }
  std::vector<uint8_t> replaced(n, 0);
  uint32_t last = 0;
  for (const RowRange& r : ranges) {
    if (r.lo < last || r.hi < r.lo || r.hi > n) return Err(IoError::other("graph splice: bad source range"));
    std::fill(replaced.begin() + r.lo, replaced.begin() + r.hi, 1);
    last = r.hi;
  }
  const size_t k = fresh.size();
  if (fresh.targets.size() != k || fresh.words.size() != k) {
    return Err(IoError::other("edge lists differ in length"));
  }
  for (size_t j = 0; j < k; ++j) {
    const uint32_t s = fresh.sources[j];
    if (s >= n || fresh.targets[j] >= n || !replaced[s] || (j > 0 && s < fresh.sources[j - 1])) {
      return Err(IoError::other("graph splice: fresh edge out of its ranges or order"));
    }
  }

  // Forward: replaced sources take their fresh lists, the rest are copied.
  std::vector<uint64_t> fo(size_t{n} + 1, 0);
  {
    size_t j = 0;
    for (uint32_t s = 0; s < n; ++s) {
      uint64_t deg = 0;
      if (replaced[s]) {
        const size_t at = j;
        while (j < k && fresh.sources[j] == s) ++j;
        deg = j - at;
      } else {
        deg = pf.offsets[s + 1] - pf.offsets[s];
      }
      fo[s + 1] = fo[s] + deg;
    }
  }
  const uint64_t m = fo[n];
  std::vector<uint32_t> ft(m);
  std::vector<uint16_t> fw(m);
  {
    size_t j = 0;
    for (uint32_t s = 0; s < n;) {
      if (replaced[s]) {
        const uint64_t to = fo[s];
        const size_t at = j;
        while (j < k && fresh.sources[j] == s) ++j;
        std::copy(fresh.targets.begin() + at, fresh.targets.begin() + j, ft.begin() + to);
        std::copy(fresh.words.begin() + at, fresh.words.begin() + j, fw.begin() + to);
        ++s;
        continue;
      }
      uint32_t e = s;
      while (e < n && !replaced[e]) ++e;
      const uint64_t from = pf.offsets[s], len = pf.offsets[e] - from;
      std::memcpy(ft.data() + fo[s], pf.targets.as_span().data() + from, len * 4);
      std::memcpy(fw.data() + fo[s], pf.words.as_span().data() + from, len * 2);
      s = e;
    }
  }

  // Reverse: targets of a replaced or fresh edge merge their kept entries
  // with the fresh ones by source; the rest are copied.
  std::vector<uint8_t> affected(n, 0);
  for (const RowRange& r : ranges)
    for (uint64_t x = pf.offsets[r.lo]; x < pf.offsets[r.hi]; ++x) affected[pf.targets[x]] = 1;
  for (uint32_t t : fresh.targets) affected[t] = 1;
  // Fresh edges by target, each target's in source order.
  std::vector<uint32_t> by_target(k);
  for (size_t j = 0; j < k; ++j) by_target[j] = static_cast<uint32_t>(j);
  std::stable_sort(by_target.begin(), by_target.end(),
                   [&](uint32_t a, uint32_t b) { return fresh.targets[a] < fresh.targets[b]; });
  std::vector<uint64_t> ro(size_t{n} + 1, 0);
  {
    size_t j = 0;
    for (uint32_t t = 0; t < n; ++t) {
      uint64_t deg = 0;
      if (affected[t]) {
        for (uint64_t x = pr.offsets[t]; x < pr.offsets[t + 1]; ++x) deg += !replaced[pr.targets[x]];
        while (j < k && fresh.targets[by_target[j]] == t) ++j, ++deg;
      } else {
        deg = pr.offsets[t + 1] - pr.offsets[t];
      }
      ro[t + 1] = ro[t] + deg;
    }
  }
  if (ro[n] != m) return Err(IoError::other("graph splice: prior adjacency disagrees with itself"));
  std::vector<uint32_t> rt(m);
  std::vector<uint16_t> rw(m);
  {
    size_t j = 0;
    for (uint32_t t = 0; t < n;) {
      if (!affected[t]) {
        uint32_t e = t;
        while (e < n && !affected[e]) ++e;
        const uint64_t from = pr.offsets[t], len = pr.offsets[e] - from;
        if (ro[t] + len > m) return Err(IoError::other("graph splice: prior adjacency disagrees with itself"));
        std::memcpy(rt.data() + ro[t], pr.targets.as_span().data() + from, len * 4);
        std::memcpy(rw.data() + ro[t], pr.words.as_span().data() + from, len * 2);
        t = e;
        continue;
      }
      uint64_t at = ro[t];
      uint64_t x = pr.offsets[t];
      const uint64_t x_end = pr.offsets[t + 1];
      auto take_prior_below = [&](uint64_t bound) {
        for (; x < x_end && pr.targets[x] < bound; ++x) {
          if (replaced[pr.targets[x]]) continue;
          rt[at] = pr.targets[x], rw[at] = pr.words[x], ++at;
        }
      };
      for (; j < k && fresh.targets[by_target[j]] == t; ++j) {
        const uint32_t e = by_target[j];
        take_prior_below(fresh.sources[e]);
        rt[at] = fresh.sources[e], rw[at] = fresh.words[e], ++at;
      }
      take_prior_below(UINT64_MAX);
      if (at != ro[t + 1]) return Err(IoError::other("graph splice: prior adjacency disagrees with itself"));
      ++t;
    }
  }

  DirectedCsr fwd, rev;
  fwd.offsets = mem::PodColumn<uint64_t>::owned(std::move(fo));
  fwd.targets = mem::PodColumn<uint32_t>::owned(std::move(ft));
  fwd.words = mem::PodColumn<uint16_t>::owned(std::move(fw));
  rev.offsets = mem::PodColumn<uint64_t>::owned(std::move(ro));
  rev.targets = mem::PodColumn<uint32_t>::owned(std::move(rt));
  rev.words = mem::PodColumn<uint16_t>::owned(std::move(rw));
  return Graph::from_csrs(n, std::move(fwd), std::move(rev));
}

}  // namespace pelnar::graph
