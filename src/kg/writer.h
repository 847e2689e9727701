// KgWriter: collects the nodes of one build (a File node per source file,
// a node per outline definition and member) and the typed, graded edges
// between them, in memory, as thirteen parallel node columns, an edge log
// and a string heap, until `seal` turns it into a Kg.
//
// Failures inside the writer (heap over 0xFFFFFFFF bytes, a streamed heap
// write failing, reading a streamed heap) are internal errors: the first
// one is kept, later operations go on harmlessly, and `seal` (or
// `finalize_streamed_heap`) reports it. Nothing here aborts the process.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/edge_type.h"
#include "graph/graph.h"
#include "kg/heap_store.h"
#include "kg/identity.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "kg/symbol_kind.h"
#include "util/arity.h"
#include "util/hash.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {

// What `define` takes.
struct Definition {
  std::string_view name;
  std::string_view qualified_name;
  std::string_view path;
  std::string_view signature;
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t content_hash = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
};

// What `definition` reads back.
struct DefinitionView {
  std::string_view name;
  std::string_view path;
  uint64_t row = 0;
  SymbolKind kind;
  bool exported = false;
  uint32_t span_start = 0;
  uint8_t arity = 0;  // util/arity.h
  // The signature line, read only where the arity is known (a callable of
  // a language that tells overloads apart).
  std::string_view signature;
};

// One entry of the spans list of `ingest_file_with_spans`.
struct EntitySpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t row = 0;
  friend bool operator==(const EntitySpan&, const EntitySpan&) = default;
};

// The edge word of the structural edge from an item to a member of `kind`.
uint16_t member_edge_word(SymbolKind kind);

// What `ingest_file_with_spans` makes of a definition whose identity text
// (scope key, name and, for callables, signature) equals an earlier one's
// in the same file. The same node found twice (the same span) and a
// namespace, module or package opened again, or an import repeated, are
// one node under either policy, and so are a type and the blocks that add
// to it (`.extends_type` below); nothing else is in source code.
enum class Repeats : uint8_t {
  // Source code: every other repeat is a definition of its own (an
  // overload whose signature line is an annotation, a function in an
  // IIFE beside a top-level namesake, one `def` per branch of a version
  // check, methods of several `impl` blocks of one type): the later one's
  // identity text is followed by 0x1E and its number among the repeats
  // (2, 3, ...), in source order.
  Definitions,
  // Markup and data: a key, element, selector or heading repeated with
  // the same kind is one node (the keys of the records of an array, of
  // the documents of a stream); callables and macros are numbered as in
  // source code.
  Keys,
};

class KgWriter {
 public:
  KgWriter(KgWriter&&) noexcept = default;
  KgWriter& operator=(KgWriter&&) noexcept = default;

  // An empty writer with its heap in memory.
  static KgWriter new_in_memory();
  // An empty writer whose heap streams into `heap_path` (created or
  // truncated).
  static Result<KgWriter, IoError> new_streamed(std::string heap_path);

  // Adds a node, or answers the row of an identical identity defined
  // before (nothing else changes then).
  uint64_t define(const Definition& d);

  // Defines the File node of `path`, every outline item and member, and
  // their structural edges; answers (start, end, row) per defined node,
  // the File node first with (0, all ones). `Items` is a range of outline
  // items: `.entry` (name, signature, symbol_type, start_byte, end_byte),
  // `.is_import`, `.is_exported`, `.members` (each `.entry`, `.is_public`)
  // and, optionally, `.parent` (the position of the item holding it, or
  // kNoScope) and `.extends_type` (the item is a block adding to the type
  // of its name: it is that type's node, and a type that follows it in
  // the file takes its node). An item a scope holds is defined under the
  // scope's key (see `scope_keys`) and reached by an edge from the scope's
  // node, not the file's. Repeated identities are told apart as `repeats`
  // says.
  template <class Items>
  std::vector<EntitySpan> ingest_file_with_spans(std::string_view path, const Items& items,
                                                 Repeats repeats = Repeats::Definitions);

