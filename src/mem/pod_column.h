// PodColumn<T>: a contiguous run of fixed-width little-endian elements,
// either owned (built in memory) or mapped (read in place from a
// MappedStore, holding a share of it). Reading never copies a mapped column.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "mem/mapped_store.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::mem {

template <class T>
class PodColumn {
  static_assert(std::is_trivially_copyable_v<T> && std::is_arithmetic_v<T>,
                "PodColumn holds plain fixed-width numbers");

 public:
  PodColumn() = default;

  // An owned column over `values`.
  static PodColumn owned(std::vector<T> values) {
    PodColumn c;
    c.owned_ = std::move(values);
    c.data_ = c.owned_.data();
    c.size_ = c.owned_.size();
    return c;
  }
  // An owned column over the first `count` elements of `values`, which a
  // builder allocated without setting them (so that its own parallel writes
  // touch the pages first) and has set every one of since.
  static PodColumn owned(std::unique_ptr<T[]> values, size_t count) {
    PodColumn c;
    c.block_ = std::move(values);
    c.data_ = c.block_.get();
    c.size_ = count;
    return c;
  }

  // A mapped column over bytes [offset, offset + length) of `store`. Checks,
  // in order: the range lies within the store, is a whole number of
  // elements, and starts at an address aligned to the element width.
  static Result<PodColumn, IoError> from_mapped_le(const SharedStore& store, uint64_t offset,
                                                   uint64_t length) {
    constexpr uint64_t w = sizeof(T);
    const uint64_t store_len = store ? store->len() : 0;
    if (offset > store_len || length > store_len - offset) {
      return Err(IoError::other("column section out of bounds"));
    }
    if (length % w != 0) return Err(IoError::other("column section not element-sized"));
    const uint8_t* first = store ? store->data() + offset : nullptr;
    if (reinterpret_cast<uintptr_t>(first) % w != 0) {
      return Err(IoError::other("column section misaligned"));
    }
    const size_t count = static_cast<size_t>(length / w);
    if constexpr (std::endian::native == std::endian::little || w == 1) {
      PodColumn c;
      c.store_ = store;
      c.data_ = reinterpret_cast<const T*>(first);
      c.size_ = count;
      return c;
    } else {
      // Big-endian host: the file stays little-endian, so decode a copy.
      std::vector<T> values(count);
      for (size_t i = 0; i < count; ++i) {
        uint8_t b[sizeof(T)];
        for (size_t k = 0; k < sizeof(T); ++k) b[k] = first[i * sizeof(T) + sizeof(T) - 1 - k];
        std::memcpy(&values[i], b, sizeof(T));
      }
      return owned(std::move(values));
    }
  }

  PodColumn(PodColumn&& o) noexcept { *this = std::move(o); }
  PodColumn& operator=(PodColumn&& o) noexcept {
    if (this != &o) {
      const bool was_owned = o.store_ == nullptr;
      owned_ = std::move(o.owned_);
      block_ = std::move(o.block_);
      store_ = std::move(o.store_);
      data_ = block_ ? block_.get() : was_owned ? owned_.data() : o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
      o.owned_.clear();
    }
    return *this;
  }
  PodColumn(const PodColumn&) = delete;
  PodColumn& operator=(const PodColumn&) = delete;

  std::span<const T> as_span() const { return {data_, size_}; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  bool is_mapped() const { return store_ != nullptr; }
  // The raw little-endian bytes of the column (for writing it back).
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(data_), size_ * sizeof(T)};
  }

 private:
  std::vector<T> owned_;
  std::unique_ptr<T[]> block_;
  SharedStore store_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pelnar::mem
