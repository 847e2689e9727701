/*
 * Reorders a fused hit list by how well each node's passage matches the query, with vectors from
 * the code encoder. rerank_scored does the work: it copies cached vectors under the lock, encodes
 * what is missing in one batch without the lock, stores the new rows under the lock again, and
 * sorts. Position 0 is never moved. The other functions build the passage text or hand out the
 * order alone.
 */
#include "search/rerank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pelnar::search {

namespace {

// The IEEE total order of a double as a signed key.
int64_t total_order_key(double d) {
  int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Negative values get every bit but the sign flipped, so negative infinity sorts below all
  // finite numbers, and nodes without a vector land behind those with a finite score.
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

double dot(std::span<const float> a, std::span<const float> b) {
  // Vectors of different length are compared over the shorter one, and an empty one gives 0.
  const size_t m = std::min(a.size(), b.size());
  double s = 0.0;
  for (size_t i = 0; i < m; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

}  // namespace

std::string passage_text(const kg::KgNode& node) {
  std::string_view path = node.path;
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string out;
  // The 2 is for the two spaces, which are written even when the signature is empty. Name "run",
  // signature "int run()" and path "src/a.cpp" give "run int run() a.cpp".
  out.reserve(node.name.size() + node.signature.size() + base.size() + 2);
  out.append(node.name);
  out.push_back(' ');
  out.append(node.signature);
  out.push_back(' ');
  out.append(base);
  return out;
}

std::vector<size_t> rerank_positions(const RerankModel& model, std::string_view query,
                                     std::span<const kg::NodeId> ids,
                                     std::optional<std::span<const float>> query_vector) {
  return rerank_scored(model, query, ids, query_vector, false).order;
}

RerankScored rerank_scored(const RerankModel& model, std::string_view query, std::span<const kg::NodeId> ids,
                           std::optional<std::span<const float>> query_vector, bool score_first) try {
  const size_t n = ids.size();
  // The empty score list tells the caller that this is the fallback and not a real rerank.
  auto identity = [n] { return RerankScored{search::identity(n), {}}; };
  if (n < 2) return identity();
  // Holds copies, not references: once the lock is released another query may evict the cached
  // entry.
  std::unordered_map<uint64_t, std::vector<float>> known;
  std::optional<std::vector<float>> first;
  {
    std::lock_guard lock(model.cache_mutex);
    // Starts at 1 because the first hit keeps its place and needs no vector for the order.
    for (size_t p = 1; p < n; ++p) {
      auto it = model.vectors.find(ids[p]);
      if (it != model.vectors.end()) known.emplace(ids[p], it->second);
    }
    if (score_first)
      if (auto it = model.vectors.find(ids[0]); it != model.vectors.end()) first = it->second;
  }

  // Passages of the candidates not cached, in fused order, each node once.
  std::vector<kg::NodeId> fresh;
  std::vector<std::string> texts;
  // A query to be encoded goes first in the batch, so its row is row 0 and the passages follow.
  if (!query_vector) {
    std::string q(encoder::CodeEncoder::kQueryPrefix);
    q.append(query);
    texts.push_back(std::move(q));
  }
  for (size_t p = 1; p < n; ++p) {
    const kg::NodeId id = ids[p];
    if (known.contains(id) || std::find(fresh.begin(), fresh.end(), id) != fresh.end()) continue;
    auto node = model.graph.node(id);
    // A node the graph lacks gets no vector and later scores negative infinity.
    if (!node) continue;
    fresh.push_back(id);
    texts.push_back(passage_text(*node));
  }

  std::vector<float> encoded_query;
  // With a given query vector and every passage cached, the encoder isn't touched at all.
  if (!texts.empty()) {
    auto weights = model.encoder.model_weights();
    if (!weights.ok()) return identity();
    std::vector<std::vector<uint32_t>> batch;
    batch.reserve(texts.size());
    for (const std::string& t : texts) batch.push_back(model.encoder.encode_cut(t));
    auto rows = encoder::forward::forward_batch_with(*weights, batch);
    // The row count is checked because the rows are handed out by a running index below.
    if (!rows.ok() || rows->size() != texts.size()) return identity();
    // Rows are normalized before they are cached, so the dot products below act as cosines.
    for (auto& row : *rows) encoder::normalize_row(row);
    size_t r = 0;
    if (!query_vector) encoded_query = std::move((*rows)[r++]);
    // The lock is taken again only now, so a slow forward pass doesn't hold up other queries.
    std::lock_guard lock(model.cache_mutex);
    for (kg::NodeId id : fresh) {
      std::vector<float>& row = (*rows)[r++];
      auto it = model.vectors.find(id);
      if (it != model.vectors.end()) {
        // Another query inserted it meanwhile: the cached entry stays.
        known.emplace(id, std::move(row));
        continue;
      }
      // Eviction follows insertion, not last use. `vectors` and `order` must change together, or
      // the front of the queue would name an entry that is gone.
      if (model.vectors.size() >= kPassageCacheCapacity && !model.order.empty()) {
        model.vectors.erase(model.order.front());
        model.order.pop_front();
      }
      // The cache gets a copy, since the row itself moves into `known` two lines down.
      model.vectors.emplace(id, row);
      model.order.push_back(id);
      known.emplace(id, std::move(row));
    }
  }
  std::span<const float> qv = query_vector ? *query_vector : std::span<const float>(encoded_query);

  struct Scored {
    int64_t key;
    size_t pos;
  };
  std::vector<Scored> scored;
  scored.reserve(n - 1);
  for (size_t p = 1; p < n; ++p) {
    auto it = known.find(ids[p]);
    const double s = it == known.end() ? -std::numeric_limits<double>::infinity() : dot(it->second, qv);
    scored.push_back({total_order_key(s), p});
  }
  // Stability keeps the fused order among equal keys. Cosines 0.2, 0.9, 0.9 at positions 1, 2, 3
  // give the order 0, 2, 3, 1.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.key > b.key; });
  RerankScored out;
  out.order.reserve(n);
  out.order.push_back(0);
  for (const Scored& s : scored) out.order.push_back(s.pos);
  // Indexed by input position, so order[i] must be used to find the score of the i-th result.
  out.scores.assign(n, -std::numeric_limits<double>::infinity());
  for (size_t p = 1; p < n; ++p)
    if (auto it = known.find(ids[p]); it != known.end()) out.scores[p] = dot(it->second, qv);
  // A failure in here costs only the first score, which stays at negative infinity; the order is
  // already settled.
  if (score_first && !first) {
    // Encoded on its own, so the batch above stays as it always was.
    if (auto node = model.graph.node(ids[0])) {
      auto weights = model.encoder.model_weights();
      if (weights.ok()) {
        auto rows = encoder::forward::forward_batch_with(*weights, {model.encoder.encode_cut(passage_text(*node))});
        if (rows.ok() && rows->size() == 1) {
          encoder::normalize_row((*rows)[0]);
          first = std::move((*rows)[0]);
        }
      }
    }
  }
  if (first) out.scores[0] = dot(*first, qv);
  return out;
} catch (const std::exception&) {
  // Out of memory while encoding or scoring: the fused order stands.
  return RerankScored{identity(ids.size()), {}};
}

}  // namespace pelnar::search
