// Interner: turns names and file paths into NameIds, non-zero 32-bit
// numbers, so resolution compares and hashes four-byte ids. 64 shards, each
// behind its own reader-writer lock in its own 128-byte slot; the id packs
// the shard (bits 26..31) and the text's index within it, plus one.
// Texts are copied once and never move or get freed while the interner
// lives, so views handed out stay valid without the lock; text_of and
// name_hash_of take no lock at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace pelnar::resolve {

using NameId = uint32_t;

// Throws the system's internal exception (InvariantError) with exactly
// `text`; the link phase turns it into an error value with that text.
[[noreturn]] void internal_failure(const char* text);

class Interner {
 public:
  static constexpr uint32_t kShards = 64;
  static constexpr uint32_t kShardBits = 26;
  // Index 2^26 - 1 is never issued.
  static constexpr uint32_t kShardCapacity = (1u << kShardBits) - 1;

  Interner() : Interner(kShardCapacity) {}
  // A smaller per-shard capacity, for tests of the overflow path.
  explicit Interner(uint32_t shard_capacity);
  ~Interner();
  Interner(const Interner&) = delete;
  Interner& operator=(const Interner&) = delete;

  // The id of `text`, inserting it on first sight.
  NameId intern(std::string_view text);
  // The same, for a caller that made `hash` = shard_hash(text) already.
  NameId intern(std::string_view text, uint64_t hash);
  // The id of `text` when interned before, else 0. Never inserts.
  NameId peek(std::string_view text) const;
  // The text of an issued id; an id this interner did not issue throws.
  std::string_view text_of(NameId id) const;
  // util::name_hash of the text of an issued id, kept from its interning;
  // an id this interner did not issue throws.
  uint32_t name_hash_of(NameId id) const;

  // The hash that picks the shard (low 6 bits) and probes its table.
  static uint64_t shard_hash(std::string_view text);

 private:
  // Texts by index live in blocks of 2^14 that never move, so text_of
  // reads them without the lock: an entry is written before the count that
  // covers it is published. An entry keeps the text's name hash too, in the
  // room a view's 64-bit length would take.
  static constexpr uint32_t kBlockBits = 14;
  static constexpr uint32_t kBlocks = (1u << (kShardBits - kBlockBits));
  struct Entry {
    const char* data;
    uint32_t size;
    uint32_t name_hash;  // the low 32 bits of shard_hash(text)
  };
  static_assert(sizeof(Entry) == sizeof(std::string_view), "an entry takes a view's room");
  using Block = Entry*;
  struct alignas(128) Slot {
    mutable std::shared_mutex lock;
    std::vector<uint64_t> table;  // (hash high 32 << 32) | (index + 1); 0 empty
    size_t used = 0;
    std::atomic<std::atomic<Block>*> blocks{nullptr};
    std::atomic<uint32_t> count{0};
  };
  static_assert(sizeof(Slot) == 128, "one shard per 128-byte slot");

  static int64_t find(const Slot& s, std::string_view text, uint64_t h);
  static const Entry& entry_at(const Slot& s, uint32_t index);
  static std::string_view view_at(const Slot& s, uint32_t index);
  const Entry& issued(NameId id, const char* unknown) const;
  static void grow_table(Slot& s);

  std::unique_ptr<Slot[]> slots_;
  uint32_t capacity_;
};

}  // namespace pelnar::resolve
