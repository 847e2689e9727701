// Buffered writing of a new file (create, truncate, write; 0666 before the
// umask), and the hashing writer that digests exactly the bytes it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/hash.h"
#include "util/io_error.h"
#include "util/result.h"
#include "util/write_buffer.h"

namespace pelnar::ingest::pack {

class BufferedFile {
 public:
  static constexpr size_t kBuffer = size_t{1} << 20;
  static Result<BufferedFile, IoError> create(const std::string& path, size_t buffer = kBuffer);
  // Writes through `buffer`, the block of a file written before (taken
  // with take_buffer), whose pages are in hand already; an empty one is
  // replaced by a new block of kBuffer bytes.
  static Result<BufferedFile, IoError> create(const std::string& path, util::WriteBuffer buffer);

  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  // Retries writes interrupted by a signal; a file that accepts no bytes
  // fails with "<path>: failed to write whole buffer".
  Result<Unit, IoError> write_all(const void* data, size_t len);
  Result<Unit, IoError> flush();
  // Flushes and closes.
  Result<Unit, IoError> close();
  // Flushes, starts the bytes for the disk without waiting, and closes: for
  // a file that is synced before its generation is published.
  Result<Unit, IoError> finish();
  // The buffer, for the next file; what was not flushed is dropped.
  util::WriteBuffer take_buffer() {
    used_ = 0;
    return std::move(buf_);
  }

 private:
  BufferedFile() = default;
  Result<Unit, IoError> write_fd(const uint8_t* p, size_t len);
  int fd_ = -1;
  util::WriteBuffer buf_;
  size_t used_ = 0;
  std::string path_;  // what its errors name
};

// Passes every byte to a BufferedFile and feeds the bytes it accepted into
// a streaming XXH3-64 (seed 0): at the end the digest is that of the whole
// file and the count its length.
class HashingWriter {
 public:
  explicit HashingWriter(BufferedFile file) : file_(std::move(file)), hash_(std::make_unique<util::Xxh3Stream>(0)) {}
  Result<Unit, IoError> write_all(const void* data, size_t len) {
    PELNAR_TRY(file_.write_all(data, len));
    hash_->update(data, len);
    count_ += len;
    return Unit{};
  }
  Result<Unit, IoError> flush() { return file_.flush(); }
  Result<Unit, IoError> close() { return file_.close(); }
  Result<Unit, IoError> finish() { return file_.finish(); }
  util::WriteBuffer take_buffer() { return file_.take_buffer(); }
  uint64_t digest() const { return hash_->digest(); }
  uint64_t count() const { return count_; }

 private:
  BufferedFile file_;
  std::unique_ptr<util::Xxh3Stream> hash_;
  uint64_t count_ = 0;
};

// The spool read back one body at a time: each is read into a buffer the
// reader reuses, so publishing a pack holds one body in memory, not the
// whole spool (nor a mapping of it that every body read would fault in).
class SpoolReader {
 public:
  static Result<SpoolReader, IoError> open(const std::string& path);
  SpoolReader(SpoolReader&& o) noexcept;
  SpoolReader& operator=(SpoolReader&& o) = delete;
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;
  ~SpoolReader();

  uint64_t size() const { return size_; }
  // The `len` bytes at `offset`; "<path>: appended pack entry out of bounds" when
  // they run past the end. Valid until the next read.
  Result<std::span<const uint8_t>, IoError> read(uint64_t offset, uint32_t len) { return read(offset, len, buf_); }
  // The same, read into `buf` (valid until it changes): readers with a
  // buffer each may read side by side.
  Result<std::span<const uint8_t>, IoError> read(uint64_t offset, uint32_t len, std::vector<uint8_t>& buf) const;

 private:
  SpoolReader(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;  // what its errors name
  std::vector<uint8_t> buf_;
};

// The path's bytes and a little-endian integer, appended to a byte vector.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace pelnar::ingest::pack
