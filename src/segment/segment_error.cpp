#include "segment/segment_error.h"

#include <cstdio>

namespace pelnar::segment {

std::string SegmentError::text() const {
  switch (kind_) {
    case Kind::TooSmall:
      return "segment too small: " + std::to_string(a_) + " bytes";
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
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(a_));
      return std::string("column 0x") + buf + " xxh3 mismatch";
    }
    case Kind::Empty:
      return "cannot build an empty segment (no columns)";
    case Kind::RowMismatch:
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

IoError SegmentError::to_io_error() const {
  if (kind_ == Kind::Io) return io_;
  return IoError::other(text());
}

}  // namespace pelnar::segment
