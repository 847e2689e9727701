// The per-file product codec: golden bytes, damaged inputs, round trips of
// random products (owned and view), kind interning across threads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingest/product.h"

namespace pelnar::ingest::product {
namespace {

using outline::OutlineEntry;
using outline::OutlineItem;
using outline::OutlineMember;
using outline::SymbolType;
using outline::Text;

// Hand-written little-endian bytes.
struct Hand {
  Bytes b;
  // Each appender returns the object, so one layout line reads as one chain. Nothing here calls
  // the codec, so the expected bytes stay independent of the encoder they are compared with.
  Hand& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Hand& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first: 0x0A0B gives 0B 0A. The wider calls split their value in halves and rely on
  // this order.
  Hand& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Hand& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Hand& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  // A string is its length in bytes as a u32 and then the bytes, without a terminator: "go" takes
  // 4 + 2.
  Hand& str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
};

// The fixed start of a product, 52 bytes: magic at 0, format generation at 4, size at 8, mtime at
// 16, source hash at 24, extraction identity at 32, error nodes at 40, error bytes at 44. Tests
// below patch bytes at these offsets.
Hand header(uint64_t size, uint64_t mtime, uint64_t hash, uint64_t ident, uint32_t nodes, uint64_t bytes) {
  Hand h;
  h.raw("PPRD").u32(28).u64(size).u64(mtime).u64(hash).u64(ident).u32(nodes).u64(bytes);
  return h;
}

// The four row and column values all differ, so a codec that swapped two of them would be caught.
// Arity is left at its default for the caller to set.
OutlineEntry entry(uint8_t role, SymbolType t, std::string name, uint64_t s, uint64_t e, std::string sig,
                   std::string_view kind) {
  OutlineEntry x;
  x.role = role;
  x.symbol_type = t;
  x.name = Text::owned(std::move(name));
  x.signature = Text::owned(std::move(sig));
  x.kind = intern_kind(kind);
  x.start_byte = s;
  x.end_byte = e;
  x.start_row = 1;
  x.start_column = 2;
  x.end_row = 3;
  x.end_column = 4;
  return x;
}

TEST(ProductCodec, EmptyProductIs84Bytes) {
  FileProduct p;
  p.size = 7;
  p.mtime_ns = 8;
  p.source_hash = 9;
  p.extraction_identity = 10;
  p.error_nodes = 11;
  p.error_bytes = 12;
  Bytes buf;
  ASSERT_TRUE(encode_product_into(p, buf));
  Hand want = header(7, 8, 9, 10, 11, 12);
  // One zero count for each of the eight sections: error spans, swallows, items, refs, params,
  // returns, signatures and requests. 52 + 8 * 4 = 84.
  for (int i = 0; i < 8; ++i) want.u32(0);
  EXPECT_EQ(buf.size(), 84u);
  EXPECT_EQ(buf, want.b);
}

// Fills all eight sections. full_bytes spells out the same product by hand, so a change here needs
// the matching change there, and the test of damaged inputs counts its offsets from that layout.
FileProduct full_product() {
  FileProduct p;
  p.size = 100;
  p.mtime_ns = 200;
  p.source_hash = 300;
  p.extraction_identity = 400;
  p.error_nodes = 1;
  p.error_bytes = 5;
  p.error_spans = {{3, 8}};
  p.swallows = {{40, 2}};
  OutlineItem item;
  item.entry = entry(0, SymbolType::Class, "Cls", 10, 90, "", "class_definition");
  item.is_import = false;
  item.is_exported = true;
  OutlineMember m;
  m.entry = entry(1, SymbolType::Method, "run", 20, 80, "(self, x)", "function_definition");
  m.entry.arity = 0x0A;  // one argument, or two
  m.is_public = false;
  item.members.push_back(std::move(m));
  p.items.push_back(std::move(item));
  OutlineItem nested;  // a class the first one holds
  nested.entry = entry(1, SymbolType::Class, "In", 82, 88, "", "class_definition");
  nested.parent = 0;
  nested.is_exported = false;
  p.items.push_back(std::move(nested));
  ProductRef r;
  r.entity = 2;
  r.name = "go";
  r.kind = 0;
  r.start = 30;
  r.end = 40;
  r.mode = 3;
  r.qualifier = "obj";
  r.alias = "al";
  r.receiver = "obj";
  r.receiver_type = "Thing";
  r.receiver_evidence = 1;
  r.call_arity = 2;
  r.args = {ProductArg{std::nullopt, std::string("a"), 0, 0}, ProductArg{std::string("k"), std::nullopt, 1, 3}};
  p.refs.push_back(r);
  p.params.push_back({2, {{"x", std::string("int")}, {"y", std::nullopt}}});
  p.returns.push_back({"run", "Res"});
  ProductSignature s;
  for (size_t i = 0; i < kSketchSize; ++i) s.sketch[i] = static_cast<uint8_t>(i);
  s.entity = 2;
  s.shingles = 31;
  p.signatures.push_back(s);
  p.requests.push_back({"GET", "/api", 2, 50, 60});
  return p;
}

// The parent argument is written into the second item, so that the test of damaged inputs can
// forge a holder without counting offsets; 0 is the valid value.
Hand full_bytes(uint32_t parent = 0) {
  Hand h = header(100, 200, 300, 400, 1, 5);
  h.u32(1).u32(3).u32(8);   // error spans
  h.u32(1).u32(40).u32(2);  // swallows
  h.u32(2);                 // items
  // An entry is role, type tag, arity, name, six u32 positions, signature and kind. The positions
  // are wider in memory than here, which is why the encoder has a range to refuse.
  h.u8(0).u8(4).u8(0).str("Cls").u32(10).u32(90).u32(1).u32(2).u32(3).u32(4).str("").str("class_definition");
  // Flag value 2 marks an exported item and 4 one that has a holder. The parent index is stored
  // only with 4, so this item goes straight on to its member count.
  h.u8(2).u32(1);  // exported, one member
  h.u8(1).u8(5).u8(0x0A).str("run").u32(20).u32(80).u32(1).u32(2).u32(3).u32(4).str("(self, x)").str("function_definition");
  h.u8(0);  // not public
  h.u8(1).u8(4).u8(0).str("In").u32(82).u32(88).u32(1).u32(2).u32(3).u32(4).str("").str("class_definition");
  h.u8(4).u32(parent).u32(0);  // held by an item, not exported, no members
  h.u32(1);  // refs
  h.u32(2).str("go").u8(0).u32(30).u32(40).u8(3);
  h.u8(1).str("obj").u8(1).str("al");
  // All four flags are set, 1 + 2 + 4 + 8 = 15. After the receiver and its type come the evidence
  // byte 1 and the call arity 2; with the flags clear, these parts take no bytes at all.
  h.u8(15).str("obj").str("Thing").u8(1).u8(2);  // receiver, type, arguments and their count
  // Two arguments, each as position, kind and two optional strings; a presence byte of 0 stands
  // alone, while 1 is followed by the string.
  h.u16(2).u16(0).u8(0).u8(0).u8(1).str("a").u16(1).u8(3).u8(1).str("k").u8(0);
  h.u32(1).u32(2).u32(2).str("x").u8(1).str("int").str("y").u8(0);  // params
  h.u32(1).str("run").str("Res");                                    // returns
  h.u32(1).u32(2).u32(31);                                           // signatures
  for (int i = 0; i < 64; ++i) h.u8(static_cast<uint8_t>(i));
  h.u32(1).u32(2).u32(50).u32(60).str("GET").str("/api");  // requests
  return h;
}

TEST(ProductCodec, GoldenBytesOfAFullProduct) {
  // Two bytes already in the buffer show that encoding appends and leaves earlier content alone.
  Bytes buf = {0xAA, 0xBB};
  ASSERT_TRUE(encode_product_into(full_product(), buf));
  Bytes want = {0xAA, 0xBB};
  Bytes body = full_bytes().b;
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(buf, want);

  auto back = decode_product(body);
  ASSERT_TRUE(back) << back.error().message();
  FileProduct p = full_product();
  EXPECT_EQ(back->refs, p.refs);
  EXPECT_EQ(back->params, p.params);
  EXPECT_EQ(back->signatures, p.signatures);
  EXPECT_EQ(back->requests, p.requests);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[0].parent, outline::kNoParent);
  EXPECT_EQ(back->items[1].parent, 0u);
  EXPECT_EQ(back->format_generation, 28u);
  EXPECT_EQ(back->items[0].members[0].entry.arity, 0x0A);
}

TEST(ProductCodec, ReferenceWithoutReceiverTypeOrArgumentsStoresNeither) {
  FileProduct p;
  ProductRef r;
  r.name = "f";
  r.receiver_evidence = 2;  // ignored: no receiver type
  p.refs.push_back(r);
  Bytes buf;
  ASSERT_TRUE(encode_product_into(p, buf));
  Hand want = header(0, 0, 0, 0, 0, 0);
  want.u32(0).u32(0).u32(0).u32(1);
  // Entity, name, kind, start, end and mode, then three zero bytes: no qualifier, no alias, and an
  // empty flag byte. The evidence value 2 is not written.
  want.u32(0).str("f").u8(0).u32(0).u32(0).u8(0).u8(0).u8(0).u8(0);
  for (int i = 0; i < 4; ++i) want.u32(0);
  EXPECT_EQ(buf, want.b);
  auto v = decode_product_view(buf);
  ASSERT_TRUE(v);
  // 255 is what a reader sees when no receiver type was stored; the random products below set the
  // same value so that they compare equal after a round trip.
  EXPECT_EQ(v->refs[0].receiver_evidence, 255);
  EXPECT_EQ(v->refs[0].arg_count, 0);
  EXPECT_TRUE(v->refs[0].args().begin() == v->refs[0].args().end());
}

TEST(ProductCodec, EncoderRefusesWhatItCannotRepresent) {
  Bytes before = {1, 2, 3};
  {
    FileProduct p = full_product();
    // 2^32 is the first position that no longer fits in a u32. The unchanged buffer afterwards
    // shows that a failed encode leaves no partial output behind.
    p.items[0].members[0].entry.end_byte = uint64_t{1} << 32;
    Bytes buf = before;
    EXPECT_FALSE(encode_product_into(p, buf));
    EXPECT_EQ(buf, before);
  }
  {
    FileProduct p = full_product();
    p.refs[0].args.resize(kMaxArgs + 1);
    Bytes buf = before;
    EXPECT_FALSE(encode_product_into(p, buf));
    EXPECT_EQ(buf, before);
    p.refs[0].args.resize(kMaxArgs);
    EXPECT_TRUE(encode_product_into(p, buf));
    auto v = decode_product_view(std::span<const uint8_t>(buf).subspan(3));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->refs[0].arg_count, kMaxArgs);
  }
  Bytes buf;
  ByteWriter w(buf);
  OutlineEntry e = entry(0, SymbolType::Function, "f", 0, uint64_t{1} << 32, "", "k");
  auto r = push_entry(w, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "position exceeds u32");
}

