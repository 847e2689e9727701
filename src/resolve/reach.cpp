/*
 * Turns include edges between files into precomputed reachability, and writes and reads the same
 * edges as a compact byte file. from_edges groups files that include each other in a cycle, gives
 * each group one sorted set of everything it reaches, and keeps all sets in one pool that the
 * queries look up by span. The file format goes by path text instead of interned ids:
 * encode_reach_graph produces it, reach_length tells a reader how many bytes it spans, and decode
 * rebuilds the arrays. decode checks the layout, while well_formed checks that offsets and targets
 * fit together.
 */
#include "resolve/reach.h"

#include <algorithm>
#include <cstring>
#include <tbb/parallel_for.h>

#include "util/assert.h"
#include "util/bytes.h"
#include "util/index_file.h"
#include "util/utf8.h"

namespace pelnar::resolve {

// For edges 1→2, 2→1 and 2→3, files 1 and 2 form one component and 3 another. Component {3} closes
// first as number 0, with set [3]; {1, 2} is number 1, with set [1, 2, 3]. The pool is then [3, 1,
// 2, 3] with spans (0, 1) and (1, 3).
IncludeReach IncludeReach::from_edges(const std::vector<IncludeEdge>& edges) {
  IncludeReach r;
  if (edges.empty()) return r;
  std::vector<NameId> nodes;
  nodes.reserve(edges.size() * 2);
  for (const auto& [a, b] : edges) {
    nodes.push_back(a);
    nodes.push_back(b);
  }
  // From here on a file is its rank in this sorted list, so the per-node arrays can be dense
  // vectors.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  std::unordered_map<NameId, uint32_t> index;
  index.reserve(n);
  for (uint32_t i = 0; i < n; ++i) index.emplace(nodes[i], i);
  std::vector<std::vector<uint32_t>> adj(n);
  for (const auto& [a, b] : edges) adj[index.at(a)].push_back(index.at(b));
  for (auto& l : adj) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }

