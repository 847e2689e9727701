/*
 * Stores each distinct text once and gives it a number, with the work split over shards by the
 * text's hash. Interning looks the text up under the shard's shared lock and, if it is absent,
 * looks again and appends under the exclusive lock. Reading an id back takes no lock: it relies on
 * entries that never move and on a count published after the entry it covers. The hash tables,
 * unlike the entries, are replaced as they grow, so they are read only under a lock.
 */
#include "resolve/intern.h"

#include <cstring>
#include <mutex>
#include <new>

#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::resolve {

void internal_failure(const char* text) { throw InvariantError(text); }

Interner::Interner(uint32_t shard_capacity)
    : slots_(new Slot[kShards]), capacity_(shard_capacity) {}

Interner::~Interner() {
  for (uint32_t s = 0; s < kShards; ++s) {
    Slot& slot = slots_[s];
    std::atomic<Block>* blocks = slot.blocks.load();
    if (blocks == nullptr) continue;
    const uint32_t n = slot.count.load();
    // The texts go before the blocks, because the pointers to them are stored in the blocks.
    for (uint32_t i = 0; i < n; ++i) delete[] view_at(slot, i).data();
    for (uint32_t b = 0; b < kBlocks; ++b) ::operator delete(blocks[b].load());
    delete[] blocks;
  }
}

// The index must lie below the shard's count, or its block may not exist. Index 20000 is in block
// 1 (20000 >> 14), at entry 3616.
const Interner::Entry& Interner::entry_at(const Slot& s, uint32_t index) {
  std::atomic<Block>* blocks = s.blocks.load(std::memory_order_acquire);
  const Block block = blocks[index >> kBlockBits].load(std::memory_order_acquire);
  return block[index & ((1u << kBlockBits) - 1)];
}

std::string_view Interner::view_at(const Slot& s, uint32_t index) {
  const Entry& e = entry_at(s, index);
  return std::string_view(e.data, e.size);
}

uint64_t Interner::shard_hash(std::string_view text) { return util::xxh3_64(text, 0); }

// The caller holds the shard's lock, shared or exclusive. Probing ends because grow_table keeps at
// least half the places empty.
int64_t Interner::find(const Slot& s, std::string_view text, uint64_t h) {
  if (s.table.empty()) return -1;
  const uint64_t mask = s.table.size() - 1;
  const uint64_t high = h >> 32;
  for (uint64_t pos = high & mask;; pos = (pos + 1) & mask) {
    const uint64_t e = s.table[pos];
    if (e == 0) return -1;
    // Comparing the stored hash half first avoids reading most other texts; equal halves still
    // need the full comparison.
    if ((e >> 32) == high) {
      const uint32_t index = static_cast<uint32_t>(e) - 1;
      const std::string_view t = view_at(s, index);
      if (t.size() == text.size() && std::memcmp(t.data(), text.data(), t.size()) == 0)
        return index;
    }
  }
}

void Interner::grow_table(Slot& s) {
  // Keeps the load at most one half; the new table is built aside, so a
  // failed allocation leaves the shard as it was.
  if (!s.table.empty() && (s.used + 1) * 2 <= s.table.size()) return;
  // Sizes stay powers of two, as the masks need. A table of 64 takes 32 entries; the 33rd doubles
  // it to 128.
  const size_t size = s.table.empty() ? 64 : s.table.size() * 2;
  std::vector<uint64_t> next(size, 0);
  const uint64_t mask = size - 1;
  for (uint64_t e : s.table) {
    if (e == 0) continue;
    uint64_t pos = (e >> 32) & mask;
    while (next[pos] != 0) pos = (pos + 1) & mask;
    next[pos] = e;
  }
  s.table.swap(next);
}

NameId Interner::intern(std::string_view text) { return intern(text, shard_hash(text)); }

