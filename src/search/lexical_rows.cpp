#include "search/lexical_rows.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "ann/embed.h"
#include "ann/kernels.h"
#include "ann/scan.h"
#include "models/node_embed.h"
#include "util/hash.h"

namespace pelnar::search {
namespace {

constexpr uint64_t kChunk = 16384;
constexpr uint64_t kCounts = 256;  // keys per dimension: one per signed byte

// How far an estimate may lie from the measured distance. Vectors and
// queries are unit length or zero, so distances stay within [0, 4], and a
// float sum of 256 such squares errs by far less than this.
constexpr double kMargin = 1e-3;

uint64_t key_of(uint64_t d, int8_t c) { return d * kCounts + static_cast<uint8_t>(c); }

template <class T>
uint64_t held(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The squared distance of `id` to the query as the distance kernel
// computes it: lane d % 8 adds (v[d] - q[d])^2 for d ascending, then the
// lanes are summed first to last. `q` lists the query's non-zero
// dimensions ascending; `query` is the whole query vector.
float exact_distance(const LexicalRows& rows, uint64_t id, std::span<const std::pair<uint64_t, float>> q) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const float r = rows.norm[id];
  const uint16_t* k = rows.node_keys.data() + rows.node_offsets[id];
  const uint16_t* stop = rows.node_keys.data() + rows.node_offsets[id + 1];
  size_t j = 0;
  while (k != stop || j < q.size()) {
    const uint64_t dn = k != stop ? *k / kCounts : UINT64_MAX;
    const uint64_t dq = j < q.size() ? q[j].first : UINT64_MAX;
    const uint64_t d = std::min(dn, dq);
    const float v = dn == d ? static_cast<float>(static_cast<int8_t>(static_cast<uint8_t>(*k % kCounts))) / r : 0.0f;
    const float w = dq == d ? q[j].second : 0.0f;
    const float diff = v - w;
    lane[d % 8] += diff * diff;
    if (dn == d) ++k;
    if (dq == d) ++j;
  }
  float s = 0.0f;
  for (float x : lane) s += x;
  return s;
}

// The token hashes of the texts of one chunk's nodes, each distinct text
// tokenized once: an open-addressing table by the text's XXH3, and the
// last file name met (a file's nodes are neighbours).
class TextHashes {
 public:
  struct Range {
    uint32_t from = 0, count = 0;
  };
  std::vector<uint64_t> hashes;

