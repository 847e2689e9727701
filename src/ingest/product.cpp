/*
 * Turns a file's product into bytes and back. Encoding appends a header and eight sections to a
 * buffer through ByteWriter, and decoding walks them through Reader in the same order, so a change
 * to one side's layout needs the same change on the other. decode_product_view checks the whole
 * input and returns views into it, and decode_product runs it first and then copies the texts out.
 * Call arguments stay encoded in the view and are read again by ArgRange::Iter. Entry kinds go
 * through one process-wide, lock-guarded table, so their texts depend on neither the input nor the
 * product.
 */
#include "ingest/product.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "util/bytes.h"
#include "util/utf8.h"

namespace pelnar::ingest::product {
namespace {

// Copies the text into the error. The Err converts to a Result of whatever value type the calling
// method returns, so one helper serves them all.
Err<ProductError> fail(std::string_view text) { return Err(ProductError{std::string(text)}); }

// Reservation caps: a corrupt count never forces a large allocation.
constexpr size_t kSmallCap = 16;
constexpr size_t kListCap = 64;
constexpr size_t kRowCap = 1024;
// Smallest encoded sizes, for reserving items, members and references from
// the bytes that remain.
constexpr size_t kMinEntry = 1 + 1 + 1 + 4 + 6 * 4 + 4 + 4;
// 39 bytes of entry plus a flags byte and the member count make 44. The parent index is left out
// because only nested items carry one.
constexpr size_t kMinItem = kMinEntry + 1 + 4;
// An entry and its visibility byte, 40 in all.
constexpr size_t kMinMember = kMinEntry + 1;
// In order: entity, name length, kind, start, end, mode, the absent-tags of qualifier and alias,
// and flags, 21 bytes. A field added to every reference must be added here too, or the reservation
// overshoots.
constexpr size_t kMinRef = 4 + 4 + 1 + 4 + 4 + 1 + 1 + 1 + 1;

// Only the reservation is capped, not the list: a count of 1000 with a cap of 16 reserves 16, and
// the vector grows as elements are really read.
size_t reserve_for(uint32_t count, size_t cap) { return std::min<size_t>(count, cap); }
// Bounds the reservation by what the input could hold: with 4400 bytes left and 44 per item, a
// claimed count of 4000 reserves 100.
size_t reserve_by_size(uint32_t count, size_t remaining, size_t min_size) {
  return std::min<size_t>(count, remaining / min_size);
}

}  // namespace

// ---- kinds -----------------------------------------------------------------

std::string_view intern_kind(std::string_view kind) {
  // Both functors must declare is_transparent for find to accept a string_view without building a
  // std::string on each lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  // Never destroyed: handed-out texts stay valid until the process ends.
  static auto* mu = new std::shared_mutex;
  static auto* kinds = new std::unordered_set<std::string, Hash, Eq>;
  {
    // Most lookups can end here once a kind is known, and readers under the shared lock do not
    // block each other. The set's elements never move on a rehash, so the returned view outlives
    // the lock.
    std::shared_lock lock(*mu);
    auto it = kinds->find(kind);
    if (it != kinds->end()) return *it;
  }
  std::unique_lock lock(*mu);
  // Looked up again because another thread may have inserted the kind between the release of the
  // shared lock and the grant of this one.
  auto it = kinds->find(kind);
  if (it == kinds->end()) it = kinds->emplace(kind).first;
  return *it;
}

// ---- encoding ----------------------------------------------------------------

void ByteWriter::grow(size_t n) {
  // Doubling keeps the fills (and the moves of a reallocation) to a few per
  // product; a fresh buffer starts at a size most files fit.
  const size_t want = std::max({at_ + n, buf_.size() * 2, size_t{4096}});
  // Room for n bytes past the write position at least. With at_ 5000, a size of 8192 and n 4000,
  // the need is 9000 but doubling wins and the buffer becomes 16384.
  buf_.resize(want);
}

// Positions are 64-bit in memory and 32-bit in the encoding. UINT32_MAX itself still fits;
// anything above fails with nothing written, instead of being cut to a wrong position.
Result<Unit, ProductError> push_pos(ByteWriter& w, uint64_t v) {
  if (v > UINT32_MAX) return fail(kPositionTooLarge);
  w.u32(static_cast<uint32_t>(v));
  return Unit{};
}

// Writes the fields in the order entry_view reads them. A position that is too large returns
// midway, leaving the first fields in the writer, so the caller has to rewind, as
// encode_product_into does.
Result<Unit, ProductError> push_entry(ByteWriter& w, const outline::OutlineEntry& e) {
  w.u8(e.role);
  w.u8(static_cast<uint8_t>(e.symbol_type));
  w.u8(e.arity);
  push_str(w, e.name.view());
  for (uint64_t v : {e.start_byte, e.end_byte, e.start_row, e.start_column, e.end_row, e.end_column})
    PELNAR_TRY(push_pos(w, v));
  push_str(w, e.signature.view());
  push_str(w, e.kind);
  return Unit{};
}

// The fields have fixed widths and come first, so from_prior can check size, time, identity and
// hash at the kOff offsets without decoding the rest. Reordering them breaks those offsets.
void push_header(ByteWriter& w, const Header& h) {
  w.bytes(kMagic.data(), kMagic.size());
  w.u32(kFormatGeneration);
  w.u64(h.size);
  w.u64(h.mtime_ns);
  w.u64(h.source_hash);
  w.u64(h.extraction_identity);
  w.u32(h.error_nodes);
  w.u64(h.error_bytes);
}

// Writes a reference up to its arguments; the caller must follow with exactly arg_count calls of
// push_arg. The count is narrowed to 16 bits here, so it has to be bounded beforehand, as
// encode_body does.
void push_ref_head(ByteWriter& w, const RefHead& r, size_t arg_count) {
  w.u32(r.entity);
  push_str(w, r.name);
  w.u8(r.kind);
  w.u32(r.start);
  w.u32(r.end);
  w.u8(r.mode);
  push_opt_str(w, r.qualifier);
  push_opt_str(w, r.alias);
  // 255 stands for an arity that is not known and is expressed by leaving the byte out.
  const bool arity = r.call_arity != 255;
  // Each bit announces an optional part: 1 receiver, 2 receiver type with its evidence, 4
  // arguments, 8 arity. A receiver and two arguments without an arity give 5. The parts follow in
  // the order 1, 2, 8, 4, not in bit order, and the decoder tests them the same way.
  uint8_t flags = (r.receiver ? 1 : 0) | (r.receiver_type ? 2 : 0) | (arg_count > 0 ? 4 : 0) | (arity ? 8 : 0);
  w.u8(flags);
  if (r.receiver) push_str(w, *r.receiver);
  if (r.receiver_type) {
    push_str(w, *r.receiver_type);
    w.u8(r.receiver_evidence);
  }
  if (arity) w.u8(r.call_arity);
  if (arg_count > 0) w.u16(static_cast<uint16_t>(arg_count));
}

namespace {

// The view borrows the optional's string, so the product must stay unchanged while it is used. An
// empty string stays present and is not turned into nullopt.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Writes the sections in the order decode_product_view numbers them. On false the writer holds a
// partial product, which the caller discards.
bool encode_body(const FileProduct& p, ByteWriter& w) {
  push_header(w, {p.size, p.mtime_ns, p.source_hash, p.extraction_identity, p.error_nodes, p.error_bytes});
  if (!push_outline_sections(w, p.error_spans, p.swallows, p.items)) return false;
  w.u32(static_cast<uint32_t>(p.refs.size()));
  for (const ProductRef& r : p.refs) {
    // One reference over the limit fails the whole product; dropping or cutting its arguments
    // would store something the file does not say.
    if (r.args.size() > kMaxArgs) return false;
    push_ref_head(w,
                  {r.entity, r.name, r.kind, r.start, r.end, r.mode, opt_view(r.qualifier), opt_view(r.alias),
                   opt_view(r.receiver), opt_view(r.receiver_type), r.receiver_evidence, r.call_arity},
                  r.args.size());
    for (const ProductArg& a : r.args) push_arg(w, a.position, a.kind, opt_view(a.keyword), opt_view(a.expr));
  }
  w.u32(static_cast<uint32_t>(p.params.size()));
  for (const EntityParams& row : p.params) {
    w.u32(row.entity);
    w.u32(static_cast<uint32_t>(row.params.size()));
    for (const ProductParam& param : row.params) {
      push_str(w, param.name);
      push_opt_str(w, opt_view(param.annotation));
    }
  }
  w.u32(static_cast<uint32_t>(p.returns.size()));
  for (const ProductReturn& r : p.returns) {
    push_str(w, r.name);
    push_str(w, r.type);
  }
  w.u32(static_cast<uint32_t>(p.signatures.size()));
  for (const ProductSignature& s : p.signatures) {
    w.u32(s.entity);
    w.u32(s.shingles);
    // No length is written: a sketch has a fixed size, which Reader::take relies on.
    w.bytes(s.sketch.data(), s.sketch.size());
  }
  w.u32(static_cast<uint32_t>(p.requests.size()));
  for (const ProductRequest& r : p.requests) {
    w.u32(r.entity);
    w.u32(r.start);
    w.u32(r.end);
    push_str(w, r.verb);
    push_str(w, r.target);
  }
  return true;
}

}  // namespace

// Writes sections 2 and 3. Returns false as soon as an entry has a position that does not fit 32
// bits, with the earlier items already written.
bool push_swallows_and_items(ByteWriter& w, std::span<const outline::SwallowRecovery> swallows,
                             std::span<const outline::OutlineItem> items) {
  w.u32(static_cast<uint32_t>(swallows.size()));
  for (const outline::SwallowRecovery& s : swallows) {
    w.u32(s.start_byte);
    w.u32(s.lifted);
  }
  w.u32(static_cast<uint32_t>(items.size()));
  for (const outline::OutlineItem& item : items) {
    if (!push_entry(w, item.entry)) return false;
    const bool nested = item.parent != outline::kNoParent;
    // The parent index follows only when bit 4 is set, so a top-level item costs no bytes for it.
    // A nested, exported item that is no import gives 6, then its parent's index in this same
    // list.
    w.u8(static_cast<uint8_t>((nested ? 4 : 0) | (item.is_exported ? 2 : 0) | (item.is_import ? 1 : 0)));
    if (nested) w.u32(item.parent);
    w.u32(static_cast<uint32_t>(item.members.size()));
    for (const outline::OutlineMember& m : item.members) {
      if (!push_entry(w, m.entry)) return false;
      w.u8(m.is_public ? 1 : 0);
    }
  }
  return true;
}

// Appends to buf, which may already hold other bytes. On failure the writer goes back to where it
// started, so a partial product does not stay behind them, and finish runs in both cases.
bool encode_product_into(const FileProduct& p, Bytes& buf) {
  const size_t start = buf.size();
  ByteWriter w(buf);
  const bool ok = encode_body(p, w);
  if (!ok) w.rewind(start);
  w.finish();
  return ok;
}

// ---- reader ------------------------------------------------------------------

Result<std::span<const uint8_t>, ProductError> Reader::advance(size_t n) {
  // Compared with what remains rather than by adding n to pos_, so a huge length read from the
  // input cannot wrap around. On failure the position does not move.
  if (n > remaining()) return fail(kTruncated);
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t, ProductError> Reader::u8() {
  PELNAR_TRY_ASSIGN(auto b, advance(1));
  return b[0];
}
Result<uint16_t, ProductError> Reader::u16() {
  PELNAR_TRY_ASSIGN(auto b, advance(2));
  return util::load_le<uint16_t>(b.data());
}
Result<uint32_t, ProductError> Reader::u32() {
  PELNAR_TRY_ASSIGN(auto b, advance(4));
  return util::load_le<uint32_t>(b.data());
}
Result<uint64_t, ProductError> Reader::u64() {
  PELNAR_TRY_ASSIGN(auto b, advance(8));
  return util::load_le<uint64_t>(b.data());
}

// For lists whose elements take at least one byte each: with 10 bytes left a count of 11 cannot be
// true. This also bounds the loops that run on the count.
Result<uint32_t, ProductError> Reader::count() {
  PELNAR_TRY_ASSIGN(uint32_t n, u32());
  if (n > remaining()) return fail(kCountTooLarge);
  return n;
}

// A 32-bit length and then the bytes, which must be valid UTF-8. The view points into the input,
// which therefore has to outlive it.
Result<std::string_view, ProductError> Reader::str_borrowed() {
  PELNAR_TRY_ASSIGN(uint32_t len, u32());
  PELNAR_TRY_ASSIGN(auto b, advance(len));
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!utf8::valid(s)) return fail(kNotUtf8);
  return s;
}

Result<std::string, ProductError> Reader::str() {
  PELNAR_TRY_ASSIGN(std::string_view s, str_borrowed());
  return std::string(s);
}

// Any nonzero tag counts as present. Absent takes one byte, while a present empty string takes
// five and comes back as an empty view, so the two stay distinct.
Result<std::optional<std::string_view>, ProductError> Reader::opt_str_borrowed() {
  PELNAR_TRY_ASSIGN(uint8_t present, u8());
  if (present == 0) return std::optional<std::string_view>();
  PELNAR_TRY_ASSIGN(std::string_view s, str_borrowed());
  return std::optional<std::string_view>(s);
}

Result<std::span<const uint8_t, kSketchSize>, ProductError> Reader::take() {
  PELNAR_TRY_ASSIGN(auto b, advance(kSketchSize));
  return std::span<const uint8_t, kSketchSize>(b.data(), kSketchSize);
}

// Unknown role and type tags are refused rather than mapped to a default. Name and signature
// borrow from the input; the kind is interned and so does not.
Result<outline::OutlineEntry, ProductError> Reader::entry_view() {
  outline::OutlineEntry e;
  PELNAR_TRY_ASSIGN(uint8_t role, u8());
  if (role > 1) return Err(ProductError{"unknown entry role tag " + std::to_string(role)});
  PELNAR_TRY_ASSIGN(uint8_t st, u8());
  auto type = outline::symbol_type_from_byte(st);
  if (!type) return Err(ProductError{"unknown symbol type tag " + std::to_string(st)});
  e.role = role;
  e.symbol_type = *type;
  PELNAR_TRY_ASSIGN(e.arity, u8());
  PELNAR_TRY_ASSIGN(std::string_view name, str_borrowed());
  e.name = outline::Text::borrowed(name);
  PELNAR_TRY_ASSIGN(e.start_byte, u32());
  PELNAR_TRY_ASSIGN(e.end_byte, u32());
  PELNAR_TRY_ASSIGN(e.start_row, u32());
  PELNAR_TRY_ASSIGN(e.start_column, u32());
  PELNAR_TRY_ASSIGN(e.end_row, u32());
  PELNAR_TRY_ASSIGN(e.end_column, u32());
  PELNAR_TRY_ASSIGN(std::string_view sig, str_borrowed());
  e.signature = outline::Text::borrowed(sig);
  PELNAR_TRY_ASSIGN(std::string_view kind, str_borrowed());
  e.kind = intern_kind(kind);
  return e;
}

Result<outline::OutlineEntry, ProductError> Reader::entry() {
  PELNAR_TRY_ASSIGN(auto e, entry_view());
  return own_entry(e);
}

Result<std::vector<outline::SwallowRecovery>, ProductError> read_swallows(Reader& r) {
  PELNAR_TRY_ASSIGN(uint32_t n, r.count());
  std::vector<outline::SwallowRecovery> out;
  // Reserves at most 16 places up front; a longer list grows in push_back.
  out.reserve(reserve_for(n, kSmallCap));
  for (uint32_t i = 0; i < n; ++i) {
    outline::SwallowRecovery s;
    PELNAR_TRY_ASSIGN(s.start_byte, r.u32());
    PELNAR_TRY_ASSIGN(s.lifted, r.u32());
    out.push_back(s);
  }
  return out;
}

// Copies only texts that are borrowed; a text already owned is taken as it is. Needed before an
// entry may outlive the bytes it was decoded from.
outline::OutlineEntry own_entry(const outline::OutlineEntry& e) {
  outline::OutlineEntry o;
  o.name = e.name.is_borrowed() ? outline::Text::owned(std::string(e.name.view())) : e.name;
  o.signature = e.signature.is_borrowed() ? outline::Text::owned(std::string(e.signature.view())) : e.signature;
  o.kind = intern_kind(e.kind);
  o.start_byte = e.start_byte;
  o.end_byte = e.end_byte;
  o.start_row = e.start_row;
  o.start_column = e.start_column;
  o.end_row = e.end_row;
  o.end_column = e.end_column;
  o.role = e.role;
  o.symbol_type = e.symbol_type;
  o.arity = e.arity;
  return o;
}

// ---- decoding ----------------------------------------------------------------

Result<ProductView, ProductError> decode_product_view(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail(kTruncated);
  // Magic, then generation, then the rest: a short foreign file is reported as foreign, and bytes
  // of another generation are refused before their layout is relied on.
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != kMagic) return fail(kBadMagic);
  if (bytes.size() < 8) return fail(kTruncated);
  if (util::load_le<uint32_t>(bytes.data() + 4) != kFormatGeneration) return fail(kOtherGeneration);
  // 4 bytes of magic, 4 of generation, 8 of size and 8 of time: what the two direct loads below
  // need. From the source hash on, Reader does the bounds checks.
  if (bytes.size() < 24) return fail(kTruncated);

