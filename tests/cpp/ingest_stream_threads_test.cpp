// The threaded stream against the single-threaded one: the same files give
// the same writer, spills and counters whatever the threads, shard cap and
// budget; any failure ends the stream with its error, never a success and
// never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "ingest/producer.h"
#include "ingest/product.h"
#include "ingest/stream.h"
#include "kg/writer.h"
#include "resolve/intern.h"
#include "resolve/spill.h"
#include "ingest_test_util.h"
#include "test_util.h"
#include "util/channel.h"
#include "util/hash.h"

namespace pelnar::ingest {
namespace {

using testing_util::ScratchDir;
using Work = StreamWork;

// Aborts the test binary when `fn` has not returned within `seconds`: a
// hang detector only, far above any normal run.
template <class F>
void with_watchdog(int seconds, const char* what, F&& fn) {
  // The mutex guards `done`, and the wait tests it as a predicate. If `fn` returns before the dog
  // starts waiting, the flag is already set and no wakeup is lost; a spurious wakeup goes back to
  // waiting.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return done; })) {
      std::fprintf(stderr, "watchdog: %s did not end\n", what);
      // `fn` is still running on the calling thread at this point, so a test failure could not be
      // reported by returning; only ending the process gets out of a hang.
      std::abort();
    }
  });
  // Runs on the caller's thread, so test traces set there still apply to checks made inside `fn`.
  fn();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  dog.join();
}

// ---- a fake producer ----------------------------------------------------------

product::FileProduct random_product(std::mt19937_64& rng, const std::string& path) {
  // Gives a value from 0 to n - 1. All choices come from the one generator in a fixed order, so
  // adding or moving a pick changes every product generated after it.
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  product::FileProduct p;
  const uint64_t items = pick(5);
  // Starts at one, so index 0 is valid even without items. Each item and each member adds one, and
  // later picks stay below this count so that they name an existing entity.
  uint32_t entities = 1;
  uint64_t at = 0;
  for (uint64_t i = 0; i < items; ++i) {
    outline::OutlineItem it;
    const std::string name = "f" + std::to_string(pick(1000));
    it.entry.name = outline::Text::owned(name);
    it.entry.signature = outline::Text::owned("def " + name + "(" + std::string(pick(4), 'a') + ")");
    it.entry.kind = product::intern_kind("function_definition");
    it.entry.symbol_type = outline::SymbolType::Function;
    it.entry.start_byte = at;
    // Moves `at` on and stores it as the end in one step, so items lie back to back. A first item
    // with pick(50) = 7 covers 0 to 17, and the next one starts at 17.
    it.entry.end_byte = at += 10 + pick(50);
    // Up to two members, counted down, each one byte long at offset m. An item is at least 10
    // bytes long, so they always lie inside it.
    for (uint64_t m = pick(3); m > 0; --m) {
      outline::OutlineMember mem;
      mem.entry.name = outline::Text::owned("m" + std::to_string(m));
      mem.entry.signature = outline::Text::owned("def m(self)");
      mem.entry.kind = product::intern_kind("function_definition");
      mem.entry.symbol_type = outline::SymbolType::Method;
      mem.entry.role = 1;
      mem.entry.start_byte = it.entry.start_byte + m;
      mem.entry.end_byte = it.entry.start_byte + m + 1;
      it.members.push_back(std::move(mem));
      ++entities;
    }
    ++entities;
    p.items.push_back(std::move(it));
  }
  for (uint64_t r = pick(6); r > 0; --r) {
    product::ProductRef ref;
    ref.name = "callee" + std::to_string(pick(50));
    if (pick(2)) ref.qualifier = "mod" + std::to_string(pick(5));
    if (pick(3) == 0) {
      ref.receiver_type = "T" + std::to_string(pick(4));
      ref.receiver_evidence = static_cast<uint8_t>(pick(3));
    }
    ref.kind = static_cast<uint8_t>(pick(7));
    ref.mode = static_cast<uint8_t>(pick(5));
    ref.entity = static_cast<uint32_t>(pick(entities));
    ref.start = static_cast<uint32_t>(pick(100));
    ref.end = ref.start + 3;
    for (uint64_t a = pick(3); a > 0; --a) {
      product::ProductArg arg;
      arg.position = static_cast<uint16_t>(a);
      arg.expr = "x" + std::to_string(a);
      if (pick(2)) arg.keyword = "k";
      ref.args.push_back(std::move(arg));
    }
    p.refs.push_back(std::move(ref));
  }
  // Entity 1 exists only when there is at least one item, hence the check before the draw.
  if (entities > 1 && pick(2)) {
    product::EntityParams ep;
    ep.entity = 1;
    ep.params.push_back({"self", std::nullopt});
    ep.params.push_back({"value", "int"});
    p.params.push_back(std::move(ep));
  }
  if (pick(2)) p.returns.push_back({"f" + std::to_string(pick(9)), "str"});
  if (pick(2)) {
    product::ProductSignature s;
    s.entity = static_cast<uint32_t>(pick(entities));
    s.shingles = static_cast<uint32_t>(pick(100));
    for (auto& b : s.sketch) b = static_cast<uint8_t>(rng());
    p.signatures.push_back(s);
  }
  // Takes the last six characters, so /src/p0/file7.py gives le7.py. The path must have at least
  // six, or the unsigned subtraction wraps and substr throws.
  if (pick(3) == 0) p.requests.push_back({"GET", "/api/" + path.substr(path.size() - 6), 0, 1, 2});
  return p;
}

