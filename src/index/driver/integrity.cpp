#include "index/driver/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <vector>

#include "families/dataflow.h"
#include "families/edge_family.h"
#include "families/evidence_store.h"
#include "families/graph_cache.h"
#include "families/names_family.h"
#include "families/store.h"
#include "ingest/manifest.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "graph/graph.h"
#include "index/side_lengths.h"
#include "kg/names_index.h"
#include "kg/nodes_toc.h"
#include "kgstore/node_store.h"
#include "models/side_files.h"
#include "resolve/reach.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/dir_lock.h"
#include "util/index_file.h"
#include "util/index_tree.h"
#include "util/recorded_read.h"

namespace pelnar::index {

namespace {

// One file and what its table of contents says of it.
struct Recorded {
  std::string path;
  uint64_t len = 0;
  uint64_t hash = 0;
};

// Whether an entry of the name is there, of any kind.
bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// What is wrong with the file at `path` as the index reads it (a regular
// file, not through a link), or its length.
Result<uint64_t, std::string> file_len(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(path + ": missing");
  if (!S_ISREG(st.st_mode)) return Err(path + ": " + std::string(util::file_kind_text(st.st_mode)));
  return static_cast<uint64_t>(st.st_size);
}

// XXH3-64 of the whole file, none when it cannot be read.
std::optional<uint64_t> file_digest(const std::string& path) {
  auto file = util::open_index_file(path, util::kNoSizeBound);
  if (!file) return std::nullopt;
  util::Xxh3Stream digest;
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(chunk.data(), static_cast<size_t>(n));
  }
  return digest.digest();
}

std::optional<std::string> length_defect(const Recorded& r) {
  auto len = file_len(r.path);
  if (!len) return len.error();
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
  if (!lexists(toc)) return std::nullopt;
  if (auto len = file_len(toc); !len) return len.error();
  auto rows = families::load_toc(spec, toc);
  if (!rows) return toc + ": unreadable table of contents";
  for (uint32_t b = 0; b < rows->size(); ++b)
    out.push_back({families::slab_path(dir, spec, b), (*rows)[b].bytes, (*rows)[b].hash});
  return std::nullopt;
}

// A flat products.pack whose length is not the one its products.idx
// records (the writer appends nothing after the index is written), or
// none (also without a readable index).
std::optional<std::string> flat_pack_damage(const std::string& dir) {
  auto idx = util::read_recorded(dir + "/" + ingest::pack::kIdxFile, util::kIndexFileMaxBytes, ingest::pack::idx_length());
  if (!idx || idx->size() < ingest::pack::kIdxHeader || std::memcmp(idx->data(), ingest::pack::kIdxMagic, 4) != 0)
    return std::nullopt;
  const uint64_t recorded = util::load_le<uint64_t>(idx->data() + 8);
  const std::string pack = dir + "/" + ingest::pack::kPackFile;
  struct stat st {};
  if (::lstat(pack.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) != recorded)
    return util::length_disagrees(pack, static_cast<uint64_t>(st.st_size), "products.idx records", recorded);
  return std::nullopt;
}

// The first file of `dir` that records its own length and is of another
// (grown; cut, after its format tells that length or before; of another
// format): the whole files read by their records (the manifest, the
// include graph, the flat data-flow rows, the flat pack's index and the
// bucketed pack's table of contents), each measured, never read on, and
// the mapped ones whose header records it (the flat graph.bin, read
// through its header only). A missing file, or one that cannot be opened
// for a reason of the system's, is none.
std::optional<std::string> recorded_length_damage(const std::string& dir) {
  const std::pair<const char*, util::MeasureLength (*)()> kRecorded[] = {
      {"manifest.bin", &ingest::manifest_length},
      {"reach.bin", &resolve::reach_length},
      {"dataflow.bin", &families::dataflow::dataflow_length},
      {"products.idx", &ingest::pack::idx_length},
      {"products/toc.bin", &ingest::pack::toc_length},
  };
  for (const auto& [name, measure] : kRecorded)
    if (auto d = util::recorded_length_damage(dir + "/" + name, util::kIndexFileMaxBytes, measure())) return d;
  // The adjacency cache's binding, of a length its format fixes.
  const std::string stamp = dir + "/graph.stamp";
  if (auto len = file_len(stamp); len && *len != families::edgestore::kStampLen)
    return util::length_disagrees(stamp, *len, "format records", families::edgestore::kStampLen);
  const std::string graph = dir + "/graph.bin";
  if (auto head = util::read_index_head(graph, 24)) {
    struct stat st {};
    auto want = graph::Graph::recorded_len(*head);
    if (want && ::lstat(graph.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != *want)
      return util::length_disagrees(graph, static_cast<uint64_t>(st.st_size), "header records", *want);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> generation_damage(const std::string& dir) {
  if (!util::is_generation_member(dir)) return std::nullopt;
  auto found = util::tree_damage(dir, util::TreeCheck::LinksAndReads);
  if (!found) return std::nullopt;
  return found->text();
}

std::optional<std::string> graph_damage(const std::string& dir, ReuseCheck depth) {
  // A file of the generation's that is there but is no regular file (a
  // FIFO, a link, a folder in its place) is damage, whatever reads it; so
  // is one read whole that is past the bound of what is read whole.
  constexpr std::pair<const char*, uint64_t> kWholeFiles[] = {
      {"manifest.bin", util::kIndexFileMaxBytes}, {"reach.bin", util::kIndexFileMaxBytes},
      {"dataflow.bin", util::kIndexFileMaxBytes}, {"products.idx", util::kIndexFileMaxBytes},
      {"evidence.bin", util::kNoSizeBound},       {"graph.bin", util::kNoSizeBound},
      {"graph.stamp", families::edgestore::kStampLen}, {"names.idx", util::kNoSizeBound},
      {"nodes.pseg", util::kNoSizeBound},         {"strings.heap", util::kNoSizeBound},
      {"products.pack", util::kNoSizeBound}};
  for (const auto& [name, bound] : kWholeFiles)
    if (auto d = util::index_file_damage(dir + "/" + name, bound)) return d;
  // So is a file that records its own length and is of another (grown,
  // cut): each is read no further than that length.
  if (auto d = recorded_length_damage(dir)) return d;
  // So is a side file of the search channels that a search would refuse,
  // or one cut short, which its channel would go without.
  if (auto d = models::generation_side_file_damage(dir)) return d;
  if (auto d = generation_side_length_damage(dir, SideLengths::GrownOrCut)) return d;
  const std::string nodes_toc = dir + "/nodes/toc.bin";
  if (!lexists(nodes_toc)) {
    if (!lexists(dir + "/nodes.pseg")) return std::nullopt;
    auto loaded = kgstore::load_nodes(dir);
    if (!loaded) return loaded.error().text();
    auto evidence = families::evidence::EvidenceStore::open_checked(dir, {});
    if (!evidence) return evidence.error();
    // The adjacency the unchanged exit carries, and the names index when
    // there (a missing one is written back).
    const std::string graph = dir + "/graph.bin";
    if (auto g = graph::Graph::read_generation_file(graph); !g) return g.error().text();
    if (lexists(dir + "/names.idx") && !kg::open_names_index(dir, loaded.value().total_rows))
      return dir + "/names.idx: does not match the node store";
    return std::nullopt;
  }
  std::vector<Recorded> files;
  if (auto len = file_len(nodes_toc); !len) return len.error();
  auto toc = kg::NodesToc::load(nodes_toc);
  if (!toc) return nodes_toc + ": unreadable table of contents";
  // A whole names index (a generation written before the names family),
  // which the compose strategies carry, holds a pair per node.
  if (lexists(dir + "/names.idx") && !kg::open_names_index(dir, toc->total_rows))
    return dir + "/names.idx: does not match the node store";
  for (uint32_t b = 0; b < toc->buckets.size(); ++b) {
    const kg::NodesTocRow& row = toc->buckets[b];
    files.push_back({dir + "/nodes/" + kg::bucket_file_name(b, ".pseg"), row.node_len, row.node_hash});
    files.push_back({dir + "/nodes/" + kg::bucket_file_name(b, ".heap"), row.heap_len, row.heap_hash});
  }
  // The adjacency cache and the names index are carried like the others,
  // so a rung short of the full pipeline takes them only when they check.
  for (const families::FamilySpec* spec : {&families::kEdgesFamily, &families::kEvidenceFamily,
                                           &families::kUsageFamily, &families::kSigsFamily,
                                           &families::dataflow::kDataflowFamily, &families::graphcache::kGraphFamily,
                                           &families::names::kNamesFamily}) {
    if (auto d = add_family(dir, *spec, files)) return d;
  }
  return check(files, depth);
}

std::optional<std::string> pack_damage(const std::string& dir) {
  const std::string pdir = dir + "/" + std::string(ingest::pack::kBucketDir);
  const std::string toc = pdir + "/" + std::string(ingest::pack::kTocFile);
  if (!lexists(toc)) return flat_pack_damage(dir);
  if (auto len = file_len(toc); !len) return len.error();
  auto rows = ingest::pack::read_toc_rows(toc);
  if (!rows) return toc + ": unreadable table of contents";
  std::vector<Recorded> files;
  for (uint32_t b = 0; b < rows->size(); ++b)
    files.push_back({pdir + "/" + ingest::pack::bucket_file_name(b), (*rows)[b].file_len, (*rows)[b].digest});
  return check(files, ReuseCheck::Lengths);
}

}  // namespace pelnar::index