// The writer grows its buffer ahead of the writes; what it hands back is
// exactly the bytes written after what the buffer held, however many
// growth steps that took, and a rewind drops what followed the mark.
TEST(ProductCodec, ByteWriterHandsBackExactlyWhatWasWritten) {
  Bytes buf = {7, 8};
  Hand want;
  want.u8(7).u8(8);
  {
    ByteWriter w(buf);
    // Each round adds 4 + 5000 + 8 + 1 = 5013 bytes to a buffer that starts with two, so it has to
    // grow while writes are under way.
    const std::string big(5000, 'x');
    for (int i = 0; i < 3; ++i) {
      push_str(w, big);
      want.str(big);
      w.u64(0x0102030405060708ull + i);
      want.u64(0x0102030405060708ull + i);
      push_opt_str(w, std::nullopt);
      want.u8(0);
    }
    const size_t mark = w.size();
    push_str(w, "dropped");
    w.u16(0xBEEF);
    // The next write lands where "dropped" began, so neither that string nor 0xBEEF reaches the
    // result.
    w.rewind(mark);
    w.u16(0x0A0B);
    want.u16(0x0A0B);
    // Because the writer grows ahead of what is written, buf is compared only after finish has
    // brought it to the written length.
    w.finish();
  }
  EXPECT_EQ(buf, want.b);
}

