/*
 * Ranks graph nodes by how well the words of their names match a query, with BM25. Three routes
 * share the formula, the rule that a node must match two terms (one for a one-term query) and the
 * tie-breaking: a postings file, a scan that tokenizes the graph's names, and a NameTerms table
 * that keeps the tokens as numbers. The channel function at the end picks the route. A parsed
 * postings file keeps offsets into its own bytes, and the range of a list is checked when it is
 * looked up. NameTerms is built in chunks but merged in id order, because scoring from it needs
 * ascending node lists.
 */
#include "index/postings.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "ann/embed.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/utf8.h"

namespace pelnar::index {
namespace {

// A 4-byte tag, a 32-bit version and five 64-bit fields (stamp, size of the length table, document
// count, average length, term count): 4 + 4 + 5 * 8 = 48.
constexpr size_t kHeader = 48;
constexpr uint64_t kChunk = 4096;

// Key of the IEEE total order of a 32-bit float, as a signed integer.
int32_t total_key(float f) {
  // For a negative float the shift gives all ones, and the mask 0x7fffffff flips every bit but the
  // sign, so a larger magnitude sorts lower. -0.0 becomes -1, just below +0.0 at 0. NaN gets a
  // fixed place too, which a plain float comparison would not give a sort.
  int32_t k = std::bit_cast<int32_t>(f);
  return k ^ static_cast<int32_t>(static_cast<uint32_t>(k >> 31) >> 1);
}

float idf_of(uint64_t n, uint64_t df) {
  double nd = static_cast<double>(n), dd = static_cast<double>(df);
  // The added 1.0 keeps the logarithm above zero even for a term that most names hold. With n = 10
  // and df = 1 it is ln(9.5 / 1.5 + 1), about 1.99; with df = 10 it is ln(0.5 / 10.5 + 1), about
  // 0.05.
  return static_cast<float>(std::log((nd - dd + 0.5) / (dd + 0.5) + 1.0));
}

float term_score(float tf, float dl, float avgdl, float idf) {
  float num = tf * 2.2f;
  // BM25 with k1 = 1.2 and b = 0.75, so 2.2 above is k1 + 1. A name of average length with tf = 1
  // scores exactly its idf (2.2 / 2.2); one twice as long scores about 0.71 of it (2.2 / 3.1).
  // avgdl must be above zero.
  float den = ((dl * 0.75f) / avgdl + 0.25f) * 1.2f + tf;
  return num / den * idf;
}

}  // namespace

std::optional<Postings> Postings::parse(std::vector<uint8_t> bytes, uint64_t stamp,
                                        uint64_t node_count) {
  const uint8_t* p = bytes.data();
  const uint64_t size = bytes.size();
  // The size test comes first because the header loads below read up to byte 48 without further
  // checks.
  if (size < kHeader || std::memcmp(p, "PPST", 4) != 0) return std::nullopt;
  if (util::load_le<uint32_t>(p + 4) != 2) return std::nullopt;
  if (util::load_le<uint64_t>(p + 8) != stamp) return std::nullopt;
  uint64_t doclen = util::load_le<uint64_t>(p + 16);
  uint64_t n_docs = util::load_le<uint64_t>(p + 24);
  double avg = std::bit_cast<double>(util::load_le<uint64_t>(p + 32));
  uint64_t n_terms = util::load_le<uint64_t>(p + 40);
  // The smallest entry takes 18 bytes: a 2-byte length, no text and two 64-bit numbers. This
  // bounds the count before it sizes the reserve below, so a damaged header cannot ask for a huge
  // table.
  if (n_terms > size / 18) return std::nullopt;
  auto table_end = util::checked_add(kHeader, doclen);
  if (!table_end || *table_end > size) return std::nullopt;

  Postings out;
  out.stamp_ = stamp;
  out.doc_count_ = n_docs;
  out.avgdl_ = static_cast<float>(avg);
  out.doclen_offset_ = kHeader;
  // Lengths past the graph's node count are cut off here, and ranking skips any posting whose id
  // falls outside this size.
  out.doclen_size_ = static_cast<size_t>(std::min(doclen, node_count));
  out.terms_.reserve(static_cast<size_t>(n_terms));
  uint64_t at = *table_end;
  for (uint64_t t = 0; t < n_terms; ++t) {
    // `at` stays at or below `size`, so the subtraction cannot wrap. Writing the test as at + 2 >
    // size would lose that guarantee near the top of the range.
    if (size - at < 2) return std::nullopt;
    uint64_t len = util::load_le<uint16_t>(p + at);
    at += 2;
    if (size - at < len + 16) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(p + at), len);
    if (!utf8::valid(text)) return std::nullopt;
    // Both numbers count postings, not bytes, and are stored unchecked; list() tests them against
    // the region. A term that appears twice keeps its last entry.
    uint64_t first = util::load_le<uint64_t>(p + at + len);
    uint64_t count = util::load_le<uint64_t>(p + at + len + 8);
    out.terms_.insert_or_assign(std::string(text), std::pair{first, count});
    at += len + 16;
  }
  out.region_offset_ = static_cast<size_t>(at);
  out.region_size_ = static_cast<size_t>(size - at);
  // The move comes last, since `p` points into `bytes` and is read up to the end of the loop. The
  // result holds offsets rather than pointers into the buffer.
  out.bytes_ = std::move(bytes);
  return out;
}