  // Iterative Tarjan.
  constexpr uint32_t kUnset = 0xFFFFFFFF;
  std::vector<uint32_t> disc(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> stack;
  // Each frame is a node and the position of its next unread edge, which stands in for the call
  // stack, so a long include chain cannot exhaust the real one.
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  uint32_t counter = 0, comps = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (disc[root] != kUnset) continue;
    frames.emplace_back(root, 0);
    disc[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!frames.empty()) {
      // These are references into frames. The emplace_back below may invalidate them, so the
      // position is advanced before it and neither is used after it.
      auto& [v, pos] = frames.back();
      if (pos < adj[v].size()) {
        const uint32_t w = adj[v][pos++];
        if (disc[w] == kUnset) {
          disc[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          // Only nodes still on the stack count: one already popped belongs to a closed component
          // and must not lower this value.
          low[v] = std::min(low[v], disc[w]);
        }
        continue;
      }
      // Copied because the node is still needed after its frame is popped.
      const uint32_t node = v;
      // Nothing below this node leads back above it, so it and all that lies over it on the stack
      // form one component. Components a node leads to close earlier and get smaller numbers,
      // which the level pass relies on.
      if (low[node] == disc[node]) {
        while (true) {
          if (stack.empty()) internal_failure("tarjan stack underflow (invariant)");
          const uint32_t x = stack.back();
          stack.pop_back();
          on_stack[x] = 0;
          comp[x] = comps;
          if (x == node) break;
        }
        ++comps;
      }
      frames.pop_back();
      if (!frames.empty()) {
        // Does what the return from a recursive call would do: hands the child's low value to its
        // parent.
        const uint32_t parent = frames.back().first;
        low[parent] = std::min(low[parent], low[node]);
      }
    }
  }

  std::vector<std::vector<uint32_t>> members(comps);
  for (uint32_t v = 0; v < n; ++v) members[comp[v]].push_back(v);
  std::vector<std::vector<uint32_t>> succ(comps);
  for (uint32_t v = 0; v < n; ++v)
    for (uint32_t w : adj[v])
      if (comp[v] != comp[w]) succ[comp[v]].push_back(comp[w]);
  for (auto& l : succ) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  // A component with no successors has level 0, any other is one above its highest successor.
  // Components of one level therefore never depend on each other.
  std::vector<uint32_t> level(comps, 0);
  uint32_t max_level = 0;
  for (uint32_t c = 0; c < comps; ++c) {
    uint32_t lv = 0;
    for (uint32_t s : succ[c]) {
      PELNAR_ASSERT(s < c, "condensation edges go to earlier components");
      lv = std::max(lv, level[s] + 1);
    }
    level[c] = lv;
    max_level = std::max(max_level, lv);
  }
  std::vector<std::vector<uint32_t>> by_level(comps == 0 ? 0 : max_level + 1);
  for (uint32_t c = 0; c < comps; ++c) by_level[level[c]].push_back(c);

  r.spans_.assign(comps, {0, 0});
  for (const auto& lv : by_level) {
    std::vector<std::vector<NameId>> sets(lv.size());
    // The tasks only read the pool and the spans of lower levels, and each writes its own slot in
    // sets. Appending to the pool waits for the serial loop below, since growth could move it
    // under a reader.
    tbb::parallel_for(size_t{0}, lv.size(), [&](size_t i) {
      const uint32_t c = lv[i];
      size_t total = members[c].size();
      for (uint32_t s : succ[c]) total += r.spans_[s].second;
      auto& set = sets[i];
      set.reserve(total);
      // A component's own members go into its set, so a file in the graph reaches itself even
      // without a cycle.
      for (uint32_t v : members[c]) set.push_back(nodes[v]);
      for (uint32_t s : succ[c]) {
        const auto [start, len] = r.spans_[s];
        set.insert(set.end(), r.pool_.begin() + start, r.pool_.begin() + start + len);
      }
      // Successor sets can overlap, so duplicates are dropped; the order is what the binary search
      // in reaches needs.
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
    });
    for (size_t i = 0; i < lv.size(); ++i) {
      PELNAR_ASSERT(r.pool_.size() + sets[i].size() <= 0xFFFFFFFFull, "reach pool fits 32 bits");
      r.spans_[lv[i]] = {static_cast<uint32_t>(r.pool_.size()), static_cast<uint32_t>(sets[i].size())};
      r.pool_.insert(r.pool_.end(), sets[i].begin(), sets[i].end());
    }
  }
  r.component_of_.reserve(n);
  for (uint32_t v = 0; v < n; ++v) r.component_of_.emplace(nodes[v], comp[v]);
  r.by_included_.reserve(edges.size());
  // Stored reversed, included file first, so that sorting puts all includers of one file side by
  // side.
  for (const auto& [a, b] : edges) r.by_included_.emplace_back(b, a);
  std::sort(r.by_included_.begin(), r.by_included_.end());
  r.by_included_.erase(std::unique(r.by_included_.begin(), r.by_included_.end()), r.by_included_.end());
  return r;
}

// The pairs returned hold `to` first and the includer second. The span points into this object and
// is empty when nothing includes `to`.
std::span<const IncludeEdge> IncludeReach::includers_of(NameId to) const {
  const auto lo = std::lower_bound(by_included_.begin(), by_included_.end(), IncludeEdge{to, 0});
  auto hi = lo;
  while (hi != by_included_.end() && hi->first == to) ++hi;
  return {lo, hi};
}

// False when `from` appears in no edge, even if `to` is the same file.
bool IncludeReach::reaches(NameId from, NameId to) const {
  auto it = component_of_.find(from);
  if (it == component_of_.end()) return false;
  const auto [start, len] = spans_[it->second];
  const auto b = pool_.begin() + start;
  return std::binary_search(b, b + len, to);
}

std::span<const NameId> IncludeReach::reached_from(NameId from) const {
  auto it = component_of_.find(from);
  if (it == component_of_.end()) return {};
  const auto [start, len] = spans_[it->second];
  return std::span<const NameId>(pool_).subspan(start, len);
}

// Paths are numbered by sorted text and the rows are sorted without duplicates, so the bytes
// depend neither on the order of the edges nor on the interner's id values.
std::vector<uint8_t> encode_reach_graph(const std::vector<IncludeEdge>& edges, const Interner& interner) {
  std::vector<std::string_view> paths;
  paths.reserve(edges.size() * 2);
  for (const auto& [a, b] : edges) {
    paths.push_back(interner.text_of(a));
    paths.push_back(interner.text_of(b));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::unordered_map<std::string_view, uint32_t> index;
  index.reserve(paths.size());
  for (uint32_t i = 0; i < paths.size(); ++i) index.emplace(paths[i], i);
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  rows.reserve(edges.size());
  for (const auto& [a, b] : edges)
    rows.emplace_back(index.at(interner.text_of(a)), index.at(interner.text_of(b)));
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

  const uint32_t n = static_cast<uint32_t>(paths.size());
  const uint64_t m = rows.size();
  std::vector<uint8_t> out;
  size_t size = 20 + 4 * (size_t{n} + 1) + 4 * m;
  for (auto p : paths) size += 4 + p.size();
  out.reserve(size);
  auto put32 = [&](uint32_t v) {
    uint8_t b[4];
    util::store_le<uint32_t>(b, v);
    out.insert(out.end(), b, b + 4);
  };
  out.insert(out.end(), {'P', 'R', 'C', 'H'});
  put32(1);
  put32(n);
  uint8_t mb[8];
  util::store_le<uint64_t>(mb, m);
  out.insert(out.end(), mb, mb + 8);
  for (auto p : paths) {
    put32(static_cast<uint32_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  // Word i is the number of rows whose source is below i, so the targets of path i lie from word i
  // up to word i + 1. Rows (0,1), (0,2), (2,1) over three paths give offsets 0, 2, 2, 3 and
  // targets 1, 2, 1.
  size_t r = 0;
  for (uint32_t i = 0; i <= n; ++i) {
    while (r < rows.size() && rows[r].first < i) ++r;
    put32(static_cast<uint32_t>(r));
  }
  for (const auto& row : rows) put32(row.second);
  return out;
}

std::optional<ReachGraph> ReachGraph::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 20 || std::memcmp(bytes.data(), "PRCH", 4) != 0) return std::nullopt;
  if (util::load_le<uint32_t>(bytes.data() + 4) != 1) return std::nullopt;
  const uint32_t n = util::load_le<uint32_t>(bytes.data() + 8);
  const uint64_t m = util::load_le<uint64_t>(bytes.data() + 12);
  size_t pos = 20;
  // Cannot wrap, because pos moves only over bytes already checked to be there.
  auto left = [&] { return bytes.size() - pos; };
  ReachGraph g;
  // Every path record takes at least 4 bytes.
  g.paths.reserve(std::min<uint64_t>(n, left() / 4));
  for (uint32_t i = 0; i < n; ++i) {
    if (left() < 4) return std::nullopt;
    const uint32_t len = util::load_le<uint32_t>(bytes.data() + pos);
    pos += 4;
    if (left() < len) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes.data() + pos), len);
    if (!utf8::valid(text)) return std::nullopt;
    g.paths.emplace_back(text);
    pos += len;
  }
  // Widened before adding, as the largest 32-bit n would otherwise wrap to 0.
  const uint64_t offsets = uint64_t{n} + 1;
  if (left() / 4 < offsets) return std::nullopt;
  g.offsets.resize(offsets);
  for (uint64_t i = 0; i < offsets; ++i, pos += 4) g.offsets[i] = util::load_le<uint32_t>(bytes.data() + pos);
  // Dividing what is left, instead of multiplying m by 4, keeps a huge m from overflowing, and the
  // check comes before the resize.
  if (left() / 4 < m) return std::nullopt;
  g.targets.resize(m);
  for (uint64_t i = 0; i < m; ++i, pos += 4) g.targets[i] = util::load_le<uint32_t>(bytes.data() + pos);
  if (left() != 0) return std::nullopt;
  return g;
}