// Answers a fixed work per path, chosen and generated from a seed: Parsed,
// Cached, ParsedEncoded, Reused (no prior pack: a miss) or Skip. Files
// named in `fail` answer an error; in `explode`, throw.
struct FakeProducer {
  uint64_t seed = 0;
  std::map<std::string, std::string> fail;
  // Used as a set: the presence of the path counts, not the bool stored with it. The same holds
  // for `corrupt`.
  std::map<std::string, bool> explode;
  std::map<std::string, bool> corrupt;  // ParsedEncoded with bytes that do not decode

  Result<Work, IoError> operator()(const FileStat& f, std::vector<uint8_t>&, std::vector<uint8_t>&) const {
    // Injected failures are tested before the kind is drawn, so they take effect even on a file
    // that would otherwise be skipped or reused.
    if (auto it = fail.find(f.path); it != fail.end()) return Err(IoError::other(it->second));
    if (explode.count(f.path)) throw std::runtime_error("producer blew up");
    // Seeding from the path and the seed makes a file's answer independent of which thread asks,
    // when, and how often. The comparison between runs rests on this; one generator shared by all
    // files would tie the answers to scheduling.
    std::mt19937_64 rng(util::xxh3_64(f.path) ^ seed);
    Work w;
    w.path = f.path;
    if (corrupt.count(f.path)) {
      w.kind = Work::Kind::ParsedEncoded;
      w.bytes = {1, 2, 3};
      return w;
    }
    // Of eight draws, one skips, one reuses, one is cached, two are encoded and three are parsed,
    // so about a quarter of the files add nothing to the graph.
    switch (rng() % 8) {
      case 0: w.kind = Work::Kind::Skip; return w;
      case 1: w.kind = Work::Kind::Reused; return w;
      case 2: w.kind = Work::Kind::Cached; break;
      case 3:
      case 4: w.kind = Work::Kind::ParsedEncoded; break;
      default: w.kind = Work::Kind::Parsed; break;
    }
    product::FileProduct p = random_product(rng, f.path);
    if (w.kind == Work::Kind::ParsedEncoded) {
      if (!product::encode_product_into(p, w.bytes)) return Err(IoError::other("test product does not encode"));
    } else {
      w.product = std::move(p);
    }
    return w;
  }
};

// The index keeps paths unique while the directory is random, so the list is not in path order. At
// least one file in seven is empty on average and the others stay below 5000 bytes; the fake
// producer ignores the size, which matters only to the budget.
std::vector<FileStat> random_files(std::mt19937_64& rng, size_t n) {
  std::vector<FileStat> files;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t size = rng() % 7 == 0 ? 0 : rng() % 5000;
    files.push_back({"/src/p" + std::to_string(rng() % 10) + "/file" + std::to_string(i) + ".py", size, 1});
  }
  return files;
}

