// Bare and plain names: a call with no receiver written (the caller's type
// and what it reaches, a PHP or Perl package's scope, the definitions
// outside every type the language's scoping reaches), a member call matched
// by name alone, and any other name by the definitions the file sees.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

namespace {

// A language whose bare names a package or namespace declaration scopes
// (Perl, PHP).
bool is_package_scoped(std::optional<SupportLang> lang) {
  return lang == SupportLang::Php || lang == SupportLang::Perl;
}

// A bare call outside every type and namespace (a C++ function at file
// scope: no qualifier and no reach list) reaches what is declared outside
// every namespace: where the caller's file defines the name both there and
// inside a namespace, the namespace's is not meant. None otherwise.
std::optional<Resolution> file_scope_first(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                           const CandidateIndex::Lists* ix) {
  Kept global;
  bool namespaced = false;
  auto consider = [&](const Symbol& s) {
    if (is_type_member(s)) return;
    if (s.owner != 0) namespaced = true;
    else if (!global.settled()) global.add(s);
  };
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->path(cx.r.path)) consider(c[e.at]);
  } else {
    for (const Symbol& s : c)
      if (s.path == cx.r.path) consider(s);
  }
  if (global.count == 0 || !namespaced) return std::nullopt;
  return pick(global, true, FinishOptions{true, false}, n, cx.edge);
}

// A name of a file whose language reaches other files only through imports
// (FileScope::imports_only), past what the file itself defines: `res` is
// the pick with other files' definitions graded a guess. A Python star
// import may bind the name; a builtin of the language is no definition of
// the tree.
Resolution past_own_file(Ctx& cx, std::span<const Symbol> c, uint64_t n, const Resolution& res,
                         const CandidateIndex::Lists* free_ix) {
  if (res.resolved && (res.via == kViaSameFile || res.via == kViaSameFileTie)) return res;
  if (auto star = through_star_imports(cx, c, n, free_ix)) return *star;
  if (res.resolved && is_builtin(cx.scratch.scope, cx.interner.text_of(cx.r.name)))
    return unresolved(cx.edge, n, RuledOut::Builtin);
  return res;
}

}  // namespace

Resolution by_member_name(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix) {
  const Reference& r = cx.r;
  // A member call whose receiver neither the qualifier nor the receiver
  // type tied to an owner (the type unknown, or defined outside the tree)
  // is matched by name alone: the calling definition is never its own
  // target (a recursive call names its class and resolves above), and the
  // guess is graded below certainty.
  // (With no such entry the finish below answers unresolved.)
  return finish(
      cx, c, FinishOptions{false, false, false, kNameGuessConfidence, RuledOut::CallerItself}, n,
      [&r](const Symbol& s) { return s.node != r.source; }, ix);
}

