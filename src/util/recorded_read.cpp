#include "util/recorded_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "util/index_file.h"

namespace pelnar::util {

namespace {

// The first read, and the least of every later one.
constexpr uint64_t kFirstStep = uint64_t{64} << 10;

// Reads bytes [have, want) of `fd` into `out`, looping over short reads;
// `out` ends at the last byte that came (a file cut short meanwhile).
Result<Unit, IoError> read_to(int fd, const std::string& path, std::vector<uint8_t>& out, uint64_t want) {
  const size_t have = out.size();
  try {
    out.resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    return Err(IoError::other("out of memory: cannot read " + path + " (" + std::to_string(want) + " bytes)"));
  }
  size_t got = have;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return Unit{};
}

}  // namespace

std::string length_disagrees(const std::string& path, uint64_t size, std::string_view what, uint64_t recorded) {
  return path + ": " + std::to_string(size) + " bytes, its " + std::string(what) + " " + std::to_string(recorded);
}

std::string cut_inside_records(const std::string& path, uint64_t size, uint64_t at_least) {
  return length_disagrees(path, size, "records end at", at_least) + " or later";
}

namespace {

// The least length a file must have whose format, shown its first
// `shown` bytes, asked for more (`r`).
uint64_t least_length(const RecordedLength& r, uint64_t shown) { return std::max(r.len, shown + 1); }

// read_recorded's loop; `to_end` reads on to the recorded length, else
// `known` receives it and the read stops there, or `at_least` receives the
// least length of a file that ends before its format tells it.
Result<std::vector<uint8_t>, IoError> read_prefix(const std::string& path, uint64_t max_bytes,
                                                  const MeasureLength& measure, struct stat* st, bool to_end,
                                                  std::optional<uint64_t>* known, std::optional<uint64_t>* at_least,
                                                  CutFile cut_file = CutFile::Refuse) {
  // The size bound applies to what the format records, not to the file:
  // a file grown past any bound is named by its recorded length.
  PELNAR_TRY_ASSIGN(IndexFile file, open_index_file(path, kNoSizeBound));
  if (st) *st = file.st;
  const uint64_t size = file.size();
  const uint64_t cap = std::min(size, max_bytes);
  std::vector<uint8_t> bytes;
  uint64_t step = kFirstStep;
  // Ends before its format tells its length: cut short.
  auto cut = [&](const RecordedLength& r, uint64_t size_now) -> Result<std::vector<uint8_t>, IoError> {
    const uint64_t least = least_length(r, bytes.size());
    if (!to_end) {
      *at_least = least;
      return std::move(bytes);
    }
    if (cut_file == CutFile::HandBack) return std::move(bytes);
    return Err(IoError::invalid_data(cut_inside_records(path, size_now, least)));
  };
  RecordedLength asked = RecordedLength::more();
  for (;;) {
    const uint64_t want = std::min(cap, bytes.size() + step);
    if (want > bytes.size()) {
      const size_t before = bytes.size();
      PELNAR_TRY(read_to(file.fd.get(), path, bytes, want));
      // Cut short while read: what came is all there is.
      if (bytes.size() == before) return cut(asked, bytes.size());
    }
    const RecordedLength r = measure(bytes);
    switch (r.kind) {
      case RecordedLength::Kind::Unreadable:
        return bytes;
      case RecordedLength::Kind::Known:
        if (r.len > max_bytes)
          return Err(IoError::invalid_data(path + ": is larger than " + std::to_string(max_bytes) + " bytes"));
        if (!to_end) {
          *known = r.len;
          return bytes;
        }
        if (r.len != size) return Err(IoError::invalid_data(length_disagrees(path, size, "records end at", r.len)));
        if (r.len > bytes.size()) PELNAR_TRY(read_to(file.fd.get(), path, bytes, r.len));
        bytes.resize(std::min<uint64_t>(bytes.size(), r.len));
        return bytes;
      case RecordedLength::Kind::More:
        asked = r;
        break;
    }
    if (bytes.size() >= cap) {
      if (size > max_bytes)
        return Err(IoError::invalid_data(path + ": is larger than " + std::to_string(max_bytes) + " bytes"));
      return cut(r, size);  // ends inside its records
    }
    step = std::max<uint64_t>(kFirstStep, bytes.size());
  }
}

}  // namespace

Result<std::vector<uint8_t>, IoError> read_recorded(const std::string& path, uint64_t max_bytes,
                                                    const MeasureLength& measure, struct stat* st, CutFile cut) {
  return read_prefix(path, max_bytes, measure, st, true, nullptr, nullptr, cut);
}

Result<RecordedSize, IoError> measure_recorded(const std::string& path, uint64_t max_bytes,
                                               const MeasureLength& measure) {
  RecordedSize out;
  struct stat st {};
  PELNAR_TRY(read_prefix(path, max_bytes, measure, &st, false, &out.recorded, &out.at_least));
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

std::optional<std::string> recorded_length_damage(const std::string& path, uint64_t max_bytes,
                                                  const MeasureLength& measure) {
  auto m = measure_recorded(path, max_bytes, measure);
  if (!m) return m.error().kind == IoKind::Os ? std::nullopt : std::optional<std::string>(m.error().text());
  if (m->recorded) {
    if (*m->recorded == m->size) return std::nullopt;
    return length_disagrees(path, m->size, "records end at", *m->recorded);
  }
  if (m->at_least) return cut_inside_records(path, m->size, *m->at_least);
  return path + ": " + std::to_string(m->size) + " bytes, not of its format";
}

}  // namespace pelnar::util
