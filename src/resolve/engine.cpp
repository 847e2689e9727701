#include "resolve/engine.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "kg/writer.h"
#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/out_of_memory.h"

namespace pelnar::resolve {

using families::dataflow::DataflowRow;
using families::evidence::EvidenceRow;

size_t online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

Result<RefSpillRawChunks, IoError> RefSpillRawChunks::open(const std::string& path, uint64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  return RefSpillRawChunks(fd, count);
}

RefSpillRawChunks::RefSpillRawChunks(RefSpillRawChunks&& o) noexcept : fd_(o.fd_), count_(o.count_) { o.fd_ = -1; }

RefSpillRawChunks::~RefSpillRawChunks() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Unit, IoError> RefSpillRawChunks::read_chunk(uint64_t index, std::vector<uint8_t>& out) const {
  const uint64_t first = index * kChunkRecords;
  PELNAR_ASSERT(first < count_, "a chunk of the spill");
  out.resize(std::min(count_ - first, kChunkRecords) * kRefRecordBytes);
  const off_t at = static_cast<off_t>(first * kRefRecordBytes);
  for (size_t done = 0; done < out.size();) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(IoError::last_os_error());
    if (got == 0) return Err(IoError{IoKind::Other, 0, "failed to fill whole buffer"});
    done += static_cast<size_t>(got);
  }
  return Unit{};
}

LinkedChunk make_linked_chunk(const LinkContext& cx, ChunkResolution&& res) {
  LinkedChunk out;
  out.edges.reserve(res.edges.size());
  const size_t evidence_rows = res.edges.size() + res.unresolved.size();
  if (cx.pack) out.packed_evidence.rows.reserve(evidence_rows);
  else out.evidence.reserve(evidence_rows);
  auto emit = [&](const EvidenceRow& row) {
    if (!cx.pack) out.evidence.push_back(row);
    else if (!out.packed_evidence.push(row)) out.unpacked = true;
  };
  // The chunk's calls come in about the order of the argument join.
  size_t near_site = 0;
  for (const ResolvedEdge& e : res.edges) {
    const uint8_t type = static_cast<uint8_t>(e.edge & 0xFF);
    out.edges.push_back({static_cast<uint32_t>(e.source), static_cast<uint32_t>(e.target),
                         static_cast<uint16_t>((uint16_t{e.confidence} << 8) | type)});
    if (type == 1) {
      if (cx.pack) {
        // Packed, the rows go to the chunk's packed flows as they are made.
        if (call_arg_rows_packed(e.source, e.target, e.span_start, e.span_end, cx.args, cx.params, near_site,
                                 out.packed_flows) != 0)
          out.flows.push_back({out.edges.size() - 1, e.source, e.target, e.confidence, {}});
      } else {
        auto rows = call_arg_rows(e.source, e.target, e.span_start, e.span_end, cx.args, cx.params, &near_site);
        if (!rows.empty())
          out.flows.push_back({out.edges.size() - 1, e.source, e.target, e.confidence, std::move(rows)});
      }
    }
    EvidenceRow row;
    row.source = static_cast<uint32_t>(e.source);
    row.target = static_cast<uint32_t>(e.target);
    row.name_hash = e.name_hash;
    row.candidates = e.candidate_count;
    row.span = {e.span_start, e.span_end};
    row.members = e.members;
    row.member_count = static_cast<uint8_t>(std::min<size_t>(e.member_count, kMaxMembers));
    row.edge_type = type;
    row.via = e.via;
    row.confidence = e.confidence;
    row.target_kind = families::evidence::kTargetEdge;
    emit(row);
  }
  for (const UnresolvedEvidence& u : res.unresolved) {
    EvidenceRow row;
    row.source = static_cast<uint32_t>(u.source);
    row.target = 0xFFFFFFFF;
    row.name_hash = u.name_hash;
    row.candidates = u.candidate_count;
    row.span = {u.span_start, u.span_end};
    row.edge_type = static_cast<uint8_t>(u.edge & 0xFF);
    // An unresolved row keeps why in its method byte.
    row.via = static_cast<uint8_t>(ruled_out_or_default(u.ruled_out, u.candidate_count));
    row.target_kind = u.no_candidate ? families::evidence::kTargetExternal : families::evidence::kTargetMasked;
    emit(row);
  }
  return out;
}

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable chunk_cv;   // a chunk was taken or applied
  std::condition_variable result_cv;  // result queue changed
  uint64_t chunk_count = 0;
  uint64_t next_chunk = 0;  // the next chunk to take
  // Chunks taken and not yet applied: the workers wait while `in_flight`
  // reaches `flight_capacity`, so the results waiting for the applier stay
  // bounded however far the workers run ahead of it.
  size_t in_flight = 0;
  size_t flight_capacity = 4;
  size_t workers_alive = 0;
  bool applier_gone = false;
  std::deque<std::tuple<uint64_t, LinkedChunk, ResolveStats>> results;
  bool panicked = false;
  bool panic_out_of_memory = false;  // the first panic was memory running out
  std::string panic_text;
  // The first chunk that could not be read, and why: no chunk is taken
  // after it.
  std::optional<IoError> error;
  uint64_t error_chunk = UINT64_MAX;
  // CPU nanoseconds the workers used, summed while tracing.
  std::atomic<uint64_t> worker_cpu_ns{0};
  bool tracing = false;

  // No chunk is left to take (under `mu`).
  bool taking_ended() const { return next_chunk >= chunk_count || applier_gone || panicked || error; }

  // Inside the catch block of what a thread threw.
  void note_panic(std::string text) {
    const bool out_of_memory = util::out_of_memory_in_flight();
    std::lock_guard lock(mu);
    if (!panicked) {
      panic_text = std::move(text);
      panic_out_of_memory = out_of_memory;
    }
    panicked = true;
    chunk_cv.notify_all();
  }
};

