// Ruby: what a bare call reaches past its reach list (the top level,
// Kernel, Object), and a module the caller's type prepends, read before the
// type's own members.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

RubyAncestors ruby_ancestors(const Interner& interner, std::optional<SupportLang> lang) {
  RubyAncestors a;
  if (lang != SupportLang::Ruby) return a;
  a.ruby = true;
  a.owners = {interner.peek("Kernel"), interner.peek("Object"), interner.peek("BasicObject")};
  for (NameId& o : a.owners)
    if (o == 0) o = ~NameId{0};
  return a;
}

// A module the caller's type prepends (Ruby's `prepend Loud`: a name of
// the reach list so marked, before the first outer receiver's): its member
// comes before the type's own. None when no prepended module holds the
// name; `missed` then says whether one the index does not hold was named
// (which may have any method).
std::optional<Resolution> through_prepended(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text,
                                            uint64_t n, const CandidateIndex::Lists* ix,
                                            const CandidateIndex* index, bool& missed) {
  if (reach_text.find(kPrependedMark) == std::string_view::npos) return std::nullopt;
  ReachList reach(reach_text);
  auto& owned = cx.scratch.c;
  while (auto name = reach.next()) {
    if (reach.outer()) break;
    if (!reach.prepended()) continue;
    reached_members(cx, c, *name, false, ix, index, owned);
    if (std::erase_if(owned, [&](const Symbol& s) { return !fits(cx, s); }); owned.empty()) {
      missed = missed || !held_type(cx, *name, index);
      continue;
    }
    return pick_reached_member(cx, owned, n);
  }
  return std::nullopt;
}

}  // namespace pelnar::resolve::detail
