// Signer: sketches checked against a separate, straightforward rendering of
// the hashing (token hashes, trigram shingles, min per bin, densification).

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/tree_sitter.h"
#include "language/support_lang.h"
#include "similar/signer.h"

namespace pelnar::similar {
namespace {

// One leaf of a hand-made token stream.
struct Leaf {
  uint16_t symbol;
  bool named;
  std::string text;
};

// --- The reference: written from the description, not from signer.cpp. ---

uint64_t ref_rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

uint64_t ref_token(uint64_t salt, const Leaf& leaf) {
  uint64_t seed = salt ^ ((uint64_t{leaf.symbol} + 1) * 0x9E3779B97F4A7C15ULL);
  if (!leaf.named) return seed ^ (seed >> 31);
  return XXH3_64bits_withSeed(leaf.text.data(), leaf.text.size(), seed);
}

// Token hashes of one definition, in order, each with its own salt.
Sketch ref_sketch(const std::vector<uint64_t>& tokens) {
  std::vector<uint64_t> bins(64, ~uint64_t{0});
  uint32_t shingles = 0;
  for (size_t i = 2; i < tokens.size(); ++i) {
    uint64_t w0 = tokens[i - 2], w1 = tokens[i - 1], t = tokens[i];
    uint64_t x = ref_rotl(w1, 47) + ref_rotl(w0, 23) * 0x9E3779B97F4A7C15ULL;
    uint64_t h = (x * 0xC2B2AE3D27D4EB4FULL) ^ t;
    uint64_t v = h ^ (h >> 29);
    int bin = static_cast<int>(h >> 58);
    if (v < bins[bin]) bins[bin] = v;
    ++shingles;
  }
  Sketch s;
  s.shingles = shingles;
  for (int k = 0; k < 64; ++k) {
    s.bytes[k] = 255;
    for (int d = 0; d < 64; ++d) {
      uint64_t b = bins[(k + d) % 64];
      if (b != ~uint64_t{0}) {
        s.bytes[k] = static_cast<uint8_t>((21 * d + (b & 0xFF)) % 256);
        break;
      }
    }
  }
  return s;
}

// --- Helpers feeding hand-made streams. ---

// Feeds `leaves` as consecutive leaves starting at byte `at`, one byte of
// gap between them; returns the byte after the last.
uint64_t feed(Signer& signer, const std::vector<Leaf>& leaves, uint64_t at) {
  for (const Leaf& l : leaves) {
    NodeFacts f;
    f.symbol = l.symbol;
    f.kind = l.named ? "identifier" : "+";
    f.start = at;
    f.end = at + l.text.size();
    f.named = l.named;
    f.text = l.text;
    signer.visit(f);
    at = f.end + 1;
  }
  return at;
}

std::vector<Leaf> stream(size_t n, const std::string& tag = "v") {
  std::vector<Leaf> out;
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 == 2) out.push_back({static_cast<uint16_t>(7 + i % 2), false, "("});
    else out.push_back({static_cast<uint16_t>(1 + i % 5), true, tag + std::to_string(i % 11)});
  }
  return out;
}

std::vector<uint64_t> ref_tokens(uint64_t salt, const std::vector<Leaf>& leaves) {
  std::vector<uint64_t> out;
  for (const Leaf& l : leaves) out.push_back(ref_token(salt, l));
  return out;
}

