/*
 * Turns the kind and stored values of a SegmentError into its display text, and the error into an
 * IoError. kind_text picks the wording, text() leads it with the file's path when one is recorded,
 * and to_io_error() wraps that text for the kinds other than Io.
 */
#include "segment/segment_error.h"

#include <cstdio>

namespace pelnar::segment {

namespace {

std::string kind_text(SegmentError::Kind kind, uint64_t a_, uint64_t b_, const std::string& detail_,
                      const IoError& io_) {
  using Kind = SegmentError::Kind;
  switch (kind) {
    case Kind::TooSmall:
      // A header page and a footer page at least.
      return std::to_string(a_) + " bytes, its footer ends at " + std::to_string(2 * 4096) + " or later";
    case Kind::BadMagic:
      return "bad segment magic";
    case Kind::BadFooterMagic:
      return "bad footer magic";
    case Kind::BadVersion:
      return "unsupported segment format version " + std::to_string(a_);
    case Kind::Corrupt:
      return "corrupt segment: " + detail_;
    case Kind::HeaderHash:
      return "header blake3 mismatch (torn write or corruption)";
    case Kind::SegmentHash:
      return "segment blake3 mismatch (torn write or corruption)";
    case Kind::ColumnHash: {
      char buf[32];
      // Zero-padded to 16 digits: a name hash of 0x1a prints as 0x000000000000001a.
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(a_));
      return std::string("column 0x") + buf + " xxh3 mismatch";
    }
    case Kind::Empty:
      return "cannot build an empty segment (no columns)";
    case Kind::RowMismatch:
      // a_ holds the expected count and b_ the one got, so they print in reverse order.
      return "column row count mismatch: got " + std::to_string(b_) + ", expected " +
             std::to_string(a_);
    case Kind::RaggedColumn:
      return "raw column length " + std::to_string(a_) + " is not a multiple of stride " +
             std::to_string(b_);
    case Kind::Io:
      return io_.text();
  }
  return "segment error";
}

}  // namespace

std::string SegmentError::text() const {
  std::string base = kind_text(kind_, a_, b_, detail_, io_);
  // at() leaves where_ empty for Corrupt, whose detail takes the path instead, and for Io.
  if (where_.empty()) return base;
  return where_ + ": " + base;
}

IoError SegmentError::to_io_error() const {
  if (kind_ == Kind::Io) return io_;
  return IoError::other(text());
}

}  // namespace pelnar::segment
