#include "resolve/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "kg/writer.h"
#include "references/requests.h"
#include "similar/similar_pairs.h"
#include "trace/phase_trace.h"
#include "util/assert.h"
#include "util/channel.h"
#include "util/memory.h"
#include "util/out_of_memory.h"

namespace pelnar::resolve {

void return_free_memory() { util::return_free_memory(); }

namespace {

using trace::phase_stamp;
using families::evidence::EvidenceRow;

using families::evidence::PackedEvidence;
using families::evidence::PackedEvidenceRow;

static_assert(std::is_trivially_copyable_v<PackedEvidenceRow>, "packed evidence rows are parked as their bytes");

// Bytes appended to a scratch file through a 4 MiB buffer and read back
// whole. A failed write is kept and answered by `read_back`; the file goes
// on every way out.
class ScratchFile {
 public:
  static Result<ScratchFile, IoError> create(std::string path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Err(IoError::last_os_error_at(path));
    return ScratchFile(fd, std::move(path));
  }
  ScratchFile(ScratchFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), buffer_(std::move(o.buffer_)),
        bytes_(o.bytes_), error_(std::move(o.error_)) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() { drop(); }

  void append(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    bytes_ += n;
    if (buffer_.size() >= kFlushBytes) flush();
  }

  // Every element appended, in order, after those `out` holds; the file is
  // gone afterwards.
  template <class T>
  Result<Unit, IoError> read_back_after(std::vector<T>& out) {
    flush();
    std::vector<uint8_t>().swap(buffer_);
    if (error_) return Err(std::move(*error_));
    if (bytes_ % sizeof(T) != 0) return Err(IoError::other("scratch file holds a partial row"));
    if (bytes_ == 0) {
      drop();
      return Unit{};
    }
    const size_t held = out.size();
    out.resize(held + bytes_ / sizeof(T));
    auto* to = reinterpret_cast<uint8_t*>(out.data() + held);
    for (uint64_t at = 0; at < bytes_;) {
      const ssize_t n = ::pread(fd_, to + at, bytes_ - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(IoError::last_os_error_at(path_));
      if (n == 0) return Err(IoError::other("scratch file ended early"));
      at += static_cast<uint64_t>(n);
    }
    drop();
    return Unit{};
  }

 private:
  static constexpr size_t kFlushBytes = size_t{4} << 20;
  ScratchFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void flush() {
    size_t at = 0;
    while (!error_ && at < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = IoError::last_os_error();
      else at += static_cast<size_t>(n);
    }
    buffer_.clear();
  }
  void drop() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buffer_;
  uint64_t bytes_ = 0;
  std::optional<IoError> error_;
};

// The resolution's evidence rows, packed (32 bytes a row, the members in a
// pool). The first `held_bytes` of them are kept in memory, as long as the
// process's resident set stays below a ceiling; the rest are parked in two
// scratch files beside the reference spill while the rest of the link phase
// runs (they are its largest list and nothing reads them before the
// savers), then read back after the held ones. The rows of a tree within
// the budget thus never touch a file: writing fresh file pages and reading
// them back costs more than the rows are worth. A thread of its own takes
// them, so the applier, which runs alone, only hands each chunk's rows over
// (at most kQueued chunks wait) and the copying, writing and freeing happen
// beside it. Held by a shared pointer: the thread refers to the spill,
// which therefore never moves.
class EvidenceSpill {
 public:
  // `expected_rows` (the references to resolve, one row each) sizes the
  // held rows up front. Rows are held up to `held_bytes`, and only while
  // the resident set is below `resident_ceiling` (0: no ceiling).
  static Result<std::shared_ptr<EvidenceSpill>, IoError> create(const std::string& path, uint64_t held_bytes,
                                                                uint64_t resident_ceiling, uint64_t expected_rows) {
    PELNAR_TRY_ASSIGN(ScratchFile rows, ScratchFile::create(path));
    PELNAR_TRY_ASSIGN(ScratchFile members, ScratchFile::create(path + ".members"));
    std::shared_ptr<EvidenceSpill> spill(
        new EvidenceSpill(std::move(rows), std::move(members), held_bytes, resident_ceiling));
    spill->held_.rows.reserve(
        static_cast<size_t>(std::min<uint64_t>(expected_rows, held_bytes / sizeof(PackedEvidenceRow))));
    spill->start();
    return spill;
  }
  EvidenceSpill(const EvidenceSpill&) = delete;
  EvidenceSpill& operator=(const EvidenceSpill&) = delete;
  ~EvidenceSpill() { finish(); }