Bytes with_u32_at(Bytes b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
  b[at + 2] = (v >> 16) & 0xFF;
  b[at + 3] = v >> 24;
  return b;
}

TEST(ProductCodec, DamagedInputsGiveTheirTexts) {
  const Bytes good = full_bytes().b;
  // Offsets inside the full product: the first item's role byte follows
  // the header, two one-element sections and the item count.
  const size_t role_at = 52 + 12 + 12 + 4;
  Bytes empty84 = header(0, 0, 0, 0, 0, 0).b;
  for (int i = 0; i < 8; ++i) empty84.insert(empty84.end(), {0, 0, 0, 0});

  Bytes bad_utf8 = good;
  // The name "Cls" of the first item starts after its role, type, arity
  // and length.
  bad_utf8[role_at + 3 + 4] = 0xFF;
  Bytes role2 = good;
  role2[role_at] = 2;
  // Tags 0 to 30 are accepted, as the random products show, so 31 is the first unknown one.
  Bytes type31 = good;
  type31[role_at + 1] = 31;
  Bytes appended = good;
  appended.push_back(0);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes huge = header(0, 0, 0, 0, 0, 0).b;
  huge.insert(huge.end(), {0x40, 0x42, 0x0F, 0x00});  // 1,000,000 error spans
  // At 100 bytes, 44 remain after the header and the count, while a million spans of 8 bytes need
  // 8,000,000. The count is refused for that reason, not by running out of input partway through
  // the spans.
  huge.resize(100, 0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // The order of the checks shows in the texts: eight bytes with a wrong magic report the magic,
  // although the header is incomplete. Both neighbours of generation 28 are refused, so older and
  // newer formats are treated alike.
  std::vector<Case> cases = {
      {"empty", {}, "truncated product"},
      {"three bytes", {'P', 'P', 'R'}, "truncated product"},
      {"magic only", {'P', 'P', 'R', 'D'}, "truncated product"},
      {"wrong magic", {'P', 'P', 'R', 'X', 23, 0, 0, 0}, "bad product magic"},
      {"generation 27", with_u32_at(empty84, 4, 27), "product from a different format generation"},
      {"generation 29", with_u32_at(empty84, 4, 29), "product from a different format generation"},
      {"short header", Bytes(empty84.begin(), empty84.begin() + 51), "truncated product"},
      {"count too large", huge, "product count exceeds remaining bytes"},
      {"not utf8", bad_utf8, "product string is not UTF-8"},
      {"role 2", role2, "unknown entry role tag 2"},
      {"type 31", type31, "unknown symbol type tag 31"},
      {"trailing", appended, "trailing bytes after product"},
      {"last byte cut", cut, "truncated product"},
      {"item held by itself", full_bytes(1).b, "item parent out of range"},
      {"item held by no item", full_bytes(2).b, "item parent out of range"},
  };
  for (const Case& c : cases) {
    auto v = decode_product_view(c.bytes);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.text) << c.name;
    auto o = decode_product(c.bytes);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().message(), c.text) << c.name;
  }
}