  // Name, path, row, kind (above 21 reads as Other) and exported flag of
  // a row; none at or past the row count. Non-UTF-8 texts read as empty.
  // Without `with_path` the path is left empty and not read.
  std::optional<DefinitionView> definition(uint64_t row, bool with_path = true) const;
  // Whether two rows below the row count hold the same path text range
  // (so read the same path).
  bool same_path(uint64_t a, uint64_t b) const {
    return path_off_[a] == path_off_[b] && path_len_[a] == path_len_[b];
  }
  // The kind of a row below the row count, as `definition` reads it.
  SymbolKind kind_at(uint64_t row) const { return SymbolKind::from_byte(kind_[row]); }
  void add_edge(uint32_t source, uint32_t target, uint16_t word) {
    edges_.push(source, target, word);
  }
  // Appends every edge of `more`, in order.
  void add_edges(const graph::EdgeLog& more) { edges_.append(more); }
  // Makes room for `count` more edges (pages are only taken as edges land,
  // so a generous bound costs address space, not memory).
  void reserve_edges(size_t count) { edges_.reserve(count); }
  // Appends all rows, heap bytes and edges of `shard`; answers the base
  // row. The shard's heap must be readable.
  uint64_t absorb(const KgWriter& shard);
  // Calls visit(row, path) for every File row in row order.
  template <class F>
  void for_each_file(F&& visit) const;

  void forget_identity_scope() {
    identities_.clear();
    repeats_.clear();
  }
  void shrink_to_fit();
  Result<Unit, IoError> finalize_streamed_heap();
  void reserve_for_file(uint64_t nodes, uint64_t heap_bytes);
  void reset_for_reuse();

  // The node id map of the rows as `seal` would make them, for a bucketed
  // layout (none for a flat one): the rows never move at the seal, so this
  // equals the sealed graph's `node_id_map`.
  Result<std::optional<NodeIdMap>, IoError> node_id_map(const SegmentLayout& layout) const;

  // Consumes the writer into a sealed graph.
  static Result<Kg, InternalError> seal(KgWriter&& writer);

  uint64_t row_count() const { return kind_.size(); }
  const graph::EdgeLog& edges() const { return edges_; }
  const HeapStore& heap() const { return heap_; }
  // The first internal error met, if any.
  const std::optional<InternalError>& error() const { return error_; }