std::string hex(const Sketch& s) {
  std::string out;
  char buf[3];
  for (uint8_t b : s.bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::vector<EntitySketch> sign_stream(uint64_t salt, const std::vector<Leaf>& leaves) {
  Signer signer(salt, {{0, 1'000'000, 1}});
  feed(signer, leaves, 0);
  return std::move(signer).finish();
}

TEST(SignerHash, GoldenBytesMatchReference) {
  const uint64_t salt = 0x0123456789ABCDEFULL;
  const auto leaves = stream(40);
  auto got = sign_stream(salt, leaves);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1u);
  const Sketch want = ref_sketch(ref_tokens(salt, leaves));
  EXPECT_EQ(got[0].second, want);
  EXPECT_EQ(got[0].second.shingles, 38u);
  // Pinned bytes: sketches are stored and compared across builds.
  EXPECT_EQ(hex(got[0].second),
            "99bca792ec9bf0db735e53a8715cfbe6d10ecab52e1904ef37220df8cabea994"
            "7f6a553d8b99f694af9a14ff604b51e3ce9d3e2914ffead5c0ab5a4530d8c3ae");
}

TEST(SignerHash, SparseBinsBorrowUpwardWithStep21) {
  // 33 copies of one anonymous leaf: 31 equal shingles, one filled bin.
  // Every other byte borrows it at its cyclic distance upward, 21 per step,
  // so going up by one bin the byte drops by 21, except from the filled bin
  // to the next one (distance 0 to 63).
  std::vector<Leaf> same(33, Leaf{5, false, ";"});
  auto got = sign_stream(9, same);
  ASSERT_EQ(got.size(), 1u);
  const Sketch& s = got[0].second;
  EXPECT_EQ(s, ref_sketch(ref_tokens(9, same)));
  int breaks = 0;
  for (int k = 0; k < 64; ++k) breaks += static_cast<uint8_t>(s.bytes[k] - 21) != s.bytes[(k + 1) % 64];
  EXPECT_EQ(breaks, 1);
}

TEST(SignerFloor, ThirtyOneLeavesUnsignedThirtyTwoSigned) {
  EXPECT_TRUE(sign_stream(5, stream(31)).empty());
  auto got = sign_stream(5, stream(32));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.shingles, 30u);
}

TEST(SignerHash, AnonymousLeavesIgnoreTextNamedLeavesHashText) {
  auto a = stream(40), b = stream(40);
  for (auto& l : b)
    if (!l.named) l.text = "[";  // anonymous text is never read
  EXPECT_EQ(sign_stream(5, a), sign_stream(5, b));
  b = a;
  b[10].text = "renamed";  // a named leaf
  ASSERT_TRUE(b[10].named);
  EXPECT_NE(sign_stream(5, a)[0].second, sign_stream(5, b)[0].second);
}

TEST(SignerHash, TwoSaltsGiveUnrelatedBytes) {
  const auto leaves = stream(200);
  auto a = sign_stream(1, leaves), a2 = sign_stream(1, leaves), b = sign_stream(2, leaves);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b[0].second, ref_sketch(ref_tokens(2, leaves)));
  int equal = 0;
  for (int k = 0; k < 64; ++k) equal += a[0].second.bytes[k] == b[0].second.bytes[k];
  EXPECT_LT(equal, 8);  // chance agreement is 1 in 256 per byte
}

TEST(SignerComments, CommentWithChildrenSkipsEverythingStartingInside) {
  const auto leaves = stream(40);
  const Sketch want = sign_stream(3, leaves)[0].second;
  // Same stream with a comment node (with children, and a nested leaf)
  // between leaves 20 and 21.
  Signer signer(3, {{0, 1'000'000, 1}});
  std::vector<Leaf> head(leaves.begin(), leaves.begin() + 21), tail(leaves.begin() + 21, leaves.end());
  uint64_t at = feed(signer, head, 0);
  NodeFacts comment{90, "block_comment", at, at + 20, true, true, ""};
  signer.visit(comment);
  NodeFacts marker{91, "doc_marker", at, at + 3, false, false, "/**"};
  NodeFacts body{92, "doc_text", at + 3, at + 18, false, true, " nested words "};
  NodeFacts inner{93, "inner", at + 4, at + 6, true, true, ""};  // a non-comment parent inside
  signer.visit(marker);
  signer.visit(body);
  signer.visit(inner);
  feed(signer, tail, at + 21);
  auto got = std::move(signer).finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, want);
}

// --- Real trees. ---

