#include "index/driver/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence_store.h"
#include "families/store.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "kg/nodes_toc.h"
#include "kgstore/node_store.h"
#include "util/hash.h"

namespace pelnar::index {

namespace {

// One file and what its table of contents says of it.
struct Recorded {
  std::string path;
  uint64_t len = 0;
  uint64_t hash = 0;
};

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> file_len(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// XXH3-64 of the whole file, none when it cannot be read.
std::optional<uint64_t> file_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  util::Xxh3Stream digest;
  std::vector<uint8_t> chunk(size_t{1} << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    digest.update(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return digest.digest();
}

std::optional<std::string> length_defect(const Recorded& r) {
  auto len = file_len(r.path);
  if (!len) return r.path + ": missing";
  if (*len != r.len)
    return r.path + ": " + std::to_string(*len) + " bytes, its table of contents records " + std::to_string(r.len);
  return std::nullopt;
}

// Lengths first, all of them (cheap); then, with Digests, every file's
// bytes in parallel.
std::optional<std::string> check(const std::vector<Recorded>& files, ReuseCheck depth) {
  for (const Recorded& r : files)
    if (auto d = length_defect(r)) return d;
  if (depth == ReuseCheck::Lengths) return std::nullopt;
  std::mutex mu;
  std::optional<size_t> first;
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    auto got = file_digest(files[i].path);
    if (got && *got == files[i].hash) return;
    std::lock_guard lock(mu);
    if (!first || i < *first) first = i;
  });
  if (first) return files[*first].path + ": its bytes differ from the digest its table of contents records";
  return std::nullopt;
}

// Adds the slabs of one side family; a defect when its table of contents
// exists but does not load.
std::optional<std::string> add_family(const std::string& dir, const families::FamilySpec& spec,
                                      std::vector<Recorded>& out) {
  const std::string toc = families::toc_path(dir, spec);
  if (!is_regular(toc)) return std::nullopt;
  auto rows = families::load_toc(spec, toc);
  if (!rows) return toc + ": unreadable table of contents";
  for (uint32_t b = 0; b < rows->size(); ++b)
    out.push_back({families::slab_path(dir, spec, b), (*rows)[b].bytes, (*rows)[b].hash});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> graph_damage(const std::string& dir, ReuseCheck depth) {
  const std::string nodes_toc = dir + "/nodes/toc.bin";
  if (!is_regular(nodes_toc)) {
    if (!is_regular(dir + "/nodes.pseg")) return std::nullopt;
    auto loaded = kgstore::load_nodes(dir);
    if (!loaded) return loaded.error().text();
    auto evidence = families::evidence::EvidenceStore::open_checked(dir, {});
    if (!evidence) return evidence.error();
    return std::nullopt;
  }
  std::vector<Recorded> files;
  auto toc = kg::NodesToc::load(nodes_toc);
  if (!toc) return nodes_toc + ": unreadable table of contents";
  for (uint32_t b = 0; b < toc->buckets.size(); ++b) {
    const kg::NodesTocRow& row = toc->buckets[b];
    files.push_back({dir + "/nodes/" + kg::bucket_file_name(b, ".pseg"), row.node_len, row.node_hash});
    files.push_back({dir + "/nodes/" + kg::bucket_file_name(b, ".heap"), row.heap_len, row.heap_hash});
  }
  for (const families::FamilySpec* spec : {&families::kEdgesFamily, &families::kEvidenceFamily,
                                           &families::kUsageFamily, &families::kSigsFamily,
                                           &families::dataflow::kDataflowFamily}) {
    if (auto d = add_family(dir, *spec, files)) return d;
  }
  return check(files, depth);
}

std::optional<std::string> pack_damage(const std::string& dir) {
  const std::string pdir = dir + "/" + std::string(ingest::pack::kBucketDir);
  const std::string toc = pdir + "/" + std::string(ingest::pack::kTocFile);
  if (!is_regular(toc)) return std::nullopt;
  auto rows = ingest::pack::read_toc_rows(toc);
  if (!rows) return toc + ": unreadable table of contents";
  std::vector<Recorded> files;
  for (uint32_t b = 0; b < rows->size(); ++b)
    files.push_back({pdir + "/" + ingest::pack::bucket_file_name(b), (*rows)[b].file_len, (*rows)[b].digest});
  return check(files, ReuseCheck::Lengths);
}

}  // namespace pelnar::index
