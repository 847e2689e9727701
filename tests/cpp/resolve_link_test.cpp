/*
 * Tests the link phase, which resolves references from a spill file against a symbol table and
 * adds edges, evidence and data-flow rows. Build makes the definitions and references and writes
 * the spill; run_engine and BareLink drive link_resolve directly, while the later tests call
 * link_writer_spilled_with_flows, which also pairs signatures and seals the graph. A writer must
 * hold its definitions before the table is built over it. Results are compared row by row, so
 * order counts as much as content, and cut or damaged spills check which error is returned and
 * what is left behind.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tbb/task_arena.h>
#include <set>
#include <vector>

#include "kg/writer.h"
#include "resolve/engine.h"
#include "resolve/link.h"
#include "resolve/spill.h"
#include "test_util.h"

namespace pelnar::resolve {
namespace {

using families::dataflow::DataflowRow;
using families::evidence::EvidenceRow;
using testing_util::ScratchDir;

// Defines one node and returns its id. The qualified name is path#name, so "dup" in two files
// makes two distinct definitions; bit 0 of the flags marks an exported one.
uint64_t def(kg::KgWriter& w, const std::string& name, const std::string& path, uint8_t kind, bool exported) {
  kg::Definition d;
  d.name = name;
  const std::string q = path + "#" + name;
  d.qualified_name = q;
  d.path = path;
  d.kind = kind;
  d.flags = exported ? 1 : 0;
  return w.define(d);
}

// A synthetic build: files with a same-file function, a shared exported
// name, a hidden name, and references to all of them and to nothing.
struct Build {
  Interner in;
  kg::KgWriter writer = kg::KgWriter::new_in_memory();
  std::vector<Reference> refs;
  std::vector<ArgRec> args;

  // Nothing here is random: two Builds with the same arguments make the same calls in the same
  // order, so outcomes of separate runs can be compared directly.
  explicit Build(size_t nrefs, size_t files = 400) {
    std::vector<uint64_t> own(files);
    for (size_t f = 0; f < files; ++f) {
      const std::string path = "d" + std::to_string(f % 7) + "/m" + std::to_string(f) + ".py";
      def(writer, path, path, 0, false);
      own[f] = def(writer, "f" + std::to_string(f), path, 8, true);
      // With the default 400 files, "dup" is exported from 134 of them and "hidden" is defined,
      // unexported, in 80.
      if (f % 3 == 0) def(writer, "dup", path, 8, true);
      if (f % 5 == 0) def(writer, "hidden", path, 8, false);
    }
    for (const char* n : {"dup", "hidden", "nosuch"}) in.intern(n);
    for (size_t f = 0; f < files; ++f) in.intern("f" + std::to_string(f));
    for (size_t j = 0; j < nrefs; ++j) {
      // 31 shares no factor with the file counts used here, so successive references jump between
      // files but reach each one in turn.
      const size_t f = (j * 31) % files;
      const std::string path = "d" + std::to_string(f % 7) + "/m" + std::to_string(f) + ".py";
      Reference r;
      r.source = own[f];
      r.path = in.intern(path);
      r.span_start = static_cast<uint32_t>(j);
      r.span_end = static_cast<uint32_t>(j + 3);
      r.kind = kKindCall;
      // The file counts used here are multiples of 5, so f % 5 equals j % 5. A "hidden" reference
      // therefore comes from a file without its own "hidden": j = 3 gives f = 93, and 93 % 5 is 3.
      // A "dup" reference may have a local definition: j = 6 gives f = 186, a multiple of 3.
      switch (j % 5) {
        case 0: r.name = in.intern("f" + std::to_string(f)); break;
        case 1: r.name = in.intern("dup"); break;
        case 2: r.name = in.intern("nosuch"); break;
        case 3: r.name = in.intern("hidden"); r.kind = kKindPlain; break;
        // Names the function of the next file, so the target lies outside the caller's file; the
        // modulo wraps the last file round to f0.
        default: r.name = in.intern("f" + std::to_string((f + 1) % files)); break;
      }
      if (j % 5 == 0 || j % 5 == 4) {
        // Both argument records repeat the caller and span of the reference, which tie them to
        // this call. The span starts at j, so two calls from one file keep separate arguments.
        for (uint16_t p = 0; p < 2; ++p) {
          ArgRec a;
          a.caller = r.source;
          a.span_start = r.span_start;
          a.span_end = r.span_end;
          a.position = p;
          a.expr = "e" + std::to_string(j);
          args.push_back(a);
        }
      }
      refs.push_back(r);
    }
  }

  // Leaves refs untouched, so a test can still compare against them or write a second spill.
  RefSpill write_spill(const std::string& path) {
    auto w = RefSpillWriter::create(path);
    EXPECT_TRUE(w.ok());
    for (const Reference& r : refs) EXPECT_TRUE(w.value().write(r).ok());
    // finish is called on an rvalue: the writer is used up here and can take no more records.
    auto s = std::move(w.value()).finish();
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
};

// What one run produced. The defaulted comparison covers each vector element by element as well as
// the statistics, so equal rows in a different order still count as a difference.
struct Outcome {
  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> words;
  std::vector<EvidenceRow> evidence;
  std::vector<DataflowRow> flows;
  ResolveStats stats;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run_engine(size_t nrefs, const std::string& spill_path, const EngineOptions& opt) {
  Build b(nrefs);
  const RefSpill spill = b.write_spill(spill_path);
  // The table is built over the finished definitions, before link_resolve adds edges to the same
  // writer.
  SymbolTable table = build_symbol_table_over(b.writer, b.in, owner_rows_of(b.writer));
  const ArgJoin join = ArgJoin::from_records(b.args);
  const ParamTable params = ParamTable::from_rows({});
  const IncludeReach reach;
  const LinkContext cx{b.in, table, nullptr, &reach, join, params};
  Outcome o;
  auto r = link_resolve(spill, cx, b.writer, o.evidence, o.flows, o.stats, opt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // Copied out because the writer belongs to b, which is destroyed on return.
  o.sources = b.writer.edges().sources;
  o.targets = b.writer.edges().targets;
  o.words = b.writer.edges().words;
  return o;
}

TEST(ResolveLink, ResultDoesNotDependOnWorkersPoolOrArrivalOrder) {
  ScratchDir dir;
  constexpr size_t kRefs = 100000;  // four chunks
  const Outcome one = run_engine(kRefs, dir.file("a.spill"), EngineOptions{1, {}, {}});
  // The counts must add up to the number of references: each one falls under an outcome, and none
  // is lost or counted twice at a chunk border.
  EXPECT_EQ(one.stats.total(), kRefs);
  // These checks keep the comparisons below meaningful, as they show that the input reaches each
  // of these outcomes.
  EXPECT_GT(one.stats.resolved, 0u);
  EXPECT_GT(one.stats.ambiguous, 0u);
  EXPECT_GT(one.stats.external, 0u);
  EXPECT_GT(one.stats.masked, 0u);
  EXPECT_EQ(one.evidence.size(), kRefs);
  EXPECT_FALSE(one.flows.empty());

  const Outcome eight = run_engine(kRefs, dir.file("b.spill"), EngineOptions{8, {}, {}});
  EXPECT_TRUE(one == eight);
  Outcome small_pool;
  // An arena of one slot gives TBB work started inside it a single thread, although eight workers
  // are asked for. The run must still finish, with the same rows.
  tbb::task_arena arena(1);
  arena.execute([&] { small_pool = run_engine(kRefs, dir.file("c.spill"), EngineOptions{8, {}, {}}); });
  EXPECT_TRUE(one == small_pool);

  // Chunk 3 is sent before chunk 2.
  std::mutex mu;
  std::condition_variable cv;
  bool third_sent = false;
  EngineOptions reorder{4, {}, {}};
  reorder.before_send = [&](uint64_t index) {
    // Chunk indexes start at 0, so 2 and 3 are the last two of the four. The worker holding chunk
    // 2 sleeps until another has sent chunk 3, which is why this run needs more than one worker.
    if (index != 2) return;
    std::unique_lock lock(mu);
    // The time limit turns a run in which chunk 3 never gets sent into a failed check instead of a
    // hang. The predicate also covers chunk 3 having been sent before the wait begins.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return third_sent; });
    EXPECT_TRUE(third_sent);
  };
  reorder.after_send = [&](uint64_t index) {
    if (index != 3) return;
    // The flag changes under the same mutex the waiter holds while testing it, so the wake-up
    // cannot slip in between its test and its sleep.
    std::lock_guard lock(mu);
    third_sent = true;
    cv.notify_all();
  };
  const Outcome late = run_engine(kRefs, dir.file("d.spill"), reorder);
  EXPECT_TRUE(one == late);
}

// Workers asked to pack their chunks hand over the same edges, data-flow
// rows and evidence, in the same order, as unpacked chunks.
TEST(ResolveLink, PackedChunksHoldTheSameRowsInOrder) {
  ScratchDir dir;
  constexpr size_t kRefs = 100000;
  const Outcome plain = run_engine(kRefs, dir.file("a.spill"), EngineOptions{4, {}, {}});

  // The same input and steps as in run_engine, but with packing on and a receiver of its own that
  // looks at each chunk before it is applied.
  Build b(kRefs);
  const RefSpill spill = b.write_spill(dir.file("b.spill"));
  SymbolTable table = build_symbol_table_over(b.writer, b.in, owner_rows_of(b.writer));
  const ArgJoin join = ArgJoin::from_records(b.args);
  const ParamTable params = ParamTable::from_rows({});
  const IncludeReach reach;
  const LinkContext cx{b.in, table, nullptr, &reach, join, params, /*pack=*/true};
  auto chunks = RefSpillRawChunks::open(spill.path, spill.count);
  ASSERT_TRUE(chunks.ok());
  families::dataflow::PackedFlows flows;
  std::vector<EvidenceRow> evidence, staged;
  std::vector<DataflowRow> unpacked_rows;
  // Lives outside the receiver so that a pair seen in one chunk is still known when a later chunk
  // brings it again.
  FlowPairs pairs;
  bool unpacked = false;
  ResolveStats stats;
  auto add_edge = [&](uint32_t s, uint32_t t, uint16_t w) { b.writer.add_edge(s, t, w); };
  auto r = resolve_chunks_into(
      chunks.value(), cx,
      [&](LinkedChunk&& c) {
        // The packed rows are read first because the chunk is moved into apply_linked_chunk at the
        // end of the receiver.
        flows.append(c.packed_flows);
        for (size_t i = 0; i < c.packed_evidence.size(); ++i) evidence.push_back(c.packed_evidence.row(i));
        unpacked = unpacked || c.unpacked;
        apply_linked_chunk(std::move(c), pairs, add_edge, unpacked_rows, staged);
      },
      stats, EngineOptions{4, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(unpacked);
  // Packed rows must not turn up a second time in the plain form, so both plain outputs of
  // apply_linked_chunk stay empty.
  EXPECT_TRUE(unpacked_rows.empty());
  EXPECT_TRUE(staged.empty());
  EXPECT_EQ(b.writer.edges().sources, plain.sources);
  EXPECT_EQ(b.writer.edges().targets, plain.targets);
  EXPECT_EQ(b.writer.edges().words, plain.words);
  EXPECT_TRUE(evidence == plain.evidence);
  // The sizes are asserted first because the loop indexes plain.flows by the position in flows.
  ASSERT_EQ(flows.size(), plain.flows.size());
  ASSERT_FALSE(flows.empty());
  for (size_t i = 0; i < flows.size(); ++i) ASSERT_EQ(flows.row(i), plain.flows[i]) << i;
}

// The pair table answers "new" exactly once per pair, through its growth
// and for the pair that reads as its empty slot, against std::set.
TEST(ResolveLink, FlowPairsTellFirstSightingsOnly) {
  const uint64_t kAll = ~uint64_t{0};
  FlowPairs pairs;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  testing_util::XorShift64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    // A small id space, so pairs repeat, and the extreme values now and
    // then (both at once first).
    uint64_t a = rng() % 300, c = rng() % 300;
    if (i % 997 == 0) a = kAll;
    if (i % 991 == 0) c = kAll;
    ASSERT_EQ(pairs.insert(a, c), seen.emplace(a, c).second) << i;
  }
  EXPECT_EQ(pairs.size(), seen.size());
  // This pair went in at i = 0, the one round divisible by both 997 and 991; the next would be
  // 988027, far past the loop. The answer here shows that the pair outlived the growth of the
  // table.
  EXPECT_FALSE(pairs.insert(kAll, kAll));
}

