/*
 * Packs rows into bytes for the build's scratch files and unpacks them again. References and
 * signatures sit at fixed offsets, while the other rows put each text behind its length. Encoders
 * append to the caller's buffer and cut a text to what its length field can hold; the
 * variable-length decoders move a shared position forward, compare what is left before each read
 * and answer a message at the first failure. RefSpillWriter gathers encoded references in a
 * buffer, writes them out in chunks, and at finish gives up path, imports and count together with
 * its descriptor.
 */
#include "resolve/spill.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/bytes.h"
#include "util/utf8.h"

namespace pelnar::resolve {

using references::requests::ReqRow;

// The two single bytes at 28 and 29 leave alias and receiver_type unaligned, so values are stored
// byte by byte instead of copying the struct. The last byte written is 39, which fills
// kRefRecordBytes exactly; the caller provides that room.
void encode_reference(const Reference& r, uint8_t* out) {
  util::store_le<uint64_t>(out + 0, r.source);
  util::store_le<uint32_t>(out + 8, r.name);
  util::store_le<uint32_t>(out + 12, r.path);
  util::store_le<uint32_t>(out + 16, r.qualifier);
  util::store_le<uint32_t>(out + 20, r.span_start);
  util::store_le<uint32_t>(out + 24, r.span_end);
  out[28] = r.kind;
  out[29] = r.mode;
  util::store_le<uint32_t>(out + 30, r.alias);
  util::store_le<uint32_t>(out + 34, r.receiver_type);
  out[38] = r.receiver_evidence;
  out[39] = r.call_arity;
}

Reference decode_reference(const uint8_t* in) {
  Reference r;
  r.source = util::load_le<uint64_t>(in + 0);
  r.name = util::load_le<uint32_t>(in + 8);
  r.path = util::load_le<uint32_t>(in + 12);
  r.qualifier = util::load_le<uint32_t>(in + 16);
  r.span_start = util::load_le<uint32_t>(in + 20);
  r.span_end = util::load_le<uint32_t>(in + 24);
  r.kind = in[28] > 4 ? 4 : in[28];
  r.mode = known_mode(in[29]);
  r.alias = util::load_le<uint32_t>(in + 30);
  r.receiver_type = util::load_le<uint32_t>(in + 34);
  r.receiver_evidence = in[38];
  r.call_arity = in[39];
  if (r.name == 0) internal_failure("spill wrote a valid name id");
  if (r.path == 0) internal_failure("spill wrote a valid path id");
  return r;
}

namespace {

// T alone sets the width of the field, so callers spell it out instead of letting the argument's
// type decide.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  util::store_le<T>(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}

void put_text(std::vector<uint8_t>& out, std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }

// Reads `n` bytes at pos as text, or fails.
bool take(std::span<const uint8_t> bytes, size_t& pos, size_t n, std::string_view& text) {
  // Subtracting from the size cannot overflow as pos + n could. It relies on pos being no larger
  // than the size, which holds because pos moves only after a check like this one.
  if (bytes.size() - pos < n) return false;
  text = std::string_view(reinterpret_cast<const char*>(bytes.data() + pos), n);
  pos += n;
  return true;
}

}  // namespace

// Both texts are cut before anything is written, so each length field agrees with the bytes behind
// it. A verb of 3 bytes and a target of 10 take 17 + 3 + 2 + 10 = 32 bytes.
void append_request_row(std::vector<uint8_t>& out, const ReqRow& row) {
  const auto verb = utf8::prefix(row.verb, 0xFF);
  const auto target = utf8::prefix(row.target, 0xFFFF);
  put<uint64_t>(out, row.id);
  put<uint32_t>(out, row.start);
  put<uint32_t>(out, row.end);
  put<uint8_t>(out, static_cast<uint8_t>(verb.size()));
  put_text(out, verb);
  put<uint16_t>(out, static_cast<uint16_t>(target.size()));
  put_text(out, target);
}

// An absent text and an empty one are both stored with length 0, so the decoder answers none for
// either.
void append_arg_row(std::vector<uint8_t>& out, const ArgRec& row) {
  const auto expr = utf8::prefix(row.expr ? std::string_view(*row.expr) : std::string_view{}, 0xFFFF);
  const auto kw = utf8::prefix(row.keyword ? std::string_view(*row.keyword) : std::string_view{}, 0xFF);
  put<uint64_t>(out, row.caller);
  put<uint32_t>(out, row.span_start);
  put<uint32_t>(out, row.span_end);
  put<uint16_t>(out, row.position);
  put<uint8_t>(out, row.kind);
  put<uint8_t>(out, row.receiver_call ? 1 : 0);
  put<uint16_t>(out, static_cast<uint16_t>(expr.size()));
  put_text(out, expr);
  put<uint8_t>(out, static_cast<uint8_t>(kw.size()));
  put_text(out, kw);
}

void append_param_row(std::vector<uint8_t>& out, const ParamRow& row) {
  // The clamped count goes into the field and bounds the loop, so the reader finds as many names
  // as the field promises.
  const size_t n = std::min<size_t>(row.names.size(), 0xFFFF);
  put<uint64_t>(out, row.callee);
  put<uint16_t>(out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const auto name = utf8::prefix(row.names[i], 0xFF);
    put<uint8_t>(out, static_cast<uint8_t>(name.size()));
    put_text(out, name);
  }
}

void append_return_row(std::vector<uint8_t>& out, std::string_view name, std::string_view type) {
  const auto n = utf8::prefix(name, 0xFF);
  const auto t = utf8::prefix(type, 0xFF);
  put<uint8_t>(out, static_cast<uint8_t>(n.size()));
  put_text(out, n);
  put<uint8_t>(out, static_cast<uint8_t>(t.size()));
  put_text(out, t);
}

// The signature bytes carry no length: decode_sig_row takes their number from the size of the
// array, so changing that size changes the record.
void append_sig_row(std::vector<uint8_t>& out, const similar::SigRow& row) {
  put<uint64_t>(out, row.id);
  put<uint32_t>(out, row.shingles);
  out.insert(out.end(), row.bytes.begin(), row.bytes.end());
}

// Only a pointer comes in, so the caller has to make sure that a whole record of kSigRecordBytes
// lies behind it.
similar::SigRow decode_sig_row(const uint8_t* in) {
  similar::SigRow r;
  r.id = util::load_le<uint64_t>(in);
  r.shingles = util::load_le<uint32_t>(in + 8);
  std::memcpy(r.bytes.data(), in + 12, r.bytes.size());
  return r;
}

// Fields are stored as they are read, so after a message row and pos may be left part way; only a
// null answer means a whole row.
const char* decode_request_row(std::span<const uint8_t> b, size_t& pos, ReqRow& row) {
  constexpr const char* kTrunc = "request spill truncated";
  // The fixed part is 8 bytes of id, 4 each for start and end and 1 for the verb's length, so one
  // check covers four reads.
  if (b.size() - pos < 17) return kTrunc;
  row.id = util::load_le<uint64_t>(b.data() + pos);
  row.start = util::load_le<uint32_t>(b.data() + pos + 8);
  row.end = util::load_le<uint32_t>(b.data() + pos + 12);
  const size_t lm = b[pos + 16];
  pos += 17;
  std::string_view text;
  if (!take(b, pos, lm, text)) return kTrunc;
  if (!utf8::valid(text)) return "request spill: non-utf8 method";
  row.verb.assign(text);
  if (b.size() - pos < 2) return kTrunc;
  const size_t lp = util::load_le<uint16_t>(b.data() + pos);
  pos += 2;
  if (!take(b, pos, lp, text)) return kTrunc;
  if (!utf8::valid(text)) return "request spill: non-utf8 path";
  row.target.assign(text);
  return nullptr;
}

// The texts in the view point into b, so the view is good only while those bytes stay in place.
const char* decode_arg_view(std::span<const uint8_t> b, size_t& pos, ArgView& row) {
  constexpr const char* kTrunc = "arg spill truncated";
  // The 22 bytes reach through the expression's length: 8 + 4 + 4 + 2 + 1 + 1 + 2.
  if (b.size() - pos < 22) return kTrunc;
  const uint8_t* p = b.data() + pos;
  row.caller = util::load_le<uint64_t>(p);
  row.span_start = util::load_le<uint32_t>(p + 8);
  row.span_end = util::load_le<uint32_t>(p + 12);
  row.position = util::load_le<uint16_t>(p + 16);
  row.kind = p[18];
  row.receiver_call = p[19] != 0;
  const size_t le = util::load_le<uint16_t>(p + 20);
  pos += 22;
  std::string_view text;
  if (!take(b, pos, le, text)) return kTrunc;
  if (le > 0 && !utf8::valid(text)) return "arg spill: non-utf8 expression";
  row.expr = le > 0 ? std::optional<std::string_view>(text) : std::nullopt;
  if (b.size() - pos < 1) return kTrunc;
  const size_t lk = b[pos];
  pos += 1;
  if (!take(b, pos, lk, text)) return kTrunc;
  if (lk > 0 && !utf8::valid(text)) return "arg spill: non-utf8 keyword";
  row.keyword = lk > 0 ? std::optional<std::string_view>(text) : std::nullopt;
  return nullptr;
}

// Decodes through the view form and then copies the texts, so the row outlives the buffer and both
// forms share their checks and messages.
const char* decode_arg_row(std::span<const uint8_t> b, size_t& pos, ArgRec& row) {
  ArgView view;
  if (const char* msg = decode_arg_view(b, pos, view)) return msg;
  row.caller = view.caller;
  row.span_start = view.span_start;
  row.span_end = view.span_end;
  row.position = view.position;
  row.kind = view.kind;
  row.receiver_call = view.receiver_call;
  row.expr = view.expr ? std::optional<std::string>(std::string(*view.expr)) : std::nullopt;
  row.keyword = view.keyword ? std::optional<std::string>(std::string(*view.keyword)) : std::nullopt;
  return nullptr;
}

const char* decode_param_row(std::span<const uint8_t> b, size_t& pos, ParamRow& row) {
  constexpr const char* kTrunc = "param spill truncated";
  if (b.size() - pos < 10) return kTrunc;
  row.callee = util::load_le<uint64_t>(b.data() + pos);
  const size_t n = util::load_le<uint16_t>(b.data() + pos + 8);
  pos += 10;
  // The caller may pass the same row again, and names are appended below, so those of the row
  // before have to go first.
  row.names.clear();
  // Each name takes at least its length byte.
  row.names.reserve(std::min(n, b.size() - pos));
  for (size_t i = 0; i < n; ++i) {
    if (b.size() - pos < 1) return kTrunc;
    const size_t l = b[pos];
    pos += 1;
    std::string_view text;
    if (!take(b, pos, l, text)) return kTrunc;
    if (!utf8::valid(text)) return "param spill: non-utf8 name";
    row.names.emplace_back(text);
  }
  return nullptr;
}

const char* decode_return_row(std::span<const uint8_t> b, size_t& pos, ReturnRow& row) {
  constexpr const char* kTrunc = "ret spill truncated";
  if (b.size() - pos < 1) return kTrunc;
  const size_t l1 = b[pos];
  pos += 1;
  std::string_view text;
  if (!take(b, pos, l1, text)) return kTrunc;
  if (!utf8::valid(text)) return "ret spill: non-utf8 name";
  row.name.assign(text);
  if (b.size() - pos < 1) return kTrunc;
  const size_t l2 = b[pos];
  pos += 1;
  if (!take(b, pos, l2, text)) return kTrunc;
  if (!utf8::valid(text)) return "ret spill: non-utf8 type";
  row.type.assign(text);
  return nullptr;
}

Result<RefSpillWriter, IoError> RefSpillWriter::create(std::string path) {
  // O_TRUNC drops what an earlier spill left at this path, and O_CLOEXEC keeps the descriptor out
  // of programs the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  return RefSpillWriter(fd, std::move(path));
}

RefSpillWriter::RefSpillWriter(RefSpillWriter&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), buffer_(std::move(o.buffer_)),
      imports_(std::move(o.imports_)), count_(o.count_) {
  // The descriptor marks who owns the file; -1 keeps the moved-from writer's destructor from
  // closing it under the new one.
  o.fd_ = -1;
}

RefSpillWriter::~RefSpillWriter() {
  // The descriptor is still open here only if finish was not called, and records left in the
  // buffer are then dropped.
  if (fd_ >= 0) ::close(fd_);
}

Result<Unit, IoError> RefSpillWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    // A write may take fewer bytes than offered, so the loop goes on from done; a call interrupted
    // by a signal is simply repeated.
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error_at(path_));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return Unit{};
}

