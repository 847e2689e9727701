// Parsed documents. A StrDoc owns a copy of its UTF-8 source text and the
// runtime's syntax tree of it; a Root owns one StrDoc. Parsing reuses one
// parser object per thread unless PELNAR_PARSER_REUSE is exactly "0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/language.h"
#include "util/result.h"

struct TSTree;
struct TSRange;

namespace pelnar::core {

class Node;

// Parse failures, exactly as reported to callers.
inline constexpr std::string_view kIncompatibleLanguage =
    "incompatible `Language` is assigned to a `Parser`.";
inline constexpr std::string_view kParseFailed = "general error when tree-sitter fails to parse.";
// Source text that is not well-formed UTF-8.
inline constexpr std::string_view kInvalidEncoding = "invalid source text encoding";
// Source text beyond the runtime's 32-bit byte offsets.
inline constexpr std::string_view kSourceTooLarge = "source text exceeds the parser's 4 GiB limit";

struct TreeDeleter {
  void operator()(TSTree* tree) const;
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

class StrDoc {
 public:
  // Parses `text` (copied) with the language's grammar.
  static Result<StrDoc, std::string> try_new(std::string_view text, Lang lang);

  const std::string& src() const { return src_; }
  Lang lang() const { return lang_; }
  const TSTree* tree() const { return tree_.get(); }

  // The text of `node`, borrowed from this document.
  std::string_view get_node_text(const Node& node) const;
  // The text from byte `start` to byte `end`, cut to the document's bounds.
  std::string_view text_between(size_t start, size_t end) const;

 private:
  friend class Root;
  void drop_tree() { tree_.reset(); }
  StrDoc(std::string src, Lang lang, TreePtr tree)
      : src_(std::move(src)), lang_(lang), tree_(std::move(tree)) {}
  std::string src_;
  Lang lang_;
  TreePtr tree_;
};

// The document interface the rest of the core reads node texts through.
using Doc = StrDoc;

// What an incremental re-parse reports; all counts in bytes.
struct IncrementalDelta {
  std::vector<std::pair<size_t, size_t>> changed_ranges;  // in the new text
  size_t common_prefix = 0;
  size_t common_suffix = 0;
  size_t old_len = 0;
  size_t new_len = 0;
};

// A previous parse to re-parse against: its text and its tree (neither is
// changed by the re-parse).
struct PreviousParse {
  std::string_view text;
  const TSTree* tree = nullptr;
};

class Root;

struct IncrementalParse;

// A span of bytes of a text, [start, end).
struct TextSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(TextSpan, TextSpan) = default;
};

// Owner of one document and its tree. Movable: nodes refer to the document,
// which stays at one address for the Root's life.
class Root {
 public:
  static Result<Root, std::string> try_new(std::string_view text, Lang lang);
  // Without `previous` this is a plain parse and the delta is absent; with it
  // the delta is always present (its range list may be empty).
  static Result<IncrementalParse, std::string> try_new_incremental_ranged(
      std::string_view text, Lang lang, std::optional<PreviousParse> previous);

  // A parse of the whole `text` that reads only `ranges` (an embedded
  // region), with a fresh parser; byte offsets stay those of `text`. Fails
  // when the parser refuses the ranges or the grammar, or yields no tree.
  static Result<Root, std::string> try_new_in_ranges(std::string_view text, Lang lang,
                                                     std::span<const TSRange> ranges);

  // A parse of `text` read with the bytes of `masked` (in order, apart) as
  // blanks: every byte of them but a newline is read as a space, so byte
  // offsets, rows and columns stay the text's. The document holds the text
  // itself, masked bytes included, so node texts are the text's;
  // reads_part() is set. `guide`, when given, is an earlier parse of the
  // same text (its own tree, or another reading of it) that reads it as
  // this one does but in the spans of `changed` (in order, apart): its tree
  // is edited there and guides the parse (the runtime's incremental parse),
  // which takes over what the changes do not touch and so costs about what
  // they do.
  static Result<Root, std::string> try_new_masked(std::string_view text, Lang lang,
                                                  std::span<const TextSpan> masked, const Root* guide = nullptr,
                                                  std::span<const TextSpan> changed = {});

