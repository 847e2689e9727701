#include "resolve/side_spills.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "families/file_io.h"
#include "graph/edge_type.h"
#include "resolve/spill.h"
#include "util/bytes.h"
#include "util/low_priority.h"
#include "util/out_of_memory.h"
#include "util/owned_fd.h"

namespace pelnar::resolve {

using references::requests::ReqRow;
using util::OwnedFd;

namespace {

// Opens `path` for reading and reads its size.
Result<std::pair<OwnedFd, uint64_t>, IoError> open_sized(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error_at(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::last_os_error_at(path));
  return std::pair<OwnedFd, uint64_t>(std::move(fd), static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0));
}

Result<Unit, IoError> check_sig_bytes(uint64_t len, uint64_t count) {
  if (len % kSigRecordBytes != 0 || len / kSigRecordBytes != count) {
    return Err(IoError::invalid_data("sig spill holds " + std::to_string(len) + " bytes for " +
                                     std::to_string(count) + " records of " + std::to_string(kSigRecordBytes) +
                                     " \u2014 torn scratch"));
  }
  return Unit{};
}

Result<std::vector<similar::SigRow>, IoError> decode_sig_rows(const std::vector<uint8_t>& bytes, uint64_t count) {
  PELNAR_TRY(check_sig_bytes(bytes.size(), count));
  std::vector<similar::SigRow> rows;
  rows.reserve(count);
  for (uint64_t i = 0; i < count; ++i) rows.push_back(decode_sig_row(bytes.data() + i * kSigRecordBytes));
  return rows;
}

// The records left to read from an opened signature spill, decoded as
// they are read (a window of 4,096 records, never the whole file).
Result<std::vector<similar::SigRow>, IoError> read_sig_rows(const OwnedFd& fd, uint64_t count) {
  std::vector<similar::SigRow> rows;
  rows.reserve(static_cast<size_t>(count));
  std::vector<uint8_t> window(kSigRecordBytes * 4096);
  size_t have = 0;
  uint64_t len = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), window.data() + have, window.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    if (n == 0) break;
    len += static_cast<uint64_t>(n);
    have += static_cast<size_t>(n);
    const size_t whole = have / kSigRecordBytes;
    for (size_t i = 0; i < whole && rows.size() < count; ++i)
      rows.push_back(decode_sig_row(window.data() + i * kSigRecordBytes));
    std::memmove(window.data(), window.data() + whole * kSigRecordBytes, have - whole * kSigRecordBytes);
    have -= whole * kSigRecordBytes;
  }
  PELNAR_TRY(check_sig_bytes(len, count));
  return rows;
}

std::string torn(const char* spill, uint64_t parsed, uint64_t expected) {
  return std::string(spill) + " spill holds " + std::to_string(parsed) + " records, absorber wrote " +
         std::to_string(expected) + " \u2014 torn scratch";
}

// Reads the rows of a spill from `src` into `rows`, through a window of
// `window` bytes that grows when a row does not fit it. Each row goes to
// `rows.decode(bytes, pos)`, which takes the row at `pos` (moving `pos` past
// it) or answers why it cannot; a row that does not decode is tried again
// with more bytes, and is the spill's failure once the source has no more.
// So is a count of rows other than the one the source tells at its end.
//
// A source answers `read(into)`, the next bytes put at the front of `into`
// (none once the spill has ended), and then `rows()`, the rows written.
template <class Source, class Rows>
Result<Unit, IoError> read_rows(Source& src, const char* spill, size_t window, Rows& rows) {
  std::vector<uint8_t> buf(window);
  size_t pos = 0, len = 0;
  uint64_t count = 0;
  const char* failed = nullptr;
  while (true) {
    std::memmove(buf.data(), buf.data() + pos, len - pos);
    len -= pos;
    pos = 0;
    if (len == buf.size()) buf.resize(2 * buf.size());
    PELNAR_TRY_ASSIGN(const size_t n, src.read(std::span<uint8_t>(buf).subspan(len)));
    if (n == 0) break;
    len += n;
    const std::span<const uint8_t> bytes(buf.data(), len);
    while (pos < len) {
      size_t at = pos;
      if ((failed = rows.decode(bytes, at))) break;
      pos = at;
      ++count;
    }
  }
  if (pos != len) return Err(IoError::invalid_data(failed ? failed : std::string(spill) + " spill truncated"));
  if (count != src.rows()) return Err(IoError::invalid_data(torn(spill, count, src.rows())));
  return Unit{};
}