  // Appends rows; a row that does not pack is kept as the error
  // `read_back` answers.
  void append(std::span<const EvidenceRow> rows) {
    if (rows.empty()) return;
    PackedEvidence packed;
    bool unpacked = false;
    for (const EvidenceRow& r : rows) unpacked = !packed.push(r) || unpacked;
    append(std::move(packed), unpacked);
  }

  // Appends rows packed against a pool of their own (whose members follow
  // this spill's); `unpacked` tells that a row of theirs did not pack.
  // `husk`, if any, is freed once they are written.
  void append(PackedEvidence&& more, bool unpacked, std::shared_ptr<void> husk = {}) {
    Batch batch{std::move(more), unpacked, std::move(husk)};
    if (tx_.valid()) {
      auto refused = tx_.send(std::move(batch));
      if (!refused) return;
      batch = std::move(*refused);
    }
    write(std::move(batch));  // no writer thread: written here
  }

  // Every row appended, in order; the files are gone afterwards. Reads on
  // the calling thread alone.
  Result<PackedEvidence, IoError> read_back() {
    finish();
    phase_stamp("evidence: spill written (" + std::to_string(held_bytes_) + " bytes held, " +
                std::to_string(parked_bytes_) + " parked)");
    if (error_) return Err(std::move(*error_));
    PackedEvidence out = std::move(held_);
    PELNAR_TRY(rows_.read_back_after(out.rows));
    PELNAR_TRY(members_file_.read_back_after(out.members));
    return out;
  }

 private:
  static constexpr size_t kQueued = 8;
  struct Batch {
    PackedEvidence rows;
    bool unpacked = false;
    std::shared_ptr<void> husk;
  };

  EvidenceSpill(ScratchFile rows, ScratchFile members, uint64_t held_bytes, uint64_t resident_ceiling)
      : rows_(std::move(rows)), members_file_(std::move(members)), held_limit_(held_bytes),
        resident_ceiling_(resident_ceiling) {}

  // Whether `bytes` more may be held.
  bool may_hold(uint64_t bytes) const {
    if (parking_ || held_bytes_ + bytes > held_limit_) return false;
    if (resident_ceiling_ == 0) return true;
    const std::optional<uint64_t> resident = util::resident_bytes();
    return !resident || *resident + bytes <= resident_ceiling_;
  }

  void start() {
    auto [tx, rx] = util::channel<Batch>(kQueued);
    try {
      writer_ = std::thread([this, rx = std::move(rx)]() mutable {
        while (auto batch = rx.recv()) write(std::move(*batch));
      });
      tx_ = std::move(tx);
    } catch (const std::system_error&) {
      // No thread: the caller writes each batch itself.
    }
  }

  // Waits for the writer to write every batch handed over.
  void finish() {
    tx_.reset();
    if (writer_.joinable()) writer_.join();
  }

