/*
 * Turns the records of a finished walk into 32-bit offsets and captured texts, and later rebuilds
 * records from them against an edited source. The capture functions run on the old source; the
 * split functions then place each stored range against the edited window and resolve what lies
 * outside it. Ranges before the window keep their offsets, and ranges after it move by the
 * window's delta. Entity indices go through the remap, since the new walk may number entities
 * differently. A failure at a low level travels up as none and discards the partly built result.
 */
#include "walk_reuse/snapshot.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace pelnar::walk_reuse {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0 and
// point at the start of the file.
uint32_t saturate32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

std::optional<SnapText> capture_opt(const std::optional<references::RefText>& t, std::string_view source) {
  if (!t) return std::nullopt;
  return SnapText::capture(t->view(), source);
}

// A text held as a span adds nothing, because its bytes belong to the source.
uint64_t opt_bytes(const std::optional<SnapText>& t) { return t ? t->copied_bytes() : 0; }

uint64_t entry_bytes(const SnapEntry& e) {
  return e.name.copied_bytes() + e.signature.copied_bytes() + e.kind.copied_bytes();
}

// Where a range lies against the window: before it, after it, inside it, or
// straddling an edge.
enum class Place { Before, After, Inside, Straddles };

// Ranges are half-open. With a window of 10 to 20, the range 5 to 10 is Before, 20 to 25 After, 12
// to 20 Inside and 8 to 12 Straddles. The edge tests come first, so an empty range at 10 counts as
// Before and is kept. With an empty window at 10, a pure insertion, a range of 10 to 12 is After.
Place place(uint32_t s, uint32_t e, uint32_t old_start, uint32_t old_end) {
  if (e <= old_start) return Place::Before;
  if (s >= old_end) return Place::After;
  if (old_start <= s && e <= old_end) return Place::Inside;
  return Place::Straddles;
}

// Adds in signed 64 bits so that a result out of range can be seen: 5 moved by -6 gives -1 and
// returns none instead of wrapping to a huge offset.
std::optional<uint32_t> shifted32(uint32_t v, int64_t shift) {
  const int64_t r = static_cast<int64_t>(v) + shift;
  if (r < 0 || r > static_cast<int64_t>(kU32Max)) return std::nullopt;
  return static_cast<uint32_t>(r);
}

}  // namespace

// Decides by address, not by content: a text equal to some part of the source but stored elsewhere
// is copied. An empty source also leads to a copy.
SnapText SnapText::capture(std::string_view text, std::string_view source) {
  // `std::less_equal` gives a total order over pointers, whereas the built-in `<=` is unspecified
  // for pointers into unrelated buffers, which is just the case being tested.
  const std::less_equal<const char*> le;
  if (!source.empty() && le(source.data(), text.data()) && le(text.data() + text.size(), source.data() + source.size())) {
    const auto start = static_cast<uint64_t>(text.data() - source.data());
    // Both ends of a span must fit 32 bits; a text that ends further on falls through to the copy.
    if (start + text.size() <= kU32Max) {
      SnapText t;
      t.v_ = Span{static_cast<uint32_t>(start), static_cast<uint32_t>(start + text.size())};
      return t;
    }
  }
  SnapText t;
  t.v_ = std::string(text);
  return t;
}

// The view points either into `source` or into this object's own copy, so both must outlive
// whatever keeps it. A copy ignores the shift, as it has no place in the source.
std::optional<std::string_view> SnapText::resolve(std::string_view source, int64_t shift) const {
  if (const auto* copy = std::get_if<std::string>(&v_)) return std::string_view(*copy);
  const Span& sp = std::get<Span>(v_);
  const auto r = shift_span(source, sp.start, sp.end, shift);
  if (!r) return std::nullopt;
  return source.substr(r->first, r->second - r->first);
}

std::optional<std::optional<std::string_view>> resolve_opt(const std::optional<SnapText>& text,
                                                           std::string_view source, int64_t shift) {
  // The inner type is spelled out on purpose: returning `std::nullopt` here would empty the outer
  // optional and turn an absent text into a refusal.
  if (!text) return std::optional<std::string_view>{};
  auto v = text->resolve(source, shift);
  if (!v) return std::nullopt;
  return std::optional<std::string_view>{*v};
}

SnapEntry SnapEntry::capture(const outline::OutlineEntry& entry, std::string_view source) {
  SnapEntry e;
  e.name = SnapText::capture(entry.name.view(), source);
  e.signature = SnapText::capture(entry.signature.view(), source);
  e.kind = SnapText::capture(entry.kind, source);
  e.start = static_cast<uint32_t>(entry.start_byte);
  e.end = static_cast<uint32_t>(entry.end_byte);
  e.symbol_type = static_cast<uint8_t>(entry.symbol_type);
  e.role = entry.role;
  e.arity = entry.arity;
  return e;
}