 private:
  struct DigestHash {
    size_t operator()(const util::Blake3Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  KgWriter() = default;
  void fail(const char* text) const {
    if (!error_) error_ = InternalError{text};
  }
  // Stores a text (or reuses the current file's path range).
  std::pair<uint32_t, uint32_t> store_text(std::string_view text);
  uint64_t begin_file(std::string_view path);
  // `define` with the identity digest computed.
  uint64_t define(const Definition& d, const util::Blake3Digest& digest);
  uint64_t define_entry(std::optional<std::string_view> owner, std::string_view name, std::string_view signature,
                        SymbolKind kind, uint8_t flags, uint64_t start, uint64_t end, Repeats repeats,
                        bool block);
  // Makes the block node at `row` the node of the type `d` defines.
  void take_over(uint64_t row, const Definition& d);

  std::optional<std::string_view> text_at(uint32_t off, uint32_t len) const;
  bool heap_readable() const;
  void reset_columns_for_seal();

  std::unordered_map<util::Blake3Digest, uint64_t, DigestHash> identities_;
  // An identity text the current file repeats (or a block defined): how
  // many rows it has (the first one unnumbered), the first and last row of
  // each kind in the order the kinds came, and the row a block made that
  // no type has taken yet.
  struct Repeat {
    struct OfKind {
      uint8_t kind;
      uint64_t first;
      uint64_t last;
    };
    uint64_t count = 0;
    std::vector<OfKind> kinds;
    std::optional<uint64_t> block;
    void add(uint64_t row, uint8_t kind) {
      ++count;
      for (OfKind& k : kinds)
        if (k.kind == kind) {
          k.last = row;
          return;
        }
      kinds.push_back({kind, row, row});
    }
  };
  std::unordered_map<util::Blake3Digest, Repeat, DigestHash> repeats_;
  graph::EdgeLog edges_;
  std::vector<uint8_t> kind_;
  std::vector<uint32_t> name_off_, name_len_, path_off_, path_len_, sig_off_, sig_len_;
  std::vector<uint64_t> content_hash_, eid_lo_, eid_hi_;
  std::vector<uint8_t> flags_;
  std::vector<uint32_t> span_start_, span_end_;
  std::optional<std::string> current_path_;
  uint32_t current_off_ = 0;
  uint32_t current_len_ = 0;
  HeapStore heap_;
  mutable std::optional<InternalError> error_;
};

// The packed arity an entry carries (util/arity.h), unknown for an entry
// type without one.
template <class Entry>
uint8_t arity_of(const Entry& e) {
  if constexpr (requires { e.arity; }) return e.arity;
  return util::kUnknownArity;
}

template <class Items>
std::vector<EntitySpan> KgWriter::ingest_file_with_spans(std::string_view path, const Items& items,
                                                         Repeats repeats) {
  std::vector<EntitySpan> spans;
  const uint64_t file_row = begin_file(path);
  spans.push_back({0, ~uint64_t{0}, file_row});
  // The parent of each item (kNoScope for none) and the keys of the scopes,
  // when some item has a parent.
  std::vector<uint32_t> parents;
  std::vector<std::string_view> names;
  bool nested = false;
  for (const auto& item : items) {
    uint32_t parent = kNoScope;
    if constexpr (requires { item.parent; }) parent = item.parent;
    parents.push_back(parent);
    names.push_back(item.entry.name);
    nested = nested || parent != kNoScope;
  }
  std::vector<std::string> keys;
  if (nested) keys = scope_keys(parents, names);
  auto key_of = [&](size_t i) -> std::string_view { return keys.empty() ? names[i] : std::string_view(keys[i]); };
  std::vector<uint64_t> rows;
  rows.reserve(parents.size());
  // Edges from a holder listed after what it holds, added once its row is known.
  std::vector<std::pair<size_t, uint64_t>> late;
  size_t i = 0;
  for (const auto& item : items) {
    const auto& e = item.entry;
    const SymbolKind kind = item.is_import ? SymbolKind::Import : symbol_kind_of(e.symbol_type);
    const uint32_t parent = parents[i] < parents.size() && parents[i] != i ? parents[i] : kNoScope;
    const std::optional<std::string_view> holder =
        parent == kNoScope ? std::nullopt : std::optional<std::string_view>(key_of(parent));
    bool block = false;
    if constexpr (requires { item.extends_type; }) block = item.extends_type;
    const uint64_t row = define_entry(holder, e.name, e.signature, kind, util::node_flags(item.is_exported, arity_of(e)),
                                      e.start_byte, e.end_byte, repeats, block);
    rows.push_back(row);
    if (parent == kNoScope) {
      add_edge(static_cast<uint32_t>(file_row), static_cast<uint32_t>(row),
               graph::edge_word(graph::EdgeType::Defines, 0));
    } else if (parent < i) {
      add_edge(static_cast<uint32_t>(rows[parent]), static_cast<uint32_t>(row), member_edge_word(kind));
    } else {
      late.emplace_back(parent, row);
    }
    spans.push_back({uint64_t{e.start_byte}, uint64_t{e.end_byte}, row});
    const std::string_view owner = key_of(i);
    for (const auto& m : item.members) {
      const auto& me = m.entry;
      const SymbolKind mkind = symbol_kind_of(me.symbol_type);
      const uint64_t mrow = define_entry(owner, me.name, me.signature, mkind, util::node_flags(m.is_public, arity_of(me)),
                                         me.start_byte, me.end_byte, repeats, false);
      add_edge(static_cast<uint32_t>(row), static_cast<uint32_t>(mrow), member_edge_word(mkind));
      spans.push_back({uint64_t{me.start_byte}, uint64_t{me.end_byte}, mrow});
    }
    ++i;
  }
  for (const auto& [parent, row] : late)
    add_edge(static_cast<uint32_t>(rows[parent]), static_cast<uint32_t>(row), member_edge_word(kind_at(row)));
  return spans;
}

template <class F>
void KgWriter::for_each_file(F&& visit) const {
  if (!heap_readable()) return;
  for (uint64_t r = 0; r < kind_.size(); ++r) {
    if (kind_[r] != 0) continue;
    visit(r, text_at(path_off_[r], path_len_[r]).value_or(std::string_view{}));
  }
}

}  // namespace pelnar::kg
