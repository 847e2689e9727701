// The per-file product: everything extraction learned about one source file
// (outline, references with call arguments, parameter and return facts,
// similarity sketches, request sites, syntax-error statistics) in one
// little-endian encoding, magic "PPRD", format generation `kFormatGeneration`. `FileProduct`
// is the owned form; `ProductView` reads an encoding in place.
//
// Layout: a 52-byte header at fixed offsets (other code reads the magic,
// the generation, size, mtime, source hash and extraction identity in
// place), then eight counted sections: error spans, swallow records, items,
// references, parameter rows, return rows, signatures, requests. Texts are
// a u32 length and the bytes; an optional text is a byte 0 or 1 (then the
// text); a list is a u32 count and the elements.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outline/walk.h"
#include "similar/signature_row.h"
#include "util/bytes.h"
#include "util/result.h"

namespace pelnar::ingest::product {

inline constexpr uint32_t kFormatGeneration = 27;
inline constexpr size_t kHeaderSize = 52;
inline constexpr size_t kSketchSize = similar::kSketchBytes;
inline constexpr size_t kMaxArgs = 65535;
inline constexpr std::string_view kMagic = "PPRD";

// Header offsets.
inline constexpr size_t kOffSize = 8;
inline constexpr size_t kOffMtime = 16;
inline constexpr size_t kOffSourceHash = 24;
inline constexpr size_t kOffIdentity = 32;
inline constexpr size_t kOffErrorNodes = 40;
inline constexpr size_t kOffErrorBytes = 44;

// The decoders' fixed texts.
inline constexpr std::string_view kTruncated = "truncated product";
inline constexpr std::string_view kBadMagic = "bad product magic";
inline constexpr std::string_view kOtherGeneration = "product from a different format generation";
inline constexpr std::string_view kCountTooLarge = "product count exceeds remaining bytes";
inline constexpr std::string_view kNotUtf8 = "product string is not UTF-8";
inline constexpr std::string_view kTrailing = "trailing bytes after product";
inline constexpr std::string_view kBadParent = "item parent out of range";
// The encoder's one failure.
inline constexpr std::string_view kPositionTooLarge = "position exceeds u32";

struct ProductError {
  std::string text;
  const std::string& message() const { return text; }
};

using Bytes = std::vector<uint8_t>;

struct ErrorSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(ErrorSpan, ErrorSpan) = default;
};

struct ProductArg {
  std::optional<std::string> keyword;
  std::optional<std::string> expr;
  uint16_t position = 0;
  uint8_t kind = 0;
  friend bool operator==(const ProductArg&, const ProductArg&) = default;
};

struct ProductRef {
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> alias;
  std::optional<std::string> receiver;
  std::optional<std::string> receiver_type;
  std::vector<ProductArg> args;  // at most kMaxArgs
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t kind = 0;  // 0 call, 1 type, 2 import, 3 implements, 4 reference
  uint8_t mode = 0;  // 0 plain, 1 module qualifier, 2 receiver strict, 3 receiver with fallback
  uint8_t receiver_evidence = 255;  // 255 without a receiver type
  uint8_t call_arity = 255;         // the arguments a call passes; 255 when not known
  friend bool operator==(const ProductRef&, const ProductRef&) = default;
};

struct ProductParam {
  std::string name;
  std::optional<std::string> annotation;
  friend bool operator==(const ProductParam&, const ProductParam&) = default;
};

struct EntityParams {
  uint32_t entity = 0;
  std::vector<ProductParam> params;
  friend bool operator==(const EntityParams&, const EntityParams&) = default;
};

struct ProductReturn {
  std::string name;
  std::string type;
  friend bool operator==(const ProductReturn&, const ProductReturn&) = default;
};

using ProductSignature = similar::ProductSignature;

struct ProductRequest {
  std::string verb;
  std::string target;
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const ProductRequest&, const ProductRequest&) = default;
};

struct FileProduct {
  std::vector<ErrorSpan> error_spans;
  std::vector<outline::SwallowRecovery> swallows;
  // Owned entries: names and signatures owned, kinds interned.
  std::vector<outline::OutlineItem> items;
  std::vector<ProductRef> refs;
  std::vector<EntityParams> params;
  std::vector<ProductReturn> returns;
  std::vector<ProductSignature> signatures;
  std::vector<ProductRequest> requests;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  uint64_t source_hash = 0;
  uint64_t extraction_identity = 0;
  uint64_t error_bytes = 0;
  uint32_t format_generation = kFormatGeneration;
  uint32_t error_nodes = 0;
};

// ---- views -------------------------------------------------------------------