std::optional<outline::OutlineEntry> SnapEntry::resolve(std::string_view source, int64_t shift,
                                                        const LineIndex& lines) const {
  const int64_t s = static_cast<int64_t>(start) + shift, e = static_cast<int64_t>(end) + shift;
  // The sums are signed 64-bit, so an offset moved below zero is caught before the casts to
  // unsigned. With a shift of 5, an entry at 40 to 60 becomes 45 to 65 and needs a source of at
  // least 65 bytes.
  if (s < 0 || e < 0 || static_cast<uint64_t>(e) > source.size()) return std::nullopt;
  const auto n = name.resolve(source, shift);
  const auto sig = signature.resolve(source, shift);
  const auto k = kind.resolve(source, shift);
  if (!n || !sig || !k) return std::nullopt;
  outline::OutlineEntry out;
  out.name = outline::Text::borrowed(*n);
  out.signature = outline::Text::borrowed(*sig);
  out.kind = *k;
  out.start_byte = static_cast<uint64_t>(s);
  out.end_byte = static_cast<uint64_t>(e);
  // Positions are looked up again because a byte shift does not tell how many lines the edit added
  // or removed.
  std::tie(out.start_row, out.start_column) = lines.position(source, out.start_byte);
  std::tie(out.end_row, out.end_column) = lines.position(source, out.end_byte);
  out.role = role;
  out.symbol_type = static_cast<outline::SymbolType>(symbol_type);
  out.arity = arity;
  return out;
}

// One member that fails refuses the whole item, so an item never comes back with part of its
// members. The owner is a plain string and is copied without any shift.
std::optional<outline::ItemWithOwner> SnapItem::resolve(std::string_view source, int64_t shift,
                                                        const LineIndex& lines) const {
  outline::OutlineItem item;
  auto e = entry.resolve(source, shift, lines);
  if (!e) return std::nullopt;
  item.entry = std::move(*e);
  item.members.reserve(members.size());
  for (const auto& [m, is_public] : members) {
    auto me = m.resolve(source, shift, lines);
    if (!me) return std::nullopt;
    item.members.push_back(outline::OutlineMember{std::move(*me), is_public});
  }
  item.is_import = is_import;
  item.is_exported = is_exported;
  return outline::ItemWithOwner{std::move(item), owner};
}

std::pair<uint32_t, uint32_t> SnapPending::range() const {
  // One generic lambda serves both alternatives, which therefore must both keep fields named
  // `start` and `end`.
  return std::visit([](const auto& p) { return std::pair<uint32_t, uint32_t>{p.start, p.end}; }, v);
}

// Rebuilds the walk's record in three steps: map the entity, move the offsets, resolve the texts.
// Any step that fails refuses the row.
std::optional<references::Pending> SnapPending::resolve(std::string_view source, int64_t shift,
                                                         const EntityRemap& remap) const {
  auto text_of = [](std::string_view s) { return references::RefText::slice(s); };
  // Returns false only when a present text fails to resolve. An absent one returns true and leaves
  // `out` untouched, which is empty in the freshly made records below.
  auto opt_of = [&](const std::optional<SnapText>& t, std::optional<references::RefText>& out) {
    auto r = resolve_opt(t, source, shift);
    if (!r) return false;
    if (*r) out = text_of(**r);
    return true;
  };
  return std::visit(
      [&](const auto& p) -> std::optional<references::Pending> {
        const auto entity = remap.map(p.entity);
        const auto s = shifted32(p.start, shift), e = shifted32(p.end, shift);
        if (!entity || !s || !e) return std::nullopt;
        const auto name = p.name.resolve(source, shift);
        if (!name) return std::nullopt;
        using T = std::decay_t<decltype(p)>;
        // Chosen at compile time because the two alternatives have different fields: `p.alias`
        // would not compile for a `SnapName`.
        if constexpr (std::is_same_v<T, SnapRef>) {
          references::RawRef r;
          r.name = text_of(*name);
          if (!opt_of(p.alias, r.alias) || !opt_of(p.qualifier, r.qualifier) || !opt_of(p.receiver, r.receiver_name)) {
            return std::nullopt;
          }
          r.entity = *entity;
          r.start = *s;
          r.end = *e;
          r.sub = p.mode;
          r.kind = p.kind;
          r.call_arity = p.call_arity;
          r.args.reserve(p.args.size());
          for (const SnapArg& a : p.args) {
            references::RawArg ra;
            if (!opt_of(a.keyword, ra.keyword) || !opt_of(a.expression, ra.text)) return std::nullopt;
            ra.index = a.position;
            ra.cls = a.kind;
            r.args.push_back(std::move(ra));
          }
          return references::Pending{std::move(r)};
        } else {
          references::PendingName n{text_of(*name), *entity, *s, *e};
          // `is_super` selects the alternative to rebuild, reversing the flattening in
          // `capture_pending`.
          if (p.is_super) return references::Pending{references::SuperName{std::move(n)}};
          return references::Pending{references::TypeName{std::move(n)}};
        }
      },
      v);
}

