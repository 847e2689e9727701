/*
 * Checks half-float conversion, the safetensors header parser, the mapped reader and the F32 to
 * F16 converter. Header cases are built as bytes in memory and go straight to parse_header; the
 * others write a file to a scratch directory and open it by path. The converter's output is fed
 * back through the parser and the reader, so the parts also check each other. Most failures are
 * compared as full text, and where several faults are present the expected message fixes which one
 * is reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "encoder/f16.h"
#include "encoder/file_io.h"
#include "encoder/safetensors.h"
#include "encoder_test_util.h"

namespace pelnar::encoder {
namespace {

using namespace testing;
namespace st = safetensors;

// Copies the bits with memcpy, since reading a float through an integer pointer is undefined. The
// tests need the bits for NaN, which compares unequal even to itself.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(F16Convert, NarrowingTable) {
  // Rounding is to nearest, ties to even. The largest finite half is 65504 and the next step would
  // be 65536, so 65520 is the midpoint and goes to infinity while 65519.99 stays finite. At the
  // bottom, 2^-25 is half the smallest subnormal and ties to 0, while 1.5 * 2^-25 is three
  // quarters of it and rounds up to 1.
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(1.5f, -25), 0x0001},
      {-0.0f, 0x8000},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},        // tie to even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},    // tie to even, upwards
      {std::ldexp(1.0f, -14), 0x0400},               // smallest normal
      {std::ldexp(1023.0f, -24), 0x03FF},            // largest subnormal
      {std::ldexp(2047.0f, -25), 0x0400},            // carry out of the subnormals
      {70000.0f, 0x7C00},
      {-INFINITY, 0xFC00},
      {std::ldexp(1.0f, -30), 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(f16::float_to_half(c.in), c.out) << c.in;
  // NaNs are passed as bits because moving a signalling NaN through a float may quiet it on some
  // hardware.
  EXPECT_EQ(f16::single_to_half_bits(0x7FC00001u), 0x7E00);
  EXPECT_EQ(f16::single_to_half_bits(0xFFC00000u), 0xFE00);
  // The payload bit is lost when 13 low bits are dropped. Without the quiet bit 0x0200 the result
  // would be 0x7C00, which is infinity.
  EXPECT_EQ(f16::single_to_half_bits(0x7F800001u), 0x7E00);  // signalling NaN
}

TEST(F16Convert, WideningIsExactAndRoundTrips) {
  // The payload 1 moves up 13 bits to 0x2000 and the quiet bit 0x400000 is set, giving 0x7FC02000.
  EXPECT_EQ(f16::half_to_single_bits(0x7C01), 0x7FC02000u);
  EXPECT_EQ(f16::half_to_single_bits(0xFE00), 0xFFC00000u);
  EXPECT_EQ(f16::half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16::half_to_float(0xFC00), -INFINITY);
  EXPECT_EQ(f16::half_to_single_bits(0x8000), 0x80000000u);
  // Every non-NaN half survives a round trip bit for bit.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones with a nonzero fraction is a NaN. These are left out because
    // widening sets the quiet bit, so a signalling half such as 0x7C01 cannot come back as itself.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (nan) continue;
    ASSERT_EQ(f16::float_to_half(f16::half_to_float(static_cast<uint16_t>(h))), h) << std::hex << h;
  }
}

// ----------------------------------------------------------------------------

std::vector<uint8_t> file_with(const std::string& header, size_t data_bytes = 16) {
  // The data region is 16 zero bytes by default. Offsets such as [0,16] fit in it and [0,20] do
  // not, which the cases below rely on.
  return raw_safetensors(header, std::vector<uint8_t>(data_bytes, 0));
}

// The cases follow the order of the checks: length field, JSON shape, dtype, dimensions, offsets,
// span and size. A case has to satisfy the checks before the one it aims at, which is why the
// [2,3] case asks for 20 data bytes.
TEST(SafetensorsHeader, MessagesInOrder) {
  struct Case {
    // The file starts with the header length as 8 little-endian bytes. {1, 0, ...} promises one
    // header byte that is not there, and eight 0xFF bytes give 2^64 - 1, where adding the 8 bytes
    // of the field would wrap to 7.
    std::vector<uint8_t> bytes;
    // Three sizes sit at the 64-bit edge. The dimension 18446744073709551616 is 2^64 and does not
    // fit. Two dimensions of 2^32 fit, but their product is 2^64 and overflows.
    // 4611686018427387904 is 2^62 and fits as an element count, yet at 4 bytes each it would wrap
    // to 0, and it must still be reported as a size mismatch.
    std::string message;
  } cases[] = {
      {std::vector<uint8_t>(7, 0), "safetensors: shorter than its header length field"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "safetensors: header length outside the file"},
      {std::vector<uint8_t>(8, 0xFF), "safetensors: header length outside the file"},
      {file_with("[1]  "), "safetensors: header is not an object"},
      {file_with(R"({"t":{"shape":[1],"data_offsets":[0,4]}})"), "safetensors: tensor t has no dtype"},
      {file_with(R"({"t":7})"), "safetensors: tensor t has no dtype"},
      {file_with(R"({"t":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})"),
       "safetensors: tensor t has unsupported dtype I8"},
      {file_with(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})"), "safetensors: tensor t has no shape"},
      {file_with(R"({"t":{"dtype":"F32","shape":[4.0],"data_offsets":[0,16]}})"),
       "safetensors: tensor t has a bad dimension"},
      {file_with(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,16]}})"),
       "safetensors: tensor t has a bad dimension"},
      {file_with(R"({"t":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,16]}})"),
       "safetensors: tensor t has a bad dimension"},
      {file_with(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"),
       "safetensors: tensor t has no data_offsets"},
      {file_with(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})"),
       "safetensors: tensor t has no data_offsets"},
      {file_with(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":["0",4]}})"),
       "safetensors: tensor t has a bad offset"},
      {file_with(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})"),
       "safetensors: tensor t spans outside the data region"},
      {file_with(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,20]}})"),
       "safetensors: tensor t spans outside the data region"},
      {file_with(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})"),
       "safetensors: tensor t shape overflows"},
      {file_with(R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})", 20),
       "safetensors: tensor t bytes disagree with its shape"},
      {file_with(R"({"t":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,16]}})"),
       "safetensors: tensor t bytes disagree with its shape"},
  };
  for (const auto& c : cases) {
    auto r = st::parse_header(c.bytes);
    // Stops at the first case that parses, because error() below is meaningful only for a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  auto syntax = st::parse_header(file_with("{\"t\": "));
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().rfind("safetensors header parse: ", 0), 0u) << syntax.error();
  // Text after the closing brace is a parse error, while trailing blanks are accepted, as the
  // padded headers further down show.
  auto trailing = st::parse_header(file_with("{} x"));
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().rfind("safetensors header parse: ", 0), 0u);
  // The first failing tensor in name order decides.
  auto first = st::parse_header(file_with(R"({"b":{"dtype":"I8"},"a":{"dtype":"F32"}})"));
  // Tensor b is written first and has a bad dtype, but a sorts before it and its missing shape is
  // reported.
  EXPECT_EQ(first.error(), "safetensors: tensor a has no shape");
}

TEST(SafetensorsHeader, Alignment) {
  // A header of 14 bytes puts the data region at byte 22 (2 mod 4).
  std::string h = R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  std::string pad = h;
  // The first term brings 8 + N to a multiple of 4 and the 2 moves it off again. Here the header
  // is 54 bytes, 62 % 4 = 2, so need is 2 + 2 = 4 and the data starts at byte 66. The tensor's own
  // offset is 0, so the check must use the position in the file.
  const size_t need = (4 - (8 + pad.size()) % 4) % 4 + 2;  // make 8 + N = 2 mod 4
  pad.append(need, ' ');
  auto r = st::parse_header(file_with(pad));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "safetensors: tensor t is not 4-aligned (malformed writer)");
  // An F16 tensor needs only an even offset.
  std::string h16 = R"({"t":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})";
  // The same padding puts the data at 2 mod 4, which is enough for 2-byte elements.
  h16.append((4 - (8 + h16.size()) % 4) % 4 + 2, ' ');
  EXPECT_TRUE(st::parse_header(file_with(h16)).ok());
}

TEST(SafetensorsHeader, AcceptsScalarsEmptyTensorsMetadataAndTrailingBlanks) {
  auto r = st::parse_header(file_with(
      R"({"__metadata__":{"x":"y"},"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]},)"
      R"("e":{"dtype":"F32","shape":[0,5],"data_offsets":[4,4]},"e":{"dtype":"F32","shape":[0,5],"data_offsets":[8,8]}})"
      "    "));
  ASSERT_TRUE(r.ok()) << r.error();
  // Four keys give two entries: __metadata__ is not a tensor and the repeated e counts once. A
  // scalar has an empty shape and one element of 4 bytes, and [0,5] has no elements, so equal
  // start and end offsets are right for it.
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].name, "e");  // ascending name order
  EXPECT_EQ(r->entries[0].start, 8u);  // a repeated key keeps its last value
  EXPECT_EQ(r->entries[1].name, "s");
  EXPECT_TRUE(r->entries[1].shape.empty());
  // The value of __metadata__ may be of a type other than an object, here text or a number.
  for (const char* meta : {R"({"__metadata__":"text"})", R"({"__metadata__":5})"})
    EXPECT_TRUE(st::parse_header(file_with(meta)).ok());
}

TEST(SafeTensorsOpen, MappedViewsAndMissingNames) {
  ScratchDir dir;
  const std::string path = dir.file("m.safetensors");
  // The tensors are stored as b, then a, so lookup by name cannot lean on the file being sorted.
  write_bytes(path, safetensors_file({{"b", {2, 2}, {1, 2, 3, 4}}, {"a", {}, {5}}}));
  auto st = st::SafeTensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE((*st)->widened());
  auto b = (*st)->tensor("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::vector<float>(b->values.begin(), b->values.end()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint64_t>(b->shape.begin(), b->shape.end()), (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ((*st)->tensor("a")->values[0], 5.0f);
  EXPECT_EQ((*st)->tensor("zz").error(), "safetensors: no tensor named zz");

  // A header with no tensors and no data is a valid file: it opens, and lookups fail by name.
  write_bytes(path, raw_safetensors("{}", {}));
  auto empty = st::SafeTensors::open(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->tensor("x").error(), "safetensors: no tensor named x");
  EXPECT_EQ(st::safetensors_is_f16(path).value(), false);

  auto missing = st::SafeTensors::open(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "weights " + dir.file("nope") + ": No such file or directory");

  // A path whose metadata can be read but which is no file: what it is,
  // under the mapping text.
  auto unmappable = st::SafeTensors::open(dir.path());
  ASSERT_FALSE(unmappable.ok());
  EXPECT_EQ(unmappable.error(), "mapping " + dir.path() + ": is a directory");

  // Views stay valid while the SafeTensors lives, after the file is gone.
  write_bytes(path, safetensors_file({{"v", {3}, {7, 8, 9}}}));
  auto kept = st::SafeTensors::open(path);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // On POSIX systems removing the name does not free the contents while a mapping still refers to
  // them.
  std::filesystem::remove(path);
  auto v = (*kept)->tensor("v");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::vector<float>(v->values.begin(), v->values.end()), (std::vector<float>{7, 8, 9}));
}

TEST(SafeTensorsOpen, WidensF16OnceInAnyDataOrder) {
  ScratchDir dir;
  const std::string path = dir.file("h.safetensors");
  // F16 tensors leave the float list empty and give raw half bits with the flag set. The values
  // include a signalling NaN and a subnormal, which widening must handle.
  Tensor z{"z", {3}, {}, {0x3C00, 0x7C01, 0x0001}, true};
  Tensor a{"a", {2}, {}, {0xFE00, 0xFC00}, true};
  write_bytes(path, safetensors_file({z, a}));  // data of z comes first
  auto st = st::SafeTensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE((*st)->widened());
  // The view is copied out of a temporary result. It stays usable because the SafeTensors object
  // in st is still alive.
  auto zv = (*st)->tensor("z")->values;
  ASSERT_EQ(zv.size(), 3u);
  EXPECT_EQ(zv[0], 1.0f);
  EXPECT_EQ(bits_of(zv[1]), 0x7FC02000u);
  EXPECT_EQ(zv[2], std::ldexp(1.0f, -24));
  auto av = (*st)->tensor("a")->values;
  EXPECT_EQ(bits_of(av[0]), 0xFFC00000u);
  EXPECT_EQ(av[1], -INFINITY);
  EXPECT_EQ(st::safetensors_is_f16(path).value(), true);
}

TEST(SafeTensorsOpen, MixedDtypesAndOverlaps) {
  ScratchDir dir;
  const std::string path = dir.file("x.safetensors");
  write_bytes(path, safetensors_file({{"a", {1}, {1}}, {"b", {2}, {}, {0, 0}, true}}));
  // Mixed dtypes pass the header parser; the refusal comes from open.
  EXPECT_TRUE(st::parse_header(io::read_file(path).value()).ok());
  EXPECT_EQ(st::SafeTensors::open(path).error(), "safetensors: mixed F16/F32 dtypes (the installer never writes this)");
  // No error here, unlike open: the walk meets a first, and its F32 settles the answer.
  EXPECT_EQ(st::safetensors_is_f16(path).value(), false);

  // Overlapping ranges each read their own bytes.
  std::vector<uint8_t> data(12);
  float vals[3] = {1, 2, 3};
  // p covers bytes 0 to 8 and q bytes 4 to 12, so the float 2 is the last value of p and the first
  // of q.
  std::memcpy(data.data(), vals, 12);
  write_bytes(path, raw_safetensors(R"({"p":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                    R"("q":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}}    )",
                                    data));
  auto st = st::SafeTensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ((*st)->tensor("q")->values[0], 2.0f);
}

TEST(SafeTensorsOpen, HugeWidenedClaimsFailWithText) {
  // Many F16 tensors each spanning the whole data region: the widened buffer
  // they claim is far beyond memory. This must be an error, not a crash.
  ScratchDir dir;
  const std::string path = dir.file("big.safetensors");
  // Each tensor claims 2^35 halves, which take 2^37 bytes once widened. The 256 tensors together
  // ask for 2^45 bytes, or 32 TiB, although they all share the same 64 GiB range.
  const uint64_t bytes = uint64_t{1} << 36;  // a sparse 64 GiB data region
  json header = json::object();
  for (int i = 0; i < 256; ++i)
    header["t" + std::to_string(i)] = {{"dtype", "F16"}, {"shape", {bytes / 2}}, {"data_offsets", {0, bytes}}};
  std::string text = header.dump();
  while (text.size() % 8) text.push_back(' ');
  write_bytes(path, raw_safetensors(text, {}));
  // Growing the file with truncate leaves a hole, so the spans lie inside the file without the
  // data being written on file systems with sparse files.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + text.size() + bytes)), 0);
  auto st = st::SafeTensors::open(path);
  ASSERT_FALSE(st.ok());
  // The prefix alone is checked, so the test does not depend on which step gives up.
  EXPECT_EQ(st.error().rfind("safetensors: ", 0), 0u) << st.error();
}

TEST(SafetensorsHeaderBytes, ReadsHeadAndSize) {
  ScratchDir dir;
  const std::string path = dir.file("w.safetensors");
  auto file = safetensors_file({{"a", {1}, {1}}});
  write_bytes(path, file);
  auto hb = st::header_bytes(path);
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->file_size, file.size());
  // The head is the length field plus the JSON, which is the file without the 4 bytes of its one
  // float.
  EXPECT_EQ(hb->head, std::vector<uint8_t>(file.begin(), file.end() - 4));

  write_bytes(path, std::vector<uint8_t>(5, 0));
  EXPECT_EQ(st::header_bytes(path).error(), "weights " + path + ": header length: unexpected end of file");
  EXPECT_EQ(st::safetensors_is_f16(path).error(), "reading " + path + ": unexpected end of file");
  // The same bytes give different messages: header_bytes compares the claimed length with the file
  // size, while safetensors_is_f16 reports running out of file.
  write_bytes(path, std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(st::header_bytes(path).error(), "safetensors: header length outside the file");
  EXPECT_EQ(st::safetensors_is_f16(path).error(), "reading " + path + ": unexpected end of file");
  EXPECT_EQ(st::safetensors_is_f16(dir.file("none")).error(),
            "opening " + dir.file("none") + ": No such file or directory");
}

TEST(SafetensorsIsF16, WalksDtypesOnly) {
  ScratchDir dir;
  const std::string path = dir.file("d.safetensors");
  // Writes a header with no data region behind it. Shapes and offsets are missing from these
  // headers, so the answers rest on the dtypes alone.
  auto check = [&](const std::string& header) {
    write_bytes(path, raw_safetensors(header, {}));
    return st::safetensors_is_f16(path);
  };
  // The walk stops at the F32 of a and does not reach the unsupported dtype of b. With the two
  // swapped, Q4 comes first and is an error.
  EXPECT_EQ(check(R"({"a":{"dtype":"F32"},"b":{"dtype":"Q4"}})").value(), false);
  EXPECT_EQ(check(R"({"a":{"dtype":"Q4"},"b":{"dtype":"F32"}})").error(),
            R"(safetensors: unsupported dtype Some("Q4"))");
  EXPECT_EQ(check(R"({"a":{"shape":[]}})").error(), "safetensors: unsupported dtype None");
  // In byte order __metadata__ sorts before a, since an underscore is 0x5F and a is 0x61. It has
  // to be skipped, or its missing dtype would be the first thing met.
  EXPECT_EQ(check(R"({"a":{"dtype":"F16"},"__metadata__":1})").value(), true);
  EXPECT_EQ(check("[]").error(), "safetensors: header is not an object");
}

TEST(SafetensorsConvert, WritesNameOrderedF16) {
  ScratchDir dir;
  const std::string src = dir.file("src.safetensors"), dst = dir.file("dst.safetensors");
  // Data order b, a in the source.
  write_bytes(src, safetensors_file({{"b", {4}, {1, 2, 3, 65520}},
                                     {"a", {2, 3}, {1.0f + std::ldexp(1.0f, -11), -0.0f, 0.5f, 7, 8, 9}},
                                     {"e", {0, 7}, {}}}));
  ASSERT_TRUE(st::convert_safetensors_f32_to_f16(src, dst).ok());
  auto bytes = io::read_file(dst).value();
  auto parsed = st::parse_header(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The two low bytes of the length field are enough for a header this short. The length is padded
  // with blanks to a multiple of 8.
  const uint64_t n = bytes[0] | (uint64_t{bytes[1]} << 8);
  EXPECT_EQ(n % 8, 0u);
  const std::string header(bytes.begin() + 8, bytes.begin() + 8 + static_cast<long>(n));
  // The padding is trimmed before comparing. Offsets follow name order at 2 bytes an element: a
  // has 6 elements and takes 0 to 12, b has 4 and takes 12 to 20, and the empty e sits at 20.
  EXPECT_EQ(header.substr(0, header.find_last_not_of(' ') + 1),
            R"({"a":{"data_offsets":[0,12],"dtype":"F16","shape":[2,3]},"b":{"data_offsets":[12,20],"dtype":"F16","shape":[4]},)"
            R"("e":{"data_offsets":[20,20],"dtype":"F16","shape":[0,7]}})");
  const uint8_t* data = bytes.data() + 8 + n;
  EXPECT_EQ(data[0] | (data[1] << 8), 0x3C00);   // tie to even
  EXPECT_EQ(data[2] | (data[3] << 8), 0x8000);   // minus zero
  // b starts at 12, so its fourth value is at 12 + 3 * 2 = 18.
  EXPECT_EQ(data[18] | (data[19] << 8), 0x7C00); // 65520 overflows
  EXPECT_EQ(bytes.size(), 8 + n + 20);

  auto back = st::SafeTensors::open(dst);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->tensor("a")->values[4], 8.0f);
  // The overflow happened while narrowing, so widening returns infinity and not 65520.
  EXPECT_EQ((*back)->tensor("b")->values[3], INFINITY);
  EXPECT_EQ((*back)->tensor("e")->values.size(), 0u);

  // The converter refuses F16 input and leaves the destination alone.
  const std::string f16 = dir.file("f16.safetensors");
  write_bytes(f16, safetensors_file({{"a", {1}, {}, {0x3C00}, true}}));
  const std::string untouched = dir.file("keep");
  // The single byte 9 serves as a marker: the refusal must come before the destination is opened
  // for writing.
  write_bytes(untouched, {9});
  EXPECT_EQ(st::convert_safetensors_f32_to_f16(f16, untouched).error(),
            "f16 conversion: source is not an all-F32 safetensors file");
  EXPECT_EQ(io::read_file(untouched).value(), std::vector<uint8_t>{9});
}

TEST(SafetensorsConvert, MetadataOnlySourceGivesEmptyHeader) {
  ScratchDir dir;
  const std::string src = dir.file("m.safetensors"), dst = dir.file("o.safetensors");
  write_bytes(src, raw_safetensors(R"({"__metadata__":{"format":"pt"}})", {}));
  ASSERT_TRUE(st::convert_safetensors_f32_to_f16(src, dst).ok());
  auto bytes = io::read_file(dst).value();
  // The source metadata is not carried over. The two bytes of {} are padded with six blanks to
  // reach 8.
  EXPECT_EQ(bytes, raw_safetensors("{}      ", {}));
  EXPECT_EQ(st::convert_safetensors_f32_to_f16(dir.file("none"), dst).error(),
            "reading " + dir.file("none") + ": No such file or directory");
}

}  // namespace
}  // namespace pelnar::encoder
