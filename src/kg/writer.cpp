/*
 * Builds a graph's node table by appending one value to each of thirteen parallel columns per
 * node, so a node is its row number and its texts are (offset, length) ranges in one string heap.
 * `begin_file` writes a path and its File row, then `define_entry` settles whether each item or
 * member is a new row, an existing one or a numbered repeat. Edges name nodes by row and are
 * logged apart. `absorb` joins writers by shifting offsets and rows, and `seal` consumes the
 * writer into a Kg. A streamed heap has to be finalized before its texts are read or the writer is
 * sealed. The first failure stays in `error_`, and `seal` refuses a writer that holds one.
 */
#include "kg/writer.h"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <utility>

#include "kg/scc.h"
#include "segment/segment.h"
#include "trace/phase_trace.h"
#include "util/utf8.h"

namespace pelnar::kg {

namespace {

// Room for `more` values at the end of `v`. Absorbing writer after writer
// into one must grow its columns geometrically: reserving just what each
// adds would move the whole column again on every absorb.
template <class T>
void make_room(std::vector<T>& v, size_t more) {
  const size_t need = v.size() + more;
  // With 90 values in a capacity of 100, adding 20 needs 110 and reserves 200. The larger of the
  // two counts wins, so a big addition to a small vector still fits in one step.
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// Appends `src` with `shift` added to every value.
void append_shifted(std::vector<uint32_t>& dst, const std::vector<uint32_t>& src, uint32_t shift) {
  // The shift moves positions that were relative to the source writer: offset 40 in a heap that
  // lands at byte 5000 becomes 5040.
  make_room(dst, src.size());
  const size_t at = dst.size();
  dst.resize(at + src.size());
  uint32_t* out = dst.data() + at;
  for (size_t j = 0; j < src.size(); ++j) out[j] = src[j] + shift;
}

// Saturates instead of wrapping: 0x100000005 becomes 0xffffffff, where a bare cast would give the
// plausible but wrong position 5.
uint32_t clamp32(uint64_t v) { return v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v); }

template <class T>
void shrink(std::vector<T>& v) {
  v.shrink_to_fit();
}

}  // namespace

// Also used for items held by a scope, so a class inside a namespace is reached by Defines and a
// function of kind Method by HasMethod. Edges from the File node do not come through here; they
// are Defines whatever the kind.
uint16_t member_edge_word(SymbolKind kind) {
  switch (kind.code) {
    case 7:   // EnumMember
    case 11:  // Field
    case 12:  // Property
      return graph::edge_word(graph::EdgeType::HasField, 0);
    case 9:   // Method
    case 10:  // Constructor
      return graph::edge_word(graph::EdgeType::HasMethod, 0);
    default: return graph::edge_word(graph::EdgeType::Defines, 0);
  }
}

KgWriter KgWriter::new_in_memory() { return KgWriter(); }

Result<KgWriter, IoError> KgWriter::new_streamed(std::string heap_path) {
  PELNAR_TRY_ASSIGN(HeapStore heap, HeapStore::streamed(std::move(heap_path)));
  KgWriter w;
  w.heap_ = std::move(heap);
  return w;
}

// Text equal to the current path gets the range `begin_file` stored instead of a second copy. The
// rows of one file therefore share one path range, which `same_path` relies on, since it compares
// ranges and not bytes.
std::pair<uint32_t, uint32_t> KgWriter::store_text(std::string_view text) {
  if (current_path_ && text == *current_path_) return {current_off_, current_len_};
  // The offset is the heap's end before the append. On failure the answer is an empty range, so
  // the caller still pushes a value into every column and their lengths stay equal.
  const uint64_t off = heap_.len();
  if (auto e = heap_.append(text)) {
    fail(*e);
    return {0, 0};
  }
  return {static_cast<uint32_t>(off), static_cast<uint32_t>(text.size())};
}

uint64_t KgWriter::define(const Definition& d) { return define(d, identity_digest(d.path, d.qualified_name)); }

uint64_t KgWriter::define(const Definition& d, const util::Blake3Digest& digest) {
  const uint64_t row = kind_.size();
  // The row about to be made is entered as a guess and stands only if the digest is new. Looking
  // up before any text is stored means a repeated identity adds nothing to the heap.
  auto [it, fresh] = identities_.try_emplace(digest, row);
  if (!fresh) return it->second;
  const auto name = store_text(d.name);
  const auto path = store_text(d.path);
  const auto sig = store_text(d.signature);
  const EntityId eid = entity_id(digest);
  // Each column gets exactly one value here, also after a failed `store_text`. A column skipped or
  // pushed twice would misalign all later rows.
  kind_.push_back(d.kind);
  name_off_.push_back(name.first);
  name_len_.push_back(name.second);
  path_off_.push_back(path.first);
  path_len_.push_back(path.second);
  sig_off_.push_back(sig.first);
  sig_len_.push_back(sig.second);
  content_hash_.push_back(d.content_hash);
  eid_lo_.push_back(eid.lo);
  eid_hi_.push_back(eid.hi);
  flags_.push_back(d.flags);
  span_start_.push_back(d.span_start);
  span_end_.push_back(d.span_end);
  return row;
}

// The old path is dropped first, so that a failed append cannot leave the previous file's range in
// use for this file's nodes.
uint64_t KgWriter::begin_file(std::string_view path) {
  current_path_.reset();
  const uint64_t off = heap_.len();
  if (auto e = heap_.append(path)) {
    fail(*e);
  } else {
    current_path_ = std::string(path);
    current_off_ = static_cast<uint32_t>(off);
    current_len_ = static_cast<uint32_t>(path.size());
  }
  Definition d;
  d.name = path;
  d.path = path;
  d.kind = SymbolKind::File.code;
  // Bit 0 is the exported flag that `definition` reads back.
  d.flags = 1;
  d.content_hash = content_hash({path});
  return define(d);
}

namespace {

// Functions, methods, constructors and macros: every one is a definition
// of its own.
bool numbered_always(uint8_t code) { return (code >= 8 && code <= 10) || code == 19; }

// Whether a repeat of kind `code` with the same identity text is the same
// definition as the first of that kind, wherever it stands.
bool reopens(uint8_t code, Repeats repeats) {
  switch (code) {
    case 1:   // Module (namespaces too)
    case 2:   // Package
    case 15:  // Import
      return true;
    // Callables and macros are excluded even under `Repeats::Keys`, so two functions with the same
    // identity text stay two nodes in data files as well.
    default: return !numbered_always(code) && repeats == Repeats::Keys;
  }
}

// The kinds of a type a block adds to: a block's node is a definition of
// one of these, and one of these takes a block's node.
bool type_kind(uint8_t code) {
  switch (code) {
    case 1:    // Module
    case 3:    // Class
    case 4:    // Struct
    case 5:    // Interface
    case 6:    // Enum
    case 20:   // Union
    case 21:   // TypeAlias
    case 255:  // Other (objects, blocks)
      return true;
    default: return false;
  }
}

}  // namespace

// The row number, name, path and entity id stay those of the block, so edges already logged to the
// row remain valid. Only what describes the definition itself is replaced.
void KgWriter::take_over(uint64_t row, const Definition& d) {
  const auto sig = store_text(d.signature);
  kind_[row] = d.kind;
  sig_off_[row] = sig.first;
  sig_len_[row] = sig.second;
  content_hash_[row] = d.content_hash;
  flags_[row] = d.flags;
  span_start_[row] = d.span_start;
  span_end_[row] = d.span_end;
}

// The checks run from narrowest to widest: the same span of the same kind, then a block meeting
// its type in either order, then a scope opened again. The first match answers an existing row;
// with none, the identity text gets a number and a new row is made.
uint64_t KgWriter::define_entry(std::optional<std::string_view> owner, std::string_view name,
                                std::string_view signature, SymbolKind kind, uint8_t flags,
                                uint64_t start, uint64_t end, Repeats repeats, bool block) {
  std::string q = owner ? member_qualified_name(*owner, name, kind.code, signature)
                        : item_qualified_name(name, kind.code, signature);
  // Clamped before the lookup because the span columns hold clamped values, and the same-node
  // check compares against them.
  const uint32_t span_start = clamp32(start), span_end = clamp32(end);
  // A repeat of an identity text defined before in this file: the same
  // definition again, or one of its own, numbered.
  const std::string_view path = current_path_ ? std::string_view(*current_path_) : std::string_view{};
  // The digest of the unnumbered text. It stays the key into `repeats_` for every later repeat,
  // while a numbered row is entered in `identities_` under its own digest.
  const util::Blake3Digest base = identity_digest(path, q);
  util::Blake3Digest digest = base;
  Repeat* repeat = nullptr;
  bool takes_block = false;
  if (auto first = identities_.find(base); first != identities_.end()) {
    repeat = &repeats_[base];
    // A plain definition leaves no entry in `repeats_`, so its row is entered when the first
    // repeat turns up. A definition made by a block already has its entry, with a count above 0.
    if (repeat->count == 0) repeat->add(first->second, kind_[first->second]);
    // The same node found again (the same span as the last of its kind).
    for (const Repeat::OfKind& k : repeat->kinds)
      if (k.kind == kind.code && span_start_[k.last] == span_start && span_end_[k.last] == span_end) return k.last;
    // Callables and macros skip both merges below; for them only an identical span leads back to
    // an existing row.
    if (!numbered_always(kind.code)) {
      // A block is the node of the first type of its name; a type takes
      // the node of a block before it.
      if (block) {
        // Kinds are kept in the order they came, so the block joins the earliest type of the name,
        // not the latest.
        for (const Repeat::OfKind& k : repeat->kinds)
          if (type_kind(k.kind)) return k.first;
      } else if (repeat->block && type_kind(kind.code)) {
        takes_block = true;
      }
      // A scope opened again.
      if (!takes_block)
        for (const Repeat::OfKind& k : repeat->kinds)
          if (k.kind == kind.code && reopens(kind.code, repeats)) return k.first;
    }
    // With one earlier definition the text gets 0x1E and "2", with two it gets "3". A type taking
    // a block's row keeps the plain text, as no new identity is entered.
    if (!takes_block) {
      q.push_back('\x1e');
      q.append(std::to_string(repeat->count + 1));
      digest = identity_digest(path, q);
    }
  }
  // Filled only now because the fields are views: appending the number to `q` may move its buffer
  // and would leave an earlier view dangling.
  Definition d;
  d.name = name;
  d.qualified_name = q;
  d.path = path;
  d.signature = signature;
  d.kind = kind.code;
  d.flags = flags;
  // `q` includes the number by now, so repeats with equal signatures still hash different input.
  d.content_hash = content_hash({std::string_view(q), signature});
  d.span_start = span_start;
  d.span_end = span_end;
  if (takes_block) {
    const uint64_t row = *repeat->block;
    // Cleared so that one type only takes the row; a second type of the name goes on to the
    // reopening and numbering rules. Recording the row under the type's kind lets later blocks
    // find it.
    repeat->block.reset();
    take_over(row, d);
    repeat->add(row, kind.code);
    return row;
  }
  const uint64_t row = define(d, digest);
  // A block gets an entry even when nothing is repeated yet, because a type that follows must be
  // able to find its row.
  if (block && !repeat) repeat = &repeats_[base];
  if (repeat) {
    repeat->add(row, kind.code);
    if (block && !repeat->block) repeat->block = row;
  }
  return row;
}

// A const read can still record an error, since `error_` is mutable.
bool KgWriter::heap_readable() const {
  if (heap_.state() == HeapStore::State::Streamed) {
    fail("read from a streaming writer heap before finalize_streamed_heap");
    return false;
  }
  return true;
}

std::optional<std::string_view> KgWriter::text_at(uint32_t off, uint32_t len) const {
  auto bytes = heap_.bytes();
  if (!bytes) return std::nullopt;
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
  // and pass the check. A range outside the heap is recorded as an error, while invalid UTF-8 only
  // answers none.
  if (uint64_t{off} + len > bytes->size()) {
    fail("writer text range outside the heap");
    return std::nullopt;
  }
  // The view points into the heap's own bytes, so it must not outlive them.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()) + off, len);
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<DefinitionView> KgWriter::definition(uint64_t row, bool with_path) const {
  // The row is tested first, so asking past the end is an ordinary "none" and records no error.
  if (row >= kind_.size() || !heap_readable()) return std::nullopt;
  DefinitionView v;
  v.name = text_at(name_off_[row], name_len_[row]).value_or(std::string_view{});
  if (with_path) v.path = text_at(path_off_[row], path_len_[row]).value_or(std::string_view{});
  v.row = row;
  v.kind = SymbolKind::from_byte(kind_[row]);
  v.exported = (flags_[row] & 1) != 0;
  v.arity = util::arity_of_flags(flags_[row]);
  if (v.arity != util::kUnknownArity && row < sig_off_.size())
    v.signature = text_at(sig_off_[row], sig_len_[row]).value_or(std::string_view{});
  v.span_start = row < span_start_.size() ? span_start_[row] : 0;
  return v;
}

// Shard row 3 becomes 103 when this writer holds 100 rows, and a shard edge 3 to 7 becomes 103 to
// 107. The shard's identities are not carried over: an identity present in both keeps two rows,
// and a later `define` does not find the shard's.
uint64_t KgWriter::absorb(const KgWriter& shard) {
  const uint64_t base = kind_.size();
  if (shard.error_ && !error_) error_ = shard.error_;
  // The check records its error in the shard, so it is recorded here again for this writer's
  // `seal` to see.
  if (!shard.heap_readable()) {
    fail("read from a streaming writer heap before finalize_streamed_heap");
    return base;
  }
  const uint64_t heap_base = heap_.len();
  // The heap goes first because it can fail: returning here leaves no rows that point at missing
  // text.
  if (auto e = heap_.append(*shard.heap_.bytes())) {
    fail(*e);
    return base;
  }
  const uint32_t hb = static_cast<uint32_t>(heap_base);
  const uint32_t rb = static_cast<uint32_t>(base);
  auto append = [](auto& dst, const auto& src) {
    make_room(dst, src.size());
    dst.insert(dst.end(), src.begin(), src.end());
  };
  append(kind_, shard.kind_);
  append_shifted(name_off_, shard.name_off_, hb);
  append(name_len_, shard.name_len_);
  append_shifted(path_off_, shard.path_off_, hb);
  append(path_len_, shard.path_len_);
  append_shifted(sig_off_, shard.sig_off_, hb);
  append(sig_len_, shard.sig_len_);
  append(content_hash_, shard.content_hash_);
  append(eid_lo_, shard.eid_lo_);
  append(eid_hi_, shard.eid_hi_);
  append(flags_, shard.flags_);
  append(span_start_, shard.span_start_);
  append(span_end_, shard.span_end_);
  append_shifted(edges_.sources, shard.edges_.sources, rb);
  append_shifted(edges_.targets, shard.edges_.targets, rb);
  append(edges_.words, shard.edges_.words);
  return base;
}

// The tasks run without locks because each list appears in only one of them; a new column must be
// added to exactly one.
void KgWriter::shrink_to_fit() {
  // Each list is copied on its own: side by side, a large writer's copies
  // take a fraction of the time.
  tbb::parallel_invoke([&] { shrink(edges_.sources); }, [&] { shrink(edges_.targets); },
                       [&] { shrink(edges_.words); }, [&] { shrink(content_hash_); }, [&] { shrink(eid_lo_); },
                       [&] { shrink(eid_hi_); },
                       [&] {
                         shrink(name_off_);
                         shrink(name_len_);
                         shrink(path_off_);
                         shrink(path_len_);
                       },
                       [&] {
                         shrink(sig_off_);
                         shrink(sig_len_);
                         shrink(span_start_);
                         shrink(span_end_);
                         shrink(kind_);
                         shrink(flags_);
                         heap_.shrink_to_fit();
                       });
}

Result<Unit, IoError> KgWriter::finalize_streamed_heap() { return heap_.finalize(); }

void KgWriter::reserve_for_file(uint64_t nodes, uint64_t heap_bytes) {
  auto more = [nodes](auto& v) { v.reserve(v.size() + static_cast<size_t>(nodes)); };
  more(kind_);
  more(name_off_);
  more(name_len_);
  more(path_off_);
  more(path_len_);
  more(sig_off_);
  more(sig_len_);
  more(content_hash_);
  more(eid_lo_);
  more(eid_hi_);
  more(flags_);
  more(span_start_);
  more(span_end_);
  // Ingesting adds one structural edge per item or member, so the node count serves as the edge
  // count too.
  edges_.reserve(static_cast<size_t>(nodes));
  heap_.reserve(heap_bytes);
}

// Clearing the vectors keeps their capacity for the next use. The identity and repeat maps must go
// together with the columns, since the rows they hold index into them.
void KgWriter::reset_for_reuse() {
  identities_.clear();
  repeats_.clear();
  edges_.sources.clear();
  edges_.targets.clear();
  edges_.words.clear();
  for (auto* v : {&kind_, &flags_}) v->clear();
  for (auto* v : {&name_off_, &name_len_, &path_off_, &path_len_, &sig_off_, &sig_len_,
                  &span_start_, &span_end_}) {
    v->clear();
  }
  for (auto* v : {&content_hash_, &eid_lo_, &eid_hi_}) v->clear();
  // The stored path range points into the heap emptied below; kept, it would be handed out for
  // text that is gone.
  current_path_.reset();
  current_off_ = current_len_ = 0;
  heap_.reset();
  error_.reset();
}

Result<std::optional<NodeIdMap>, IoError> KgWriter::node_id_map(const SegmentLayout& layout) const {
  // Answered before the error check, so a flat layout gets no map even from a writer that has
  // failed.
  if (layout.kind == SegmentLayout::Kind::Flat) return std::optional<NodeIdMap>{};
  if (error_) return Err(IoError::other(error_->text));
  if (!heap_readable()) return Err(IoError::other("File node without a path"));
  BucketBoundsBuilder b(layout.root, layout.file_count_hint, kind_.size());
  for (uint64_t r = 0; r < kind_.size(); ++r) {
    // Kind 0 marks File rows. They are added in ascending row order, and a path that cannot be
    // read ends the whole map with an error.
    if (kind_[r] != 0) continue;
    auto path = text_at(path_off_[r], path_len_[r]);
    if (!path) return Err(IoError::other("File node without a path"));
    PELNAR_TRY(b.add_file(r, *path));
  }
  BucketBounds bounds = std::move(b).finish();
  return std::optional<NodeIdMap>(NodeIdMap::from_parts(std::move(bounds.bounds), std::move(bounds.files)));
}

Result<Kg, InternalError> KgWriter::seal(KgWriter&& w_in) {
  // Taking the writer into a local means its storage goes when this function returns, on the error
  // paths too.
  KgWriter w = std::move(w_in);
  if (w.error_) return Err(*w.error_);
  const uint64_t rows = w.kind_.size();
  // At the limit of 0xffffffff rows the highest id is 0xfffffffe, so ids fit in 32 bits and the
  // count itself fits in `n`.
  if (rows > 0xffffffffull) return Err(InternalError{"graph exceeds the u32 node id space"});
  const uint32_t n = static_cast<uint32_t>(rows);

  // The forward adjacency first (its runs of edges side by side), while the
  // identity map is freed beside it. Then the edge log goes, beside two
  // steps that read only the forward lists and the node columns: the
  // component sizes followed by the node segment (whose last column they
  // are; the columns go once copied into it), and the reverse adjacency.
  trace::phase_stamp("seal: scc, columns, compact");
  std::optional<Result<graph::DirectedCsr, IoError>> fwd;
  tbb::parallel_invoke(
      [&] { fwd.emplace(graph::DirectedCsr::build(n, w.edges_.sources, w.edges_.targets, w.edges_.words)); },
      [&] { decltype(w.identities_)().swap(w.identities_); });
  if (!*fwd) return Err(InternalError{"sealing: " + fwd->error().text()});
  const graph::DirectedCsr& forward = fwd->value();
  std::optional<segment::Segment> seg;
  std::optional<InternalError> columns_error;
  std::optional<graph::DirectedCsr> rev;
  // All three tasks may run at once because they share only `forward`, which none of them changes:
  // the first alone touches the node columns, the last alone the edge log.
  tbb::parallel_invoke(
      [&] {
        const std::vector<uint32_t> scc = scc::scc_sizes(forward);
        segment::SegmentBuilder b(rows);
        auto raw = [](const std::vector<uint8_t>& v) { return std::span<const uint8_t>(v); };
        // The chain stops at the first refused column. `scc_size` is no column of the writer; it
        // is computed from the forward lists and needs one value per row like the rest.
        bool ok = b.push("kind", segment::ColumnType::Raw, 1, raw(w.kind_)) &&
                  b.add_u32("name_off", w.name_off_) && b.add_u32("name_len", w.name_len_) &&
                  b.add_u32("path_off", w.path_off_) && b.add_u32("path_len", w.path_len_) &&
                  b.add_u32("sig_off", w.sig_off_) && b.add_u32("sig_len", w.sig_len_) &&
                  b.add_u64("content_hash", w.content_hash_) && b.add_u64("eid_lo", w.eid_lo_) &&
                  b.add_u64("eid_hi", w.eid_hi_) &&
                  b.push("flags", segment::ColumnType::Raw, 1, raw(w.flags_)) &&
                  b.add_u32("span_start", w.span_start_) && b.add_u32("span_end", w.span_end_) &&
                  b.add_u32("scc_size", scc);
        if (!ok) {
          // A return here leaves only the task, not `seal`. The error is therefore parked and read
          // after all tasks have ended, and `seg` is filled exactly when none was parked.
          columns_error = InternalError{"sealed node column disagrees with the row count"};
          return;
        }
        // The image goes into a block left unset: building it writes every
        // byte once, its columns side by side.
        // (Without a row count, build_into answers the same error.)
        const auto image_len = b.image_len();
        const uint64_t len = image_len ? *image_len : 0;
        std::shared_ptr<uint8_t[]> block(new uint8_t[len]);
        auto built = b.build_into(std::span<uint8_t>(block.get(), len));
        w.reset_columns_for_seal();
        if (!built) {
          columns_error = InternalError{"sealed node segment build failed: " + built.error().text()};
          return;
        }
        auto opened = segment::Segment::open_owned(std::move(block), len);
        if (!opened) {
          columns_error = InternalError{"sealed node segment does not parse: " + opened.error().text()};
          return;
        }
        seg.emplace(std::move(opened).value());
      },
      [&] { rev.emplace(graph::DirectedCsr::reversed(forward)); },
      [&] { w.edges_ = {}; });
  if (columns_error) return Err(std::move(*columns_error));
  w.reset_columns_for_seal();
  // The forward lists can be moved only now, as both the component sizes and the reversed lists
  // read them through `forward`.
  graph::Graph g = graph::Graph::from_csrs(n, std::move(*fwd).value(), std::move(*rev));

  trace::phase_stamp("seal: kg assemble");
  mem::PodColumn<uint8_t> heap;
  std::optional<std::string> heap_path;
  switch (w.heap_.state()) {
    case HeapStore::State::Streamed:
      return Err(InternalError{"finalize_streamed_heap runs before seal on the streaming path"});
    case HeapStore::State::Memory:
      // An in-memory heap is moved into the graph rather than copied, and `heap_path` stays unset.
      heap = mem::PodColumn<uint8_t>::owned(std::move(w.heap_.memory()));
      break;
    case HeapStore::State::Finalized: {
      // A finalized heap is mapped over its full length from byte 0, and its path is passed on
      // with the graph.
      auto col = mem::PodColumn<uint8_t>::from_mapped_le(w.heap_.store(), 0, w.heap_.len());
      if (!col) return Err(InternalError{col.error().text()});
      heap = std::move(col).value();
      heap_path = w.heap_.path();
      break;
    }
  }
  // The graph is sealed as one segment, so the list has a single base for all rows.
  std::vector<SegmentBase> bases{SegmentBase{0, rows, 0}};
  auto kg = Kg::with_heap_column(std::move(*seg), std::move(heap), std::move(heap_path),
                                 std::move(g), std::move(bases));
  if (!kg) return Err(InternalError{"sealed segment carries every column the builder just wrote"});
  return std::move(kg).value();
}

void KgWriter::reset_columns_for_seal() {
  kind_ = {};
  name_off_ = {};
  name_len_ = {};
  path_off_ = {};
  path_len_ = {};
  sig_off_ = {};
  sig_len_ = {};
  content_hash_ = {};
  eid_lo_ = {};
  eid_hi_ = {};
  flags_ = {};
  span_start_ = {};
  span_end_ = {};
}

}  // namespace pelnar::kg
