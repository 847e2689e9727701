// The reference resolver: which definition a Reference names, by which
// method and how surely; import specifiers resolved to files, include-root
// learning, include edges and import-binding seeding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "resolve/candidate_index.h"
#include "resolve/file_scope.h"
#include "resolve/intern.h"
#include "resolve/reach.h"
#include "resolve/reference.h"
#include "resolve/table.h"

namespace pelnar::resolve {

// Lists reused across the references of one resolve_chunk call.
struct ResolveScratch {
  std::vector<Symbol> a, b, c, d;
  NameId family_path = 0;           // the file whose language facts and scope `scope` are
  uint8_t family = 0;
  std::optional<language::SupportLang> language;  // file_language
  // code_language of `language`: a page's scripts', whose module rules
  // (imports, namespaces) its references follow.
  std::optional<language::SupportLang> code;
  bool pastes_includes = false;     // includes_paste_text
  bool dotted = false;              // a qualifier is read as a dotted path
  // Whether that file's language keeps fields apart from methods (Java):
  // a call there never names a field.
  bool fields_apart = false;
  FileScope scope;
  std::vector<std::span<const CandidateIndex::Keyed>> groups;
  std::vector<CandidateIndex::Keyed> keyed, owned_keyed, reached_keyed;
  // The files of `unit_path`'s unit under `unit_reach` (unit_files), while
  // unit_known.
  bool unit_known = false;
  NameId unit_path = 0;
  const IncludeReach* unit_reach = nullptr;
  std::vector<NameId> unit;
  std::string path;
  // Whether the reference being resolved passed over a definition its
  // argument count rules out (the reason it carries when nothing is taken).
  bool counted_out = false;
};

class Resolver {
 public:
  // `index`, when given, must be built over `table`: the long candidate
  // lists are then read through it (the answer is the same).
  Resolution resolve_with(Interner& interner, const SymbolTable& table, const Reference& r,
                          ResolveScratch& scratch, const ChainReturns* chain, const IncludeReach* reach,
                          const CandidateIndex* index = nullptr) const;
};

struct ChunkResolution {
  std::vector<ResolvedEdge> edges;
  std::vector<UnresolvedEvidence> unresolved;
  ResolveStats stats;
};

ChunkResolution resolve_chunk(Interner& interner, const SymbolTable& table, std::span<const Reference> refs,
                              const ChainReturns* chain, const IncludeReach* reach,
                              const CandidateIndex* index = nullptr);

struct ImportTarget {
  NodeId file = 0;
  NameId path = 0;
};

// The file a specifier names from the importing file, or none.
std::optional<ImportTarget> resolve_import_path(Interner& interner, const SymbolTable& table, NameId from,
                                                NameId specifier, std::string& buffer);

// Clears and fills the table's include roots from the import specifiers.
void learn_include_roots(const Interner& interner, SymbolTable& table, std::span<const Reference> imports);

// (importing file, imported file) for every import naming a file, in
// reference order.
std::vector<IncludeEdge> include_edges(Interner& interner, const SymbolTable& table,
                                       std::span<const Reference> imports);

// Replaces the table's import bindings with those the imports establish.
void seed_import_bindings(Interner& interner, SymbolTable& table, std::span<const Reference> imports,
                          const Resolver& resolver, const CandidateIndex* index = nullptr);

}  // namespace pelnar::resolve