  Range of(std::string_view text) {
    if (text.empty()) return {};
    if (used_ * 4 >= slots_.size() * 3) grow();
    const uint64_t key = util::xxh3_64(text);
    for (size_t i = key & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.text == nullptr) {
        slot = {key, text.data(), static_cast<uint32_t>(text.size()), tokenize(text)};
        ++used_;
        return slot.range;
      }
      if (slot.key == key && slot.size == text.size() && std::memcmp(slot.text, text.data(), text.size()) == 0)
        return slot.range;
    }
  }
  Range of_file(std::string_view file) {
    if (file.data() != last_file_.data() || file.size() != last_file_.size()) {
      last_file_ = file;
      last_range_ = of(file);
    }
    return last_range_;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    const char* text = nullptr;
    uint32_t size = 0;
    Range range;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(4096);
  size_t used_ = 0;
  std::string_view last_file_;
  Range last_range_;

  Range tokenize(std::string_view text) {
    const auto from = static_cast<uint32_t>(hashes.size());
    ann::embed::for_each_token(text, [&](std::string_view t) { hashes.push_back(ann::embed::fnv1a64(t)); });
    return {from, static_cast<uint32_t>(hashes.size()) - from};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.text == nullptr) continue;
      size_t i = slot.key & (slots_.size() - 1);
      while (slots_[i].text != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
};

}  // namespace

uint64_t LexicalRows::bytes() const {
  uint64_t b = held(norm) + held(inv_norm) + held(length_sq) + held(scanned) + held(offsets) + held(ids) + held(wide) +
               held(counts_at) + held(node_offsets) + held(node_keys) + held(zero_ids);
  for (const auto& c : counts_at) b += held(c);
  return b;
}

std::optional<LexicalRows> LexicalRows::build(const kg::Kg& graph, uint64_t dim, std::string_view root,
                                              uint64_t byte_limit, uint64_t chunk) {
  // Large by default: each chunk tokenizes a distinct text once.
  const uint64_t build_chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t n = graph.node_count();
  if (dim == 0 || dim > 256 || n >= (uint64_t{1} << 32)) return std::nullopt;
  // The per-node columns alone.
  if (n > byte_limit / 17) return std::nullopt;
  const ann::LexicalEmbedder lex{dim};
  const uint64_t chunks = (n + build_chunk - 1) / build_chunk;
  const uint64_t keys = dim * kCounts;

  LexicalRows out;
  out.dim = dim;
  out.norm.assign(n, 0.0f);
  out.inv_norm.assign(n, 0.0f);
  out.length_sq.assign(n, 0.0f);
  out.scanned.assign(n, 0);

  // Each chunk's entries (keys, in node order) with the entry count of
  // each node, and how many entries each key got.
  struct Part {
    std::vector<uint16_t> keys;
    std::vector<uint16_t> per_node;
    std::vector<uint32_t> per_key;
    std::vector<uint32_t> wide;
  };
  std::vector<Part> parts(chunks);
  const std::vector<float> zeros(dim, 0.0f);
  // The counts are whole numbers far below 2^24, so adding them as
  // integers, in any order, gives the floats the embedder adds; the sum of
  // their squares is exact too. Only the unit vector's squared length
  // depends on the order of its float terms, and is summed in the
  // kernel's lanes. Texts repeat (a file's name on each of its nodes, the
  // same names and signatures across a tree), so each chunk hashes a text
  // once and keeps its token hashes.
  // The integer path takes the lexical dimension, 256; any other is
  // counted by the embedder's floats.
  const bool lanes = dim == 256;
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    Part& part = parts[ch];
    part.per_key.assign(keys, 0);
    std::vector<float> counts(dim), unit(dim);
    std::vector<int32_t> acc(dim, 0);
    TextHashes texts_seen;
    const uint64_t begin = ch * build_chunk, end = std::min(n, begin + build_chunk);
    part.per_node.assign(end - begin, 0);
    for (uint64_t id = begin; id < end; ++id) {
      auto node = graph.node(id);
      if (!node) continue;
      out.scanned[id] = node->kind != kg::SymbolKind::Import;
      const size_t mark = part.keys.size();
      // The embedder's own floats, for the nodes the integer path leaves:
      // a node's entries, or false when a count is past a signed byte.
      auto from_floats = [&]() {
        part.keys.resize(mark);
        models::lexical_node_counts(*node, lex, counts, root);
        std::copy(counts.begin(), counts.end(), unit.begin());
        ann::normalize(unit);
        const float s = ann::sum_sq(counts);
        out.norm[id] = s > 0.0f ? std::sqrt(s) : 0.0f;
        out.inv_norm[id] = s > 0.0f ? 1.0f / out.norm[id] : 0.0f;
        out.length_sq[id] = ann::l2_sq(unit, zeros);
        for (uint64_t d = 0; d < dim; ++d) {
          const float c = counts[d];
          if (c == 0.0f) continue;
          if (!(c >= -128.0f && c <= 127.0f)) return false;
          part.keys.push_back(static_cast<uint16_t>(key_of(d, static_cast<int8_t>(c))));
        }
        return true;
      };
      bool fits = false, done = false;
      if (lanes) {
        const models::NodeTexts texts = models::node_texts(*node, root);
        const TextHashes::Range name = texts_seen.of(texts.name), signature = texts_seen.of(texts.signature),
                                file = texts_seen.of_file(texts.file);
        const TextHashes::Range of[4] = {name, name, signature, file};
        // Each token adds two counts.
        const uint64_t terms = 2 * (2 * uint64_t{name.count} + signature.count + file.count);
        if (terms < (uint64_t{1} << 20)) {
          uint64_t touched[4] = {0, 0, 0, 0};  // a bit per dimension
          for (const TextHashes::Range& r : of) {
            for (const uint64_t* h = texts_seen.hashes.data() + r.from, *stop = h + r.count; h != stop; ++h) {
              const uint64_t d1 = *h & 255;
              touched[d1 / 64] |= uint64_t{1} << (d1 % 64);
              acc[d1] += ((*h >> 32) & 1) ? -1 : 1;
              const uint64_t h2 = std::rotl(*h * 0x9E3779B97F4A7C15ull, 31);
              const uint64_t d2 = h2 & 255;
              touched[d2 / 64] |= uint64_t{1} << (d2 % 64);
              acc[d2] += ((h2 >> 32) & 1) ? -1 : 1;
            }
          }
          int64_t sq = 0;
          fits = true;
          // Dimensions ascending.
          for (int w = 0; w < 4; ++w) {
            for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1) {
              const uint64_t d = static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(std::countr_zero(bits));
              const int32_t c = acc[d];
              acc[d] = 0;
              if (c == 0) continue;
              if (c < -128 || c > 127) fits = false;
              sq += int64_t{c} * c;
              part.keys.push_back(static_cast<uint16_t>(key_of(d, static_cast<int8_t>(c))));
            }
          }
          if (fits) {
            // As the kernel sums: lane d % 8 adds u[d]^2 for d ascending
            // (a zero adds nothing), then the lanes first to last.
            const float sum = static_cast<float>(sq);
            const float r = sum > 0.0f ? std::sqrt(sum) : 0.0f;
            out.norm[id] = r;
            out.inv_norm[id] = sum > 0.0f ? 1.0f / r : 0.0f;
            float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t e = mark; e < part.keys.size(); ++e) {
              const float u =
                  static_cast<float>(static_cast<int8_t>(static_cast<uint8_t>(part.keys[e] % kCounts))) / r;
              lane[(part.keys[e] / kCounts) % 8] += u * u;
            }
            float len = 0.0f;
            for (float x : lane) len += x;
            out.length_sq[id] = len;
            done = true;
          }
        }
      }
      if (!done) fits = from_floats();
      if (!fits) {
        // Marked by a negative norm; the scan measures these directly.
        part.keys.resize(mark);
        out.norm[id] = -1.0f;
        part.wide.push_back(static_cast<uint32_t>(id));
        continue;
      }
      for (size_t e = mark; e < part.keys.size(); ++e) ++part.per_key[part.keys[e]];
      part.per_node[id - begin] = static_cast<uint16_t>(part.keys.size() - mark);
    }
  });

  // Offsets by key, then each chunk's first slot per key.
  uint64_t total = 0;
  for (const Part& p : parts) total += p.keys.size();
  if (total >= (uint64_t{1} << 32) || n * 17 + total * 6 + keys * 4 > byte_limit) return std::nullopt;
  out.offsets.assign(keys + 1, 0);
  out.counts_at.resize(dim);
  uint64_t running = 0;
  for (uint64_t key = 0; key < keys; ++key) {
    out.offsets[key] = static_cast<uint32_t>(running);
    const uint64_t start = running;
    for (Part& p : parts) {
      const uint32_t c = p.per_key[key];
      p.per_key[key] = static_cast<uint32_t>(running);
      running += c;
    }
    if (running > start) out.counts_at[key / kCounts].push_back(static_cast<int8_t>(static_cast<uint8_t>(key % kCounts)));
  }
  out.offsets[keys] = static_cast<uint32_t>(running);
  out.ids.resize(total);
  out.node_keys.resize(total);
  out.node_offsets.assign(n + 1, 0);
  std::vector<uint64_t> first_key(chunks + 1, 0);
  for (uint64_t ch = 0; ch < chunks; ++ch) first_key[ch + 1] = first_key[ch] + parts[ch].keys.size();
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    Part& part = parts[ch];
    size_t e = 0;
    for (uint64_t i = 0; i < part.per_node.size(); ++i) {
      out.node_offsets[ch * build_chunk + i] = static_cast<uint32_t>(first_key[ch] + e);
      for (uint16_t j = 0; j < part.per_node[i]; ++j)
        out.ids[part.per_key[part.keys[e++]]++] = static_cast<uint32_t>(ch * build_chunk + i);
    }
    std::copy(part.keys.begin(), part.keys.end(), out.node_keys.begin() + static_cast<ptrdiff_t>(first_key[ch]));
    std::vector<uint16_t>().swap(part.keys);
  });
  out.node_offsets[n] = static_cast<uint32_t>(total);
  for (const Part& p : parts) out.wide.insert(out.wide.end(), p.wide.begin(), p.wide.end());
  for (uint64_t id = 0; id < n; ++id) {
    if (!out.scanned[id] || out.norm[id] < 0.0f) continue;
    if (out.node_offsets[id] == out.node_offsets[id + 1]) out.zero_ids.push_back(static_cast<uint32_t>(id));
    else out.min_length_sq = std::min(out.min_length_sq, out.length_sq[id]);
  }
  return out;
}

