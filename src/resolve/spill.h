// The byte layouts of the build's scratch spills, one encoder and one
// decoder per row: the 40-byte reference record, the request, argument,
// parameter and return rows (variable, texts behind length prefixes) and the
// 76-byte signature row. All integers little-endian, no header anywhere.
// The streaming phase writes with the encoders; the link phase reads with
// the decoders. RefSpillWriter writes the reference spill.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "references/requests.h"
#include "resolve/args.h"
#include "resolve/reference.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::resolve {

inline constexpr size_t kRefRecordBytes = 40;
inline constexpr size_t kSigRecordBytes = 76;

// Reference record: source u64 @0, name @8, path @12, qualifier @16,
// span_start @20, span_end @24, kind u8 @28, mode u8 @29, alias @30,
// receiver_type @34, receiver_evidence u8 @38, call_arity u8 @39.
void encode_reference(const Reference& r, uint8_t* out);
// Copies every field; a kind above 4 reads as 4, a mode above 3 as 0. A
// name or path of 0 is a broken spill and throws ("spill wrote a valid name
// id", then "... path id").
Reference decode_reference(const uint8_t* in);

struct ReturnRow {
  std::string name;
  std::string type;
  friend bool operator==(const ReturnRow&, const ReturnRow&) = default;
};

// Row encoders. A text longer than its length field allows is cut at the
// last character boundary that fits; a parameter row keeps its first 65,535
// names. Every row written reads back with the decoders below.
void append_request_row(std::vector<uint8_t>& out, const references::requests::ReqRow& row);
void append_arg_row(std::vector<uint8_t>& out, const ArgRec& row);
void append_param_row(std::vector<uint8_t>& out, const ParamRow& row);
void append_return_row(std::vector<uint8_t>& out, std::string_view name, std::string_view type);
void append_sig_row(std::vector<uint8_t>& out, const similar::SigRow& row);

// Row decoders: read one row at `pos` (advanced past it), checking the
// fields in their order. Answer null, or the spill's fixed message for the
// first offending field.
const char* decode_request_row(std::span<const uint8_t> bytes, size_t& pos, references::requests::ReqRow& row);
const char* decode_arg_row(std::span<const uint8_t> bytes, size_t& pos, ArgRec& row);
// The same record with its texts as views into `bytes`.
const char* decode_arg_view(std::span<const uint8_t> bytes, size_t& pos, ArgView& row);
const char* decode_param_row(std::span<const uint8_t> bytes, size_t& pos, ParamRow& row);
const char* decode_return_row(std::span<const uint8_t> bytes, size_t& pos, ReturnRow& row);
similar::SigRow decode_sig_row(const uint8_t* in);

// The finished reference spill: its file, the import references written
// (in writing order) and the record count.
struct RefSpill {
  std::string path;
  std::vector<Reference> imports;
  uint64_t count = 0;
};

class RefSpillWriter {
 public:
  static Result<RefSpillWriter, IoError> create(std::string path);
  RefSpillWriter(RefSpillWriter&& o) noexcept;
  RefSpillWriter& operator=(RefSpillWriter&&) = delete;
  ~RefSpillWriter();

  // Appends one record (imports are also kept in memory).
  Result<Unit, IoError> write(const Reference& r);
  // Flushes and closes; the writer is spent either way.
  Result<RefSpill, IoError> finish() &&;

 private:
  explicit RefSpillWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<Unit, IoError> flush();

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buffer_;
  std::vector<Reference> imports_;
  uint64_t count_ = 0;
};

}  // namespace pelnar::resolve
