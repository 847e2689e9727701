// Reference vectors for the system's hash functions. The expected values
// were computed with independent implementations: a from-scratch Python
// BLAKE3 and SipHash-1-3 (the latter checked against CPython's own
// SipHash-1-3 bytes hash under a zero key) and the python-xxhash package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_test_util.h"
#include "util/hash.h"

namespace pelnar::util {
namespace {

using testing_util::to_hex;

// The BLAKE3 test-vector input: bytes 0, 1, ..., 250, 0, 1, ...
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte chunks: byte
  // 1024 is 1024 - 4 * 251 = 20, not 0. Blocks or chunks hashed in the wrong order therefore
  // change the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

TEST(HashTest, Blake3OfPatternInputs) {
  struct Case {
    size_t len;
    const char* hex;
  };
  // Lengths sit on and beside BLAKE3's 64-byte block and 1024-byte chunk boundaries. Longer ones
  // vary the shape of the chunk tree, such as 5121 for five full chunks and one byte, or 31744 for
  // exactly 31 chunks.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    auto input = pattern(c.len);
    auto d = blake3(input);
    // The digests are compared as text, so to_hex must give lower-case digits.
    EXPECT_EQ(to_hex(d.data(), d.size()), c.hex) << "length " << c.len;
  }
}

TEST(HashTest, Blake3StreamingMatchesOneShot) {
  auto input = pattern(10000);
  Blake3Hasher h;
  // The position advances by the old step before the step is recomputed, giving pieces of 1, 4,
  // 13, 40, 121, 364, 62 and so on. The + 1 keeps a step from being 0, which would stall the loop,
  // and the sizes straddle block and chunk boundaries at uneven places.
  for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 1031 + 1) {
    // The last piece is cut to the bytes that remain.
    h.update(input.data() + at, std::min(step, input.size() - at));
  }
  EXPECT_EQ(h.finalize(), blake3(input));
}

TEST(HashTest, Xxh3OfPatternInputs) {
  struct Case {
    size_t len;
    uint64_t h64;
    uint64_t hi, lo;  // XXH3-128 halves
  };
  // XXH3 switches method by input length, and the table has both sides of the changes at 3/4, 8/9,
  // 16/17, 128/129 and 240/241. The low half of the 128-bit hash equals the 64-bit hash at lengths
  // 1, 3 and from 241 up, but not at the others listed, so neither column can be derived from the
  // other.
  const Case cases[] = {
      {0, 0x2d06800538d394c2, 0x99aa06d3014798d8, 0x6001c324468d497f},
      {1, 0xc44bdff4074eecdb, 0xa6cd5e9392000f6a, 0xc44bdff4074eecdb},
      {3, 0x5f4299fc161c9cbb, 0xe3b55f57945a17cf, 0x5f4299fc161c9cbb},
      {4, 0x60dab036a58211f2, 0xeb70bf5fc779e9e6, 0xa6111d53e80a3db5},
      {8, 0x3a1c2d7c85af88f8, 0xe1e4432a62217fe4, 0xcfd50c61c8bb98c1},
      {9, 0xe9612598145bb9dc, 0x16c769d83e4aebce, 0x907931979dca3746},
      {16, 0x8355e3a6f61770db, 0x72950631827607e2, 0x842812cc870dcae2},
      {17, 0x9ef341a99de37328, 0x685bc458b37d057f, 0xc06e233df7729217},
      {128, 0x85c6174c7ff4c46b, 0x14792fc3af88dc6c, 0x05321a0b64d67b41},
      {129, 0xec7642b431ba3e5a, 0xdd5e74ac6b45f54e, 0xbc30b63382b09a3b},
      {240, 0x375a384d957fe865, 0x65b5be86da5540e7, 0xc92b68e16f83bbb6},
      {241, 0x02e8cd95421c6d02, 0x1da1cb61bcb8a2a1, 0x02e8cd95421c6d02},
      {1024, 0xe5d78bafa45b2aa5, 0xd0ac1f7b93bf57b9, 0xe5d78bafa45b2aa5},
      {4096, 0x7135ffa504f1bc71, 0xe12cd72144990fe5, 0x7135ffa504f1bc71},
  };
  for (const auto& c : cases) {
    auto input = pattern(c.len);
    EXPECT_EQ(xxh3_64(input), c.h64) << "length " << c.len;
    Hash128 h = xxh3_128(input.data(), input.size());
    EXPECT_EQ(h.hi, c.hi) << "length " << c.len;
    EXPECT_EQ(h.lo, c.lo) << "length " << c.len;
  }
}

TEST(HashTest, SipHash13ZeroKey) {
  struct Case {
    size_t len;
    uint64_t h;
  };
  // SipHash takes eight bytes at a time and puts the leftovers in a last word with the length.
  // Lengths 7, 15 and 63 leave the longest tail of seven bytes, 8 and 16 leave none.
  const Case cases[] = {
      {0, 0xd1fba762150c532c}, {1, 0x68a914128e01e473},  {7, 0x2f098ab0c751325a},
      {8, 0xead411e67ebe2eea}, {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7},
      {63, 0x385d3e39e5f37359},
  };
  for (const auto& c : cases) {
    auto input = pattern(c.len);
    EXPECT_EQ(siphash13(input.data(), input.size()), c.h) << "length " << c.len;
  }
}

TEST(HashTest, SipHash13PiecewiseEqualsWhole) {
  auto input = pattern(63);
  for (size_t split = 0; split <= input.size(); ++split) {
    // Three pieces: split = 3 and split2 = 8 write 3, 5 and 55 bytes. Starting at split makes the
    // middle piece empty at first, and split = 0 makes the first one empty, so writes of no bytes
    // are covered too.
    for (size_t split2 = split; split2 <= input.size(); split2 += 5) {
      SipHasher13 h;
      h.write(input.data(), split);
      h.write(input.data() + split, split2 - split);
      h.write(input.data() + split2, input.size() - split2);
      // The same value as the length 63 entry in the table above; the two must change together.
      // ASSERT stops at the first bad split instead of repeating the failure for the rest.
      ASSERT_EQ(h.finish(), 0x385d3e39e5f37359u) << split << " " << split2;
    }
  }
}

}  // namespace
}  // namespace pelnar::util

// Stands outside the namespaces, hence the full names, but belongs to the same suite as the tests
// above.
TEST(HashTest, Xxh3StreamEqualsOneShotAndNameHashIsLowHalf) {
  std::string text(1000, '\0');
  // The cast keeps the low eight bits: i = 36 gives 255 and i = 37 wraps to 6. As 7 is odd, the
  // bytes run through 256 different values before they repeat.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  // Cuts at 0 and 1000 leave one update empty, and 240 is the longest input that XXH3 handles by
  // its short methods.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{240}, size_t{999}, size_t{1000}}) {
    pelnar::util::Xxh3Stream s;
    s.update(text.data(), cut);
    s.update(text.data() + cut, text.size() - cut);
    EXPECT_EQ(s.digest(), pelnar::util::xxh3_64(text)) << cut;
  }
  // The cast drops the upper 32 bits, so a name hash is the low half of the 64-bit hash, not of
  // the 128-bit one.
  EXPECT_EQ(pelnar::util::name_hash("helper"), static_cast<uint32_t>(pelnar::util::xxh3_64("helper")));
}