// Works out the file's full length from a prefix of it, asking for more bytes whenever the walk
// runs out. The walk state lives in the closure, so a call with a longer prefix resumes at the
// entry it stopped at; each returned function therefore serves one file.
util::MeasureLength Postings::length() {
  struct Walk {
    uint64_t terms = 0, seen = 0, pos = 0, postings = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    // Position 0 means the header is still unread; once it is read, the position is at least 48.
    if (w.pos == 0) {
      if (b.size() < kHeader) return util::RecordedLength::more(kHeader);
      if (std::memcmp(b.data(), "PPST", 4) != 0 || util::load_le<uint32_t>(b.data() + 4) != 2)
        return util::RecordedLength::unreadable();
      w.terms = util::load_le<uint64_t>(b.data() + 40);
      auto table = util::checked_add(kHeader, util::load_le<uint64_t>(b.data() + 16));
      if (!table) return util::RecordedLength::unreadable();
      w.pos = *table;
    }
    while (w.seen < w.terms) {
      // Asks for 18 bytes, the smallest entry. If the text turns out longer, the test below asks
      // again with the exact end.
      if (w.pos > b.size() || b.size() - w.pos < 2) return util::RecordedLength::more(w.pos + 18);
      const uint64_t next = w.pos + 2 + util::load_le<uint16_t>(b.data() + w.pos) + 16;
      if (next > b.size()) return util::RecordedLength::more(next);
      // The posting count is the last 8 bytes of an entry, hence next - 8.
      auto sum = util::checked_add(w.postings, util::load_le<uint64_t>(b.data() + next - 8));
      if (!sum) return util::RecordedLength::unreadable();
      w.postings = *sum;
      w.pos = next;
      ++w.seen;
    }
    // Each posting takes 5 bytes: a 32-bit node id and a one-byte term frequency. If the term
    // table ends at 100 and the counts are 3 and 4, the file ends at 100 + 7 * 5 = 135.
    auto region = util::checked_mul(w.postings, 5);
    auto end = region ? util::checked_add(w.pos, *region) : std::nullopt;
    if (!end) return util::RecordedLength::unreadable();
    return util::RecordedLength::known(*end);
  };
}

// A failed read, a bad format and a stamp that differs all give none, so the caller cannot tell
// them apart.
std::optional<Postings> Postings::read_file(const std::string& path, uint64_t stamp,
                                            uint64_t node_count) {
  auto bytes = util::read_recorded(path, util::kIndexFileMaxBytes, length());
  if (!bytes) return std::nullopt;
  return parse(std::move(bytes).value(), stamp, node_count);
}

