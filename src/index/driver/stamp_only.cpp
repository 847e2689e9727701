/*
 * Carries a prior generation forward when the changed files' encoded products differ from the
 * packed ones only in bytes 8 to 31. The decide phase settles this without writing. Staging then
 * carries the prior files over, rewrites those 24 bytes in private copies of the pack files and
 * saves the current manifest, and the commit publishes the result. A refusal becomes a
 * not-applicable outcome, so the next rung can try; an I/O error while staging or committing
 * becomes a failed one. Freshly extracted products stay in the shared memo for later rungs.
 */
#include "index/driver/stamp_only.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <vector>

#include "graph_splice/carry.h"
#include "families/dataflow.h"
#include "families/file_io.h"
#include "index/driver/unchanged.h"
#include "index/commit.h"
#include "ingest/extracted.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace pelnar::index {

namespace {

namespace fs = std::filesystem;
using ingest::pack::PackReader;

// The 24 bytes that replace bytes 8 to 31 of one packed product. The bucket selects the file to
// patch and is used only for a bucketed pack.
struct StampPatch {
  uint64_t offset = 0;  // of the record's size field in its pack file
  uint32_t bucket = 0;
  std::array<uint8_t, 24> header{};
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Data-flow rows may be a single file or a family. Beyond that, a regular nodes/toc.bin selects
// the bucketed layout, which needs four more tables of contents; without it the five flat files
// must be there.
bool prior_complete(const std::string& p) {
  for (const char* n : {"reach.bin", "manifest.bin"})
    if (!exists(p + "/" + n)) return false;
  if (!exists(p + "/dataflow.bin") && !families::dataflow::has_family(p)) return false;
  if (is_regular(p + "/nodes/toc.bin")) {
    for (const char* n : {"evidence/toc.bin", "edges/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
      if (!is_regular(p + "/" + n)) return false;
    return true;
  }
  for (const char* n : {"nodes.pseg", "strings.heap", "graph.bin", "evidence.bin", "names.idx"})
    if (!exists(p + "/" + n)) return false;
  return true;
}

Result<Unit, IoError> link_or_copy(const std::string& from, const std::string& to) {
  PELNAR_TRY(families::carry_file(from, to));
  return Unit{};
}

// Writes the patches into the file at `path` (a private copy), syncs it and,
// when `digest` is given, reads the patched file back into it.
Result<Unit, IoError> apply_patches(const std::string& path, const std::vector<const StampPatch*>& patches,
                                    uint64_t* digest) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  auto fail = [fd, &path]() {
    // The error is taken before close, which could overwrite errno.
    IoError e = IoError::last_os_error_at(path);
    ::close(fd);
    return e;
  };
  for (const StampPatch* p : patches) {
    // Each patch goes to an absolute offset, so their order does not matter. A short write counts
    // as a failure.
    if (::pwrite(fd, p->header.data(), p->header.size(), static_cast<off_t>(p->offset)) !=
        static_cast<ssize_t>(p->header.size()))
      return Err(fail());
  }
  if (::fsync(fd) != 0) return Err(fail());
  ::close(fd);
  // The digest covers the whole patched file, because the table of contents keeps one digest per
  // bucket file, not per record.
  if (digest) {
    PELNAR_TRY_ASSIGN(std::vector<uint8_t> bytes, families::read_file(path));
    *digest = util::xxh3_64(bytes.data(), bytes.size(), 0);
  }
  return Unit{};
}

// What the decide phase found.
struct Plan {
  std::vector<StampPatch> patches;
  bool bucketed_pack = false;
  // Filled only for a bucketed pack.
  std::vector<ingest::pack::BucketRow> rows;
  size_t changed = 0;
};

// Steps that write nothing: none when the cutoff does not apply.
std::optional<Plan> decide(const std::string& index_dir, const std::string& prior_dir, const PriorContext& cx,
                           const outline::OutlineExtractor& ex) {
  const auto& cur = cx.current.files;
  const auto& old = cx.prior_entries;
  // Equal counts and equal paths at each position mean that an added, removed or renamed file
  // declines the cutoff.
  if (cur.empty() || old.empty() || cur.size() != old.size()) return std::nullopt;
  std::vector<size_t> changed;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (cur[i].path != old[i].path) return std::nullopt;
    if (cur[i].size != old[i].size || cur[i].mtime_ns != old[i].mtime_ns) {
      // Tested before the push, so exactly kStampOnlyMaxChanged changed files still pass and one
      // more declines.
      if (changed.size() == kStampOnlyMaxChanged) return std::nullopt;
      changed.push_back(i);
    }
  }
  if (changed.empty()) return std::nullopt;
  std::unordered_set<std::string> changed_paths;
  for (size_t i : changed) changed_paths.insert(cur[i].path);
  // This and the next checks come before the extraction below, so a refusal here costs no parsing.
  if (!racy_files_match(cur, cx.reference_time_ns, prior_dir, cx.source_root, &changed_paths)) return std::nullopt;
  if (drop_directory_in_use(index_dir)) return std::nullopt;
  if (!prior_complete(prior_dir)) return std::nullopt;

  auto pack = cx.memo->prior_pack(prior_dir, cx.source_root);
  if (!pack) return std::nullopt;
  Plan plan;
  plan.bucketed_pack = pack->bucketed();
  if (plan.bucketed_pack) {
    // Without the rows, the digests of the patched buckets could not be brought up to date.
    if (!pack->rows()) return std::nullopt;
    plan.rows = *pack->rows();
  } else if (!exists(prior_dir + "/" + ingest::pack::kPackFile) || !exists(prior_dir + "/" + ingest::pack::kIdxFile)) {
    return std::nullopt;
  }
  for (size_t i : changed) {
    const ingest::FileStat& f = cur[i];
    // The fresh product, which the compose rungs take again if this one
    // declines.
    const std::optional<std::vector<uint8_t>>& fresh = cx.memo->fresh_product(ex, f);
    if (!fresh) return std::nullopt;
    const std::vector<uint8_t>& encoded = *fresh;
    auto prior_rec = pack->get(f.path);
    // Patching in place cannot move later records, so the sizes must be equal. The minimum of 32
    // bytes keeps the comparisons and the header copy within both buffers.
    if (!prior_rec || prior_rec->size() != encoded.size() || encoded.size() < 32) return std::nullopt;
    // Everything outside bytes 8 to 31 must match. For a 100-byte product this compares the first
    // 8 and the last 68 bytes; for one of exactly 32 the second comparison covers nothing.
    if (std::memcmp(prior_rec->data(), encoded.data(), 8) != 0 ||
        std::memcmp(prior_rec->data() + 32, encoded.data() + 32, encoded.size() - 32) != 0)
      return std::nullopt;
    const ingest::pack::Slot* slot = pack->lookup(f.path);
    if (!slot) return std::nullopt;
    StampPatch p;
    // A record whose body starts at 1000 is patched from 1008 up to, but not including, 1032.
    p.offset = slot->body_offset + 8;
    p.bucket = slot->bucket;
    std::memcpy(p.header.data(), encoded.data() + 8, 24);
    plan.patches.push_back(p);
  }
  plan.changed = changed.size();
  return plan;
}

// Steps 9-12 into the staging directory. A value of false: the cutoff
// turned out not to apply (a table of contents too short for a bucket).
Result<bool, IoError> stage(const std::string& s, const std::string& p, const Plan& plan, const PriorContext& cx) {
  const bool bucketed_nodes = is_regular(p + "/nodes/toc.bin");
  const bool dataflow_family = families::dataflow::has_family(p);
  if (bucketed_nodes) {
    // In the bucketed layout the data-flow rows travel either as this file or as a family added
    // below, not both.
    if (!dataflow_family) PELNAR_TRY(link_or_copy(p + "/dataflow.bin", s + "/dataflow.bin"));
    PELNAR_TRY(link_or_copy(p + "/reach.bin", s + "/reach.bin"));
    // These three are optional beside bucketed nodes, whereas the flat layout below fails if one
    // of its files cannot be carried.
    for (const char* n : {"graph.bin", "graph.stamp", "names.idx"})
      if (exists(p + "/" + n)) PELNAR_TRY(link_or_copy(p + "/" + n, s + "/" + n));
  } else {
    for (const char* n : {"graph.bin", "evidence.bin", "dataflow.bin", "reach.bin", "names.idx", "nodes.pseg",
                          "strings.heap"})
      PELNAR_TRY(link_or_copy(p + "/" + n, s + "/" + n));
  }
  std::vector<::pelnar::graph_splice::FamilyRow> fams;
  if (bucketed_nodes)
    for (const auto& row : ::pelnar::graph_splice::graph_families()) fams.push_back(row);
  if (bucketed_nodes && dataflow_family)
    fams.push_back({families::dataflow::kDataflowFamily.dir, &families::dataflow::is_dataflow_member});
  if (plan.bucketed_pack) fams.push_back({ingest::pack::kBucketDir, &ingest::pack::is_pack_member});
  if (!fams.empty()) PELNAR_TRY(::pelnar::graph_splice::carry_families(p, s, fams));

  if (!plan.bucketed_pack) {
    const std::string idx = std::string("/") + ingest::pack::kIdxFile;
    const std::string pk = std::string("/") + ingest::pack::kPackFile;
    PELNAR_TRY(link_or_copy(p + idx, s + idx));
    // The pack is copied, not linked, because it is patched in place: writing through a hard link
    // would change the prior generation too.
    PELNAR_TRY(families::copy_file(p + pk, s + pk));
    std::vector<const StampPatch*> all;
    for (const auto& x : plan.patches) all.push_back(&x);
    PELNAR_TRY(apply_patches(s + pk, all, nullptr));
  } else {
    // Grouping by bucket lets each touched file be copied, synced and digested once, however many
    // of its records change.
    std::map<uint32_t, std::vector<const StampPatch*>> by_bucket;
    for (const auto& x : plan.patches) by_bucket[x.bucket].push_back(&x);
    const std::string dir = std::string("/") + ingest::pack::kBucketDir + "/";
    std::map<uint32_t, uint64_t> digests;
    for (const auto& [b, list] : by_bucket) {
      const std::string name = dir + ingest::pack::bucket_file_name(b);
      // The carried family may already have put this bucket here, possibly as a link to the prior
      // file. Removing the name first gives the patches a file of their own.
      families::remove_quietly(s + name);
      PELNAR_TRY(families::copy_file(p + name, s + name));
      uint64_t digest = 0;
      // A bucket without a row gets no digest; the loop over the table of contents below then
      // returns false for it.
      const bool has_row = b < plan.rows.size();
      PELNAR_TRY(apply_patches(s + name, list, has_row ? &digest : nullptr));
      if (has_row) digests[b] = digest;
    }
    const std::string toc_name = dir + ingest::pack::kTocFile;
    PELNAR_TRY_ASSIGN(std::vector<uint8_t> toc, families::read_file(p + toc_name));
    for (const auto& [b, list] : by_bucket) {
      (void)list;
      if (b >= plan.rows.size() || toc.size() < 20 || std::memcmp(toc.data(), "PPPT", 4) != 0) return false;
      // The digest of bucket b takes 8 bytes at 32 + 20 * b. Bucket 3 has it at 92 to 99, so the
      // table must hold at least 100 bytes. Recorded lengths stay valid, since patching does not
      // resize a bucket.
      if (b >= util::load_le<uint32_t>(toc.data() + 8) || toc.size() < 40 + 20 * uint64_t{b}) return false;
      util::store_le<uint64_t>(toc.data() + 32 + 20 * size_t{b}, digests[b]);
    }
    // Removed before writing for the same reason as the buckets: the carried name may share its
    // bytes with the prior generation.
    families::remove_quietly(s + toc_name);
    PELNAR_TRY(families::write_file(s + toc_name, toc));
  }
  // Saving the current scan records the new sizes and modification times, against which a later
  // build compares.
  PELNAR_TRY(cx.current.save(s + "/manifest.bin"));
  return true;
}

}  // namespace

bool drop_directory_in_use(const std::string& index_dir) {
  DIR* d = ::opendir((index_dir + "/products").c_str());
  // A directory that cannot be opened, for whatever reason, counts as not in use.
  if (!d) return false;
  bool used = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      used = true;
      break;
    }
  }
  ::closedir(d);
  return used;
}