// A sink that keeps what it is handed, from any thread.
struct CollectingSink {
  std::mutex mu;
  std::map<std::string, pack::Buffer> got;
  std::string fail_on;  // this path answers an error
  // The function captures `this`, so the collector has to outlive the run. `fail_on` is read
  // without the lock and must therefore be set before the stream starts; left empty, it matches no
  // file.
  std::shared_ptr<const FreshProductSink> make() {
    return std::make_shared<const FreshProductSink>(
        [this](std::string path, pack::Buffer bytes) -> Result<Unit, IoError> {
          if (path == fail_on) return Err(IoError::other("pack sink closed"));
          std::lock_guard lk(mu);
          got[std::move(path)] = std::move(bytes);
          return Unit{};
        });
  }
};

// ---- what a run left behind -----------------------------------------------------

struct Snapshot {
  // Name, path, kind code and exported flag of each row, in row order, so a run that applies files
  // in another order compares unequal.
  std::vector<std::tuple<std::string, std::string, uint8_t, bool>> rows;
  std::vector<uint8_t> heap;
  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> words;
  // Reference records with every name id read back as its text.
  std::vector<std::string> refs, imports;
  std::map<std::string, std::vector<uint8_t>> side;  // spill name -> bytes
  std::vector<uint64_t> side_counts;
  uint64_t ref_count = 0, parsed = 0, replayed = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Every run has an interner of its own, so an id means something only together with it. Writing
// the texts out lets references from two runs be compared; id 0 stands for no name and prints as a
// dash.
std::string reference_text(const resolve::Interner& in, const resolve::Reference& r) {
  auto t = [&](resolve::NameId id) { return id == 0 ? std::string("-") : std::string(in.text_of(id)); };
  return std::to_string(r.source) + "|" + t(r.name) + "|" + t(r.path) + "|" + t(r.qualifier) + "|" + t(r.alias) +
         "|" + t(r.receiver_type) + "|" + std::to_string(r.span_start) + "-" + std::to_string(r.span_end) + "|" +
         std::to_string(r.kind) + std::to_string(r.mode) + std::to_string(r.receiver_evidence);
}

// Reads the spill files from `dir`, so it must be called while the run's scratch directory still
// exists. It takes the output by reference and leaves the writer unsealed.
Snapshot snapshot(StreamOutput& out, const resolve::Interner& in, const std::string& dir) {
  Snapshot s;
  const kg::KgWriter& w = out.writer;
  for (uint64_t row = 0; row < w.row_count(); ++row) {
    auto d = w.definition(row);
    EXPECT_TRUE(d.has_value()) << row;
    // EXPECT_TRUE does not stop the function, so the loop has to leave before it dereferences a
    // missing row.
    if (!d) break;
    s.rows.emplace_back(std::string(d->name), std::string(d->path), d->kind.code, d->exported);
  }
  EXPECT_FALSE(w.error().has_value());
  if (auto h = w.heap().bytes()) s.heap.assign(h->begin(), h->end());
  else ADD_FAILURE() << "heap unreadable";
  s.sources = w.edges().sources;
  s.targets = w.edges().targets;
  s.words = w.edges().words;
  const auto ref_bytes = testing_util::read_bytes(dir + "/" + kRefSpillName);
  EXPECT_EQ(ref_bytes.size(), out.refs.count * resolve::kRefRecordBytes);
  // The bound admits whole records only, so a file of the wrong length fails the size check above
  // without a read past its end.
  for (size_t at = 0; at + resolve::kRefRecordBytes <= ref_bytes.size(); at += resolve::kRefRecordBytes)
    s.refs.push_back(reference_text(in, resolve::decode_reference(ref_bytes.data() + at)));
  for (const auto& r : out.refs.imports) s.imports.push_back(reference_text(in, r));
  for (const char* name : {kArgSpillName, kParamSpillName, kRetSpillName, kSigSpillName, kReqSpillName})
    s.side[name] = testing_util::read_bytes(dir + "/" + name);
  s.side_counts = {out.flows.args.count, out.flows.params.count, out.flows.rets.count, out.flows.sigs.count,
                   out.flows.reqs.count};
  s.ref_count = out.refs.count;
  s.parsed = out.stats.files_parsed;
  s.replayed = out.stats.files_replayed;
  return s;
}

// A cap of 16 pins the shard size at its floor, so any list of 17 or more files has at least two
// shards and takes the threaded path, even with one thread.
StreamSizes sizes_of(size_t n, const char* threads) {
  return stream_sizes_for(n, std::string_view(threads), std::string_view("16"), 1);
}

// Keeps the shard layout of sizes_of and only forces the sequential path, which makes the path
// taken the one difference from a one-thread run.
StreamSizes one_thread(size_t n) {
  StreamSizes s = sizes_of(n, "1");
  s.sequential = true;
  return s;
}

// ---- tests ----------------------------------------------------------------------

TEST(IngestStreamThreads, ThreadedRunsMatchTheSingleThreadedRun) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    // Between 17 and 316 files; 17 is the fewest that fill more than one shard of 16.
    const auto files = random_files(rng, 17 + rng() % 300);
    FakeProducer prod{seed};
    ScratchDir base_dir;
    resolve::Interner base_in;
    CollectingSink base_sink;
    auto base = stream_apply_sized(one_thread(files.size()), base_in, files, 1 << 20, base_dir.path(), "", nullptr,
                                   base_sink.make(), std::cref(prod));
    ASSERT_TRUE(base.ok()) << base.error().message();
    const Snapshot want = snapshot(base.value(), base_in, base_dir.path());
    // Guards against an empty baseline, against which every later comparison would hold without
    // showing anything.
    ASSERT_GT(want.rows.size(), files.size() / 2);
    ASSERT_GT(want.refs.size(), 0u);
    for (const char* threads : {"1", "2", "8"}) {
      // Budget 0 is the tightest, 3000 lies below the largest possible file of 4999 bytes, and
      // 2^40 admits everything at once.
      for (uint64_t budget : {uint64_t{0}, uint64_t{3000}, uint64_t{1} << 40}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " files " + std::to_string(files.size()) + " T " + threads +
                     " budget " + std::to_string(budget));
        const StreamSizes sizes = sizes_of(files.size(), threads);
        ASSERT_FALSE(sizes.sequential);
        ScratchDir dir;
        resolve::Interner in;
        CollectingSink sink;
        // Filled inside the watchdog's lambda and checked after it, so the assertions run once the
        // stream has ended.
        std::optional<Result<StreamOutput, IoError>> out;
        with_watchdog(120, "threaded stream", [&] {
          out.emplace(stream_apply_sized(sizes, in, files, budget, dir.path(), dir.file("strings.heap.tmp"), nullptr,
                                         sink.make(), std::cref(prod)));
        });
        ASSERT_TRUE(out->ok()) << out->error().message();
        EXPECT_EQ(snapshot(out->value(), in, dir.path()), want);
        EXPECT_EQ(sink.got, base_sink.got);
        EXPECT_GE(out->value().stats.peak_bytes, 1u);
        // A budget of 0 works as 1, and a file larger than the budget may not push the peak above
        // it: a 4999-byte file under a budget of 3000 still has to leave the peak at 3000 or less.
        EXPECT_LE(out->value().stats.peak_bytes, std::max<uint64_t>(budget, 1));
        EXPECT_TRUE(std::filesystem::exists(dir.file("strings.heap.tmp")));
      }
    }
  }
}

