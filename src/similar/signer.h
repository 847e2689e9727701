// Signer: MinHash sketches of the functions, methods and constructors of one
// source file, made during the file's single pre-order walk.
//
// Every leaf of the tree (comments and everything inside them excepted) is a
// token; a definition's shingles are the trigrams of its consecutive tokens.
// One-permutation MinHash with 64 bins folds each shingle into one bin; the
// sketch keeps the low byte of every bin, empty bins borrowing the next
// filled one upward (21 added per step of distance). The hashes and the byte
// encoding are fixed: sketches made by different builds are compared with
// each other, and stored.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnar::core {
class Node;
}

namespace pelnar::similar {

inline constexpr size_t kSketchBytes = 64;
// A definition with fewer shingles (32 leaves) gets no sketch.
inline constexpr uint32_t kSigningFloor = 30;

// One definition to sign: its byte range (end exclusive) and its entity
// index in the file.
struct DefinitionSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t entity = 0;
  friend bool operator==(const DefinitionSpan&, const DefinitionSpan&) = default;
};

struct Sketch {
  std::array<uint8_t, kSketchBytes> bytes{};
  uint32_t shingles = 0;
  friend bool operator==(const Sketch&, const Sketch&) = default;
};

// (entity index, sketch), ascending by entity index, one per entity.
using EntitySketch = std::pair<uint32_t, Sketch>;

// What the signer reads of one node. `text` is read only for named leaves.
struct NodeFacts {
  uint16_t symbol = 0;          // the node's symbol id, aliases included
  std::string_view kind;        // the node's kind name
  uint64_t start = 0;           // start byte
  uint64_t end = 0;             // end byte, exclusive
  bool has_children = false;    // any child, named or anonymous
  bool named = false;
  std::string_view text;        // the source bytes from start to end
};

class Signer {
 public:
  // Whether the file's walk feeds one tree only, or may go on with
  // begin_tree. With one tree, a definition's sketch is made as soon as the
  // walk leaves it, so only the definitions the walk is inside hold their
  // gathering state; otherwise every definition keeps it until finish.
  enum class Trees : uint8_t { Several, One };

  // Takes the spans over and sorts them stably by (start, end, entity).
  Signer(uint64_t salt, std::vector<DefinitionSpan> spans, Trees trees = Trees::Several);

  // Feeds one node. Every node of a tree is fed exactly once, in pre-order
  // (parents before children, siblings in document order).
  void visit(const core::Node& node);
  void visit(const NodeFacts& node) {
    if (!passes_over(node.symbol, node.start, node.has_children)) visit_folding(node);
  }
  // Whether visiting a node of these facts would do nothing, so its other
  // facts need not be read: most nodes are inner nodes of a kind already
  // known to be no comment, or nodes inside a comment.
  bool passes_over(uint16_t symbol, uint64_t start, bool has_children) const {
    return symbol < kind_class_.size() && kind_class_[symbol] == kOtherKind && (has_children || start < skip_until_);
  }
  // Whether the kind name of `symbol` must be in the facts: it is read once
  // per symbol.
  bool needs_kind(uint16_t symbol) const {
    return symbol >= kind_class_.size() || kind_class_[symbol] == 0;  // unclassified
  }
  // visit() of a node that passes_over() did not pass over.
  void visit_folding(const NodeFacts& node);

  // Prepares for another tree of the same file (an injected language) with
  // its own salt; what the definitions have gathered so far is kept. Only
  // for a signer of Trees::Several.
  void begin_tree(uint64_t salt);

  // The sketches of the definitions that reached the signing floor.
  std::vector<EntitySketch> finish() &&;

 private:
  struct State {
    std::array<uint64_t, kSketchBytes> bins;
    std::array<uint64_t, 3> window{};
    uint64_t tokens = 0;
    uint32_t shingles = 0;
  };
  // A made sketch and the position of its span in the sorted spans.
  struct Made {
    uint32_t entity = 0;
    size_t span = 0;
    Sketch sketch;
  };
  static constexpr uint32_t kNoState = UINT32_MAX;
  // kind_class_ values: not yet read, a comment kind, any other kind.
  static constexpr uint8_t kUnclassifiedKind = 0;  // needs_kind() reads it as 0
  static constexpr uint8_t kCommentKind = 1;
  static constexpr uint8_t kOtherKind = 2;

  void fold(State& state, uint64_t token);
  // The state of span `pos`, taken from the free ones when it has none.
  uint32_t state_of(size_t pos);
  // Makes the sketch of span `pos` and frees its state.
  void settle(size_t pos);

  std::vector<DefinitionSpan> spans_;
  std::vector<uint32_t> state_index_;  // per span, kNoState until it gathers
  std::vector<State> states_;
  std::vector<uint32_t> free_states_;
  std::vector<Made> made_;
  std::vector<size_t> active_;
  // The earliest end of the active definitions; none left is kNoEnd.
  static constexpr uint64_t kNoEnd = UINT64_MAX;
  uint64_t active_until_ = kNoEnd;
  Trees trees_;
  std::vector<uint8_t> kind_class_;
  uint64_t salt_ = 0;
  uint64_t next_span_ = 0;
  uint64_t skip_until_ = 0;
};

}  // namespace pelnar::similar
