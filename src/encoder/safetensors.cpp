/*
 * Checks, loads and converts safetensors weight files. SafeTensors::open and the F32 to F16
 * converter pass a whole file to parse_header and use only the ranges it has checked; header_bytes
 * and safetensors_is_f16 read just the front of a file and do smaller checks of their own.
 * SafeTensors::open then either keeps the mapping and indexes byte ranges, or widens the halves
 * into widened_, indexes element ranges and drops the mapping. The flag mapped_ records which, and
 * tensor() reads a slot in the matching unit.
 */
#include "encoder/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "encoder/f16.h"
#include "encoder/file_io.h"
#include "util/bytes.h"
#include "util/io_error.h"
#include "util/index_file.h"
#include "util/model_file.h"
#include "util/owned_fd.h"

namespace pelnar::encoder::safetensors {

using json = nlohmann::json;

namespace {

constexpr std::string_view kMetadata = "__metadata__";

std::string tensor_msg(const std::string& name, const char* what) {
  return "safetensors: tensor " + name + " " + what;
}

// Parses a JSON header; trailing white space is allowed, anything else is a
// syntax error.
Result<json, Error> parse_json_header(const uint8_t* p, size_t n) {
  try {
    return json::parse(p, p + n);
  } catch (const json::exception& e) {
    return Err("safetensors header parse: " + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    // A document too large to hold parsed is refused like a malformed one.
    return Err(std::string("safetensors header parse: out of memory"));
  }
}

// The parser stores an integer without a minus sign as unsigned, so -1, 4.0 and "4" are all
// refused here and leave out untouched.
bool as_u64(const json& v, uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}

}  // namespace

// Works from the outside in: length field, header range, JSON, then each tensor's dtype, shape,
// offsets, byte count and alignment. The first violation ends the parse, so a caller gets a wholly
// checked list or an error.
Result<ParsedHeader, Error> parse_header(std::span<const uint8_t> bytes) {
  const uint64_t L = bytes.size();
  if (L < 8) return Err(std::string("safetensors: shorter than its header length field"));
  const uint64_t N = util::load_le<uint64_t>(bytes.data());
  uint64_t head_end = 0;
  // The sum must be checked for wrapping first: N = 2^64 - 1 would give head_end = 7, which passes
  // the bound test, and the parser would then run far past the buffer.
  if (__builtin_add_overflow(N, uint64_t{8}, &head_end) || head_end > L)
    return Err(std::string("safetensors: header length outside the file"));
  const uint64_t D = L - head_end;

  auto parsed = parse_json_header(bytes.data() + 8, static_cast<size_t>(N));
  if (!parsed.ok()) return Err(std::move(parsed).error());
  const json& header = *parsed;
  if (!header.is_object()) return Err(std::string("safetensors: header is not an object"));

  ParsedHeader out;
  out.data_start = head_end;
  out.entries.reserve(header.size());
  // nlohmann's object is a std::map<std::string, ...>: iteration is in
  // ascending byte-wise key order, and a repeated key keeps its last value.
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name == kMetadata) continue;
    const json& v = it.value();

    auto dt = v.is_object() ? v.find("dtype") : v.end();
    if (!v.is_object() || dt == v.end() || !dt->is_string()) return Err(tensor_msg(name, "has no dtype"));
    const std::string& dtype = dt->get_ref<const std::string&>();
    uint64_t e = 0;
    if (dtype == "F32") e = 4;
    else if (dtype == "F16") e = 2;
    else return Err("safetensors: tensor " + name + " has unsupported dtype " + dtype);

    auto sh = v.find("shape");
    if (sh == v.end() || !sh->is_array()) return Err(tensor_msg(name, "has no shape"));
    std::vector<uint64_t> shape;
    shape.reserve(sh->size());
    for (const json& d : *sh) {
      uint64_t dim = 0;
      if (!as_u64(d, dim)) return Err(tensor_msg(name, "has a bad dimension"));
      shape.push_back(dim);
    }

    auto off = v.find("data_offsets");
    if (off == v.end() || !off->is_array() || off->size() != 2)
      return Err(tensor_msg(name, "has no data_offsets"));
    uint64_t start = 0, end = 0;
    if (!as_u64((*off)[0], start) || !as_u64((*off)[1], end)) return Err(tensor_msg(name, "has a bad offset"));
    // With start <= end settled here, end - start below cannot wrap.
    if (start > end || end > D) return Err(tensor_msg(name, "spans outside the data region"));