std::optional<std::span<const uint8_t>> Postings::list(std::string_view term) const {
  if (terms_.empty()) return std::nullopt;
  auto it = terms_.find(std::string(term));
  if (it == terms_.end()) return std::nullopt;
  // Turns posting numbers into byte offsets: first 4 and count 3 give bytes 20 to 35 of the
  // region. The checked arithmetic matters because both numbers come straight from the file, and a
  // wrapped product could pass the range test.
  auto start = util::checked_mul(it->second.first, 5);
  auto len = util::checked_mul(it->second.second, 5);
  if (!start || !len) return std::nullopt;
  auto end = util::checked_add(*start, *len);
  if (!end || *end > region_size_) return std::nullopt;
  return std::span<const uint8_t>(bytes_.data() + region_offset_ + *start, *len);
}

// Gives the ids that are in the lists of all the terms, in the order of the shortest list. One
// unknown term, or no terms at all, gives an empty result.
std::vector<uint64_t> Postings::candidates(const std::vector<std::string>& terms) const {
  std::vector<std::span<const uint8_t>> lists;
  for (const std::string& t : terms) {
    auto l = list(t);
    if (!l) return {};
    lists.push_back(*l);
  }
  if (lists.empty()) return {};
  // Starting from the shortest list keeps the work small, because the later lists can only remove
  // ids from it.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<uint64_t> out;
  for (size_t i = 0; i + 5 <= lists[0].size(); i += 5)
    out.push_back(util::load_le<uint32_t>(lists[0].data() + i));
  for (size_t li = 1; li < lists.size() && !out.empty(); ++li) {
    const auto& l = lists[li];
    const size_t n = l.size() / 5;
    // Finds the first posting whose id is not below `id`, so the lists must be in ascending id
    // order; in an unsorted one an id that is present could be missed. For ids 2, 5, 9 and a
    // wanted 5, lo ends at 1 and the id stays.
    std::erase_if(out, [&](uint64_t id) {
      size_t lo = 0, hi = n;
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t v = util::load_le<uint32_t>(l.data() + mid * 5);
        if (v < id) lo = mid + 1;
        else hi = mid;
      }
      return !(lo < n && util::load_le<uint32_t>(l.data() + lo * 5) == id);
    });
  }
  return out;
}

std::vector<uint64_t> Postings::bm25_ranked(const std::vector<std::string>& query,
                                            uint64_t depth, const NodePredicate* filter) const {
  // Repeated query words are dropped first; otherwise one word typed twice would count as two
  // matches and satisfy `m` alone.
  std::vector<std::string> terms = postings::distinct_terms(query);
  if (terms.empty() || depth == 0) return {};
  const size_t m = std::min<size_t>(2, terms.size());
  struct Acc {
    float score = 0;
    uint8_t matched = 0;
  };
  std::unordered_map<uint32_t, Acc> acc;
  const uint8_t* doclen = bytes_.data() + doclen_offset_;
  for (const std::string& t : terms) {
    auto l = list(t);
    // An unknown term adds nothing but still counted towards `m`: a query of two words of which
    // one is unknown finds no node.
    if (!l) continue;
    const uint64_t df = l->size() / 5;
    const float idf = idf_of(doc_count_, df);
    for (size_t i = 0; i + 5 <= l->size(); i += 5) {
      uint32_t u = util::load_le<uint32_t>(l->data() + i);
      uint8_t tf = (*l)[i + 4];
      // The bounds test must precede the table read, as the id comes from the file. A length of 0
      // marks a node that is no document.
      if (u >= doclen_size_ || doclen[u] == 0) continue;
      // The filter drops nodes from the result only; `df` was taken from the whole list, so a
      // filter does not change the scores of the nodes that pass.
      if (filter && !(*filter)(u)) continue;
      Acc& a = acc[u];
      a.score += term_score(static_cast<float>(tf), static_cast<float>(doclen[u]), avgdl_, idf);
      // Stops at 255 so that the byte cannot wrap to 0 and drop a node that matched many terms.
      if (a.matched < 255) ++a.matched;
    }
  }
  std::vector<std::pair<float, uint64_t>> scored;
  for (const auto& [id, a] : acc)
    if (a.matched >= m) scored.emplace_back(a.score, id);
  return postings::top_ids(std::move(scored), depth);
}