TEST(IngestStreamThreads, AnyFailureEndsTheRunWithItsError) {
  struct Case {
    const char* what;
    // Changes the producer and sink after the files are known and before the run starts; nothing
    // may touch them once the workers are reading.
    std::function<void(FakeProducer&, CollectingSink&, const std::vector<FileStat>&, std::mt19937_64&)> inject;
    std::vector<std::string> allowed;  // the run's error is one of these
    bool with_sink = true;
  };
  auto some = [](const std::vector<FileStat>& files, std::mt19937_64& rng) { return files[rng() % files.size()].path; };
  const std::vector<Case> cases = {
      {"producer error",
       [&](FakeProducer& p, CollectingSink&, const auto& files, auto& rng) { p.fail[some(files, rng)] = "disk gone"; },
       {"disk gone"}},
      {"two producer errors",
       [&](FakeProducer& p, CollectingSink&, const auto& files, auto& rng) {
         // One failing file is among the first 20 and the other among the last 20. Lists have at
         // least 60 files, so the two never coincide. Either may be reached first, so both
         // messages are allowed.
         p.fail[files[rng() % 20].path] = "first";
         p.fail[files[files.size() - 1 - rng() % 20].path] = "second";
       },
       {"first", "second"}},
      {"producer throws",
       [&](FakeProducer& p, CollectingSink&, const auto& files, auto& rng) { p.explode[some(files, rng)] = true; },
       {"worker panicked"}},
      {"undecodable fresh bytes",
       [&](FakeProducer& p, CollectingSink&, const auto& files, auto& rng) { p.corrupt[some(files, rng)] = true; },
       {"fresh encode decode: "}},
      {"sink refuses",
       [&](FakeProducer& p, CollectingSink& s, const auto& files, auto&) {
         // Asks the producer ahead of the run which file it will encode. This works because the
         // same path gives the same answer again; a file of another kind would never reach the
         // sink and the run would succeed.
         for (const auto& f : files) {  // the first file the producer encodes
           std::vector<uint8_t> a, b;
           auto w = p(f, a, b);
           if (w.ok() && w.value().kind == Work::Kind::ParsedEncoded) {
             s.fail_on = f.path;
             return;
           }
         }
       },
       {"pack sink closed"}},
      {"no sink", [](FakeProducer&, CollectingSink&, const auto&, auto&) {},
       {"StreamWork::ParsedEncoded requires a fresh-product sink"}, false},
  };
  uint64_t seed = 10;
  for (const Case& k : cases) {
    for (const char* threads : {"1", "2", "8"}) {
      for (uint64_t budget : {uint64_t{1}, uint64_t{4000}, uint64_t{1} << 40}) {
        // Each combination gets its own files, with fixed seeds from 11 to 64 across the 6 x 3 x 3
        // runs, so a failure can be repeated.
        ++seed;
        SCOPED_TRACE(std::string(k.what) + " T " + threads + " budget " + std::to_string(budget));
        std::mt19937_64 rng(seed);
        const auto files = random_files(rng, 60 + rng() % 200);
        FakeProducer prod{seed};
        CollectingSink sink;
        k.inject(prod, sink, files, rng);
        ScratchDir dir;
        resolve::Interner in;
        std::optional<Result<StreamOutput, IoError>> out;
        with_watchdog(120, k.what, [&] {
          out.emplace(stream_apply_sized(sizes_of(files.size(), threads), in, files, budget, dir.path(),
                                         dir.file("strings.heap.tmp"), nullptr,
                                         k.with_sink ? sink.make() : nullptr, std::cref(prod)));
        });
        ASSERT_FALSE(out->ok());
        const std::string& msg = out->error().message();
        bool known = false;
        // rfind from position 0 matches only at the start of the message, so text after the
        // expected prefix is accepted.
        for (const auto& a : k.allowed) known = known || msg.rfind(a, 0) == 0;
        EXPECT_TRUE(known) << msg;
      }
    }
  }
}

