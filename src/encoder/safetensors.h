// Reader of the safetensors weight container: an 8-byte little-endian header
// length N, an N-byte JSON header naming every tensor's dtype, shape and byte
// range, then the data region. Only F32 and F16 are accepted, one of them
// throughout a file. An all-F32 file is memory-mapped and handed out as
// zero-copy views; an all-F16 file is widened once, at open, into one owned
// buffer of floats. Also: the F32 -> F16 converter used by the installer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mem/mapped_store.h"
#include "util/result.h"

namespace pelnar::encoder::safetensors {

using Error = std::string;

// One validated header entry; start/end are byte offsets in the data region.
struct TensorEntry {
  std::string name;
  std::string dtype;  // "F32" or "F16"
  std::vector<uint64_t> shape;
  uint64_t start = 0;
  uint64_t end = 0;
};

struct ParsedHeader {
  uint64_t data_start = 0;            // 8 + N
  std::vector<TensorEntry> entries;   // ascending byte-wise name order
};

// Validates a whole file held in memory and lists its tensors.
Result<ParsedHeader, Error> parse_header(std::span<const uint8_t> bytes);

struct HeaderBytes {
  std::vector<uint8_t> head;  // the length field followed by the JSON header
  uint64_t file_size = 0;
};

// Reads just the length field and the header with ordinary reads.
Result<HeaderBytes, Error> header_bytes(const std::string& path);

// True when every tensor is F16 (false for a file without tensors).
Result<bool, Error> safetensors_is_f16(const std::string& path);

// Writes an F16 copy of an all-F32 safetensors file to `dst`.
Result<Unit, Error> convert_safetensors_f32_to_f16(const std::string& src, const std::string& dst);

// A tensor's values and shape, borrowed from the SafeTensors that gave them.
struct TensorView {
  std::span<const float> values;
  std::span<const uint64_t> shape;
};

class SafeTensors {
 public:
  static Result<std::unique_ptr<SafeTensors>, Error> open(const std::string& path);

  Result<TensorView, Error> tensor(std::string_view name) const;

  bool widened() const { return !mapped_; }
  uint64_t data_start() const { return data_start_; }

  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;
  ~SafeTensors() = default;

 private:
  SafeTensors() = default;

  struct Slot {
    uint64_t first = 0;  // mapped: byte offset in the data region; widened: element index
    uint64_t count = 0;  // mapped: byte length; widened: element count
    std::vector<uint64_t> shape;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool mapped_ = true;
  // Mapped form: the whole file, read-only.
  std::optional<mem::MappedStore> map_;
  uint64_t data_start_ = 0;
  // Widened form.
  std::vector<float> widened_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> index_;
};

}  // namespace pelnar::encoder::safetensors
