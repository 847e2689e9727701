#include "resolve/table.h"

#include <algorithm>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "kg/writer.h"
#include "trace/phase_trace.h"
#include "util/assert.h"

namespace pelnar::resolve {

namespace {
uint32_t shard_of(NameId id) { return (id - 1) >> Interner::kShardBits; }
uint32_t index_of(NameId id) { return (id - 1) & ((1u << Interner::kShardBits) - 1); }
}  // namespace

DenseRanges::Slot& DenseRanges::slot_mut(NameId id) {
  if (shards_.empty()) shards_.resize(Interner::kShards);
  auto& list = shards_[shard_of(id)];
  const uint32_t i = index_of(id);
  if (i >= list.size()) list.resize(size_t{i} + 1);
  return list[i];
}

const DenseRanges::Slot* DenseRanges::slot(NameId id) const {
  if (id == 0 || shards_.empty()) return nullptr;
  const auto& list = shards_[shard_of(id)];
  const uint32_t i = index_of(id);
  if (i >= list.size()) return nullptr;
  return &list[i];
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void SymbolTable::insert_file(Interner& interner, std::string_view path, NodeId node) {
  const NameId id = interner.intern(path);
  files_by_path[id] = node;
  const std::string_view text = interner.text_of(id);
  files_by_name[file_name_of(text)].emplace_back(text, node);
}

void seal_file_suffixes(SymbolTable& table) {
  for (auto& [name, list] : table.files_by_name) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               list.end());
  }
}

void SymbolTable::finalize() {
  for (const auto& [name, sym] : pending) ++ranges.slot_mut(name).count;
  symbols.resize(pending.size());
  uint64_t total = 0;
  for (const auto& [name, sym] : pending) {
    DenseRanges::Slot& s = ranges.slot_mut(name);
    if (s.start == 0xFFFFFFFF) {
      PELNAR_ASSERT(total + s.count <= 0xFFFFFFFFull, "symbol count fits 32 bits");
      s.start = static_cast<uint32_t>(total);
      total += s.count;
      s.count = 0;
    }
    symbols[size_t{s.start} + s.count] = sym;
    ++s.count;
  }
  pending.clear();
  pending.shrink_to_fit();
  seal_file_suffixes(*this);
}

std::span<const Symbol> SymbolTable::candidates(NameId name) const {
  const DenseRanges::Slot* s = ranges.slot(name);
  if (s == nullptr || s->count == 0) return {};
  PELNAR_ASSERT(s->start != 0xFFFFFFFF && uint64_t{s->start} + s->count <= symbols.size(),
                "a name's slot lies inside the symbol list");
  return std::span<const Symbol>(symbols).subspan(s->start, s->count);
}

namespace {

void enter_rows(SymbolTable& t, const kg::KgWriter& w, Interner& interner,
                const std::vector<uint64_t>& owner_rows, uint64_t begin, uint64_t end) {
  uint64_t last_owner_row = kNoOwnerRow;
  NameId last_owner = 0;
  bool have_owner = false;
  const char* last_path_ptr = nullptr;
  size_t last_path_len = 0;
  NameId last_path = 0;
  for (uint64_t row = begin; row < end; ++row) {
    auto def = w.definition(row);
    if (!def) internal_failure("row < node_count");
    const uint8_t kind = def->kind.code;
    if (kind == kKindFile) {
      t.insert_file(interner, def->path, row);
      continue;
    }
    if (kind == kKindImportDef) continue;
    NameId owner = 0;
    const uint64_t orow = row < owner_rows.size() ? owner_rows[row] : kNoOwnerRow;
    if (orow != kNoOwnerRow) {
      if (have_owner && orow == last_owner_row) {
        owner = last_owner;
      } else {
        auto odef = w.definition(orow);
        if (odef) {
          owner = interner.peek(odef->name);
          if (owner == 0) owner = interner.intern(kUnreferencedOwner);
        }
        last_owner_row = orow;
        last_owner = owner;
        have_owner = true;
      }
    }
    NameId path;
    if (last_path != 0 && def->path.data() == last_path_ptr && def->path.size() == last_path_len) {
      path = last_path;
    } else {
      path = interner.intern(def->path);
      last_path = path;
      last_path_ptr = def->path.data();
      last_path_len = def->path.size();
    }
    const NameId name = interner.peek(def->name);
    if (name == 0) continue;
    t.add(name, Symbol{row, owner, path, kind, static_cast<uint8_t>(def->exported ? 1 : 0)});
  }
}

}  // namespace

SymbolTable build_symbol_table_over(const kg::KgWriter& writer, Interner& interner,
                                    const std::vector<uint64_t>& owner_rows) {
  const uint64_t n = writer.row_count();
  if (n <= 4096) {
    SymbolTable t;
    enter_rows(t, writer, interner, owner_rows, 0, n);
    t.finalize();
    return t;
  }
  trace::phase_stamp("table: owner pass done");
  uint64_t threads = static_cast<uint64_t>(std::max(0, tbb::this_task_arena::max_concurrency()));
  if (threads == 0) threads = 1;
  const uint64_t g = std::max<uint64_t>((n + 2 * threads - 1) / (2 * threads), 4096);
  const size_t groups = static_cast<size_t>((n + g - 1) / g);
  std::vector<SymbolTable> parts(groups);
  tbb::parallel_for(size_t{0}, groups, [&](size_t i) {
    const uint64_t b = i * g;
    enter_rows(parts[i], writer, interner, owner_rows, b, std::min(n, b + g));
  });
  PELNAR_ASSERT(parts.size() == groups, "one table per group");
  trace::phase_stamp("table: shards built");
  SymbolTable t;
  size_t pending = 0;
  for (const auto& p : parts) pending += p.pending.size();
  t.pending.reserve(pending);
  for (auto& p : parts) {
    t.pending.insert(t.pending.end(), p.pending.begin(), p.pending.end());
    for (const auto& [k, v] : p.files_by_path) t.files_by_path[k] = v;
    for (auto& [k, list] : p.files_by_name) {
      auto& dst = t.files_by_name[k];
      dst.insert(dst.end(), list.begin(), list.end());
    }
    p = SymbolTable{};
  }
  t.finalize();
  trace::phase_stamp("table: finalized");
  return t;
}

std::vector<uint64_t> owner_rows_of(const kg::KgWriter& writer) {
  const uint64_t n = writer.row_count();
  std::vector<uint64_t> owners(n, kNoOwnerRow);
  const auto& e = writer.edges();
  for (size_t i = 0; i < e.size(); ++i) {
    const uint8_t type = static_cast<uint8_t>(e.words[i] & 0xFF);
    if (type != 0 && type != 7 && type != 8) continue;
    const uint32_t src = e.sources[i], dst = e.targets[i];
    if (dst >= n || src >= n || owners[dst] != kNoOwnerRow) continue;
    if (type == 0) {
      auto def = writer.definition(src);
      if (!def || def->kind.code == kKindFile) continue;
    }
    owners[dst] = src;
  }
  return owners;
}

}  // namespace pelnar::resolve