  // Runs on the writer thread (or the caller's when there is none); a
  // failure is kept for `read_back`.
  void write(Batch&& batch) noexcept {
    try {
      PackedEvidence& more = batch.rows;
      if (batch.unpacked && !error_) error_ = IoError::other("evidence row does not fit its packed form");
      if (members_ + more.members.size() > 0xFFFFFFFFu) {
        if (!error_) error_ = IoError::other("evidence row does not fit its packed form");
        return;
      }
      const auto base = static_cast<uint32_t>(members_);
      for (PackedEvidenceRow& r : more.rows) r.first_member += base;
      const uint64_t bytes = more.rows.size() * sizeof(PackedEvidenceRow) + more.members.size() * sizeof(uint32_t);
      // Once a batch has gone to the files, every later one follows it.
      if (may_hold(bytes)) {
        held_.rows.insert(held_.rows.end(), more.rows.begin(), more.rows.end());
        held_.members.insert(held_.members.end(), more.members.begin(), more.members.end());
        held_bytes_ += bytes;
      } else {
        parking_ = true;
        parked_bytes_ += bytes;
        if (!more.rows.empty()) rows_.append(more.rows.data(), more.rows.size() * sizeof(PackedEvidenceRow));
        if (!more.members.empty())
          members_file_.append(more.members.data(), more.members.size() * sizeof(uint32_t));
      }
      members_ += more.members.size();
    } catch (const std::exception& e) {
      if (!error_) error_ = IoError::other(util::failure_text("link", std::string("evidence spill failed: ") + e.what()));
    } catch (...) {
      if (!error_) error_ = IoError::other(util::failure_text("link", "evidence spill failed"));
    }
  }

