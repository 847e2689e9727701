/*
 * Checks which tokenizer documents the WordPiece loader refuses, with the exact message for each,
 * and which ids encoding gives for a range of texts. A valid JSON document is built first, then
 * edited to break it or to switch an option, and handed to the loader as text. Expected results
 * are written as token strings and turned into ids by their position in kVocab, the same position
 * the document gives them, so reordering that list leaves the expectations right. Encoded texts
 * are compared with the [CLS] and [SEP] ids around them.
 */
#include <gtest/gtest.h>

#include "encoder/wordpiece.h"
#include "encoder_test_util.h"

namespace pelnar::encoder {
namespace {

using json = nlohmann::json;

// The normalizer names only its type, so lower-casing, accent stripping and cleaning follow the
// loader's defaults until a test sets them.
json base_doc(const std::vector<std::string>& vocab) {
  json v = json::object();
  for (size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
  return {{"model", {{"type", "WordPiece"}, {"vocab", v}, {"unk_token", "[UNK]"}}},
          {"normalizer", {{"type", "BertNormalizer"}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}}};
}

// Entries must be unique: the document would keep a repeated token's last position, while id()
// returns the first. Both "e" and the precomposed e-acute are listed so that stripping and keeping
// accents give different ids; "e" with a combining accent is absent and so comes out as [UNK].
const std::vector<std::string> kVocab = {
    "[UNK]", "[CLS]", "[SEP]", "hello", "world", ",",  "!", "un", "##aff", "##able", "e", "\xC3\xA9",  // é
    "i",     "i\xCC\x87",  // i + U+0307
    "\xCF\x83",            // σ
    "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97",  // 中 文 字
    "ab", "$", "+", "<", "=", ">", "^", "`", "|", "~", "\xC2\xA9", "a\xC2\xA9", "[", "cls", "]", "a", "b", "##b"};

// A token missing from kVocab marks the running test as failed and lets it go on with 0, which is
// the id of [UNK].
uint32_t id(const std::string& token) {
  for (size_t i = 0; i < kVocab.size(); ++i)
    if (kVocab[i] == token) return static_cast<uint32_t>(i);
  ADD_FAILURE() << "no token " << token;
  return 0;
}

// The normalizer argument replaces the whole section, and its type is put back afterwards. Entries
// of model_extra are laid over the model section one by one, so vocab and unk_token stay unless
// they are named.
WordPiece make(json normalizer = json::object(), json model_extra = json::object()) {
  json doc = base_doc(kVocab);
  normalizer["type"] = "BertNormalizer";
  doc["normalizer"] = normalizer;
  for (auto& [k, v] : model_extra.items()) doc["model"][k] = v;
  auto wp = WordPiece::from_tokenizer_json(doc.dump());
  // The fatal ASSERT macros return without a value, so a function that returns a WordPiece can use
  // only the EXPECT form.
  EXPECT_TRUE(wp.ok()) << wp.error();
  return std::move(wp).value();
}

// wrap({}) gives just the [CLS] and [SEP] ids, which is what empty text encodes to.
std::vector<uint32_t> wrap(std::vector<std::string> tokens) {
  std::vector<uint32_t> out{id("[CLS]")};
  for (auto& t : tokens) out.push_back(id(t));
  out.push_back(id("[SEP]"));
  return out;
}

TEST(WordPieceLoad, MessagesInOrder) {
  // Each call starts from a fresh document, so one case's edit cannot reach the next.
  auto with = [](auto edit) {
    json doc = base_doc(kVocab);
    edit(doc);
    return doc.dump();
  };
  // An id must be a JSON integer that fits in 32 bits: -1 is below the range, 4294967296 is 2^32
  // and so one past it, and 1.0 is refused for being a float. The message quotes the token with
  // JSON escapes, so a quote inside it appears as \".
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[1, 2]", "tokenizer.json: no model section"},
      {with([](json& d) { d["model"]["type"] = "BPE"; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"] = "WordPiece"; }), "tokenizer.json: model type is not WordPiece"},
      {with([](json& d) { d["model"].erase("vocab"); }), "tokenizer.json: no vocab object"},
      {with([](json& d) { d["model"]["vocab"]["q\"x"] = -1; }), R"(tokenizer.json: non-u32 id for "q\"x")"},
      {with([](json& d) { d["model"]["vocab"]["big"] = 4294967296ull; }), R"(tokenizer.json: non-u32 id for "big")"},
      {with([](json& d) { d["model"]["vocab"]["f"] = 1.0; }), R"(tokenizer.json: non-u32 id for "f")"},
      {with([](json& d) { d["model"]["unk_token"] = 3; }), "tokenizer.json: no unk_token"},
      {with([](json& d) { d.erase("normalizer"); }), "tokenizer.json: no normalizer"},
      {with([](json& d) { d["normalizer"] = nullptr; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d["normalizer"]["type"] = "NFC"; }), "tokenizer.json: normalizer is not BertNormalizer"},
      {with([](json& d) { d.erase("pre_tokenizer"); }), "tokenizer.json: pre_tokenizer is not BertPreTokenizer"},
      {with([](json& d) { d["model"]["unk_token"] = "<unk>"; }), R"(tokenizer.json: vocab lacks "<unk>")"},
      {with([](json& d) { d["model"]["vocab"].erase("[SEP]"); }), R"(tokenizer.json: vocab lacks "[SEP]")"},
  };
  for (const auto& c : cases) {
    auto r = WordPiece::from_tokenizer_json(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // The text after the prefix comes from the JSON parser, so only the prefix is compared. rfind
  // with position 0 matches nowhere but at the start.
  auto bad = WordPiece::from_tokenizer_json("{\"model\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("tokenizer.json parse: ", 0), 0u);
  // unk_token absent from the vocabulary is reported before [CLS].
  json doc = base_doc(kVocab);
  doc["model"]["unk_token"] = "<unk>";
  doc["model"]["vocab"].erase("[CLS]");
  EXPECT_EQ(WordPiece::from_tokenizer_json(doc.dump()).error(), R"(tokenizer.json: vocab lacks "<unk>")");
}

TEST(WordPieceEncode, BasicPiecesAndUnknowns) {
  const WordPiece wp = make();
  EXPECT_EQ(wp.encode(""), wrap({}));
  EXPECT_EQ(wp.encode("Hello, World!"), wrap({"hello", ",", "world", "!"}));
  EXPECT_EQ(wp.encode("unaffable"), wrap({"un", "##aff", "##able"}));
  EXPECT_EQ(wp.encode("abb"), wrap({"ab", "##b"}));  // longest match first
  // "un", "##aff" and "##able" match, but no "##x" exists, so the pieces already found are dropped
  // and the whole word becomes one [UNK]. The next word is unaffected.
  EXPECT_EQ(wp.encode("unaffablex hello"), wrap({"[UNK]", "hello"}));
  // Special tokens written in the text are split like any other text.
  EXPECT_EQ(wp.encode("[CLS]"), wrap({"[", "cls", "]"}));

  // In this vocabulary [UNK] is 0, [CLS] is 1 and [SEP] is 2. "un" and "##aff" match but the rest
  // does not, hence {1, 0, 2}.
  json doc = base_doc({"[UNK]", "[CLS]", "[SEP]", "un", "##aff"});
  auto short_vocab = WordPiece::from_tokenizer_json(doc.dump()).value();
  EXPECT_EQ(short_vocab.encode("unaffable"), (std::vector<uint32_t>{1, 0, 2}));
}

TEST(WordPieceEncode, WordLengthLimit) {
  const WordPiece wp = make();
  // This word is exactly 100 characters, the longest still split by default; one more turns it
  // into [UNK].
  const std::string w100 = "a" + std::string(99, 'b');
  auto ids = wp.encode(w100);
  ASSERT_EQ(ids.size(), 2u + 1u + 98u);  // "ab" then 98 x "##b"
  EXPECT_EQ(ids[1], id("ab"));
  EXPECT_EQ(wp.encode(w100 + "b"), wrap({"[UNK]"}));
  // "ab" is at the limit of 2 and passes. "abb" is over it and becomes [UNK], although "ab" and
  // "##b" would match.
  const WordPiece small = make(json::object(), {{"max_input_chars_per_word", 2}});
  EXPECT_EQ(small.encode("ab abb"), wrap({"ab", "[UNK]"}));
  // A negative limit is ignored in favour of the default, so the 100-character word splits as
  // before.
  const WordPiece fallback = make(json::object(), {{"max_input_chars_per_word", -3}});
  EXPECT_EQ(fallback.encode(w100), ids);
  // With an empty prefix the rest of "abb" is looked up as "b" instead of "##b".
  const WordPiece no_prefix = make(json::object(), {{"continuing_subword_prefix", ""}});
  EXPECT_EQ(no_prefix.encode("abb"), wrap({"ab", "b"}));
}

TEST(WordPieceEncode, NormalisationTable) {
  // Some literals are split after a hex escape, because a following "b" would otherwise be read as
  // another hex digit. The text with a NUL gives its length, since a plain literal would end at
  // the NUL.
  struct Case {
    json normalizer;
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      // Accents: precomposed and decomposed e-acute become e when stripping.
      {json::object(), "\xC3\xA9", {"e"}},
      {json::object(), "e\xCC\x81", {"e"}},
      {{{"strip_accents", false}}, "\xC3\xA9", {"\xC3\xA9"}},
      {{{"strip_accents", false}}, "e\xCC\x81", {"[UNK]"}},
      // strip_accents follows lowercase when not a boolean.
      {{{"lowercase", false}}, "\xC3\xA9", {"\xC3\xA9"}},
      {{{"lowercase", false}, {"strip_accents", nullptr}}, "\xC3\xA9", {"\xC3\xA9"}},
      // U+0130: lower-cased to i + U+0307, which stripping removes.
      {{{"strip_accents", false}}, "\xC4\xB0", {"i\xCC\x87"}},
      {json::object(), "\xC4\xB0", {"i"}},
      // Capital sigma always becomes U+03C3, also at the end of a word.
      {json::object(), "\xCE\xA3", {"\xCF\x83"}},
      // U+00A0 splits words; U+0085 is dropped by cleaning, splits when cleaning is off.
      {json::object(), "ab\xC2\xA0" "ab", {"ab", "ab"}},
      {json::object(), "a\xC2\x85" "b", {"ab"}},
      {{{"clean_text", false}}, "a\xC2\x85" "b", {"a", "b"}},
      {json::object(), "a\tb\nab\x01", {"a", "b", "ab"}},
      {json::object(), std::string("a\0b", 3), {"ab"}},
      // CJK ideographs become one-character words.
      {json::object(), "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97"}},
      {{{"handle_chinese_chars", false}}, "\xE4\xB8\xAD\xE6\x96\x87", {"[UNK]"}},
      // ASCII symbols are punctuation here; U+00A9 is not.
      {json::object(), "a$+<=>^`|~b", {"a", "$", "+", "<", "=", ">", "^", "`", "|", "~", "b"}},
      {json::object(), "a\xC2\xA9", {"a\xC2\xA9"}},
      // Invalid UTF-8 becomes U+FFFD, which cleaning drops.
      {json::object(), "a\xFF" "b", {"ab"}},
  };
  for (const auto& c : cases) {
    const WordPiece wp = make(c.normalizer);
    EXPECT_EQ(wp.encode(c.text), wrap(c.tokens)) << c.normalizer.dump() << " " << c.text;
  }
}

}  // namespace
}  // namespace pelnar::encoder