// The fixed figures are estimates per record, and spare vector capacity is not counted. A snapshot
// holding just one signature and two entities gives 136 + 72 + 16 = 224.
uint64_t WalkSnapshot::approx_bytes() const {
  uint64_t total = 136 + 72 * signatures.size() + 8 * entities.size();
  for (const SnapItem& it : items) {
    total += 112 + entry_bytes(it.entry) + (it.owner ? it.owner->size() : 0);
    for (const auto& m : it.members) total += 72 + entry_bytes(m.first);
  }
  for (const SnapPending& p : pending) {
    total += 128;
    if (const auto* r = std::get_if<SnapRef>(&p.v)) {
      total += r->name.copied_bytes() + opt_bytes(r->alias) + opt_bytes(r->qualifier) + opt_bytes(r->receiver);
      for (const SnapArg& a : r->args) total += 56 + opt_bytes(a.keyword) + opt_bytes(a.expression);
    } else {
      total += std::get<SnapName>(p.v).name.copied_bytes();
    }
  }
  for (const SnapBinder& b : binders) total += 24 + b.name.copied_bytes();
  return total;
}

// Offsets are those of the old source, in the stored order of the items.
std::vector<Range32> WalkSnapshot::item_ranges() const {
  std::vector<Range32> out;
  out.reserve(items.size());
  for (const SnapItem& it : items) out.emplace_back(it.entry.start, it.entry.end);
  return out;
}

std::vector<SnapItem> capture_items(std::span<const outline::ItemWithOwner> items, std::string_view source) {
  std::vector<SnapItem> out;
  out.reserve(items.size());
  for (const auto& [item, owner] : items) {
    SnapItem s;
    s.entry = SnapEntry::capture(item.entry, source);
    s.members.reserve(item.members.size());
    for (const auto& m : item.members) s.members.emplace_back(SnapEntry::capture(m.entry, source), m.is_public);
    s.owner = owner;
    s.is_import = item.is_import;
    s.is_exported = item.is_exported;
    out.push_back(std::move(s));
  }
  return out;
}

// Keeps the order of the rows. Full references become `SnapRef`; type names and supertype names
// share `SnapName` and differ by its flag.
std::vector<SnapPending> capture_pending(std::span<const references::Pending> pending, std::string_view source) {
  std::vector<SnapPending> out;
  out.reserve(pending.size());
  for (const references::Pending& p : pending) {
    if (const auto* r = std::get_if<references::RawRef>(&p)) {
      SnapRef s;
      s.name = SnapText::capture(r->name.view(), source);
      s.alias = capture_opt(r->alias, source);
      s.qualifier = capture_opt(r->qualifier, source);
      s.receiver = capture_opt(r->receiver_name, source);
      s.entity = saturate32(r->entity);
      s.start = r->start;
      s.end = r->end;
      s.mode = r->sub;
      s.kind = r->kind;
      s.call_arity = r->call_arity;
      s.args.reserve(r->args.size());
      for (const references::RawArg& a : r->args) {
        s.args.push_back(SnapArg{capture_opt(a.keyword, source), capture_opt(a.text, source), a.index, a.cls});
      }
      out.push_back(SnapPending{std::move(s)});
    } else {
      const bool is_super = std::holds_alternative<references::SuperName>(p);
      // The alternatives are picked by index, so this relies on `SuperName` being at index 2 of
      // the variant; if the order changed, `std::get` would throw.
      const references::PendingName& n = is_super ? static_cast<const references::PendingName&>(std::get<2>(p))
                                                  : static_cast<const references::PendingName&>(std::get<1>(p));
      out.push_back(SnapPending{SnapName{SnapText::capture(n.name.view(), source), saturate32(n.entity), n.start,
                                         n.end, is_super}});
    }
  }
  return out;
}

