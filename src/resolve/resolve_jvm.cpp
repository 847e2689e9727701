// The JVM languages: Java's import of a type by its package's path, and a
// Kotlin class's companion object reached through the class's name.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

// A Kotlin class's name as qualifier (`A.make()`) reaches the members of
// its unnamed companion object: the entries a `Companion` owns that a
// class so named holds. None when there is no such entry.
std::optional<Resolution> through_companion(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                            const CandidateIndex::Lists* ix) {
  const NameId companion = cx.interner.peek(kKotlinCompanion);
  if (companion == 0) return std::nullopt;
  auto& owned = cx.scratch.c;
  owned_by(companion, c, ix, owned);
  std::erase_if(owned, [&](const Symbol& s) { return s.outer != cx.r.qualifier; });
  if (owned.empty()) return std::nullopt;
  return finish(cx, owned, FinishOptions{true, true}, n);
}

// Java's `import p.q.Util;` (its qualifier the package, `p::q`): the type
// of the name declared outside every other type in the file the path
// names (p/q/Util.java), whatever other packages hold one. None where no
// such file declares it (a type outside the tree; a nested type's import,
// `p.Outer.Inner`, names a member of the type its qualifier names).
std::optional<Resolution> through_package_import(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                 const CandidateIndex::Lists* ix, const CandidateIndex* index) {
  const std::string_view package = cx.interner.text_of(cx.r.qualifier);
  const std::string_view name = cx.interner.text_of(cx.r.name);
  Kept k;
  auto consider = [&](const Symbol& s) {
    if (s.owner == 0 && is_type_kind(s.kind) && in_module_path(cx.interner.text_of(s.path), package, name)) k.add(s);
  };
  std::optional<std::span<const CandidateIndex::FileKeyed>> files;
  if (ix != nullptr && index != nullptr) files = index->files_in_module(path_last_segment(package), name);
  if (files) {
    for (const CandidateIndex::FileKeyed& f : *files)
      for (const CandidateIndex::Keyed& e : ix->path(f.path)) consider(c[e.at]);
  } else {
    for (const Symbol& s : c) consider(s);
  }
  if (k.count == 0) return std::nullopt;
  return pick(k, false, FinishOptions{true, true}, n, cx.edge);
}

}  // namespace pelnar::resolve::detail