TEST(ResolveLink, DataFlowEdgeFollowsTheFirstCallOfItsPair) {
  ScratchDir dir;
  const Outcome o = run_engine(50, dir.file("s.spill"), EngineOptions{2, {}, {}});
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < o.words.size(); ++i) {
    // The low byte of a word is the edge type and the high byte its confidence. Type 10 is the
    // data-flow edge and type 1 the call edge.
    if ((o.words[i] & 0xFF) != 10) continue;
    // Guards the i - 1 below: a data-flow edge cannot come first, since it follows its call.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(o.words[i - 1] & 0xFF, 1);
    EXPECT_EQ(o.sources[i - 1], o.sources[i]);
    EXPECT_EQ(o.targets[i - 1], o.targets[i]);
    EXPECT_EQ(o.words[i] >> 8, o.words[i - 1] >> 8);
    EXPECT_TRUE(seen.emplace(o.sources[i], o.targets[i]).second);  // one per pair
  }
  // Without this the loop would pass on a result with no data-flow edge at all.
  EXPECT_FALSE(seen.empty());
  for (const auto& e : o.evidence) {
    if (e.target_kind == families::evidence::kTargetEdge) continue;
    // Evidence that points at no edge carries the all-ones target and confidence 0, so a reader
    // must check target_kind before using target as an index.
    EXPECT_EQ(e.target, 0xFFFFFFFFu);
    EXPECT_EQ(e.confidence, 0);
  }
}