std::vector<SnapBinder> capture_binders(std::span<const references::LocalDecl> binders, std::string_view source) {
  std::vector<SnapBinder> out;
  out.reserve(binders.size());
  for (const references::LocalDecl& b : binders) {
    out.push_back(SnapBinder{SnapText::capture(b.name.view(), source), b.start, b.end});
  }
  return out;
}

// One output per input, in the same order, because `retained_signatures` uses an entity index as
// the position in this list.
std::vector<Range32> capture_entities(std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<Range32> out;
  out.reserve(ranges.size());
  for (const auto& [s, e] : ranges) out.emplace_back(saturate32(s), saturate32(e));
  return out;
}

// Both lists keep the snapshot's order. For a window of 100 to 120 with delta 5, an item at 10 to
// 50 stays, one at 130 to 160 moves to 135 to 165, one at 105 to 115 is left out, and one at 90 to
// 110 refuses the whole split.
std::optional<std::pair<std::vector<outline::ItemWithOwner>, std::vector<outline::ItemWithOwner>>> split_items(
    std::span<const SnapItem> items, std::string_view source, const DirtyWindow& window, const LineIndex& lines) {
  std::vector<outline::ItemWithOwner> before, after;
  for (const SnapItem& it : items) {
    switch (place(it.entry.start, it.entry.end, window.old_start, window.old_end)) {
      case Place::Before: {
        auto r = it.resolve(source, 0, lines);
        if (!r) return std::nullopt;
        before.push_back(std::move(*r));
        break;
      }
      case Place::After: {
        auto r = it.resolve(source, window.delta, lines);
        if (!r) return std::nullopt;
        after.push_back(std::move(*r));
        break;
      }
      case Place::Inside:
        break;
      case Place::Straddles:
        return std::nullopt;
    }
  }
  return std::pair{std::move(before), std::move(after)};
}

// Applies the same placement to pending rows and to binders, each by its own range. Either kind
// can refuse the whole result.
std::optional<RetainedRows> split_rows(const WalkSnapshot& snapshot, std::string_view source,
                                       const DirtyWindow& window, const EntityRemap& remap) {
  RetainedRows rows;
  for (const SnapPending& p : snapshot.pending) {
    const auto [s, e] = p.range();
    const Place where = place(s, e, window.old_start, window.old_end);
    if (where == Place::Straddles) return std::nullopt;
    // Skipped before resolving, so a row inside the window cannot cause a refusal when its entity
    // has no mapping.
    if (where == Place::Inside) continue;
    const bool after = where == Place::After;
    auto r = p.resolve(source, after ? window.delta : 0, remap);
    if (!r) return std::nullopt;
    (after ? rows.pending_after : rows.pending_before).push_back(std::move(*r));
  }
  // Binders carry no entity index, so moving the range and resolving the name is enough.
  for (const SnapBinder& b : snapshot.binders) {
    const Place where = place(b.start, b.end, window.old_start, window.old_end);
    if (where == Place::Straddles) return std::nullopt;
    if (where == Place::Inside) continue;
    const int64_t shift = where == Place::After ? window.delta : 0;
    const auto s = shifted32(b.start, shift), e = shifted32(b.end, shift);
    const auto name = b.name.resolve(source, shift);
    if (!s || !e || !name) return std::nullopt;
    references::LocalDecl d{*s, *e, references::RefText::slice(*name)};
    (where == Place::After ? rows.binders_after : rows.binders_before).push_back(std::move(d));
  }
  return rows;
}

// Keeps a signature by the range of its entity in the old source, then renumbers it.
std::optional<std::vector<similar::ProductSignature>> retained_signatures(const WalkSnapshot& snapshot,
                                                                           uint32_t old_start, uint32_t old_end,
                                                                           const EntityRemap& remap) {
  std::vector<similar::ProductSignature> out;
  for (const similar::ProductSignature& sig : snapshot.signatures) {
    // Guards the lookup below: an index past the stored entities refuses instead of reading out of
    // bounds.
    if (sig.entity >= snapshot.entities.size()) return std::nullopt;
    const auto [s, e] = snapshot.entities[sig.entity];
    // Unlike in the split functions, a range that straddles an edge is skipped and does not
    // refuse. For a window of 100 to 120, an entity at 90 to 110 loses its row, as does one at 0
    // to 500 that encloses the window.
    if (!(e <= old_start || s >= old_end)) continue;
    const auto mapped = remap.map(sig.entity);
    // An entity outside the window should still exist in the new walk, so a missing mapping gives
    // up the whole result rather than losing one row silently.
    if (!mapped) return std::nullopt;
    similar::ProductSignature kept = sig;
    kept.entity = *mapped;
    out.push_back(kept);
  }
  return out;
}

}  // namespace pelnar::walk_reuse