  ProductView v;
  v.size = util::load_le<uint64_t>(bytes.data() + kOffSize);
  v.mtime_ns = util::load_le<uint64_t>(bytes.data() + kOffMtime);
  Reader r(bytes, kOffSourceHash);
  PELNAR_TRY_ASSIGN(v.source_hash, r.u64());
  PELNAR_TRY_ASSIGN(v.extraction_identity, r.u64());
  PELNAR_TRY_ASSIGN(v.error_nodes, r.u32());
  PELNAR_TRY_ASSIGN(v.error_bytes, r.u64());

  // 1. error spans
  PELNAR_TRY_ASSIGN(uint32_t n_spans, r.count());
  v.error_spans.reserve(reserve_for(n_spans, kSmallCap));
  for (uint32_t i = 0; i < n_spans; ++i) {
    ErrorSpan s;
    PELNAR_TRY_ASSIGN(s.start, r.u32());
    PELNAR_TRY_ASSIGN(s.end, r.u32());
    v.error_spans.push_back(s);
  }
  // 2. swallows
  PELNAR_TRY_ASSIGN(v.swallows, read_swallows(r));
  // 3. items
  PELNAR_TRY_ASSIGN(uint32_t n_items, r.count());
  v.items.reserve(reserve_by_size(n_items, r.remaining(), kMinItem));
  for (uint32_t i = 0; i < n_items; ++i) {
    outline::OutlineItem item;
    PELNAR_TRY_ASSIGN(item.entry, r.entry_view());
    PELNAR_TRY_ASSIGN(uint8_t flags, r.u8());
    item.is_import = (flags & 1) != 0;
    item.is_exported = (flags & 2) != 0;
    if ((flags & 4) != 0) {
      PELNAR_TRY_ASSIGN(item.parent, r.u32());
      // Compared with the full count and not with i, because a parent may come later in the list.
      // An item naming itself is refused.
      if (item.parent >= n_items || item.parent == i) return Err(ProductError{std::string(kBadParent)});
    }
    PELNAR_TRY_ASSIGN(uint32_t n_members, r.count());
    item.members.reserve(reserve_by_size(n_members, r.remaining(), kMinMember));
    for (uint32_t j = 0; j < n_members; ++j) {
      outline::OutlineMember m;
      PELNAR_TRY_ASSIGN(m.entry, r.entry_view());
      PELNAR_TRY_ASSIGN(uint8_t pub, r.u8());
      m.is_public = (pub & 1) != 0;
      item.members.push_back(std::move(m));
    }
    v.items.push_back(std::move(item));
  }
  // 4. references
  PELNAR_TRY_ASSIGN(uint32_t n_refs, r.count());
  v.refs.reserve(reserve_by_size(n_refs, r.remaining(), kMinRef));
  for (uint32_t i = 0; i < n_refs; ++i) {
    RefView ref;
    PELNAR_TRY_ASSIGN(ref.entity, r.u32());
    PELNAR_TRY_ASSIGN(ref.name, r.str_borrowed());
    PELNAR_TRY_ASSIGN(ref.kind, r.u8());
    PELNAR_TRY_ASSIGN(ref.start, r.u32());
    PELNAR_TRY_ASSIGN(ref.end, r.u32());
    PELNAR_TRY_ASSIGN(ref.mode, r.u8());
    PELNAR_TRY_ASSIGN(ref.qualifier, r.opt_str_borrowed());
    PELNAR_TRY_ASSIGN(ref.alias, r.opt_str_borrowed());
    PELNAR_TRY_ASSIGN(uint8_t flags, r.u8());
    if (flags & 1) {
      PELNAR_TRY_ASSIGN(ref.receiver, r.str_borrowed());
    }
    if (flags & 2) {
      PELNAR_TRY_ASSIGN(ref.receiver_type, r.str_borrowed());
      PELNAR_TRY_ASSIGN(ref.receiver_evidence, r.u8());
    }
    // Bit 8 is tested before bit 4 because the arity byte is written ahead of the argument count.
    if (flags & 8) {
      PELNAR_TRY_ASSIGN(ref.call_arity, r.u8());
    }
    if (flags & 4) {
      PELNAR_TRY_ASSIGN(ref.arg_count, r.u16());
      // The arguments have no total length, so they are walked once to check them and find their
      // end. Their values are dropped and only the byte range is kept, which spares the view a
      // list per reference.
      const size_t from = r.pos();
      for (uint16_t a = 0; a < ref.arg_count; ++a) {
        PELNAR_TRY(r.u16());
        PELNAR_TRY(r.u8());
        PELNAR_TRY(r.opt_str_borrowed());
        PELNAR_TRY(r.opt_str_borrowed());
      }
      ref.arg_bytes = bytes.subspan(from, r.pos() - from);
    }
    v.refs.push_back(ref);
  }
  // 5. parameter rows
  PELNAR_TRY_ASSIGN(uint32_t n_params, r.count());
  v.params.reserve(reserve_for(n_params, kRowCap));
  for (uint32_t i = 0; i < n_params; ++i) {
    ParamsView row;
    PELNAR_TRY_ASSIGN(row.entity, r.u32());
    PELNAR_TRY_ASSIGN(uint32_t n, r.count());
    row.params.reserve(reserve_for(n, kListCap));
    for (uint32_t j = 0; j < n; ++j) {
      ParamView p;
      PELNAR_TRY_ASSIGN(p.name, r.str_borrowed());
      PELNAR_TRY_ASSIGN(p.annotation, r.opt_str_borrowed());
      row.params.push_back(p);
    }
    v.params.push_back(std::move(row));
  }
  // 6. return rows
  PELNAR_TRY_ASSIGN(uint32_t n_returns, r.count());
  v.returns.reserve(reserve_for(n_returns, kRowCap));
  for (uint32_t i = 0; i < n_returns; ++i) {
    ReturnView ret;
    PELNAR_TRY_ASSIGN(ret.name, r.str_borrowed());
    PELNAR_TRY_ASSIGN(ret.type, r.str_borrowed());
    v.returns.push_back(ret);
  }
  // 7. signatures
  PELNAR_TRY_ASSIGN(uint32_t n_sigs, r.count());
  v.signatures.reserve(reserve_for(n_sigs, kRowCap));
  for (uint32_t i = 0; i < n_sigs; ++i) {
    PELNAR_TRY_ASSIGN(uint32_t entity, r.u32());
    PELNAR_TRY_ASSIGN(uint32_t shingles, r.u32());
    PELNAR_TRY_ASSIGN(auto sketch, r.take());
    v.signatures.push_back(SignatureView{sketch, entity, shingles});
  }
  // 8. requests
  PELNAR_TRY_ASSIGN(uint32_t n_requests, r.count());
  v.requests.reserve(reserve_for(n_requests, kRowCap));
  for (uint32_t i = 0; i < n_requests; ++i) {
    RequestView q;
    PELNAR_TRY_ASSIGN(q.entity, r.u32());
    PELNAR_TRY_ASSIGN(q.start, r.u32());
    PELNAR_TRY_ASSIGN(q.end, r.u32());
    PELNAR_TRY_ASSIGN(q.verb, r.str_borrowed());
    PELNAR_TRY_ASSIGN(q.target, r.str_borrowed());
    v.requests.push_back(q);
  }
  // The input must be exactly one product. A caller holding a larger buffer passes just the
  // product's part, as from_prior does with its subspan.
  if (r.remaining() != 0) return fail(kTrailing);
  return v;
}

