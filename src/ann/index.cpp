/*
 * Loads a vector index from a little-endian file and answers nearest-neighbour queries over it,
 * smallest distance first. The config tag decides both the file layout and the search: 0 compares
 * the query with every stored vector, 1 preselects rows by sign bits and reranks them with the
 * vectors, and 2 walks a neighbour graph over int8 codes. Before any search the query is fitted to
 * the index's dimension and normalised. Searches work on row positions and translate them to
 * stored ids for the hits. A graph index can also be scanned row by row with a filter on ids.
 */
#include "ann/index.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ann/scan.h"
#include "util/bytes.h"
#include "util/env.h"
#include "util/index_file.h"
#include "util/recorded_read.h"

namespace pelnar::ann {

namespace {

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  // memcpy allows any alignment of p, and the swap makes the little-endian field read the same on
  // a big-endian host.
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Checked a * b and a + b; none on overflow.
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// Takes optionals so that sums can be nested: an overflow in any inner step passes through as none
// and needs checking only once at the end.
std::optional<uint64_t> add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

AnnError err(std::string text) { return AnnError{std::move(text)}; }

// A mapped column; an overflowed offset or length counts as out of bounds.
template <class T>
Result<mem::PodColumn<T>, AnnError> column(const mem::SharedStore& store, std::optional<uint64_t> off,
                                           std::optional<uint64_t> len) {
  // When either value overflowed, offset UINT64_MAX with length 1 is asked for. That lies past the
  // end of any mapping, so the failure takes the same error path as an ordinary short file.
  const uint64_t o = off && len ? *off : std::numeric_limits<uint64_t>::max();
  const uint64_t l = off && len ? *len : 1;
  auto c = mem::PodColumn<T>::from_mapped_le(store, o, l);
  if (!c) return Err(err(c.error().text()));
  return std::move(c).value();
}

// (distance, position) ordered ascending, NaN distances last, ties by position.
struct DistPos {
  float d;
  uint32_t p;
};
// NaN compares false with everything, which would break the strict ordering the sorts need, so it
// is handled first: if only b is NaN, a goes before it. Two NaN distances fall through to the
// position.
bool dp_less(const DistPos& a, const DistPos& b) {
  const bool an = std::isnan(a.d), bn = std::isnan(b.d);
  if (an != bn) return bn;
  if (!an && a.d != b.d) return a.d < b.d;
  return a.p < b.p;
}

}  // namespace

// An unset, unparsable or zero value gives 2, while "5" gives 5.
uint64_t beam_mult_from(std::optional<std::string_view> value) {
  if (!value) return 2;
  auto v = env::parse_unsigned(*value);
  return v && *v != 0 ? *v : 2;
}

uint64_t ann_beam_mult() {
  // The variable is read once, at the first call, and later changes to the environment have no
  // effect in this process.
  static const uint64_t m = beam_mult_from(env::get("PELNAR_ANN_BEAM"));
  return m;
}

std::optional<std::pair<uint64_t, uint64_t>> AnnIndex::peek_header(const std::string& path) {
  auto head = util::read_index_head(path, kAnnHeaderLen);
  if (!head || head->size() < kAnnHeaderLen) return std::nullopt;
  const uint8_t* h = head->data();
  if (rd32(h) != kAnnMagic) return std::nullopt;
  // The pair is the dimension and the stamp, the same header fields load reads at offsets 4 and
  // 40.
  return std::make_pair(uint64_t{rd32(h + 4)}, rd64(h + 40));
}

// Computes the file length the header implies, or none for a bad header or an overflow. For a
// graph index with n = 10, 30 edges and a padded dimension of 64, the sections after the header
// take 80 + 88 + 40 + 40 + 120 + 640 = 1008 bytes. The sections summed here must stay in step with
// the ones load reads.
std::optional<uint64_t> AnnIndex::recorded_len(std::span<const uint8_t> head) {
  if (head.size() < kAnnHeaderLen) return std::nullopt;
  const uint8_t* h = head.data();
  if (rd32(h) != kAnnMagic) return std::nullopt;
  const uint64_t dim = rd32(h + 4), n = rd64(h + 8), tag = rd32(h + 16), words = rd32(h + 20),
                 edges = rd64(h + 32);
  if (tag > 2) return std::nullopt;
  const std::optional<uint64_t> ids = add(uint64_t{kAnnHeaderLen}, mul(n, 8));
  if (tag == 2) {
    // n + 1 would wrap to 0 here and make the offsets section look empty.
    if (n == UINT64_MAX) return std::nullopt;
    const auto f_len = mul(n, 4);
    return add(add(add(add(add(ids, mul(n + 1, 8)), f_len), f_len), mul(edges, 4)), mul(n, padded_dim_of(dim)));
  }
  const auto vec_cells = mul(n, dim);
  const auto code_cells = mul(n, words);
  return add(add(ids, vec_cells ? mul(*vec_cells, 4) : std::nullopt), code_cells ? mul(*code_cells, 8) : std::nullopt);
}

Result<AnnIndex, AnnError> AnnIndex::load(const std::string& path) {
  auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
  if (!mapped) return Err(err(mapped.error().text()));
  const mem::SharedStore store = std::move(mapped).value();
  const uint64_t L = store->len();
  const uint8_t* b = store->data();
  // The length is checked in stages, each just before the field that needs it: 4 bytes for the
  // magic, 20 for the tag. A short file of another kind is therefore reported as bad magic and not
  // as truncated.
  if (L < 4) return Err(err("truncated ann index"));
  if (rd32(b) != kAnnMagic) return Err(err("bad ann index magic"));
  if (L < 20) return Err(err("truncated ann index"));
  const uint32_t tag = rd32(b + 16);
  if (tag > 2) return Err(err("bad ann config tag " + std::to_string(tag)));
  if (L < kAnnHeaderLen) return Err(err("truncated ann index"));
  // Nothing past the length the header records is read: a grown file is
  // damage (a cut one fails its columns' checks below).
  if (auto want = recorded_len(std::span<const uint8_t>(b, kAnnHeaderLen)); want && *want < L)
    return Err(err(util::length_disagrees(path, L, "header records", *want)));

  AnnIndex ix;
  ix.dim = rd32(b + 4);
  const uint64_t n = rd64(b + 8);
  ix.config_tag = static_cast<uint8_t>(tag);
  ix.entry = rd32(b + 24);
  const uint64_t edges = rd64(b + 32);
  ix.stamp = rd64(b + 40);

  const std::optional<uint64_t> ids_len = mul(n, 8);
  PELNAR_TRY_ASSIGN(ix.ids, column<uint64_t>(store, kAnnHeaderLen, ids_len));
  const auto after_ids = add(uint64_t{kAnnHeaderLen}, ids_len);

  // Each section starts where the previous one ends: ids, offsets, scales, squared norms,
  // neighbours, codes. Moving or resizing one shifts all those after it, and recorded_len has to
  // change with it.
  if (tag == 2) {
    const uint64_t P = padded_dim_of(ix.dim);
    const auto off_len = mul(n + 1, 8);  // n + 1 cannot wrap: n * 8 fitted
    const auto f_len = mul(n, 4);
    const auto off_off = after_ids;
    const auto scales_off = add(off_off, off_len);
    const auto norms_off = add(scales_off, f_len);
    const auto nb_off = add(norms_off, f_len);
    const auto nb_len = mul(edges, 4);
    const auto codes_off = add(nb_off, nb_len);
    const auto codes_len = mul(n, P);
    PELNAR_TRY_ASSIGN(ix.graph.offsets, column<uint64_t>(store, off_off, off_len));
    QuantMatrix qm;
    PELNAR_TRY_ASSIGN(qm.scales, column<float>(store, scales_off, f_len));
    PELNAR_TRY_ASSIGN(qm.norms_sq, column<float>(store, norms_off, f_len));
    PELNAR_TRY_ASSIGN(ix.graph.neighbours, column<uint32_t>(store, nb_off, nb_len));
    PELNAR_TRY_ASSIGN(qm.codes, column<int8_t>(store, codes_off, codes_len));
    qm.dim = ix.dim;
    qm.padded_dim = P;
    ix.quant_matrix = std::move(qm);
    ix.code_words = 0;
    return ix;
  }

  ix.code_words = rd32(b + 20);
  const auto vec_cells = mul(n, ix.dim);
  const auto vec_len = vec_cells ? mul(*vec_cells, 4) : std::nullopt;
  const auto vec_end = add(after_ids, vec_len);
  // The ends are checked against the file length before the resizes below, so a damaged count
  // cannot cause a huge allocation or a read past the mapping.
  if (!vec_end || *vec_end > L) return Err(err("truncated ann index"));
  const auto code_cells = mul(n, ix.code_words);
  const auto codes_len = code_cells ? mul(*code_cells, 8) : std::nullopt;
  const auto codes_end = add(vec_end, codes_len);
  if (!codes_end || *codes_end > L) return Err(err("truncated ann index"));
  ix.vectors.resize(static_cast<size_t>(*vec_len / 4));
  // The copy is skipped when there is nothing to copy, since an empty vector's data pointer may be
  // null.
  if (*vec_len) std::memcpy(ix.vectors.data(), b + *after_ids, static_cast<size_t>(*vec_len));
  ix.sign_codes.resize(static_cast<size_t>(*codes_len / 8));
  if (*codes_len) std::memcpy(ix.sign_codes.data(), b + *vec_end, static_cast<size_t>(*codes_len));
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : ix.vectors) {
      // The bytes are swapped as an integer, so a float never holds the unswapped pattern while it
      // is being worked on.
      uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
    for (uint64_t& w : ix.sign_codes) w = __builtin_bswap64(w);
  }
  return ix;
}

