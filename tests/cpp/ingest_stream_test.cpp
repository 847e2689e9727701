// Run sizes of the streaming build from the file count and its settings.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ingest/product.h"
#include "ingest/stream.h"
#include "kg/kg.h"
#include "test_util.h"

#include <filesystem>
#include <map>
#include <memory>

using pelnar::ingest::stream_sizes_for;

namespace {

namespace ingest = pelnar::ingest;
namespace product = pelnar::ingest::product;
using pelnar::IoError;
using pelnar::Result;
using pelnar::testing_util::ScratchDir;
using Work = ingest::StreamWork;

// Runs stream_apply_spilled on a few canned works and checks the planning functions
// stream_sizes_for and admission_order against tables. The fake producer looks its answer up by
// path, so a test decides what the stream receives for each file: a product, encoded bytes, a
// reuse, a skip or an error. The file lists fit in one shard, so the runs are single-threaded and
// their node order, counters, sink calls and first error can be stated exactly. The planning tests
// start no stream.
product::FileProduct with_items(const std::vector<std::string>& names) {
  product::FileProduct p;
  for (const auto& n : names) {
    pelnar::outline::OutlineItem it;
    it.entry.name = pelnar::outline::Text::owned(n);
    it.entry.signature = pelnar::outline::Text::owned("def " + n);
    it.entry.kind = product::intern_kind("function_definition");
    it.entry.symbol_type = pelnar::outline::SymbolType::Function;
    it.entry.end_byte = 10;
    p.items.push_back(std::move(it));
  }
  product::ProductRef r;
  r.name = "callee";
  r.start = 1;
  r.end = 4;
  p.refs.push_back(r);
  return p;
}

// A producer answering from a table keyed by path.
struct FakeProducer {
  // Holds functions rather than finished results because a Result is moved out when answered; each
  // call builds a new one. A path without an entry makes at() throw, so every listed file needs
  // one.
  std::map<std::string, std::function<Result<Work, IoError>()>> by_path;
  Result<Work, IoError> operator()(const ingest::FileStat& f, std::vector<uint8_t>&, std::vector<uint8_t>&) const {
    return by_path.at(f.path)();
  }
};

// Serves Parsed and Cached alike: both carry a decoded product and differ only in the counter they
// raise.
Work parsed(std::string path, Work::Kind kind, std::vector<std::string> names) {
  Work w;
  w.kind = kind;
  w.path = std::move(path);
  w.product = with_items(names);
  return w;
}

// Carries the product as bytes only and leaves w.product empty, so the stream has to decode it and
// hand the bytes to the sink.
Work encoded(std::string path, std::vector<std::string> names) {
  Work w;
  w.kind = Work::Kind::ParsedEncoded;
  w.path = std::move(path);
  EXPECT_TRUE(product::encode_product_into(with_items(names), w.bytes));
  return w;
}

// Every file gets size 1, which keeps sizes from mattering in these runs.
std::vector<ingest::FileStat> stats_of(std::vector<std::string> paths) {
  std::vector<ingest::FileStat> out;
  for (auto& p : paths) out.push_back({p, 1, 1});
  return out;
}

TEST(IngestStream, SingleThreadedRunAppliesEveryVariantInFileOrder) {
  ScratchDir d;
  pelnar::resolve::Interner interner;
  FakeProducer prod;
  prod.by_path["/s/a.py"] = [] { return Result<Work, IoError>(parsed("/s/a.py", Work::Kind::Parsed, {"fa"})); };
  prod.by_path["/s/skip.py"] = [] { return Result<Work, IoError>(Work{Work::Kind::Skip, "/s/skip.py", {}, {}}); };
  prod.by_path["/s/b.py"] = [] { return Result<Work, IoError>(encoded("/s/b.py", {"fb1", "fb2"})); };
  prod.by_path["/s/r.py"] = [] { return Result<Work, IoError>(Work{Work::Kind::Reused, "/s/r.py", {}, {}}); };
  prod.by_path["/s/c.py"] = [] { return Result<Work, IoError>(parsed("/s/c.py", Work::Kind::Cached, {"fc"})); };
  std::vector<std::string> sunk;
  // Records the paths in call order. Only b.py arrives as freshly encoded bytes, so it is the one
  // path the sink may see.
  auto sink = std::make_shared<const ingest::FreshProductSink>(
      [&sunk](std::string path, ingest::pack::Buffer bytes) -> Result<pelnar::Unit, IoError> {
        EXPECT_FALSE(bytes.empty());
        sunk.push_back(std::move(path));
        return pelnar::Unit{};
      });
  auto out = ingest::stream_apply_spilled(interner, stats_of({"/s/a.py", "/s/skip.py", "/s/b.py", "/s/r.py", "/s/c.py"}),
                                          1 << 20, d.path(), d.path() + "/strings.heap.tmp", nullptr, sink,
                                          std::cref(prod));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // a.py and b.py count as parsed and the cached c.py as replayed. The skipped file and r.py, a
  // reuse with no prior pack to read from, raise neither counter and leave no nodes.
  EXPECT_EQ(out.value().stats.files_parsed, 2u);
  EXPECT_EQ(out.value().stats.files_replayed, 1u);
  EXPECT_EQ(out.value().stats.peak_bytes, 0u);
  EXPECT_EQ(sunk, std::vector<std::string>{"/s/b.py"});
  for (const char* name : {".refs.spill", ".refs.args", ".refs.params", ".refs.rets", ".refs.sigs", ".refs.reqs"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(d.path()) / name)) << name;
  // The single-threaded run leaves no heap file at the path it was given, whereas the threaded
  // runs do leave one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(d.path()) / "strings.heap.tmp"));
  // Sealing moves the writer out of the output, so the counters are checked before this point.
  auto kg = pelnar::kg::KgWriter::seal(std::move(out.value().writer));
  ASSERT_TRUE(kg.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (uint64_t i = 0; i < kg.value().node_count(); ++i) {
    auto n = kg.value().node(i);
    ASSERT_TRUE(n.has_value());
    got.emplace_back(std::string(n->name), std::string(n->path));
  }
  // Each applied file gives its own node first and then its definitions, in list order: 2 + 3 + 2
  // = 7 nodes.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a.py", "/s/a.py"}, {"fa", "/s/a.py"}, {"b.py", "/s/b.py"}, {"fb1", "/s/b.py"},
      {"fb2", "/s/b.py"},  {"c.py", "/s/c.py"}, {"fc", "/s/c.py"}};
  EXPECT_EQ(got.size(), want.size());
  // A size mismatch above does not end the test, so the loop stops at the shorter list.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i].second, want[i].second) << i;
}

TEST(IngestStream, SingleThreadedRunEndsWithTheFirstError) {
  struct Case {
    const char* what;
    std::function<Result<Work, IoError>()> work;
    bool with_sink;
    bool sink_fails;
    // Matched as a prefix, since a decode error continues with text of its own.
    std::string want;
  };
  // Claims to be encoded but holds three bytes that do not decode. It runs with a working sink, so
  // the missing-sink error cannot hide the decode error.
  auto bad = [] {
    Work w;
    w.kind = Work::Kind::ParsedEncoded;
    w.path = "/s/x.py";
    w.bytes = {1, 2, 3};
    return Result<Work, IoError>(std::move(w));
  };
  const std::vector<Case> cases = {
      {"producer error", [] { return Result<Work, IoError>(pelnar::Err(IoError::other("disk gone"))); }, true,
       false, "disk gone"},
      {"no sink", [] { return Result<Work, IoError>(encoded("/s/x.py", {"f"})); }, false, false,
       "StreamWork::ParsedEncoded requires a fresh-product sink"},
      {"sink fails", [] { return Result<Work, IoError>(encoded("/s/x.py", {"f"})); }, true, true,
       "pack sink closed"},
      {"bad bytes", bad, true, false, "fresh encode decode: "},
  };
  for (const Case& k : cases) {
    ScratchDir d;
    pelnar::resolve::Interner interner;
    FakeProducer prod;
    prod.by_path["/s/x.py"] = k.work;
    std::shared_ptr<const ingest::FreshProductSink> sink;
    if (k.with_sink)
      sink = std::make_shared<const ingest::FreshProductSink>(
          [fails = k.sink_fails](std::string, ingest::pack::Buffer) -> Result<pelnar::Unit, IoError> {
            if (fails) return pelnar::Err(IoError::other("pack sink closed"));
            return pelnar::Unit{};
          });
    auto out = ingest::stream_apply_spilled(interner, stats_of({"/s/x.py"}), 0, d.path(), "", nullptr, sink,
                                            std::cref(prod));
    ASSERT_FALSE(out.ok()) << k.what;
    EXPECT_EQ(out.error().message().substr(0, k.want.size()), k.want) << k.what;
    // Beyond the fixed prefix there must be some detail from the decoder, so an empty reason fails
    // here.
    if (std::string(k.what) == "bad bytes") EXPECT_GT(out.error().message().size(), k.want.size());
  }
}

TEST(IngestStream, EmptyListGivesEmptyWriterAndEmptySpills) {
  ScratchDir d;
  pelnar::resolve::Interner interner;
  FakeProducer prod;
  auto out = ingest::stream_apply_spilled(interner, {}, 0, d.path(), "", nullptr, nullptr, std::cref(prod));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().stats.files_parsed + out.value().stats.files_replayed + out.value().stats.peak_bytes, 0u);
  // file_size throws when the file is missing, so this also shows that the spill is created for an
  // empty list.
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(d.path()) / ".refs.sigs"), 0u);
}

