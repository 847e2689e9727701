// Go: a bare call names its package's definitions (its folder's), and a
// type written by its simple name is one of the caller's own package.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

// Go: a type written by its simple name is a type of the caller's own
// package, its folder; a namesake of another package is never meant.
void keep_own_go_package(const Interner& interner, NameId from, std::optional<SupportLang> from_language,
                         std::vector<Symbol>& owned) {
  if (from_language != SupportLang::Go) return;
  const std::string_view folder = folder_of(interner.text_of(from));
  std::erase_if(owned, [&](const Symbol& s) {
    return !symbol_of_language(s, SupportLang::Go) || folder_of(interner.text_of(s.path)) != folder;
  });
}

// A Go bare call names its package's definitions: those of its own file
// first, then those of the other files of its folder, never another
// package's, and never a method (whose receiver type, declared in another
// file, may have left it without an owner).
Resolution go_bare(Ctx& cx, std::span<const Symbol> list, uint64_t n, const CandidateIndex::Lists* free_ix) {
  const Reference& r = cx.r;
  const std::string_view folder = folder_of(cx.interner.text_of(r.path));
  Kept same, package;
  bool free = false;
  auto in_package = [&](const Symbol& s) {
    return symbol_of_language(s, SupportLang::Go) && folder_of(cx.interner.text_of(s.path)) == folder;
  };
  auto member = [](const Symbol& s) { return s.kind >= kKindMethod && s.kind <= kKindProperty; };
  if (free_ix != nullptr) {
    // The free entries of the file, then of its folder.
    for (const CandidateIndex::Keyed& e : free_ix->path(r.path)) {
      const Symbol& s = list[e.at];
      if (member(s)) continue;
      free = true;
      same.add(s);
      if (same.settled()) break;
    }
    if (same.count == 0)
      for (const CandidateIndex::Keyed& e : free_ix->folder(folder)) {
        const Symbol& s = list[e.at];
        if (s.path == r.path || member(s) || !in_package(s)) continue;
        package.add(s);
        if (package.settled()) break;
      }
    if (!free)
      for (const CandidateIndex::Keyed& e : free_ix->entries())
        if (!member(list[e.at])) {
          free = true;
          break;
        }
  } else {
    for (const Symbol& s : list) {
      if (is_type_member(s) || member(s)) continue;
      free = true;
      if (s.path == r.path) {
        same.add(s);
      } else if (!same.count && !package.settled() && in_package(s)) {
        package.add(s);
      }
    }
  }
  const FinishOptions o{true, false};
  if (same.count != 0) return pick(same, true, o, n, cx.edge);
  if (package.count != 0) return pick(package, false, o, n, cx.edge);
  // Another package's definitions are not visible; a type's members are
  // not reached by a bare name.
  return unresolved(cx.edge, n, free ? RuledOut::NotVisible : RuledOut::TypeMemberUnreachable);
}

}  // namespace pelnar::resolve::detail
