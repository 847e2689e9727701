#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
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

// The join's order is the stable sort by (caller, start, end, position)
// whatever the input's shape: nearly sorted with nested calls out of place
// (taken out and merged back), one early outlier, strays at either end,
// equal keys told apart only by input order, and shuffled input; and
// the same rows when each file's arguments were put in join order first.
TEST(ResolveArgs, JoinOrderIsTheStableSortForEveryInputShape) {
  auto nested = [](uint32_t n) {
    std::vector<ArgRec> v;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t caller = i / 40;
      const uint32_t s = (i % 40) / 4 * 10;
      // Every fifth call's arguments come after those of the call nested
      // in it, which starts later.
      const uint32_t shift = (i / 4) % 5 == 0 ? 5 : 0;
      v.push_back(arg(caller, s + shift, s + 9, static_cast<uint16_t>(i % 4)));
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<ArgRec> recs;
  };
  std::vector<Case> cases;
  {
    auto v = nested(4000);
    for (size_t i = 0; i + 8 <= v.size(); i += 100)
      std::swap_ranges(v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(i + 4),
                       v.begin() + static_cast<long>(i + 4));
    cases.push_back({"nested calls out of place", v});
  }
  {
    auto v = nested(4000);
    v.insert(v.begin(), arg(999, 0, 1, 0));
    cases.push_back({"one early outlier", v});
  }
  {
    auto v = nested(4000);
    std::sort(v.begin(), v.end(), [](const ArgRec& x, const ArgRec& y) {
      return std::tie(x.caller, x.span_start, x.span_end, x.position) <
             std::tie(y.caller, y.span_start, y.span_end, y.position);
    });
    v.push_back(arg(0, 0, 0, 0, false, std::nullopt, std::string("last, goes first")));
    v.insert(v.begin() + 1, arg(0, 0, 0, 0, false, std::nullopt, std::string("early stray")));
    cases.push_back({"strays at either end", v});
  }
  {
    // Rows of one key, a greater key from row 1500 on with twenty rows of
    // the first key among them (out of place, equal to the rows before),
    // and every hundredth row of a smaller key.
    std::vector<ArgRec> v;
    for (uint32_t i = 0; i < 3000; ++i) {
      const bool greater = i >= 1500 && !(i > 1500 && i <= 1520);
      ArgRec a = i % 100 == 7 ? arg(1, 0, 0, 0) : arg(2, 8, 9, greater ? 1 : 0);
      a.kind = static_cast<uint8_t>(i % 251);
      a.expr = "e" + std::to_string(i);
      v.push_back(a);
    }
    cases.push_back({"equal keys in input order", v});
  }
  {
    auto v = nested(4000);
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    cases.push_back({"shuffled", v});
  }
  for (const Case& c : cases) {
    std::vector<ArgRec> want = c.recs;
    std::stable_sort(want.begin(), want.end(), [](const ArgRec& x, const ArgRec& y) {
      return std::tie(x.caller, x.span_start, x.span_end, x.position) <
             std::tie(y.caller, y.span_start, y.span_end, y.position);
    });
    const ArgJoin join = ArgJoin::from_records(c.recs);
    ASSERT_EQ(join.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(join.record(i), want[i]) << c.name << " row " << i;

    // As a stream hands them over: files of three callers each, in caller
    // order, each file's records in input order. Each file put in join
    // order on its own joins the same as the files left as they are.
    uint64_t files = 0;
    for (const ArgRec& a : c.recs) files = std::max(files, a.caller / 3 + 1);
    std::vector<ArgRec> as_streamed, presorted;
    for (uint64_t f = 0; f < files; ++f) {
      std::vector<ArgRec> file;
      for (const ArgRec& a : c.recs)
        if (a.caller / 3 == f) file.push_back(a);
      as_streamed.insert(as_streamed.end(), file.begin(), file.end());
      std::vector<ArgRec> file_want = file;
      std::stable_sort(file_want.begin(), file_want.end(), [](const ArgRec& x, const ArgRec& y) {
        return std::tie(x.caller, x.span_start, x.span_end, x.position) <
               std::tie(y.caller, y.span_start, y.span_end, y.position);
      });
      sort_for_join(file);
      ASSERT_EQ(file, file_want) << c.name << " file " << f;
      presorted.insert(presorted.end(), file.begin(), file.end());
    }
    const ArgJoin streamed = ArgJoin::from_records(as_streamed);
    const ArgJoin sorted_first = ArgJoin::from_records(presorted);
    ASSERT_EQ(sorted_first.size(), streamed.size()) << c.name;
    for (size_t i = 0; i < streamed.size(); ++i)
      ASSERT_EQ(sorted_first.record(i), streamed.record(i)) << c.name << " streamed row " << i;
  }
}

// A site searched from any row (the last site's end, as the resolution asks
// them, or anywhere) is the site the whole join gives, absent ones included.
TEST(ResolveArgs, SiteSearchedFromNearbyIsTheSiteOfTheWholeJoin) {
  std::mt19937 rng(7);
  std::vector<ArgRec> records;
  for (uint64_t caller = 1; caller <= 40; ++caller)
    for (uint32_t s = 0; s < 6; ++s)
      for (uint16_t pos = 0, n = static_cast<uint16_t>(rng() % 4); pos < n; ++pos)
        records.push_back(arg(caller * 3, s * 10, s * 10 + 5 + static_cast<uint32_t>(rng() % 2), pos));
  const ArgJoin join = ArgJoin::from_records(records);
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> keys;
  for (uint64_t caller = 0; caller <= 125; ++caller)
    for (uint32_t s = 0; s < 7; ++s)
      for (uint32_t e = 5; e <= 6; ++e) keys.emplace_back(caller, s * 10, s * 10 + e);
  for (const bool shuffled : {false, true}) {
    if (shuffled) std::shuffle(keys.begin(), keys.end(), rng);
    size_t near = shuffled ? join.size() + 5 : 0;
    for (const auto& [caller, start, end] : keys) {
      const auto whole = join.site(caller, start, end);
      const auto found = join.site(caller, start, end, near);
      ASSERT_EQ(found.data(), whole.data()) << caller << " " << start << " " << end;
      ASSERT_EQ(found.size(), whole.size());
      if (shuffled) near = rng() % (join.size() + 2);
    }
  }
}

}  // namespace
}  // namespace pelnar::resolve
