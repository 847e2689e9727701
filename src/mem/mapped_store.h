// MappedStore: a read-only memory map of a whole file. Every on-disk store
// reads through one; typed columns cut from it share it by reference count,
// so the mapping lives until the last user is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/index_file.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::mem {

enum class AccessPattern : uint8_t { Random, Sequential };

class MappedStore {
 public:
  // Maps the whole file read-only and advises the kernel of the access
  // pattern. An empty file maps (one byte is reserved) with length 0. The
  // file is opened as every index file is (util/index_file.h): a link, a
  // FIFO, a device or a folder in its place is an error naming it.
  static Result<MappedStore, IoError> map_file(const std::string& path, AccessPattern access);
  // The same for a file already opened (as a model file is, see
  // util/model_file.h); `path` names it in errors.
  static Result<MappedStore, IoError> map_opened(const util::IndexFile& file, const std::string& path,
                                                 AccessPattern access);

  MappedStore(MappedStore&& other) noexcept;
  MappedStore& operator=(MappedStore&& other) noexcept;
  MappedStore(const MappedStore&) = delete;
  MappedStore& operator=(const MappedStore&) = delete;
  ~MappedStore();

  const uint8_t* data() const { return base_; }
  size_t len() const { return len_; }
  std::span<const uint8_t> bytes() const { return {base_, len_}; }
  AccessPattern access() const { return access_; }

 private:
  MappedStore() = default;
  void unmap();

  const uint8_t* base_ = nullptr;
  size_t len_ = 0;         // the file's size when mapped
  size_t mapped_len_ = 0;  // bytes actually mapped (at least 1)
  AccessPattern access_ = AccessPattern::Random;
};

using SharedStore = std::shared_ptr<const MappedStore>;

// Maps `path` and places the store behind a shared reference.
Result<SharedStore, IoError> map_shared(const std::string& path, AccessPattern access);

}  // namespace pelnar::mem