// A query longer than the dimension is cut and a shorter one is padded with zeros: with dim = 4,
// (3, 4) becomes (3, 4, 0, 0) before it is normalised. The searches index q up to dim without
// further checks and depend on this.
std::vector<float> AnnIndex::prepared_query(std::span<const float> query) const {
  std::vector<float> q(query.begin(), query.begin() + std::min<size_t>(query.size(), dim));
  q.resize(static_cast<size_t>(dim), 0.0f);
  normalize(q);
  return q;
}

std::vector<AnnHit> AnnIndex::search(std::span<const float> query, uint64_t k) const {
  if (k == 0 || size() == 0) return {};
  if (config_tag == 2) return search_with_beam(query, k, ann_beam_mult());
  const std::vector<float> q = prepared_query(query);
  return config_tag == 1 ? search_signs(q, k) : search_exact(q, k);
}

// The beam multiplier matters only for a graph index; the other two kinds ignore it and give the
// same hits as search.
std::vector<AnnHit> AnnIndex::search_with_beam(std::span<const float> query, uint64_t k,
                                               uint64_t beam_mult) const {
  if (k == 0 || size() == 0) return {};
  const std::vector<float> q = prepared_query(query);
  if (config_tag != 2) return config_tag == 1 ? search_signs(q, k) : search_exact(q, k);
  return search_graph(q, k, beam_mult);
}