RungOutcome try_stamp_only_cutoff(const std::string& index_dir, const std::string& prior_dir,
                                  const PriorContext& prior, const outline::OutlineExtractor& extractor) {
  std::optional<Plan> plan = decide(index_dir, prior_dir, prior, extractor);
  if (!plan) return RungOutcome::not_applicable();

  // Staging starts only after the decide phase accepts, so the usual refusal leaves nothing to
  // remove.
  auto staging = StagingDir::create(index_dir);
  if (!staging.ok()) return RungOutcome::failed(std::move(staging).error());
  const std::string s = staging.value().path();
  // Nothing else collects a top-level staging directory: every road that
  // does not commit removes it.
  auto discard = [&s]() {
    std::error_code ec;
    fs::remove_all(s, ec);
  };
  auto staged = stage(s, prior_dir, *plan, prior);
  if (!staged.ok()) {
    discard();
    return RungOutcome::failed(std::move(staged).error());
  }
  // The table of contents did not fit the patches; nothing has been committed, so the next rung
  // can still run.
  if (!staged.value()) {
    discard();
    return RungOutcome::not_applicable();
  }
  auto committed = commit_generation(index_dir, prior_dir, s);
  if (!committed.ok()) {
    discard();
    return RungOutcome::failed(std::move(committed).error());
  }

  IndexReport r;
  r.cochange_note = std::string(kStampOnlyNote);
  r.similarity_note = std::string(kStampOnlyNote);
  r.requests_note = std::string(kStampOnlyNote);
  r.cache_check = kCacheFastStat;
  r.files_parsed = plan->changed;
  // With 500 files of which 2 changed, the report shows 2 parsed and 498 replayed.
  r.files_replayed = prior.current.files.size() - plan->changed;
  // Resolved after the commit, so the count is read through the index directory as it now stands.
  // A failed read reports 0 nodes instead of failing a build that is already committed.
  auto nodes = kgstore::peek_node_count(kg::resolve_index_dir(index_dir));
  r.nodes = nodes.ok() ? nodes.value() : 0;
  r.graph_carried = true;
  return RungOutcome::done(std::move(r));
}

}  // namespace pelnar::index