std::vector<ann::AnnHit> lexical_scan(const LexicalRows& rows, std::span<const float> query, uint64_t k,
                                      const std::function<bool(uint64_t)>* admit, const MeasureFn& measure) {
  const uint64_t n = rows.size();
  if (k == 0 || n == 0) return {};
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  auto admitted = [&](uint64_t id) { return rows.scanned[id] && (!admit || (*admit)(id)); };
  auto sorted_hits = [k](std::vector<ann::HeapEntry> all) {
    std::sort(all.begin(), all.end(), ann::heap_less);
    if (all.size() > k) all.resize(k);
    std::vector<ann::AnnHit> out;
    out.reserve(all.size());
    for (const ann::HeapEntry& e : all) out.push_back({e.id, e.distance});
    return out;
  };

  std::vector<std::pair<uint64_t, float>> q;  // the query's non-zero dimensions
  double q_sq = 0;
  for (uint64_t d = 0; d < rows.dim && d < query.size(); ++d) {
    if (query[d] == 0.0f) continue;
    q.emplace_back(d, query[d]);
    q_sq += static_cast<double>(query[d]) * query[d];
  }

  if (q.empty()) {
    // Against a zero query a node's distance is its squared length.
    std::vector<ann::BoundedHeap> heaps(chunks, ann::BoundedHeap(k));
    tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
      const uint64_t end = std::min(n, (ch + 1) * kChunk);
      for (uint64_t id = ch * kChunk; id < end; ++id)
        if (admitted(id)) heaps[ch].offer({rows.length_sq[id], id});
    });
    std::vector<ann::HeapEntry> all;
    for (const auto& h : heaps) all.insert(all.end(), h.entries().begin(), h.entries().end());
    return sorted_hits(std::move(all));
  }

  // The estimate of a node's distance: its squared length, the query's,
  // less twice their dot product (in double). Each chunk keeps its k best
  // estimates and the nodes within twice the margin of its own k-th best;
  // those hold every node within that of the k-th best estimate over all
  // chunks, and a node left out of the estimates must be known to lie past
  // that cut.
  //
  // First only the nodes the query's lists touch are estimated: an
  // untouched node estimates its squared length plus the query's, so when
  // the cut stays below the least of those, no untouched node can be near.
  // Otherwise every node is estimated. The first k zero vectors join both
  // (their estimate is the query's length).
  struct ChunkOut {
    std::vector<double> best;  // its k best estimates
    std::vector<std::pair<double, uint64_t>> near;
  };
  constexpr double kSkip = std::numeric_limits<double>::infinity();
  struct Scratch {
    std::vector<double> dot;
    std::vector<uint8_t> hit;
    std::vector<uint32_t> touched;  // while the chunk's lists are sparse
    struct List {
      const uint32_t* first;
      const uint32_t* last;
      double w;  // count x query value
    };
    std::vector<List> lists;
  };
  enum class Pass { Touched, Every };
  tbb::enumerable_thread_specific<Scratch> scratch;
  auto estimate = [&](Pass pass, std::vector<double>& bests, std::vector<std::pair<double, uint64_t>>& near) {
    std::vector<ChunkOut> outs(chunks);
    tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
      Scratch& sc = scratch.local();
      if (sc.dot.size() != kChunk) {
        sc.dot.assign(kChunk, 0.0);
        sc.hit.assign(kChunk, 0);
      }
      sc.touched.clear();
      sc.lists.clear();
      const uint64_t begin = ch * kChunk, end = std::min(n, begin + kChunk);
      // The chunk's part of each list, and whether they hold so many
      // entries that every node of the chunk is worth a look.
      uint64_t listed = 0;
      for (const auto& [d, qd] : q) {
        for (int8_t c : rows.counts_at[d]) {
          const uint64_t key = key_of(d, c);
          const uint32_t* first = rows.ids.data() + rows.offsets[key];
          const uint32_t* last = rows.ids.data() + rows.offsets[key + 1];
          first = std::lower_bound(first, last, static_cast<uint32_t>(begin));
          last = std::lower_bound(first, last, static_cast<uint32_t>(end));
          if (first == last) continue;
          sc.lists.push_back({first, last, static_cast<double>(c) * qd});
          listed += static_cast<uint64_t>(last - first);
        }
      }
      const bool dense = listed >= kChunk / 8;
      for (const Scratch::List& list : sc.lists) {
        if (dense) {
          for (const uint32_t* p = list.first; p != list.last; ++p) {
            const uint32_t i = static_cast<uint32_t>(*p - begin);
            sc.dot[i] += list.w;
            sc.hit[i] = 1;
          }
          continue;
        }
        for (const uint32_t* p = list.first; p != list.last; ++p) {
          const uint32_t i = static_cast<uint32_t>(*p - begin);
          sc.dot[i] += list.w;
          if (!sc.hit[i]) {
            sc.hit[i] = 1;
            sc.touched.push_back(i);
          }
        }
      }
      std::priority_queue<double> best;
      ChunkOut& o = outs[ch];
      // Nothing past the chunk's running cut can be near: the cut only
      // falls as better estimates come.
      double running = kSkip;
      auto visit = [&](uint64_t id, double dot) {
        if (rows.norm[id] < 0.0f || !admitted(id)) return;
        const double e = static_cast<double>(rows.length_sq[id]) + q_sq - 2.0 * dot * rows.inv_norm[id];
        if (best.size() < k) {
          best.push(e);
          if (best.size() == k) running = best.top() + 2 * kMargin;
        } else if (e < best.top()) {
          best.pop();
          best.push(e);
          running = best.top() + 2 * kMargin;
        }
        if (e <= running) o.near.emplace_back(e, id);
      };
      if (pass == Pass::Every) {
        for (uint64_t id = begin; id < end; ++id) visit(id, sc.dot[id - begin]);
      } else if (!dense && sc.touched.size() < kChunk / 16) {
        std::sort(sc.touched.begin(), sc.touched.end());
        for (uint32_t i : sc.touched) visit(begin + i, sc.dot[i]);
      } else {
        for (uint64_t id = begin; id < end; ++id)
          if (sc.hit[id - begin]) visit(id, sc.dot[id - begin]);
      }
      if (dense) {
        std::fill(sc.dot.begin(), sc.dot.end(), 0.0);
        std::fill(sc.hit.begin(), sc.hit.end(), uint8_t{0});
      } else {
        for (uint32_t i : sc.touched) {
          sc.dot[i] = 0.0;
          sc.hit[i] = 0;
        }
      }
      const double cut = best.size() < k ? kSkip : best.top() + 2 * kMargin;
      std::erase_if(o.near, [cut](const auto& en) { return !(en.first <= cut); });
      for (; !best.empty(); best.pop()) o.best.push_back(best.top());
    });
    for (const ChunkOut& o : outs) {
      bests.insert(bests.end(), o.best.begin(), o.best.end());
      near.insert(near.end(), o.near.begin(), o.near.end());
    }
    size_t zeros = 0;
    for (uint32_t id : rows.zero_ids) {
      if (zeros == k) break;
      if (!admitted(id)) continue;
      ++zeros;
      bests.push_back(q_sq);
      near.emplace_back(q_sq, id);
    }
  };
  auto cut_of = [k](std::vector<double> bests) {
    if (bests.size() < k) return kSkip;
    std::nth_element(bests.begin(), bests.begin() + static_cast<ptrdiff_t>(k - 1), bests.end());
    return bests[k - 1] + 2 * kMargin;
  };

  std::vector<double> bests;
  std::vector<std::pair<double, uint64_t>> near;
  estimate(Pass::Touched, bests, near);
  double cut = cut_of(bests);
  if (!(cut < static_cast<double>(rows.min_length_sq) + q_sq)) {
    bests.clear();
    near.clear();
    estimate(Pass::Every, bests, near);
    cut = cut_of(bests);
  }
  std::vector<uint64_t> candidates;
  for (const auto& [e, id] : near)
    if (e <= cut) candidates.push_back(id);
  // Nodes left out of the lists are always measured.
  for (uint32_t id : rows.wide)
    if (admitted(id)) candidates.push_back(id);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<ann::HeapEntry> measured(candidates.size());
  const bool lanes = rows.dim % 8 == 0 && query.size() == rows.dim;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<float> buffer(rows.dim, 0.0f);
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const uint64_t id = candidates[i];
      const float d = lanes && rows.norm[id] >= 0.0f ? exact_distance(rows, id, q) : measure(id, buffer);
      measured[i] = {d, id};
    }
  });
  return sorted_hits(std::move(measured));
}

}  // namespace pelnar::search
