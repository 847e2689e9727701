/*
 * Puts one file's product into a graph writer and turns its rows into resolver references and side
 * rows. Three forms of product go through one template, `apply`, and small overloads hide their
 * differences: texts are moved out of an owned product and copied from borrowed ones, and
 * extraction parts are read as their encoding would store them. The nodes are defined before any
 * row that names an entity is read, because such a row holds an index into the table that step
 * answers. Names are interned through a small per-file cache in front of the shared interner.
 */
#include "ingest/apply.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ingest/extracted.h"
#include "language/sg_lang.h"
#include "resolve/file_scope.h"

namespace pelnar::ingest {

void FlowSidecar::clear() {
  args.clear();
  params.clear();
  rets.clear();
  sigs.clear();
  reqs.clear();
}

namespace {

// An empty destination takes over the source's buffer; otherwise the elements are moved across one
// by one. The insert leaves moved-from elements behind, so `from` is cleared to end empty either
// way.
template <class T>
void move_append(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

}  // namespace

// The ids are shifted in `other` before the merge, so rows already collected here are not shifted
// a second time. With a base of 100, a caller of 3 becomes 103. Return rows carry a name and a
// type but no node id, so they are appended as they are.
void FlowSidecar::append_rebased(FlowSidecar&& other, uint64_t base) {
  if (base != 0) {
    for (auto& a : other.args) a.caller += base;
    for (auto& p : other.params) p.callee += base;
    for (auto& s : other.sigs) s.id += base;
    for (auto& r : other.reqs) r.id += base;
  }
  move_append(args, other.args);
  move_append(params, other.params);
  move_append(rets, other.rets);
  move_append(sigs, other.sigs);
  move_append(reqs, other.reqs);
}

namespace {

// The writer reads outline entries through plain views; these adapt the
// product's items to it without copying them.
struct EntryRef {
  std::string_view name;
  std::string_view signature;
  outline::SymbolType symbol_type;
  uint64_t start_byte;
  uint64_t end_byte;
  uint8_t arity;
};

// The result borrows the entry's texts and must not outlive the entry.
EntryRef entry_ref(const outline::OutlineEntry& e) {
  return {e.name.view(), e.signature.view(), e.symbol_type, e.start_byte, e.end_byte, e.arity};
}

struct MemberRef {
  EntryRef entry;
  bool is_public;
};

// The half-open run [first, last) of an item's own member vector, with just the iterator
// operations a range-based for needs. Each `MemberRef` is built on dereference and returned by
// value.
struct MembersRange {
  const outline::OutlineMember* first;
  const outline::OutlineMember* last;
  struct It {
    const outline::OutlineMember* p;
    MemberRef operator*() const { return {entry_ref(p->entry), p->is_public}; }
    It& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(const It& o) const { return p != o.p; }
  };
  It begin() const { return {first}; }
  It end() const { return {last}; }
};

struct ItemRef {
  EntryRef entry;
  bool is_import;
  bool is_exported;
  MembersRange members;
  uint32_t parent;
  bool extends_type;
};

// Holds the items by reference, so the vector must outlive the range and not be resized while it
// is read. The language travels in each iterator because `extends_type` is worked out when an item
// is dereferenced.
struct ItemsRange {
  const std::vector<outline::OutlineItem>& items;
  std::optional<language::SupportLang> lang;
  struct It {
    const outline::OutlineItem* p;
    std::optional<language::SupportLang> lang;
    ItemRef operator*() const {
      const auto* m = p->members.data();
      return {entry_ref(p->entry), p->is_import,  p->is_exported, {m, m + p->members.size()},
              p->parent,           extends_type(lang, *p)};
    }
    It& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(const It& o) const { return p != o.p; }
  };
  It begin() const { return {items.data(), lang}; }
  It end() const { return {items.data() + items.size(), lang}; }
};

std::optional<language::SupportLang> builtin_language(std::string_view path) {
  const auto lang = language::SgLang::from_path(path);
  if (!lang || !lang->is_builtin()) return std::nullopt;
  return lang->builtin();
}

}  // namespace

// Rust is decided by the grammar kind alone, Swift by kind and symbol type together, and the other
// listed languages by symbol type. A language without a case answers false, so its items stay
// definitions of their own.
bool extends_type(std::optional<language::SupportLang> lang, const outline::OutlineItem& item) {
  using L = language::SupportLang;
  using S = outline::SymbolType;
  if (!lang || item.is_import) return false;
  const S t = item.entry.symbol_type;
  switch (*lang) {
    case L::Rust: return item.entry.kind == "impl_item";
    // An extension and a class share the grammar's kind and the rule's type.
    case L::Swift: return item.entry.kind == "class_declaration" && t == S::Class;
    case L::Ruby: return t == S::Class;
    case L::CSharp: return t == S::Class || t == S::Struct || t == S::Interface;
    case L::ObjectiveC: return t == S::Class;
    case L::TypeScript: case L::Tsx: return t == S::Interface || t == S::Module || t == S::Namespace;
    default: return false;
  }
}

// A path without a built-in language is treated like source code, as is any built-in language
// missing from the list below.
kg::Repeats repeats_of(std::string_view path) {
  using L = language::SupportLang;
  const auto lang = builtin_language(path);
  if (!lang) return kg::Repeats::Definitions;
  switch (*lang) {
    // Their outlines name keys, elements, selectors, headings and
    // targets, which a file repeats by design.
    case L::Json: case L::Yaml: case L::Toml: case L::Ini: case L::Xml: case L::Html: case L::Css:
    case L::Markdown: case L::Make: case L::Dockerfile: case L::Hcl: case L::Nix: case L::JsDoc:
    case L::Astro: case L::Svelte: case L::Vue:
      return kg::Repeats::Keys;
    default: return kg::Repeats::Definitions;
  }
}

std::vector<kg::EntitySpan> define_outline(kg::KgWriter& writer, std::string_view path,
                                           const std::vector<outline::OutlineItem>& items) {
  writer.forget_identity_scope();
  return writer.ingest_file_with_spans(path, ItemsRange{items, builtin_language(path)}, repeats_of(path));
}

namespace {

bool is_python(std::string_view path) {
  const auto lang = language::SgLang::from_path(path);
  return lang && lang->is_builtin() && lang->builtin() == language::SupportLang::Python;
}

// Owned texts move out of the consumed product; borrowed ones are copied.
std::string take_text(std::string& s) { return std::move(s); }
std::string take_text(std::string_view s) { return std::string(s); }
// The moved-from optional still holds a value, with unspecified text, so the source must not be
// read again after this.
std::optional<std::string> take_text(std::optional<std::string>& s) { return std::move(s); }
std::optional<std::string> take_text(const std::optional<std::string_view>& s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string_view> text_of(const std::optional<references::RefText>& t) {
  if (!t) return std::nullopt;
  return t->view();
}

// The names of one file, interned through a small table of the file's own:
// most names recur within a file (self, the module's own functions), and
// the interner's shared table is large, seldom in cache and locked. The
// views must outlive the table: they are the texts of the file's parts.
class FileNames {
 public:
  explicit FileNames(resolve::Interner& interner) : interner_(interner) {}

  // Each hash has one slot and a collision overwrites it: hashes 0x105 and 0x205 both land in slot
  // 5, so alternating between them goes to the shared interner each time. That costs speed, not
  // correctness, because a hit needs the full text to match as well as the hash. The hash is
  // handed on so that the interner need not compute it again.
  resolve::NameId intern(std::string_view text) {
    const uint64_t h = resolve::Interner::shard_hash(text);
    Slot& s = slots_[h & (kSlots - 1)];
    if (s.id != 0 && s.hash == h && s.text == text) return s.id;
    s = Slot{h, text, interner_.intern(text, h)};
    return s.id;
  }
  // An absent name becomes id 0, the same value that marks an unused slot in the table.
  template <class Opt>
  resolve::NameId intern_opt(const Opt& text) {
    return text ? intern(*text) : 0;
  }

 private:
  // Must stay a power of two: `kSlots - 1` is used as a mask on the low bits of the hash.
  static constexpr size_t kSlots = 256;
  struct Slot {
    uint64_t hash = 0;
    std::string_view text;
    resolve::NameId id = 0;
  };
  resolve::Interner& interner_;
  std::array<Slot, kSlots> slots_{};
};

// The sketch bytes of either form.
template <class Sketch>
std::array<uint8_t, similar::kSketchBytes> sketch_bytes(const Sketch& s) {
  std::array<uint8_t, similar::kSketchBytes> out{};
  // The copy below runs for the length of the source, so a longer stored sketch would write past
  // `out`.
  static_assert(similar::kSketchBytes == product::kSketchSize);
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// The arguments of a reference of each form, one call per argument.
template <class F>
void for_each_arg(product::ProductRef& r, F&& f) {
  for (auto& a : r.args) f(a.position, a.kind, a.expr, a.keyword);
}
template <class F>
void for_each_arg(const product::RefView& r, F&& f) {
  for (const auto& a : r.args()) f(a.position, a.kind, a.expr, a.keyword);
}
template <class F>
void for_each_arg(const outline::RefParts& r, F&& f) {
  for (const references::RawArg& a : r.ref.args) {
    // The callback takes the texts by lvalue reference, so the views need names here; temporaries
    // would not bind.
    const std::optional<std::string_view> expr = text_of(a.text), keyword = text_of(a.keyword);
    f(a.index, a.cls, expr, keyword);
  }
}

// The rows of the extraction's parts read as the encoding stores them (the
// entity index clamped to 32 bits, the receiver's evidence 255 without a
// receiver type); the other forms are read as they are.
template <class Row>
Row& as_stored(Row& row) {
  // Returned by reference, so that an owned row stays mutable and its texts can be moved out.
  return row;
}
product::RefHead as_stored(const outline::RefParts& rp) { return stored_ref_head(rp); }
product::SignatureView as_stored(const similar::EntitySketch& s) {
  // The span points into `s`, so the sketch must outlive the view.
  return {std::span<const uint8_t, product::kSketchSize>(s.second.bytes), s.first, s.second.shingles};
}
product::RequestView as_stored(const references::RawRequest& r) {
  return {r.method, r.target.view(), stored_entity(r.entity), r.start, r.end};
}

// Every form of application. `P` is FileProduct (texts taken over), const
// ProductView or const ExtractedParts (texts copied).
template <class P>
std::vector<kg::EntitySpan> apply(resolve::Interner& interner, std::string_view path, P& p, kg::KgWriter& writer,
                                  std::vector<resolve::Reference>& refs, FlowSidecar* side) {
  if (side) {
    // Return rows name no entity, so they need neither the table nor a bounds check.
    for (auto& r : p.returns) side->rets.push_back({take_text(r.name), take_text(r.type)});
  }
  std::vector<kg::EntitySpan> table = define_outline(writer, path, p.items);
  const resolve::NameId file_id = interner.intern(path);
  const bool kotlin = resolve::is_kotlin_path(path);
  const bool dotted = resolve::file_scope_of(path).dotted_namespaces;
  // Indexes run over the file node, the items and their members: one item with two members makes 4
  // entries, so index 3 is the last valid one and a row with index 4 is skipped.
  const uint64_t entities = table.size();

  if (side) {
    if (is_python(path)) {
      for (auto& ep : p.params) {
        // An entity without parameters gets no row at all, rather than one with an empty name
        // list.
        if (ep.entity >= entities || ep.params.empty()) continue;
        resolve::ParamRow row;
        row.callee = table[ep.entity].row;
        row.names.reserve(ep.params.size());
        for (auto& prm : ep.params) row.names.push_back(take_text(prm.name));
        side->params.push_back(std::move(row));
      }
    }
    for (const auto& stored : p.signatures) {
      // The const reference binds to a row in place or extends the life of the temporary that
      // `as_stored` builds, so one loop serves every form.
      const auto& s = as_stored(stored);
      if (s.entity >= entities) continue;
      side->sigs.push_back({table[s.entity].row, s.shingles, sketch_bytes(s.sketch)});
    }
    for (auto& stored : p.requests) {
      // A forwarding reference keeps an owned row non-const, which lets `take_text` move its
      // texts; a const reference would select the copying overload.
      auto&& q = as_stored(stored);
      if (q.entity >= entities) continue;
      side->reqs.push_back({take_text(q.verb), take_text(q.target), table[q.entity].row, q.start, q.end});
    }
  }

  // An upper bound, since rows with an entity outside the table are skipped.
  refs.reserve(refs.size() + p.refs.size());
  // Built anew for each call because its slots hold views into the texts of `p`. The reference
  // names interned below are read in place and not moved, so those views stay valid through the
  // loop.
  FileNames names(interner);
  for (auto& stored : p.refs) {
    auto&& r = as_stored(stored);
    if (r.entity >= entities) continue;
    const uint64_t node = table[r.entity].row;
    // Tested on the raw kind, not the stored one, and the two agree: a kind of 7 keeps its
    // arguments here and is stored as 0, a call, further down.
    if (side && ref_kind_keeps_args(r.kind)) {
      const bool has_receiver = r.receiver.has_value();
      // Iterates `stored` rather than `r`, because the head made from extraction parts is a
      // separate value and the argument overloads take the original row. Every argument repeats
      // the caller and span of its reference.
      for_each_arg(stored, [&](uint16_t position, uint8_t kind, auto& expr, auto& keyword) {
        resolve::ArgRec a;
        a.caller = node;
        a.span_start = r.start;
        a.span_end = r.end;
        a.position = position;
        a.kind = kind;
        a.receiver_call = has_receiver;
        a.expr = take_text(expr);
        a.keyword = take_text(keyword);
        side->args.push_back(std::move(a));
      });
    }
    resolve::Reference ref;
    ref.source = node;
    ref.span_start = r.start;
    ref.span_end = r.end;
    ref.name = names.intern(r.name);
    ref.qualifier = names.intern_opt(r.qualifier);
    resolve::intern_qualifier_owner(names, r.qualifier, kotlin, dotted);
    ref.alias = names.intern_opt(r.alias);
    resolve::intern_reach_owners(names, r.mode, r.alias);
    ref.receiver_type = names.intern_opt(r.receiver_type);
    resolve::intern_qualifier_owner(names, r.receiver_type);
    ref.path = file_id;
    // Evidence has no meaning without a receiver type, so whatever the row held is replaced by the
    // marker for none.
    ref.receiver_evidence = r.receiver_type ? r.receiver_evidence : resolve::kNoReceiverEvidence;
    ref.kind = stored_ref_kind(r.kind);
    ref.mode = stored_ref_mode(r.mode);
    ref.call_arity = r.call_arity;
    refs.push_back(ref);
  }
  return table;
}

}  // namespace

std::vector<kg::EntitySpan> apply_product_with_args(resolve::Interner& interner, std::string_view path,
                                                    product::FileProduct&& product, kg::KgWriter& writer,
                                                    std::vector<resolve::Reference>& refs, FlowSidecar* side) {
  // Moving into a local makes `p` a non-const lvalue, which picks the overloads that take texts
  // over, and frees what remains of the product on return.
  product::FileProduct p = std::move(product);
  return apply(interner, path, p, writer, refs, side);
}

void apply_product_view_with_args(resolve::Interner& interner, std::string_view path,
                                  const product::ProductView& view, kg::KgWriter& writer,
                                  std::vector<resolve::Reference>& refs, FlowSidecar& side) {
  apply(interner, path, view, writer, refs, &side);
}

void apply_parts_with_args(resolve::Interner& interner, std::string_view path, const outline::ExtractedParts& parts,
                           kg::KgWriter& writer, std::vector<resolve::Reference>& refs, FlowSidecar& side) {
  apply(interner, path, parts, writer, refs, &side);
}

}  // namespace pelnar::ingest