  const StrDoc& doc() const { return *doc_; }
  Lang lang() const { return doc_->lang(); }
  // Whether the tree read only ranges of the text (try_new_in_ranges,
  // try_new_masked).
  bool reads_part() const { return reads_part_; }
  const std::string& src() const { return doc_->src(); }
  Node root() const;
  // This root as the previous parse of a later incremental re-parse.
  PreviousParse as_previous() const { return {doc_->src(), doc_->tree()}; }

  // Deletes the tree and keeps the text, for a holder that from here on
  // only reads views of the text: root() and as_previous() are not used
  // after it.
  void drop_tree() { doc_->drop_tree(); }

 private:
  explicit Root(std::unique_ptr<StrDoc> doc, bool reads_part = false)
      : doc_(std::move(doc)), reads_part_(reads_part) {}
  std::unique_ptr<StrDoc> doc_;
  bool reads_part_ = false;
};

struct IncrementalParse {
  Root root;
  std::optional<IncrementalDelta> delta;
};

// The (row, byte column) of a byte offset in a text: rows count newline
// bytes before it. Used for the edit points of an incremental re-parse.
struct TextPoint {
  uint32_t row;
  uint32_t column;
  friend bool operator==(TextPoint, TextPoint) = default;
};
TextPoint text_point(std::string_view text, size_t offset);

// Whether parsers are reused per thread (computed once per process).
bool parser_reuse_enabled();

// One file's worth of parses on the calling thread whose trees all die
// together. While a scope is open, a parse that a TreeArenaParses guard
// lets in (and that has no old tree) allocates its subtrees in the thread's
// arena; its tree is then deleted without walking it, and closing the
// scope takes the arena's memory back at once. Every tree parsed in the
// arena must be deleted, on this thread, before the scope closes (a scope
// that closes with one alive takes nothing back: the memory comes back at
// the first close that finds them all deleted). Scopes do not nest: an
// inner one does nothing.
class TreeArenaScope {
 public:
  TreeArenaScope();
  ~TreeArenaScope();
  TreeArenaScope(const TreeArenaScope&) = delete;
  TreeArenaScope& operator=(const TreeArenaScope&) = delete;

 private:
  bool owner_;
};

// Sizes the tree arenas the threads reserve from now on for a build on
// `threads` threads. Each arena's region is address space reserved whole
// (8 GiB) and touched only as parses use it, but under an address-space
// limit (RLIMIT_AS) it counts as held: a region that fit in a larger limit
// left the build less room for a file's tree than a smaller limit with no
// region at all. Under a limit the regions together reserve a sixteenth of
// it, so what a build holds grows with the limit far slower than the room
// the limit gives; a tree larger than its thread's region goes on in the
// allocator's memory. Without a limit the regions are whole again. The
// calling thread gives up a region of the other size at once (outside a
// scope), any other thread at its scope's next close.
void fit_tree_arenas_to_address_space(uint64_t threads);

// Takes back the open TreeArenaScope's arena at once, as closing the scope
// would, when no tree parsed in it is alive (else nothing). Nothing outside
// a scope. Not called while a parse runs on the thread.
void reclaim_tree_arena();

// Lets (true) or keeps (false) the calling thread's parses in or out of an
// open TreeArenaScope's arena while alive; guards nest, the innermost
// applies. A parse whose tree may be kept past the scope (a cache, a
// compiled pattern) must run outside.
class TreeArenaParses {
 public:
  explicit TreeArenaParses(bool allowed);
  ~TreeArenaParses();
  TreeArenaParses(const TreeArenaParses&) = delete;
  TreeArenaParses& operator=(const TreeArenaParses&) = delete;

 private:
  bool outer_;
};

}  // namespace pelnar::core