// What a worker keeps across its chunks.
struct WorkerScratch {
  std::optional<bool> side_ready;  // asked once, before the first chunk is linked
  std::vector<uint8_t> bytes;
  std::vector<Reference> refs;
};

// Takes the next chunk, resolves it and hands the result to the applier;
// false when no chunk was left to take or the applier is gone.
bool resolve_next_chunk(Shared& sh, const RefSpillRawChunks& spill, const LinkContext& cx, const EngineOptions& opt,
                        WorkerScratch& s) {
  uint64_t index = 0;
  {
    std::unique_lock lock(sh.mu);
    sh.chunk_cv.wait(lock, [&] { return sh.taking_ended() || sh.in_flight < sh.flight_capacity; });
    if (sh.taking_ended()) return false;
    index = sh.next_chunk++;
    ++sh.in_flight;
  }
  if (auto read = spill.read_chunk(index, s.bytes); !read) {
    std::lock_guard lock(sh.mu);
    if (index < sh.error_chunk) {
      sh.error = std::move(read).error();
      sh.error_chunk = index;
    }
    sh.chunk_cv.notify_all();
    return false;
  }
  const size_t n = s.bytes.size() / kRefRecordBytes;
  s.refs.clear();
  s.refs.reserve(n);
  for (size_t i = 0; i < n; ++i) s.refs.push_back(decode_reference(s.bytes.data() + i * kRefRecordBytes));
  ChunkResolution res = resolve_chunk(cx.interner, cx.table, s.refs, cx.chain, cx.reach, cx.index);
  const ResolveStats stats = res.stats;
  if (!s.side_ready) s.side_ready = !cx.await_side || cx.await_side();
  LinkedChunk linked = *s.side_ready ? make_linked_chunk(cx, std::move(res)) : LinkedChunk{};
  if (opt.before_send) opt.before_send(index);
  {
    std::lock_guard lock(sh.mu);
    if (sh.applier_gone) return false;
    sh.results.emplace_back(index, std::move(linked), stats);
  }
  sh.result_cv.notify_one();  // only the applier waits for results
  if (opt.after_send) opt.after_send(index);
  return true;
}

void worker_body(Shared& sh, const RefSpillRawChunks& spill, const LinkContext& cx, const EngineOptions& opt) {
  const trace::CpuTally tally{sh.tracing ? &sh.worker_cpu_ns : nullptr};
  WorkerScratch scratch;
  while (resolve_next_chunk(sh, spill, cx, opt, scratch)) {
  }
}

std::string what_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return util::failure_text("link", e.what());
  } catch (...) {
    return util::failure_text("link", "unknown failure");
  }
}

