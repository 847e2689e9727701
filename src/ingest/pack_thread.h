// The pack-writer thread of a full build: it owns the generation's
// `PackWriter`, drains every product the stream sends into the spool and
// publishes the pack once the last sender is gone. Its result is seen by
// whoever joins it; a thread that throws or cannot start yields
// "pack writer panicked".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ingest/pack/writer.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

inline constexpr std::string_view kPackWriterPanicked = "pack writer panicked";

class PackWriterThread {
 public:
  // Starts `PackWriter::finish(paths)` on a thread of its own. Take the
  // sink and the buffer pool from the writer before starting it.
  static PackWriterThread start(pack::PackWriter writer, std::vector<std::string> paths);

  PackWriterThread(PackWriterThread&& o) noexcept;
  PackWriterThread& operator=(PackWriterThread&&) = delete;
  PackWriterThread(const PackWriterThread&) = delete;
  // Joins a thread never joined; its outcome is dropped.
  ~PackWriterThread();

  // Waits for the drain and publication to end and answers their result.
  Result<Unit, IoError> join();

 private:
  struct State {
    std::optional<Result<Unit, IoError>> result;
    bool out_of_memory = false;  // the thread could not start, or ended, for want of memory
  };
  PackWriterThread() = default;
  std::unique_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace pelnar::ingest
