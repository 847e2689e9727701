// Per-file extraction: local layout, parse health, embedded regions, the
// type map and parameter rows, and the two sinks giving the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/extracted.h"
#include "ingest/product.h"
#include "outline/extract.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::outline {
namespace {

namespace fs = std::filesystem;
using ingest::FileRecord;
using ingest::product::Bytes;
using language::SgLang;
using language::SupportLang;

const OutlineExtractor& env() {
  static const OutlineExtractor e = OutlineExtractor::create().value();
  return e;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The owned product of a source in a language, through the parse the
// extraction uses.
std::optional<ingest::FileProduct> owned(SgLang lang, std::string_view src, std::string_view path = "f") {
  auto doc = parse_for_extraction(lang, path, src);
  if (!doc) return std::nullopt;
  return extract_from_grep(env(), lang, path, src, *doc, [](ExtractedParts&& p) {
    return std::optional<ingest::FileProduct>(ingest::product_from_parts(std::move(p)));
  });
}

OutlineEntry entry(std::string name, SymbolType t, uint64_t s, uint64_t e, std::string sig = "(x)") {
  OutlineEntry x;
  x.name = Text::owned(std::move(name));
  x.signature = Text::owned(std::move(sig));
  x.symbol_type = t;
  x.start_byte = s;
  x.end_byte = e;
  return x;
}

TEST(ExtractLayout, RowsSpansAndSignatures) {
  {
    LocalLayout l = local_layout({});
    ASSERT_EQ(l.rows.size(), 1u);
    EXPECT_EQ(l.rows[0].name, "");
    EXPECT_FALSE(l.rows[0].owner);
    ASSERT_EQ(l.spans.size(), 1u);
    EXPECT_EQ(l.spans[0].end, std::numeric_limits<uint64_t>::max());
  }
  std::vector<OutlineItem> items(4);
  items[0].entry = entry("imp", SymbolType::Function, 0, 5);
  items[0].is_import = true;
  items[1].entry = entry("Cls", SymbolType::Class, 10, 50);
  items[1].members.push_back({entry("m", SymbolType::Method, 10, 20), true});
  items[1].members.push_back({entry("fld", SymbolType::Field, 30, 35), true});
  items[2].entry = entry("meth", SymbolType::Method, 60, 70);
  items[3].entry = entry("twin", SymbolType::Variable, 60, 65);
  LocalLayout l = local_layout(items);
  ASSERT_EQ(l.rows.size(), 7u);
  EXPECT_EQ(l.rows[1].signature, "");  // import
  EXPECT_EQ(l.rows[2].signature, "");  // class
  EXPECT_EQ(l.rows[3].signature, "(x)");
  EXPECT_EQ(l.rows[3].owner, "Cls");
  EXPECT_EQ(l.rows[4].signature, "");  // field
  EXPECT_EQ(l.rows[4].owner, "Cls");
  EXPECT_EQ(l.rows[5].signature, "(x)");
  std::vector<uint64_t> order;
  for (const EntitySpan& s : l.spans) order.push_back(s.entity);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  auto ids = entity_identities(l.rows);
  EXPECT_EQ(ids[3].owner_segment(), "Cls");
  EXPECT_EQ(ids[2].owner_segment(), "Cls");
}

// ---- parse health ------------------------------------------------------------------

TEST(ExtractHealth, ErrorNodesCountedMergedAndCapped) {
  // Nine statements, each with a stray '@' the parser wraps in an error.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "let a = 1 @;\n";
  auto doc = core::Root::try_new(nine, SgLang(SupportLang::JavaScript)).value();
  ParseHealth h = parse_health(doc, {});
  EXPECT_EQ(h.error_nodes, 9u);
  ASSERT_EQ(h.spans.size(), 8u);
  EXPECT_EQ(h.error_bytes, 9u);  // the ninth span counts in the bytes
  EXPECT_EQ(h.spans[0].start, 10u);
  EXPECT_EQ(h.spans[7].start, 7 * 13 + 10u);

  // In C the same stray token gives an error node nested in another with
  // the same span: counted twice, its bytes once.
  std::string cs;
  for (int i = 0; i < 9; ++i) cs += "int x = 1 @;\n";
  ParseHealth hc = parse_health(core::Root::try_new(cs, SgLang(SupportLang::C)).value(), {});
  EXPECT_EQ(hc.error_nodes, 18u);
  EXPECT_EQ(hc.error_bytes, 9u);

  auto clean = core::Root::try_new("x = 1\n", SgLang(SupportLang::Python)).value();
  ParseHealth c = parse_health(clean, {});
  EXPECT_EQ(c.error_nodes, 0u);
  EXPECT_EQ(c.error_bytes, 0u);
  EXPECT_TRUE(c.spans.empty());
}

TEST(ExtractHealth, SpansMergeWhereTheyOverlapOrTouch) {
  struct Case {
    const char* name;
    std::vector<ErrorSpan32> in;
    std::vector<ErrorSpan32> merged;
    uint64_t bytes;
  };
  std::vector<Case> cases = {
      {"disjoint, unsorted", {{20, 25}, {0, 5}}, {{0, 5}, {20, 25}}, 10},
      {"overlapping", {{0, 10}, {5, 15}}, {{0, 15}}, 15},
      {"touching", {{0, 10}, {10, 12}}, {{0, 12}}, 12},
      {"nested", {{0, 10}, {2, 4}}, {{0, 10}}, 10},
      {"same span twice", {{3, 7}, {3, 7}}, {{3, 7}}, 4},
  };
  for (const Case& c : cases) {
    ParseHealth h = summarize_errors(c.in);
    EXPECT_EQ(h.error_nodes, c.in.size()) << c.name;
    EXPECT_EQ(h.spans, c.merged) << c.name;
    EXPECT_EQ(h.error_bytes, c.bytes) << c.name;
  }
}

TEST(ExtractHealth, MissingNodesAreNotErrors) {
  // A call without its closing parenthesis: the parser inserts a missing
  // node and reports an error on the root, but there is no error node.
  auto doc = core::Root::try_new("int main() { return f(1; }", SgLang(SupportLang::C)).value();
  ASSERT_TRUE(doc.root().has_error());
  ParseHealth h = parse_health(doc, {});
  EXPECT_EQ(h.error_nodes, 0u);
  EXPECT_EQ(h.error_bytes, 0u);
  EXPECT_TRUE(h.spans.empty());
}

// ---- the two sinks ----------------------------------------------------------------------

// For one source: the encoding sink's bytes appended to a buffer holding
// other bytes equal the owned product's encoding with the same record.
void expect_sinks_agree(SgLang lang, std::string_view path, std::string_view src, size_t& products) {
  auto doc = parse_for_extraction(lang, path, src);
  ASSERT_TRUE(doc) << path;
  const FileRecord record{src.size() + 17, 1234567890123};
  auto product = extract_from_grep(env(), lang, path, src, *doc, [](ExtractedParts&& p) {
    return std::optional<ingest::FileProduct>(ingest::product_from_parts(std::move(p)));
  });
  if (!product) return;  // neither rules nor a spec
  ++products;
  EXPECT_EQ(product->size, 0u);
  EXPECT_EQ(product->mtime_ns, 0u);
  product->size = record.size;
  product->mtime_ns = record.mtime_ns;
  Bytes want;
  ASSERT_TRUE(ingest::product::encode_product_into(*product, want)) << path;

  const Bytes before = {9, 8, 7, 6, 5};
  Bytes buf = before;
  auto stats = extract_from_grep(env(), lang, path, src, *doc, [&](ExtractedParts&& p) {
    return ingest::encode_parts_into(p, record, buf);
  });
  ASSERT_TRUE(stats) << path;
  EXPECT_EQ(stats->error_nodes, product->error_nodes);
  EXPECT_EQ(stats->error_bytes, product->error_bytes);
  ASSERT_EQ(buf.size(), before.size() + want.size()) << path;
  EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.begin()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + before.size())) << path;
  auto view = ingest::product::decode_product_view(std::span<const uint8_t>(buf).subspan(before.size()));
  EXPECT_TRUE(view) << path;
}