  ScratchFile rows_;
  ScratchFile members_file_;
  PackedEvidence held_;
  uint64_t held_limit_ = 0;
  uint64_t resident_ceiling_ = 0;
  uint64_t held_bytes_ = 0;
  uint64_t parked_bytes_ = 0;
  bool parking_ = false;
  uint64_t members_ = 0;
  std::optional<IoError> error_;
  util::Sender<Batch> tx_;
  std::thread writer_;
};

// A file removed when this goes: handed to a FreeBeside, a large scratch
// file's pages are dropped beside the caller's next steps.
class RemovedOnDrop {
 public:
  explicit RemovedOnDrop(std::string path) : path_(std::move(path)) {}
  RemovedOnDrop(RemovedOnDrop&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  RemovedOnDrop& operator=(RemovedOnDrop&&) = delete;
  ~RemovedOnDrop() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// The request, argument and parameter spills, each loaded on a thread of
// its own (the argument and parameter spills are mostly read already, as
// the stream wrote them: their threads then wait for the readers' ends).
// The threads are joined by `join` or, on every other way out, by the
// destructor; a thread that cannot be started loads on the caller's.
// `await_loaded` lets other threads wait for the loads without joining.
class SideLoads {
 public:
  SideLoads() = default;
  SideLoads(const SideLoads&) = delete;
  SideLoads& operator=(const SideLoads&) = delete;
  ~SideLoads() { wait(); }

  void start(const FlowSpill& flows) {
    spawn([this, slot = flows.reqs] {
      auto r = load_request_spill(slot);
      if (r) requests = std::move(r).value();
      else req_error_ = std::move(r).error();
    }, req_error_);
    spawn([this, slot = flows.args, read = flows.args_read] {
      auto r = read ? read->take() : load_arg_spill(slot);
      if (r) args = std::move(r).value();
      else arg_error_ = std::move(r).error();
    }, arg_error_);
    spawn([this, slot = flows.params, read = flows.params_read] {
      auto r = read ? read->take() : load_param_spill(slot);
      if (r) params = std::move(r).value();
      else param_error_ = std::move(r).error();
    }, param_error_);
  }

  // Waits until every load has ended, from any thread; whether they all
  // succeeded.
  bool await_loaded() {
    std::unique_lock lock(mu_);
    loaded_cv_.wait(lock, [&] { return running_ == 0; });
    return !req_error_ && !arg_error_ && !param_error_;
  }

  // Waits for the loads; the first failure in the order request, argument,
  // parameter, or none.
  std::optional<IoError> join() {
    wait();
    for (auto* e : {&req_error_, &arg_error_, &param_error_})
      if (*e) return std::exchange(*e, std::nullopt);
    return std::nullopt;
  }

  std::vector<references::requests::ReqRow> requests;
  ArgJoin args;
  ParamTable params;

 private:
  template <class Body>
  void spawn(Body body, std::optional<IoError>& error) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto guarded = [this, body = std::move(body), &error]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        error = IoError::other(util::failure_text("link", e.what()));
      } catch (...) {
        error = IoError::other("link phase failed");
      }
      std::lock_guard lock(mu_);
      if (--running_ == 0) phase_stamp("resolve: side spills loaded");
      loaded_cv_.notify_all();
    };
    try {
      threads_.emplace_back(guarded);
    } catch (const std::system_error&) {
      guarded();
    }
  }
  void wait() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  std::optional<IoError> req_error_, arg_error_, param_error_;
  std::mutex mu_;
  std::condition_variable loaded_cv_;
  size_t running_ = 0;
};

// Resolves the reference spill into the writer, the data-flow rows and the
// evidence spill.
Result<Unit, IoError> resolve_into(const RefSpill& spill, const LinkContext& cx, kg::KgWriter& writer,
                                   EvidenceSpill& evidence, families::dataflow::PackedFlows& flows,
                                   ResolveStats& stats, const EngineOptions& options) {
  PELNAR_TRY_ASSIGN(RefSpillRawChunks chunks, RefSpillRawChunks::open(spill.path, spill.count));
  FlowPairs pairs;
  std::vector<EvidenceRow> staged;
  auto add_edge = [&](uint32_t s, uint32_t t, uint16_t w) { writer.add_edge(s, t, w); };
  // The workers packed the chunk's rows and evidence (the context asks them
  // to): what is left here is the edges and appending.
  // What is left of a chunk once applied; freed by the evidence spill's
  // writer with the chunk's evidence.
  struct Husk {
    LinkedChunk chunk;
    families::dataflow::PackedFlows flows;
  };
  auto apply = [&](LinkedChunk&& chunk) {
    staged.clear();
    PackedEvidence packed = std::move(chunk.packed_evidence);
    families::dataflow::PackedFlows packed_flows = std::move(chunk.packed_flows);
    const bool unpacked = chunk.unpacked;
    apply_linked_chunk(std::move(chunk), pairs, add_edge, flows, staged);
    evidence.append(staged);
    flows.append(packed_flows);
    evidence.append(std::move(packed), unpacked, std::make_shared<Husk>(Husk{std::move(chunk), std::move(packed_flows)}));
  };
  return resolve_chunks_into(chunks, cx, apply, stats, options);
}

Result<LinkResult, IoError> run(Interner& interner, kg::KgWriter&& writer_in, RefSpill&& spill_in,
                                const Resolver& resolver, std::optional<FlowSpill> flows,
                                std::optional<PairingHandle> pairing, const LinkOptions& options) {
  kg::KgWriter writer = std::move(writer_in);
  RefSpill spill = std::move(spill_in);

  // 1. Pairing thread.
  if (!pairing) {
    std::vector<similar::SigRow> rows;
    if (flows) {
      if (flows->sigs.count > 0) {
        PELNAR_TRY_ASSIGN(rows, load_sig_spill(flows->sigs.path, flows->sigs.count));
        flows->sigs.count = 0;
      } else {
        ::unlink(flows->sigs.path.c_str());
      }
    }
    PELNAR_TRY_ASSIGN(PairingHandle h, PairingHandle::start(std::move(rows), options.pairing));
    pairing = std::move(h);
  }

  // 2. Side spills. The request, argument and parameter spills load on
  // their own threads while the return spill and the symbol table are built
  // here; they are joined before the resolution reads them.
  SideLoads side;
  if (flows) side.start(*flows);
  std::optional<ChainReturns> chain;
  std::optional<IoError> ret_error;
  if (flows) {
    auto r = load_ret_spill(flows->rets, interner);
    if (r) chain = std::move(r).value();
    else ret_error = std::move(r).error();
  }
  // The first failure in the order request, argument, parameter, return.
  auto side_failure = [&]() -> std::optional<IoError> {
    if (auto e = side.join()) return e;
    return std::exchange(ret_error, std::nullopt);
  };
  if (ret_error) {
    auto e = side_failure();
    pairing->join();
    return Err(std::move(*e));
  }

  // 3. Accumulators.
  PELNAR_TRY_ASSIGN(std::shared_ptr<EvidenceSpill> parked, EvidenceSpill::create(spill.path + ".evidence", options.evidence_held_bytes,
                                                            options.evidence_resident_ceiling, spill.count));
  EvidenceSpill& evidence = *parked;
  families::dataflow::PackedFlows dataflow;
  ResolveStats stats;

  std::optional<IoError> resolve_error;
  std::vector<uint8_t> reach_bytes;
  // The resolution's tables are freed beside the rest of the link.
  util::FreeBeside frees;
  {
    // 4. Symbol table.
    phase_stamp("link: table build start");
    SymbolTable table;
    {
      const std::vector<uint64_t> owners = owner_rows_of(writer);
      table = build_symbol_table_over(writer, interner, owners);
    }
    return_free_memory();
    // 5. to 7.
    phase_stamp("link: resolve start");
    CandidateIndex index = CandidateIndex::build(interner, table);
    phase_stamp("resolve: candidate index built");
    phase_stamp("link: include-roots learn");
    learn_include_roots(interner, table, spill.imports);
    phase_stamp("link: import-binding seed");
    seed_import_bindings(interner, table, spill.imports, resolver, &index);
    phase_stamp("link: include-reach build");
    std::vector<IncludeEdge> includes = include_edges(interner, table, spill.imports);
    IncludeReach reach = IncludeReach::from_edges(includes);
    phase_stamp("link: include-reach done");
    // 8. Resolution. The argument and parameter spills may still be
    // loading: the workers resolve their first chunks meanwhile and wait
    // for them only to link what they resolved. A failed load is answered
    // once the resolution is over, before anything it made is used.
    // Room up front, so neither list is copied to grow while the
    // resolution's other lists are at their largest: at most a resolution
    // edge and a data-flow edge per reference, then the similarity's edges,
    // two per kept pair and at most kKeptPartners pairs kept per row (room
    // never written is never touched: it costs address space only); the
    // data-flow rows are usually far fewer than the arguments (one a record
    // of the spill).
    ArgJoin& args = side.args;
    ParamTable& params = side.params;
    writer.reserve_edges(2 * spill.count + 2 * similar::kKeptPartners * pairing->row_count());
    if (flows) dataflow.rows.reserve(static_cast<size_t>(flows->args.count));
    LinkContext cx{interner, table, chain ? &*chain : nullptr, &reach, args, params, /*pack=*/true, &index};
    cx.await_side = [&side] { return side.await_loaded(); };
    auto done = resolve_into(spill, cx, writer, evidence, dataflow, stats, options.engine);
    phase_stamp("resolve: references done");
    if (auto e = side_failure()) {
      pairing->join();
      return Err(std::move(*e));
    }
    // 9.
    if (done) {
      frees.drop(std::move(index));
      frees.drop(std::move(table));
      frees.drop(std::move(args));
      frees.drop(std::move(params));
      if (chain) frees.drop(std::move(*chain));
      table = SymbolTable{};
      args = ArgJoin{};
      params = ParamTable{};
      chain.reset();
      // The followed spills are deleted already; closing their files
      // drops their pages, which takes a while for a large tree.
      if (flows && flows->args_read) frees.drop(std::move(flows->args_read));
      if (flows && flows->params_read) frees.drop(std::move(flows->params_read));
      reach_bytes = encode_reach_graph(includes, interner);
    } else {
      resolve_error = std::move(done).error();
    }
  }

  if (resolve_error) {
    pairing->join();
    return Err(std::move(*resolve_error));
  }
  // The evidence and data-flow rows are final: they may go to be saved
  // while the rest of the link runs.
  if (options.rows_final) {
    families::evidence::PackedEvidenceSource read_back = [parked]() { return parked->read_back(); };
    parked.reset();
    options.rows_final(writer, std::move(read_back), std::move(dataflow));
    dataflow = families::dataflow::PackedFlows{};
  }
  return_free_memory();

  // 10. Join the pairing thread.
  std::optional<PairingOutcome> paired = pairing->join();
  phase_stamp("pairing: joined");
  if (!paired) {
    if (auto e = pairing->load_error()) return Err(std::move(*e));
    if (pairing->failure().starts_with("out of memory")) return Err(IoError::other(pairing->failure()));
    return Err(IoError::other("similarity pairing panicked"));
  }

  // The signature rows are final: they may go to be saved beside the seal.
  if (options.sigs_final) options.sigs_final(std::exchange(paired->rows, {}));

  // 11. Similarity edges, listed by the pairing thread.
  phase_stamp("link: resolve done");
  writer.add_edges(paired->edges);
  frees.drop(std::exchange(paired->edges, graph::EdgeLog{}));

  // 12. Request matching.
  std::vector<references::requests::ReqRow>& requests = side.requests;
  std::optional<RequestReport> request_report;
  if (!requests.empty()) {
    std::vector<std::pair<uint64_t, std::string>> routes;
    const uint64_t n = writer.row_count();
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t code = writer.kind_at(i).code;
      if (code != kKindRoute && code != kKindChannel) continue;
      auto def = writer.definition(i);
      if (def && (def->kind.code == kKindRoute || def->kind.code == kKindChannel))
        routes.emplace_back(i, std::string(def->name));
    }
    references::requests::MatchedEdges m = references::requests::match_requests(routes, requests);
    for (const auto& e : m.request_edges)
      writer.add_edge(static_cast<uint32_t>(e.request), static_cast<uint32_t>(e.route),
                      static_cast<uint16_t>((uint16_t{e.confidence} << 8) | 13));
    for (const auto& e : m.emit_edges)
      writer.add_edge(static_cast<uint32_t>(e.request), static_cast<uint32_t>(e.route),
                      static_cast<uint16_t>((uint16_t{e.confidence} << 8) | 14));
    request_report = RequestReport{std::move(m.note), m.sites, m.linked, m.unmatched, m.ambiguous, m.fanout_capped};
    requests.clear();
  }

