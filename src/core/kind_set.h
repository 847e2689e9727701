// KindSet: a bit set of syntax kind ids, the kinds of node a matcher can
// possibly match. The absence of a set (std::nullopt) stands for any kind; a
// kind id at or beyond the set's size is outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pelnar::core {

class KindSet {
 public:
  KindSet() = default;
  // An empty set able to hold ids below `bits`.
  explicit KindSet(size_t bits) : bits_(bits), words_((bits + 63) / 64, 0) {}
  KindSet(std::initializer_list<uint16_t> ids);

  static KindSet single(uint16_t id);

  // Size in bits; ids at or beyond it are outside the set.
  size_t size() const { return bits_; }
  // The bit words: bit i of word i / 64 is kind id i.
  const uint64_t* words() const { return words_.data(); }
  bool contains(size_t id) const {
    return id < bits_ && (words_[id >> 6] >> (id & 63)) & 1u;
  }
  bool empty() const;
  size_t count() const;

  // Grows the set to hold `id`, then sets its bit.
  void insert(uint16_t id);
  // Grows to the longer size, then ORs `other` in.
  void union_with(const KindSet& other);
  // Grows to the longer size, then ANDs: bits beyond `other`'s size clear.
  void intersect_with(const KindSet& other);

  friend bool operator==(const KindSet& a, const KindSet& b);

 private:
  void grow(size_t bits);
  size_t bits_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace pelnar::core
