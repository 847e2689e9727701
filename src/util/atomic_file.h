// Publishing a file whole: bytes go to a sibling temporary file whose name
// is unique to this writer ("<name>.<pid>.<counter>.tmp"), are flushed to
// stable storage, and the temporary file is then renamed over the final
// name. Readers see the old file or the complete new one, never a mix, and
// two writers of the same name never publish each other's half-written
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"
#include "util/write_buffer.h"

namespace pelnar::util {

// A buffered writer onto a unique temporary sibling of `path`. `commit`
// publishes it; dropping an uncommitted writer removes the temporary file.
class AtomicFileWriter {
 public:
  static constexpr size_t kDefaultBuffer = size_t{1} << 20;

  // Whether commit flushes the file and its directory entry to stable
  // storage. Files of a staging directory that is not published yet may
  // skip it: whoever publishes the directory syncs it once.
  enum class Sync : uint8_t { Durable, Staging };

  // Creates the temporary file (mode 0666 before the umask).
  static Result<AtomicFileWriter, IoError> create(std::string path,
                                                  size_t buffer_size = kDefaultBuffer,
                                                  Sync sync = Sync::Durable);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // A failed write gives the temporary file up (it is removed): the writer
  // is closed and a later commit fails.
  Result<Unit, IoError> write(const void* data, size_t len);
  Result<Unit, IoError> write(std::span<const uint8_t> bytes) {
    return write(bytes.data(), bytes.size());
  }
  // Flushes, syncs the file to stable storage, closes it, renames it over
  // the final path and syncs the directory so the rename itself is durable.
  // On failure before the rename the temporary file is removed.
  Result<Unit, IoError> commit();

  const std::string& temp_path() const { return temp_path_; }
  const std::string& path() const { return path_; }

 private:
  AtomicFileWriter() = default;
  Result<Unit, IoError> flush_buffer();
  void discard();

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  WriteBuffer buffer_;
  size_t buffered_ = 0;
  Sync sync_ = Sync::Durable;
};

// Writes `bytes` as the whole content of `path` through an AtomicFileWriter.
Result<Unit, IoError> write_file_atomic(
    const std::string& path, std::span<const uint8_t> bytes,
    AtomicFileWriter::Sync sync = AtomicFileWriter::Sync::Durable);

// A temporary sibling name for `path` unique within this machine's
// processes: "<path>.<pid>.<counter>.tmp".
std::string unique_temp_name(const std::string& path);

}  // namespace pelnar::util
