#include "ingest/stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <span>
#include <mutex>
#include <thread>
#include <utility>

#include "core/tree_sitter.h"
#include "ingest/apply.h"
#include "ingest/budget.h"
#include "ingest/product.h"
#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/channel.h"
#include "util/env.h"
#include "util/memory.h"
#include "util/out_of_memory.h"

namespace pelnar::ingest {

StreamSizes stream_sizes_for(uint64_t files, std::optional<std::string_view> threads,
                             std::optional<std::string_view> cap, uint64_t online) {
  StreamSizes s;
  std::optional<uint64_t> t = threads ? env::parse_unsigned(*threads) : std::nullopt;
  s.threads = (t && *t > 0) ? *t : (online > 0 ? online : 1);
  std::optional<uint64_t> c = cap ? env::parse_unsigned(*cap) : std::nullopt;
  // A cap below the least shard size would leave no valid size: raise it.
  const uint64_t shard_cap = std::max(c ? *c : kDefaultShardCap, kMinShardFiles);
  s.files = files;
  // ceil(N / 2T), without forming 2T.
  uint64_t z = files == 0 ? 0 : (files - 1) / s.threads / 2 + 1;
  z = std::clamp(z, kMinShardFiles, shard_cap);
  s.shard_size = z;
  s.sequential = z >= files;
  s.shards = files == 0 ? 0 : (files - 1) / z + 1;
  s.committers = std::min(std::max<uint64_t>(s.threads / 2, 1), s.shards);
  return s;
}

StreamSizes stream_sizes(uint64_t files) {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return stream_sizes_for(files, env::get("PELNAR_INDEX_THREADS"), env::get("PELNAR_SHARD_CAP"),
                          n > 0 ? static_cast<uint64_t>(n) : 1);
}

std::vector<uint64_t> admission_order(const std::vector<FileStat>& files, uint64_t capacity, uint64_t window,
                                      uint64_t lead) {
  capacity = std::max<uint64_t>(capacity, 1);
  window = std::max<uint64_t>(window, 1);
  auto cost = [capacity](uint64_t size) { return std::clamp<uint64_t>(size, 1, capacity); };
  std::vector<uint64_t> order(files.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  if (order.empty() || lead == 0) return order;
  // The last window: the longest run of files at the end, at most `window`
  // of them, whose costs fit the budget together.
  uint64_t first = order.size() - 1, charged = cost(files[first].size);
  while (first > 0 && order.size() - first < window && cost(files[first - 1].size) <= capacity - charged) {
    --first;
    charged += cost(files[first].size);
  }
  // Its `lead` largest files first, largest first; then the others in list
  // order.
  auto larger = [&](uint64_t a, uint64_t b) {
    return files[a].size != files[b].size ? files[a].size > files[b].size : a < b;
  };
  std::vector<uint64_t> by_size(order.begin() + static_cast<std::ptrdiff_t>(first), order.end());
  const uint64_t n = std::min<uint64_t>(lead, by_size.size());
  std::partial_sort(by_size.begin(), by_size.begin() + static_cast<std::ptrdiff_t>(n), by_size.end(), larger);
  by_size.resize(static_cast<size_t>(n));
  std::vector<bool> leads(order.size() - first, false);
  for (uint64_t i : by_size) leads[i - first] = true;
  uint64_t at = first;
  for (uint64_t i : by_size) order[at++] = i;
  for (uint64_t i = first; i < files.size(); ++i) {
    if (!leads[i - first]) order[at++] = i;
  }
  return order;
}

namespace {

// How the phase is named when memory runs out in it.
constexpr std::string_view kStreamPhase = "stream (parse and extract)";

// Room a product needs in a fresh per-file writer.
struct SizeHints {
  uint64_t nodes = 1;
  uint64_t heap_bytes = 0;
  uint64_t refs = 0;
};

SizeHints hints_for(std::string_view path, const std::vector<outline::OutlineItem>& items, size_t refs) {
  SizeHints h;
  h.heap_bytes = path.size();
  h.refs = refs;
  for (const auto& it : items) {
    h.nodes += 1 + it.members.size();
    h.heap_bytes += it.entry.name.view().size() + it.entry.signature.view().size();
    for (const auto& m : it.members) h.heap_bytes += m.entry.name.view().size() + m.entry.signature.view().size();
  }
  return h;
}

// Where one file's product goes: a writer, its reference list, its side rows.
struct Target {
  kg::KgWriter& writer;
  std::vector<resolve::Reference>& refs;
  FlowSidecar& side;
};

// What applying one file's work came to.
enum class Applied : uint8_t { Nothing, Fresh, Replayed };

// Applies `work` into the target that `target(hints)` answers, asked at most
// once. Nothing is applied for Skip and for a Reused file the prior pack
// cannot give back. A ParsedEncoded product is applied (from the parts it
// was encoded from when the work kept them, else from its bytes read back)
// before its bytes go to the sink; the errors are the run's.
template <class TargetFn>
Result<Applied, IoError> apply_work(StreamWork& work, resolve::Interner& interner, const pack::PackReader* prior,
                                    const FreshProductSink* sink, TargetFn&& target) {
  switch (work.kind) {
    case StreamWork::Kind::Parsed:
    case StreamWork::Kind::Cached: {
      if (!work.product) return Err(IoError::other("stream work without its product: " + work.path));
      Target t = target(hints_for(work.path, work.product->items, work.product->refs.size()));
      product::FileProduct p = std::move(*work.product);
      work.product.reset();
      (void)apply_product_with_args(interner, work.path, std::move(p), t.writer, t.refs, &t.side);
      return work.kind == StreamWork::Kind::Parsed ? Applied::Fresh : Applied::Replayed;
    }
    case StreamWork::Kind::ParsedEncoded: {
      if (work.fresh) {
        const outline::ExtractedParts& parts = work.fresh->parts;
        Target t = target(hints_for(work.path, parts.items, parts.refs.size()));
        apply_parts_with_args(interner, work.path, parts, t.writer, t.refs, t.side);
        work.fresh.reset();
      } else {
        auto view = product::decode_product_view(work.bytes);
        if (!view) return Err(IoError::other(std::string(kFreshDecodePrefix) + view.error().message()));
        Target t = target(hints_for(work.path, view->items, view->refs.size()));
        apply_product_view_with_args(interner, work.path, *view, t.writer, t.refs, t.side);
      }
      if (!sink || !*sink) return Err(IoError::other(std::string(kEncodedNeedsSink)));
      PELNAR_TRY((*sink)(std::move(work.path), std::move(work.bytes)));
      return Applied::Fresh;
    }
    case StreamWork::Kind::Reused: {
      if (!prior) return Applied::Nothing;
      auto body = prior->get(work.path);
      if (!body) return Applied::Nothing;
      auto view = product::decode_product_view(*body);
      if (!view) return Applied::Nothing;
      Target t = target(hints_for(work.path, view->items, view->refs.size()));
      apply_product_view_with_args(interner, work.path, *view, t.writer, t.refs, t.side);
      return Applied::Replayed;
    }
    case StreamWork::Kind::Skip: return Applied::Nothing;
  }
  return Applied::Nothing;
}

Result<StreamOutput, IoError> run_sequential(resolve::Interner& interner, const std::vector<FileStat>& files,
                                             SpillSet& spills, const pack::PackReader* prior,
                                             const FreshProductSink* sink, const StreamProducer& producer) {
  kg::KgWriter writer = kg::KgWriter::new_in_memory();
  std::vector<resolve::Reference> refs;
  FlowSidecar side;
  StreamStats stats;
  std::vector<uint8_t> source, scratch;
  auto target = [&](const SizeHints&) { return Target{writer, refs, side}; };
  for (const FileStat& file : files) {
    core::TreeArenaScope tree_arena;
    PELNAR_TRY_ASSIGN(StreamWork work, producer(file, source, scratch));
    const size_t args_before = side.args.size();
    PELNAR_TRY_ASSIGN(Applied applied, apply_work(work, interner, prior, sink, target));
    // Each file's arguments in join order, as the threaded stream hands
    // them over.
    resolve::sort_for_join(std::span<resolve::ArgRec>(side.args).subspan(args_before));
    if (applied == Applied::Fresh) ++stats.files_parsed;
    if (applied == Applied::Replayed) ++stats.files_replayed;
  }
  PELNAR_TRY(spills.sink().consume(std::move(refs), std::move(side), 0));
  PELNAR_TRY_ASSIGN(FinishedSpills done, std::move(spills).finish());
  return StreamOutput{std::move(writer), std::move(done.refs), stats, std::move(done.flows)};
}

// ---- the threaded stream -------------------------------------------------------

// One file applied into a per-file writer, numbered from its own zero.
struct AppliedFile {
  kg::KgWriter writer;
  std::vector<resolve::Reference> refs;
  FlowSidecar flows;
  uint64_t bytes = 0;  // the file's size: releasing it returns its admission cost
  bool fresh = false;
};
// A file's outcome: empty when it adds nothing to the graph.
using Slot = std::unique_ptr<AppliedFile>;

// One file's references and side rows as its worker left them, numbered
// from the file's own zero; `base` is where its nodes start in the shard.
struct FileRows {
  std::vector<resolve::Reference> refs;
  FlowSidecar flows;
  uint64_t base = 0;
};

// A shard's files absorbed in file order. Their rows stay in per-file
// lists and are rebased only once, when the shard itself is absorbed.
struct ShardOut {
  kg::KgWriter writer = kg::KgWriter::new_in_memory();
  std::vector<FileRows> files;
};

using WorkItem = std::pair<uint64_t, const FileStat*>;
using SlotItem = std::pair<uint64_t, Slot>;
using Completion = std::pair<uint64_t, ShardOut>;

// The stop flag and the first error of a run. Whoever fails raises the
// flag, keeps its error when it is the first, and wakes the admission
// should it wait for budget that will not come back.
class Failures {
 public:
  explicit Failures(ByteBudget& budget) : budget_(budget) {}
  void record(IoError e) noexcept {
    stop_.store(true, std::memory_order_release);
    try {
      std::lock_guard lk(mu_);
      if (!first_) first_ = std::move(e);
    } catch (...) {
      // The flag is up; the run fails whether or not this text is kept.
    }
    halt();
  }
  // Raises the flag without an error of its own (a helper thread that
  // ended abnormally is reported when it is joined).
  void halt() noexcept {
    stop_.store(true, std::memory_order_release);
    try {
      budget_.wake_all();
    } catch (...) {
    }
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& flag() const { return stop_; }
  std::optional<IoError> take() {
    std::lock_guard lk(mu_);
    return std::move(first_);
  }

 private:
  ByteBudget& budget_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<IoError> first_;
};

// Appends a shard to the main writer and its files' rows, in file order,
// to the spills.
void absorb_shard(kg::KgWriter& main, RefSink& sink, ShardOut&& shard, std::optional<IoError>& first) {
  const uint64_t base = main.absorb(shard.writer);
  shard.writer = kg::KgWriter::new_in_memory();
  for (FileRows& f : shard.files) {
    auto r = sink.consume(std::move(f.refs), std::move(f.flows), base + f.base);
    if (!r) {
      if (!first) first = std::move(r.error());
      break;
    }
  }
  shard.files.clear();
}

// Where the threads of one run spent their time, gathered only while the
// phase trace is on: the CPU each role used, the time workers waited for a
// file, and the time admission waited for budget and for room in the work
// queue. Nanoseconds, summed over the threads of a role.
class ThreadTimes {
 public:
  using Clock = std::chrono::steady_clock;
  std::atomic<uint64_t> worker_cpu{0}, worker_wait{0}, committer_cpu{0}, absorber_cpu{0};
  uint64_t budget_wait = 0, queue_wait = 0;  // admission's own thread

  // Runs `f`, adding the wall time it took to `into`.
  template <class F>
  static auto timed(std::atomic<uint64_t>& into, F&& f) {
    const auto t0 = Clock::now();
    auto out = f();
    into.fetch_add(since(t0), std::memory_order_relaxed);
    return out;
  }
  template <class F>
  static auto timed(uint64_t& into, F&& f) {
    const auto t0 = Clock::now();
    auto out = f();
    into += since(t0);
    return out;
  }
  std::string line(uint64_t workers, uint64_t committers) const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "stream: threads: %llu workers %.2f s CPU, %.2f s waiting for files; %llu committers %.2f s CPU; "
                  "absorber %.2f s CPU; admission waited %.2f s for budget, %.2f s for queue room",
                  static_cast<unsigned long long>(workers), s(worker_cpu), s(worker_wait),
                  static_cast<unsigned long long>(committers), s(committer_cpu), s(absorber_cpu),
                  static_cast<double>(budget_wait) / 1e9, static_cast<double>(queue_wait) / 1e9);
    return buf;
  }

 private:
  static uint64_t since(Clock::time_point t0) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  static double s(const std::atomic<uint64_t>& v) { return static_cast<double>(v.load()) / 1e9; }
};

struct Shared {
  resolve::Interner& interner;
  const pack::PackReader* prior;
  const FreshProductSink* sink;
  const StreamProducer& producer;
  ByteBudget& budget;
  CompletionProbe& probe;
  Failures& failures;
  uint64_t shard_size;  // Z
  uint64_t committers;  // C
  uint64_t shards;      // S
  uint64_t files;       // N
  ThreadTimes* times;   // while the phase trace is on
};

void worker_body(const Shared& sh, util::Receiver<WorkItem> work, util::Receiver<kg::KgWriter> pool,
                 std::vector<util::Sender<SlotItem>> slots) {
  std::vector<uint8_t> source, scratch;
  uint64_t held = 0;
  bool holding = false;  // the bytes of `held` are charged and still ours
  auto release = [&] {
    holding = false;
    sh.budget.release(held);
    sh.probe.done(held);
  };
  const trace::CpuTally tally{sh.times ? &sh.times->worker_cpu : nullptr};
  auto next = [&] {
    return sh.times ? ThreadTimes::timed(sh.times->worker_wait, [&] { return work.recv(); }) : work.recv();
  };
  try {
    while (auto item = next()) {
      const uint64_t index = item->first;
      const FileStat& stat = *item->second;
      held = stat.size;
      holding = true;
      if (sh.failures.stopped()) {
        release();
        continue;
      }
      // Everything parsed for the file dies before its tree arena scope
      // closes: the work (and the document it keeps) is applied and dropped
      // within this iteration.
      core::TreeArenaScope tree_arena;
      auto produced = sh.producer(stat, source, scratch);
      if (!produced) {
        release();
        sh.failures.record(std::move(produced.error()));
        continue;
      }
      Slot applied;
      auto target = [&](const SizeHints& h) {
        kg::KgWriter w = [&] {
          if (auto reused = pool.try_recv()) return std::move(*reused);
          return kg::KgWriter::new_in_memory();
        }();
        w.reserve_for_file(h.nodes, h.heap_bytes);
        applied = std::make_unique<AppliedFile>(AppliedFile{std::move(w), {}, {}, stat.size, false});
        applied->refs.reserve(static_cast<size_t>(h.refs));
        return Target{applied->writer, applied->refs, applied->flows};
      };
      auto done = apply_work(produced.value(), sh.interner, sh.prior, sh.sink, target);
      if (!done) {
        applied.reset();
        release();
        sh.failures.record(std::move(done.error()));
        continue;
      }
      if (done.value() == Applied::Nothing) {
        applied.reset();
        release();
      } else {
        PELNAR_ASSERT(applied != nullptr, "an applied file has its writer");
        applied->fresh = done.value() == Applied::Fresh;
        // Sorted here, beside the other workers, the arguments reach the
        // join in order and it has nothing left to sort.
        resolve::sort_for_join(applied->flows.args);
        holding = false;  // the committer that absorbs the file releases it
      }
      const uint64_t to = (index / sh.shard_size) % sh.committers;
      PELNAR_ASSERT(to < slots.size(), "every committer has a slot channel");
      if (auto back = slots[to].send(SlotItem{index, std::move(applied)})) {
        // The committer is gone: give back what the slot held and stop.
        if (back->second) sh.budget.release(back->second->bytes);
        return;
      }
    }
  } catch (...) {
    try {
      if (holding) release();
    } catch (...) {
    }
    sh.failures.record(IoError::other(util::failure_text(kStreamPhase, kWorkerPanicked)));
  }
}

struct CommitterResult {
  std::map<uint64_t, ShardOut> held;  // owned shards that did not complete
  uint64_t files_parsed = 0;
  uint64_t files_replayed = 0;
  bool panicked = false;
  bool out_of_memory = false;  // what it panicked of
};

void committer_body(const Shared& sh, uint64_t first, util::Receiver<SlotItem> slots,
                    util::Sender<Completion> completions, util::Sender<kg::KgWriter> pool, CommitterResult& out) {
  struct Owned {
    std::optional<ShardOut> shard;
    std::map<uint64_t, Slot> pending;
    uint64_t next = 0;
    uint64_t end = 0;
  };
  const trace::CpuTally tally{sh.times ? &sh.times->committer_cpu : nullptr};
  try {
    const uint64_t z = sh.shard_size, step = sh.committers;
    std::vector<Owned> owned;
    for (uint64_t k = first; k < sh.shards; k += step) {
      Owned o;
      o.shard.emplace();
      o.next = k * z;
      o.end = std::min(sh.files, (k + 1) * z);
      owned.push_back(std::move(o));
    }
    while (auto item = slots.recv()) {
      const uint64_t i = item->first;
      const uint64_t k = i / z;
      PELNAR_ASSERT(k < sh.shards && k % step == first, "routed shard");
      Owned& o = owned[(k - first) / step];
      o.pending.insert_or_assign(i, std::move(item->second));
      for (auto it = o.pending.find(o.next); it != o.pending.end(); it = o.pending.find(o.next)) {
        Slot slot = std::move(it->second);
        o.pending.erase(it);
        ++o.next;
        if (!slot) continue;
        PELNAR_ASSERT(o.shard.has_value(), "owned shard");
        AppliedFile& a = *slot;
        const uint64_t base = o.shard->writer.absorb(a.writer);
        a.writer.reset_for_reuse();
        (void)pool.try_send(std::move(a.writer));
        if (!a.refs.empty() || !a.flows.empty()) {
          o.shard->files.push_back(FileRows{std::move(a.refs), std::move(a.flows), base});
        }
        sh.budget.release(a.bytes);
        sh.probe.done(a.bytes);
        if (a.fresh) ++out.files_parsed;
        else ++out.files_replayed;
      }
      if (o.next == o.end && o.shard) {
        ShardOut done = std::move(*o.shard);
        o.shard.reset();
        (void)completions.send(Completion{k, std::move(done)});
      }
    }
    for (uint64_t n = 0; n < owned.size(); ++n) {
      if (owned[n].shard) out.held.emplace(first + n * step, std::move(*owned[n].shard));
    }
  } catch (...) {
    out = CommitterResult{};
    out.panicked = true;
    out.out_of_memory = util::out_of_memory_in_flight();
    sh.failures.halt();
  }
}

struct AbsorberResult {
  std::map<uint64_t, ShardOut> pending;
  uint64_t next = 0;
  std::optional<IoError> first;
  bool panicked = false;
  bool out_of_memory = false;  // what it panicked of
};

void absorber_body(const Shared& sh, util::Receiver<Completion> completions, kg::KgWriter& main, RefSink sink,
                   AbsorberResult& out) {
  const trace::CpuTally tally{sh.times ? &sh.times->absorber_cpu : nullptr};
  try {
    while (auto item = completions.recv()) {
      out.pending.insert_or_assign(item->first, std::move(item->second));
      for (auto it = out.pending.find(out.next); it != out.pending.end(); it = out.pending.find(out.next)) {
        ShardOut shard = std::move(it->second);
        out.pending.erase(it);
        absorb_shard(main, sink, std::move(shard), out.first);
        ++out.next;
      }
    }
  } catch (...) {
    out = AbsorberResult{};
    out.panicked = true;
    out.out_of_memory = util::out_of_memory_in_flight();
    sh.failures.halt();
  }
}

// The threads of one run. Whatever way the scope is left, every thread
// has been told to end and has been joined before it returns.
class Crew {
 public:
  explicit Crew(Failures& failures) : failures_(failures) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    // Only reached with threads still running when the scope is left by
    // an exception: tell them to end, then wait for them.
    if (running()) {
      failures_.halt();
      close();
      join_all();
    }
  }
  template <class F>
  void start(std::vector<std::thread>& group, F&& body) {
    group.emplace_back(std::forward<F>(body));
  }
  // Lets the pipeline drain: no more work, no scope-held completion end.
  void close() {
    work_tx.reset();
    completion_tx.reset();
  }
  void join(std::vector<std::thread>& group) {
    for (auto& t : group) {
      if (t.joinable()) t.join();
    }
  }
  bool running() const {
    for (const auto* g : {&workers, &committers, &absorber}) {
      for (const auto& t : *g) {
        if (t.joinable()) return true;
      }
    }
    return false;
  }
  void join_all() {
    join(workers);
    join(committers);
    join(absorber);
  }

  util::Sender<WorkItem> work_tx;
  util::Sender<Completion> completion_tx;
  std::vector<std::thread> workers, committers, absorber;

 private:
  Failures& failures_;
};

Result<StreamOutput, IoError> run_threaded(resolve::Interner& interner, const std::vector<FileStat>& files,
                                           uint64_t budget_bytes, const StreamSizes& sizes, SpillSet& spills,
                                           const std::string& heap_path, const pack::PackReader* prior,
                                           const FreshProductSink* sink, const StreamProducer& producer) {
  const uint64_t t = sizes.threads, c = sizes.committers, s = sizes.shards;
  PELNAR_ASSERT(sizes.shard_size > 0 && c > 0 && t > 0, "a threaded stream has shards, committers and workers");
  ByteBudget budget(budget_bytes);
  Failures failures(budget);
  // 2T emptied writers wait for reuse; admission runs min(64T, 4096) ahead,
  // and once the work channel is full it is woken to refill it when half
  // of it has been taken, not for every file a worker takes.
  const size_t pool_cap = static_cast<size_t>(t > (uint64_t{1} << 32) ? uint64_t{1} << 33 : 2 * t);
  const size_t work_cap = static_cast<size_t>(t >= 64 ? 4096 : 64 * t);
  auto [pool_tx, pool_rx] = util::channel<kg::KgWriter>(pool_cap);
  PELNAR_TRY_ASSIGN(kg::KgWriter main, kg::KgWriter::new_streamed(heap_path));
  // The scaling probe of the phase: its clock starts before the threads.
  CompletionProbe probe;
  std::optional<ThreadTimes> times;
  if (trace::phase_trace_on()) times.emplace();
  ThreadTimes* tt = times ? &*times : nullptr;
  const Shared sh{interner, prior, sink, producer, budget, probe, failures, sizes.shard_size, c, s, sizes.files, tt};

  std::vector<CommitterResult> committed(static_cast<size_t>(c));
  AbsorberResult absorbed;
  std::optional<IoError> start_error;
  {
    Crew crew(failures);
    auto [work_tx, work_rx] = util::channel<WorkItem>(work_cap, util::Wakes{.sender_at = work_cap / 2});
    std::vector<util::Sender<SlotItem>> slot_txs;
    std::vector<util::Receiver<SlotItem>> slot_rxs;
    // A worker never waits for a committer: every file in a slot channel
    // is still charged to the budget, which bounds them all.
    for (uint64_t j = 0; j < c; ++j) {
      auto [tx, rx] = util::channel<SlotItem>(util::kUnbounded);
      slot_txs.push_back(std::move(tx));
      slot_rxs.push_back(std::move(rx));
    }
    auto [completion_tx, completion_rx] = util::channel<Completion>(util::kUnbounded);
    crew.work_tx = std::move(work_tx);
    crew.completion_tx = completion_tx;
    try {
      for (uint64_t j = 0; j < c; ++j) {
        crew.start(crew.committers, [&sh, j, rx = std::move(slot_rxs[j]), tx = completion_tx, pool = pool_tx,
                                     &out = committed[j]]() mutable {
          committer_body(sh, j, std::move(rx), std::move(tx), std::move(pool), out);
        });
      }
      completion_tx.reset();
      RefSink ref_sink = spills.sink();
      crew.start(crew.absorber, [&sh, rx = std::move(completion_rx), &main, ref_sink, &absorbed]() mutable {
        absorber_body(sh, std::move(rx), main, ref_sink, absorbed);
      });
      // Every committer and the absorber are needed; of the workers, one
      // is enough: when the system refuses a thread (no address space left
      // for its stack), the files go to the workers there are.
      for (uint64_t w = 0; w < t; ++w) {
        try {
          crew.start(crew.workers, [&sh, rx = work_rx, pool = pool_rx, txs = slot_txs]() mutable {
            worker_body(sh, std::move(rx), std::move(pool), std::move(txs));
          });
        } catch (...) {
          if (crew.workers.empty() || !util::out_of_memory_in_flight()) throw;
          trace::phase_stamp("stream: runs on " + std::to_string(crew.workers.size()) + " of " + std::to_string(t) +
                             " workers: no memory for another thread");
          break;
        }
      }
      work_rx.reset();
      slot_txs.clear();

      // Committers put files back in list order, so the order they are
      // parsed in changes nothing but when each is done.
      for (const uint64_t i : admission_order(files, budget.capacity(), work_cap, 4 * t)) {
        if (failures.stopped()) break;
        auto acquire = [&] { return budget.acquire(files[i].size, &failures.flag()); };
        if (!(tt ? ThreadTimes::timed(tt->budget_wait, acquire) : acquire())) break;
        auto send = [&] { return crew.work_tx.send(WorkItem{i, &files[i]}); };
        if (tt ? ThreadTimes::timed(tt->queue_wait, send) : send()) break;  // every worker has gone
      }
    } catch (const std::exception& e) {
      // A thread that cannot start, or an admission that cannot send.
      start_error = IoError::other(util::failure_text(kStreamPhase, std::string("stream failed: ") + e.what()));
      failures.halt();
    } catch (...) {
      start_error = IoError::other("stream failed");
      failures.halt();
    }
    // The threads hold their own ends now; dropping ours lets them finish.
    work_rx.reset();
    slot_txs.clear();
    completion_tx.reset();
    crew.close();
    trace::phase_stamp("stream: admission done, draining completions");
    crew.join(crew.workers);
    trace::phase_stamp("stream: workers done");
    crew.join(crew.committers);
    // Every file is done now: the probe fits work completed against time.
    // A failed run ends early and reports nothing.
    if (!start_error && !failures.stopped()) probe.finish();
    crew.join(crew.absorber);
  }
  if (tt) trace::phase_stamp(tt->line(t, c));
  if (start_error) return Err(std::move(*start_error));
  for (const auto& r : committed) {
    if (r.panicked) {
      return Err(IoError::other(r.out_of_memory ? util::out_of_memory_text(kStreamPhase, kCommitterPanicked)
                                                : std::string(kCommitterPanicked)));
    }
  }
  if (absorbed.panicked) {
    return Err(IoError::other(absorbed.out_of_memory ? util::out_of_memory_text(kStreamPhase, kAbsorberPanicked)
                                                     : std::string(kAbsorberPanicked)));
  }
  if (auto e = failures.take()) return Err(std::move(*e));

  StreamStats stats;
  for (auto& r : committed) {
    stats.files_parsed += r.files_parsed;
    stats.files_replayed += r.files_replayed;
    for (auto& [k, shard] : r.held) absorbed.pending.insert_or_assign(k, std::move(shard));
  }
  trace::phase_stamp("stream: absorb tail");
  RefSink ref_sink = spills.sink();
  for (auto it = absorbed.pending.find(absorbed.next); it != absorbed.pending.end();
       it = absorbed.pending.find(absorbed.next)) {
    ShardOut shard = std::move(it->second);
    absorbed.pending.erase(it);
    absorb_shard(main, ref_sink, std::move(shard), absorbed.first);
    ++absorbed.next;
  }
  if (absorbed.first) return Err(std::move(*absorbed.first));
  if (absorbed.next != s) {
    return Err(IoError::other("stream absorbed " + std::to_string(absorbed.next) + " of " + std::to_string(s) +
                              " shards"));
  }
  main.shrink_to_fit();
  PELNAR_TRY(main.finalize_streamed_heap());
  stats.peak_bytes = budget.peak();
  PELNAR_TRY_ASSIGN(FinishedSpills done, std::move(spills).finish());
  return StreamOutput{std::move(main), std::move(done.refs), stats, std::move(done.flows)};
}

}  // namespace

