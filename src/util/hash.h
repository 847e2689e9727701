// The hash functions used across the system: XXH3-64 and XXH3-128 (xxHash),
// BLAKE3 (the official C implementation) and SipHash-1-3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelnar::util {

// XXH3-64 of `data` with `seed` (0 unless a format says otherwise).
uint64_t xxh3_64(const void* data, size_t len, uint64_t seed = 0);
inline uint64_t xxh3_64(std::string_view s, uint64_t seed = 0) {
  return xxh3_64(s.data(), s.size(), seed);
}
inline uint64_t xxh3_64(std::span<const uint8_t> s, uint64_t seed = 0) {
  return xxh3_64(s.data(), s.size(), seed);
}

// The name hash stored in evidence and usage rows: the low 32 bits of
// XXH3-64 (seed 0) of the name's text. Every writer and reader of those rows
// uses this one function.
inline uint32_t name_hash(std::string_view name) {
  return static_cast<uint32_t>(xxh3_64(name, 0));
}

// XXH3-64 fed in pieces: the digest equals xxh3_64 of the concatenation.
class Xxh3Stream {
 public:
  explicit Xxh3Stream(uint64_t seed = 0);
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  void update(const void* data, size_t len);
  uint64_t digest() const;

 private:
  struct State;
  State* state_;
};

// XXH3-128, as its two 64-bit halves.
struct Hash128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};
Hash128 xxh3_128(const void* data, size_t len, uint64_t seed = 0);
inline Hash128 xxh3_128(std::string_view s, uint64_t seed = 0) {
  return xxh3_128(s.data(), s.size(), seed);
}

// XXH3-128 fed in pieces: the digest equals xxh3_128 of the concatenation.
class Xxh3Stream128 {
 public:
  explicit Xxh3Stream128(uint64_t seed = 0);
  ~Xxh3Stream128();
  Xxh3Stream128(const Xxh3Stream128&) = delete;
  Xxh3Stream128& operator=(const Xxh3Stream128&) = delete;
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Hash128 digest() const;

 private:
  struct State;
  State* state_;
};

// The canonical text of an XXH3-128 digest: 32 lowercase hex digits, the
// high half first.
std::string hash128_hex(const Hash128& h);

// BLAKE3 with its default 32-byte output.
using Blake3Digest = std::array<uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Blake3Digest finalize() const;

 private:
  // Opaque storage for the C hasher state (blake3_hasher is 1912 bytes).
  alignas(8) unsigned char state_[1920];
};

Blake3Digest blake3(const void* data, size_t len);
inline Blake3Digest blake3(std::span<const uint8_t> s) { return blake3(s.data(), s.size()); }
inline Blake3Digest blake3(std::string_view s) { return blake3(s.data(), s.size()); }

// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit
// output, streaming. Feeding bytes in pieces gives the same result as
// feeding their concatenation.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(const void* data, size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write_u8(uint8_t b) { write(&b, 1); }
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // pending bytes, little-endian, fewer than 8
  unsigned ntail_ = 0;  // number of pending bytes
  uint64_t length_ = 0; // total bytes written
};

uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace pelnar::util