  // 13. The reference spill goes, its pages dropped beside the seal.
  frees.drop(RemovedOnDrop{spill.path});
  std::vector<Reference>().swap(spill.imports);

  // 14. Seal.
  return_free_memory();
  phase_stamp("link: seal start");
  auto sealed = kg::KgWriter::seal(std::move(writer));
  if (!sealed) return Err(IoError::other(sealed.error().message()));
  return_free_memory();
  phase_stamp("link: seal done");

  // 15.
  PackedEvidence evidence_rows;
  if (parked) {
    PELNAR_TRY_ASSIGN(evidence_rows, parked->read_back());
  }
  return LinkResult{std::move(sealed).value(), std::move(evidence_rows), std::move(dataflow),
                    std::move(paired->rows),   std::move(paired->report), std::move(request_report),
                    stats,                     std::move(reach_bytes)};
}

}  // namespace

Result<LinkResult, IoError> link_writer_spilled_with_flows(Interner& interner, kg::KgWriter&& writer,
                                                           RefSpill&& spill, const Resolver& resolver,
                                                           std::optional<FlowSpill> flows,
                                                           std::optional<PairingHandle> pairing,
                                                           const LinkOptions& options) {
  try {
    return run(interner, std::move(writer), std::move(spill), resolver, std::move(flows), std::move(pairing),
               options);
  } catch (const std::exception& e) {
    return Err(IoError::other(util::failure_text("link", e.what())));
  } catch (...) {
    return Err(IoError::other("link phase failed"));
  }
}

}  // namespace pelnar::resolve
