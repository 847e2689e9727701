#include "ingest/savers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "families/sigstore.h"
#include "kgstore/kgstore.h"
#include "trace/phase_trace.h"
#include "util/low_priority.h"
#include "util/memory.h"
#include "util/out_of_memory.h"

namespace pelnar::ingest {

Result<Unit, IoError> SaverResults::first_error() const {
  for (const auto* r : {&evidence, &dataflow, &sigs, &reach, &graph}) {
    if (!*r) return Err(r->error());
  }
  return Unit{};
}

namespace {

Result<Unit, IoError> write_reach(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last_os_error_at(path);
      ::close(fd);
      return Err(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(IoError::last_os_error_at(path));
  return Unit{};
}

// How the phase is named when memory runs out in it.
constexpr std::string_view kSavePhase = "save";

// One saver thread: its body's result, or the panic text when it throws
// (which says memory ran out, when that is why).
// Where no thread can be had (no memory for its stack) the body runs in
// `join`, when everything it reads has been written. Joined by `join`, or
// by the destructor.
class SaverThread {
 public:
  template <class F>
  SaverThread(std::string_view panic, F&& body) : panic_(panic) {
    auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    auto run = [this, owned] {
      try {
        result_.emplace((*owned)());
      } catch (...) {
        result_.reset();
        out_of_memory_ = util::out_of_memory_in_flight();
      }
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      deferred_ = std::move(run);
    }
  }
  ~SaverThread() {
    if (thread_.joinable()) thread_.join();
  }
  Result<Unit, IoError> join() {
    if (thread_.joinable()) thread_.join();
    if (deferred_) std::exchange(deferred_, nullptr)();
    if (!result_) {
      return Err(IoError::other(out_of_memory_ ? util::out_of_memory_text(kSavePhase, panic_) : std::string(panic_)));
    }
    return std::move(*result_);
  }

 private:
  std::string_view panic_;
  bool out_of_memory_ = false;
  std::optional<Result<Unit, IoError>> result_;
  std::thread thread_;
  std::function<void()> deferred_;
};

// The signature family from the pairing's rows (bucketed node stores
// only).
Result<Unit, IoError> save_sig_rows(const SaverFaults& faults, const std::string& dir,
                                    const families::NodeMap* nodes, const std::string* prior,
                                    std::vector<similar::SigRow> rows) {
  if (faults.sigs) faults.sigs();
  if (nodes == nullptr) return Unit{};
  std::vector<families::sigstore::SigFamilyRow> family;
  family.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.id > UINT32_MAX) return Err(IoError::other(std::string(kSigIdTooLarge)));
    families::sigstore::SigFamilyRow f;
    f.bytes = r.bytes;
    f.id = static_cast<uint32_t>(r.id);
    f.shingles = r.shingles;
    family.push_back(f);
  }
  std::vector<similar::SigRow>().swap(rows);
  PELNAR_TRY(families::sigstore::save_sigs(dir, family, *nodes, prior));
  trace::phase_stamp("sigs: saved");
  return Unit{};
}

}  // namespace

// The savers start while the link still runs: their parallel work runs at
// low priority, leaving the pool's threads to the seal and the graph save
// first.
struct RowSavers::Threads {
  // What a saver started later reads; declared first, so it outlives the
  // threads, which go (joined) before it.
  const families::NodeMap* nodes;
  const std::string* prior;
  std::string dir;
  const SaverFaults& faults;
  SaverThread evidence;
  SaverThread dataflow;
  std::optional<SaverThread> sigs;