TEST(ExtractSinks, EncodingSinkMatchesOwnedProductForEveryFixture) {
  size_t products = 0;
  const fs::path dir = fs::path(PELNAR_TEST_FIXTURES);
  for (SgLang lang : SgLang::all_languages()) {
    fs::path p = dir / "languages" / (lang.display() + ".txt");
    if (!fs::exists(p)) continue;
    expect_sinks_agree(lang, p.string(), read_file(p), products);
  }
  for (const auto& e : fs::directory_iterator(dir / "outline")) {
    auto lang = SgLang::from_path(e.path().string());
    if (!lang) continue;
    expect_sinks_agree(*lang, e.path().string(), read_file(e.path()), products);
  }
  EXPECT_GT(products, 60u);
}

TEST(ExtractSinks, EntryPointsDeclineWithoutLanguageOrCapability) {
  Bytes buf = {1, 2};
  EXPECT_FALSE(ingest::extract_product(env(), "notes.unknownext", "x"));
  EXPECT_FALSE(ingest::extract_product_encoded(env(), "notes.unknownext", "x", {}, buf));
  // A language with neither outline rules nor a reference spec, if any.
  for (SgLang lang : SgLang::all_languages()) {
    if (!lang.is_builtin() || can_extract(env(), lang)) continue;
    auto exts = language::extensions(lang.builtin());
    if (exts.empty()) continue;
    std::string path = "a." + std::string(exts[0]);
    EXPECT_FALSE(ingest::extract_product(env(), path, "x")) << path;
    EXPECT_FALSE(ingest::extract_product_encoded(env(), path, "x", {}, buf)) << path;
  }
  EXPECT_EQ(buf, (Bytes{1, 2}));

  auto p = ingest::extract_product(env(), "a.py", "def f(x):\n  return g(x)\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->format_generation, 20u);
  EXPECT_EQ(p->source_hash, util::xxh3_64(std::string_view("def f(x):\n  return g(x)\n")));
  EXPECT_EQ(p->extraction_identity, extraction_identity_of(SgLang(SupportLang::Python), env().rules_fingerprint()));
  auto stats = ingest::extract_product_encoded(env(), "a.py", "def f(x):\n  return g(x)\n", {3, 4}, buf);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->error_nodes, 0u);
  auto v = ingest::product::decode_product_view(std::span<const uint8_t>(buf).subspan(2));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size, 3u);
  EXPECT_EQ(v->mtime_ns, 4u);
  EXPECT_EQ(v->items.size(), 1u);
}