// Joins every started thread on every way out.
struct ThreadSet {
  Shared& sh;
  std::vector<std::thread> threads;
  ~ThreadSet() { stop_and_join(); }
  void stop_and_join() {
    {
      std::lock_guard lock(sh.mu);
      sh.applier_gone = true;
      sh.chunk_cv.notify_all();
      sh.result_cv.notify_all();
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

}  // namespace

Result<Unit, IoError> resolve_chunks_into(RefSpillRawChunks& chunks, const LinkContext& cx,
                                          const std::function<void(LinkedChunk&&)>& apply, ResolveStats& total,
                                          const EngineOptions& options) {
  const size_t w = options.workers != 0 ? options.workers : online_processors();
  Shared sh;
  sh.tracing = trace::phase_trace_on();
  const double applier_cpu_start = sh.tracing ? trace::thread_cpu_seconds() : 0;
  std::chrono::steady_clock::duration applier_waited{};
  sh.chunk_count = chunks.chunk_count();
  sh.flight_capacity = 3 * w;
  ThreadSet set{sh, {}};
  try {
    for (size_t i = 0; i < w; ++i) {
      {
        std::lock_guard lock(sh.mu);
        ++sh.workers_alive;
      }
      try {
        set.threads.emplace_back([&sh, &chunks, &cx, &options] {
          try {
            worker_body(sh, chunks, cx, options);
          } catch (...) {
            sh.note_panic(what_of(std::current_exception()));
          }
          std::lock_guard lock(sh.mu);
          --sh.workers_alive;
          sh.chunk_cv.notify_all();
          sh.result_cv.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(sh.mu);
        --sh.workers_alive;
        throw;
      }
    }
  } catch (const std::system_error&) {
    // Short of memory for another thread's stack the link goes on with the
    // workers it has (the results are applied in chunk order whatever their
    // number), and without any the applier resolves each chunk itself.
  }
  const bool resolves_itself = set.threads.empty();
  WorkerScratch own;

  trace::ScalingProbe probe("link");
  std::map<uint64_t, std::pair<LinkedChunk, ResolveStats>> waiting;
  uint64_t next = 0;
  uint64_t items = 0;
  while (true) {
    if (resolves_itself) {
      try {
        (void)resolve_next_chunk(sh, chunks, cx, options, own);
      } catch (...) {
        sh.note_panic(what_of(std::current_exception()));
      }
    }
    std::tuple<uint64_t, LinkedChunk, ResolveStats> msg;
    {
      std::unique_lock lock(sh.mu);
      if (sh.tracing && sh.results.empty() && sh.workers_alive != 0) {
        const auto from = std::chrono::steady_clock::now();
        sh.result_cv.wait(lock, [&] { return !sh.results.empty() || sh.workers_alive == 0; });
        applier_waited += std::chrono::steady_clock::now() - from;
      }
      sh.result_cv.wait(lock, [&] { return !sh.results.empty() || sh.workers_alive == 0; });
      if (sh.results.empty()) break;
      msg = std::move(sh.results.front());
      sh.results.pop_front();
    }
    waiting.emplace(std::get<0>(msg), std::make_pair(std::move(std::get<1>(msg)), std::get<2>(msg)));
    for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
      auto entry = std::move(it->second);
      waiting.erase(it);
      apply(std::move(entry.first));
      {
        std::lock_guard lock(sh.mu);
        --sh.in_flight;
      }
      // One slot came free, for one waiting worker, woken once the lock is
      // let go. (Every worker is woken when one ends, when taking ends
      // through a failure, and when the applier leaves.)
      sh.chunk_cv.notify_one();
      items += entry.second.total();
      total.add(entry.second);
      probe.record(items);
      ++next;
    }
  }
  std::move(probe).finish(items);
  waiting.clear();
  set.stop_and_join();
  if (sh.tracing) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "resolve: threads: %zu workers %.2f s CPU; applier %.2f s CPU, waited %.2f s for results", w,
                  static_cast<double>(sh.worker_cpu_ns.load()) / 1e9,
                  trace::thread_cpu_seconds() - applier_cpu_start,
                  std::chrono::duration<double>(applier_waited).count());
    trace::phase_stamp(line);
  }
  if (sh.panicked) {
    trace::phase_stamp("link: resolve thread ended abnormally: " + sh.panic_text);
    if (sh.panic_out_of_memory) return Err(IoError::other(sh.panic_text));
    return Err(IoError::other("a scoped thread panicked"));
  }
  if (sh.error) return Err(std::move(*sh.error));
  return Unit{};
}

Result<Unit, IoError> link_resolve(const RefSpill& spill, const LinkContext& cx, kg::KgWriter& writer,
                                   std::vector<EvidenceRow>& evidence, std::vector<DataflowRow>& flows,
                                   ResolveStats& total, const EngineOptions& options) {
  PELNAR_TRY_ASSIGN(RefSpillRawChunks chunks, RefSpillRawChunks::open(spill.path, spill.count));
  FlowPairs pairs;
  auto add_edge = [&](uint32_t s, uint32_t t, uint16_t w) { writer.add_edge(s, t, w); };
  auto apply = [&](LinkedChunk&& chunk) { apply_linked_chunk(std::move(chunk), pairs, add_edge, flows, evidence); };
  return resolve_chunks_into(chunks, cx, apply, total, options);
}

}  // namespace pelnar::resolve
