// The bucketed family store shared by the side families of a generation
// (edges, sigs, usage, evidence). A family is a directory holding a table of
// contents, `toc.bin`, and one slab file per bucket named by the bucket
// number, zero-padded to at least four digits, plus the family's extension.
// This header fixes what the families share: names, the table of contents,
// the slab header, the member test, and the save steps that carry unchanged
// slabs of a prior generation by hard link, write the others through
// "<name>.tmp" and a rename, publish `toc.bin` and sweep stale slabs.
//
// Table of contents: magic, u32 version, u32 bucket count n, u64 total rows,
// then n rows of 3 u64 (rows, byte length, XXH3-64 of the slab) or, for
// evidence, 4 u64 (rows, members, byte length, hash). Slab header: magic,
// u32 version, u32 bucket number, u64 rows (evidence: then u64 members).
// Everything little-endian, unpadded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families {

// Four ASCII bytes as stored at offset 0, read as a little-endian u32.
constexpr uint32_t magic_u32(const char (&m)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(m[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(m[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[3])) << 24;
}

// What distinguishes one family from another on disk.
struct FamilySpec {
  std::string_view dir;       // directory inside the generation
  std::string_view ext;       // slab extension
  uint32_t toc_magic;
  uint32_t slab_magic;
  uint32_t version;           // of the table of contents and of every slab
  uint32_t toc_row_words;     // u64 fields per TOC row
  uint32_t slab_header_len;   // bytes before the first slab row
};

inline constexpr FamilySpec kEdgesFamily{"edges", ".bin", magic_u32("PEDT"), magic_u32("PEDG"),
                                         1, 3, 20};
inline constexpr FamilySpec kSigsFamily{"sigs", ".bin", magic_u32("PSGT"), magic_u32("PSGS"),
                                        2, 3, 20};
inline constexpr FamilySpec kUsageFamily{"usage", ".idx", magic_u32("PUST"), magic_u32("PUSG"),
                                         1, 3, 20};
inline constexpr FamilySpec kEvidenceFamily{"evidence", ".bin", magic_u32("PEVT"),
                                            magic_u32("PEVB"), 3, 4, 28};

inline constexpr size_t kTocHeaderLen = 20;
// A table of contents holds a row of at most 32 bytes per bucket, and a
// generation has at most 4096 buckets: a larger file is none.
inline constexpr uint64_t kTocMaxBytes = uint64_t{1} << 20;

// One bucket's row of a table of contents. `members` is stored by the
// evidence family only and stays 0 for the others.
struct TocRow {
  uint64_t rows = 0;
  uint64_t members = 0;
  uint64_t bytes = 0;  // byte length of the slab file
  uint64_t hash = 0;   // XXH3-64 (seed 0) of the slab file's bytes
  friend bool operator==(const TocRow&, const TocRow&) = default;
};

// "0007" + ext for bucket 7; more digits when the number needs them.
std::string slab_file_name(uint32_t bucket, std::string_view ext);
// <gen_dir>/<family dir>
std::string family_path(const std::string& gen_dir, const FamilySpec& spec);
// <gen_dir>/<family dir>/<slab file name>
std::string slab_path(const std::string& gen_dir, const FamilySpec& spec, uint32_t bucket);
// <gen_dir>/<family dir>/toc.bin
std::string toc_path(const std::string& gen_dir, const FamilySpec& spec);

// Parses a table of contents. None when it is shorter than its header or
// its rows, carries another magic or version, or when the stored total
// differs from the sum of the rows (or that sum overflows). Bytes after the
// last row are ignored.
std::optional<std::vector<TocRow>> parse_toc(const FamilySpec& spec,
                                             std::span<const uint8_t> bytes);
// Reads and parses `path`; none on any failure.
std::optional<std::vector<TocRow>> load_toc(const FamilySpec& spec, const std::string& path);
// The same with what is wrong as a text naming the file: the reader's
// complaint ("<path>: is a FIFO"; a file is read no further than its rows,
// and one of another length is "<path>: 1073741824 bytes, its records end
// at 404") or "<path>: unreadable table of contents".
Result<std::vector<TocRow>, std::string> read_toc(const FamilySpec& spec, const std::string& path);
// The bytes of a table of contents for `rows`.
std::vector<uint8_t> encode_toc(const FamilySpec& spec, std::span<const TocRow> rows);

// Writes the slab header at `out` (spec.slab_header_len bytes).
void put_slab_header(const FamilySpec& spec, uint8_t* out, uint32_t bucket, uint64_t rows,
                     uint64_t members = 0);

// The row count a slab header at the start of `bytes` gives, when the
// bytes hold a whole header of `spec` with its magic, version and
// `bucket`; none otherwise.
std::optional<uint64_t> slab_header_rows(const FamilySpec& spec, std::span<const uint8_t> bytes,
                                         uint32_t bucket);

// True for "<dir>/toc.bin" and "<dir>/" + one to five ASCII digits + ext.
bool is_member(const FamilySpec& spec, std::string_view name);

// Creates the family directory with its parents; answers whether it was
// already a directory before the call.
Result<bool, IoError> ensure_family_dir(const std::string& gen_dir, const FamilySpec& spec);

// What a save did with its buckets.
struct SaveStats {
  uint64_t written = 0;        // slabs written afresh
  uint64_t linked = 0;         // slabs hard-linked from the prior generation
  uint64_t kept = 0;           // carried slabs already in place
  uint64_t bytes_written = 0;  // slab and TOC bytes written
  SaveStats& operator+=(const SaveStats& o) {
    written += o.written;
    linked += o.linked;
    kept += o.kept;
    bytes_written += o.bytes_written;
    return *this;
  }
};

// The bytes of bucket `b`'s slab, asked for only when the slab is written.
using SlabBytesFn = std::function<std::vector<uint8_t>(uint32_t bucket)>;

struct PublishOptions {
  // The prior generation directory whose family may be carried.
  const std::string* prior_dir = nullptr;
  // The family directory existed before the save and holds the prior
  // family's files already: carried buckets are left as they are.
  bool leave_carried_in_place = false;
  // Sweep the directory after `toc.bin` is in place (a caller that has
  // more to write first sweeps later with sweep_family).
  bool sweep = true;
  // publish_family_built calls this with each bucket whose slab it wrote
  // afresh (not carried) and its TOC row, on the thread that wrote it,
  // buckets in no particular order (slab_block serves it as it serves the
  // builds).
  std::function<void(uint32_t bucket, const TocRow& row)> written;
};

// The save steps after the rows are encoded and hashed: carry (hard link)
// every bucket whose TOC row equals the prior generation's, write the
// others, publish `toc.bin` and (unless told not to) sweep slabs numbered at
// or above the bucket count and leftover ".tmp" files. Carrying is on only when the prior table
// of contents loads and has the same bucket count.
Result<SaveStats, IoError> publish_family(const FamilySpec& spec, const std::string& gen_dir,
                                          std::span<const TocRow> rows, const SlabBytesFn& bytes,
                                          const PublishOptions& options);

// One bucket's slab as its builder makes it: its TOC row and its bytes.
struct BuiltBucket {
  TocRow toc;
  std::vector<uint8_t> bytes;
};
using SlabBuildFn = std::function<Result<BuiltBucket, IoError>(uint32_t bucket)>;

// A block to build a slab's bytes in. While publish_family_built runs a
// build on this thread it is, when one is free, the emptied block of a slab
// already written (its capacity, and so its pages, kept: at most `window`
// blocks wait); otherwise a new one.
std::vector<uint8_t> slab_block();
// Gives a block taken with slab_block back once its bytes are written, for
// the next slab; freed when no publish_family_built runs a build here.
void return_slab_block(std::vector<uint8_t>&& block);

// publish_family over `bucket_count` slabs that `build` makes on demand:
// buckets are built and written side by side (on the current task arena),
// each slab written by the task that built it, with at most `window`
// buckets' bytes held at once. Writes what publish_family writes for the
// same rows; the first failing bucket (in bucket order) ends the save with
// its error, and no bucket above it is started once it has failed.
Result<SaveStats, IoError> publish_family_built(const FamilySpec& spec, const std::string& gen_dir,
                                                uint32_t bucket_count, const SlabBuildFn& build,
                                                const PublishOptions& options, uint32_t window = 8);

// Writes `toc.bin` of the family through "toc.bin.tmp" and a rename.
Result<Unit, IoError> write_toc(const FamilySpec& spec, const std::string& gen_dir,
                                std::span<const TocRow> rows);

// Removes from the family directory every entry whose name is valid UTF-8,
// longer than three bytes, and ends in ".tmp", or ends in the slab
// extension after a decimal u32 at least `bucket_count`. Failures are
// ignored.
void sweep_family(const FamilySpec& spec, const std::string& gen_dir, uint64_t bucket_count);

}  // namespace pelnar::families
