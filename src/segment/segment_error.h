// SegmentError: what can go wrong building or reading a segment file. Each
// variant displays a fixed English text; callers that report I/O errors
// carry it inside an IoError whose text is that display text.
#pragma once

#include <cstdint>
#include <string>

#include "util/io_error.h"

namespace pelnar::segment {

class SegmentError {
 public:
  enum class Kind : uint8_t {
    TooSmall,
    BadMagic,
    BadFooterMagic,
    BadVersion,
    Corrupt,
    HeaderHash,
    SegmentHash,
    ColumnHash,
    Empty,
    RowMismatch,
    RaggedColumn,
    Io,
  };

  static SegmentError too_small(uint64_t file_len) { return {Kind::TooSmall, file_len, 0}; }
  static SegmentError bad_magic() { return {Kind::BadMagic, 0, 0}; }
  static SegmentError bad_footer_magic() { return {Kind::BadFooterMagic, 0, 0}; }
  static SegmentError bad_version(uint32_t version) { return {Kind::BadVersion, version, 0}; }
  static SegmentError corrupt(std::string detail) {
    SegmentError e{Kind::Corrupt, 0, 0};
    e.detail_ = std::move(detail);
    return e;
  }
  static SegmentError header_hash() { return {Kind::HeaderHash, 0, 0}; }
  static SegmentError segment_hash() { return {Kind::SegmentHash, 0, 0}; }
  static SegmentError column_hash(uint64_t name_hash) { return {Kind::ColumnHash, name_hash, 0}; }
  static SegmentError empty() { return {Kind::Empty, 0, 0}; }
  static SegmentError row_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::RowMismatch, expected, got};
  }
  static SegmentError ragged_column(uint64_t len, uint32_t stride) {
    return {Kind::RaggedColumn, len, stride};
  }
  static SegmentError io(IoError error) {
    SegmentError e{Kind::Io, 0, 0};
    e.io_ = std::move(error);
    return e;
  }
  // An I/O error met reading `path`: the system's own error (a missing or
  // unreadable file) is led by the path, other texts stand as they are.
  static SegmentError io_at(const std::string& path, IoError error) {
    if (error.kind == IoKind::Os && !error.msg.starts_with(path + ": ")) error.msg = path + ": " + error.msg;
    return io(std::move(error));
  }

  // The same error about the file at `path`: its text names the file
  // ("corrupt segment: <path>: footer past end", "<path>: bad segment
  // magic"). An Io error keeps its own text, which names the file already.
  SegmentError at(const std::string& path) && {
    if (kind_ == Kind::Corrupt) detail_ = path + ": " + detail_;
    else if (kind_ != Kind::Io) where_ = path;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // TooSmall: file length; BadVersion: version; ColumnHash: name hash;
  // RowMismatch: expected; RaggedColumn: length.
  uint64_t first() const { return a_; }
  // RowMismatch: got; RaggedColumn: stride.
  uint64_t second() const { return b_; }
  // Corrupt: the fixed detail text.
  const std::string& detail() const { return detail_; }
  // Io: the wrapped I/O error, the underlying cause.
  const IoError& io_error() const { return io_; }

  // The display text, e.g. "bad segment magic".
  std::string text() const;
  std::string message() const { return text(); }
  // The I/O error an Io variant wraps; null for every other variant.
  const IoError* cause() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // The error as an I/O error: Io gives the wrapped error, every other
  // variant an error of kind Other with the display text.
  IoError to_io_error() const;

 private:
  SegmentError(Kind k, uint64_t a, uint64_t b) : kind_(k), a_(a), b_(b) {}

  Kind kind_;
  uint64_t a_;
  uint64_t b_;
  std::string detail_;
  std::string where_;  // the file, for the kinds without a detail text
  IoError io_;
};

}  // namespace pelnar::segment