// A spill loaded once written: the file read to its end, which it leaves
// as soon as its last byte is read.
class FileBytes {
 public:
  static constexpr size_t kWindow = size_t{1} << 20;
  FileBytes(OwnedFd fd, const SpillSlot& slot) : fd_(std::move(fd)), slot_(slot) {}

  Result<size_t, IoError> read(std::span<uint8_t> into) {
    while (true) {
      const ssize_t n = ::read(fd_.get(), into.data(), into.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(IoError::last_os_error_at(slot_.path));
      if (n == 0) {
        fd_.reset();
        ::unlink(slot_.path.c_str());
      }
      return static_cast<size_t>(n);
    }
  }
  uint64_t rows() const { return slot_.count; }

 private:
  OwnedFd fd_;
  const SpillSlot& slot_;
};

// The frame shared by the loaders: N = 0 deletes the file and hands over
// no rows; otherwise the file is read to its end (and deleted).
template <class Rows>
Result<Unit, IoError> load_rows(const SpillSlot& slot, const char* spill, Rows& rows) {
  if (slot.count == 0) {
    ::unlink(slot.path.c_str());
    return Unit{};
  }
  OwnedFd fd(::open(slot.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error_at(slot.path));
  FileBytes in(std::move(fd), slot);
  return read_rows(in, spill, FileBytes::kWindow, rows);
}

// Rows listed in file order.
template <class Row, auto Decode>
struct ListedRows {
  std::vector<Row> list;
  Row row;
  const char* decode(std::span<const uint8_t> b, size_t& pos) {
    if (const char* msg = Decode(b, pos, row)) return msg;
    list.push_back(std::move(row));
    return nullptr;
  }
};

template <class Row, auto Decode>
Result<std::vector<Row>, IoError> load_listed(const SpillSlot& slot, const char* spill) {
  ListedRows<Row, Decode> rows;
  PELNAR_TRY(load_rows(slot, spill, rows));
  return std::move(rows.list);
}

// What the argument and parameter spills are read into, whether loaded
// once written or followed while written.
template <class Product>
struct SpillRows;

template <>
struct SpillRows<ArgJoin> {
  static constexpr const char* kSpill = "arg";
  ArgJoin join;
  // The views point into the read window, which holds until the next
  // decode.
  const char* decode(std::span<const uint8_t> b, size_t& pos) {
    ArgView row;
    if (const char* msg = decode_arg_view(b, pos, row)) return msg;
    join.append(row);
    return nullptr;
  }
  ArgJoin finish() {
    join.finish();
    return std::move(join);
  }
};

template <>
struct SpillRows<ParamTable> : ListedRows<ParamRow, decode_param_row> {
  static constexpr const char* kSpill = "param";
  ParamTable finish() { return ParamTable::from_rows(std::move(list)); }
};

}  // namespace

Result<std::vector<ReqRow>, IoError> load_request_spill(const SpillSlot& slot) {
  return load_listed<ReqRow, decode_request_row>(slot, "request");
}

Result<ArgJoin, IoError> load_arg_spill(const SpillSlot& slot) {
  SpillRows<ArgJoin> rows;
  // Each record holds 23 bytes besides its texts.
  if (struct stat st {}; slot.count > 0 && ::stat(slot.path.c_str(), &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t fixed = 23 * slot.count;
    rows.join.reserve(slot.count, size > fixed ? size - fixed : 0);
  }
  PELNAR_TRY(load_rows(slot, rows.kSpill, rows));
  return rows.finish();
}

Result<ParamTable, IoError> load_param_spill(const SpillSlot& slot) {
  SpillRows<ParamTable> rows;
  PELNAR_TRY(load_rows(slot, rows.kSpill, rows));
  return rows.finish();
}

SpillFollower::~SpillFollower() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillFollower::written(uint64_t bytes) noexcept {
  written_.store(bytes);
  // The thread asks for more than it has before it sleeps, and is woken
  // only once that much is there.
  if (bytes >= wanted_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
}

void SpillFollower::close(std::optional<uint64_t> rows) noexcept {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  rows_ = rows;
  cv_.notify_one();
}

void SpillFollower::stop() noexcept {
  close(std::nullopt);
  if (thread_.joinable()) thread_.join();
}

// Once the bytes told are read, a read waits until a step's worth more is
// written (little is left to read once the writer closes) or the writer
// closes; the spill ends with the last byte written before the close.
class SpillFollower::WrittenBytes {
 public:
  static constexpr size_t kStep = size_t{1} << 18;
  WrittenBytes(SpillFollower& f, const char* spill) : f_(f), spill_(spill) {}

  Result<size_t, IoError> read(std::span<uint8_t> into) {
    if (offset_ >= limit_) {
      if (closed_) return size_t{0};
      {
        std::unique_lock lock(f_.mu_);
        f_.wanted_.store(offset_ + kStep);
        f_.cv_.wait(lock, [&] { return f_.closed_ || f_.written_.load() >= offset_ + kStep; });
        f_.wanted_.store(UINT64_MAX);  // no wakes while it reads
        closed_ = f_.closed_;
        rows_ = f_.rows_;
        limit_ = f_.written_.load();
      }
      if (closed_ && !rows_) return Err(IoError::other(std::string(spill_) + " spill writer gave up"));
      if (offset_ >= limit_) return size_t{0};
    }
    while (true) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(into.size(), limit_ - offset_));
      const ssize_t n = ::pread(f_.fd_, into.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(IoError::last_os_error());
      if (n == 0) return Err(IoError::invalid_data(std::string(spill_) + " spill ends before its written bytes"));
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }
  uint64_t rows() const { return *rows_; }

 private:
  SpillFollower& f_;
  const char* spill_;
  uint64_t offset_ = 0, limit_ = 0;
  bool closed_ = false;
  std::optional<uint64_t> rows_;
};

template <class Product>
std::shared_ptr<SpillReader<Product>> SpillReader<Product>::start(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<SpillReader> reader;
  try {
    reader.reset(new SpillReader(path, fd));
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
  try {
    reader->thread_ = std::thread([r = reader.get()] { r->run(); });
  } catch (...) {
    return nullptr;  // the file is closed as the reader goes
  }
  return reader;
}

template <class Product>
SpillReader<Product>::~SpillReader() {
  stop();
}

template <class Product>
Result<Product, IoError> SpillReader<Product>::take() {
  if (thread_.joinable()) thread_.join();
  if (taken_ || !result_) return Err(IoError::other("spill reader answered already"));
  taken_ = true;
  ::unlink(path_.c_str());
  return std::move(*result_);
}

template <class Product>
void SpillReader<Product>::run() noexcept {
  std::optional<Result<Product, IoError>> result;
  try {
    // The rows are not known until the writer closes, so no room is kept
    // ahead for them.
    SpillRows<Product> rows;
    WrittenBytes in(*this, SpillRows<Product>::kSpill);
    auto read = read_rows(in, SpillRows<Product>::kSpill, WrittenBytes::kStep, rows);
    if (read) result.emplace(rows.finish());
    else result.emplace(Err(std::move(read).error()));
  } catch (const std::exception& e) {
    // As a failed load reports it.
    result.emplace(Err(IoError::other(util::failure_text("link", e.what()))));
  } catch (...) {
    result.emplace(Err(IoError::other("link phase failed")));
  }
  result_ = std::move(result);
}

template class SpillReader<ArgJoin>;
template class SpillReader<ParamTable>;

Result<std::optional<ChainReturns>, IoError> load_ret_spill(const SpillSlot& slot, Interner& interner) {
  PELNAR_TRY_ASSIGN(std::vector<ReturnRow> rows, (load_listed<ReturnRow, decode_return_row>(slot, "ret")));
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
  PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, families::read_file(path));
  ::unlink(path.c_str());
  return decode_sig_rows(bytes, count);
}

namespace {

// The rows handed over, or those left to read from an opened signature
// spill counting `count` records.
struct PairingInput {
  std::vector<similar::SigRow> rows;
  OwnedFd spill;
  uint64_t count = 0;
};

}  // namespace

Result<PairingHandle, IoError> PairingHandle::start(std::vector<similar::SigRow> rows, PairingFn fn) {
  return start_with(PairingInput{std::move(rows), OwnedFd(), 0}, std::move(fn));
}

std::optional<IoError> PairingHandle::load_error() const {
  if (!state_) return std::nullopt;
  return state_->load_error;
}

template <class Input>
Result<PairingHandle, IoError> PairingHandle::start_with(Input input, PairingFn fn) {
  PairingHandle h;
  h.rows_ = input.spill.get() >= 0 ? input.count : input.rows.size();
  h.state_ = std::make_unique<State>();
  State* state = h.state_.get();
  auto run = [state, fn = std::move(fn), input = std::move(input)]() mutable {
    try {
      std::vector<similar::SigRow> rows = std::move(input.rows);
      if (input.spill.get() >= 0) {
        auto decoded = read_sig_rows(input.spill, input.count);
        input.spill.reset();
        if (!decoded) {
          state->load_error = std::move(decoded).error();
          return;
        }
        rows = std::move(decoded).value();
      }
      // The search runs beside the link's own steps, which wait on
      // nothing of it until the seal: its parallel work takes the pool's
      // threads only when theirs leaves some free.
      similar::SimilarResult r = util::at_low_priority(
          [&] { return fn ? fn(std::move(rows)) : similar::similar_pairs(std::move(rows)); });
      PairingOutcome out{std::move(r.report), std::move(r.rows), {}};
      // Listed here, beside the resolution, so that the link only appends them.
      out.edges.reserve(2 * r.pairs.size());
      for (const similar::SimilarPair& p : r.pairs) {
        const uint16_t word = graph::edge_word(graph::EdgeType::SimilarTo, p.score);
        out.edges.push(static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second), word);
        out.edges.push(static_cast<uint32_t>(p.second), static_cast<uint32_t>(p.first), word);
      }
      state->outcome = std::move(out);
    } catch (const std::exception& e) {
      state->failure = util::failure_text("link (similarity pairing)", e.what());
    } catch (...) {
      state->failure = "unknown failure";
    }
  };
  auto body = std::make_shared<decltype(run)>(std::move(run));
  try {
    h.thread_ = std::thread([body] { (*body)(); });
  } catch (const std::system_error&) {
    // Short of memory for a thread's stack: the search runs here, before
    // the link's own steps instead of beside them.
    (*body)();
  }
  return h;
}

PairingHandle& PairingHandle::operator=(PairingHandle&& o) noexcept {
  if (this != &o) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(o.thread_);
    state_ = std::move(o.state_);
    rows_ = o.rows_;
  }
  return *this;
}

PairingHandle::~PairingHandle() {
  if (thread_.joinable()) thread_.join();
}

const std::string& PairingHandle::failure() const {
  static const std::string kNone;
  return state_ ? state_->failure : kNone;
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
  // The spill is opened, sized and unlinked here, so what the slot names
  // is gone and a torn spill is refused at once; its bytes are read and
  // decoded on the pairing thread.
  PELNAR_TRY_ASSIGN(auto opened, open_sized(spill.sigs.path));
  ::unlink(spill.sigs.path.c_str());
  const uint64_t count = std::exchange(spill.sigs.count, 0);
  PELNAR_TRY(check_sig_bytes(opened.second, count));
  PELNAR_TRY_ASSIGN(PairingHandle h,
                    PairingHandle::start_with(PairingInput{{}, std::move(opened.first), count}, std::move(fn)));
  return std::optional<PairingHandle>(std::move(h));
}

}  // namespace pelnar::resolve