TEST(ProductCodec, HeaderWordsRewrittenInPlaceStillDecode) {
  Bytes b = full_bytes().b;
  // Bytes 8 to 31 are the size, mtime and source hash. Decoding checks no sum over them, so a
  // product can be restamped in place without being encoded again.
  for (size_t i = 8; i < 32; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  auto v = decode_product_view(b);
  ASSERT_TRUE(v);
  uint64_t size = 0, mtime = 0, hash = 0;
  std::memcpy(&size, b.data() + 8, 8);
  std::memcpy(&mtime, b.data() + 16, 8);
  std::memcpy(&hash, b.data() + 24, 8);
  EXPECT_EQ(v->size, size);
  EXPECT_EQ(v->mtime_ns, mtime);
  EXPECT_EQ(v->source_hash, hash);
  EXPECT_EQ(v->extraction_identity, 400u);
}

// ---- random round trips ---------------------------------------------------------

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  uint64_t n(uint64_t hi) { return rng() % hi; }
  // Joins up to four pieces of one to six bytes each, so a text may be empty and its byte length
  // often differs from its number of characters.
  std::string text() {
    static const char* pieces[] = {"a", "Zz", "ü", "名前", "_", "0", "🙂", " "};
    std::string s;
    for (uint64_t i = n(5); i > 0; --i) s += pieces[n(8)];
    return s;
  }
  // Absent about one time in three. A present string may still be empty, and the codec has to keep
  // the two apart.
  std::optional<std::string> opt() {
    if (n(3) == 0) return std::nullopt;
    return text();
  }
  OutlineEntry e(uint8_t role) {
    OutlineEntry x = entry(role, static_cast<SymbolType>(n(31)), text(), n(1u << 31), n(1u << 31), text(),
                           n(2) ? "identifier" : "function_item");
    x.start_row = n(100000);
    x.end_column = n(300);
    return x;
  }
  FileProduct product() {
    FileProduct p;
    p.size = rng();
    p.mtime_ns = rng();
    p.source_hash = rng();
    p.extraction_identity = rng();
    p.error_nodes = static_cast<uint32_t>(rng());
    p.error_bytes = rng();
    for (uint64_t i = n(9); i > 0; --i) p.error_spans.push_back({uint32_t(rng()), uint32_t(rng())});
    for (uint64_t i = n(3); i > 0; --i) p.swallows.push_back({uint32_t(rng()), uint32_t(rng())});
    for (uint64_t i = n(5); i > 0; --i) {
      OutlineItem it;
      it.entry = e(0);
      it.is_import = n(2);
      it.is_exported = n(2);
      for (uint64_t j = n(4); j > 0; --j) it.members.push_back({e(1), n(2) == 1});
      // The holder is drawn from the items already added, which keeps its index below the item's
      // own; the decoder refuses an item held by itself or by an index past the end.
      if (!p.items.empty() && n(2) == 1) it.parent = uint32_t(n(p.items.size()));
      p.items.push_back(std::move(it));
    }
    for (uint64_t i = n(6); i > 0; --i) {
      ProductRef r;
      r.entity = uint32_t(rng());
      r.name = text();
      r.kind = uint8_t(n(5));
      r.start = uint32_t(rng());
      r.end = uint32_t(rng());
      r.mode = uint8_t(n(4));
      r.qualifier = opt();
      r.alias = opt();
      r.receiver = opt();
      r.receiver_type = opt();
      // Evidence is stored only along with a receiver type; without one, any other value here
      // would come back as 255 and fail the comparison.
      r.receiver_evidence = r.receiver_type ? uint8_t(n(4)) : 255;
      for (uint64_t j = n(4); j > 0; --j) r.args.push_back({opt(), opt(), uint16_t(rng()), uint8_t(n(5))});
      p.refs.push_back(std::move(r));
    }
    for (uint64_t i = n(3); i > 0; --i) {
      EntityParams row{uint32_t(n(50)), {}};
      for (uint64_t j = n(3); j > 0; --j) row.params.push_back({text(), opt()});
      p.params.push_back(std::move(row));
    }
    for (uint64_t i = n(3); i > 0; --i) p.returns.push_back({text(), text()});
    for (uint64_t i = n(3); i > 0; --i) {
      ProductSignature s;
      for (auto& b : s.sketch) b = uint8_t(rng());
      s.entity = uint32_t(rng());
      s.shingles = uint32_t(rng());
      p.signatures.push_back(s);
    }
    for (uint64_t i = n(3); i > 0; --i)
      p.requests.push_back({text(), text(), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())});
    return p;
  }
};

