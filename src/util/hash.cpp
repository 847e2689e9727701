/*
 * Computes the hashes, one-shot or in pieces. XXH3 and BLAKE3 are handed to their C libraries,
 * while SipHash is worked out here. The streaming classes share one order of calls: the
 * constructor seeds the state, each update or write folds bytes in, and the digest is read without
 * changing the state, so more bytes may follow. The one-shot BLAKE3 and SipHash functions run
 * their streaming class once.
 */
#include "util/hash.h"

#include <blake3.h>
#include <xxhash.h>

#include <cstring>
#include <new>

#include "util/bytes.h"

namespace pelnar::util {

uint64_t xxh3_64(const void* data, size_t len, uint64_t seed) {
  return XXH3_64bits_withSeed(data, len, seed);
}

Hash128 xxh3_128(const void* data, size_t len, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(data, len, seed);
  return Hash128{h.low64, h.high64};
}

// The library's own state, allocated by the library so its layout never
// has to match this header's view of it.
struct Xxh3Stream::State {
  XXH3_state_t* s;
};

Xxh3Stream::Xxh3Stream(uint64_t seed) : state_(new State{XXH3_createState()}) {
  if (state_->s == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset_withSeed(state_->s, seed);
}

Xxh3Stream::~Xxh3Stream() {
  XXH3_freeState(state_->s);
  delete state_;
}

void Xxh3Stream::update(const void* data, size_t len) { XXH3_64bits_update(state_->s, data, len); }

uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(state_->s); }

struct Xxh3Stream128::State {
  XXH3_state_t* s;
};

Xxh3Stream128::Xxh3Stream128(uint64_t seed) : state_(new State{XXH3_createState()}) {
  if (state_->s == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset_withSeed(state_->s, seed);
}

Xxh3Stream128::~Xxh3Stream128() {
  XXH3_freeState(state_->s);
  delete state_;
}

void Xxh3Stream128::update(const void* data, size_t len) {
  XXH3_128bits_update(state_->s, data, len);
}

Hash128 Xxh3Stream128::digest() const {
  XXH128_hash_t h = XXH3_128bits_digest(state_->s);
  return Hash128{h.low64, h.high64};
}

std::string hash128_hex(const Hash128& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Fills each half from its lowest hex digit backwards: with lo = 0x1a, i = 0 puts 'a' at out[31]
  // and i = 1 puts '1' at out[30]. Leading zeros stay, so the text is 32 characters for any value.
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kDigits[(h.hi >> (4 * i)) & 0xF];
    out[31 - i] = kDigits[(h.lo >> (4 * i)) & 0xF];
  }
  return out;
}

// The header reserves raw bytes so that it need not include blake3.h. If the library's struct
// outgrows them, the build stops here instead of the hasher writing past the buffer.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher state buffer too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher state alignment");

Blake3Hasher::Blake3Hasher() {
  blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_));
}

void Blake3Hasher::update(const void* data, size_t len) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), data, len);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(),
                         out.size());
  return out;
}

Blake3Digest blake3(const void* data, size_t len) {
  Blake3Hasher h;
  h.update(data, len);
  return h.finalize();
}

namespace {

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined; the rounds pass
// constants in that range.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += len;
  // Complete a pending partial word first.
  while (ntail_ != 0 && len != 0) {
    // Bytes fill the word from the low end, as load_le reads whole words: with 3 bytes pending,
    // the next lands in bits 24 to 31.
    tail_ |= uint64_t{*p} << (8 * ntail_);
    ++p; --len; ++ntail_;
    if (ntail_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // If any input is left here, no bytes are pending, so these words start on a multiple of 8 in
  // the whole stream. This keeps the result independent of how the input was split.
  while (len >= 8) {
    uint64_t m = load_le<uint64_t>(p);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
    p += 8;
    len -= 8;
  }
  while (len != 0) {
    tail_ |= uint64_t{*p} << (8 * ntail_);
    ++p; --len; ++ntail_;
  }
}

uint64_t SipHasher13::finish() const {
  // Works on copies of the four words, leaving the members ready for further writes.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the length modulo 256 in its top byte and the pending bytes below. They
  // cannot overlap, as at most 7 are pending: after 258 bytes the top byte is 2 and two bytes are
  // in the tail.
  uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

}  // namespace pelnar::util
