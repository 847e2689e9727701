// The C family, whose includes paste text: a definition the file carries a
// copy of through its includes, the include roots learned from written
// include paths, and the include edges between files.

#include <unordered_map>

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

std::span<const NameId> unit_files(Ctx& cx) {
  ResolveScratch& scratch = cx.scratch;
  const NameId from = cx.r.path;
  if (scratch.unit_known && scratch.unit_path == from && scratch.unit_reach == cx.reach) return scratch.unit;
  scratch.unit_known = true;
  scratch.unit_path = from;
  scratch.unit_reach = cx.reach;
  std::vector<NameId>& unit = scratch.unit;
  unit.clear();
  if (cx.reach == nullptr || cx.reach->empty()) return unit;
  const std::span<const NameId> own = cx.reach->reached_from(from);
  unit.assign(own.begin(), own.end());
  const std::span<const IncludeEdge> includers = cx.reach->includers_of(from);
  if (!includers.empty() && includers.size() <= kUnitIncluders) {
    for (const IncludeEdge& e : includers) {
      unit.push_back(e.second);
      const std::span<const NameId> theirs = cx.reach->reached_from(e.second);
      unit.insert(unit.end(), theirs.begin(), theirs.end());
    }
    std::sort(unit.begin(), unit.end());
    unit.erase(std::unique(unit.begin(), unit.end()), unit.end());
  }
  unit.erase(std::remove(unit.begin(), unit.end(), from), unit.end());
  return unit;
}

// In a file whose includes paste text (C, C++, Objective-C), a name the
// file defines outside every type and also reaches, held alike, through
// its includes is defined twice in one unit only because one copy is left
// out (a file that includes err.h and then carries its own copy of it
// inside `#ifndef ERR_H`, which the include defined): which one stands is
// not known without the conditionals, so the call is a guess at the
// included definition, as the include comes first in the file, and never
// the file's own copy for certain. None when the file has no such pair.
std::optional<Resolution> included_copy(Ctx& cx, std::span<const Symbol> c, uint64_t n, const IncludeReach* reach,
                                        const CandidateIndex::Lists* ix) {
  if (reach == nullptr || reach->empty()) return std::nullopt;
  const NameId from = cx.r.path;
  const std::span<const NameId> reached = reach->reached_from(from);
  if (reached.empty()) return std::nullopt;
  // The owners (namespaces; 0 for none) of the file's own definitions.
  std::array<NameId, kMaxMembers> owners{};
  size_t owner_count = 0;
  auto own = [&](const Symbol& s) {
    if (is_type_member(s) || owner_count == owners.size()) return;
    if (std::find(owners.begin(), owners.begin() + owner_count, s.owner) == owners.begin() + owner_count)
      owners[owner_count++] = s.owner;
  };
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->path(from)) own(c[e.at]);
  } else {
    for (const Symbol& s : c)
      if (s.path == from) own(s);
  }
  if (owner_count == 0) return std::nullopt;
  auto copy = [&](const Symbol& s) {
    return s.path != from && !is_type_member(s) &&
           std::find(owners.begin(), owners.begin() + owner_count, s.owner) != owners.begin() + owner_count;
  };
  Kept included;
  if (ix != nullptr && reached.size() < ix->entries().size()) {
    // The entries of the files reached, read file by file, in list order.
    auto& positions = cx.scratch.keyed;
    positions.clear();
    for (const NameId p : reached)
      for (const CandidateIndex::Keyed& e : ix->path(p))
        if (copy(c[e.at])) positions.push_back(e);
    std::sort(positions.begin(), positions.end(),
              [](const CandidateIndex::Keyed& a, const CandidateIndex::Keyed& b) { return a.at < b.at; });
    for (const CandidateIndex::Keyed& e : positions) {
      included.add(c[e.at]);
      if (included.settled()) break;
    }
  } else {
    for (const Symbol& s : c) {
      if (!copy(s) || !std::binary_search(reached.begin(), reached.end(), s.path)) continue;
      included.add(s);
      if (included.settled()) break;
    }
  }
  if (included.count == 0) return std::nullopt;
  return pick(included, false, FinishOptions{true, false, false, kNameGuessConfidence}, n, cx.edge);
}

}  // namespace pelnar::resolve::detail

namespace pelnar::resolve {

using namespace detail;

void learn_include_roots(const Interner& interner, SymbolTable& table, std::span<const Reference> imports) {
  table.include_roots.clear();
  if (table.files_by_name.empty()) return;
  // Each written path once, with the number of imports writing it: a path
  // that thousands of files include is matched against the files once.
  std::unordered_map<std::string_view, uint64_t> written;
  for (const Reference& r : imports) {
    const std::string_view s = interner.text_of(r.name);
    const size_t slash = s.rfind('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    ++written[s];
  }
  for (const auto& [s, times] : written)
    table.each_file_below(s, [&](std::string_view p, NodeId) {
      uint32_t& count = table.include_roots[p.substr(0, p.size() - s.size() - 1)];
      count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} + times, 0xFFFFFFFFu));
    });
}

std::vector<IncludeEdge> include_edges(Interner& interner, const SymbolTable& table,
                                       std::span<const Reference> imports) {
  return over_chunks<IncludeEdge>(imports.size(), [&](size_t b, size_t e, std::vector<IncludeEdge>& out) {
    std::string buf;
    for (size_t i = b; i < e; ++i) {
      const Reference& r = imports[i];
      if (r.kind != kKindImport) continue;
      if (auto t = resolve_import_path(interner, table, r.path, r.name, buf)) out.emplace_back(r.path, t->path);
    }
  });
}

}  // namespace pelnar::resolve
