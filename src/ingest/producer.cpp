#include "ingest/producer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "ingest/extracted.h"
#include "ingest/identity.h"
#include "ingest/tree_file.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::ingest {

FreshProductSink pack_sink(util::Sender<pack::PackMsg> tx) {
  auto shared = std::make_shared<util::Sender<pack::PackMsg>>(std::move(tx));
  return [shared](std::string path, pack::Buffer bytes) -> Result<Unit, IoError> {
    if (shared->send(pack::PackMsg{std::move(path), std::move(bytes)})) {
      return Err(IoError::other(std::string(kPackSinkClosed)));
    }
    return Unit{};
  };
}

bool is_blob_name(std::string_view name) {
  if (name.size() != 68 || !name.ends_with(".ppb")) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_blob_file(const std::string& path) {
  auto bytes = util::read_index_file(path);
  return bytes && product::decode_product(*bytes).ok();
}

std::string blob_name(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = util::blake3(path);
  std::string out;
  out.reserve(digest.size() * 2 + 4);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += ".ppb";
  return out;
}

namespace {

// Reads the whole file into `out` (emptied first) as every index file is
// read (util/index_file.h); false on any failure. A file of the tree is
// read with read_tree_file.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  auto read = util::read_index_file(path);
  if (!read) return false;
  out = std::move(read).value();
  return true;
}

void trim(std::vector<uint8_t>& buf) {
  if (buf.capacity() > kScratchCap) {
    std::vector<uint8_t>().swap(buf);
    buf.reserve(kScratchCap);
  }
}

void count_errors(ProducerEnv& env, uint32_t error_nodes, uint64_t error_bytes) {
  if (error_nodes == 0) return;
  env.files_with_parse_errors.fetch_add(1, std::memory_order_relaxed);
  env.parse_errors.fetch_add(error_nodes, std::memory_order_relaxed);
  env.parse_error_bytes.fetch_add(error_bytes, std::memory_order_relaxed);
}

bool identity_matches(const ProducerEnv& env, const std::string& path, uint64_t identity) {
  return extraction_identity_fits_path(path, env.rules_fingerprint, identity);
}

// Source 1: a blob of the products directory. None falls through.
std::optional<Result<StreamWork, IoError>> from_blob(ProducerEnv& env, const FileStat& stat) {
  if (env.blob_names.empty()) return std::nullopt;
  const std::string name = blob_name(stat.path);
  if (!env.blob_names.count(name)) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!read_file(env.products_dir + "/" + name, bytes)) return std::nullopt;
  auto decoded = product::decode_product(bytes);
  if (!decoded) return std::nullopt;
  product::FileProduct p = std::move(decoded.value());
  if (p.size != stat.size || p.mtime_ns != stat.mtime_ns) return std::nullopt;
  if (!identity_matches(env, stat.path, p.extraction_identity)) return std::nullopt;
  if (!content_check(env.prior_manifest_ns, env.verify, p.mtime_ns, true, p.source_hash, stat)) {
    return std::nullopt;
  }
  count_errors(env, p.error_nodes, p.error_bytes);
  if (env.pack_tx.send(pack::PackMsg{stat.path, std::move(bytes)})) {
    return Result<StreamWork, IoError>(Err(IoError::other(std::string(kPackWriterFailed))));
  }
  StreamWork w;
  w.kind = StreamWork::Kind::Cached;
  w.path = stat.path;
  w.product = std::move(p);
  return Result<StreamWork, IoError>(std::move(w));
}

// Source 2: the prior pack's entry, validated from its header.
bool from_prior(ProducerEnv& env, const FileStat& stat) {
  if (!env.prior) return false;
  const pack::Slot* slot = env.prior->lookup(stat.path);
  if (!slot) return false;
  const std::span<const uint8_t> file = env.prior->store_bytes(slot->bucket);
  const uint64_t off = slot->body_offset;
  const uint64_t len = slot->body_len;
  if (off > file.size() || len > file.size() - off) return false;
  if (len < kMinPriorEntry) return false;
  const auto bytes = file.subspan(off, len);
  const uint8_t* h = bytes.data();
  if (std::string_view(reinterpret_cast<const char*>(h), 4) != product::kMagic) return false;
  if (util::load_le<uint32_t>(h + 4) != product::kFormatGeneration) return false;
  if (util::load_le<uint64_t>(h + product::kOffSize) != stat.size) return false;
  if (util::load_le<uint64_t>(h + product::kOffMtime) != stat.mtime_ns) return false;
  if (!identity_matches(env, stat.path, util::load_le<uint64_t>(h + product::kOffIdentity))) return false;
  if (!content_check(env.prior_manifest_ns, env.verify, stat.mtime_ns, true,
                     util::load_le<uint64_t>(h + product::kOffSourceHash), stat)) {
    return false;
  }
  if (!product::decode_product_view(bytes)) return false;
  const uint32_t error_nodes = util::load_le<uint32_t>(h + product::kOffErrorNodes);
  const uint64_t error_bytes =
      len >= product::kHeaderSize ? util::load_le<uint64_t>(h + product::kOffErrorBytes) : 0;
  count_errors(env, error_nodes, error_bytes);
  return true;
}

