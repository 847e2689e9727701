/*
 * Turns text into WordPiece token ids with a vocabulary read from tokenizer.json.
 * from_tokenizer_json reads the settings and refuses model, normalizer and pre-tokenizer types
 * other than the ones coded here. encode then decodes UTF-8 to code points, cleans them, strips
 * accents, lowers case and splits at white space and punctuation, as far as the settings ask for
 * it; encode_word cuts each word into vocabulary pieces and appends their ids to one shared output
 * vector. Encoding is const and changes nothing that loading has set.
 */
#include "encoder/wordpiece.h"

#include <new>
#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "util/utf8.h"

namespace pelnar::encoder {

using json = nlohmann::json;

namespace {

// Decodes UTF-8; every byte that does not start a well-formed sequence
// becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // Smallest code point this length may carry; it rejects overlong forms such as C0 AF, which
    // would decode to 0x2F.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      const uint8_t b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 followed by 'a'
      // gives U+FFFD twice and then 'a'.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Covers Han ideographs only; kana and Hangul lie outside the ranges and stay part of ordinary
// words.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The ASCII ranges also take in characters such as $, + and ^ that Unicode files under symbols.
// Outside ASCII the general category alone decides, so the euro sign is not punctuation.
bool is_punctuation(char32_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
    return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_mark(UChar32 c) {
  const int8_t t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// Full lower-case mapping of one character, unconditional and untailored:
// the character is mapped on its own so no context rule (final sigma) fires.
void append_lower(std::vector<char32_t>& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules rather than the process default. One character can
  // become several: U+0130 yields 'i' and U+0307.
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

// Canonical decomposition splits é into e and U+0301, and the mark is then dropped. Nothing is
// composed again, so a Hangul syllable leaves as its separate jamo.
std::vector<char32_t> strip_accents(const std::vector<char32_t>& text) {
  icu::UnicodeString u;
  for (char32_t c : text) u.append(static_cast<UChar32>(c));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString d;
  if (U_SUCCESS(status)) d = nfd->normalize(u, status);
  if (U_FAILURE(status)) d = u;  // ICU data missing: fall back to dropping marks only
  std::vector<char32_t> out;
  out.reserve(static_cast<size_t>(d.length()));
  for (int32_t i = 0; i < d.length();) {
    const UChar32 cp = d.char32At(i);
    i += U16_LENGTH(cp);
    if (!is_mark(cp)) out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string quoted(const std::string& token) {
  return json(token).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns a pointer into obj, valid only while that document lives, or null when obj is no object
// or lacks the key.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool type_is(const json* obj, const char* want) {
  if (obj == nullptr) return false;
  const json* t = member(*obj, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == want;
}

// A value that is absent, null or not a boolean counts as unset and gives the fallback.
bool bool_or(const json* obj, const char* key, bool fallback) {
  const json* v = obj ? member(*obj, key) : nullptr;
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace

Result<WordPiece, std::string> WordPiece::from_tokenizer_json(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return Err("tokenizer.json parse: " + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    // A document too large to hold parsed is refused like a malformed one.
    return Err(std::string("tokenizer.json parse: out of memory"));
  }
  const json* model = member(doc, "model");
  if (model == nullptr) return Err(std::string("tokenizer.json: no model section"));
  if (!type_is(model, "WordPiece")) return Err(std::string("tokenizer.json: model type is not WordPiece"));
  const json* vocab = member(*model, "vocab");
  if (vocab == nullptr || !vocab->is_object()) return Err(std::string("tokenizer.json: no vocab object"));

  WordPiece wp;
  wp.vocab_.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    const json& v = it.value();
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull)
      return Err("tokenizer.json: non-u32 id for " + quoted(it.key()));
    wp.vocab_[it.key()] = static_cast<uint32_t>(v.get<uint64_t>());
  }
  const json* unk = member(*model, "unk_token");
  if (unk == nullptr || !unk->is_string()) return Err(std::string("tokenizer.json: no unk_token"));
  const std::string unk_token = unk->get<std::string>();

  const json* prefix = member(*model, "continuing_subword_prefix");
  wp.prefix_ = prefix != nullptr && prefix->is_string() ? prefix->get<std::string>() : "##";
  const json* max_chars = member(*model, "max_input_chars_per_word");
  wp.max_chars_ = max_chars != nullptr && max_chars->is_number_unsigned() ? max_chars->get<uint64_t>() : 100;

  const json* norm = member(doc, "normalizer");
  if (norm == nullptr) return Err(std::string("tokenizer.json: no normalizer"));
  if (!type_is(norm, "BertNormalizer")) return Err(std::string("tokenizer.json: normalizer is not BertNormalizer"));
  wp.lowercase_ = bool_or(norm, "lowercase", true);
  // Must follow the line above: an unset strip_accents takes the value of lowercase.
  wp.strip_accents_ = bool_or(norm, "strip_accents", wp.lowercase_);

  if (!type_is(member(doc, "pre_tokenizer"), "BertPreTokenizer"))
    return Err(std::string("tokenizer.json: pre_tokenizer is not BertPreTokenizer"));

  const std::string cls = "[CLS]", sep = "[SEP]";
  const std::pair<const std::string*, uint32_t*> lookups[] = {
      {&unk_token, &wp.unk_id_}, {&cls, &wp.cls_id_}, {&sep, &wp.sep_id_}};
  // Writes through pointers into wp. Each of the three tokens must be in the vocabulary, because
  // encode and encode_word emit their ids without a check.
  for (const auto& [token, id] : lookups) {
    auto f = wp.vocab_.find(*token);
    if (f == wp.vocab_.end()) return Err("tokenizer.json: vocab lacks " + quoted(*token));
    *id = f->second;
  }
  wp.clean_text_ = bool_or(norm, "clean_text", true);
  wp.handle_chinese_chars_ = bool_or(norm, "handle_chinese_chars", true);
  return wp;
}

// Takes the longest vocabulary entry at each position, with the prefix added for pieces after the
// first. With un, ##aff and ##able in the vocabulary, "unaffable" is cut at 2, 5 and 9. A
// non-empty word yields either pieces that cover it fully or a single unk_id_.
void WordPiece::encode_word(const std::vector<char32_t>& word, std::vector<uint32_t>& out) const {
  const size_t n = word.size();
  if (n > max_chars_) {
    out.push_back(unk_id_);
    return;
  }
  // UTF-8 of the word with the byte offset of every character boundary.
  std::string utf8;
  // Holds n + 1 offsets so that at[end] is valid for end == n; for "éa" they are 0, 2 and 3.
  std::vector<size_t> at;
  at.reserve(n + 1);
  for (char32_t c : word) {
    at.push_back(utf8.size());
    utf8::append(utf8, c);
  }
  at.push_back(utf8.size());

  // Remembers where this word's ids begin, so that a failure further on can remove them without
  // touching earlier words.
  const size_t mark = out.size();
  std::string candidate;
  size_t start = 0;
  while (start < n) {
    bool found = false;
    for (size_t end = n; end > start; --end) {
      std::string_view piece(utf8.data() + at[start], at[end] - at[start]);
      std::string_view key = piece;
      if (start != 0) {
        candidate.assign(prefix_);
        candidate.append(piece);
        key = candidate;
      }
      auto it = vocab_.find(key);
      if (it != vocab_.end()) {
        out.push_back(it->second);
        start = end;
        found = true;
        break;
      }
    }
    if (!found) {
      out.resize(mark);
      out.push_back(unk_id_);
      return;
    }
  }
}

// The result is cls_id_, the ids of the words in order, then sep_id_; empty text gives just those
// two. No length limit is applied here.
std::vector<uint32_t> WordPiece::encode(std::string_view text) const {
  std::vector<uint32_t> out;
  out.push_back(cls_id_);

  const std::vector<char32_t> input = decode_utf8(text);
  std::vector<char32_t> cleaned;
  cleaned.reserve(input.size());
  for (char32_t c : input) {
    if (clean_text_) {
      // Malformed bytes were decoded to U+FFFD, so they vanish here without splitting the word
      // around them.
      if (c == 0 || c == 0xFFFD) continue;
      // Has to come before the control-character test, which would drop these three and join the
      // words on both sides.
      if (c == 0x09 || c == 0x0A || c == 0x0D) {
        cleaned.push_back(U' ');
        continue;
      }
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
      if (c == 0x20 || u_isUWhiteSpace(static_cast<UChar32>(c))) {
        cleaned.push_back(U' ');
        continue;
      }
    }
    // The added spaces make each such character a word of its own.
    if (handle_chinese_chars_ && is_cjk(c)) {
      cleaned.push_back(U' ');
      cleaned.push_back(c);
      cleaned.push_back(U' ');
      continue;
    }
    cleaned.push_back(c);
  }

  if (strip_accents_) cleaned = strip_accents(cleaned);
  if (lowercase_) {
    std::vector<char32_t> lowered;
    lowered.reserve(cleaned.size());
    for (char32_t c : cleaned) append_lower(lowered, c);
    cleaned.swap(lowered);
  }

  std::vector<char32_t> word;
  for (char32_t c : cleaned) {
    if (is_whitespace(c)) {
      if (!word.empty()) encode_word(word, out);
      word.clear();
    } else if (is_punctuation(c)) {
      // Punctuation ends the current word and is then encoded alone: "don't" becomes don, ' and t.
      if (!word.empty()) encode_word(word, out);
      word.clear();
      word.push_back(c);
      encode_word(word, out);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // Text need not end in white space, so the last word is flushed here.
  if (!word.empty()) encode_word(word, out);
  out.push_back(sep_id_);
  return out;
}

}  // namespace pelnar::encoder