// A bare call (no receiver written): in a file whose includes paste text,
// an included copy of the file's own definition, or the one outside every
// namespace; the caller's type, its bases and enclosing types where the
// walk lists them; then the definitions outside every type the scoping of
// the caller's language reaches.
Resolution resolve_bare(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix,
                        const CandidateIndex* index, const IncludeReach* reach) {
  Interner& interner = cx.interner;
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  if (r.qualifier == 0 && scratch.pastes_includes) {
    if (auto res = included_copy(cx, c, n, reach, ix)) return *res;
    if (r.alias == 0)
      if (auto res = file_scope_first(cx, c, n, ix)) return *res;
  }
  // Each step reads only the part of an indexed list it can keep, so a
  // name many types define costs a bare call nothing per type.
  auto part = [&](CandidateIndex::Part p) { return ix != nullptr ? index->of(c, p) : nullptr; };
  // With an implicit receiver (the alias set), the bases the file shows
  // and the enclosing types; then, when some type there names a base
  // (which may inherit from one the file does not show), another type's
  // member is the guess, and a definition outside every type is only a
  // guess too.
  bool open = false, extension = false;
  if (r.qualifier != 0 && r.alias != 0) {
    const std::string_view reach_text = interner.text_of(r.alias);
    open = ReachList(reach_text).open();
    extension = ReachList(reach_text).extension();
    if (auto res = through_reached_owners(cx, c, reach_text, n, ix, index)) return *res;
  }
  // An out-of-line member function of a C-family class (`T::f`: the
  // qualifier T, no reach list, the walk seeing no class body around it):
  // T's own members, declared under whichever access label and in
  // whichever file, before any definition outside T (a free function, an
  // enumerator of the name).
  if (scratch.pastes_includes && r.qualifier != 0 && r.alias == 0 && cx.own != 0) {
    FinishOptions o{true, true, false, 100, RuledOut::TypeMemberUnreachable};
    o.own_type_visible = true;
    const NameId own = cx.own;
    Resolution member =
        finish(cx, c, o, n, [own](const Symbol& s) { return is_type_member(s) && s.owner == own; });
    if (member.resolved) return member;
  }
  auto member_guess = [&] {
    return finish(
        cx, c, FinishOptions{false, false, false, kNameGuessConfidence, RuledOut::CallerItself}, n,
        [&r](const Symbol& s) { return is_type_member(s) && s.node != r.source; },
        part(CandidateIndex::Part::Members));
  };
  if (open) {
    Resolution member = member_guess();
    if (member.resolved) return member;
    // In an extension function on a type the index holds, where no
    // other type's member of the name may be meant (a member beats an
    // extension), a definition outside every type is the call's.
    const bool known = extension && member.ruled_out != RuledOut::Ambiguous &&
                       held_type(cx, interner.text_of(r.qualifier), index);
    return finish(cx, c,
                  FinishOptions{true, false, false, known ? uint8_t{100} : kNameGuessConfidence,
                                RuledOut::TypeMemberUnreachable},
                  n, [](const Symbol& s) { return !is_type_member(s); }, part(CandidateIndex::Part::Free));
  }
  // A PHP or Perl bare call in a namespace or package (the qualifier) that
  // defines no such name: in PHP a function outside every namespace; in
  // another namespace or package only a guess (Perl reaches nothing there
  // but what an import binds, PHP nothing at all).
  if (r.qualifier != 0 && r.alias == 0 && is_package_scoped(scratch.language)) {
    auto free = [](const Symbol& s) { return !is_type_member(s); };
    if (scratch.language == SupportLang::Php) {
      Resolution global = finish(
          cx, c, FinishOptions{true, false, false, 100, RuledOut::NotVisible}, n,
          [](const Symbol& s) { return !is_type_member(s) && s.owner == 0; }, part(CandidateIndex::Part::Free));
      if (global.resolved) return global;
    }
    return finish(cx, c, FinishOptions{true, false, false, kNameGuessConfidence, RuledOut::TypeMemberUnreachable},
                  n, free, part(CandidateIndex::Part::Free));
  }
  // A Rust enum's variant is in scope only where a `use` brings it in: the
  // walk gives such a call a reach list (the alias), and without one the
  // variants are the enum's members, out of a bare name's reach.
  const bool variants_hidden = r.qualifier == 0 && r.alias == 0 && scratch.language == SupportLang::Rust;
  // A TypeScript namespace's members are reached bare only inside it (the
  // walk names the namespaces around the call).
  const bool namespaced_hidden = is_typescript_language(scratch.code);
  // A Ruby module's methods are reached bare only from what is, includes
  // or extends the module (its reach list), those of Kernel and Object
  // from anywhere.
  const RubyAncestors ruby = ruby_ancestors(interner, scratch.language);
  FinishOptions free_options{true, false, false, 100, RuledOut::TypeMemberUnreachable};
  if (scratch.scope.imports_only) free_options.other_file_cap = kNameGuessConfidence;
  if (namespaced_hidden || ruby.ruby) {
    // These filters reject many entries (every namespace's or module's
    // member): with none kept, the reason is that some entry outside
    // every type is there and not reached, or that none is.
    free_options.scan_for_reason = false;
    const CandidateIndex::Lists* free = part(CandidateIndex::Part::Free);
    const bool any_free = free != nullptr ? !free->entries().empty()
                                          : std::any_of(c.begin(), c.end(), [](const Symbol& s) {
                                              return !is_type_member(s);
                                            });
    if (any_free) free_options.none_kept = RuledOut::NotVisible;
  }
  Resolution res = finish(
      cx, c, free_options, n,
      [variants_hidden, namespaced_hidden, &ruby](const Symbol& s) {
        return !is_type_member(s) && !(variants_hidden && s.kind == kKindEnumMember && s.owner != 0) &&
               !(namespaced_hidden && s.owner != 0) && (!ruby.ruby || ruby.reaches(s));
      },
      part(CandidateIndex::Part::Free));
  if (scratch.scope.imports_only) res = past_own_file(cx, c, n, res, part(CandidateIndex::Part::Free));
  // With every base shown (the '!' list) no other type's member is reached.
  if (res.resolved || r.qualifier == 0 || r.alias != 0) return res;
  // A caller's type known by name only (an out-of-line `T::f`): a member of
  // another type may be one it inherits, matched by name alone, graded a
  // guess.
  Resolution member = member_guess();
  // No member but the caller: the free entries' reason, when there are any.
  if (!member.resolved && member.ruled_out == RuledOut::CallerItself && res.ruled_out == RuledOut::NotVisible)
    member.ruled_out = RuledOut::NotVisible;
  return member;
}

// A plain name, a qualified one no qualifier step answered, or an import:
// the definitions of the name the file sees (another file's only a guess
// where the language reaches other files through imports alone).
Resolution by_name(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix,
                   const CandidateIndex* index) {
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  FinishOptions o{r.mode == kModePlain || r.mode == kModeQualified, false};
  if (r.mode == kModePlain && r.kind != kKindImport && scratch.scope.imports_only) {
    o.other_file_cap = kNameGuessConfidence;
    return past_own_file(cx, c, n, finish(cx, c, o, n, ix),
                         ix != nullptr ? index->of(c, CandidateIndex::Part::Free) : nullptr);
  }
  return finish(cx, c, o, n, ix);
}

}  // namespace pelnar::resolve::detail