// The link phase over a Build with no argument join, parameters or include
// reach, collecting what it returns beside the graph.
struct BareLink {
  // Keeps a reference to the Build's writer, so the Build must outlive this object. The table is
  // made here, from the definitions the writer holds at this moment.
  explicit BareLink(Build& b)
      : writer(b.writer), table(build_symbol_table_over(b.writer, b.in, owner_rows_of(b.writer))),
        cx{b.in, table, nullptr, nullptr, join, params} {}
  auto run(const RefSpill& spill, size_t workers) {
    return link_resolve(spill, cx, writer, ev, flows, stats, EngineOptions{workers, {}, {}});
  }
  kg::KgWriter& writer;
  SymbolTable table;
  const ArgJoin join;
  const ParamTable params;
  // Declared after table, join and params because members are initialised in declaration order and
  // cx is built from those three.
  const LinkContext cx;
  std::vector<EvidenceRow> ev;
  std::vector<DataflowRow> flows;
  ResolveStats stats;
};

TEST(ResolveLink, ShortSpillAppliesEarlierChunksAndFails) {
  ScratchDir dir;
  Build b(40000);
  RefSpill spill = b.write_spill(dir.file("s.spill"));
  // The file now holds 35000 records while spill.count still promises 40000, so the reader runs
  // dry partway through a chunk.
  std::filesystem::resize_file(spill.path, kRefRecordBytes * 35000);
  BareLink link(b);
  auto r = link.run(spill, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  // Integer division drops the partial chunk: records read from it before the cut leave no
  // evidence.
  EXPECT_EQ(link.ev.size(), 35000 / kChunkRecords * kChunkRecords);  // the whole chunks before the cut
  // A record with name 0 ends a worker abnormally.
  std::vector<uint8_t> zero(kRefRecordBytes, 0);
  zero[12] = 1;
  testing_util::write_bytes(spill.path, zero);
  // The count is lowered to match the one record in the file; otherwise the run could fail on a
  // short read and never show the worker's failure.
  spill.count = 1;
  r = link.run(spill, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a scoped thread panicked");
}

// The reader holds back while too many chunks wait to be applied; a worker
// that ends abnormally on the first of many chunks still ends the run with
// its error instead of leaving the reader waiting.
TEST(ResolveLink, AbnormalWorkerEndOnALongSpillEndsTheRun) {
  ScratchDir dir;
  // Eight chunks for two workers, so plenty of input is still unread when the first chunk fails.
  Build b(8 * kChunkRecords, 50);
  RefSpill spill = b.write_spill(dir.file("s.spill"));
  {
    // Opening for both input and output keeps the existing contents, so only the four bytes are
    // replaced. The block closes the stream, which flushes the change before the run opens the
    // file.
    std::fstream f(spill.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    const char zero[4] = {0, 0, 0, 0};
    f.write(zero, 4);  // the first record's name id 0
  }
  BareLink link(b);
  auto r = link.run(spill, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a scoped thread panicked");
  // Chunks are applied in order, so with the first one lost, none of the later ones may be applied
  // either.
  EXPECT_TRUE(link.ev.empty());
}

// Stands in for the pairing step: it reports one pair, nodes 7 and 9 with score 83, whatever rows
// it is given, and passes the rows through.
similar::SimilarResult fixed_pair(std::vector<similar::SigRow> rows) {
  similar::SimilarResult r;
  r.pairs.push_back({7, 9, 83});
  r.rows = std::move(rows);
  return r;
}
// Stands in for a pairing step that fails by exception, which the link phase has to turn into an
// error result.
similar::SimilarResult throwing(std::vector<similar::SigRow>) { throw std::runtime_error("stub"); }

TEST(ResolveLink, PhaseAddsPairEdgesAndFailsInOrder) {
  ScratchDir dir;
  {
    Build b(1000, 20);
    RefSpill spill = b.write_spill(dir.file("ok.spill"));
    LinkOptions opt;
    opt.pairing = fixed_pair;
    // The writer and the spill are moved in, so afterwards the graph can be reached only through
    // the result.
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, std::nullopt,
                                            std::nullopt, opt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const kg::Kg& g = r.value().graph;
    auto has = [&](uint32_t a, uint32_t bb) {
      auto t = g.graph_out_targets(a);
      auto w = g.graph_out_edge_types(a);
      for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == bb && w[i] == 0x530C) return true;
      return false;
    };
    // One reported pair gives an edge in each direction.
    EXPECT_TRUE(has(7, 9));
    EXPECT_TRUE(has(9, 7));
    EXPECT_EQ(r.value().stats.total(), 1000u);
    EXPECT_EQ(r.value().evidence.size(), 1000u);
    EXPECT_FALSE(r.value().requests.has_value());
    EXPECT_EQ(r.value().reach_bytes.size(), 24u);
    // A successful link removes its spill; the failing cases below find theirs still in place.
    EXPECT_FALSE(std::filesystem::exists(dir.file("ok.spill")));
  }
  {
    Build b(100, 20);
    RefSpill spill = b.write_spill(dir.file("p.spill"));
    LinkOptions opt;
    opt.pairing = throwing;
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, std::nullopt,
                                            std::nullopt, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "similarity pairing panicked");
    EXPECT_TRUE(std::filesystem::exists(dir.file("p.spill")));
  }
  {
    Build b(100, 20);
    RefSpill spill = b.write_spill(dir.file("r.spill"));
    std::filesystem::resize_file(spill.path, kRefRecordBytes * 10);
    LinkOptions opt;
    opt.pairing = throwing;
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, std::nullopt,
                                            std::nullopt, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");  // the resolution error wins
    EXPECT_TRUE(std::filesystem::exists(dir.file("r.spill")));
  }
  {
    // A torn request spill returns its error; the pairing thread is still
    // waited for by its handle.
    Build b(10, 20);
    RefSpill spill = b.write_spill(dir.file("q.spill"));
    FlowSpill flows;
    // The slot promises two rows, but the file gets three bytes, too few even for one.
    flows.reqs = {dir.file("reqs"), 2};
    testing_util::write_bytes(flows.reqs.path, {1, 2, 3});
    LinkOptions opt;
    opt.pairing = throwing;
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, flows,
                                            std::nullopt, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "request spill truncated");
  }
}


// With a hand-over, the evidence and data-flow rows go to it once the
// resolution is done, equal to those a link without one returns, whether
// the evidence was held in memory, parked in files or split between them;
// a failed resolution hands nothing over.
TEST(ResolveLink, RowsFinalHandsOverTheRowsOfTheResult) {
  ScratchDir dir;
  // Three chunks of references.
  constexpr uint64_t kRefs = 2 * kChunkRecords + 1000;
  Build plain_build(kRefs, 20);
  RefSpill plain_spill = plain_build.write_spill(dir.file("plain.spill"));
  auto plain = link_writer_spilled_with_flows(plain_build.in, std::move(plain_build.writer), std::move(plain_spill),
                                              Resolver{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().message();

  int calls = 0;
  uint64_t writer_rows = 0;
  families::evidence::PackedEvidenceSource evidence;
  families::dataflow::PackedFlows flows;
  LinkOptions opt;
  opt.rows_final = [&](const kg::KgWriter& w, families::evidence::PackedEvidenceSource ev,
                       families::dataflow::PackedFlows&& f) {
    ++calls;
    // The count is taken during the call and later compared with the nodes of the sealed graph,
    // which shows that no definition is added after the hand-over.
    writer_rows = w.row_count();
    evidence = std::move(ev);
    flows = std::move(f);
  };
  // Held whole, parked whole, held for the first chunk only, and parked
  // whole under a resident ceiling the process is past.
  const uint64_t whole = LinkOptions{}.evidence_held_bytes;
  // Each case is a limit on held bytes and a resident ceiling. 3 << 19 is 1572864 bytes, room for
  // the evidence of the first chunk but not the second. A ceiling of 0 sets no limit, while 1 byte
  // is below what a running process uses.
  const std::pair<uint64_t, uint64_t> cases[] = {{whole, 0}, {0, 0}, {uint64_t{3} << 19, 0}, {whole, 1}};
  for (const auto& [held, ceiling] : cases) {
    Build b(kRefs, 20);
    // Both numbers go into the name because the first and last cases share the same held limit.
    const std::string path = dir.file("hand" + std::to_string(held) + "-" + std::to_string(ceiling) + ".spill");
    RefSpill spill = b.write_spill(path);
    calls = 0;
    opt.evidence_held_bytes = held;
    opt.evidence_resident_ceiling = ceiling;
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, std::nullopt,
                                            std::nullopt, opt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(writer_rows, r.value().graph.node_count());
    // The rows have a single owner: once handed over, they are no longer in the result.
    EXPECT_TRUE(r.value().evidence.empty());
    EXPECT_TRUE(r.value().flows.empty());
    // The source is called only after the link has returned, so parked rows must stay readable
    // until then. Reading them also clears away the two side files checked next.
    auto rows = evidence();
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_FALSE(std::filesystem::exists(path + ".evidence"));
    EXPECT_FALSE(std::filesystem::exists(path + ".evidence.members"));
    const auto& want = plain.value().evidence;
    ASSERT_EQ(rows.value().size(), want.size()) << held;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows.value().row(i), want.row(i)) << held << " " << i;
    ASSERT_EQ(flows.size(), plain.value().flows.size());
    for (size_t i = 0; i < flows.size(); ++i) EXPECT_EQ(flows.row(i), plain.value().flows.row(i)) << i;
  }
  // The last case left a ceiling of 1 in opt, so the defaults are put back before the failing run
  // uses it.
  opt.evidence_held_bytes = LinkOptions{}.evidence_held_bytes;
  opt.evidence_resident_ceiling = LinkOptions{}.evidence_resident_ceiling;

  Build torn(100, 20);
  RefSpill torn_spill = torn.write_spill(dir.file("torn.spill"));
  std::filesystem::resize_file(torn_spill.path, kRefRecordBytes * 10);
  // Reset because the last case left it at 1, which would hide whether the failed run called the
  // hand-over.
  calls = 0;
  auto failed = link_writer_spilled_with_flows(torn.in, std::move(torn.writer), std::move(torn_spill), Resolver{},
                                               std::nullopt, std::nullopt, opt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(calls, 0);
}

// The signature rows go to `sigs_final` once, after the evidence and
// data-flow rows went to `rows_final` (a full build starts the signature
// saver beside the row savers); the result then holds none.
TEST(ResolveLink, SigsFinalHandsOverThePairingRowsAfterTheRowsFinal) {
  ScratchDir dir;
  // Ignores its input and returns fixed rows, so the expected rows can be had below by simply
  // calling it again.
  auto two_rows = [](std::vector<similar::SigRow>) {
    similar::SimilarResult r;
    r.rows.resize(2);
    r.rows[0].id = 3;
    r.rows[1].id = 5;
    r.rows[1].shingles = 4;
    return r;
  };
  std::vector<std::string> calls;
  std::vector<similar::SigRow> handed;
  for (const bool hand_over : {false, true}) {
    Build b(500, 20);
    RefSpill spill = b.write_spill(dir.file("s" + std::to_string(hand_over) + ".spill"));
    // Made anew in each round, so sigs_final is unset in the first and the signature rows must
    // then stay in the result.
    LinkOptions opt;
    opt.pairing = two_rows;
    opt.rows_final = [&](const kg::KgWriter&, families::evidence::PackedEvidenceSource,
                         families::dataflow::PackedFlows&&) { calls.push_back("rows"); };
    if (hand_over) {
      opt.sigs_final = [&](std::vector<similar::SigRow>&& rows) {
        calls.push_back("sigs");
        handed = std::move(rows);
      };
    }
    calls.clear();
    auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, std::nullopt,
                                            std::nullopt, opt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::vector<similar::SigRow> want = two_rows({}).rows;
    if (hand_over) {
      EXPECT_EQ(calls, (std::vector<std::string>{"rows", "sigs"}));
      EXPECT_EQ(handed, want);
      EXPECT_TRUE(r.value().sig_rows.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{"rows"});
      EXPECT_EQ(r.value().sig_rows, want);
    }
  }
}

TEST(ResolveLink, TraceLinesInOrderAndRequestEdgesFromFlowSpills) {
  ScratchDir dir;
  Build b(200, 20);
  // Has to be defined before the link call takes the writer. Its name joins the method and path
  // that the request row below carries separately.
  const uint64_t route = def(b.writer, "GET /users", "api/routes.py", 17, true);
  RefSpill spill = b.write_spill(dir.file("t.spill"));
  FlowSpill flows;
  std::vector<uint8_t> reqs;
  // The 2 is the node the request comes from; its outgoing edges are searched at the end.
  append_request_row(reqs, {"GET", "/users", 2, 10, 20});
  testing_util::write_bytes(dir.file("reqs"), reqs);
  flows.reqs = {dir.file("reqs"), 1};
  // The other four spills get empty files, so each slot has a file to open and, at the end, one
  // whose removal can be checked.
  for (SpillSlot* slot : {&flows.args, &flows.params, &flows.rets, &flows.sigs}) {
    slot->path = dir.file("empty" + std::to_string(reinterpret_cast<uintptr_t>(slot) % 1000));
    testing_util::write_bytes(slot->path, {});
  }
  const char* old = std::getenv("PELNAR_PHASE_TRACE");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PELNAR_PHASE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  auto r = link_writer_spilled_with_flows(b.in, std::move(b.writer), std::move(spill), Resolver{}, flows,
                                          std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Put back before the first ASSERT, which would leave the test early and keep tracing on for the
  // tests that follow.
  if (saved) setenv("PELNAR_PHASE_TRACE", saved->c_str(), 1);
  else unsetenv("PELNAR_PHASE_TRACE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> lines;
  for (size_t at = err.find("link: "); at != std::string::npos; at = err.find("link: ", at + 1)) {
    // Cuts each line at a bracket or line end, so any bracketed detail after the phase name does
    // not affect the comparison. If neither is found, substr takes the rest of the text.
    const size_t end = err.find_first_of("[\n", at);
    std::string line = err.substr(at, end - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  const std::vector<std::string> want = {
      "link: table build start", "link: resolve start", "link: include-roots learn",
      "link: import-binding seed", "link: include-reach build", "link: include-reach done",
      "link: resolve done", "link: seal start", "link: seal done"};
  EXPECT_EQ(lines, want);
  ASSERT_TRUE(r.value().requests.has_value());
  EXPECT_EQ(r.value().requests->linked, 1u);
  bool found = false;
  auto t = r.value().graph.graph_out_targets(2);
  auto w = r.value().graph.graph_out_edge_types(2);
  // Type 13 is the request edge. Only the low byte is compared, so the check does not depend on
  // the edge's confidence.
  for (size_t i = 0; i < t.size(); ++i) found |= t[i] == route && (w[i] & 0xFF) == 13;
  EXPECT_TRUE(found);
  for (const SpillSlot* slot : {&flows.reqs, &flows.args, &flows.params, &flows.rets, &flows.sigs})
    EXPECT_FALSE(std::filesystem::exists(slot->path)) << slot->path;
}


TEST(ResolveLink, EmptyAndMissingSpills) {
  ScratchDir dir;
  Build b(0, 5);
  BareLink link(b);
  RefSpill missing{dir.file("missing"), {}, 0};
  auto r = link.run(missing, 1);
  EXPECT_FALSE(r.ok());  // the file is opened even for no record
  RefSpill empty = b.write_spill(dir.file("empty"));
  EXPECT_EQ(empty.count, 0u);
  // The baseline is taken after the failed run, so the check below sees only what the empty spill
  // adds, which must be nothing.
  const size_t edges = b.writer.edges().size();
  r = link.run(empty, 1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(link.stats.total(), 0u);
  EXPECT_EQ(b.writer.edges().size(), edges);
  // One record past a chunk makes two chunks: a whole one and 1.
  Build big(kChunkRecords + 1, 5);
  RefSpill spill = big.write_spill(dir.file("big"));
  auto chunks = RefSpillRawChunks::open(spill.path, spill.count);
  ASSERT_TRUE(chunks.ok());
  const std::vector<uint8_t> file = testing_util::read_bytes(spill.path);
  // The file is bare records with no header, so chunk i starts at byte i * kChunkRecords *
  // kRefRecordBytes.
  ASSERT_EQ(file.size(), (kChunkRecords + 1) * kRefRecordBytes);
  const std::vector<uint8_t> first(file.begin(), file.begin() + kChunkRecords * kRefRecordBytes);
  const std::vector<uint8_t> second(file.begin() + kChunkRecords * kRefRecordBytes, file.end());
  // Read at their places, out of order, the chunks are the file's bytes in
  // turn; a chunk the file does not hold whole fails as a short read does.
  ASSERT_EQ(chunks.value().chunk_count(), 2u);
  // One buffer serves both reads: it holds one record, then a whole chunk, so read_chunk must set
  // its size each time.
  std::vector<uint8_t> at;
  ASSERT_TRUE(chunks.value().read_chunk(1, at).ok());
  EXPECT_EQ(at.size(), kRefRecordBytes);
  EXPECT_EQ(at, second);
  ASSERT_TRUE(chunks.value().read_chunk(0, at).ok());
  EXPECT_EQ(at.size(), kChunkRecords * kRefRecordBytes);
  EXPECT_EQ(at, first);
  // Shortened while chunks is still open: chunk 1 would now start exactly at the end of the file,
  // so its single record cannot be read.
  std::filesystem::resize_file(spill.path, kChunkRecords * kRefRecordBytes);
  auto cut = chunks.value().read_chunk(1, at);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace pelnar::resolve