struct ArgView {
  uint16_t position = 0;
  uint8_t kind = 0;
  std::optional<std::string_view> keyword;
  std::optional<std::string_view> expr;
};

// The arguments of one reference, decoded one by one from their bytes.
class ArgRange {
 public:
  class Iter {
   public:
    using value_type = ArgView;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(std::span<const uint8_t> bytes, uint16_t left);
    const ArgView& operator*() const { return cur_; }
    const ArgView* operator->() const { return &cur_; }
    Iter& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.left_ == b.left_ && a.done_ == b.done_; }

   private:
    void load();
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    uint16_t left_ = 0;
    bool done_ = true;
    ArgView cur_;
  };
  ArgRange(std::span<const uint8_t> bytes, uint16_t count) : bytes_(bytes), count_(count) {}
  Iter begin() const { return Iter(bytes_, count_); }
  Iter end() const { return Iter(); }

 private:
  std::span<const uint8_t> bytes_;
  uint16_t count_;
};

struct RefView {
  std::string_view name;
  std::optional<std::string_view> qualifier;
  std::optional<std::string_view> alias;
  std::optional<std::string_view> receiver;
  std::optional<std::string_view> receiver_type;
  std::span<const uint8_t> arg_bytes;  // the stored arguments
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint16_t arg_count = 0;
  uint8_t kind = 0;
  uint8_t mode = 0;
  uint8_t receiver_evidence = 255;
  uint8_t call_arity = 255;
  ArgRange args() const { return ArgRange(arg_bytes, arg_count); }
};

struct ParamView {
  std::string_view name;
  std::optional<std::string_view> annotation;
};

struct ParamsView {
  uint32_t entity = 0;
  std::vector<ParamView> params;
};

struct ReturnView {
  std::string_view name;
  std::string_view type;
};

struct SignatureView {
  std::span<const uint8_t, kSketchSize> sketch;
  uint32_t entity = 0;
  uint32_t shingles = 0;
};

struct RequestView {
  std::string_view verb;
  std::string_view target;
  uint32_t entity = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

// A product read in place: every text views the encoded bytes (node kinds
// excepted: those are the shared interned copies), so the view must not
// outlive them.
struct ProductView {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  uint64_t source_hash = 0;
  uint64_t extraction_identity = 0;
  uint64_t error_bytes = 0;
  uint32_t error_nodes = 0;
  std::vector<ErrorSpan> error_spans;
  std::vector<outline::SwallowRecovery> swallows;
  std::vector<outline::OutlineItem> items;  // borrowed names and signatures
  std::vector<RefView> refs;
  std::vector<ParamsView> params;
  std::vector<ReturnView> returns;
  std::vector<SignatureView> signatures;
  std::vector<RequestView> requests;
};

// ---- node kinds ----------------------------------------------------------------

// The process-wide copy of a node-kind text: one per distinct text, kept
// until the process ends.
std::string_view intern_kind(std::string_view kind);

// ---- encoding ------------------------------------------------------------------

// Appends to a byte buffer through a cursor: the buffer is grown ahead in
// large steps and the writes land through a pointer, so a four-byte field
// costs a store rather than a resize and a fill. Until finish() the buffer
// is longer than what was written (the tail is zeros); finish() cuts it to
// the written length (as does the destructor, should a write throw).
// Nothing else may touch the buffer meanwhile.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& buf) : buf_(buf), at_(buf.size()) {}
  ~ByteWriter() { finish(); }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void u8(uint8_t v) { *room(1) = v; }
  void u16(uint16_t v) { store(v); }
  void u32(uint32_t v) { store(v); }
  void u64(uint64_t v) { store(v); }
  void bytes(const void* p, size_t n) {
    if (n != 0) std::memcpy(room(n), p, n);
  }
  // The length written so far (the buffer's length on entry included).
  size_t size() const { return at_; }
  // Cuts the buffer back to the first `n` bytes written.
  void rewind(size_t n) { at_ = std::min(at_, n); }
  // Cutting back never allocates, so this cannot throw.
  void finish() {
    if (buf_.size() != at_) buf_.resize(at_);
  }

 private:
  template <class T>
  void store(T v) {
    util::store_le(room(sizeof v), v);
  }
  uint8_t* room(size_t n) {
    if (buf_.size() - at_ < n) grow(n);
    uint8_t* p = buf_.data() + at_;
    at_ += n;
    return p;
  }
  void grow(size_t n);

  Bytes& buf_;
  size_t at_;
};

