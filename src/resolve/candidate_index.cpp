/*
 * Builds the index in one pass over a finished symbol table and answers its lookups by binary
 * search. The build collects the long runs of symbols, groups each run's positions in parallel
 * into per-view vectors, then joins these into shared pools and takes the spans last. Texts such
 * as module names and folders are kept only as 32-bit hashes from one function, so building and
 * lookup agree on keys but hash matches still need telling apart by the caller. The table's files
 * get two sorted lists of their own, usable only when every path met in the long runs is a listed
 * file.
 */
#include "resolve/candidate_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <type_traits>

#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::resolve {

namespace {

// Position breaks ties, so the entries under one key stay in list order though std::sort is not
// stable.
bool keyed_less(const CandidateIndex::Keyed& a, const CandidateIndex::Keyed& b) {
  return a.key != b.key ? a.key < b.key : a.at < b.at;
}

// The key of a file's last two module segments, `parent` then `module`.
uint32_t module_tail_key(std::string_view parent, std::string_view module) {
  // The multiplier, wrapping in 32 bits, makes the order of the segments count: with a plain xor,
  // a/b and b/a would share a key and a/a would always give 0.
  return CandidateIndex::module_key(parent) ^ (CandidateIndex::module_key(module) * 0x9E3779B1u);
}

// The run of `files` (sorted by key) whose key is `key`.
std::span<const CandidateIndex::FileKeyed> files_keyed(std::span<const CandidateIndex::FileKeyed> files, uint32_t key) {
  using FileKeyed = CandidateIndex::FileKeyed;
  const auto lo =
      std::lower_bound(files.begin(), files.end(), key, [](const FileKeyed& f, uint32_t k) { return f.key < k; });
  const auto hi = std::upper_bound(lo, files.end(), key, [](uint32_t k, const FileKeyed& f) { return k < f.key; });
  return files.subspan(static_cast<size_t>(lo - files.begin()), static_cast<size_t>(hi - lo));
}

}  // namespace

// No value means the index cannot tell, while an empty span means no listed file has the key; a
// caller must keep the two apart.
std::optional<std::span<const CandidateIndex::FileKeyed>> CandidateIndex::files_in_module(
    std::string_view parent, std::string_view module) const {
  if (!files_complete_) return std::nullopt;
  return files_keyed(files_by_tail_, module_tail_key(parent, module));
}

std::optional<std::span<const CandidateIndex::FileKeyed>> CandidateIndex::files_of_module(
    std::string_view module) const {
  if (!files_complete_) return std::nullopt;
  return files_keyed(files_by_last_, module_key(module));
}

uint32_t CandidateIndex::module_key(std::string_view module) { return util::name_hash(module); }

// Needs `sorted` ordered by key. With keys 3, 5, 5, 9, looking up 5 gives lo at 1 and hi at 3, so
// subspan(1, 2); looking up 4 puts both at 1 and gives an empty span.
std::span<const CandidateIndex::Keyed> CandidateIndex::Lists::range(std::span<const Keyed> sorted, NameId key) {
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), key,
                                   [](const Keyed& e, NameId k) { return e.key < k; });
  const auto hi = std::upper_bound(lo, sorted.end(), key, [](NameId k, const Keyed& e) { return k < e.key; });
  return sorted.subspan(static_cast<size_t>(lo - sorted.begin()), static_cast<size_t>(hi - lo));
}