namespace {
std::optional<std::string> own(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}
}  // namespace

// The result borrows nothing from `bytes`, which from_blob depends on: it gives the bytes away to
// the pack writer and keeps the product.
Result<FileProduct, ProductError> decode_product(std::span<const uint8_t> bytes) {
  PELNAR_TRY_ASSIGN(ProductView v, decode_product_view(bytes));
  FileProduct p;
  p.size = v.size;
  p.mtime_ns = v.mtime_ns;
  p.source_hash = v.source_hash;
  p.extraction_identity = v.extraction_identity;
  p.error_nodes = v.error_nodes;
  p.error_bytes = v.error_bytes;
  p.error_spans = std::move(v.error_spans);
  p.swallows = std::move(v.swallows);
  p.items = std::move(v.items);
  // The moved items still have names and signatures that point into the input, so each entry,
  // members included, is replaced by an owning copy.
  for (outline::OutlineItem& item : p.items) {
    item.entry = own_entry(item.entry);
    for (outline::OutlineMember& m : item.members) m.entry = own_entry(m.entry);
  }
  p.refs.reserve(v.refs.size());
  for (const RefView& r : v.refs) {
    ProductRef o;
    o.name = std::string(r.name);
    o.qualifier = own(r.qualifier);
    o.alias = own(r.alias);
    o.receiver = own(r.receiver);
    o.receiver_type = own(r.receiver_type);
    o.entity = r.entity;
    o.start = r.start;
    o.end = r.end;
    o.kind = r.kind;
    o.mode = r.mode;
    o.receiver_evidence = r.receiver_evidence;
    o.call_arity = r.call_arity;
    o.args.reserve(std::min<size_t>(r.arg_count, kListCap));
    // args() decodes the kept byte range again, one argument per step.
    for (const ArgView& a : r.args()) o.args.push_back(ProductArg{own(a.keyword), own(a.expr), a.position, a.kind});
    p.refs.push_back(std::move(o));
  }
  p.params.reserve(v.params.size());
  for (const ParamsView& row : v.params) {
    EntityParams o{row.entity, {}};
    o.params.reserve(row.params.size());
    for (const ParamView& param : row.params) o.params.push_back({std::string(param.name), own(param.annotation)});
    p.params.push_back(std::move(o));
  }
  p.returns.reserve(v.returns.size());
  for (const ReturnView& ret : v.returns) p.returns.push_back({std::string(ret.name), std::string(ret.type)});
  p.signatures.reserve(v.signatures.size());
  for (const SignatureView& s : v.signatures) {
    ProductSignature o;
    std::copy(s.sketch.begin(), s.sketch.end(), o.sketch.begin());
    o.entity = s.entity;
    o.shingles = s.shingles;
    p.signatures.push_back(o);
  }
  p.requests.reserve(v.requests.size());
  for (const RequestView& q : v.requests)
    p.requests.push_back({std::string(q.verb), std::string(q.target), q.entity, q.start, q.end});
  return p;
}

