/*
 * Writes what extraction yields per file, references and five kinds of side rows, into spill files
 * that the link phase reads. The sink shifts each file's local ids by a base and hands the rows to
 * the writers. A side writer may have a reader following it, which is told how many bytes are in
 * the file and, at the end, the row count or that none will come. A set is created, fed through
 * the sink, then finished once.
 */
#include "ingest/spill_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelnar::ingest {

Result<SideSpillWriter, IoError> SideSpillWriter::create(std::string path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  // From here the writer owns the descriptor, so a failing reservation below still closes it.
  SideSpillWriter w(fd, std::move(path));
  w.buffer_.reserve(kSpillBufferBytes * 2);
  return w;
}

SideSpillWriter::SideSpillWriter(SideSpillWriter&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), buffer_(std::move(o.buffer_)), count_(o.count_),
      written_(o.written_), reader_(std::move(o.reader_)) {
  // Without this the moved-from writer's destructor would close the descriptor the new writer
  // uses.
  o.fd_ = -1;
}

SideSpillWriter::~SideSpillWriter() {
  if (fd_ >= 0) ::close(fd_);
  // A writer that goes unfinished leaves its reader nothing more to wait for.
  if (reader_) reader_->close(std::nullopt);
}

// A write may take only part of the buffer, so the loop goes on from `done`, and the reader hears
// the new total after each part. With 100 bytes buffered and a first write of 60, it is told of 60
// more bytes, then of the last 40. An interrupted write is simply repeated.
Result<Unit, IoError> SideSpillWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path_));
    }
    done += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
    if (reader_) reader_->written(written_);
  }
  buffer_.clear();
  return Unit{};
}

Result<resolve::SpillSlot, IoError> SideSpillWriter::finish() && {
  if (fd_ < 0) return Err(IoError::other("spill writer is closed"));
  auto flushed = flush();
  const int fd = fd_;
  // Cleared before any close, so the destructor cannot close the same number again after the
  // system has reused it.
  fd_ = -1;
  if (!flushed) {
    ::close(fd);
    return Err(std::move(flushed.error()));
  }
  // Closing can still report a write error, so the reader gets the row count only after it
  // succeeds. On failure the destructor tells the reader that no count will come.
  if (::close(fd) != 0) return Err(IoError::last_os_error_at(path_));
  if (reader_) reader_->close(count_);
  return resolve::SpillSlot{std::move(path_), count_};
}

// Ids arrive counted from the file's own first row; `base` makes them graph-wide, so with base
// 1000 a source of 5 becomes 1005. Return rows hold only a name and a type and need no shift. The
// first failed write ends the call, leaving earlier rows of the file in the spills.
Result<Unit, IoError> RefSink::consume(std::vector<resolve::Reference>&& references, FlowSidecar&& side,
                                       uint64_t base) {
  std::vector<resolve::Reference> rs = std::move(references);
  FlowSidecar f = std::move(side);
  for (auto& r : rs) {
    r.source += base;
    PELNAR_TRY(refs->write(r));
  }
  for (auto& a : f.args) {
    a.caller += base;
    PELNAR_TRY(args->write_row([&](std::vector<uint8_t>& out) { resolve::append_arg_row(out, a); }));
  }
  for (auto& p : f.params) {
    p.callee += base;
    PELNAR_TRY(params->write_row([&](std::vector<uint8_t>& out) { resolve::append_param_row(out, p); }));
  }
  for (const auto& r : f.rets) {
    PELNAR_TRY(rets->write_row([&](std::vector<uint8_t>& out) { resolve::append_return_row(out, r.name, r.type); }));
  }
  for (auto& s : f.sigs) {
    s.id += base;
    PELNAR_TRY(sigs->write_row([&](std::vector<uint8_t>& out) { resolve::append_sig_row(out, s); }));
  }
  for (auto& q : f.reqs) {
    q.id += base;
    PELNAR_TRY(reqs->write_row([&](std::vector<uint8_t>& out) { resolve::append_request_row(out, q); }));
  }
  return Unit{};
}

Result<SpillSet, IoError> SpillSet::create(const std::string& dir) {
  const std::string base = dir + "/";
  PELNAR_TRY_ASSIGN(auto refs, resolve::RefSpillWriter::create(base + kRefSpillName));
  PELNAR_TRY_ASSIGN(auto args, SideSpillWriter::create(base + kArgSpillName));
  PELNAR_TRY_ASSIGN(auto params, SideSpillWriter::create(base + kParamSpillName));
  PELNAR_TRY_ASSIGN(auto rets, SideSpillWriter::create(base + kRetSpillName));
  PELNAR_TRY_ASSIGN(auto sigs, SideSpillWriter::create(base + kSigSpillName));
  PELNAR_TRY_ASSIGN(auto reqs, SideSpillWriter::create(base + kReqSpillName));
  SpillSet set(std::move(refs), std::move(args), std::move(params), std::move(rets), std::move(sigs),
               std::move(reqs));
  // The link phase waits for the argument join and the parameter table
  // before it links anything, and loading them takes longest: they are read
  // while the stream writes them.
  set.args_read_ = resolve::ArgSpillReader::start(set.args_.path());
  // The reader is attached before any row can be written, so it misses no byte count.
  set.args_.tell(set.args_read_);
  set.params_read_ = resolve::ParamSpillReader::start(set.params_.path());
  set.params_.tell(set.params_read_);
  return set;
}

// The two readers travel on with the finished slots, so the link phase can collect what they have
// already loaded. If one writer fails, those after it stay unfinished and are closed when the set
// is destroyed.
Result<FinishedSpills, IoError> SpillSet::finish() && {
  FinishedSpills out;
  PELNAR_TRY_ASSIGN(auto a, std::move(args_).finish());
  PELNAR_TRY_ASSIGN(auto p, std::move(params_).finish());
  PELNAR_TRY_ASSIGN(auto r, std::move(rets_).finish());
  PELNAR_TRY_ASSIGN(auto s, std::move(sigs_).finish());
  PELNAR_TRY_ASSIGN(auto q, std::move(reqs_).finish());
  PELNAR_TRY_ASSIGN(auto refs, std::move(refs_).finish());
  out.flows = {std::move(a), std::move(p), std::move(r), std::move(s), std::move(q), std::move(args_read_),
               std::move(params_read_)};
  out.refs = std::move(refs);
  return out;
}

}  // namespace pelnar::ingest