namespace {

std::vector<AnnHit> rank_exact(const AnnIndex& ix, const std::vector<float>& q,
                               const std::vector<uint32_t>& candidates, uint64_t k) {
  const size_t D = static_cast<size_t>(ix.dim);
  // Candidate order is kept for equal distances: the tie-break is the rank
  // in the candidate list.
  std::vector<DistPos> scored(candidates.size());
  for (size_t r = 0; r < candidates.size(); ++r) {
    const float* v = ix.vectors.data() + size_t{candidates[r]} * D;
    // The stored position is the rank r in the candidate list, not the row, so the result loop
    // goes through candidates again to reach the id.
    scored[r] = {l2_sq(std::span<const float>(v, D), q), static_cast<uint32_t>(r)};
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, scored.size()));
  // Only the first take entries are put in order, which is cheaper than a full sort when k is
  // small.
  std::partial_sort(scored.begin(), scored.begin() + take, scored.end(), dp_less);
  std::vector<AnnHit> out;
  out.reserve(take);
  for (size_t r = 0; r < take; ++r) out.push_back({ix.ids[candidates[scored[r].p]], scored[r].d});
  return out;
}

}  // namespace

std::vector<AnnHit> AnnIndex::search_exact(const std::vector<float>& q, uint64_t k) const {
  std::vector<uint32_t> all(size());
  // Candidates are listed in row order, so equal distances are won by the lower row.
  for (size_t p = 0; p < all.size(); ++p) all[p] = static_cast<uint32_t>(p);
  return rank_exact(*this, q, all, k);
}