namespace postings {

std::vector<std::string> distinct_terms(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Equal scores are ordered by lower id. That makes the result independent of the order of
// `scored`, which comes from a hash map or from per-thread lists and can differ between runs. A
// depth beyond the input returns all of it.
std::vector<uint64_t> top_ids(std::vector<std::pair<float, uint64_t>> scored, uint64_t depth) {
  auto better = [](const std::pair<float, uint64_t>& a, const std::pair<float, uint64_t>& b) {
    int32_t ka = total_key(a.first), kb = total_key(b.first);
    return ka != kb ? ka > kb : a.second < b.second;
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(depth, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                    better);
  std::vector<uint64_t> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

namespace {

// The best `depth` ids below `n` by their BM25 score over the query terms,
// scanned in chunks on the pool. `tokens_of(id)` answers the name's tokens
// (empty: no document), `tf_of(tokens, t)` how often query term t occurs in
// them; an id is kept when it matches at least `m` terms and passes `filter`.
// Scores node `id` into `out` when it passes `filter`, has tokens and
// matches at least `m` query terms.
template <typename TokensOf, typename TermFreq>
void score_node(uint64_t id, const NodePredicate* filter, const std::vector<float>& idf, float avgdl, size_t m,
                const TokensOf& tokens_of, const TermFreq& tf_of, std::vector<std::pair<float, uint64_t>>& out) {
  if (filter && !(*filter)(id)) return;
  const auto toks = tokens_of(id);
  if (toks.empty()) return;
  // Lengths are capped at 255 here just as in the totals behind `avgdl`, so the ratio of the two
  // stays consistent.
  const float dl = static_cast<float>(std::min<size_t>(toks.size(), 255));
  float score = 0;
  size_t matched = 0;
  for (size_t t = 0; t < idf.size(); ++t) {
    const size_t tf = tf_of(toks, t);
    if (tf == 0) continue;
    ++matched;
    score += term_score(static_cast<float>(std::min<size_t>(tf, 255)), dl, avgdl, idf[t]);
  }
  if (matched >= m) out.emplace_back(score, static_cast<uint32_t>(id));
}

template <typename TokensOf, typename TermFreq>
std::vector<uint64_t> top_scored(uint64_t n, uint64_t chunks, const NodePredicate* filter, uint64_t depth,
                                 const std::vector<float>& idf, float avgdl, size_t m, const TokensOf& tokens_of,
                                 const TermFreq& tf_of) {
  // Each thread collects into its own list, so no lock is needed. Their order depends on
  // scheduling, which the sort in top_ids makes irrelevant.
  tbb::enumerable_thread_specific<std::vector<std::pair<float, uint64_t>>> kept;
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    auto& local = kept.local();
    const uint64_t end = std::min(n, (ch + 1) * kChunk);
    for (uint64_t id = ch * kChunk; id < end; ++id) score_node(id, filter, idf, avgdl, m, tokens_of, tf_of, local);
  });
  std::vector<std::pair<float, uint64_t>> all;
  for (auto& l : kept) all.insert(all.end(), l.begin(), l.end());
  return top_ids(std::move(all), depth);
}

}  // namespace

// Goes over the graph twice: the first pass gathers the document count, total length and document
// frequencies, and the second scores. The scores need the finished totals, so the passes cannot be
// joined. Names are tokenized again in the second pass.
std::vector<uint64_t> bm25_exhaustive(const kg::Kg& graph, const std::vector<std::string>& tokens,
                                      uint64_t depth, const NodePredicate* filter) {
  if (tokens.empty() || depth == 0) return {};
  const std::vector<std::string> terms = distinct_terms(tokens);
  const uint64_t n = graph.node_count();
  // Rounds up: 5000 nodes make 2 chunks, the second holding ids 4096 to 4999. An empty graph still
  // gets one chunk, whose loops do nothing.
  const uint64_t chunks = std::max<uint64_t>(1, (n + kChunk - 1) / kChunk);

  struct Stats {
    uint64_t docs = 0;
    uint64_t total = 0;
    std::vector<uint64_t> df;
  };
  // One slot per chunk, so the tasks write without sharing and the sums are made afterwards on one
  // thread.
  std::vector<Stats> per_chunk(static_cast<size_t>(chunks));
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    Stats& s = per_chunk[static_cast<size_t>(ch)];
    s.df.assign(terms.size(), 0);
    const uint64_t end = std::min(n, (ch + 1) * kChunk);
    for (uint64_t id = ch * kChunk; id < end; ++id) {
      auto name = graph.node(id);
      if (!name) continue;
      auto toks = ann::embed::tokenize(name->name);
      if (toks.empty()) continue;
      ++s.docs;
      s.total += std::min<uint64_t>(toks.size(), 255);
      // Asks only whether the term occurs, so a name that repeats a word adds 1 to its document
      // frequency.
      for (size_t t = 0; t < terms.size(); ++t)
        if (std::find(toks.begin(), toks.end(), terms[t]) != toks.end()) ++s.df[t];
    }
  });
  uint64_t docs = 0, total = 0;
  std::vector<uint64_t> df(terms.size(), 0);
  for (const Stats& s : per_chunk) {
    docs += s.docs;
    total += s.total;
    for (size_t t = 0; t < terms.size(); ++t) df[t] += s.df[t];
  }
  // Without documents the average length below would divide by zero.
  if (docs == 0) return {};
  const float avgdl = static_cast<float>(static_cast<double>(total) / static_cast<double>(docs));
  std::vector<float> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) idf[t] = idf_of(docs, df[t]);
  const size_t m = std::min<size_t>(2, terms.size());

  auto tokens_of = [&](uint64_t id) {
    auto node = graph.node(id);
    return node ? ann::embed::tokenize(node->name) : std::vector<std::string>{};
  };
  return top_scored(n, chunks, filter, depth, idf, avgdl, m, tokens_of,
                    [&](const std::vector<std::string>& toks, size_t t) {
                      return static_cast<size_t>(std::count(toks.begin(), toks.end(), terms[t]));
                    });
}

