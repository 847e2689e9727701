/*
 * Loads a static embedding model from a mapped file and turns text into unit vectors with it.
 * open_mapped checks length, checksum, header, section extents and offset tables in that order,
 * then fills a ModelView that keeps the mapping alive. embed_text takes each token's vector from
 * token_vector, by exact lookup or as a sum of character-gram vectors, corrects and weights it,
 * averages over the tokens, and corrects and normalises the result. Lookups go through
 * search_sorted, which relies on sorted text and checks its bounds again on each step.
 */
#include "ann/learned/embedder.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ann/embed.h"
#include "util/hash.h"
#include "util/recorded_read.h"
#include "util/unicode.h"

namespace pelnar::ann {

namespace {

AnnError err(std::string text) { return AnnError{std::move(text)}; }

// A little-endian reader of the header.
struct Reader {
  const uint8_t* data;
  uint64_t len;
  uint64_t pos = 0;
  // Reads n bytes (at most 8, given the shift) and advances; on a short read it returns none and
  // leaves pos alone. Testing pos > len first keeps len - pos from wrapping.
  std::optional<uint64_t> take(size_t n) {
    if (pos > len || len - pos < n) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{data[pos + i]} << (8 * i);
    pos += n;
    return v;
  }
};

std::string show_f64(double a) {
  if (std::isnan(a)) return "NaN";
  if (std::isinf(a)) return a > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double needs 309 digits, and 5e-324 takes 326
  // characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// None stands for an overflow and passes through further add and mul calls, so a long chain needs
// just one test at its end.
std::optional<uint64_t> add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}
std::optional<uint64_t> mul(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_mul_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

}  // namespace

// Works out the full file length from the header and the last entry of each offset table, without
// reading the text or the checksum. Returns none for a short or foreign header, an overflow, or a
// table entry outside `file`. The length test covers the fixed 56-byte header, so the takes below
// cannot fail.
std::optional<uint64_t> LearnedStaticEmbedder::recorded_len(std::span<const uint8_t> file) {
  const uint64_t len = file.size();
  if (len < 56 || std::memcmp(file.data(), "PMD1", 4) != 0) return std::nullopt;
  Reader r{file.data(), len, 4};
  if (*r.take(4) != 3) return std::nullopt;
  const uint64_t D = *r.take(4), R = *r.take(4), mode = *r.take(4), C1 = *r.take(4), C2 = *r.take(4);
  // Skips the u32 that open_mapped reads as fields[5] and leaves unused.
  r.pos += 4;
  const uint64_t G = *r.take(8), V = *r.take(8);
  if (mode > 1 || D == 0) return std::nullopt;
  const bool stored_grams = mode == 0;
  const auto f32_count = add(add(add(add(add(mul(R, D), mul(G, D)), D), mul(C1, D)), C2), mul(C2, D));
  if (!f32_count) return std::nullopt;
  // An odd number of floats is followed by 4 padding bytes, so the u64 tables start on a multiple
  // of 8. With D 4, R 2, G 3, C1 1, C2 1 and V 1 there are 33 floats: 56 + 8 + 132 + 4 puts the
  // token offsets at 200.
  const auto o_toff = add(add(add(56, mul(V, 8)), mul(*f32_count, 4)), (*f32_count % 2) * 4);
  const auto o_goff = add(o_toff, mul(add(R, 1), 8));
  const auto o_foff = add(o_goff, stored_grams ? mul(add(G, 1), 8) : std::optional<uint64_t>(0));
  const auto o_tord = add(o_foff, mul(add(V, 1), 8));
  const auto end13 = add(add(o_tord, mul(R, 4)), stored_grams ? mul(G, 4) : std::optional<uint64_t>(0));
  // The last entry of each offset table is the length of its text heap.
  auto last = [&](std::optional<uint64_t> table, uint64_t count) -> std::optional<uint64_t> {
    const auto at = add(table, mul(count, 8));
    if (!at || *at > len || len - *at < 8) return std::nullopt;
    Reader e{file.data(), len, *at};
    return e.take(8);
  };
  const auto gram_heap = stored_grams ? last(o_goff, G) : std::optional<uint64_t>(0);
  // The final 16 bytes are the checksum trailer.
  return add(add(add(add(end13, last(o_toff, R)), gram_heap), last(o_foff, V)), 16);
}

// Returns the 3- to 6-character pieces of the bracketed token, repeats included, but not the whole
// bracketed token, as L <= n is skipped. "cat" becomes "<cat>" with L 5 and gives "<ca", "cat",
// "at>", "<cat" and "cat>". Cutting at character starts keeps multi-byte characters whole.
std::vector<std::string> SubwordTokenizer::grams(std::string_view token) {
  // Byte offsets of the characters of "<" token ">".
  std::string bracketed;
  bracketed.reserve(token.size() + 2);
  bracketed.push_back('<');
  bracketed.append(token);
  bracketed.push_back('>');
  std::vector<size_t> starts;
  size_t pos = 0;
  while (pos < bracketed.size()) {
    starts.push_back(pos);
    util::decode_utf8(bracketed, pos);
  }
  const size_t L = starts.size();
  // The end offset closes the last gram, where i + n equals L.
  starts.push_back(bracketed.size());
  std::vector<std::string> out;
  for (size_t n = 3; n <= 6; ++n) {
    if (L <= n) continue;
    for (size_t i = 0; i + n <= L; ++i) out.push_back(bracketed.substr(starts[i], starts[i + n] - starts[i]));
  }
  return out;
}

// Subtracts the mean, then the projection on each direction in turn, each computed from the
// already reduced `v`. A projection is removed in full only if its direction has unit length.
void Abtt::apply(std::span<float> v) const {
  for (size_t i = 0; i < std::min(v.size(), mean.size()); ++i) v[i] -= mean[i];
  for (const auto& u : directions) {
    const size_t m = std::min(u.size(), v.size());
    double x = 0.0;
    for (size_t i = 0; i < m; ++i) x += double(u[i]) * double(v[i]);
    for (size_t i = 0; i < m; ++i) v[i] -= static_cast<float>(double(u[i]) * x);
  }
}

// Like the loop in Abtt::apply, but each projection is scaled by its weight: for a unit direction,
// 1 removes it whole and 0.5 removes half.
void SentenceComponents::remove(std::span<float> v) const {
  for (size_t k = 0; k < std::min(weights.size(), directions.size()); ++k) {
    const auto& u = directions[k];
    const size_t m = std::min(u.size(), v.size());
    double c = 0.0;
    for (size_t i = 0; i < m; ++i) c += double(u[i]) * double(v[i]);
    const double e = double(weights[k]) * c;
    for (size_t i = 0; i < m; ++i) v[i] -= static_cast<float>(double(u[i]) * e);
  }
}

// Binary search by byte order. `order` maps sorted positions to entries; without it the entries
// themselves must be sorted. The result is the entry, not the position: for texts "b", "a", "c"
// and order {1, 0, 2}, key "a" returns 1. Inconsistent offsets end the search with none, the same
// answer as a missing key.
std::optional<uint64_t> ModelView::search_sorted(const mem::MappedStore& store, TextHeap heap,
                                                 const mem::PodColumn<uint64_t>& offsets,
                                                 const mem::PodColumn<uint32_t>* order, uint64_t count,
                                                 std::string_view key) {
  if (heap.start > store.len() || heap.len > store.len() - heap.start) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(store.data() + heap.start);
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    uint64_t entry = mid;
    if (order) {
      if (mid >= order->size()) return std::nullopt;
      entry = (*order)[mid];
    }
    // The first test also keeps entry + 1 from wrapping to 0.
    if (entry >= offsets.size() || entry + 1 >= offsets.size()) return std::nullopt;
    const uint64_t a = offsets[entry], b = offsets[entry + 1];
    if (b < a || b > heap.len) return std::nullopt;
    const std::string_view s(text + a, static_cast<size_t>(b - a));
    const int c = s.compare(key);
    if (c == 0) return entry;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// `b` must already hold dim floats, since a known token's row is copied straight into it. An
// unknown token gets the sum of its gram vectors, or zeros when no gram has a row.
void ModelView::token_vector(std::string_view token, std::vector<float>& b) const {
  const uint64_t R = dim ? token_vectors.size() / dim : 0;
  if (auto r = search_sorted(*store, token_text, token_offsets, &token_order, token_count, token); r && *r < R) {
    std::memcpy(b.data(), token_vectors.data() + *r * dim, dim * sizeof(float));
    return;
  }
  std::fill(b.begin(), b.end(), 0.0f);
  const uint64_t G = dim ? gram_vectors.size() / dim : 0;
  for (const std::string& g : SubwordTokenizer::grams(token)) {
    std::optional<uint64_t> row;
    if (gram_mode == 0) {
      if (gram_offsets && gram_order) row = search_sorted(*store, gram_text, *gram_offsets, &*gram_order, gram_rows, g);
    } else if (gram_rows != 0) {
      // Without stored gram texts, the hash picks a row, so different grams may share one.
      row = embed::fnv1a64(g) % gram_rows;
    }
    if (!row || *row >= G) continue;
    const float* src = gram_vectors.data() + *row * dim;
    for (uint32_t i = 0; i < dim; ++i) b[i] += src[i];
  }
}

// Fills `out` with a unit vector, or with zeros when no token has a usable vector. If `out` is
// shorter than dim, the extra components are dropped before the final normalisation; if longer,
// the rest starts at zero.
void ModelView::embed_text(std::string_view text, std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0f);
  std::vector<float> b(dim);
  uint64_t T = 0;
  bool used = false;
  const size_t m = std::min<size_t>(out.size(), dim);
  embed::for_each_token(text, [&](std::string_view token) {
    // Counts tokens with no vector too, so they lower the average.
    ++T;
    token_vector(token, b);
    bool nonzero = false;
    for (float x : b) {
      if (x != 0.0f) {  // NaN counts as non-zero
        nonzero = true;
        break;
      }
    }
    if (!nonzero) return;
    abtt.apply(b);
    double s = -0.0;
    for (float x : b) s += double(x) * double(x);
    // A zero or non-finite length leaves `b` unscaled; a NaN then reaches `out` and is caught by
    // the last length test.
    if (s != 0.0 && std::isfinite(std::sqrt(s))) {
      const float inv = static_cast<float>(1.0 / std::sqrt(s));
      for (float& x : b) x *= inv;
    }
    double p = 0.0;
    if (auto k = search_sorted(*store, freq_text, freq_offsets, nullptr, freq_entries, token); k && *k < freq_probs.size()) {
      p = freq_probs[*k];
    }
    // Rare tokens weigh more: an unlisted one has p 0 and weight 2, p equal to half of weight_a
    // gives 1, and larger p tends towards 0.
    const float w = static_cast<float>(weight_a / (p + 0.5 * weight_a));
    for (size_t i = 0; i < m; ++i) out[i] += b[i] * w;
    used = true;
  });
  if (!used) return;
  const float inv_t = 1.0f / static_cast<float>(T);
  for (float& x : out) x *= inv_t;
  sentence.remove(out);
  double s = -0.0;
  for (float x : out) s += double(x) * double(x);
  if (s <= 0.0 || !std::isfinite(std::sqrt(s))) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : out) x *= inv;
}

Result<std::pair<LearnedStaticEmbedder, unsigned __int128>, AnnError> LearnedStaticEmbedder::open_mapped(
    const std::string& path) {
  auto mapped = mem::map_shared(path, mem::AccessPattern::Random);
  if (!mapped) return Err(err("mapping " + path + ": " + mapped.error().text()));
  mem::SharedStore store = std::move(mapped).value();
  const uint64_t len = store->len();
  const uint8_t* data = store->data();
  // 56 header bytes plus the 16-byte trailer; this also keeps len - 16 from wrapping below.
  if (len < 72) return Err(err("model file too short"));
  // A file grown past the length its header records is refused before its
  // checksum would read it whole.
  if (auto want = recorded_len(std::span<const uint8_t>(data, static_cast<size_t>(len))); want && *want < len)
    return Err(err(util::length_disagrees(path, len, "sections end at", *want)));
  // The hash covers all but the trailer and is checked before the header fields are used to build
  // the view.
  const util::Hash128 h = util::xxh3_128(data, static_cast<size_t>(len - 16));
  Reader trailer{data, len, len - 16};
  const uint64_t lo = *trailer.take(8), hi = *trailer.take(8);
  if (h.lo != lo || h.hi != hi) return Err(err("model checksum mismatch (torn or foreign ann.model.bin)"));
  if (std::memcmp(data, "PMD1", 4) != 0) return Err(err("bad model magic"));
  Reader r{data, len, 4};
  const uint64_t version = *r.take(4);
  if (version != 3) return Err(err("model version " + std::to_string(version) + " \u2260 supported 3"));
  std::optional<uint64_t> fields[9];
  // Six u32 and three u64 fields take 48 bytes, which after magic and version ends at 56, where
  // the first section starts.
  const size_t widths[9] = {4, 4, 4, 4, 4, 4, 8, 8, 8};
  for (size_t i = 0; i < 9; ++i) {
    const uint64_t at = r.pos;
    fields[i] = r.take(widths[i]);
    if (!fields[i]) return Err(err("model file truncated at offset " + std::to_string(at)));
  }
  ModelView v;
  v.dim = static_cast<uint32_t>(*fields[0]);
  v.token_count = static_cast<uint32_t>(*fields[1]);
  v.gram_mode = static_cast<uint32_t>(*fields[2]);
  const uint64_t C1 = *fields[3], C2 = *fields[4];
  v.gram_rows = *fields[6];
  v.freq_entries = *fields[7];
  const uint64_t a_bits = *fields[8];
  std::memcpy(&v.weight_a, &a_bits, 8);
  // The negated comparison also rejects a NaN weight_a.
  if (!(v.weight_a > 0.0) || !std::isfinite(v.weight_a) || v.dim == 0) {
    return Err(err("degenerate model header (dim " + std::to_string(v.dim) + ", a " + show_f64(v.weight_a) + ")"));
  }
  if (v.gram_mode > 1) return Err(err("unknown gram mode " + std::to_string(v.gram_mode)));
  const bool stored_grams = v.gram_mode == 0;
  const uint64_t R = v.token_count, G = v.gram_rows, V = v.freq_entries, D = v.dim;

  // Section extents.
  const std::optional<uint64_t> o_freq = 56;
  const auto l_freq = mul(V, 8);
  const auto o_tok = add(o_freq, l_freq);
  const auto l_tok = mul(mul(R, D), 4);
  const auto o_gram = add(o_tok, l_tok);
  const auto l_gram = mul(mul(G, D), 4);
  const auto o_mean = add(o_gram, l_gram);
  const auto l_mean = mul(D, 4);
  const auto o_adirs = add(o_mean, l_mean);
  const auto l_adirs = mul(mul(C1, D), 4);
  const auto o_scw = add(o_adirs, l_adirs);
  const auto l_scw = mul(C2, 4);
  const auto o_scd = add(o_scw, l_scw);
  const auto l_scd = mul(mul(C2, D), 4);
  const auto f32_count = add(add(add(add(add(mul(R, D), mul(G, D)), D), mul(C1, D)), C2), mul(C2, D));
  const auto o_pad = add(o_scd, l_scd);
  const std::optional<uint64_t> l_pad = f32_count ? std::optional<uint64_t>((*f32_count % 2) * 4) : std::nullopt;
  const auto o_toff = add(o_pad, l_pad);
  const auto l_toff = mul(add(R, 1), 8);
  const auto o_goff = add(o_toff, l_toff);
  const auto l_goff = stored_grams ? mul(add(G, 1), 8) : std::optional<uint64_t>(0);
  const auto o_foff = add(o_goff, l_goff);
  const auto l_foff = mul(add(V, 1), 8);
  const auto o_tord = add(o_foff, l_foff);
  const auto l_tord = mul(R, 4);
  const auto o_gord = add(o_tord, l_tord);
  const auto l_gord = stored_grams ? mul(G, 4) : std::optional<uint64_t>(0);
  const auto end13 = add(o_gord, l_gord);
  if (!end13 || !f32_count) return Err(err("model section size overflow"));
  if (*end13 > len - 16) return Err(err("model sections exceed the file"));
  if (*l_pad) {
    if (std::memcmp(data + *o_pad, "\0\0\0\0", 4) != 0) return Err(err("nonzero section padding"));
  }
  auto col_err = [](const IoError& e) { return err("model section: " + e.text()); };
// `ln` is a length in bytes, not elements. On failure the macro returns from open_mapped itself.
#define PELNAR_COLUMN(T, field, off, ln)                                           \
  {                                                                                \
    auto c = mem::PodColumn<T>::from_mapped_le(store, *(off), *(ln));             \
    if (!c) return Err(col_err(c.error()));                                        \
    field = std::move(c).value();                                                  \
  }
  PELNAR_COLUMN(double, v.freq_probs, o_freq, l_freq);
  PELNAR_COLUMN(float, v.token_vectors, o_tok, l_tok);
  PELNAR_COLUMN(float, v.gram_vectors, o_gram, l_gram);
  PELNAR_COLUMN(uint64_t, v.token_offsets, o_toff, l_toff);
  if (stored_grams) {
    mem::PodColumn<uint64_t> g;
    PELNAR_COLUMN(uint64_t, g, o_goff, l_goff);
    v.gram_offsets = std::move(g);
  }
  PELNAR_COLUMN(uint64_t, v.freq_offsets, o_foff, l_foff);
  PELNAR_COLUMN(uint32_t, v.token_order, o_tord, l_tord);
  if (stored_grams) {
    mem::PodColumn<uint32_t> g;
    PELNAR_COLUMN(uint32_t, g, o_gord, l_gord);
    v.gram_order = std::move(g);
  }
#undef PELNAR_COLUMN
  const mem::PodColumn<uint64_t>* tables[3] = {&v.token_offsets, v.gram_offsets ? &*v.gram_offsets : nullptr,
                                               &v.freq_offsets};
  // Each table has at least one entry, as its count is a row count plus 1. Starting at 0 and never
  // falling makes its last entry the length of its text heap and gives each entry a valid slice.
  for (const auto* t : tables) {
    if (!t) continue;
    if ((*t)[0] != 0) return Err(err("offset table must start at 0"));
    for (size_t i = 1; i < t->size(); ++i) {
      if ((*t)[i] < (*t)[i - 1]) return Err(err("term offsets not monotone"));
    }
  }
  const uint64_t tok_heap = v.token_offsets[v.token_offsets.size() - 1];
  const uint64_t gram_heap = v.gram_offsets ? (*v.gram_offsets)[v.gram_offsets->size() - 1] : 0;
  const uint64_t freq_heap = v.freq_offsets[v.freq_offsets.size() - 1];
  const auto tiled = add(add(add(end13, tok_heap), gram_heap), freq_heap);
  if (!tiled) return Err(err("model section size overflow"));
  // Equality, not just a bound: the three heaps must end exactly at the trailer, which also keeps
  // them inside the mapping.
  if (*tiled != len - 16) return Err(err("model sections do not tile the file"));
  v.token_text = {*end13, tok_heap};
  v.gram_text = {*end13 + tok_heap, gram_heap};
  v.freq_text = {*end13 + tok_heap + gram_heap, freq_heap};

  // Copies floats into an owned vector. The callers' ranges lie before end13, already checked
  // against the file length.
  auto f32_at = [&](uint64_t off, uint64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    if (count) std::memcpy(out.data(), data + off, static_cast<size_t>(count * 4));
    return out;
  };
  v.abtt.mean = f32_at(*o_mean, D);
  for (uint64_t c = 0; c < C1; ++c) v.abtt.directions.push_back(f32_at(*o_adirs + c * D * 4, D));
  v.sentence.weights = f32_at(*o_scw, C2);
  for (uint64_t c = 0; c < C2; ++c) v.sentence.directions.push_back(f32_at(*o_scd + c * D * 4, D));
  // Moved last because the column loads above still pass `store`; the view needs it to read the
  // text heaps.
  v.store = std::move(store);

  LearnedStaticEmbedder e;
  e.view_ = std::move(v);
  const unsigned __int128 checksum = (static_cast<unsigned __int128>(hi) << 64) | lo;
  return std::make_pair(std::move(e), checksum);
}

}  // namespace pelnar::ann