// `h` must be shard_hash(text): another value could pick another shard and give the same text a
// second id.
NameId Interner::intern(std::string_view text, uint64_t h) {
  if (text.size() > UINT32_MAX) internal_failure("interned text longer than 4 GiB");
  const uint32_t shard = static_cast<uint32_t>(h & (kShards - 1));
  Slot& s = slots_[shard];
  {
    std::shared_lock read(s.lock);
    const int64_t i = find(s, text, h);
    // Shard 3, index 5 gives (3 << 26 | 5) + 1 = 201326598.
    if (i >= 0) return ((shard << kShardBits) | static_cast<uint32_t>(i)) + 1;
  }
  std::unique_lock write(s.lock);
  // Another thread may have added the text between the two locks.
  const int64_t again = find(s, text, h);
  if (again >= 0) return ((shard << kShardBits) | static_cast<uint32_t>(again)) + 1;
  const size_t index = s.count.load(std::memory_order_relaxed);
  if (index >= capacity_) internal_failure("interner shard overflow");
  const uint64_t id = ((uint64_t{shard} << kShardBits) | index) + 1;
  // Shard 63 with index 2^26 - 1 would need id 2^32, which does not fit.
  if (id > 0xFFFFFFFFull) internal_failure("interner id overflow");
  // Everything that may fail happens before the shard changes: the table
  // grows aside, the list reserves, the copy is made; then the appends,
  // which cannot fail, the table entry last.
  grow_table(s);
  std::atomic<Block>* blocks = s.blocks.load(std::memory_order_relaxed);
  if (blocks == nullptr) {
    blocks = new std::atomic<Block>[kBlocks];
    for (uint32_t b = 0; b < kBlocks; ++b) blocks[b].store(nullptr, std::memory_order_relaxed);
    s.blocks.store(blocks, std::memory_order_release);
  }
  std::atomic<Block>& slot_block = blocks[index >> kBlockBits];
  if (slot_block.load(std::memory_order_relaxed) == nullptr)
    // Left unwritten: only entries below the published count are read, each
    // written first. A block spans 256 KiB, so a fresh interner touches the
    // pages of its entries only, not 16 MiB across its shards.
    slot_block.store(static_cast<Block>(::operator new(sizeof(Entry) << kBlockBits)),
                     std::memory_order_release);
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  slot_block.load(std::memory_order_relaxed)[index & ((1u << kBlockBits) - 1)] =
      Entry{copy.release(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(h)};
  // Release order makes the entry written above visible to a lock-free reader that sees the new
  // count.
  s.count.store(static_cast<uint32_t>(index + 1), std::memory_order_release);
  const uint64_t mask = s.table.size() - 1;
  uint64_t pos = (h >> 32) & mask;
  while (s.table[pos] != 0) pos = (pos + 1) & mask;
  s.table[pos] = ((h >> 32) << 32) | (index + 1);
  ++s.used;
  return static_cast<NameId>(id);
}

NameId Interner::peek(std::string_view text) const {
  const uint64_t h = shard_hash(text);
  const uint32_t shard = static_cast<uint32_t>(h & (kShards - 1));
  const Slot& s = slots_[shard];
  std::shared_lock read(s.lock);
  const int64_t i = find(s, text, h);
  if (i < 0) return 0;
  return ((shard << kShardBits) | static_cast<uint32_t>(i)) + 1;
}

const Interner::Entry& Interner::issued(NameId id, const char* unknown) const {
  // Id 0 wraps to shard 63, index 2^26 - 1, which no count covers, so it throws too.
  const uint32_t v = id - 1;
  const uint32_t shard = v >> kShardBits;
  const uint32_t index = v & ((1u << kShardBits) - 1);
  const Slot& s = slots_[shard];
  if (index >= s.count.load(std::memory_order_acquire)) internal_failure(unknown);
  return entry_at(s, index);
}

std::string_view Interner::text_of(NameId id) const {
  const Entry& e = issued(id, "interner text of an id it never issued");
  return std::string_view(e.data, e.size);
}

uint32_t Interner::name_hash_of(NameId id) const {
  return issued(id, "interner name hash of an id it never issued").name_hash;
}

}  // namespace pelnar::resolve