// The work of a file extracted and encoded: its product bytes, what the
// extraction found, and the errors it counted.
StreamWork parsed_encoded(ProducerEnv& env, const FileStat& stat, pack::Buffer buf,
                          std::unique_ptr<FreshExtraction> fresh, uint32_t error_nodes, uint64_t error_bytes) {
  count_errors(env, error_nodes, error_bytes);
  StreamWork w;
  w.kind = StreamWork::Kind::ParsedEncoded;
  w.path = stat.path;
  w.bytes = std::move(buf);
  w.fresh = std::move(fresh);
  return w;
}

// The work of a file past the size cap: its product without its tree,
// from the digest of its bytes. Nothing of the file is kept in memory.
StreamWork produce_too_large(ProducerEnv& env, const FileStat& stat) {
  pack::Buffer buf = env.pool.take().value_or(pack::Buffer{});
  auto skip = [&](std::string why = {}) {
    env.pool.give(std::move(buf));
    env.leave_out(stat.path, std::move(why));
    return StreamWork{};
  };
  TreeFileDigest digest;
  if (auto why = digest_tree_file(stat, digest)) return skip(std::move(*why));
  if (env.extractor == nullptr) return skip();
  auto fresh = std::make_unique<FreshExtraction>();
  const auto stats = too_large_product_kept(*env.extractor, stat.path, digest.length, digest.hash,
                                            FileRecord{stat.size, stat.mtime_ns}, buf, *fresh);
  if (!stats) return skip();
  env.note_treeless(stat.path, TreelessReason::TooLarge);
  return parsed_encoded(env, stat, std::move(buf), std::move(fresh), stats->error_nodes, stats->error_bytes);
}

}  // namespace

bool content_check(uint64_t prior_manifest_ns, bool verify, uint64_t mtime_ns, bool has_hash, uint64_t hash,
                   const FileStat& file) {
  const uint64_t gap = prior_manifest_ns > mtime_ns ? prior_manifest_ns - mtime_ns : mtime_ns - prior_manifest_ns;
  if (!verify && gap >= kRacyWindowNs) return true;
  // Digested in chunks: a file of any size is checked in bounded memory.
  TreeFileDigest digest;
  if (!has_hash || digest_tree_file(file, digest)) return false;
  return digest.hash == hash;
}

Result<StreamWork, IoError> produce(ProducerEnv& env, const FileStat& stat, std::vector<uint8_t>& source,
                                   std::vector<uint8_t>& scratch) {
  if (auto cached = from_blob(env, stat)) return std::move(*cached);
  if (from_prior(env, stat)) {
    StreamWork w;
    w.kind = StreamWork::Kind::Reused;
    w.path = stat.path;
    return w;
  }

  // A file past the size cap is not parsed, and so not read whole: its
  // product is made from its digest, read in chunks, whatever its size.
  if (FileParseBudget::current().too_large(stat.size)) return produce_too_large(env, stat);

  // From here the file is read and parsed: its tree is bounded with the
  // other workers' by the gate.
  TreeGate::Lease lease = env.tree_gate ? env.tree_gate->enter(stat.size) : TreeGate::Lease();
  pack::Buffer buf = env.pool.take().value_or(pack::Buffer{});
  source.clear();
  if (source.capacity() > kScratchCap) trim(source);
  if (scratch.capacity() > kScratchCap) {
    trim(scratch);
    scratch.clear();
  }
  auto skip = [&](std::string why = {}) {
    env.pool.give(std::move(buf));
    env.leave_out(stat.path, std::move(why));
    return StreamWork{};
  };
  // A file gone, unreadable or no longer the one the scan listed is left
  // out with the reason.
  if (auto why = read_tree_file(stat, source)) return skip(std::move(*why));
  std::string_view text(reinterpret_cast<const char*>(source.data()), source.size());
  // The parts are kept for the stream to apply; their texts view the
  // document, the repaired text below, or `source`, which the worker keeps
  // until it has applied them.
  auto fresh = std::make_unique<FreshExtraction>();
  // Text that is not UTF-8 (a Latin-1 comment, a stray byte) is parsed in
  // its repaired form, each ill-formed part one U+FFFD; the product still
  // records the hash of the file's own bytes, so the cache checks hold.
  std::string& repaired = fresh->repaired;
  if (!utf8::valid(text)) {
    repaired = utf8::to_valid(text);
    text = repaired;
  }
  if (env.extractor == nullptr) return skip();
  const size_t at = buf.size();
  TreelessReason treeless = TreelessReason::None;
  const auto stats = extract_product_kept(*env.extractor, stat.path, text, FileRecord{stat.size, stat.mtime_ns},
                                          buf, *fresh, &treeless);
  if (!stats) return skip();
  if (treeless != TreelessReason::None) env.note_treeless(stat.path, treeless);
  if (!repaired.empty() && buf.size() >= at + product::kOffSourceHash + 8) {
    util::store_le<uint64_t>(buf.data() + at + product::kOffSourceHash,
                             util::xxh3_64(std::span<const uint8_t>(source)));
  }
  StreamWork w =
      parsed_encoded(env, stat, std::move(buf), std::move(fresh), stats->error_nodes, stats->error_bytes);
  w.tree_lease = std::move(lease);
  return w;
}

}  // namespace pelnar::ingest
