// Reading an index file whose format records its own length: in a header
// (a count of fixed rows, a footer offset) or as the end of its last
// record (a count of records, each with its own length). The file is read
// from its start in growing steps (each as long as what came before) only
// as far as its format needs to tell that length, then no further: a file
// grown past it (a sparse tail of gigabytes, appended bytes) is damage,
// found by its size, and costs at most about twice what the format
// records, never a read of the growth. A file shorter than its recorded
// length is damage too, and so is one that ends before its format can tell
// that length (cut inside its header or its records): its bytes imply a
// least length, which it falls short of.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::util {

// What a format tells of its length from the first bytes of a file.
struct RecordedLength {
  enum class Kind : uint8_t {
    More,        // these bytes do not tell yet: read more; the file is at
                 // least `len` bytes long (0: longer than these bytes)
    Known,       // the file's length is `len`
    Unreadable,  // not this format (a wrong magic, a count past any bound):
                 // the bytes read so far go to the caller, whose decoder
                 // refuses them with its own text
  };
  Kind kind = Kind::More;
  uint64_t len = 0;

  static RecordedLength more(uint64_t at_least = 0) { return {Kind::More, at_least}; }
  static RecordedLength known(uint64_t len) { return {Kind::Known, len}; }
  static RecordedLength unreadable() { return {Kind::Unreadable, 0}; }
};

// Answers, from a prefix of the file, what its format records. Called with
// ever longer prefixes of the same file (each at least one byte longer than
// the one before, or the whole file), so a measure may remember how far it
// got.
using MeasureLength = std::function<RecordedLength(std::span<const uint8_t> prefix)>;

// The bytes of the index file at `path` (opened as util/index_file.h
// opens every such file) up to the length its format records. A file whose
// size differs from that length is an InvalidData error led by its path,
// "<path>: 1073741824 bytes, its records end at 147"; one that ends before
// its format can tell that length is one too, naming the least length its
// bytes imply, "<path>: 100 bytes, its records end at 147 or later"; a
// recorded length past `max_bytes` is "<path>: is larger than <max_bytes>
// bytes". A file the measure finds unreadable (another format) is handed
// back as far as it was read (never past `max_bytes`), for the caller's
// decoder to refuse, and so is one cut short with `cut` HandBack (for a
// reader whose format reads a short file as the records that fit). `st`,
// when given, receives what fstat said of the file opened.
enum class CutFile { Refuse, HandBack };
Result<std::vector<uint8_t>, IoError> read_recorded(const std::string& path, uint64_t max_bytes,
                                                    const MeasureLength& measure, struct stat* st = nullptr,
                                                    CutFile cut = CutFile::Refuse);

// The length its format records of the index file at `path` (`recorded`)
// and its size, the file read only as far as its format needs to tell that
// length (as read_recorded reads), never on to it. `recorded` is none when
// the file ends before its format can tell (`at_least` is then the least
// length its bytes imply, past its size), or the measure finds it
// unreadable (`at_least` none too; its reader refuses it). Errors: a
// recorded length past `max_bytes` (as read_recorded says it), the
// system's.
struct RecordedSize {
  std::optional<uint64_t> recorded;
  std::optional<uint64_t> at_least;
  uint64_t size = 0;
};
Result<RecordedSize, IoError> measure_recorded(const std::string& path, uint64_t max_bytes,
                                               const MeasureLength& measure);

// The text of a file whose size is not the length it records:
// "<path>: <size> bytes, its <what> <recorded>" (what: "records end at",
// "header records", "footer ends at", ...).
std::string length_disagrees(const std::string& path, uint64_t size, std::string_view what, uint64_t recorded);

// The text of a file that ends before its format tells its length, `at_least`
// being the least length its bytes imply: "<path>: <size> bytes, its records
// end at <at_least> or later".
std::string cut_inside_records(const std::string& path, uint64_t size, uint64_t at_least);

// What the reuse check of a build says of the index file at `path` whose
// format records its length: a size other than that length (grown, cut,
// cut before the format can tell it, as read_recorded says them), a file of
// another format ("<path>: <size> bytes, not of its format"), a recorded
// length past `max_bytes`; none when it agrees or cannot be opened for a
// reason of the system's (a missing file). The file is measured, not read.
std::optional<std::string> recorded_length_damage(const std::string& path, uint64_t max_bytes,
                                                  const MeasureLength& measure);

}  // namespace pelnar::util
