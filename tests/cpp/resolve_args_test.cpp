#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve/args.h"

namespace pelnar::resolve {
namespace {

ArgRec arg(uint64_t caller, uint32_t s, uint32_t e, uint16_t pos, bool recv = false,
           std::optional<std::string> kw = std::nullopt, std::optional<std::string> expr = std::nullopt) {
  ArgRec a;
  a.caller = caller;
  a.span_start = s;
  a.span_end = e;
  a.position = pos;
  a.receiver_call = recv;
  a.keyword = std::move(kw);
  a.expr = std::move(expr);
  return a;
}

std::vector<uint16_t> params_of(const std::vector<families::dataflow::DataflowRow>& rows) {
  std::vector<uint16_t> out;
  for (const auto& r : rows) out.push_back(r.param_index);
  return out;
}

TEST(ResolveArgs, ParameterOfEachArgument) {
  const ArgJoin join = ArgJoin::from_records({
      arg(1, 10, 20, 2, true), arg(1, 10, 20, 0, true, std::nullopt, std::string("a")), arg(1, 10, 20, 1, true),
      arg(2, 10, 20, 0), arg(2, 10, 20, 1), arg(2, 10, 20, 2),
      arg(3, 10, 20, 0, false, std::string("y")), arg(3, 10, 20, 1, false, std::string("nope")),
      arg(3, 10, 20, 2, false, std::string("X")),
      arg(4, 10, 21, 0), arg(4, 10, 20, 5),
  });
  const ParamTable params = ParamTable::from_rows({{100, {"self", "a", "b", "c"}},
                                                   {101, {"cls", "a"}},
                                                   {102, {"Self", "a"}},
                                                   {103, {"x", "y"}},
                                                   {104, {}}});
  struct Case {
    const char* what;
    uint64_t caller, callee;
    uint32_t end;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"receiver call to a self method shifts", 1, 100, 20, {1, 2, 3}},
      {"cls shifts too", 1, 101, 20, {1, 2, 3}},
      {"case differs: no shift", 1, 102, 20, {0, 1, 2}},
      {"no receiver call: no shift", 2, 100, 20, {0, 1, 2}},
      {"keywords by bytes", 3, 103, 20, {1, 0xFFFF, 0xFFFF}},
      {"callee without parameters", 3, 999, 20, {0xFFFF, 0xFFFF, 0xFFFF}},
      {"empty parameter list", 2, 104, 20, {0, 1, 2}},
      {"another span end is another site", 4, 103, 21, {0}},
      {"no site", 9, 103, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = call_arg_rows(c.caller, c.callee, 10, c.end, join, params);
    EXPECT_EQ(params_of(rows), c.want);
  }
  const auto rows = call_arg_rows(1, 100, 10, 20, join, params);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].arg_index, 0);  // recorded 2, 0, 1; read back 0, 1, 2
  EXPECT_EQ(rows[0].expression, std::optional<std::string>("a"));
  EXPECT_FALSE(rows[1].expression.has_value());
  EXPECT_EQ(rows[0].callee, 100u);
  EXPECT_TRUE(call_arg_rows(1, 100, 10, 20, ArgJoin{}, params).empty());
}

TEST(ResolveArgs, EqualKeysKeepRecordedOrder) {
  const ArgJoin join = ArgJoin::from_records({arg(1, 0, 0, 0, false, std::nullopt, std::string("first")),
                                              arg(1, 0, 0, 0, false, std::nullopt, std::string("second"))});
  ASSERT_EQ(join.size(), 2u);
  EXPECT_EQ(join.record(0).expr, std::optional<std::string>("first"));
  EXPECT_EQ(join.record(1).expr, std::optional<std::string>("second"));
}

}  // namespace
}  // namespace pelnar::resolve
