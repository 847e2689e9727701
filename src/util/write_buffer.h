// WriteBuffer: a fixed-size staging buffer for a file writer. Its bytes are
// left uninitialised: a writer copies into it before reading, so a large
// buffer costs only the pages a small file actually fills. A moved-from
// buffer is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace pelnar::util {

class WriteBuffer {
 public:
  WriteBuffer() = default;
  explicit WriteBuffer(size_t size) : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}
  WriteBuffer(WriteBuffer&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
  WriteBuffer& operator=(WriteBuffer&& o) noexcept {
    if (this != &o) {
      data_ = std::move(o.data_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace pelnar::util