Result<StreamOutput, IoError> stream_apply_sized(const StreamSizes& sizes, resolve::Interner& interner,
                                                 const std::vector<FileStat>& files, uint64_t budget,
                                                 const std::string& spill_dir, const std::string& heap_path,
                                                 std::shared_ptr<const pack::PackReader> prior,
                                                 std::shared_ptr<const FreshProductSink> sink,
                                                 const StreamProducer& producer) {
  PELNAR_TRY_ASSIGN(SpillSet spills, SpillSet::create(spill_dir));
  // The shard count and committer count follow from N and Z whatever the
  // caller passed, so every file has a shard and every shard a committer.
  StreamSizes z = sizes;
  z.files = files.size();
  z.threads = std::max<uint64_t>(z.threads, 1);
  z.shard_size = std::max<uint64_t>(z.shard_size, 1);
  z.shards = z.files == 0 ? 0 : (z.files - 1) / z.shard_size + 1;
  z.committers = std::clamp<uint64_t>(z.committers, 1, std::max<uint64_t>(z.shards, 1));
  if (z.sequential || z.shard_size >= z.files) {
    return run_sequential(interner, files, spills, prior.get(), sink.get(), producer);
  }
  auto out = run_threaded(interner, files, budget, z, spills, heap_path, prior.get(), sink.get(), producer);
  // The workers' trees, buffers and per-file writers are freed now, but the
  // allocator keeps them in one arena per thread that ran them: give the
  // free pages back (beside the next steps while the caller holds a
  // util::TrimBeside), so the process does not carry a thread-count
  // multiple of the stream's working set into the build's next phases.
  util::return_free_memory();
  return out;
}

Result<StreamOutput, IoError> stream_apply_spilled(resolve::Interner& interner, const std::vector<FileStat>& files,
                                                   uint64_t budget, const std::string& spill_dir,
                                                   const std::string& heap_path,
                                                   std::shared_ptr<const pack::PackReader> prior,
                                                   std::shared_ptr<const FreshProductSink> sink,
                                                   const StreamProducer& producer) {
  return stream_apply_sized(stream_sizes(files.size()), interner, files, budget, spill_dir, heap_path,
                            std::move(prior), std::move(sink), producer);
}

}  // namespace pelnar::ingest
