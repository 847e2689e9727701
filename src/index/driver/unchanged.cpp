/*
 * Compares the current scan with the prior entries and, when nothing differs, fills a report from
 * the prior generation. try_unchanged_exit runs its tests in order: equal lists, then stamp and
 * flags, then the store's files, and only then the costly hashing of racy files. A failed test
 * gives none, so the exit is not taken.
 */
#include "index/driver/unchanged.h"

#include <sys/stat.h>

#include <cstring>

#include "families/file_io.h"
#include "families/names_family.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "ingest/tree_file.h"
#include "kgstore/kgstore.h"
#include "util/bytes.h"

namespace pelnar::index {

namespace {

// A file rewritten this close to the reference can keep the same recorded time, so an equal stat
// alone does not prove equal content.
constexpr uint64_t kRacyNs = 2'000'000'000;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The 44-byte floor covers the hash, which fills bytes 24 to 31. A product of another format
// generation gives none, since that offset is read only under the current layout.
std::optional<uint64_t> stored_hash(const ingest::pack::PackReader& pack, const std::string& path) {
  const ingest::pack::Slot* s = pack.lookup(path);
  if (!s) return std::nullopt;
  auto body = pack.slot_body(*s);
  if (!body || body->size() < 44) return std::nullopt;
  const uint8_t* p = body->data();
  if (std::memcmp(p, "PPRD", 4) != 0 || util::load_le<uint32_t>(p + 4) != ingest::product::kFormatGeneration)
    return std::nullopt;
  return util::load_le<uint64_t>(p + 24);
}

}  // namespace

bool is_racy(uint64_t mtime_ns, uint64_t reference_ns) {
  // Subtracting the smaller time keeps the unsigned difference from wrapping. With the reference
  // at 10 s, 11.5 s is racy but 12 s, exactly 2 s away, is not.
  const uint64_t d = mtime_ns > reference_ns ? mtime_ns - reference_ns : reference_ns - mtime_ns;
  return d < kRacyNs;
}

bool racy_files_match(const std::vector<ingest::FileStat>& files, uint64_t reference_ns,
                      const std::string& prior_dir, const std::string& root,
                      const std::unordered_set<std::string>* skip) {
  std::shared_ptr<const ingest::pack::PackReader> pack;
  for (const ingest::FileStat& f : files) {
    if (!is_racy(f.mtime_ns, reference_ns)) continue;
    if (skip && skip->count(f.path)) continue;
    if (!pack) {
      pack = ingest::pack::PackReader::open_rooted(prior_dir, root);
      if (!pack) return false;
    }
    auto want = stored_hash(*pack, f.path);
    if (!want) return false;
    // Read only as the scan listed it (a file swapped since is no match),
    // and digested in chunks, whatever its size.
    ingest::TreeFileDigest digest;
    if (ingest::digest_tree_file(f, digest)) return false;
    if (digest.hash != *want) return false;
  }
  return true;
}

std::optional<IndexReport> try_unchanged_exit(const UnchangedInputs& in) {
  const PriorContext& cx = *in.prior;
  const auto& cur = cx.current.files;
  const auto& old = cx.prior_entries;
  if (cur.size() != old.size()) return std::nullopt;
  // Entries are compared by position, so a difference in order alone declines the exit.
  for (size_t i = 0; i < cur.size(); ++i)
    if (cur[i] != old[i]) return std::nullopt;
  if (cx.current.stamp != in.prior_stamp || in.verify || !in.sigs_usable) return std::nullopt;
  const std::string& p = in.prior_dir;
  if (!is_regular(p + "/nodes/toc.bin") && !(exists(p + "/strings.heap") && exists(p + "/graph.bin")))
    return std::nullopt;
  if (!racy_files_match(cur, cx.reference_time_ns, p, cx.source_root)) return std::nullopt;
  // Best effort: a failed load or write is ignored and does not itself decline the exit.
  if (!exists(p + "/names.idx") && !families::names::has_family(p)) {
    if (auto g = kgstore::load(p); g.ok()) (void)g.value().write_names_index(p);
  }
  auto nodes = kgstore::peek_node_count(p);
  if (!nodes.ok()) return std::nullopt;
  IndexReport r;
  r.cache_check = kCacheFastStat;
  r.files_replayed = cur.size();
  r.nodes = nodes.value();
  r.unchanged = true;
  r.graph_carried = true;
  return r;
}

}  // namespace pelnar::index
