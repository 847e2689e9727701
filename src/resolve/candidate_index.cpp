#include "resolve/candidate_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <string_view>

#include "util/assert.h"
#include "util/hash.h"

namespace pelnar::resolve {

namespace {

bool keyed_less(const CandidateIndex::Keyed& a, const CandidateIndex::Keyed& b) {
  return a.key != b.key ? a.key < b.key : a.at < b.at;
}

}  // namespace

uint32_t CandidateIndex::module_key(std::string_view module) { return util::name_hash(module); }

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
  min_entries = std::max<size_t>(min_entries, 1);

  // The long lists, found through every name's slot, shard by shard.
  struct Found {
    uint32_t start = 0;
    uint32_t count = 0;
  };
  std::vector<std::vector<Found>> per_shard(Interner::kShards);
  tbb::parallel_for(uint32_t{0}, Interner::kShards, [&](uint32_t shard) {
    for (uint32_t i = 0; i < Interner::kShardCapacity; ++i) {
      const NameId id = ((shard << Interner::kShardBits) | i) + 1;
      const DenseRanges::Slot* slot = table.ranges.slot(id);
      if (slot == nullptr) break;
      if (slot->count >= min_entries && slot->start != 0xFFFFFFFF &&
          uint64_t{slot->start} + slot->count <= total)
        per_shard[shard].push_back({slot->start, slot->count});
    }
  });
  std::vector<Found> found;
  for (auto& part : per_shard) found.insert(found.end(), part.begin(), part.end());
  std::vector<std::vector<Found>>().swap(per_shard);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });

  std::vector<size_t> at(found.size() + 1, 0);
  for (size_t k = 0; k < found.size(); ++k) at[k + 1] = at[k] + found[k].count;
  out.owners_.resize(at.back());
  out.paths_.resize(at.back());
  out.lists_.resize(found.size());
  std::vector<std::vector<Keyed>> modules(found.size());
  std::vector<std::vector<uint32_t>> exported(found.size());

  const Symbol* const base = table.symbols.data();
  tbb::parallel_for(size_t{0}, found.size(), [&](size_t k) {
    const Symbol* const s = base + found[k].start;
    const uint32_t n = found[k].count;
    Keyed* const owners = out.owners_.data() + at[k];
    Keyed* const paths = out.paths_.data() + at[k];
    bool has_macro = false;
    NameId last_path = 0;
    uint32_t stem = 0, folder = 0;
    bool has_folder = false;
    for (uint32_t j = 0; j < n; ++j) {
      owners[j] = {s[j].owner, j};
      paths[j] = {s[j].path, j};
      if (s[j].exported != 0) exported[k].push_back(j);
      if (s[j].kind == kKindMacro) has_macro = true;
      if (s[j].owner != 0) continue;
      if (j == 0 || s[j].path != last_path) {
        last_path = s[j].path;
        const ModuleNames m = module_names_of(interner.text_of(s[j].path));
        stem = module_key(m.stem);
        folder = m.has_folder ? module_key(m.folder) : 0;
        has_folder = m.has_folder && folder != stem;
      }
      modules[k].push_back({stem, j});
      if (has_folder) modules[k].push_back({folder, j});
    }
    std::sort(owners, owners + n, keyed_less);
    std::sort(paths, paths + n, keyed_less);
    std::sort(modules[k].begin(), modules[k].end(), keyed_less);
    out.lists_[k].count_ = n;
    out.lists_[k].has_macro_ = has_macro;
  });

  // The groups of unknown size join their pools in list order.
  size_t module_total = 0, exported_total = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    module_total += modules[k].size();
    exported_total += exported[k].size();
  }
  out.modules_.reserve(module_total);
  out.exported_.reserve(exported_total);
  struct Run {
    size_t at = 0, count = 0;
  };
  std::vector<Run> module_runs(found.size()), exported_runs(found.size());
  for (size_t k = 0; k < found.size(); ++k) {
    module_runs[k] = {out.modules_.size(), modules[k].size()};
    exported_runs[k] = {out.exported_.size(), exported[k].size()};
    out.modules_.insert(out.modules_.end(), modules[k].begin(), modules[k].end());
    out.exported_.insert(out.exported_.end(), exported[k].begin(), exported[k].end());
    std::vector<Keyed>().swap(modules[k]);
    std::vector<uint32_t>().swap(exported[k]);
  }
  // The views, once no pool grows any more.
  out.slot_of_start_.assign(total, 0);
  for (size_t k = 0; k < found.size(); ++k) {
    Lists& l = out.lists_[k];
    l.owners_ = std::span<const Keyed>(out.owners_).subspan(at[k], found[k].count);
    l.paths_ = std::span<const Keyed>(out.paths_).subspan(at[k], found[k].count);
    l.modules_ = std::span<const Keyed>(out.modules_).subspan(module_runs[k].at, module_runs[k].count);
    l.exported_ = std::span<const uint32_t>(out.exported_).subspan(exported_runs[k].at, exported_runs[k].count);
    out.slot_of_start_[found[k].start] = static_cast<uint32_t>(k + 1);
  }
  out.base_ = reinterpret_cast<uintptr_t>(base);
  return out;
}

}  // namespace pelnar::resolve