// Works in three steps: chunks tokenize their names in parallel with local word numbers, one
// thread merges the vocabularies and lays out the final arrays, and the chunks then fill their own
// parts of those arrays in parallel. Term numbers follow first use in id order, so neither they
// nor the arrays depend on scheduling or chunk size.
NameTerms NameTerms::of(const kg::Kg& graph, uint64_t chunk) {
  const uint64_t n = graph.node_count();
  // Large by default: each chunk keeps its own vocabulary (the merge below
  // visits every chunk's words once) and tokenizes each distinct name once.
  const uint64_t name_chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t chunks = std::max<uint64_t>(1, (n + name_chunk - 1) / name_chunk);
  // Each chunk's names as numbers of the chunk's own vocabulary (numbered
  // by first use), the token count of each node, and per word how many of
  // the chunk's names hold it.
  struct Part {
    std::vector<std::string> words;
    std::vector<uint32_t> terms;
    std::vector<uint32_t> per_node;
    std::vector<uint64_t> holders;  // then: the word's first slot in term_nodes
    std::vector<uint32_t> global;   // the word's number in the whole vocabulary
    uint64_t docs = 0, total = 0;
  };
  std::vector<Part> parts(static_cast<size_t>(chunks));
  NameTerms out;
  out.present.assign(static_cast<size_t>(n), 0);
  out.name_bytes.assign(static_cast<size_t>(n), 0);
  out.name_hash.assign(static_cast<size_t>(n), 0);
  // Whether position i is the first occurrence of its token within the name. For tokens 7, 3, 7 it
  // holds at 0 and 1 but not at 2, so a name enters a term's node list once.
  auto distinct_at = [](std::span<const uint32_t> toks, size_t i) {
    return std::find(toks.begin(), toks.begin() + static_cast<ptrdiff_t>(i), toks[i]) ==
           toks.begin() + static_cast<ptrdiff_t>(i);
  };
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    Part& part = parts[static_cast<size_t>(ch)];
    const uint64_t begin = std::min(n, ch * name_chunk), end = std::min(n, (ch + 1) * name_chunk);
    part.per_node.assign(static_cast<size_t>(end - begin), 0);
    std::unordered_map<std::string, uint32_t> local;
    // Names repeat: each distinct name of the chunk is tokenized once, and
    // later nodes copy its numbers (found by the name's hash, which each
    // node keeps anyway).
    struct Seen {
      uint64_t hash = 0;
      std::string_view name;  // into the graph's heap
      uint32_t mark = 0, count = 0;
      bool used = false;
    };
    // An open-addressing table with linear probing. Its size must stay a power of two, because
    // `size - 1` serves as the index mask.
    std::vector<Seen> seen(4096);
    size_t used = 0;
    auto slot_of = [&](uint64_t hash, std::string_view name) -> Seen& {
      // Grows at three quarters full, first at 3072 of 4096, which leaves free slots for the probe
      // below to end on. Growth may move all slots, so a returned reference holds only until the
      // next call.
      if (used * 4 >= seen.size() * 3) {
        std::vector<Seen> old(seen.size() * 2);
        old.swap(seen);
        for (const Seen& e : old) {
          if (!e.used) continue;
          size_t i = e.hash & (seen.size() - 1);
          while (seen[i].used) i = (i + 1) & (seen.size() - 1);
          seen[i] = e;
        }
      }
      for (size_t i = hash & (seen.size() - 1);; i = (i + 1) & (seen.size() - 1)) {
        Seen& e = seen[i];
        if (!e.used || (e.hash == hash && e.name == name)) return e;
      }
    };
    for (uint64_t id = begin; id < end; ++id) {
      auto node = graph.node(id);
      if (!node) continue;
      out.present[static_cast<size_t>(id)] = 1;
      out.name_bytes[static_cast<size_t>(id)] = node->name.size();
      const uint64_t hash = util::xxh3_64(node->name);
      out.name_hash[static_cast<size_t>(id)] = hash;
      const size_t mark = part.terms.size();
      Seen& slot = slot_of(hash, node->name);
      if (slot.used) {
        // Reads by index rather than through a pointer, since the pushes may reallocate the same
        // vector.
        for (uint32_t j = 0; j < slot.count; ++j) part.terms.push_back(part.terms[slot.mark + j]);
      } else {
        ann::embed::for_each_token(node->name, [&](std::string_view t) {
          auto it = local.find(std::string(t));
          if (it == local.end()) {
            // The new number is the map's size before the insertion, and `holders` grows in step,
            // so holders[number] exists for each local word.
            it = local.emplace(std::string(t), static_cast<uint32_t>(local.size())).first;
            part.holders.push_back(0);
          }
          part.terms.push_back(it->second);
        });
        slot = {hash, node->name, static_cast<uint32_t>(mark), static_cast<uint32_t>(part.terms.size() - mark), true};
        // Only new names are counted. One without tokens takes a slot too, with a count of 0.
        ++used;
      }
      if (part.terms.size() > mark) {
        ++part.docs;
        part.total += std::min<uint64_t>(part.terms.size() - mark, 255);
      }
      const std::span<const uint32_t> mine(part.terms.data() + mark, part.terms.size() - mark);
      for (size_t i = 0; i < mine.size(); ++i)
        if (distinct_at(mine, i)) ++part.holders[mine[i]];
      part.per_node[static_cast<size_t>(id - begin)] = static_cast<uint32_t>(mine.size());
    }
    // The map iterates in no useful order, so each word is put back at its own number to restore
    // first-use order.
    part.words.resize(local.size());
    for (auto& [word, number] : local) part.words[number] = std::move(const_cast<std::string&>(word));
  });

  // The whole vocabulary, numbered by first use over the names in id
  // order: the chunks in order, each chunk's words in its own first-use
  // order. Then each term's node count.
  std::vector<uint64_t> first_term(static_cast<size_t>(chunks) + 1, 0);
  for (size_t ch = 0; ch < parts.size(); ++ch) {
    Part& part = parts[ch];
    part.global.resize(part.words.size());
    for (size_t w = 0; w < part.words.size(); ++w) {
      // A word known from an earlier chunk keeps its number. If chunk 0 has a, b and chunk 1 has
      // b, c, then chunk 1's `global` is 1, 2. This loop must take the chunks in order for the
      // numbering to hold.
      auto [it, fresh] =
          out.vocabulary.try_emplace(std::move(part.words[w]), static_cast<uint32_t>(out.vocabulary.size()));
      part.global[w] = it->second;
    }
    std::vector<std::string>().swap(part.words);
    out.docs += part.docs;
    out.total += part.total;
    first_term[ch + 1] = first_term[ch] + part.terms.size();
  }
  const size_t vocab = out.vocabulary.size();
  // Counts go one place ahead of their term, so the running sum turns them into start offsets:
  // counts 2, 1, 3 become 0, 2, 3, 6.
  out.term_offsets.assign(vocab + 1, 0);
  for (const Part& part : parts)
    for (size_t w = 0; w < part.global.size(); ++w) out.term_offsets[part.global[w] + 1] += part.holders[w];
  for (size_t t = 0; t < vocab; ++t) out.term_offsets[t + 1] += out.term_offsets[t];
  // Each chunk's first slot per word: the chunks' nodes follow in id order.
  {
    std::vector<uint64_t> cursor(out.term_offsets.begin(), out.term_offsets.end() - 1);
    for (Part& part : parts)
      for (size_t w = 0; w < part.global.size(); ++w) {
        // `holders` changes meaning here from a count to a write position. If a term starts at 10
        // and chunks 0 and 1 hold it in 3 and 2 names, they write from 10 and from 13.
        const uint64_t c = part.holders[w];
        part.holders[w] = cursor[part.global[w]];
        cursor[part.global[w]] += c;
      }
  }
  out.offsets.assign(static_cast<size_t>(n) + 1, 0);
  out.terms.resize(static_cast<size_t>(first_term[static_cast<size_t>(chunks)]));
  out.term_nodes.resize(static_cast<size_t>(out.term_offsets[vocab]));
  // The slot ranges of the chunks do not overlap, so they write at the same time without locks. As
  // each goes through its ids upwards, every term's node list comes out ascending.
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t ch) {
    Part& part = parts[static_cast<size_t>(ch)];
    const uint64_t begin = std::min(n, ch * name_chunk);
    uint64_t e = 0;
    for (size_t i = 0; i < part.per_node.size(); ++i) {
      const uint64_t id = begin + i;
      const std::span<const uint32_t> mine(part.terms.data() + e, part.per_node[i]);
      for (size_t j = 0; j < mine.size(); ++j) {
        out.terms[static_cast<size_t>(first_term[static_cast<size_t>(ch)] + e + j)] = part.global[mine[j]];
        if (distinct_at(mine, j)) out.term_nodes[static_cast<size_t>(part.holders[mine[j]]++)] = static_cast<uint32_t>(id);
      }
      e += mine.size();
      out.offsets[static_cast<size_t>(id) + 1] = first_term[static_cast<size_t>(ch)] + e;
    }
    // Frees the chunk's arrays as soon as they are copied, to hold down peak memory.
    part = Part();
  });
  return out;
}