core::Root parse(std::string_view src, language::SupportLang lang) {
  auto root = core::Root::try_new(src, lang);
  EXPECT_TRUE(root.ok());
  return std::move(root).value();
}

// Spans of every node of one of the kinds, entity indices from 1.
std::vector<DefinitionSpan> spans_of(const core::Root& root, std::string_view kind) {
  std::vector<DefinitionSpan> out;
  auto walk = root.root().dfs();
  while (auto n = walk.next()) {
    if (n->kind() == kind) out.push_back({n->range().start, n->range().end, static_cast<uint32_t>(out.size() + 1)});
  }
  return out;
}

std::vector<EntitySketch> sign_tree(const core::Root& root, std::string_view kind, uint64_t salt = 77) {
  Signer signer(salt, spans_of(root, kind));
  auto walk = root.root().dfs();
  while (auto n = walk.next()) signer.visit(*n);
  return std::move(signer).finish();
}

constexpr std::string_view kPy =
    "def work(items, limit):\n"
    "    total = 0\n"
    "    for i, x in enumerate(items):\n"
    "        if x > limit:\n"
    "            total += x * i\n"
    "        else:\n"
    "            total -= i\n"
    "    return total + len(items)\n";

TEST(SignerTree, CommentsAndSpacingLeaveSketchUnchanged) {
  auto base = sign_tree(parse(kPy, language::SupportLang::Python), "function_definition");
  ASSERT_EQ(base.size(), 1u);
  std::string commented(kPy);
  commented.replace(commented.find("total = 0"), 9, "total  =   0  # start");
  commented.insert(commented.find("    return"), "    # a comment line\n");
  EXPECT_EQ(sign_tree(parse(commented, language::SupportLang::Python), "function_definition"), base);
  std::string renamed(kPy);
  renamed.replace(renamed.find("limit:"), 5, "bound");
  EXPECT_NE(sign_tree(parse(renamed, language::SupportLang::Python), "function_definition")[0].second,
            base[0].second);
}

TEST(SignerTree, RustDocCommentWithChildren) {
  const std::string body =
      "fn work(items: &[u32], limit: u32) -> u32 {\n"
      "    let mut total = 0;\n"
      "    for (i, x) in items.iter().enumerate() {\n"
      "        if *x > limit { total += x * i as u32; } else { total -= i as u32; }\n"
      "    }\n"
      "    total\n"
      "}\n";
  auto base = sign_tree(parse(body, language::SupportLang::Rust), "function_item");
  ASSERT_EQ(base.size(), 1u);
  std::string doc = body;
  doc.insert(doc.find("    let"), "    /// doc text on a statement\n    /* block */\n");
  auto root = parse(doc, language::SupportLang::Rust);
  bool comment_with_children = false;
  auto walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->kind().find("comment") != std::string_view::npos && n->child_count() != 0) comment_with_children = true;
  EXPECT_TRUE(comment_with_children);
  EXPECT_EQ(sign_tree(root, "function_item"), base);
}

TEST(SignerSpans, NestingSharedEntityAndOrder) {
  // Outer function holding an inner one; the outer span is listed with two
  // spans carrying the same entity index.
  const std::string src =
      "def outer(a, b):\n"
      "    def inner(c, d):\n"
      "        return c + d * c - d / c + d % c - d ** c + d // c - (d + c) * (c - d)\n"
      "    return inner(a, b) + inner(b, a)\n";
  auto root = parse(src, language::SupportLang::Python);
  auto defs = spans_of(root, "function_definition");
  ASSERT_EQ(defs.size(), 2u);
  const DefinitionSpan outer = defs[0], inner = defs[1];
  auto sign = [&](std::vector<DefinitionSpan> spans) {
    Signer signer(77, std::move(spans));
    auto walk = root.root().dfs();
    while (auto n = walk.next()) signer.visit(*n);
    return std::move(signer).finish();
  };
  // Entity 9 for the outer, 4 for the inner: the result is by entity.
  auto got = sign({{outer.start, outer.end, 9}, {inner.start, inner.end, 4}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 4u);
  EXPECT_EQ(got[1].first, 9u);
  EXPECT_GT(got[1].second.shingles, got[0].second.shingles + 2);  // inner leaves count for both
  // Alone, the inner function signs the same.
  EXPECT_EQ(sign({{inner.start, inner.end, 4}})[0].second, got[0].second);
  // The same entity twice: the span that sorts first (the outer) wins.
  auto twice = sign({{inner.start, inner.end, 5}, {outer.start, outer.end, 5}});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].second, got[1].second);
}