// ---- end to end with the real producer ----------------------------------------------

using testing_util::stat_of;

// Writes 93 files: 90 generated modules, one with bytes that are not UTF-8, an empty one and one
// in an unknown language. The extractor is created once and lent to every run by pointer, so the
// tree has to outlive the environments it makes.
struct RealTree {
  ScratchDir src;
  outline::OutlineExtractor extractor = outline::OutlineExtractor::create().value();
  std::vector<FileStat> files;

  RealTree() {
    for (int i = 0; i < 90; ++i) {
      const std::string path = src.file("m" + std::to_string(i / 10) + "_" + std::to_string(i % 10) + ".py");
      std::string text = "import os\nfrom pkg" + std::to_string(i % 7) + " import helper\n\n";
      text += "class C" + std::to_string(i) + ":\n    def run(self, a, b=2):\n        return helper(a, key=b)\n\n";
      // Modules have from zero to four functions, by i % 5, so files differ in definitions and
      // references.
      for (int f = 0; f < i % 5; ++f)
        text += "def f" + std::to_string(f) + "(x):\n    os.path.join(x, 'y')\n    return C" + std::to_string(i) +
                "().run(x)\n\n";
      testing_util::write_text(path, text);
    }
    testing_util::write_bytes(src.file("bad.py"), {'x', '=', 0xFF, 0xFE, '\n'});
    testing_util::write_text(src.file("empty.py"), "");
    testing_util::write_text(src.file("notes.zzqq"), "not code\n");
    for (const auto& e : std::filesystem::directory_iterator(src.path())) files.push_back(stat_of(e.path().string()));
    // Directory order is unspecified, and rows follow list order, so the list is sorted to make it
    // reproducible.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  }

  std::unique_ptr<ProducerEnv> env(std::shared_ptr<const pack::PackReader> prior) {
    auto e = std::make_unique<ProducerEnv>();
    // The tree never creates this directory, so no stored product can stand in for parsing or for
    // the prior pack.
    e->products_dir = src.file("no-products");
    e->rules_fingerprint = extractor.rules_fingerprint();
    e->prior = std::move(prior);
    e->extractor = &extractor;
    return e;
  }

  struct Run {
    Snapshot snap;
    std::map<std::string, pack::Buffer> sunk;
  };
  // The prior pack goes to both the producer's environment and the stream, and the two have to be
  // the same one: the producer answers that a file is reused, and the stream takes its product
  // from there. Null means a run from scratch. The environment, interner and collector are new
  // each time, so nothing carries over between runs.
  Run run(const StreamSizes& sizes, uint64_t budget, std::shared_ptr<const pack::PackReader> prior) {
    auto e = env(prior);
    auto producer = [&](const FileStat& f, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
      return produce(*e, f, a, b);
    };
    ScratchDir dir;
    resolve::Interner in;
    CollectingSink sink;
    Run r;
    with_watchdog(120, "real stream", [&] {
      auto out = stream_apply_sized(sizes, in, files, budget, dir.path(), dir.file("strings.heap.tmp"), prior,
                                    sink.make(), producer);
      EXPECT_TRUE(out.ok()) << out.error().message();
      // A failed stream leaves the snapshot empty, and the failed expectation above reports why.
      if (out.ok()) r.snap = snapshot(out.value(), in, dir.path());
    });
    r.sunk = std::move(sink.got);
    return r;
  }
};

TEST(IngestStreamThreads, RealFilesStreamAlikeOnOneAndEightThreads) {
  RealTree tree;
  const size_t n = tree.files.size();
  auto one = tree.run(one_thread(n), 1 << 20, nullptr);
  auto eight = tree.run(sizes_of(n, "8"), 1024, nullptr);
  ASSERT_FALSE(sizes_of(n, "8").sequential);
  EXPECT_EQ(one.snap, eight.snap);
  // Every file but the unknown language; bytes that are not UTF-8 are
  // parsed in their repaired form.
  EXPECT_EQ(one.sunk.size(), n - 1);
  EXPECT_EQ(one.snap.parsed, n - 1);
  EXPECT_GT(one.snap.refs.size(), n);
  // at() throws when the second run lacks a path, so together with the equal parsed counts in the
  // snapshots this compares the sunk bytes file by file.
  for (const auto& [path, bytes] : one.sunk) EXPECT_EQ(eight.sunk.at(path), bytes) << path;

  // Publish the fresh products as the prior pack: every file is now reused
  // from it, alike on one and eight threads, giving the same graph.
  ScratchDir gen;
  pack::PackFormat flat;
  flat.layout = pack::PackFormat::Flat;
  // The channel is unbounded, so sending all products from this thread before finish does not
  // depend on the writer keeping up.
  auto w = pack::PackWriter::create(gen.path(), nullptr, std::nullopt, flat, util::kUnbounded);
  std::vector<std::string> paths;
  for (auto& [path, bytes] : one.sunk) {
    paths.push_back(path);
    // A value returned by send means the message was refused. Path and bytes are copied into the
    // message, so one.sunk stays whole.
    ASSERT_FALSE(w.sink().send(pack::PackMsg{path, bytes}).has_value());
  }
  ASSERT_TRUE(std::move(w).finish(paths).ok());
  auto prior = pack::PackReader::open_rooted(gen.path(), "");
  ASSERT_NE(prior, nullptr);
  auto reused_one = tree.run(one_thread(n), 1 << 20, prior);
  // A budget of 1 is the tightest there is, against 1 << 20 for the single-threaded run.
  auto reused_eight = tree.run(sizes_of(n, "8"), 1, prior);
  EXPECT_EQ(reused_one.snap.replayed, n - 1);
  EXPECT_EQ(reused_one.snap.parsed, 0u);
  EXPECT_EQ(reused_one.snap, reused_eight.snap);
  // Whole snapshots cannot match here, since 92 files count as parsed in the first run and as
  // replayed in this one. The rows, references and side spills are therefore compared one by one.
  EXPECT_EQ(reused_one.snap.rows, one.snap.rows);
  EXPECT_EQ(reused_one.snap.refs, one.snap.refs);
  EXPECT_EQ(reused_one.snap.side, one.snap.side);
}

}  // namespace
}  // namespace pelnar::ingest