    // Starting at 1 makes an empty shape a scalar of one element, and a zero dimension needs start
    // == end. For F32 with shape [2, 3] the count is 6 and the byte length must be 24.
    uint64_t count = 1;
    for (uint64_t dim : shape)
      if (__builtin_mul_overflow(count, dim, &count)) return Err(tensor_msg(name, "shape overflows"));
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, e, &nbytes) || nbytes != end - start)
      return Err(tensor_msg(name, "bytes disagree with its shape"));
    // head_end + start <= L cannot overflow.
    if ((head_end + start) % e != 0)
      return Err("safetensors: tensor " + name + " is not " + std::to_string(e) + "-aligned (malformed writer)");

    out.entries.push_back(TensorEntry{name, dtype, std::move(shape), start, end});
  }
  return out;
}

// Returns the first 8 + N bytes of the file as they stand. The JSON is not parsed here; only the
// declared length is checked against the file size.
Result<HeaderBytes, Error> header_bytes(const std::string& path) {
  auto opened = util::open_model_file(path, util::kNoSizeBound);
  if (!opened) return Err("weights " + path + ": " + util::error_reason(path, opened.error()));
  const util::OwnedFd& fd = opened->fd;
  const uint64_t size = opened->size();
  uint8_t len[8];
  if (auto r = io::read_exact(fd.get(), len, 8); !r.ok())
    return Err("weights " + path + ": header length: " + r.error());
  const uint64_t N = util::load_le<uint64_t>(len);
  uint64_t head_end = 0;
  if (__builtin_add_overflow(N, uint64_t{8}, &head_end) || head_end > size)
    return Err(std::string("safetensors: header length outside the file"));
  HeaderBytes out;
  out.file_size = size;
  // head_end is at most the file size by now, so a false length cannot ask for more than that; the
  // header of a huge file can still exhaust memory.
  try {
    out.head.resize(static_cast<size_t>(head_end));
  } catch (const std::bad_alloc&) {
    return Err("weights " + path + ": header: header too large to hold in memory");
  }
  std::memcpy(out.head.data(), len, 8);
  if (auto r = io::read_exact(fd.get(), out.head.data() + 8, static_cast<size_t>(N)); !r.ok())
    return Err("weights " + path + ": header: " + r.error());
  return out;
}

// Walks the names in ascending order and stops at the first tensor that is not F16: F32 gives
// false, anything else an error. With a = F32 and b = I64 the answer is false and b is never
// looked at. Shapes and offsets are not checked.
Result<bool, Error> safetensors_is_f16(const std::string& path) {
  auto opened = util::open_model_file(path, util::kNoSizeBound);
  if (!opened) return Err("opening " + path + ": " + util::error_reason(path, opened.error()));
  const util::OwnedFd& fd = opened->fd;
  uint8_t len[8];
  if (auto r = io::read_exact(fd.get(), len, 8); !r.ok()) return Err("reading " + path + ": " + r.error());
  const uint64_t N = util::load_le<uint64_t>(len);
  // Never allocate more than the file can hold: a declared length past the
  // end of the file fails like any short read.
  const uint64_t size = opened->size();
  // Testing size < 8 first keeps size - 8 from wrapping, and comparing N with the difference
  // avoids the sum N + 8, which could overflow.
  if (size < 8 || N > size - 8) return Err("reading " + path + ": unexpected end of file");
  std::vector<uint8_t> head;
  try {
    head.resize(static_cast<size_t>(N));
  } catch (const std::bad_alloc&) {
    return Err("reading " + path + ": header too large to hold in memory");
  }
  if (auto r = io::read_exact(fd.get(), head.data(), head.size()); !r.ok())
    return Err("reading " + path + ": " + r.error());

  auto parsed = parse_json_header(head.data(), head.size());
  if (!parsed.ok()) return Err(std::move(parsed).error());
  const json& header = *parsed;
  if (!header.is_object()) return Err(std::string("safetensors: header is not an object"));
  bool seen_f16 = false;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == kMetadata) continue;
    const json& v = it.value();
    const json* dt = nullptr;
    if (v.is_object()) {
      auto f = v.find("dtype");
      if (f != v.end() && f->is_string()) dt = &*f;
    }
    if (dt != nullptr && dt->get_ref<const std::string&>() == "F16") {
      seen_f16 = true;
      continue;
    }
    if (dt != nullptr && dt->get_ref<const std::string&>() == "F32") return false;
    if (dt == nullptr) return Err(std::string("safetensors: unsupported dtype None"));
    return Err("safetensors: unsupported dtype Some(" + dt->dump() + ")");
  }
  return seen_f16;
}