void expect_entry(const OutlineEntry& a, const OutlineEntry& b) {
  EXPECT_EQ(a.name.view(), b.name.view());
  EXPECT_EQ(a.signature.view(), b.signature.view());
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.kind.data(), b.kind.data());  // the one interned copy
  EXPECT_EQ(a.start_byte, b.start_byte);
  EXPECT_EQ(a.end_byte, b.end_byte);
  EXPECT_EQ(a.start_row, b.start_row);
  EXPECT_EQ(a.start_column, b.start_column);
  EXPECT_EQ(a.end_row, b.end_row);
  EXPECT_EQ(a.end_column, b.end_column);
  EXPECT_EQ(a.role, b.role);
  EXPECT_EQ(a.symbol_type, b.symbol_type);
}

// Shows that a view points into the encoded buffer and was not copied. Its end may equal the end
// of the buffer, so a string stored last still passes.
bool inside(std::string_view s, const Bytes& b) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return p >= b.data() && p + s.size() <= b.data() + b.size();
}

TEST(ProductCodec, RandomProductsRoundTripOwnedAndView) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Gen g(seed);
    FileProduct p = g.product();
    Bytes buf;
    ASSERT_TRUE(encode_product_into(p, buf));
    auto o = decode_product(buf);
    ASSERT_TRUE(o) << seed << ": " << o.error().message();
    EXPECT_EQ(o->size, p.size);
    EXPECT_EQ(o->mtime_ns, p.mtime_ns);
    EXPECT_EQ(o->source_hash, p.source_hash);
    EXPECT_EQ(o->extraction_identity, p.extraction_identity);
    EXPECT_EQ(o->error_nodes, p.error_nodes);
    EXPECT_EQ(o->error_bytes, p.error_bytes);
    EXPECT_EQ(o->error_spans, p.error_spans);
    EXPECT_EQ(o->swallows, p.swallows);
    ASSERT_EQ(o->items.size(), p.items.size());
    for (size_t i = 0; i < p.items.size(); ++i) {
      expect_entry(o->items[i].entry, p.items[i].entry);
      EXPECT_FALSE(o->items[i].entry.name.is_borrowed());
      EXPECT_EQ(o->items[i].is_import, p.items[i].is_import);
      EXPECT_EQ(o->items[i].is_exported, p.items[i].is_exported);
      EXPECT_EQ(o->items[i].parent, p.items[i].parent);
      ASSERT_EQ(o->items[i].members.size(), p.items[i].members.size());
      for (size_t j = 0; j < p.items[i].members.size(); ++j) {
        expect_entry(o->items[i].members[j].entry, p.items[i].members[j].entry);
        EXPECT_EQ(o->items[i].members[j].is_public, p.items[i].members[j].is_public);
      }
    }
    EXPECT_EQ(o->refs, p.refs);
    EXPECT_EQ(o->params, p.params);
    EXPECT_EQ(o->returns, p.returns);
    EXPECT_EQ(o->signatures, p.signatures);
    EXPECT_EQ(o->requests, p.requests);

    Bytes again;
    // Encoding the decoded product must give the same bytes, which also catches differences that
    // the field comparisons above would miss.
    ASSERT_TRUE(encode_product_into(*o, again));
    EXPECT_EQ(again, buf);

    auto v = decode_product_view(buf);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->refs.size(), p.refs.size());
    for (size_t i = 0; i < p.refs.size(); ++i) {
      const RefView& r = v->refs[i];
      EXPECT_TRUE(inside(r.name, buf));
      EXPECT_EQ(r.name, p.refs[i].name);
      EXPECT_EQ(r.receiver_type.has_value(), p.refs[i].receiver_type.has_value());
      EXPECT_EQ(r.receiver_evidence, p.refs[i].receiver_evidence);
      // Arguments are walked through an iterator, not a list: the check inside the loop stops on
      // one too many before indexing, and the one after it catches one too few.
      size_t k = 0;
      for (const ArgView& a : r.args()) {
        ASSERT_LT(k, p.refs[i].args.size());
        EXPECT_EQ(a.position, p.refs[i].args[k].position);
        EXPECT_EQ(a.kind, p.refs[i].args[k].kind);
        EXPECT_EQ(a.expr.has_value(), p.refs[i].args[k].expr.has_value());
        if (a.expr) EXPECT_TRUE(inside(*a.expr, buf));
        ++k;
      }
      EXPECT_EQ(k, p.refs[i].args.size());
    }
    for (const auto& item : v->items) {
      EXPECT_TRUE(item.entry.name.is_borrowed());
      EXPECT_TRUE(inside(item.entry.name.view(), buf));
    }
    for (const auto& s : v->signatures) EXPECT_TRUE(s.sketch.data() >= buf.data());
  }
}

TEST(ProductCodec, KindsInternedOnceAcrossThreads) {
  FileProduct p;
  OutlineItem it;
  it.entry = entry(0, SymbolType::Function, "f", 0, 1, "", "a_kind_seen_by_threads");
  p.items.push_back(it);
  Bytes buf;
  ASSERT_TRUE(encode_product_into(p, buf));
  // Slots start null, so a thread whose decode fails leaves a null that the last loop reports.
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  const char* seen[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto v = decode_product_view(buf);
      if (v) seen[t] = v->items[0].entry.kind.data();
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t], intern_kind("a_kind_seen_by_threads").data());
}

}  // namespace
}  // namespace pelnar::ingest::product