TEST(IngestStream, SizesFollowTheFileCountAndThreadCount) {
  struct Case {
    uint64_t files;
    const char* threads;
    const char* cap;
    uint64_t z, s, c;
    bool sequential;
  };
  // Shards are the file count over the shard size, rounded up: 200 / 16 gives 13, 2000 / 64 gives
  // 32. The size never drops below 16, and stops at 64 unless a cap says otherwise; a cap of
  // 1000000 lets 2000 files on eight threads reach 125. A cap that is no number counts as unset.
  // The run is sequential when there is at most one shard, not when there is one thread: 20 files
  // on one thread make two shards and take the threaded path.
  const Case cases[] = {
      {200, "8", nullptr, 16, 13, 4, false},
      {2000, "8", nullptr, 64, 32, 4, false},
      {16, "8", nullptr, 16, 1, 1, true},
      {0, "8", nullptr, 16, 0, 0, true},
      {16, "1", nullptr, 16, 1, 1, true},
      {20, "1", nullptr, 16, 2, 1, false},
      {2000, "8", "1000000", 125, 16, 4, false},
      {2000, "8", "3", 16, 125, 4, false},  // a cap below 16 is raised to 16
      {2000, "8", "0", 16, 125, 4, false},
      {2000, "8", "", 64, 32, 4, false},
      {2000, "8", "+", 64, 32, 4, false},
      {2000, "8", "-", 64, 32, 4, false},
      {2000, "8", "abc", 64, 32, 4, false},
      {2000, "8", "+32", 32, 63, 4, false},
  };
  for (const Case& k : cases) {
    auto s = stream_sizes_for(k.files, k.threads ? std::optional<std::string_view>(k.threads) : std::nullopt,
                              k.cap ? std::optional<std::string_view>(k.cap) : std::nullopt, 2);
    SCOPED_TRACE(std::to_string(k.files) + " " + k.threads + " " + (k.cap ? k.cap : "unset"));
    EXPECT_EQ(s.shard_size, k.z);
    EXPECT_EQ(s.shards, k.s);
    EXPECT_EQ(s.committers, k.c);
    EXPECT_EQ(s.sequential, k.sequential);
  }
}

