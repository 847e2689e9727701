// Lookups over the long candidate lists of a symbol table. For every name
// with many definitions the index holds the positions of its entries
// grouped by owner, by path, by visibility folder and (for entries without
// an owner) by the hash of their module name, and the positions of its
// exported entries, each group in list order. It holds them three times:
// over the whole list, over the entries a bare name reaches (anything but
// a type's member) and over the types' members alone. A resolution step
// then reads only the entries it can keep instead of the whole list, which
// grows with every copy of a library in the tree and with every type that
// defines a method of the name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "resolve/intern.h"
#include "resolve/table.h"

namespace pelnar::resolve {

class CandidateIndex {
 public:
  // Lists shorter than this are read whole.
  static constexpr size_t kMinEntries = 32;

  // Which entries of a list a view holds.
  enum class Part : uint8_t {
    All = 0,
    Free = 1,     // anything but a type's member
    Members = 2,  // the types' members (is_type_member)
  };
  static constexpr size_t kParts = 3;

  // A key (owner, path, folder or module-name hash) and a position in its
  // name's list.
  struct Keyed {
    NameId key = 0;
    uint32_t at = 0;
  };

  // The groups of one name's list (or of one part of it).
  class Lists {
   public:
    bool has_macro() const { return has_macro_; }
    // Positions whose entry has owner `owner`, ascending.
    std::span<const Keyed> owner(NameId owner) const { return range(owners_, owner); }
    // Positions whose entry has owner `owner` declared inside something
    // that has a name (Symbol::outer), ascending.
    std::span<const Keyed> held_owner(NameId owner) const { return range(held_owners_, owner); }
    // Positions whose entry lies in file `path`, ascending.
    std::span<const Keyed> path(NameId path) const { return range(paths_, path); }
    // Positions of the owner-less entries whose module name (the file's
    // stem or, for a package's main file, its folder's name) may be
    // `module`, ascending: a superset, since the names are told apart by
    // hash only.
    std::span<const Keyed> module(std::string_view module) const { return range(modules_, module_key(module)); }
    // Positions of the entries whose visibility folder (visibility_folder_of)
    // may be `folder`, ascending: a superset, told apart by hash only.
    std::span<const Keyed> folder(std::string_view folder) const { return range(folders_, module_key(folder)); }
    // Positions of the exported entries, ascending.
    std::span<const uint32_t> exported() const { return exported_; }
    // Every entry, grouped by path.
    std::span<const Keyed> entries() const { return paths_; }

   private:
    friend class CandidateIndex;
    static std::span<const Keyed> range(std::span<const Keyed> sorted, NameId key);

    size_t count_ = 0;
    bool has_macro_ = false;
    // Views into the index's pools (which never move once built).
    std::span<const Keyed> owners_, held_owners_, paths_, modules_, folders_;
    std::span<const uint32_t> exported_;
  };

  CandidateIndex() = default;
  // Moving keeps the pools' buffers, so the lists' views stay valid; a
  // copy would not.
  CandidateIndex(CandidateIndex&&) noexcept = default;
  CandidateIndex& operator=(CandidateIndex&&) noexcept = default;
  CandidateIndex(const CandidateIndex&) = delete;
  CandidateIndex& operator=(const CandidateIndex&) = delete;

  // The key of a module name or a folder.
  static uint32_t module_key(std::string_view module);

  // Indexes every list of `table` holding at least `min_entries` entries,
  // in parallel on the current task arena; `interner` gives the paths'
  // texts. The table must outlive the index and not change.
  static CandidateIndex build(const Interner& interner, const SymbolTable& table,
                              size_t min_entries = kMinEntries);

  // The groups of `part` of the list `candidates` (as the table handed it
  // out), or null when that list is not indexed.
  const Lists* of(std::span<const Symbol> candidates, Part part = Part::All) const {
    const auto at = reinterpret_cast<uintptr_t>(candidates.data());
    if (candidates.empty() || at < base_ || at >= base_ + slot_of_start_.size() * sizeof(Symbol)) return nullptr;
    const size_t start = (at - base_) / sizeof(Symbol);
    const uint32_t slot = slot_of_start_[start];
    if (slot == 0) return nullptr;
    const size_t first = (slot - 1) * kParts;
    if (lists_[first].count_ != candidates.size()) return nullptr;
    return &lists_[first + static_cast<size_t>(part)];
  }

  size_t indexed_lists() const { return lists_.size() / kParts; }

  // A file of the table by the key of its last two module segments
  // (ModuleSegments).
  struct FileKeyed {
    uint32_t key = 0;
    NameId path = 0;
  };
  // The files whose last two module segments may be `parent` then
  // `module`: a superset, told apart by hash only. None when the index
  // cannot tell (a long list holds a definition of a file the table does
  // not list).
  std::optional<std::span<const FileKeyed>> files_in_module(std::string_view parent, std::string_view module) const;
  // The files whose last module segment may be `module`, the same way.
  std::optional<std::span<const FileKeyed>> files_of_module(std::string_view module) const;

 private:
  uintptr_t base_ = 0;  // the address of the table's first symbol
  std::vector<uint32_t> slot_of_start_;  // list number + 1 by start position, 0 when not indexed
  std::vector<Lists> lists_;             // kParts views per list, in Part order
  // The views' groups, one run per view.
  std::vector<Keyed> owners_, held_owners_, paths_, modules_, folders_;
  std::vector<uint32_t> exported_;
  // The table's files by module_tail_key, sorted; whether every path of
  // the long lists is among them.
  std::vector<FileKeyed> files_by_tail_, files_by_last_;
  bool files_complete_ = false;
};

}  // namespace pelnar::resolve
