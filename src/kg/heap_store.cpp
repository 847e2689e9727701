/*
 * Collects bytes at the end of one heap, either in a vector or through a fixed buffer into a file
 * that finalize() then maps for reading. The state picks the path each call takes, and len() gives
 * the offset the next append will get. While streaming, append() fills the buffer and flush()
 * empties it into the descriptor. A failed write sets broken_, after which finalize() refuses to
 * map the file.
 */
#include "kg/heap_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelnar::kg {

namespace {

// Buffer size in bytes, 1 MiB; a piece this large or larger bypasses the buffer.
constexpr size_t kStreamBuffer = size_t{1} << 20;

// write() may take fewer bytes than asked, so the loop advances: if 4 of 10 are taken, the next
// call offers the remaining 6.
Result<Unit, IoError> write_all(int fd, const uint8_t* p, size_t len, const std::string& path) {
  while (len != 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Unit{};
}

}  // namespace

// The member initialisers run first, so the assignment finds fd_ at -1 and closes nothing.
HeapStore::HeapStore(HeapStore&& o) noexcept { *this = std::move(o); }

HeapStore& HeapStore::operator=(HeapStore&& o) noexcept {
  if (this != &o) {
    // Must come first: closing flushes this heap's own buffer_ to its own fd_, both overwritten
    // below.
    close_file();
    state_ = o.state_;
    bytes_ = std::move(o.bytes_);
    path_ = std::move(o.path_);
    // The source gives up the descriptor, so its destructor cannot close it a second time.
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    buffered_ = std::exchange(o.buffered_, 0);
    streamed_len_ = std::exchange(o.streamed_len_, 0);
    broken_ = std::exchange(o.broken_, false);
    store_ = std::move(o.store_);
    o.state_ = State::Memory;
  }
  return *this;
}

HeapStore::~HeapStore() { close_file(); }

void HeapStore::close_file() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
    fd_ = -1;
  }
}

Result<HeapStore, IoError> HeapStore::streamed(std::string path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  HeapStore h;
  h.state_ = State::Streamed;
  h.path_ = std::move(path);
  h.fd_ = fd;
  // Sized, not just reserved: append() takes size() as the capacity and copies into these
  // elements.
  h.buffer_.resize(kStreamBuffer);
  return h;
}

Result<Unit, IoError> HeapStore::flush() {
  if (buffered_ == 0) return Unit{};
  auto r = write_all(fd_, buffer_.data(), buffered_, path_);
  // Cleared on failure too, so close_file() does not write again bytes that may partly be in the
  // file.
  buffered_ = 0;
  return r;
}

std::optional<const char*> HeapStore::append(std::span<const uint8_t> b) {
  if (state_ == State::Finalized) return "append to a finalized writer heap";
  // A total of exactly 0xFFFFFFFF still fits; one byte more is refused before anything is stored.
  if (len() + b.size() > kMaxHeapLen) return "string heap exceeds the u32 offset space";
  if (b.empty()) return std::nullopt;
  if (state_ == State::Memory) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return std::nullopt;
  }
  if (broken_) return "streamed heap write failed";
  if (buffered_ + b.size() > buffer_.size()) {
    if (!flush()) {
      broken_ = true;
      return "streamed heap write failed";
    }
  }
  // The buffer is empty here: with anything in it, a piece this large would have forced the flush
  // above, so bytes keep their order.
  if (b.size() >= buffer_.size()) {
    if (!write_all(fd_, b.data(), b.size(), path_)) {
      broken_ = true;
      return "streamed heap write failed";
    }
  } else {
    std::memcpy(buffer_.data() + buffered_, b.data(), b.size());
    buffered_ += b.size();
  }
  // Counts buffered bytes as well as written ones, so len() is right between flushes.
  streamed_len_ += b.size();
  return std::nullopt;
}

// A span over the in-memory heap is invalidated when a later append reallocates the vector.
std::optional<std::span<const uint8_t>> HeapStore::bytes() const {
  switch (state_) {
    case State::Memory: return std::span<const uint8_t>(bytes_);
    case State::Finalized:
      return std::span<const uint8_t>(store_->data(), static_cast<size_t>(streamed_len_));
    case State::Streamed: return std::nullopt;
  }
  return std::nullopt;
}

Result<Unit, IoError> HeapStore::finalize() {
  if (state_ != State::Streamed) return Unit{};
  if (broken_) return Err(IoError::other("streamed heap write failed"));
  if (auto r = flush(); !r) {
    broken_ = true;
    return r;
  }
  ::close(fd_);
  fd_ = -1;
  const uint64_t want = streamed_len_;
  // Set back to an empty in-memory heap before mapping, so an error return never leaves a
  // Finalized state without a mapping.
  state_ = State::Memory;
  streamed_len_ = 0;
  bytes_.clear();
  PELNAR_TRY_ASSIGN(store_, mem::map_shared(path_, mem::AccessPattern::Random));
  // bytes() spans streamed_len_ bytes of the mapping, so a shorter file must be refused.
  if (store_->len() < want) {
    store_.reset();
    return Err(IoError::other("column section out of bounds"));
  }
  state_ = State::Finalized;
  streamed_len_ = want;
  return Unit{};
}

void HeapStore::reset() {
  close_file();
  store_.reset();
  buffer_ = {};
  buffered_ = 0;
  streamed_len_ = 0;
  broken_ = false;
  path_.clear();
  bytes_.clear();
  state_ = State::Memory;
}

void HeapStore::reserve(uint64_t more) {
  if (state_ == State::Memory) bytes_.reserve(bytes_.size() + static_cast<size_t>(more));
}

void HeapStore::shrink_to_fit() {
  if (state_ == State::Memory) bytes_.shrink_to_fit();
}

}  // namespace pelnar::kg