CandidateIndex CandidateIndex::build(const Interner& interner, const SymbolTable& table, size_t min_entries) {
  CandidateIndex out;
  const size_t total = table.symbols.size();
  if (total == 0) return out;
  PELNAR_ASSERT(total <= 0xFFFFFFFFull, "symbol positions fit 32 bits");
  // An empty run must never be indexed: one starting at `total` would pass the bounds checks
  // below, and its start would then be written past the end of slot_of_start_.
  min_entries = std::max<size_t>(min_entries, 1);

  // The long lists, found through every name's slot, shard by shard.
  struct Found {
    uint32_t start = 0;
    uint32_t count = 0;
  };
  std::vector<std::vector<Found>> per_shard(Interner::kShards);
  // Each task appends to its own shard's vector only, so no lock is needed.
  tbb::parallel_for(uint32_t{0}, Interner::kShards, [&](uint32_t shard) {
    for (uint32_t i = 0; i < Interner::kShardCapacity; ++i) {
      const NameId id = ((shard << Interner::kShardBits) | i) + 1;
      const DenseRanges::Slot* slot = table.ranges.slot(id);
      // The first id without a slot ends the shard's walk, so this relies on slots being filled
      // without gaps.
      if (slot == nullptr) break;
      if (slot->count >= min_entries && slot->start != 0xFFFFFFFF &&
          uint64_t{slot->start} + slot->count <= total)
        per_shard[shard].push_back({slot->start, slot->count});
    }
  });
  std::vector<Found> found;
  for (auto& part : per_shard) found.insert(found.end(), part.begin(), part.end());
  // A name's family runs are lists of their own.
  for (const auto& [name, lists] : table.family_lists)
    for (const SymbolTable::FamilyList& l : lists)
      if (l.start >= table.listed_symbols && l.count >= min_entries && uint64_t{l.start} + l.count <= total)
        found.push_back({l.start, l.count});
  std::vector<std::vector<Found>>().swap(per_shard);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });

  // The groups of one view, built apart and then joined to the pools.
  struct Groups {
    std::vector<Keyed> owners, held_owners, paths, modules, folders;
    std::vector<uint32_t> exported;
    bool has_macro = false;
  };
  // List k owns the views k * kParts up to k * kParts + 2, in Part order, which of() relies on:
  // list 2's Members view is number 8. Tasks for different lists therefore write to different
  // views.
  std::vector<Groups> views(found.size() * kParts);
  const Symbol* const base = table.symbols.data();
  std::atomic<bool> unlisted_file{false};
  tbb::parallel_for(size_t{0}, found.size(), [&](size_t k) {
    const Symbol* const s = base + found[k].start;
    const uint32_t n = found[k].count;
    // What the texts of a run of one path give, read once per run.
    NameId last_path = 0;
    uint32_t stem = 0, folder = 0, vis = 0;
    bool has_folder = false, has_vis = false;
    for (uint32_t j = 0; j < n; ++j) {
      // The test for j == 0 makes the first entry read its texts whatever its path is, since
      // last_path starts as a plain 0.
      if (j == 0 || s[j].path != last_path) {
        last_path = s[j].path;
        if (table.file_of(last_path) == nullptr) unlisted_file.store(true, std::memory_order_relaxed);
        const std::string_view text = interner.text_of(s[j].path);
        const ModuleNames m = module_names_of(text);
        stem = module_key(m.stem);
        folder = m.has_folder ? module_key(m.folder) : 0;
        // A folder with the stem's hash is dropped, or the entry would stand twice under one
        // module key.
        has_folder = m.has_folder && folder != stem;
        const VisibilityFolder v = visibility_folder_of(text);
        has_vis = v.reach != VisibilityFolder::Reach::None;
        vis = has_vis ? module_key(v.folder) : 0;
      }
      const Part own = is_type_member(s[j]) ? Part::Members : Part::Free;
      // Every entry goes into two views: the whole list's and that of its own part. Positions
      // count from the list's start in both, so they index the same candidates span.
      for (const Part part : {Part::All, own}) {
        Groups& g = views[k * kParts + static_cast<size_t>(part)];
        g.owners.push_back({s[j].owner, j});
        if (s[j].owner != 0 && s[j].outer != 0) g.held_owners.push_back({s[j].owner, j});
        g.paths.push_back({s[j].path, j});
        if (has_vis) g.folders.push_back({vis, j});
        // Pushed as j climbs, so these are ascending already and are not sorted below.
        if (s[j].exported != 0) g.exported.push_back(j);
        if (s[j].kind == kKindMacro) g.has_macro = true;
        // Entries with an owner are not reachable by module name, so they stop here.
        if (s[j].owner != 0) continue;
        g.modules.push_back({stem, j});
        if (has_folder) g.modules.push_back({folder, j});
      }
    }
    for (size_t p = 0; p < kParts; ++p) {
      Groups& g = views[k * kParts + p];
      std::sort(g.owners.begin(), g.owners.end(), keyed_less);
      std::sort(g.held_owners.begin(), g.held_owners.end(), keyed_less);
      std::sort(g.paths.begin(), g.paths.end(), keyed_less);
      std::sort(g.modules.begin(), g.modules.end(), keyed_less);
      std::sort(g.folders.begin(), g.folders.end(), keyed_less);
    }
  });

  // The views' groups join their pools in view order; the spans are taken
  // once no pool grows any more.
  size_t keyed_total[5] = {0, 0, 0, 0, 0}, exported_total = 0;
  // Exact totals let each pool be reserved once. Slot 4 belongs to held_owners, the other slots
  // follow the pools' order below.
  for (const Groups& g : views) {
    keyed_total[0] += g.owners.size();
    keyed_total[4] += g.held_owners.size();
    keyed_total[1] += g.paths.size();
    keyed_total[2] += g.modules.size();
    keyed_total[3] += g.folders.size();
    exported_total += g.exported.size();
  }
  out.owners_.reserve(keyed_total[0]);
  out.held_owners_.reserve(keyed_total[4]);
  out.paths_.reserve(keyed_total[1]);
  out.modules_.reserve(keyed_total[2]);
  out.folders_.reserve(keyed_total[3]);
  out.exported_.reserve(exported_total);
  struct Run {
    size_t at = 0, count = 0;
  };
  struct Runs {
    Run owners, held_owners, paths, modules, folders, exported;
  };
  auto join = [](auto& pool, auto& group) {
    const Run run{pool.size(), group.size()};
    pool.insert(pool.end(), group.begin(), group.end());
    // Swapping with an empty vector frees the group's memory at once, so the groups and the pools
    // are not all held in full together.
    std::vector<typename std::decay_t<decltype(group)>::value_type>().swap(group);
    return run;
  };
  std::vector<Runs> runs(views.size());
  for (size_t v = 0; v < views.size(); ++v) {
    runs[v] = {join(out.owners_, views[v].owners), join(out.held_owners_, views[v].held_owners),
               join(out.paths_, views[v].paths),
               join(out.modules_, views[v].modules), join(out.folders_, views[v].folders),
               join(out.exported_, views[v].exported)};
  }
  auto keyed = [](const std::vector<Keyed>& pool, Run r) {
    return std::span<const Keyed>(pool).subspan(r.at, r.count);
  };
  out.lists_.resize(views.size());
  out.slot_of_start_.assign(total, 0);
  for (size_t v = 0; v < views.size(); ++v) {
    Lists& l = out.lists_[v];
    l.count_ = found[v / kParts].count;
    // For view 7 this reads view 6, the All view of list 2, so a part's view reports a macro even
    // when it holds none itself.
    l.has_macro_ = views[v - v % kParts].has_macro;  // the whole list's
    l.owners_ = keyed(out.owners_, runs[v].owners);
    l.held_owners_ = keyed(out.held_owners_, runs[v].held_owners);
    l.paths_ = keyed(out.paths_, runs[v].paths);
    l.modules_ = keyed(out.modules_, runs[v].modules);
    l.folders_ = keyed(out.folders_, runs[v].folders);
    l.exported_ = std::span<const uint32_t>(out.exported_).subspan(runs[v].exported.at, runs[v].exported.count);
  }
  // Stored one higher than the list's number because 0 marks a start that is not indexed.
  for (size_t k = 0; k < found.size(); ++k) out.slot_of_start_[found[k].start] = static_cast<uint32_t>(k + 1);
  // Kept as an integer so that of() can range-check the address of a span that may come from
  // another array.
  out.base_ = reinterpret_cast<uintptr_t>(base);

  // The files by their last two module segments and by their last one,
  // for the paths written into one of many modules of one name.
  out.files_complete_ = !unlisted_file.load();
  if (out.files_complete_ && !found.empty()) {
    out.files_by_tail_.reserve(table.files_by_path.size());
    out.files_by_last_.reserve(table.files_by_path.size());
    for (const auto& [path, node] : table.files_by_path) {
      ModuleSegments segments(interner.text_of(path));
      // Segments come from the end of the path, the last one first. A path with a single segment
      // enters only the by-last list.
      const std::optional<std::string_view> module = segments.next();
      const std::optional<std::string_view> parent = segments.next();
      if (module) out.files_by_last_.push_back({module_key(*module), path});
      if (module && parent) out.files_by_tail_.push_back({module_tail_key(*parent, *module), path});
    }
    const auto file_less = [](const FileKeyed& a, const FileKeyed& b) {
      return a.key != b.key ? a.key < b.key : a.path < b.path;
    };
    // Both lists must be sorted by key for the binary searches in files_keyed; the path as
    // tie-break makes their order independent of how files_by_path is walked.
    std::sort(out.files_by_tail_.begin(), out.files_by_tail_.end(), file_less);
    std::sort(out.files_by_last_.begin(), out.files_by_last_.end(), file_less);
  }
  return out;
}

}  // namespace pelnar::resolve