Result<std::unique_ptr<SafeTensors>, Error> SafeTensors::open(const std::string& path) {
  auto opened = util::open_model_file(path, util::kNoSizeBound);
  if (!opened) {
    if (opened.error().kind == IoKind::Os && opened.error().os_code == ENOENT)
      return Err("weights " + path + ": " + os_error_text(ENOENT));
    return Err("mapping " + path + ": " + util::error_reason(path, opened.error()));
  }

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SafeTensors> out(new SafeTensors());
  {
    auto map = mem::MappedStore::map_opened(*opened, path, mem::AccessPattern::Random);
    if (!map.ok()) return Err("mapping " + path + ": " + util::error_reason(path, map.error()));
    out->map_.emplace(std::move(map).value());
    out->data_start_ = 0;
    const std::span<const uint8_t> bytes = out->map_->bytes();
    auto parsed = parse_header(bytes);
    if (!parsed.ok()) return Err(std::move(parsed).error());  // the map is released with `out`

    size_t f16 = 0;
    for (const auto& e : parsed->entries) f16 += e.dtype == "F16";
    const auto& entries = parsed->entries;
    // mapped_ holds for the whole object, so a file must be served in one form. A file without
    // tensors has f16 == 0 and takes the mapped path with an empty index.
    if (f16 != 0 && f16 != entries.size())
      return Err(std::string("safetensors: mixed F16/F32 dtypes (the installer never writes this)"));

    out->index_.reserve(entries.size());
    if (f16 == 0) {
      out->data_start_ = parsed->data_start;
      for (const auto& e : entries) out->index_[e.name] = Slot{e.start, e.end - e.start, e.shape};
      return out;
    }

    // Widened form. Overlapping tensors are allowed, so the sum of their
    // lengths is bounded only by count x data size: add it up with overflow
    // checks and treat an allocation that cannot be made as an error.
    uint64_t total = 0;
    for (const auto& e : entries) {
      if (__builtin_add_overflow(total, (e.end - e.start) / 2, &total))
        return Err(std::string("safetensors: widened F16 tensors exceed the address space"));
    }
    // reserve throws std::length_error above max_size, which the handler below does not catch, so
    // that case is turned away first.
    if (total > out->widened_.max_size())
      return Err(std::string("safetensors: widened F16 tensors exceed the address space"));
    try {
      out->widened_.reserve(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
      return Err("safetensors: cannot allocate " + std::to_string(total) + " floats for the widened F16 tensors");
    }
    // Tensors are widened in order of file offset while entries stays in name order. The pointers
    // stay valid because entries is not changed from here on.
    std::vector<const TensorEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const TensorEntry* a, const TensorEntry* b) { return a->start < b->start; });
    const uint8_t* data = bytes.data() + parsed->data_start;
    std::vector<std::pair<uint64_t, uint64_t>> placed(entries.size());
    for (const TensorEntry* e : order) {
      const uint64_t first = out->widened_.size();
      // parse_header has matched the length to whole 2-byte elements, so no odd byte is left over.
      // The bytes 00 3C combine to 0x3C00, which is 1.0.
      for (uint64_t b = e->start; b + 2 <= e->end; b += 2) {
        const uint16_t h = static_cast<uint16_t>(data[b] | (data[b + 1] << 8));
        out->widened_.push_back(f16::half_to_float(h));
      }
      // The pointer difference is the entry's index, which ties the result back to name order. If
      // a covers bytes 8 to 12 and b covers 0 to 8, b is widened first and gets {0, 4}, then a
      // gets {4, 2}.
      placed[static_cast<size_t>(e - entries.data())] = {first, out->widened_.size() - first};
    }
    for (size_t i = 0; i < entries.size(); ++i)
      out->index_[entries[i].name] = Slot{placed[i].first, placed[i].second, entries[i].shape};
    // bytes and data point into the mapping and dangle after this, so all widening must be done
    // before. Clearing mapped_ makes tensor() read widened_ instead.
    out->map_.reset();
    out->mapped_ = false;
    out->data_start_ = 0;
  }
  return out;
}