TEST(IngestStream, ThreadSettingFallsBackToTheOnlineCount) {
  struct Case {
    std::optional<std::string_view> setting;
    uint64_t online, threads;
  };
  // A leading plus is accepted. Zero, a minus sign, trailing letters and a number too large for 64
  // bits fall back to the online count, and an online count of 0 becomes one thread.
  const Case cases[] = {
      {"+4", 6, 4}, {"4", 6, 4},  {"0", 6, 6},  {"-4", 6, 6},
      {"", 6, 6},   {"4x", 6, 6}, {std::nullopt, 6, 6}, {"0", 0, 1},
      {"99999999999999999999999", 3, 3},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(stream_sizes_for(100, k.setting, std::nullopt, k.online).threads, k.threads)
        << (k.setting ? *k.setting : "unset");
  }
  // A huge thread count keeps the shard size at its floor.
  auto s = stream_sizes_for(1000, "18446744073709551615", std::nullopt, 1);
  EXPECT_EQ(s.shard_size, 16u);
  EXPECT_EQ(s.shards, 63u);
}

TEST(IngestStream, AdmissionOpensTheLastBudgetWindowWithItsLargestFiles) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    uint64_t capacity, window, lead;
    std::vector<uint64_t> order;
  };
  // The window is the longest tail of the list with at most `window` files whose sizes sum to no
  // more than the capacity. Its `lead` largest files go first, ties in list order, and the rest
  // keep list order. With sizes 9 3 4 2 6 3 and capacity 11, the tail 2 + 6 + 3 fills the budget,
  // so index 4 moves ahead of 3. With 9 3 4 5 6 2 the tail is 6 + 2, since adding 5 makes 13, and
  // its largest file already stands first.
  const Case cases[] = {
      {"one window", {5, 9, 1, 9, 3}, 100, 8, 2, {1, 3, 0, 2, 4}},
      {"a lead as long as the window", {5, 9, 1, 9, 3}, 100, 8, 9, {1, 3, 0, 4, 2}},
      {"no lead keeps list order", {5, 9, 1, 9, 3}, 100, 8, 0, {0, 1, 2, 3, 4}},
      {"a window of three files at the end", {9, 5, 2, 7, 4}, 100, 3, 1, {0, 1, 3, 2, 4}},
      {"the window ends where the budget would overflow", {9, 3, 4, 5, 6, 2}, 11, 8, 1, {0, 1, 2, 3, 4, 5}},
      {"the window fills the budget", {9, 3, 4, 2, 6, 3}, 11, 8, 1, {0, 1, 2, 4, 3, 5}},
      {"a last file over the budget stands alone", {2, 3, 50}, 10, 8, 2, {0, 1, 2}},
      {"empty files cost one", {5, 0, 0, 0}, 2, 8, 2, {0, 1, 2, 3}},
      {"a budget of one keeps list order", {4, 9, 1}, 1, 8, 2, {0, 1, 2}},
      {"no files", {}, 10, 8, 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<ingest::FileStat> files;
    for (uint64_t s : k.sizes) files.push_back({"/f" + std::to_string(files.size()), s, 1});
    EXPECT_EQ(ingest::admission_order(files, k.capacity, k.window, k.lead), k.order);
  }
}

}  // namespace
