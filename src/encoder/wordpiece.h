// BERT-style WordPiece tokenizer read from a model's tokenizer.json:
// cleaning, CJK spacing, NFD accent stripping, full lower-casing, splitting
// at whitespace and punctuation, greedy longest-match pieces, [CLS]/[SEP].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace pelnar::encoder {

class WordPiece {
 public:
  static Result<WordPiece, std::string> from_tokenizer_json(std::string_view bytes);

  // Token ids of `text` wrapped in [CLS] ... [SEP]; never fails, never
  // truncates. Text that cannot be matched becomes the unk id.
  std::vector<uint32_t> encode(std::string_view text) const;

  uint32_t unk_id() const { return unk_id_; }
  uint32_t cls_id() const { return cls_id_; }
  uint32_t sep_id() const { return sep_id_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void encode_word(const std::vector<char32_t>& word, std::vector<uint32_t>& out) const;

  std::string prefix_ = "##";
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> vocab_;
  uint64_t max_chars_ = 100;
  uint32_t unk_id_ = 0;
  uint32_t cls_id_ = 0;
  uint32_t sep_id_ = 0;
  bool lowercase_ = true;
  bool strip_accents_ = true;
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
};

}  // namespace pelnar::encoder