// Reduces the query to one bit per dimension, ranks rows by how many bits differ from theirs, and
// passes the closest ones to rank_exact. The bit count only chooses candidates; the distances
// returned come from the full vectors.
std::vector<AnnHit> AnnIndex::search_signs(const std::vector<float>& q, uint64_t k) const {
  const uint64_t n = size();
  // Rounds up to whole 64-bit words: 100 dimensions need 2.
  const size_t W = static_cast<size_t>((dim + 63) / 64);
  std::vector<uint64_t> qbits(W, 0);
  for (size_t j = 0; j < dim; ++j) {
    if (q[j] >= 0.0f) qbits[j / 64] |= uint64_t{1} << (j % 64);
  }
  // Compares only the words both sides have, so a word count in the file that differs from the
  // query's cannot lead to reading past either code.
  const size_t words = static_cast<size_t>(std::min<uint64_t>(W, code_words));
  std::vector<std::pair<uint32_t, uint32_t>> order(n);  // (h, p)
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t* code = sign_codes.data() + p * code_words;
    uint32_t h = 0;
    for (size_t w = 0; w < words; ++w) h += static_cast<uint32_t>(__builtin_popcountll(code[w] ^ qbits[w]));
    order[p] = {h, static_cast<uint32_t>(p)};
  }
  // The candidate pool is 16 times k, but at least 256 and at most n: k = 10 gives 160, raised to
  // 256, and k = 100 gives 1600. The test on k keeps the product from wrapping.
  const uint64_t C = std::min<uint64_t>(std::max<uint64_t>(k > UINT64_MAX / 16 ? UINT64_MAX : 16 * k, 256), n);
  // Pairs compare by bit difference first and then by row, so the cut at C is the same on each run
  // even among ties.
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(C), order.end());
  std::vector<uint32_t> candidates(C);
  for (uint64_t r = 0; r < C; ++r) candidates[r] = order[r].second;
  return rank_exact(*this, q, candidates, k);
}

