#include "resolve/side_spills.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "resolve/spill.h"
#include "util/bytes.h"

namespace pelnar::resolve {

using references::requests::ReqRow;

Result<std::vector<uint8_t>, IoError> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(IoError::os(e));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
  uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(IoError::os(e));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

namespace {

std::string torn(const char* spill, uint64_t parsed, uint64_t expected) {
  return std::string(spill) + " spill holds " + std::to_string(parsed) + " records, absorber wrote " +
         std::to_string(expected) + " \u2014 torn scratch";
}

// The frame shared by the variable-row spills: N = 0 deletes the file and
// answers no rows; otherwise read whole, delete, parse, check the count.
template <class Row, class Decode>
Result<std::vector<Row>, IoError> load_rows(const SpillSlot& slot, const char* spill, Decode decode) {
  std::vector<Row> rows;
  if (slot.count == 0) {
    ::unlink(slot.path.c_str());
    return rows;
  }
  PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, read_whole_file(slot.path));
  ::unlink(slot.path.c_str());
  const std::span<const uint8_t> view(bytes);
  size_t pos = 0;
  while (pos < view.size()) {
    Row row;
    if (const char* msg = decode(view, pos, row)) return Err(IoError::invalid_data(msg));
    rows.push_back(std::move(row));
  }
  if (rows.size() != slot.count) return Err(IoError::invalid_data(torn(spill, rows.size(), slot.count)));
  return rows;
}

}  // namespace

Result<std::vector<ReqRow>, IoError> load_request_spill(const SpillSlot& slot) {
  return load_rows<ReqRow>(slot, "request", decode_request_row);
}

Result<ArgJoin, IoError> load_arg_spill(const SpillSlot& slot) {
  PELNAR_TRY_ASSIGN(std::vector<ArgRec> rows, load_rows<ArgRec>(slot, "arg", decode_arg_row));
  return ArgJoin::from_records(std::move(rows));
}

Result<ParamTable, IoError> load_param_spill(const SpillSlot& slot) {
  PELNAR_TRY_ASSIGN(std::vector<ParamRow> rows, load_rows<ParamRow>(slot, "param", decode_param_row));
  return ParamTable::from_rows(std::move(rows));
}

Result<std::optional<ChainReturns>, IoError> load_ret_spill(const SpillSlot& slot, Interner& interner) {
  PELNAR_TRY_ASSIGN(std::vector<ReturnRow> rows, load_rows<ReturnRow>(slot, "ret", decode_return_row));
  if (slot.count == 0) return std::optional<ChainReturns>{};
  ChainReturns chain;
  for (const ReturnRow& r : rows) {
    const NameId name = interner.intern(r.name);
    const NameId type = interner.intern(r.type);
    auto [it, inserted] = chain.map.emplace(name, type);
    if (!inserted && it->second != type) it->second = 0;
  }
  return std::optional<ChainReturns>(std::move(chain));
}

Result<std::vector<similar::SigRow>, IoError> load_sig_spill(const std::string& path, uint64_t count) {
  PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, read_whole_file(path));
  ::unlink(path.c_str());
  const uint64_t len = bytes.size();
  if (len % kSigRecordBytes != 0 || len / kSigRecordBytes != count) {
    return Err(IoError::invalid_data("sig spill holds " + std::to_string(len) + " bytes for " +
                                     std::to_string(count) + " records of " + std::to_string(kSigRecordBytes) +
                                     " \u2014 torn scratch"));
  }
  std::vector<similar::SigRow> rows;
  rows.reserve(count);
  for (uint64_t i = 0; i < count; ++i) rows.push_back(decode_sig_row(bytes.data() + i * kSigRecordBytes));
  return rows;
}

Result<PairingHandle, IoError> PairingHandle::start(std::vector<similar::SigRow> rows, PairingFn fn) {
  PairingHandle h;
  h.state_ = std::make_unique<State>();
  State* state = h.state_.get();
  try {
    h.thread_ = std::thread([state, fn = std::move(fn), rows = std::move(rows)]() mutable {
      try {
        similar::SimilarResult r = fn ? fn(std::move(rows)) : similar::similar_pairs(std::move(rows));
        state->outcome = PairingOutcome{std::move(r.pairs), std::move(r.report), std::move(r.rows)};
      } catch (const std::exception& e) {
        state->failure = e.what();
      } catch (...) {
        state->failure = "unknown failure";
      }
    });
  } catch (const std::system_error&) {
    return Err(IoError::other("failed to spawn thread"));
  }
  return h;
}

PairingHandle& PairingHandle::operator=(PairingHandle&& o) noexcept {
  if (this != &o) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(o.thread_);
    state_ = std::move(o.state_);
  }
  return *this;
}

PairingHandle::~PairingHandle() {
  if (thread_.joinable()) thread_.join();
}

std::optional<PairingOutcome> PairingHandle::join() {
  if (thread_.joinable()) thread_.join();
  if (!state_ || !state_->outcome) return std::nullopt;
  std::optional<PairingOutcome> out = std::move(state_->outcome);
  state_->outcome.reset();
  return out;
}

Result<std::optional<PairingHandle>, IoError> spawn_sig_pairing(FlowSpill& spill, PairingFn fn) {
  if (spill.sigs.count == 0) {
    ::unlink(spill.sigs.path.c_str());
    return std::optional<PairingHandle>{};
  }
  PELNAR_TRY_ASSIGN(std::vector<similar::SigRow> rows, load_sig_spill(spill.sigs.path, spill.sigs.count));
  spill.sigs.count = 0;
  PELNAR_TRY_ASSIGN(PairingHandle h, PairingHandle::start(std::move(rows), std::move(fn)));
  return std::optional<PairingHandle>(std::move(h));
}

}  // namespace pelnar::resolve