// A length-prefixed text.
inline void push_str(ByteWriter& w, std::string_view s) {
  w.u32(static_cast<uint32_t>(s.size()));
  w.bytes(s.data(), s.size());
}
// An optional text: 0, or 1 and the text.
inline void push_opt_str(ByteWriter& w, std::optional<std::string_view> s) {
  if (!s) {
    w.u8(0);
    return;
  }
  w.u8(1);
  push_str(w, *s);
}

// One position as u32; fails with "position exceeds u32" at 2^32 or more.
Result<Unit, ProductError> push_pos(ByteWriter& w, uint64_t v);
// One outline entry; on failure the partly written entry stays in the
// buffer for the caller to cut back.
Result<Unit, ProductError> push_entry(ByteWriter& w, const outline::OutlineEntry& e);

// The 52-byte header.
struct Header {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  uint64_t source_hash = 0;
  uint64_t extraction_identity = 0;
  uint32_t error_nodes = 0;
  uint64_t error_bytes = 0;
};
void push_header(ByteWriter& w, const Header& h);

// One reference's fields before its arguments, as the encoding orders them.
struct RefHead {
  uint32_t entity = 0;
  std::string_view name;
  uint8_t kind = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t mode = 0;
  std::optional<std::string_view> qualifier;
  std::optional<std::string_view> alias;
  std::optional<std::string_view> receiver;
  std::optional<std::string_view> receiver_type;
  uint8_t receiver_evidence = 255;
  uint8_t call_arity = 255;
};
// The reference up to its argument count; the caller then writes `arg_count`
// arguments with push_arg (nothing when the count is 0).
void push_ref_head(ByteWriter& w, const RefHead& r, size_t arg_count);
inline void push_arg(ByteWriter& w, uint16_t position, uint8_t kind, std::optional<std::string_view> keyword,
                     std::optional<std::string_view> expr) {
  w.u16(position);
  w.u8(kind);
  push_opt_str(w, keyword);
  push_opt_str(w, expr);
}

// The error-span, swallow and item sections, written the same way by both
// encoders (the owned product and the extraction's borrowed parts); false
// when an entry position does not fit 32 bits.
bool push_swallows_and_items(ByteWriter& w, std::span<const outline::SwallowRecovery> swallows,
                             std::span<const outline::OutlineItem> items);
template <class ErrorSpans>
bool push_outline_sections(ByteWriter& w, const ErrorSpans& error_spans,
                           std::span<const outline::SwallowRecovery> swallows,
                           std::span<const outline::OutlineItem> items) {
  w.u32(static_cast<uint32_t>(error_spans.size()));
  for (const auto& s : error_spans) {
    w.u32(s.start);
    w.u32(s.end);
  }
  return push_swallows_and_items(w, swallows, items);
}

// Appends the encoding of `p` after whatever `buf` holds. Returns false and
// leaves the buffer as it was on entry when the product cannot be encoded:
// an outline position of 2^32 or more, or a reference with more than 65,535
// arguments.
[[nodiscard]] bool encode_product_into(const FileProduct& p, Bytes& buf);

// ---- decoding ------------------------------------------------------------------

// The decoding cursor of both decoders. Every step advances past what it
// read; a failing step ends the decode.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  Result<uint8_t, ProductError> u8();
  Result<uint16_t, ProductError> u16();
  Result<uint32_t, ProductError> u32();
  Result<uint64_t, ProductError> u64();
  // A u32 count that must not exceed the bytes remaining after it.
  Result<uint32_t, ProductError> count();
  // A text viewed in place, checked to be UTF-8.
  Result<std::string_view, ProductError> str_borrowed();
  // The same, copied.
  Result<std::string, ProductError> str();
  Result<std::optional<std::string_view>, ProductError> opt_str_borrowed();
  // A block of 64 bytes viewed in place.
  Result<std::span<const uint8_t, kSketchSize>, ProductError> take();
  // One entry, texts viewed in place, the kind interned.
  Result<outline::OutlineEntry, ProductError> entry_view();
  // One entry, owned.
  Result<outline::OutlineEntry, ProductError> entry();

 private:
  Result<std::span<const uint8_t>, ProductError> advance(size_t n);
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

// The swallows section.
Result<std::vector<outline::SwallowRecovery>, ProductError> read_swallows(Reader& r);

// The encoding viewed in place, or the first failure; nothing partial.
Result<ProductView, ProductError> decode_product_view(std::span<const uint8_t> bytes);
// The encoding as an owned product (the current format generation).
Result<FileProduct, ProductError> decode_product(std::span<const uint8_t> bytes);

// An entry whose texts may view other memory made independent of it: name
// and signature owned, the kind interned.
outline::OutlineEntry own_entry(const outline::OutlineEntry& e);

}  // namespace pelnar::ingest::product