uint64_t NameTerms::bytes() const {
  uint64_t b = offsets.capacity() * sizeof(uint64_t) + terms.capacity() * sizeof(uint32_t) + present.capacity() +
               name_bytes.capacity() * sizeof(uint64_t) + name_hash.capacity() * sizeof(uint64_t) +
               term_offsets.capacity() * sizeof(uint64_t) + term_nodes.capacity() * sizeof(uint32_t);
  // A node of the vocabulary: the string, its number, links and bucket.
  for (const auto& [text, number] : vocabulary) b += sizeof(std::string) + text.capacity() + 32;
  return b;
}

// One token outside the vocabulary makes the whole answer none, while an empty input gives an
// empty list. Order and repeats are kept.
std::optional<std::vector<uint32_t>> NameTerms::numbers_of(const std::vector<std::string>& tokens) const {
  std::vector<uint32_t> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) {
    auto it = vocabulary.find(t);
    if (it == vocabulary.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

std::vector<uint64_t> bm25_exhaustive(const NameTerms& names, const std::vector<std::string>& tokens,
                                      uint64_t depth, const NodePredicate* filter) {
  if (tokens.empty() || depth == 0 || names.docs == 0) return {};
  const std::vector<std::string> terms = distinct_terms(tokens);
  // A query term outside the vocabulary is in no name: no document
  // frequency, no term frequency.
  constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> numbers(terms.size(), kAbsent);
  for (size_t t = 0; t < terms.size(); ++t)
    if (auto it = names.vocabulary.find(terms[t]); it != names.vocabulary.end()) numbers[t] = it->second;
  const uint64_t n = names.offsets.size() - 1;
  auto tokens_of = [&](uint64_t id) { return names.of_node(id); };

  // A term's document frequency is the length of its node list.
  std::vector<std::span<const uint32_t>> lists;
  std::vector<uint64_t> df(terms.size(), 0);
  // Absent terms get no list, so an index into `lists` is not a term number. They still count in
  // `m` below, as in the scan of the graph.
  for (size_t t = 0; t < terms.size(); ++t) {
    if (numbers[t] == kAbsent) continue;
    lists.push_back(names.nodes_with(numbers[t]));
    df[t] = lists.back().size();
  }
  const float avgdl = static_cast<float>(static_cast<double>(names.total) / static_cast<double>(names.docs));
  std::vector<float> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) idf[t] = idf_of(names.docs, df[t]);
  const size_t m = std::min<size_t>(2, terms.size());
  auto tf_of = [&](std::span<const uint32_t> toks, size_t t) {
    if (numbers[t] == kAbsent) return size_t{0};
    return static_cast<size_t>(std::count(toks.begin(), toks.end(), numbers[t]));
  };

  // Only names in at least `m` of the lists can score: each range of ids
  // merges the lists' parts in it and scores those.
  constexpr uint64_t kRange = 1 << 16;
  const uint64_t ranges = std::max<uint64_t>(1, (n + kRange - 1) / kRange);
  tbb::enumerable_thread_specific<std::vector<std::pair<float, uint64_t>>> kept;
  tbb::parallel_for(uint64_t{0}, ranges, [&](uint64_t r) {
    auto& local = kept.local();
    // The lists are sorted, so each range finds its start by binary search. `stop` is the end of
    // the whole list; the test against `end` is what keeps a task within its range.
    const uint32_t begin = static_cast<uint32_t>(r * kRange);
    const uint64_t end = std::min(n, (r + 1) * kRange);
    std::vector<const uint32_t*> at, stop;
    for (const auto& list : lists) {
      at.push_back(std::lower_bound(list.data(), list.data() + list.size(), begin));
      stop.push_back(list.data() + list.size());
    }
    while (true) {
      // Takes the smallest id at any cursor and advances all cursors standing on it, so each round
      // makes progress. For lists 3, 9 and 3, 5 with m = 2, id 3 is held twice and scored, while 5
      // and 9 are passed over.
      uint64_t id = end;
      for (size_t i = 0; i < at.size(); ++i)
        if (at[i] != stop[i] && *at[i] < id) id = *at[i];
      if (id >= end) break;
      size_t holding = 0;
      for (size_t i = 0; i < at.size(); ++i)
        if (at[i] != stop[i] && *at[i] == id) {
          ++holding;
          ++at[i];
        }
      if (holding >= m) score_node(id, filter, idf, avgdl, m, tokens_of, tf_of, local);
    }
  });
  std::vector<std::pair<float, uint64_t>> all;
  for (auto& l : kept) all.insert(all.end(), l.begin(), l.end());
  return top_ids(std::move(all), depth);
}

std::vector<uint64_t> bm25_channel(const kg::Kg& graph, const Postings* postings,
                                   const std::vector<std::string>& tokens, uint64_t depth,
                                   const NodePredicate* filter, bool enabled, const NameTerms* names) {
  if (!enabled) return {};
  // The negated test also catches a NaN average, which `avgdl <= 0` would let through. The
  // fallback prefers the prepared table when there is one, as the graph scan tokenizes the names
  // anew for each query.
  if (!postings || depth == 0 || tokens.empty() || !(postings->avgdl() > 0))
    return names ? bm25_exhaustive(*names, tokens, depth, filter) : bm25_exhaustive(graph, tokens, depth, filter);
  return postings->bm25_ranked(tokens, depth, filter);
}

}  // namespace postings
}  // namespace pelnar::index