Result<TensorView, Error> SafeTensors::tensor(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return Err("safetensors: no tensor named " + std::string(name));
  const Slot& s = it->second;
  TensorView v;
  v.shape = std::span<const uint64_t>(s.shape);
  if (!mapped_) {
    v.values = std::span<const float>(widened_.data() + s.first, static_cast<size_t>(s.count));
    return v;
  }
  const uint8_t* p = map_->data() + data_start_ + s.first;
  // parse_header checked the offset within the file; this checks the address that will really be
  // read as float.
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) != 0)
    return Err("safetensors: cast " + std::string(name) + ": start address not aligned to 4 bytes");
  if (s.count % sizeof(float) != 0)
    return Err("safetensors: cast " + std::string(name) + ": byte length not a multiple of 4");
  v.values = std::span<const float>(reinterpret_cast<const float*>(p), static_cast<size_t>(s.count / 4));
  return v;
}

// Loads the whole source, works out the output offsets, then builds the complete output in memory.
// dst is touched only by the final write, so an earlier failure leaves it as it was.
Result<Unit, Error> convert_safetensors_f32_to_f16(const std::string& src, const std::string& dst) {
  auto read = io::read_file(src);
  if (!read.ok()) return Err("reading " + src + ": " + read.error());
  const std::vector<uint8_t>& bytes = *read;
  auto parsed = parse_header(bytes);
  if (!parsed.ok()) return Err(std::move(parsed).error());
  std::vector<TensorEntry>& entries = parsed->entries;
  for (const auto& e : entries)
    if (e.dtype != "F32") return Err(std::string("f16 conversion: source is not an all-F32 safetensors file"));
  // This order sets the offsets in the header and the order of the data loop at the end; the two
  // must agree, or names would point at other tensors' values.
  std::stable_sort(entries.begin(), entries.end(), [](const TensorEntry& a, const TensorEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });

  // Tensors may overlap in the source, so the output can be larger than the
  // source by any factor: the offsets and the total are summed with overflow
  // checks (the total must also stay addressable).
  const Error too_large = "f16 conversion: output exceeds the address space";
  json header = json::object();
  // c counts the halves placed so far. Tensors of 6 and 2 floats get the byte ranges [0, 12] and
  // [12, 16], and c ends at 8.
  uint64_t c = 0;
  for (const auto& e : entries) {
    const uint64_t k = (e.end - e.start) / 4;
    uint64_t next = 0, end_bytes = 0;
    if (__builtin_add_overflow(c, k, &next) || __builtin_mul_overflow(next, uint64_t{2}, &end_bytes) ||
        end_bytes > static_cast<uint64_t>(PTRDIFF_MAX) / 2)
      return Err(too_large);
    // The source's metadata entry was skipped by parse_header, so it does not reach the output.
    header[e.name] = json{{"data_offsets", json::array({2 * c, end_bytes})}, {"dtype", "F16"}, {"shape", e.shape}};
    c = next;
  }
  // Spaces are added below until the size is a multiple of 8, so the data starts on an 8-byte
  // boundary: 61 characters become 64 and the data begins at byte 72.
  std::string text;
  try {
    text = header.dump();
  } catch (const json::exception& ex) {
    return Err("f16 header: " + std::string(ex.what()));
  }
  while (text.size() % 8 != 0) text.push_back(' ');

  std::vector<uint8_t> out;
  // Together with the PTRDIFF_MAX / 2 bound on the data size, this keeps the sum in resize from
  // wrapping.
  if (text.size() > static_cast<uint64_t>(PTRDIFF_MAX) / 2 - 8) return Err(too_large);
  try {
    out.resize(8 + text.size() + 2 * static_cast<size_t>(c));
  } catch (const std::exception&) {
    return Err("f16 header: output of " + std::to_string(c) + " halves cannot be allocated");
  }
  util::store_le<uint64_t>(out.data(), text.size());
  std::memcpy(out.data() + 8, text.data(), text.size());
  uint8_t* w = out.data() + 8 + text.size();
  const uint8_t* data = bytes.data() + parsed->data_start;
  // Each step reads 4 bytes and writes 2, so after the last tensor w has moved by 2 * c, exactly
  // the room left for the data. Bytes shared by overlapping tensors are written once for each of
  // them.
  for (const auto& e : entries) {
    for (uint64_t b = e.start; b + 4 <= e.end; b += 4) {
      util::store_le<uint16_t>(w, f16::single_to_half_bits(util::load_le<uint32_t>(data + b)));
      w += 2;
    }
  }
  if (auto r = io::write_file(dst, out.data(), out.size()); !r.ok()) return Err("writing " + dst + ": " + r.error());
  return Unit{};
}

}  // namespace pelnar::encoder::safetensors
