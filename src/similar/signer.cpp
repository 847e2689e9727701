/*
 * Folds the leaves of a pre-order walk into 64-bin MinHash states, one per definition, and turns
 * those into 64-byte sketches. Sorting the spans lets a single cursor open definitions as the walk
 * reaches them; each leaf's token then goes into every open definition, nested ones included. A
 * state comes from a reusable pool at a definition's first token and returns to it in settle(),
 * which runs when a single-tree walk leaves the definition, or else in finish().
 */
#include "similar/signer.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "core/node.h"
#include "util/hash.h"

namespace pelnar::similar {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMix = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kEmptyBin = std::numeric_limits<uint64_t>::max();

}  // namespace

Signer::Signer(uint64_t salt, std::vector<DefinitionSpan> spans, Trees trees)
    : spans_(std::move(spans)), trees_(trees), salt_(salt) {
  std::stable_sort(spans_.begin(), spans_.end(), [](const DefinitionSpan& a, const DefinitionSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.entity < b.entity;
  });
  state_index_.assign(spans_.size(), kNoState);
}

uint32_t Signer::state_of(size_t pos) {
  uint32_t& index = state_index_[pos];
  if (index != kNoState) return index;
  if (!free_states_.empty()) {
    index = free_states_.back();
    free_states_.pop_back();
    // A reused state still carries its last owner's window and counts, which would leak into this
    // definition's shingles.
    states_[index] = State{};
  } else {
    index = static_cast<uint32_t>(states_.size());
    states_.emplace_back();
  }
  states_[index].bins.fill(kEmptyBin);
  return index;
}

void Signer::settle(size_t pos) {
  uint32_t& index = state_index_[pos];
  if (index == kNoState) return;
  const State& st = states_[index];
  if (st.shingles >= kSigningFloor) {
    Sketch sketch;
    sketch.shingles = st.shingles;
    for (size_t k = 0; k < kSketchBytes; ++k) {
      uint8_t byte = 255;
      for (size_t d = 0; d < kSketchBytes; ++d) {
        const uint64_t bin = st.bins[(k + d) % kSketchBytes];
        if (bin != kEmptyBin) {
          // The sum wraps to a byte: if bin k is empty and bin k+1 has low byte 240, d is 1 and 21
          // + 240 = 261 is stored as 5.
          byte = static_cast<uint8_t>(21 * d + (bin & 0xFF));
          break;
        }
      }
      sketch.bytes[k] = byte;
    }
    made_.push_back({spans_[pos].entity, pos, sketch});
  }
  // The state is released below the signing floor too; only the sketch is left out.
  free_states_.push_back(index);
  index = kNoState;
}

void Signer::visit(const core::Node& node) {
  const auto range = node.range();
  NodeFacts facts;
  facts.symbol = node.kind_id();
  facts.start = range.start;
  facts.end = range.end;
  facts.has_children = node.child_count() != 0;
  facts.named = node.is_named();
  // The kind name is read once per symbol and the text only for named
  // leaves; both are views, nothing is copied.
  if (needs_kind(facts.symbol)) facts.kind = node.kind();
  if (facts.named && !facts.has_children) facts.text = node.text();
  visit(facts);
}

void Signer::visit_folding(const NodeFacts& node) {
  const uint16_t s = node.symbol;
  if (kind_class_.size() < static_cast<size_t>(s) + 1) kind_class_.resize(static_cast<size_t>(s) + 1, kUnclassifiedKind);
  uint8_t& cls = kind_class_[s];
  if (cls == kUnclassifiedKind) {
    cls = node.kind.find("comment") != std::string_view::npos ? kCommentKind : kOtherKind;
  }
  if (cls == kCommentKind) {
    // The maximum keeps a comment nested in a longer one from ending the skip early.
    skip_until_ = std::max(skip_until_, node.end);
    return;
  }
  if (node.start < skip_until_) return;
  if (node.has_children) return;

  const uint64_t p = node.start;
  if (p >= active_until_) {
    // Some definition the walk was in ends here: leave every one that does.
    active_until_ = kNoEnd;
    std::erase_if(active_, [&](size_t pos) {
      if (spans_[pos].end > p) {
        active_until_ = std::min(active_until_, spans_[pos].end);
        return false;
      }
      // With one tree the walk never comes back to a definition it left.
      if (trees_ == Trees::One) settle(pos);
      return true;
    });
  }
  // A span that already ended at or before p is passed without being opened, since no leaf from
  // here on can lie in it.
  while (next_span_ < spans_.size() && spans_[next_span_].start <= p) {
    const uint64_t end = spans_[next_span_].end;
    if (p < end) {
      active_.push_back(next_span_);
      active_until_ = std::min(active_until_, end);
    }
    ++next_span_;
  }
  if (active_.empty()) return;

  const uint64_t seed = salt_ ^ ((static_cast<uint64_t>(s) + 1) * kGolden);
  // An unnamed leaf is identified by its symbol and the salt alone, so its text is never needed.
  const uint64_t token = node.named ? util::xxh3_64(node.text, seed) : seed ^ (seed >> 31);
  for (size_t pos : active_) {
    uint32_t index = state_index_[pos];
    if (index == kNoState) index = state_of(pos);
    fold(states_[index], token);
  }
}

void Signer::fold(State& st, uint64_t t) {
  st.window[0] = st.window[1];
  st.window[1] = st.window[2];
  st.window[2] = t;
  if (st.tokens < 3) {
    ++st.tokens;
    // The third token falls through and makes the first shingle, so n tokens give n - 2: 32 leaves
    // just reach the floor of 30.
    if (st.tokens < 3) return;
  }
  const uint64_t x = std::rotl(st.window[1], 47) + std::rotl(st.window[0], 23) * kGolden;
  const uint64_t h = (x * kMix) ^ t;
  const uint64_t value = h ^ (h >> 29);
  // The top six bits give a bin from 0 to 63.
  uint64_t& bin = st.bins[h >> 58];
  if (value < bin) bin = value;
  if (st.shingles != std::numeric_limits<uint32_t>::max()) ++st.shingles;
}

void Signer::begin_tree(uint64_t salt) {
  salt_ = salt;
  active_.clear();
  active_until_ = kNoEnd;
  // Symbol ids may mean other kinds in the new tree, so classes are learned afresh; the cursor
  // restarts because its leaves can fall in any span.
  kind_class_.clear();
  next_span_ = 0;
  skip_until_ = 0;
}

std::vector<EntitySketch> Signer::finish() && {
  for (size_t pos = 0; pos < spans_.size(); ++pos) settle(pos);
  // By entity, and for one entity the span first in (start, end) order.
  std::sort(made_.begin(), made_.end(), [](const Made& a, const Made& b) {
    return a.entity != b.entity ? a.entity < b.entity : a.span < b.span;
  });
  std::vector<EntitySketch> out;
  out.reserve(made_.size());
  // Only sketches that were made compete: if an entity's first span stayed below the floor, its
  // next one is used.
  for (const Made& m : made_)
    if (out.empty() || out.back().first != m.entity) out.emplace_back(m.entity, m.sketch);
  return out;
}

}  // namespace pelnar::similar
