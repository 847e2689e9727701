// HeapStore: the string heap of a graph writer, one byte string of texts
// stored back to back and referenced by (u32 offset, u32 length). In one of
// three states: in memory (a growable byte list), streamed (appends go
// through a buffered writer into a file named by the writer's creator), or
// finalized (that file mapped read-only, no further appends). It is
// readable in memory and finalized only, and never longer than 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mem/mapped_store.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::kg {

inline constexpr uint64_t kMaxHeapLen = 0xffffffffull;

class HeapStore {
 public:
  enum class State : uint8_t { Memory, Streamed, Finalized };

  HeapStore() = default;
  HeapStore(HeapStore&& other) noexcept;
  HeapStore& operator=(HeapStore&& other) noexcept;
  HeapStore(const HeapStore&) = delete;
  HeapStore& operator=(const HeapStore&) = delete;
  ~HeapStore();

  // A streamed heap writing into `path` (created or truncated).
  static Result<HeapStore, IoError> streamed(std::string path);

  State state() const { return state_; }
  uint64_t len() const { return state_ == State::Memory ? bytes_.size() : streamed_len_; }
  // The file behind a streamed or finalized heap.
  const std::string& path() const { return path_; }

  // Appends `bytes` at the end. On failure answers the internal error's
  // text and the heap is unchanged (a failed streamed write leaves the
  // heap unusable: later appends fail too).
  std::optional<const char*> append(std::span<const uint8_t> bytes);
  std::optional<const char*> append(std::string_view text) {
    return append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  // The whole heap, in memory or finalized; none while streamed.
  std::optional<std::span<const uint8_t>> bytes() const;
  const mem::SharedStore& store() const { return store_; }
  std::vector<uint8_t>& memory() { return bytes_; }

  // Streamed: flush, close and map the file (see KgWriter).
  Result<Unit, IoError> finalize();
  // Back to an empty in-memory heap; a streamed file is flushed and closed,
  // a mapping released. The memory buffer keeps its allocation.
  void reset();
  void reserve(uint64_t more);
  void shrink_to_fit();

 private:
  Result<Unit, IoError> flush();
  void close_file();

  State state_ = State::Memory;
  std::vector<uint8_t> bytes_;
  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  uint64_t streamed_len_ = 0;
  bool broken_ = false;
  mem::SharedStore store_;
};

}  // namespace pelnar::kg