// Best-first walk from the entry row. A beam of the L closest rows seen so far is kept sorted; the
// closest unexpanded one is expanded, its unseen neighbours are merged in, and the walk ends when
// the whole beam is expanded. The distances are the quantised estimates and are not recomputed
// from exact vectors.
std::vector<AnnHit> AnnIndex::search_graph(const std::vector<float>& query, uint64_t k, uint64_t M) const {
  const QuantMatrix& qm = *quant_matrix;
  const uint64_t n = size();
  const QuantQuery q = QuantMatrix::quantize_query(dim, qm.padded_dim, query);
  const uint64_t Mk = (k != 0 && M > UINT64_MAX / k) ? UINT64_MAX : M * k;
  // The beam width is M * k, but at least 64 and at most n: k = 10 with M = 2 gives 20, raised to
  // 64, while k = 100 gives 200.
  const size_t L = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(Mk, 64), n));
  // A damaged graph is read defensively: an entry, a neighbour or an
  // offsets pair that points outside the index is skipped.
  if (entry >= n) return {};
  const uint64_t* offsets = graph.offsets.data();
  const uint32_t* nbrs = graph.neighbours.data();
  const uint64_t E = graph.neighbours.size();
  const size_t P = static_cast<size_t>(qm.padded_dim);

  struct BeamEntry {
    float d;
    uint32_t p;
    bool expanded;
  };
  auto better = [](float da, uint32_t pa, float db, uint32_t pb) {
    return da < db || (da == db && pa < pb);
  };
  // A row is marked when first seen, not when expanded, so it gets one distance estimate and
  // enters the beam at most once.
  std::vector<uint16_t> marks(n, 0);
  std::vector<BeamEntry> beam, next;
  beam.reserve(L);
  next.reserve(L);
  std::vector<DistPos> expanded;
  expanded.reserve(3 * L);
  std::vector<uint32_t> fresh;
  fresh.reserve(64);
  std::vector<DistPos> fresh_pairs;
  fresh_pairs.reserve(64);

  marks[entry] = 1;
  beam.push_back({qm.estimated_distance(entry, q), entry, false});
  // Everything in the beam before the cursor is already expanded, which lets the search for the
  // next row start here instead of at 0.
  size_t cursor = 0;
  for (;;) {
    while (cursor < beam.size() && beam[cursor].expanded) ++cursor;
    if (cursor >= beam.size()) break;
    const size_t i = cursor;
    const uint32_t p = beam[i].p;
    beam[i].expanded = true;
    // Expanded rows are recorded apart from the beam, so one that is later pushed out by closer
    // rows can still be returned.
    expanded.push_back({beam[i].d, p});

    fresh.clear();
    // The neighbours of p lie between two consecutive offsets, which is why the offsets column has
    // n + 1 entries.
    const uint64_t lo = offsets[p], hi = offsets[p + 1];
    if (lo <= hi && hi <= E) {
      for (uint64_t e = lo; e < hi; ++e) {
        if (e + 1 < hi && nbrs[e + 1] < n) __builtin_prefetch(&marks[nbrs[e + 1]]);
        const uint32_t x = nbrs[e];
        if (x >= n || marks[x]) continue;
        marks[x] = 1;
        fresh.push_back(x);
        const int8_t* row = qm.row(x);
        // Requests the row's codes one 64-byte step at a time, ahead of the distance estimates
        // that follow once all neighbours are collected.
        for (size_t o = 0; o < P; o += 64) __builtin_prefetch(row + o);
      }
    }
    if (fresh.empty()) {
      // Without new rows the beam is unchanged, so the merge is skipped.
      cursor = i + 1;
      continue;
    }
    fresh_pairs.clear();
    for (uint32_t x : fresh) fresh_pairs.push_back({qm.estimated_distance(x, q), x});
    std::sort(fresh_pairs.begin(), fresh_pairs.end(), dp_less);

    next.clear();
    size_t a = 0, f = 0;
    size_t first_fresh = SIZE_MAX;
    // Merges two sorted lists and stops at L, dropping the farthest. With L = 3, beam distances
    // 0.1 and 0.4 and fresh ones 0.2 and 0.6 give 0.1, 0.2, 0.4, and first_fresh is 1.
    while (next.size() < L && (a < beam.size() || f < fresh_pairs.size())) {
      const bool take_fresh =
          f < fresh_pairs.size() &&
          (a >= beam.size() || better(fresh_pairs[f].d, fresh_pairs[f].p, beam[a].d, beam[a].p));
      if (take_fresh) {
        if (first_fresh == SIZE_MAX) first_fresh = next.size();
        next.push_back({fresh_pairs[f].d, fresh_pairs[f].p, false});
        ++f;
      } else {
        next.push_back(beam[a]);
        ++a;
      }
    }
    beam.swap(next);
    // A fresh row placed before the current one is closer and must be expanded next, so the cursor
    // moves back to it: with i = 3 and first_fresh = 1 it becomes 1. Otherwise the walk goes on at
    // i + 1, as everything up to i is expanded.
    cursor = first_fresh == SIZE_MAX ? i + 1 : std::min(i + 1, first_fresh);
  }
  std::sort(expanded.begin(), expanded.end(), dp_less);
  // There can be fewer than k hits when the walk reaches fewer rows.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, expanded.size()));
  std::vector<AnnHit> out;
  out.reserve(take);
  for (size_t r = 0; r < take; ++r) out.push_back({ids[expanded[r].p], expanded[r].d});
  return out;
}

std::optional<std::vector<AnnHit>> AnnIndex::scan_codes(std::span<const float> query, uint64_t k,
                                                        const std::function<bool(uint64_t)>& admit) const {
  // None means this kind of index has no codes to scan, while an empty list means the scan applies
  // but has no hits.
  if (config_tag != 2 || !quant_matrix) return std::nullopt;
  if (k == 0 || size() == 0) return std::vector<AnnHit>{};
  const std::vector<float> prepared = prepared_query(query);
  const QuantMatrix& qm = *quant_matrix;
  const QuantQuery q = QuantMatrix::quantize_query(dim, qm.padded_dim, prepared);
  // Each range of rows fills its own heap bounded by k, and the heaps are then combined, so
  // threads share no mutable state here. The filter is called concurrently and receives the stored
  // id, not the row position.
  BoundedHeap heap = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, size()), BoundedHeap(k),
      [&](const tbb::blocked_range<uint64_t>& r, BoundedHeap h) {
        for (uint64_t p = r.begin(); p < r.end(); ++p) {
          const uint64_t id = ids[p];
          // Filtering comes before the distance estimate, so rejected rows cost no arithmetic and
          // take no place among the k.
          if (!admit(id)) continue;
          h.offer({qm.estimated_distance(static_cast<size_t>(p), q), id});
        }
        return h;
      },
      [](BoundedHeap a, BoundedHeap b) { return BoundedHeap::combine(std::move(a), std::move(b)); });
  return std::move(heap).into_sorted_hits();
}

}  // namespace pelnar::ann