// ---- argument iteration ------------------------------------------------------

ArgRange::Iter::Iter(std::span<const uint8_t> bytes, uint16_t left) : bytes_(bytes), left_(left), done_(false) {
  // Reads the first argument at once, so a new iterator is either ready to use or, with no
  // arguments, already done.
  load();
}

// Decodes the argument at pos_ into cur_ and moves pos_ behind it. With none left it only marks
// the end.
void ArgRange::Iter::load() {
  if (left_ == 0) {
    done_ = true;
    return;
  }
  Reader r(bytes_, pos_);
  auto pos = r.u16();
  // Each read runs only if the one before succeeded, and a failure is passed down the chain, so
  // testing the last result covers all four.
  auto kind = pos ? r.u8() : Result<uint8_t, ProductError>(fail(kTruncated));
  auto kw = kind ? r.opt_str_borrowed() : Result<std::optional<std::string_view>, ProductError>(fail(kTruncated));
  auto ex = kw ? r.opt_str_borrowed() : Result<std::optional<std::string_view>, ProductError>(fail(kTruncated));
  if (!ex) {
    // The view decoder checked these bytes; a failure ends the iteration.
    left_ = 0;
    done_ = true;
    return;
  }
  cur_ = ArgView{*pos, *kind, *kw, *ex};
  pos_ = r.pos();
}

// left_ includes the current argument. With two, it is 2 on the first, 1 on the second, and the
// next step makes it 0 and ends the iteration; further steps stay at the end.
ArgRange::Iter& ArgRange::Iter::operator++() {
  if (left_ > 0) --left_;
  load();
  return *this;
}

}  // namespace pelnar::ingest::product
