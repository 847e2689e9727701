/*
 * Bit-set operations over 64-bit words. The operations that change a set call grow before they
 * touch a word, so bits_ and words_ rise together and never shrink.
 */
#include "core/kind_set.h"

#include <algorithm>
#include <bit>

namespace pelnar::core {

KindSet::KindSet(std::initializer_list<uint16_t> ids) {
  for (uint16_t id : ids) insert(id);
}

KindSet KindSet::single(uint16_t id) {
  KindSet s(size_t{id} + 1);
  s.insert(id);
  return s;
}

bool KindSet::empty() const {
  return std::all_of(words_.begin(), words_.end(), [](uint64_t w) { return w == 0; });
}

size_t KindSet::count() const {
  size_t n = 0;
  for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
  return n;
}

void KindSet::grow(size_t bits) {
  if (bits <= bits_) return;
  bits_ = bits;
  // Rounds up to whole words: 64 bits need one word, 65 need two. Words already there keep their
  // bits.
  words_.resize((bits + 63) / 64, 0);
}

void KindSet::insert(uint16_t id) {
  grow(size_t{id} + 1);
  // Id 70 lands in word 1 (70 >> 6) at bit 6 (70 & 63).
  words_[id >> 6] |= uint64_t{1} << (id & 63);
}

void KindSet::union_with(const KindSet& other) {
  grow(other.bits_);
  for (size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

void KindSet::intersect_with(const KindSet& other) {
  grow(other.bits_);
  // Words past the end of `other` count as zero, so they are cleared instead of being read out of
  // range.
  for (size_t i = 0; i < words_.size(); ++i)
    words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
}

bool operator==(const KindSet& a, const KindSet& b) {
  // Equal membership; trailing clear bits do not matter.
  size_t n = std::max(a.words_.size(), b.words_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.words_.size() ? a.words_[i] : 0;
    uint64_t y = i < b.words_.size() ? b.words_[i] : 0;
    if (x != y) return false;
  }
  return true;
}

}  // namespace pelnar::core
