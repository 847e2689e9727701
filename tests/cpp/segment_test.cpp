/*
 * Checks the segment image format from both ends: SegmentBuilder must write exact bytes, and
 * Segment must read columns back and refuse damaged images. Three golden images with columns and
 * one without pin the layout: a 4096-byte header page, a directory of 64-byte entries, column data
 * starting on 64-byte boundaries, then a 4096-byte footer page. The header's offsets lead a reader
 * to the directory and the footer, and a directory entry leads to its column's data. The builder
 * borrows the lists it is given, so they must stay alive until the build call returns. The damage
 * tests write to fixed offsets in one small image, so a change to the layout or to that image
 * means recomputing them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "mem/pod_column.h"
#include "segment/segment.h"
#include "storage_test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::segment {
namespace {

using testing_util::GoldenImage;
using testing_util::put;
using testing_util::ScratchDir;
using testing_util::write_bytes;

// Golden images computed from the file layout by an independent Python
// writer (its own BLAKE3; python-xxhash), given as their non-zero runs.
// kOneU32Column: 8320 bytes
const GoldenImage kOneU32Column = {8320, {
    {0, "505345473030303101"},
    {16, "03"},
    {32, "01"},
    {37, "10"},
    {44, "40"},
    {52, "8010"},
    {4064, "bed799bb5f21ac5c12d748cd87fff5a4c6901fc55b2241254a93e742d52b3269"},
    {4096, "9594fdee039a57fa02"},
    {4108, "04"},
    {4112, "4010"},
    {4120, "0c"},
    {4128, "e7c40942566f7fd701"},
    {4144, "2a"},
    {4160, "07"},
    {4164, "01"},
    {4168, "2a"},
    {4224, "50534547454e44310c9bb27b370bbd5f4cfcad05441e0e112b109acb6ebc1a84"},
    {4256, "6a96d2840d242c8b"},
}};
// kEmptyU32Column: 8256 bytes
const GoldenImage kEmptyU32Column = {8256, {
    {0, "505345473030303101"},
    {32, "01"},
    {37, "10"},
    {44, "40"},
    {52, "4010"},
    {4064, "37a0aa45408345c677d67ac661a04da89d6c5a23279ba4b6eb55707351fc0c8a"},
    {4096, "9594fdee039a57fa02"},
    {4108, "04"},
    {4112, "4010"},
    {4128, "c294d3380580062d"},
    {4160, "50534547454e44317a5898b82b6642e6614b43fd28132ada4816fe70a2888573"},
    {4192, "493a3613bcb6c647"},
}};
// kRawThenU64: 8448 bytes
const GoldenImage kRawThenU64 = {8448, {
    {0, "505345473030303101"},
    {16, "03"},
    {32, "02"},
    {37, "10"},
    {44, "80"},
    {53, "11"},
    {4064, "2f5c4d6e153ef99505adf525ec8a0c2ac8c23dd651d4a039cd6ca4a3e4decf8e"},
    {4096, "447b3b39892e9a1401"},
    {4108, "01"},
    {4112, "8010"},
    {4120, "03"},
    {4128, "cd3492c3bf9f0eeb03"},
    {4144, "c8"},
    {4160, "10a0f2261a52599103"},
    {4172, "08"},
    {4176, "c010"},
    {4184, "18"},
    {4192, "c74702d7087ec2e005"},
    {4208, "0df0fecaefbeadde"},
    {4224, "0903c8"},
    {4288, "0df0fecaefbeadde05"},
    {4309, "01"},
    {4352, "50534547454e4431b2e9d2d5c66a8ee9101dad83b3f1237f23b9115ad0bd3947"},
    {4384, "d6238e7287ed81ee"},
}};
// kNoColumns: 8192 bytes
const GoldenImage kNoColumns = {8192, {
    {0, "505345473030303101"},
    {37, "10"},
    {53, "10"},
    {4064, "341c32ad611431cfa5148851c9d0cff0d732aa6c631506a1e3cfd823fb4885ac"},
    {4096, "50534547454e4431ff9dd9346acbb52315b8403f6e72cf1dc8d78cb85b9624d4"},
    {4128, "7641a8f053d6e92e"},
}};

// Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function that
// returns a value. On failure the caller goes on with an empty vector, which then also fails its
// comparison with the golden bytes.
std::vector<uint8_t> build_ok(const SegmentBuilder& b) {
  auto img = b.build();
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error().text());
  return img.ok() ? std::move(img).value() : std::vector<uint8_t>{};
}

// The size is 4096 for the header, 64 for one directory entry, 12 data bytes padded to 64, and
// 4096 for the footer: 8320. The smallest id, 1, sits in the middle of the list, so the
// directory's min of 1 and max of 42 (0x2a) must come from a scan and not from the first and last
// rows.
TEST(SegmentBuilderTest, OneU32ColumnIsByteExact) {
  const std::vector<uint32_t> ids = {7, 1, 42};
  SegmentBuilder b;
  ASSERT_TRUE(b.add_u32("ids", ids).ok());
  auto img = build_ok(b);
  EXPECT_EQ(img.size(), 8320u);
  EXPECT_EQ(img, kOneU32Column.bytes());
}

// A typed column without values still fixes the row count, at 0, which is different from a count
// that is not set. No data follows the directory entry, so the footer starts at 4096 + 64 = 4160
// and the image ends at 8256.
TEST(SegmentBuilderTest, EmptyTypedColumnIsByteExact) {
  SegmentBuilder b;
  ASSERT_TRUE(b.add_u32("ids", std::span<const uint32_t>()).ok());
  EXPECT_EQ(b.rows(), 0u);
  auto img = build_ok(b);
  EXPECT_EQ(img.size(), 8256u);
  EXPECT_EQ(img, kEmptyU32Column.bytes());
}

// Two entries end the directory at 4224. The raw column fills 4224 to 4226, and the next multiple
// of 64 is 4288, where the hashes start. They take 24 bytes up to 4312, so the footer goes to 4352
// and the image has 8448 bytes.
TEST(SegmentBuilderTest, RawColumnPadsTheNextColumnTo64) {
  const uint8_t kinds[] = {9, 3, 200};
  // Values wider than 32 bits show the little-endian order: in 1 << 40 only byte 5 is set, so the
  // third hash puts its 01 at 4288 + 16 + 5 = 4309.
  const std::vector<uint64_t> hashes = {0xdeadbeefcafef00d, 5, uint64_t{1} << 40};
  SegmentBuilder b;
  ASSERT_TRUE(b.push("kind", ColumnType::Raw, 1, kinds).ok());
  ASSERT_TRUE(b.add_u64("hash", hashes).ok());
  EXPECT_EQ(build_ok(b), kRawThenU64.bytes());
}

// A row count passed to the constructor is enough to build, even when it is 0 and no column
// follows; a default-constructed builder without columns is refused. With an empty directory the
// footer directly follows the header page, at 4096.
TEST(SegmentBuilderTest, GivenRowCountWithoutColumnsBuilds) {
  SegmentBuilder b(0);
  auto img = build_ok(b);
  EXPECT_EQ(img, kNoColumns.bytes());
  auto seg = Segment::open_owned(img);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg->footer_offset(), 4096u);
  EXPECT_EQ(seg->column_count(), 0u);
}

TEST(SegmentBuilderTest, BuildIntoAnUnsetBlockWritesEveryByteOfTheImage) {
  // Columns longer than a copy piece (256 KiB), and raw columns whose
  // lengths leave padding before the next column, built into a block first
  // filled with junk: every byte of it must be the image's.
  const uint64_t rows = 70001;
  // Of the four columns, wide (560008 bytes) and narrow (280004 bytes) exceed the 262144-byte
  // piece. The raw ones end off a 64-byte boundary: 70001 bytes need 15 bytes of padding and
  // 210003 need 45.
  std::vector<uint8_t> raw(rows);
  std::vector<uint32_t> narrow(rows);
  std::vector<uint64_t> wide(rows);
  const std::vector<uint8_t> triples(3 * rows, 7);
  for (uint64_t i = 0; i < rows; ++i) {
    raw[i] = static_cast<uint8_t>(i * 31);
    narrow[i] = static_cast<uint32_t>(i * 2654435761u);
    wide[i] = i * 0x9E3779B97F4A7C15ull;
  }
  SegmentBuilder b(rows);
  ASSERT_TRUE(b.push("raw", ColumnType::Raw, 1, raw));
  ASSERT_TRUE(b.add_u64("wide", wide));
  ASSERT_TRUE(b.push("triples", ColumnType::Raw, 3, triples));
  ASSERT_TRUE(b.add_u32("narrow", narrow));
  const std::vector<uint8_t> image = build_ok(b);
  auto len = b.image_len();
  ASSERT_TRUE(len);
  ASSERT_EQ(*len, image.size());
  // Padding is zero in the image, so a gap that build_into left untouched would still hold 0xAB
  // and break the comparison. The block must have exactly the length that image_len reports.
  std::vector<uint8_t> block(*len, 0xAB);
  ASSERT_TRUE(b.build_into(block));
  EXPECT_TRUE(block == image);

  // With no row count and no columns there is no image to measure, so the length and the build are
  // both refused.
  SegmentBuilder unset;
  EXPECT_FALSE(unset.image_len());
  EXPECT_FALSE(unset.build_into({}));
}

TEST(SegmentBuilderTest, RefusalsLeaveTheBuilderAsItWas) {
  const std::vector<uint32_t> three = {1, 2, 3};
  const std::vector<uint32_t> five = {1, 2, 3, 4, 5};
  const uint8_t raw5[5] = {};
  const uint8_t raw3[3] = {};
  {
    SegmentBuilder b;
    ASSERT_TRUE(b.add_u32("a", three).ok());
    auto r = b.add_u32("b", five);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SegmentError::Kind::RowMismatch);
    // first() is the count the builder expects and second() the count it was offered, while the
    // text names the offered count first.
    EXPECT_EQ(r.error().first(), 3u);
    EXPECT_EQ(r.error().second(), 5u);
    EXPECT_EQ(r.error().text(), "column row count mismatch: got 5, expected 3");
    EXPECT_EQ(b.columns().size(), 1u);
    // A raw column must hold exactly rows x stride bytes, and whole rows.
    EXPECT_EQ(b.push("r", ColumnType::Raw, 1, raw5).error().text(),
              "column row count mismatch: got 5, expected 3");
    // Five bytes cannot be split into rows of 2, so this is reported as a ragged column and not as
    // a row mismatch, although the row count of 3 is already known.
    EXPECT_EQ(b.push("r", ColumnType::Raw, 2, raw5).error().text(),
              "raw column length 5 is not a multiple of stride 2");
    EXPECT_EQ(b.columns().size(), 1u);
    EXPECT_TRUE(b.push("r", ColumnType::Raw, 1, raw3).ok());
  }
  {
    // A raw column queued before the row count is known is checked when a
    // typed column fixes it.
    SegmentBuilder b;
    // Raw bytes alone do not fix the row count, so this push is accepted with nothing to compare
    // against. At stride 1 it stands for 5 rows, which the 3 typed values below then contradict.
    ASSERT_TRUE(b.push("r", ColumnType::Raw, 1, raw5).ok());
    const std::vector<uint64_t> three64 = {1, 2, 3};
    auto r = b.add_u64("h", three64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "column row count mismatch: got 3, expected 5");
    // The refused typed column must not leave its count of 3 behind, or later columns would be
    // measured against a column that was never added.
    EXPECT_FALSE(b.rows().has_value());
  }
}

// A raw column does not set the row count, so a builder holding nothing else is refused with the
// same error as one with no columns at all.
TEST(SegmentBuilderTest, EmptyBuilderOrRawOnlyIsRefused) {
  const uint8_t raw[2] = {1, 2};
  SegmentBuilder none;
  SegmentBuilder raw_only;
  ASSERT_TRUE(raw_only.push("r", ColumnType::Raw, 1, raw).ok());
  for (const SegmentBuilder* b : {&none, &raw_only}) {
    auto r = b->build();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cannot build an empty segment (no columns)");
  }
}

TEST(SegmentTest, ReadsColumnsByNameFromFile) {
  ScratchDir dir;
  const std::vector<uint32_t> a = {10, 20, 30};
  const std::vector<uint64_t> c = {1, uint64_t{1} << 63, 3};
  SegmentBuilder b;  // borrows the column lists until build returns
  ASSERT_TRUE(b.add_u32("a", a).ok());
  ASSERT_TRUE(b.add_u64("c", c).ok());
  const std::vector<uint32_t> zeros = {0, 0, 0};
  ASSERT_TRUE(b.add_u32("a", zeros).ok());  // a duplicate name
  write_bytes(dir.file("s.pseg"), build_ok(b));

  // Declared outside the block so that it is still alive after the segment is destroyed.
  mem::PodColumn<uint64_t> kept;
  {
    auto seg = Segment::open_file(dir.file("s.pseg"));
    ASSERT_TRUE(seg.ok()) << seg.error().text();
    EXPECT_EQ(seg->rows(), 3u);
    EXPECT_EQ(seg->column_index("a"), 0u);  // the first of two
    EXPECT_EQ(seg->column_index("c"), 1u);
    EXPECT_FALSE(seg->column_index("b").has_value());
    EXPECT_FALSE(seg->column_at(3).has_value());

    auto va = *seg->column_at(0);
    EXPECT_EQ(va.get_u32(2), 30u);
    EXPECT_FALSE(va.get_u32(3).has_value());
    // The width must match the column's type: a 64-bit read here would join two neighbouring
    // 32-bit values.
    EXPECT_FALSE(va.get_u64(0).has_value());  // not a 64-bit column
    auto slice = va.as_slice();
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(std::vector<uint32_t>(slice->begin(), slice->end()), a);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(slice->data()),
              seg->store()->data() + va.desc().data_offset);  // in place

    auto vc = *seg->column_at(1);
    EXPECT_EQ(vc.get_u64(1), uint64_t{1} << 63);
    // The range is unsigned. Compared as signed numbers, 1 << 63 would be negative and would
    // become the min.
    EXPECT_EQ(vc.desc().min, 1u);
    EXPECT_EQ(vc.desc().max, uint64_t{1} << 63);
    EXPECT_EQ(vc.desc().checksum, util::xxh3_64(vc.bytes()));
    auto wide = vc.as_slice<uint64_t>();
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(std::vector<uint64_t>(wide->begin(), wide->end()), c);
    EXPECT_FALSE(vc.as_slice().has_value());            // not a 32-bit column
    EXPECT_FALSE(va.as_slice<uint64_t>().has_value());  // not a 64-bit column
    // The column is built over the segment's store, not over the segment, so the store has to stay
    // alive for as long as the column does. The checks after the block depend on that.
    auto col = mem::PodColumn<uint64_t>::from_mapped_le(seg->store(), vc.desc().data_offset,
                                                        vc.desc().data_len);
    ASSERT_TRUE(col.ok());
    kept = std::move(col).value();
  }
  // The typed column outlives the segment that produced it.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2], 3u);
}

// An Io error carries the OS code and puts the path before the system's message. Converting it to
// a plain I/O error must keep that text unchanged.
TEST(SegmentTest, MissingFileIsIo) {
  ScratchDir dir;
  auto seg = Segment::open_file(dir.file("nope.pseg"));
  ASSERT_FALSE(seg.ok());
  EXPECT_EQ(seg.error().kind(), SegmentError::Kind::Io);
  EXPECT_EQ(seg.error().io_error().os_code, ENOENT);
  EXPECT_EQ(seg.error().text(), dir.file("nope.pseg") + ": No such file or directory (os error 2)");
  EXPECT_EQ(seg.error().to_io_error().text(), seg.error().text());
}

// A valid two-column image (u32 "a" of 3 rows, then u64 "b") to damage.
std::vector<uint8_t> base_image() {
  // Three rows give 12 bytes for "a" and 24 for "b", each padded to 64, so the image has 4096 +
  // 128 + 64 + 64 + 4096 = 8448 bytes. The offsets in the tests below hold only for these two
  // columns in this order.
  static const std::vector<uint32_t> a = {1, 2, 3};
  static const std::vector<uint64_t> b = {4, 5, 6};
  SegmentBuilder builder;
  EXPECT_TRUE(builder.add_u32("a", a).ok());
  EXPECT_TRUE(builder.add_u64("b", b).ok());
  return build_ok(builder);
}

TEST(SegmentTest, EveryParseErrorFromADamagedImage) {
  using Edit = void (*)(std::vector<uint8_t>&);
  // The edits hit these header fields: version at 8, rows at 16, column count at 32, directory
  // offset at 36 and length at 44, footer offset at 52. The last takes bytes 52 to 59, so an image
  // of 59 bytes cuts it short and the error can only give the 8192-byte minimum. Within an entry,
  // the data offset is at 16 and the data length at 24.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    Edit edit;
    // The whole message is compared, so it also shows which check fired. The bounds cases miss by
    // one byte: a directory of 257 bytes from 4096 ends at 4353, and so do 24 bytes of column data
    // from 4329, one past the footer's start at 4352.
    const char* text;
  };
  // Directory entry i starts at 4096 + 64 i; column "a" data at 4224,
  // column "b" at 4288, footer at 4352.
  const Case cases[] = {
      {"59 bytes", [](auto& v) { v.resize(59); }, "59 bytes, its footer ends at 8192 or later"},
      {"8191 bytes", [](auto& v) { v.resize(8191); }, "corrupt segment: 8191 bytes, its footer ends at 8448"},
      {"magic", [](auto& v) { v[3] = 'X'; }, "bad segment magic"},
      {"version", [](auto& v) { put<uint32_t>(v, 8, 2); }, "unsupported segment format version 2"},
      {"footer overflow", [](auto& v) { put<uint64_t>(v, 52, UINT64_MAX - 100); },
       "corrupt segment: footer offset overflow"},
      {"truncated footer", [](auto& v) { v.resize(v.size() - 1); },
       "corrupt segment: 8447 bytes, its footer ends at 8448"},
      {"dir overflow", [](auto& v) { put<uint64_t>(v, 36, UINT64_MAX - 10); },
       "corrupt segment: dir offset overflow"},
      {"dir before page", [](auto& v) { put<uint64_t>(v, 36, 4095); },
       "corrupt segment: directory out of bounds"},
      {"dir past footer", [](auto& v) { put<uint64_t>(v, 44, 4352 - 4096 + 1); },
       "corrupt segment: directory out of bounds"},
      {"dir length", [](auto& v) { put<uint32_t>(v, 32, 1); },
       "corrupt segment: directory length mismatch"},
      {"column overflow", [](auto& v) { put<uint64_t>(v, 4096 + 24, UINT64_MAX - 100); },
       "corrupt segment: column extent overflow"},
      {"column below page", [](auto& v) { put<uint64_t>(v, 4096 + 16, 64); },
       "corrupt segment: column data out of bounds"},
      {"column one past footer", [](auto& v) { put<uint64_t>(v, 4160 + 16, 4352 - 24 + 1); },
       "corrupt segment: column data out of bounds"},
      {"column length", [](auto& v) { put<uint64_t>(v, 4096 + 24, 8); },
       "corrupt segment: column data_len != stride*rows"},
      {"rows x stride overflows", [](auto& v) { put<uint64_t>(v, 16, uint64_t{1} << 62); },
       "corrupt segment: column data_len != stride*rows"},
  };
  for (const auto& c : cases) {
    // A fresh image for each case keeps one edit from hiding the error of the next.
    auto img = base_image();
    c.edit(img);
    auto seg = Segment::open_owned(std::move(img));
    ASSERT_FALSE(seg.ok()) << c.what;
    EXPECT_EQ(seg.error().text(), c.text) << c.what;
  }
}

// Opening checks the structure only, so a caller that needs the content verified cannot rely on a
// successful open.
TEST(SegmentTest, OpeningDoesNotVerifyHashesOrFooterMagic) {
  for (size_t at : {size_t{4224}, size_t{4064}, size_t{4352}, size_t{4352 + 8}}) {
    auto img = base_image();
    // XOR with a non-zero value changes the byte whatever it held before.
    img[at] ^= 0x5a;  // column data, header hash, footer magic, file hash
    EXPECT_TRUE(Segment::open_owned(std::move(img)).ok()) << at;
  }
  auto img = base_image();
  // The size check is a lower bound: 8548 bytes pass because the footer ends at 8448, while 8447
  // bytes are refused.
  img.resize(img.size() + 100);  // bytes after the footer page are allowed
  EXPECT_TRUE(Segment::open_owned(std::move(img)).ok());
}

TEST(SegmentTest, ZeroStrideColumnReadsNothingOutOfBounds) {
  auto img = base_image();
  put<uint32_t>(img, 4096 + 12, 0);     // stride 0 skips the length check
  put<uint64_t>(img, 4096 + 24, 2);     // two bytes for three rows
  auto seg = Segment::open_owned(std::move(img));
  ASSERT_TRUE(seg.ok());
  auto v = *seg->column_at(0);
  // Row 0 is below the row count of 3, so a check of the index alone would let this read take 4
  // bytes from a 2-byte column. The accessors must also compare with the data length.
  EXPECT_FALSE(v.get_u32(0).has_value());
  EXPECT_FALSE(v.as_slice().has_value());
}

TEST(SegmentErrorTest, DisplayTexts) {
  EXPECT_EQ(SegmentError::bad_footer_magic().text(), "bad footer magic");
  EXPECT_EQ(SegmentError::header_hash().text(),
            "header blake3 mismatch (torn write or corruption)");
  EXPECT_EQ(SegmentError::segment_hash().text(),
            "segment blake3 mismatch (torn write or corruption)");
  // The column id is printed as 16 hex digits with leading zeros.
  EXPECT_EQ(SegmentError::column_hash(0xab).text(), "column 0x00000000000000ab xxh3 mismatch");
  EXPECT_EQ(SegmentError::ragged_column(7, 4).text(),
            "raw column length 7 is not a multiple of stride 4");
  EXPECT_EQ(SegmentError::corrupt("x").to_io_error().text(), "corrupt segment: x");
}

// For an Io error, message() is that of the wrapped cause; for a kind without a cause it equals
// text(). cause() is null for such kinds, so test it before following it.
TEST(SegmentErrorTest, MessageIsTheDisplayTextAndIoChainsToItsCause) {
  const SegmentError io = SegmentError::io(IoError::os(ENOENT));
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->os_code, ENOENT);
  EXPECT_EQ(io.message(), io.cause()->message());
  EXPECT_EQ(SegmentError::empty().message(), SegmentError::empty().text());
  EXPECT_EQ(SegmentError::empty().cause(), nullptr);
}

}  // namespace
}  // namespace pelnar::segment
