/*
 * Builds small learned-embedding model files from a ModelSpec, writes them to a scratch folder and
 * checks what LearnedStaticEmbedder makes of them. The refusal tests damage either the spec before
 * it is sealed or the finished bytes, so that a chosen check is reached, and compare the exact
 * message. The embedding tests open a good file and compare its vectors with a plain recomputation
 * from the same ModelSpec, which never reads the file. That recomputation shares the tokenizer,
 * the gram splitter and the hash with the library, so a mistake in those would not show up as a
 * difference; the gram test pins the splitter with literal lists instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "ann/embed.h"
#include "ann/learned/embedder.h"
#include "ann_model_test_util.h"
#include "util/hash.h"

namespace pelnar {
namespace {

using ann::LearnedStaticEmbedder;
using namespace ann_test;
using testing_util::ScratchDir;
using Vec = std::vector<float>;

// Returns "ok" or the message of the failed open, so that good and bad files fit in one table.
// Each call has its own scratch folder.
std::string open_error(const std::vector<uint8_t>& bytes) {
  ScratchDir d;
  testing_util::write_bytes(d.file("m"), bytes);
  auto r = LearnedStaticEmbedder::open_mapped(d.file("m"));
  if (r) return "ok";
  // The file is named as it was given, here without its scratch folder.
  std::string text = r.error().message();
  // The extra 1 takes the slash too, leaving "m: ..." as the spare byte case expects.
  if (text.starts_with(d.path() + "/")) text.erase(0, d.path().size() + 1);
  return text;
}

// Each refused case breaks one thing in an otherwise good file. The expected text therefore also
// shows which check speaks first: 71 zero bytes are reported as too short, not as a bad checksum
// or magic.
TEST(EmbedLearned, OpenMessagesInOrder) {
  const auto good = model_file(sample());
  auto flipped = good;
  // Byte 60 lies inside the first frequency value (bytes 56 to 63) and the file is not resealed,
  // so the checksum is what notices.
  flipped[60] ^= 1;
  auto magic = good;
  magic[0] = 'Q';
  // Changes the spec before the file is written. The checksum then matches the damaged content and
  // the later checks are reached.
  auto with = [](auto change) {
    ModelSpec m = sample();
    change(m);
    return model_file(m);
  };
  // Patches one header field and leaves the sections as they were. The token count needs this,
  // because model_file takes it from the token list itself. The offsets used are 8 for dim, 12 for
  // the token count and 16 for the gram mode.
  auto header_u32 = [&](size_t off, uint32_t v) {
    auto b = good;
    std::memcpy(&b[off], &v, 4);
    return resealed(b);
  };
  // Built ahead of the table because its size is part of the expected message.
  const auto spare = with([](ModelSpec& m) { m.spare_bytes = 1; });
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"good", good, "ok"},
      {"71 bytes", std::vector<uint8_t>(71, 0), "model file too short"},
      {"changed byte", flipped, "model checksum mismatch (torn or foreign ann.model.bin)"},
      {"magic", resealed(magic), "bad model magic"},
      {"version 2", with([](ModelSpec& m) { m.version = 2; }), "model version 2 \u2260 supported 3"},
      {"a = 0", with([](ModelSpec& m) { m.weight_a = 0; }), "degenerate model header (dim 4, a 0)"},
      {"a = -1", with([](ModelSpec& m) { m.weight_a = -1; }), "degenerate model header (dim 4, a -1)"},
      {"a = inf", with([](ModelSpec& m) { m.weight_a = INFINITY; }), "degenerate model header (dim 4, a inf)"},
      {"a = NaN", with([](ModelSpec& m) { m.weight_a = NAN; }), "degenerate model header (dim 4, a NaN)"},
      {"subnormal a", with([](ModelSpec& m) { m.weight_a = std::numeric_limits<double>::denorm_min(); }), "ok"},
      {"dim 0", header_u32(8, 0), "degenerate model header (dim 0, a 0.01)"},
      {"gram mode 2", header_u32(16, 2), "unknown gram mode 2"},
      {"sections past the end", header_u32(12, 1000), "model sections exceed the file"},
      {"huge count", header_u32(12, 0xFFFFFFFF), "model sections exceed the file"},
      // The sample holds 41 f32 values, so it carries the padding.
      {"odd f32 count, bad padding", with([](ModelSpec& m) { m.pad_byte = 1; }), "nonzero section padding"},
      {"offsets start at 1", with([](ModelSpec& m) { m.token_offsets_override = {1, 5, 9, 12}; }),
       "offset table must start at 0"},
      {"offsets decrease", with([](ModelSpec& m) { m.token_offsets_override = {0, 5, 4, 12}; }),
       "term offsets not monotone"},
      // Grown past the length its sections record: refused before the
      // checksum reads it.
      {"spare byte", spare,
       "m: " + std::to_string(spare.size()) + " bytes, its sections end at " + std::to_string(spare.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.want) << c.what;
  {
    // The second weight and direction add 1 + 4 floats to the 41, making 46.
    ModelSpec m = sample();
    m.sc_weights = {0.7f, 0.1f};
    m.sc_dirs = {{0, 1, 0, 0}, {1, 0, 0, 0}};
    EXPECT_EQ(open_error(model_file(m)), "ok") << "even count, no padding";
  }
  ScratchDir d;
  // open_error would create the file, so this case opens the path directly. Only the start of the
  // message is compared: rfind from position 0 can match nowhere else.
  auto missing = LearnedStaticEmbedder::open_mapped(d.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("mapping " + d.file("none") + ": ", 0), 0u);
}

TEST(EmbedLearned, GramsOfATokenAndChecksum) {
  using ann::SubwordTokenizer;
  // Marks go around the token, giving "<ab>", and the pieces start at three characters. The whole
  // marked token is left out, which is why "<ab>" is absent here and "a", whose only piece would
  // be "<a>", has none.
  EXPECT_EQ(SubwordTokenizer::grams("ab"), (std::vector<std::string>{"<ab", "ab>"}));
  EXPECT_EQ(SubwordTokenizer::grams("abcd"), (std::vector<std::string>{"<ab", "abc", "bcd", "cd>", "<abc", "abcd",
                                                                       "bcd>", "<abcd", "abcd>"}));
  EXPECT_TRUE(SubwordTokenizer::grams("a").empty());
  // Lengths count characters, not bytes: the first letter takes two bytes, and splitting by bytes
  // would give more pieces and cut it in half.
  EXPECT_EQ(SubwordTokenizer::grams("\xC3\xA9t"), (std::vector<std::string>{"<\xC3\xA9t", "\xC3\xA9t>"}));
  ScratchDir d;
  auto bytes = model_file(sample());
  testing_util::write_bytes(d.file("m"), bytes);
  auto r = LearnedStaticEmbedder::open_mapped(d.file("m"));
  ASSERT_TRUE(r);
  // The checksum covers all but the last 16 bytes, which hold it. The file stores the low half
  // first, while the returned value has the high half in its upper 64 bits.
  auto h = util::xxh3_128(bytes.data(), bytes.size() - 16);
  EXPECT_TRUE(r->second == ((static_cast<unsigned __int128>(h.hi) << 64) | h.lo));
  EXPECT_EQ(r->first.provenance(), (ann::ModelProvenance{"learned-static", "l2", 4, 1, true}));
}

// A double-precision reference of the embedding.
std::vector<double> reference(const ModelSpec& m, std::string_view text) {
  const size_t D = m.dim;
  // The spec keeps rows in file order; the maps give lookup by text. Hashed grams still go through
  // m.grams below, since there the row number matters and the text does not.
  std::map<std::string, Vec> tok(m.tokens.begin(), m.tokens.end()), gram(m.grams.begin(), m.grams.end());
  std::map<std::string, double> freq(m.freq.begin(), m.freq.end());
  std::vector<double> o(D, 0.0);
  auto tokens = ann::embed::tokenize(text);
  bool used = false;
  for (auto& t : tokens) {
    std::vector<double> b(D, 0.0);
    if (tok.count(t)) {
      for (size_t i = 0; i < D; ++i) b[i] = tok[t][i];
    } else {
      // A token without a row of its own is the sum of its gram rows. In mode 0 the sample's "xml"
      // gives (0,0,1,1) + (1,1,0,0) + (0.5,0,0,-1) = (1.5,1,1,0).
      for (auto& g : ann::SubwordTokenizer::grams(t)) {
        const Vec* row = nullptr;
        if (m.gram_mode == 0 && gram.count(g)) row = &gram[g];
        if (m.gram_mode == 1 && !m.grams.empty()) row = &m.grams[ann::embed::fnv1a64(g) % m.grams.size()].second;
        if (row)
          for (size_t i = 0; i < D; ++i) b[i] += (*row)[i];
      }
    }
    // Must come before the mean is subtracted. Afterwards a token with no rows would hold the
    // negated mean and count as a real vector.
    if (std::all_of(b.begin(), b.end(), [](double x) { return x == 0.0; })) continue;
    for (size_t i = 0; i < D; ++i) b[i] -= m.mean[i];
    for (auto& u : m.abtt_dirs) {
      // The projection is summed in full before b changes. For "xml", (1.4,1,1,0) gives x = 1.7,
      // and taking away 0.85 from each component leaves (0.55,0.15,0.15,-0.85).
      double x = 0;
      for (size_t i = 0; i < D; ++i) x += u[i] * b[i];
      for (size_t i = 0; i < D; ++i) b[i] -= u[i] * x;
    }
    double s = 0;
    for (double x : b) s += x * x;
    for (double& x : b) x /= std::sqrt(s);
    const double p = freq.count(t) ? freq[t] : 0.0;
    // Rare tokens weigh more, up to 2 for one without a frequency. With a = 0.01, "get" at 0.02
    // weighs 0.4 and "json" at 0.005 weighs 1.
    const double w = m.weight_a / (p + 0.5 * m.weight_a);
    for (size_t i = 0; i < D; ++i) o[i] += b[i] * w;
    used = true;
  }
  if (!used) return o;
  // Skipped tokens count in the divisor too. The final scaling to unit length cancels it, so it
  // affects only rounding.
  for (double& x : o) x /= double(tokens.size());
  // Directions are applied one after another, each on the result of the last. The sample's weight
  // of 0.7 along the second axis leaves 0.3 of that component.
  for (size_t k = 0; k < m.sc_weights.size(); ++k) {
    double c = 0;
    for (size_t i = 0; i < D; ++i) c += m.sc_dirs[k][i] * o[i];
    for (size_t i = 0; i < D; ++i) o[i] -= m.sc_dirs[k][i] * m.sc_weights[k] * c;
  }
  double s = 0;
  for (double x : o) s += x * x;
  if (s <= 0) return std::vector<double>(D, 0.0);
  for (double& x : o) x /= std::sqrt(s);
  return o;
}

TEST(EmbedLearned, MatchesDoublePrecisionReference) {
  for (uint32_t mode : {0u, 1u}) {
    ModelSpec m = sample();
    m.gram_mode = mode;
    ScratchDir d;
    testing_util::write_bytes(d.file("m"), model_file(m));
    auto r = LearnedStaticEmbedder::open_mapped(d.file("m"));
    ASSERT_TRUE(r) << r.error().message();
    const auto& e = r->first;
    for (std::string text : {"parseJSON", "get xml", "getXml q z", "json", "xml", "unknown_thing", "a b c", "", "??"}) {
      // The 5s show that embed_text overwrites the whole output, also where the expected vector is
      // zero.
      Vec out(4, 5.0f);
      e.embed_text(text, out);
      auto want = reference(m, text);
      for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << "mode " << mode << " '" << text << "' " << i;
    }
    Vec a(4), b(4);
    // Such tokens have no grams, so even mode 1, where any gram finds a row, has nothing to add.
    e.embed_text("a b", a);
    EXPECT_EQ(a, Vec(4, 0.0f)) << "one-character tokens missing from the vocabulary";
  }
  // Hashed grams: with one bucket, two missing tokens with as many grams
  // get the same vector.
  ModelSpec m = sample();
  m.gram_mode = 1;
  // Any hash modulo 1 is 0, so each gram picks this row. The comparison with zero below rules out
  // that both vectors match only because nothing was found.
  m.grams = {{"", {0.2f, 0.4f, 0.1f, 0.3f}}};
  ScratchDir d;
  testing_util::write_bytes(d.file("m"), model_file(m));
  auto r = LearnedStaticEmbedder::open_mapped(d.file("m"));
  ASSERT_TRUE(r) << r.error().message();
  Vec a(4), b(4);
  r->first.embed_text("qqqq", a);
  r->first.embed_text("zzzz", b);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Vec(4, 0.0f));
}

TEST(EmbedLearned, FrequencyWeights) {
  // A single known token: the weight scales the vector but the final unit
  // length hides it; with two tokens the weights decide the mix.
  ModelSpec m;
  // Unit rows at right angles, with a zero mean and no directions to remove, reach the sum
  // unchanged, so the output shows the weights alone.
  m.tokens = {{"aa", {1, 0, 0, 0}}, {"bb", {0, 1, 0, 0}}};
  m.freq = {{"aa", 0.005}};  // p = a / 2 -> weight 1.0; "bb" absent -> 2.0
  ScratchDir d;
  testing_util::write_bytes(d.file("m"), model_file(m));
  auto r = LearnedStaticEmbedder::open_mapped(d.file("m"));
  ASSERT_TRUE(r);
  Vec out(4);
  r->first.embed_text("aa bb", out);
  // The weighted sum is (1, 2, 0, 0), whose length is the square root of 5.
  EXPECT_NEAR(out[0], 1.0 / std::sqrt(5.0), 1e-6);
  EXPECT_NEAR(out[1], 2.0 / std::sqrt(5.0), 1e-6);
}

}  // namespace
}  // namespace pelnar
