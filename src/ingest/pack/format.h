// The product pack's on-disk layouts: the flat `products.pack` with its
// index `products.idx`, the bucketed `products/` directory of bucket files
// with `products/toc.bin`, and the spool `products.pack.spool`. Records are
// (u32 path length, path, u32 body length, body), little-endian, unpadded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelnar::ingest::pack {

inline constexpr char kPackMagic[4] = {'P', 'P', 'P', 'K'};
inline constexpr uint32_t kPackVersion = 2;
inline constexpr char kIdxMagic[4] = {'P', 'P', 'P', 'I'};
inline constexpr uint32_t kIdxVersion = 2;
inline constexpr char kBucketMagic[4] = {'P', 'P', 'P', 'B'};
inline constexpr uint32_t kBucketVersion = 1;
inline constexpr char kTocMagic[4] = {'P', 'P', 'P', 'T'};
inline constexpr uint32_t kTocVersion = 1;

inline constexpr size_t kPackHeader = 8;
inline constexpr size_t kIdxHeader = 24;
inline constexpr size_t kBucketHeader = 12;
inline constexpr size_t kTocHeader = 20;
inline constexpr size_t kTocRow = 20;
inline constexpr uint32_t kMaxBuckets = 4096;

inline constexpr const char* kPackFile = "products.pack";
inline constexpr const char* kIdxFile = "products.idx";
inline constexpr const char* kSpoolFile = "products.pack.spool";
inline constexpr const char* kBucketDir = "products";
inline constexpr const char* kTocFile = "toc.bin";

// The layout a build writes.
struct PackFormat {
  enum Layout : unsigned char { Flat, Bucketed };
  Layout layout = Bucketed;

  // PELNAR_FORMAT: "flat" is flat; unset, empty, "next" or anything else
  // is bucketed (anything else also writes a phase-trace line).
  static PackFormat from_env();

  bool bucketed() const { return layout == Bucketed; }
  friend bool operator==(PackFormat, PackFormat) = default;
};

// The file name of bucket `n` inside `products/`: "7.pack", unpadded.
std::string bucket_file_name(uint32_t n);
// Its temporary name while being written: "7.pack.tmp".
std::string bucket_temp_name(uint32_t n);

// True for "products/toc.bin" and "products/" + 1 to 5 ASCII digits +
// ".pack": the artifact names of a generation that belong to the bucketed
// pack.
bool is_pack_member(std::string_view name);

// "[+]digits" as an unsigned 32-bit number; none otherwise.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace pelnar::ingest::pack