TEST(SignerSpans, OneTreeMakesTheSameSketchesAsSeveral) {
  // A signer told the walk feeds one tree settles each definition as the
  // walk leaves it; the sketches are those of a signer that keeps every
  // state to the end: nested, repeated, duplicated, too short and leafless
  // definitions alike.
  std::string src;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    src += "class C" + n + ":\n    def m(self, a, b):\n        def inner(c):\n            return c * " + n +
           " + a - b / c % (a + b) - c ** 2 + len(str(c)) - a // b\n        return inner(a) + inner(b) + self.k" + n +
           "\n\n    def short(self):\n        return 1\n\n";
  }
  auto root = parse(src, language::SupportLang::Python);
  auto spans = spans_of(root, "function_definition");
  auto classes = spans_of(root, "class_definition");
  for (DefinitionSpan c : classes) spans.push_back({c.start, c.end, c.entity + 1000});
  spans.push_back(spans.front());                                     // the same span twice
  spans.push_back({spans[3].start, spans[5].end, spans[4].entity});   // one entity on two spans
  spans.push_back({src.size() + 10, src.size() + 20, 5000});          // past every leaf
  auto sign = [&](Signer::Trees trees) {
    Signer signer(77, spans, trees);
    auto walk = root.root().dfs();
    while (auto n = walk.next()) signer.visit(*n);
    return std::move(signer).finish();
  };
  const auto several = sign(Signer::Trees::Several);
  EXPECT_GT(several.size(), 80u);
  EXPECT_EQ(sign(Signer::Trees::One), several);
}

TEST(SignerSpans, LeafAtSpanEndDoesNotBelong) {
  const auto leaves = stream(40);
  Signer a(1, {{0, 1'000'000, 1}});
  const uint64_t end = feed(a, leaves, 0);
  // A second signer whose span ends exactly where an extra leaf starts.
  Signer b(1, {{0, end, 1}});
  feed(b, leaves, 0);
  NodeFacts extra{2, "identifier", end, end + 1, false, true, "z"};
  b.visit(extra);
  EXPECT_EQ(std::move(a).finish(), std::move(b).finish());
}

TEST(SignerInjection, BeginTreeFoldsInjectedLeavesWithNewSalt) {
  const auto main_leaves = stream(20, "m");
  const auto injected = stream(25, "j");
  Signer signer(11, {{0, 10'000, 1}, {20'000, 30'000, 2}});
  feed(signer, main_leaves, 0);
  // Symbol 100 is an ordinary leaf of the main tree, outside every span.
  NodeFacts plain{100, "word", 15'000, 15'001, false, true, "w"};
  signer.visit(plain);
  signer.begin_tree(22);
  // The injected tree's leaves start inside the first span, again from the
  // start of the file (the cursors are reset); its kinds are classified
  // afresh, and there symbol 100 is a comment.
  NodeFacts comment{100, "comment", 5000, 5100, false, true, "# x"};
  signer.visit(comment);
  feed(signer, injected, 6000);
  auto got = std::move(signer).finish();
  ASSERT_EQ(got.size(), 1u);
  std::vector<uint64_t> tokens = ref_tokens(11, main_leaves);
  for (uint64_t t : ref_tokens(22, injected)) tokens.push_back(t);
  EXPECT_EQ(got[0].second, ref_sketch(tokens));
}

}  // namespace
}  // namespace pelnar::similar