// ---- dump (development aid) ------------------------------------------------------------

TEST(ExtractDump, DISABLED_Dump) {
  const char* path = std::getenv("DUMP");
  ASSERT_TRUE(path);
  std::string src = read_file(path);
  auto p = ingest::extract_product(env(), path, src);
  ASSERT_TRUE(p);
  std::cout << "nodes " << p->error_nodes << " bytes " << p->error_bytes << "\n";
  for (auto s : p->error_spans) std::cout << "err " << s.start << ".." << s.end << "\n";
  for (auto& it : p->items) {
    std::cout << "item " << it.entry.name.view() << " " << it.entry.start_byte << ".." << it.entry.end_byte << "\n";
    for (auto& m : it.members) std::cout << "  member " << m.entry.name.view() << "\n";
  }
  for (auto& r : p->refs)
    std::cout << "ref " << r.name << " e" << r.entity << " k" << int(r.kind) << " m" << int(r.mode) << " recv "
              << r.receiver.value_or("-") << " type " << r.receiver_type.value_or("-") << " ev "
              << int(r.receiver_evidence) << "\n";
  for (auto& row : p->params) {
    std::cout << "params e" << row.entity << ":";
    for (auto& x : row.params) std::cout << " " << x.name << ":" << x.annotation.value_or("-");
    std::cout << "\n";
  }
  for (auto& r : p->returns) std::cout << "return " << r.name << " " << r.type << "\n";
  for (auto& s : p->signatures) std::cout << "sig e" << s.entity << " " << s.shingles << "\n";
}

}  // namespace
}  // namespace pelnar::outline