// The returned callable keeps its place between calls, so path records already passed are not
// walked again. It needs a fresh instance per file, and each call must get at least as many
// leading bytes as the last. The argument of `more` is a total counted from the start of the file.
util::MeasureLength reach_length() {
  struct Walk {
    uint32_t n = 0, seen = 0;
    uint64_t m = 0, pos = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    if (w.pos == 0) {
      if (b.size() < 20) return util::RecordedLength::more(20);
      if (std::memcmp(b.data(), "PRCH", 4) != 0 || util::load_le<uint32_t>(b.data() + 4) != 1)
        return util::RecordedLength::unreadable();
      w.n = util::load_le<uint32_t>(b.data() + 8);
      w.m = util::load_le<uint64_t>(b.data() + 12);
      w.pos = 20;
    }
    while (w.seen < w.n) {
      if (b.size() - w.pos < 4) return util::RecordedLength::more(w.pos + 4);
      const uint64_t next = w.pos + 4 + util::load_le<uint32_t>(b.data() + w.pos);
      if (next > b.size()) return util::RecordedLength::more(next);
      w.pos = next;
      ++w.seen;
    }
    // The offsets (n + 1 words) and the targets (m words) close the file.
    auto tail = util::checked_mul(util::checked_add(uint64_t{w.n} + 1, w.m).value_or(UINT64_MAX), 4);
    // If n + 1 + m overflowed, the UINT64_MAX put in its place overflows again when multiplied by
    // 4, so tail is empty and the length is unreadable instead of a small wrapped number.
    auto end = tail ? util::checked_add(w.pos, *tail) : std::nullopt;
    if (!end) return util::RecordedLength::unreadable();
    return util::RecordedLength::known(*end);
  };
}

// A failed read and a failed decode give the same empty result. well_formed is not called here.
std::optional<ReachGraph> ReachGraph::read_file(const std::string& path) {
  auto bytes = util::read_recorded(path, util::kIndexFileMaxBytes, reach_length());
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

bool ReachGraph::well_formed() const {
  // The size test comes first and guarantees at least one offset, which front() needs.
  if (offsets.size() != paths.size() + 1 || offsets.front() != 0) return false;
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  if (offsets.back() != targets.size()) return false;
  for (uint32_t t : targets)
    if (t >= paths.size()) return false;
  return true;
}

}  // namespace pelnar::resolve