Result<Unit, IoError> RefSpillWriter::write(const Reference& r) {
  if (fd_ < 0) return Err(IoError::other("reference spill writer is closed"));
  // Flushes before a record that would pass 8192 bytes: 204 records take 8160, so the 205th writes
  // them out first.
  if (buffer_.size() + kRefRecordBytes > 8192) PELNAR_TRY(flush());
  const size_t at = buffer_.size();
  buffer_.resize(at + kRefRecordBytes);
  encode_reference(r, buffer_.data() + at);
  if (r.kind == kKindImport) imports_.push_back(r);
  ++count_;
  return Unit{};
}

Result<RefSpill, IoError> RefSpillWriter::finish() && {
  if (fd_ < 0) return Err(IoError::other("reference spill writer is closed"));
  auto flushed = flush();
  const int fd = fd_;
  // The descriptor leaves the writer before any return below, or the destructor would close the
  // same number a second time.
  fd_ = -1;
  if (!flushed) {
    ::close(fd);
    return Err(std::move(flushed).error());
  }
  // Closing can report a write error that was held back until then, so a failed close fails the
  // whole spill.
  if (::close(fd) != 0) return Err(IoError::last_os_error_at(path_));
  return RefSpill{std::move(path_), std::move(imports_), count_};
}

}  // namespace pelnar::resolve
