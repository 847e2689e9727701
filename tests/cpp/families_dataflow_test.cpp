// dataflow.bin: natural order, the shared expression pool, and every load
// refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/dataflow.h"
#include "storage_test_util.h"

namespace pelnar::families::dataflow {
namespace {

using testing_util::from_hex;
using testing_util::read_bytes;
using testing_util::ScratchDir;
using testing_util::write_bytes;

DataflowRow row(uint32_t caller, uint32_t callee, std::optional<std::string> expr,
                uint16_t arg = 0) {
  DataflowRow r;
  r.caller = caller;
  r.callee = callee;
  r.span_start = 10;
  r.span_end = 20;
  r.arg_index = arg;
  r.param_index = 1;
  r.arg_class = 3;
  r.expression = std::move(expr);
  return r;
}

TEST(FamiliesDataflow, GoldenBytesWithSharedAndEmptyExpressions) {
  ScratchDir dir;
  // Given out of order; the file holds them sorted, "x" pooled once.
  std::vector<DataflowRow> rows{row(2, 1, "x"), row(1, 1, std::string()), row(1, 1, "x", 1),
                                row(1, 1, std::nullopt, 2)};
  ASSERT_TRUE(save_dataflow(dir.path(), rows).ok());
  const std::vector<uint8_t> want = from_hex(
      "5044464c" "01000000" "04000000" "01000000"
      // (1, 1, arg 0, ""): real offset 0, length 0
      "01000000" "01000000" "0a000000" "14000000" "0000" "0100" "03" "00" "00000000" "0000"
      // (1, 1, arg 1, "x"): offset 0, length 1
      "01000000" "01000000" "0a000000" "14000000" "0100" "0100" "03" "00" "00000000" "0100"
      // (1, 1, arg 2, none)
      "01000000" "01000000" "0a000000" "14000000" "0200" "0100" "03" "00" "ffffffff" "0000"
      // (2, 1, arg 0, "x"): the same offset as the first "x"
      "02000000" "01000000" "0a000000" "14000000" "0000" "0100" "03" "00" "00000000" "0100"
      "78");
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")), want);
  auto back = load_dataflow(dir.path());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[0].expression, std::optional<std::string>(""));
  EXPECT_EQ((*back)[2].expression, std::nullopt);
  EXPECT_EQ((*back)[3], rows[0]);
}

TEST(FamiliesDataflow, EmptySaveIsSixteenBytes) {
  ScratchDir dir;
  ASSERT_TRUE(save_dataflow(dir.path(), {}).ok());
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")).size(), 16u);
  auto back = load_dataflow(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("dataflow.bin.tmp")));
}

TEST(FamiliesDataflow, LoadRefusesEveryDefect) {
  auto good = encode_dataflow({row(1, 2, "ab")});
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(decode_dataflow(*good).has_value());
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"shorter than the header", [](auto& b) { b.resize(15); }},
      {"wrong magic", [](auto& b) { b[0] = 'X'; }},
      {"wrong version", [](auto& b) { b[4] = 2; }},
      {"expression past the pool", [](auto& b) { b[16 + 22] = 1; }},
      {"invalid UTF-8", [](auto& b) { b.back() = 0xFF; }},
      {"row count wrapped", [](auto& b) { util::store_le<uint32_t>(b.data() + 8, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = *good;
    c.change(b);
    EXPECT_FALSE(decode_dataflow(b).has_value()) << c.what;
  }
  ScratchDir dir;
  EXPECT_FALSE(load_dataflow(dir.path()).has_value());
}

TEST(FamiliesDataflow, OverlongExpressionIsRefused) {
  auto r = encode_dataflow({row(1, 2, std::string(65536, 'a'))});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("65,535"), std::string::npos);
  EXPECT_TRUE(encode_dataflow({row(1, 2, std::string(65535, 'a'))}).ok());
}

TEST(FamiliesDataflow, WriteFailureLeavesThePreviousFile) {
  ScratchDir dir;
  ASSERT_TRUE(save_dataflow(dir.path(), {row(1, 2, "a")}).ok());
  const auto before = read_bytes(dir.file("dataflow.bin"));
  std::filesystem::create_directory(dir.file("dataflow.bin.tmp"));
  EXPECT_FALSE(save_dataflow(dir.path(), {row(3, 4, "b")}).ok());
  EXPECT_EQ(read_bytes(dir.file("dataflow.bin")), before);
}

}  // namespace
}  // namespace pelnar::families::dataflow
