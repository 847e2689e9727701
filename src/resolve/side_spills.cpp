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
#include "resolve/spill.h"
#include "util/bytes.h"
#include "util/owned_fd.h"

namespace pelnar::resolve {

using references::requests::ReqRow;
using util::OwnedFd;

namespace {

// Opens `path` for reading and reads its size.
Result<std::pair<OwnedFd, uint64_t>, IoError> open_sized(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::last_os_error());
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

}  // namespace

namespace {

std::string torn(const char* spill, uint64_t parsed, uint64_t expected) {
  return std::string(spill) + " spill holds " + std::to_string(parsed) + " records, absorber wrote " +
         std::to_string(expected) + " \u2014 torn scratch";
}

// Reads a spill file a window at a time: a row that runs past the window
// is decoded again once more bytes are in. The file goes as soon as its
// last byte is read.
class SpillWindow {
 public:
  SpillWindow(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)), buf_(kSpillWindow) {}

  std::span<const uint8_t> window() const { return {buf_.data() + pos_, len_ - pos_}; }
  void consume(size_t n) { pos_ += n; }
  bool at_end() const { return eof_ && pos_ == len_; }
  bool eof() const { return eof_; }

  // Moves the unread bytes to the front (growing the buffer when they fill
  // it) and reads until the buffer is full or the file ends.
  Result<Unit, IoError> refill() {
    if (eof_) return Unit{};
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    if (len_ == buf_.size()) buf_.resize(2 * buf_.size());
    while (len_ < buf_.size()) {
      const ssize_t n = ::read(fd_.get(), buf_.data() + len_, buf_.size() - len_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      if (n == 0) {
        eof_ = true;
        fd_.reset();
        ::unlink(path_.c_str());
        break;
      }
      len_ += static_cast<size_t>(n);
    }
    return Unit{};
  }

 private:
  static constexpr size_t kSpillWindow = size_t{1} << 20;
  OwnedFd fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// The frame shared by the variable-row spills: N = 0 deletes the file and
// hands over no rows; otherwise read to the end (deleting the file), hand
// each row to `take` in file order, check the count. A row cut short
// anywhere but at the file's end is read again with more bytes.
template <class Row, class Decode, class Take>
Result<Unit, IoError> read_rows(const SpillSlot& slot, const char* spill, Decode decode, Take take) {
  if (slot.count == 0) {
    ::unlink(slot.path.c_str());
    return Unit{};
  }
  OwnedFd fd(::open(slot.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error());
  SpillWindow in(std::move(fd), slot.path);
  uint64_t rows = 0;
  Row row;
  PELNAR_TRY(in.refill());
  while (!in.at_end()) {
    size_t pos = 0;
    if (const char* msg = decode(in.window(), pos, row)) {
      if (in.eof()) return Err(IoError::invalid_data(msg));
      PELNAR_TRY(in.refill());
      continue;
    }
    in.consume(pos);
    take(std::move(row));
    ++rows;
  }
  if (rows != slot.count) return Err(IoError::invalid_data(torn(spill, rows, slot.count)));
  return Unit{};
}

template <class Row, class Decode>
Result<std::vector<Row>, IoError> load_rows(const SpillSlot& slot, const char* spill, Decode decode) {
  std::vector<Row> rows;
  PELNAR_TRY(read_rows<Row>(slot, spill, decode, [&](Row&& r) { rows.push_back(std::move(r)); }));
  return rows;
}

}  // namespace

Result<std::vector<ReqRow>, IoError> load_request_spill(const SpillSlot& slot) {
  return load_rows<ReqRow>(slot, "request", decode_request_row);
}

Result<ArgJoin, IoError> load_arg_spill(const SpillSlot& slot) {
  ArgJoin join;
  // Each record holds 23 bytes besides its texts.
  if (struct stat st {}; slot.count > 0 && ::stat(slot.path.c_str(), &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t fixed = 23 * slot.count;
    join.reserve(slot.count, size > fixed ? size - fixed : 0);
  }
  // The views point into the read window, which holds until the next
  // decode.
  PELNAR_TRY(read_rows<ArgView>(slot, "arg", decode_arg_view, [&](ArgView&& r) { join.append(r); }));
  join.finish();
  return join;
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

template <class Decode>
Result<Unit, IoError> SpillFollower::follow(const char* spill, Decode&& decode) {
  // Little is left to read once the writer closes.
  constexpr uint64_t kStep = uint64_t{1} << 18;
  std::vector<uint8_t> buf(kStep);
  size_t pos = 0, len = 0;
  uint64_t offset = 0, rows = 0;
  const char* failed = nullptr;
  while (true) {
    uint64_t limit = 0;
    bool closed = false;
    std::optional<uint64_t> count;
    {
      std::unique_lock lock(mu_);
      wanted_.store(offset + kStep);
      cv_.wait(lock, [&] { return closed_ || written_.load() >= offset + kStep; });
      wanted_.store(UINT64_MAX);  // no wakes while it reads
      closed = closed_;
      count = rows_;
      limit = written_.load();
    }
    if (closed && !count) return Err(IoError::other(std::string(spill) + " spill writer gave up"));
    while (offset < limit) {
      std::memmove(buf.data(), buf.data() + pos, len - pos);
      len -= pos;
      pos = 0;
      if (len == buf.size()) buf.resize(2 * buf.size());
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - len, limit - offset));
      const ssize_t n = ::pread(fd_, buf.data() + len, want, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      if (n == 0) return Err(IoError::invalid_data(std::string(spill) + " spill ends before its written bytes"));
      len += static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
      while (pos < len) {
        size_t at = pos;
        failed = decode(std::span<const uint8_t>(buf.data(), len), at);
        if (failed) break;
        pos = at;
        ++rows;
      }
    }
    if (closed) {
      if (pos != len) return Err(IoError::invalid_data(failed ? failed : std::string(spill) + " spill truncated"));
      if (rows != *count) return Err(IoError::invalid_data(torn(spill, rows, *count)));
      return Unit{};
    }
  }
}

namespace {

// What a followed spill is read into, row by row.
template <class Product>
struct FollowedRows;

template <>
struct FollowedRows<ArgJoin> {
  static constexpr const char* kSpill = "arg";
  ArgJoin join;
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
struct FollowedRows<ParamTable> {
  static constexpr const char* kSpill = "param";
  std::vector<ParamRow> rows;
  ParamRow row;
  const char* decode(std::span<const uint8_t> b, size_t& pos) {
    if (const char* msg = decode_param_row(b, pos, row)) return msg;
    rows.push_back(std::move(row));
    return nullptr;
  }
  ParamTable finish() { return ParamTable::from_rows(std::move(rows)); }
};

}  // namespace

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
    FollowedRows<Product> rows;
    auto read = follow(FollowedRows<Product>::kSpill,
                       [&rows](std::span<const uint8_t> b, size_t& pos) { return rows.decode(b, pos); });
    if (read) result.emplace(rows.finish());
    else result.emplace(Err(std::move(read).error()));
  } catch (const std::exception& e) {
    // As a failed load reports it.
    result.emplace(Err(IoError::other(e.what())));
  } catch (...) {
    result.emplace(Err(IoError::other("link phase failed")));
  }
  result_ = std::move(result);
}

template class SpillReader<ArgJoin>;
template class SpillReader<ParamTable>;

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
  h.state_ = std::make_unique<State>();
  State* state = h.state_.get();
  try {
    h.thread_ = std::thread([state, fn = std::move(fn), input = std::move(input)]() mutable {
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
        similar::SimilarResult r = fn ? fn(std::move(rows)) : similar::similar_pairs(std::move(rows));
        PairingOutcome out{std::move(r.pairs), std::move(r.report), std::move(r.rows), {}};
        // Listed here, beside the resolution, so that the link only appends them.
        out.edges.reserve(2 * out.pairs.size());
        for (const similar::SimilarPair& p : out.pairs) {
          const uint16_t word = graph::edge_word(graph::EdgeType::SimilarTo, p.score);
          out.edges.push(static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second), word);
          out.edges.push(static_cast<uint32_t>(p.second), static_cast<uint32_t>(p.first), word);
        }
        state->outcome = std::move(out);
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