  Threads(families::evidence::PackedEvidenceSource source, families::dataflow::PackedFlows flows,
          const families::NodeMap* nodes, const std::string* prior, std::string dir, const SaverFaults& faults)
      : nodes(nodes),
        prior(prior),
        dir(dir),
        faults(faults),
        evidence(kEvidenceSaverPanicked,
                 [&faults, dir, nodes, prior, source = std::move(source)]() mutable -> Result<Unit, IoError> {
                   if (faults.evidence) faults.evidence();
                   trace::phase_stamp("evidence: reading back");
                   PELNAR_TRY_ASSIGN(families::evidence::PackedEvidence rows, source());
                   source = nullptr;
                   trace::phase_stamp("evidence: read back");
                   return util::at_low_priority([&]() -> Result<Unit, IoError> {
                     PELNAR_TRY(families::evidence::save_packed(dir, std::move(rows), nodes, prior));
                     return Unit{};
                   });
                 }),
        dataflow(kDataflowSaverPanicked,
                 [&faults, dir, nodes, prior, rows = std::move(flows)]() mutable -> Result<Unit, IoError> {
                   if (faults.dataflow) faults.dataflow();
                   // Bucketed nodes keep the rows as a family a compose can patch.
                   auto saved = util::at_low_priority([&] {
                     return nodes != nullptr
                                ? families::dataflow::save_family_packed(dir, std::move(rows), *nodes, prior)
                                : families::dataflow::save_dataflow_packed(dir, std::move(rows));
                   });
                   // The rows were freed in this thread's arena, which the other savers do not reuse.
                   util::return_free_memory();
                   return saved;
                 }) {}
};

RowSavers::RowSavers(families::evidence::PackedEvidenceSource evidence, families::dataflow::PackedFlows flows,
                     const families::NodeMap* nodes, const std::string* prior_dir, std::string out_dir,
                     const SaverFaults& faults)
    : threads_(std::make_unique<Threads>(std::move(evidence), std::move(flows), nodes, prior_dir,
                                         std::move(out_dir), faults)) {}

RowSavers::~RowSavers() = default;

void RowSavers::start_sigs(std::vector<similar::SigRow> rows) {
  Threads& t = *threads_;
  if (t.sigs) return;
  // Started before the seal: like the row savers, it leaves the pool to
  // the seal and the graph save first.
  t.sigs.emplace(kSigsSaverPanicked, [&t, rows = std::move(rows)]() mutable {
    return util::at_low_priority([&] { return save_sig_rows(t.faults, t.dir, t.nodes, t.prior, std::move(rows)); });
  });
}

bool RowSavers::sigs_started() const { return threads_->sigs.has_value(); }

void RowSavers::join(SaverResults& out) {
  out.evidence = threads_->evidence.join();
  out.dataflow = threads_->dataflow.join();
  if (threads_->sigs) out.sigs = threads_->sigs->join();
}

namespace {

// The signature saver, reach.bin and the graph, then `rows` joined.
SaverResults run_rest(SaverInputs&& in, RowSavers& rows, const SaverFaults& faults) {
  SaverResults out;
  const std::string dir = in.out_dir;
  const families::NodeMap* nodes = in.nodes;
  const std::string* prior = in.prior_dir;
  {
    std::optional<SaverThread> sigs;
    if (!rows.sigs_started()) {
      sigs.emplace(kSigsSaverPanicked, [&faults, &dir, nodes, prior, rows = std::move(in.sigs)]() mutable {
        return save_sig_rows(faults, dir, nodes, prior, std::move(rows));
      });
    }

    out.reach = write_reach(dir + "/reach.bin", in.reach);
    trace::phase_stamp("savers: reach written " + std::to_string(in.reach.size()) + " bytes");
    std::vector<uint8_t>().swap(in.reach);
    if (in.graph == nullptr) {
      out.graph = Err(IoError::other("saver phase has no graph"));
    } else {
      try {
        auto saved = kgstore::save_with(*in.graph, dir, in.layout);
        if (!saved) out.graph = Err(std::move(saved.error()));
      } catch (...) {
        out.graph = Err(IoError::other(util::failure_text(kSavePhase, "graph save failed")));
      }
    }
    rows.join(out);
    if (sigs) out.sigs = sigs->join();
  }
  return out;
}

}  // namespace

SaverResults run_savers(SaverInputs&& input, const SaverFaults& faults) {
  SaverInputs in = std::move(input);
  auto evidence = std::make_shared<families::evidence::PackedEvidence>(std::move(in.evidence));
  RowSavers rows(
      [evidence]() -> Result<families::evidence::PackedEvidence, IoError> { return std::move(*evidence); },
      std::move(in.flows), in.nodes, in.prior_dir, in.out_dir, faults);
  evidence.reset();
  return run_rest(std::move(in), rows, faults);
}

SaverResults run_savers(SaverInputs&& in, RowSavers& rows) {
  static const SaverFaults kNone;
  return run_rest(std::move(in), rows, kNone);
}

}  // namespace pelnar::ingest
