// Receiver-typed calls: the members of a receiver's known type, of a type
// the file imports, of the superclass `super` names, and of the bases and
// enclosing types a bare call's reach list names, with the overloads and
// unheld bases that leave such a member only a guess.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

namespace {

// prefer_unnested over a list: the entries whose owner is nested, dropped
// where others are there.
void drop_nested_beside_others(std::vector<Symbol>& list) {
  const auto nested = [](const Symbol& s) { return owner_is_nested(s); };
  if (std::any_of(list.begin(), list.end(), nested) && !std::all_of(list.begin(), list.end(), nested))
    std::erase_if(list, nested);
}

// Whether `member` is a member of the type `type` (owned by a type of its
// name): in its file, held where the type is (what holds the type is what
// holds the member's owner; a holder whose name nothing interned when the
// type was entered is not told apart).
bool same_type(const Interner& interner, const Symbol& member, const Symbol& type) {
  if (member.path != type.path) return false;
  if (type.owner == 0 || member.outer == 0) return member.outer == type.owner;
  return type.owner == interner.peek(kUnreferencedOwner) || member.outer == type.owner;
}

// Whether the file imports a type named `owner`: bound to a definition of
// the tree, or to none (from a package, or a file re-exporting it).
bool imports_type(const Ctx& cx, NameId owner) {
  return cx.table.binding(cx.r.path, owner) != nullptr || cx.table.unbound_import(cx.r.path, owner) != nullptr;
}

// The members in `owned` of the type named `owner`, kept to those of the
// type the file imports by that name when it does (`import { A } from
// "./a"`): a namesake type elsewhere (a built copy of the sources, a type
// of the tree named like a package's) is not the one the file names, and
// a type imported from outside the tree holds none of the tree's. A type
// of that name the file defines itself is its own, whatever it imports.
void keep_imported_type(const Ctx& cx, NameId owner, std::vector<Symbol>& owned) {
  if (std::any_of(owned.begin(), owned.end(), [&](const Symbol& s) { return s.path == cx.r.path; })) return;
  if (const NodeId* type = cx.table.binding(cx.r.path, owner)) {
    // The members of the bound type: those of its file that what holds it
    // holds (a type is told by its file and its holder's name).
    if (const Symbol* t = symbol_at(cx.table, owner, *type))
      std::erase_if(owned, [&](const Symbol& s) { return !same_type(cx.interner, s, *t); });
  } else if (cx.table.unbound_import(cx.r.path, owner) != nullptr) {
    owned.clear();
  }
}

// Whether the caller's type may inherit a base's member `s`: one exported,
// or one the caller's file sees by its language's folder rule (a Java
// package's); a private one of a base elsewhere is not inherited.
bool inherits_visibly(Ctx& cx, const Symbol& s) {
  if (s.exported != 0) return true;
  return folder_visible(cx.interner.text_of(s.path), cx.interner.text_of(cx.r.path), cx.scratch.language);
}

// A receiver's type named in a file whose names need imports
// (FileScope::imports_only), among the members `rv` its name owns: the
// type the file defines, else the one the file's import of the name binds,
// else one a star import brings in; `rv` is kept to that type's members.
// False when the file binds the name no such way (a builtin's class, one
// imported from outside the tree or through a re-export, a function's own
// import): a namesake's member is then only a guess.
bool receiver_type_in_scope(Ctx& cx, NameId type, std::vector<Symbol>& rv, const CandidateIndex* index) {
  const NameId path = cx.r.path;
  auto keep_type = [&](const Symbol& t) {
    std::erase_if(rv, [&](const Symbol& s) { return !same_type(cx.interner, s, t); });
  };
  // Members of the type in the file: the file declares it.
  if (std::any_of(rv.begin(), rv.end(), [&](const Symbol& s) { return s.path == path; })) {
    std::erase_if(rv, [&](const Symbol& s) { return s.path != path; });
    return true;
  }
  // The definitions of the type's name in one file (a long list through
  // its groups: a name thousands of modules define costs a few entries).
  const std::span<const Symbol> types = cx.table.candidates(type);
  const CandidateIndex::Lists* ix = index != nullptr ? index->of(types) : nullptr;
  auto first_in = [&](NameId file, auto&& keep) -> const Symbol* {
    if (ix != nullptr) {
      for (const CandidateIndex::Keyed& e : ix->path(file))
        if (keep(types[e.at])) return &types[e.at];
      return nullptr;
    }
    for (const Symbol& t : types)
      if (t.path == file && keep(t)) return &t;
    return nullptr;
  };
  if (const Symbol* own = first_in(path, [](const Symbol& t) { return !is_type_member(t); })) {
    keep_type(*own);
    return true;
  }
  if (cx.table.binding(path, type) != nullptr) {
    keep_imported_type(cx, type, rv);
    return true;
  }
  if (const std::vector<SymbolTable::StarImport>* stars = cx.table.star_imports_of(path))
    for (auto it = stars->rbegin(); it != stars->rend(); ++it) {
      if (it->file == 0) return false;
      if (const Symbol* t = first_in(it->file, [](const Symbol& t) { return t.owner == 0 && t.exported != 0; })) {
        keep_type(*t);
        return true;
      }
    }
  return false;
}

}  // namespace

// The pick among members a type's own code reaches (its own, a base's):
// those the file sees, else those it inherits though no other file sees
// them (Java's protected method of a base in another package).
Resolution pick_reached_member(Ctx& cx, std::span<const Symbol> owned, uint64_t n) {
  Resolution res = finish(cx, owned, FinishOptions{true, true}, n);
  if (res.resolved || res.ruled_out != RuledOut::NotVisible) return res;
  Kept inherited;
  for (const Symbol& s : owned)
    if (fits(cx, s)) inherited.add(s);
  if (inherited.count == 0) return unresolved(cx.edge, n, RuledOut::ArgumentCount);
  return pick(inherited, false, FinishOptions{true, true}, n, cx.edge);
}

// `Util.f()` where the file imports a type named Util of the tree (`import
// pK.Util;`) and defines none of that name: the member of the imported
// type, read in its file, never a namesake type's of another package
// (however many packages hold one); none of them when the imported type
// has no member of the name (it may inherit one). None when the file
// imports no type of the tree by that name.
std::optional<Resolution> through_imported_type(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                const CandidateIndex::Lists* ix, const CandidateIndex* index) {
  const Reference& r = cx.r;
  const NodeId* bound = cx.table.binding(r.path, r.qualifier);
  if (bound == nullptr) return std::nullopt;
  const Symbol* type = symbol_at(cx.table, r.qualifier, *bound);
  if (type == nullptr || !is_type_kind(type->kind) || type->path == r.path) return std::nullopt;
  // A type of that name the file defines itself is its own: the file's
  // entries of the name are read, not every package's.
  const std::span<const Symbol> types = cx.table.candidates(r.qualifier);
  if (const CandidateIndex::Lists* tix = index != nullptr ? index->of(types) : nullptr) {
    for (const CandidateIndex::Keyed& e : tix->path(r.path))
      if (is_type_kind(types[e.at].kind)) return std::nullopt;
  } else {
    for (const Symbol& t : types)
      if (t.path == r.path && is_type_kind(t.kind)) return std::nullopt;
  }
  auto& owned = cx.scratch.c;
  owned.clear();
  auto take = [&](const Symbol& s) {
    if (s.owner == r.qualifier && s.path == type->path && same_type(cx.interner, s, *type)) owned.push_back(s);
  };
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->path(type->path)) take(c[e.at]);
  } else {
    for (const Symbol& s : c) take(s);
  }
  if (owned.empty()) return unresolved(cx.edge, n, RuledOut::QualifierUnmatched);
  if (std::erase_if(owned, [&](const Symbol& s) { return !fits(cx, s); }); owned.empty())
    return unresolved(cx.edge, n, RuledOut::ArgumentCount);
  return pick_reached_member(cx, owned, n);
}

// The members (of the reference's name, in `c`) of the owner a reach-list
// name names, into `out`. A name written as a path (a base `ns::A`, a
// companion `B::Companion`, a type a static import brings in, `p::Util`) is
// the owner of its last segment that what the path names before it holds;
// a simple one any owner of the name, the nested ones left out where
// another is there. With `types_only` only the types it declares.
void reached_members(Ctx& cx, std::span<const Symbol> c, std::string_view name, bool types_only,
                     const CandidateIndex::Lists* ix, const CandidateIndex* index, std::vector<Symbol>& out) {
  out.clear();
  auto [modules, last] = split_path(name);
  // An owner named by the whole name (an Elixir module `MyApp.Util`) is
  // that owner.
  if (!modules.empty())
    if (const NameId whole = cx.interner.peek(name); whole != 0 && owns_any(whole, c, ix)) {
      modules = {};
      last = name;
    }
  const NameId id = cx.interner.peek(last);
  if (id == 0) return;
  // A path's owner that many modules define (`p::Util` of a static
  // import, beside a `Util` in every package): the entries of the files
  // the path may name, not every module's.
  std::optional<std::span<const CandidateIndex::Keyed>> in_files;
  if (!modules.empty() && ix != nullptr && index != nullptr)
    in_files = owned_in_files(*index, *ix, c, QualifierPath{id, last, modules, true}, name, cx.scratch.owned_keyed);
  if (in_files) {
    for (const CandidateIndex::Keyed& e : *in_files) out.push_back(c[e.at]);
  } else {
    owned_by(id, c, ix, out);
  }
  if (types_only) std::erase_if(out, [](const Symbol& s) { return is_type_member(s); });
  if (!modules.empty()) {
    // Held by what holds the owner (a namespace, a module, an outer
    // type); where none is, by the file: one the modules name (`mod.Base`
    // in mod.py), or one the whole path names, its package's folder and
    // the type's own file (`p.Base` in p/Base.java).
    const auto by_outer = [&](const Symbol& s) { return outer_named(cx.interner, s, modules); };
    if (std::any_of(out.begin(), out.end(), by_outer)) {
      std::erase_if(out, [&](const Symbol& s) { return !by_outer(s); });
    } else {
      std::erase_if(out, [&](const Symbol& s) {
        const std::string_view path = cx.interner.text_of(s.path);
        return !in_module_path(path, modules, {}) && !in_module_path(path, name, {});
      });
    }
  } else {
    drop_nested_beside_others(out);
    keep_imported_type(cx, id, out);
  }
}

// Whether a base the reach list names from its `first` name on, before the
// next outer receiver's, has a member of the name other than `picked` that
// takes the call's arguments too, where the language tells overloads by
// their count (both arities known), whose parameters' types are written
// otherwise than `picked`'s (where both signature lines write them;
// written alike, `picked` overrides it), and which the caller's type
// inherits: an overload only the arguments' types tell from its own.
bool inherited_overload(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text, size_t first,
                        NodeId picked, const CandidateIndex::Lists* ix, const CandidateIndex* index) {
  if (cx.r.kind != kKindCall || cx.r.call_arity == util::kUnknownCount) return false;
  const Symbol* own = symbol_at(cx.table, cx.r.name, picked);
  if (own == nullptr || own->arity == util::kUnknownArity) return false;
  ReachList reach(reach_text);
  std::vector<Symbol>& members = cx.scratch.d;
  for (size_t at = 0; auto name = reach.next(); ++at) {
    if (at < first) continue;
    if (reach.outer()) break;
    reached_members(cx, c, *name, false, ix, index, members);
    for (const Symbol& s : members)
      if (s.node != picked && s.arity != util::kUnknownArity && util::arity_admits(s.arity, cx.r.call_arity) &&
          s.params != 0 && own->params != 0 && s.params != own->params && inherits_visibly(cx, s))
        return true;
  }
  return false;
}

// Whether the index holds a type (or a module) of the name a reach list
// writes (its last segment when written as a path): one whose members the
// resolution reads, where one it does not hold may have any.
bool held_type(Ctx& cx, std::string_view name, const CandidateIndex* index) {
  const NameId id = cx.interner.peek(path_last_segment(name));
  if (id == 0) return false;
  const std::span<const Symbol> list = cx.table.candidates_of_family(id, cx.scratch.family);
  // (A Ruby or Elixir module, kind 1, is a type here.)
  auto type = [](const Symbol& s) { return is_type_kind(s.kind) || s.kind == 1; };
  if (const CandidateIndex::Lists* free = index != nullptr ? index->of(list, CandidateIndex::Part::Free) : nullptr) {
    for (const CandidateIndex::Keyed& e : free->entries())
      if (type(list[e.at])) return true;
    return false;
  }
  return std::any_of(list.begin(), list.end(), type);
}

// A bare call's implicit receiver past the caller's own type: the bases and
// enclosing types its alias lists (a ReachList; see the walk), tried in
// order, as certain as a qualifier. A member of an outer receiver (a type
// around the caller's, a companion object) found past a base the index
// does not hold is only a guess: that base may have one (an anonymous
// class's `Runnable`, a member class's `Thread`); so is one a base of the
// same type may hold an overload of with a fitting count.
std::optional<Resolution> through_reached_owners(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text,
                                                 uint64_t n, const CandidateIndex::Lists* ix,
                                                 const CandidateIndex* index) {
  ReachList reach(reach_text);
  auto& owned = cx.scratch.c;
  // Whether a base the index does not hold was listed, and whether the
  // names now read are an outer receiver's past one.
  bool unheld = false, past_unheld = false;
  for (size_t at = 0; auto name = reach.next(); ++at) {
    if (reach.outer()) past_unheld = past_unheld || unheld;
    else if (!unheld && !held_type(cx, *name, index)) unheld = true;
    reached_members(cx, c, *name, reach.types_only(), ix, index, owned);
    if (std::erase_if(owned, [&](const Symbol& s) { return !fits(cx, s); }); owned.empty()) continue;
    Resolution res = pick_reached_member(cx, owned, n);
    if (res.resolved && res.member_count == 0 && res.confidence > kNameGuessConfidence &&
        (past_unheld || inherited_overload(cx, c, reach_text, at + 1, res.target, ix, index)))
      res.confidence = kNameGuessConfidence;
    return res;
  }
  return std::nullopt;
}

// `super.m()` with `base` the superclass the header names: the member of
// the type the file imports by that name, else of the type of that name
// the file defines, else of the one type of that name that holds the
// member; several such types (a namesake in another package) tie. A
// member the superclass inherits lies beyond the header: no edge.
Resolution through_superclass(Ctx& cx, std::span<const Symbol> c, NameId base, uint64_t n,
                              const CandidateIndex::Lists* ix) {
  auto& owned = cx.scratch.c;
  owned_by(base, c, ix, owned);
  if (imports_type(cx, base)) {
    keep_imported_type(cx, base, owned);
  } else {
    // The types of that name the caller's file defines.
    auto& own = cx.scratch.d;
    own.clear();
    for (const Symbol& s : cx.table.candidates(base))
      if (s.path == cx.r.path && !is_type_member(s)) own.push_back(s);
    if (!own.empty())
      std::erase_if(owned, [&](const Symbol& s) {
        return std::none_of(own.begin(), own.end(), [&](const Symbol& t) { return same_type(cx.interner, s, t); });
      });
  }
  if (owned.empty()) return unresolved(cx.edge, n, RuledOut::QualifierUnmatched);
  if (std::erase_if(owned, [&](const Symbol& s) { return !fits(cx, s); }); owned.empty())
    return unresolved(cx.edge, n, RuledOut::ArgumentCount);
  auto several = [&] {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const Symbol& s) { return s.path != owned.front().path || s.outer != owned.front().outer; });
  };
  // Several types of that name (a namesake in another package): a JVM
  // language names the one of the caller's own package (its folder)
  // without an import.
  if (several() && cx.scratch.family == kJvmFamily) {
    const std::string_view folder = dir_of(cx.interner.text_of(cx.r.path));
    auto elsewhere = [&](const Symbol& s) { return dir_of(cx.interner.text_of(s.path)) != folder; };
    if (!std::all_of(owned.begin(), owned.end(), elsewhere)) std::erase_if(owned, elsewhere);
  }
  if (several()) {
    Kept tie;
    for (const Symbol& s : owned) tie.add(s);
    return pick(tie, false, FinishOptions{true, true}, n, cx.edge);
  }
  return pick_reached_member(cx, owned, n);
}

// A member call whose receiver's type is known (annotated, constructed,
// a parameter's, a field's, a chained call's return): that type's member.
// None where the type holds none of the name. The alias, when set, lists
// the bases the type's header names (a type of the caller's file).
std::optional<Resolution> through_receiver_type(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                const CandidateIndex::Lists* ix, const CandidateIndex* index,
                                                const ChainReturns* chain) {
  Interner& interner = cx.interner;
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  const uint16_t edge = cx.edge;
  auto& rv = scratch.b;
  rv.clear();
  // A nested type is written as a path (`Outer::T`) where its simple name
  // names it; a simple name names a type declared outside every other
  // where there is one.
  const auto [type_modules, type_last] = split_path(interner.text_of(r.receiver_type));
  const NameId type = type_modules.empty() ? r.receiver_type : interner.peek(type_last);
  if (type != 0) owned_by(type, c, ix, rv);
  if (!type_modules.empty()) {
    std::erase_if(rv, [&](const Symbol& s) { return !outer_named(interner, s, type_modules); });
  } else {
    keep_own_go_package(interner, r.path, scratch.language, rv);
    drop_nested_beside_others(rv);
  }
  const bool in_scope =
      !scratch.scope.imports_only || !type_modules.empty() || rv.empty() || receiver_type_in_scope(cx, type, rv, index);
  // The type's members of the name that cannot take the call's
  // arguments: it may inherit one that does.
  if (!rv.empty() && std::erase_if(rv, [&](const Symbol& s) { return !fits(cx, s); }) != 0 && rv.empty())
    return unresolved(edge, n, RuledOut::ArgumentCount);
  if (rv.size() == 1) {
    Resolution res;
    res.resolved = true;
    res.target = rv[0].node;
    res.candidate_count = n;
    res.edge = edge;
    res.via = static_cast<uint8_t>(kViaReceiverAnnotated + (r.receiver_evidence <= 3 ? r.receiver_evidence : 0));
    if (r.receiver_evidence != 0) {
      res.confidence = 85;
    } else {
      if (scratch.language == SupportLang::Python) res.confidence = 85;
      else res.confidence = rv[0].path == r.path ? 100 : 90;
    }
    if (!in_scope) res.confidence = std::min(res.confidence, kNameGuessConfidence);
    // Where the file lists the bases of the receiver's type (the alias), a
    // guess as for a bare call when one of them holds an overload with a
    // fitting count that only the arguments' types tell from the type's own.
    if (r.alias != 0 && r.kind == kKindCall && res.confidence > kNameGuessConfidence &&
        inherited_overload(cx, c, interner.text_of(r.alias), 0, res.target, ix, index))
      res.confidence = kNameGuessConfidence;
    return res;
  }
  if (rv.size() > 1) {
    Resolution res;
    res.resolved = true;
    res.candidate_count = n;
    res.edge = edge;
    res.via = kViaReceiverTypedTie;
    res.confidence = 40;
    NodeId target = rv[0].node;
    for (const Symbol& s : rv) target = std::min(target, s.node);
    res.target = target;
    for (const Symbol& s : rv) {
      if (res.member_count >= kMaxMembers) break;
      if (s.node != target) res.members[res.member_count++] = static_cast<uint32_t>(s.node);
    }
    return res;
  }
  if (chain != nullptr) {
    // "C.__enter__=C": a name bound both to a C and by `with C() as x`, a C
    // only where C's __enter__ returns one.
    NameId returns = r.receiver_type, expected = 0;
    const std::string_view written = interner.text_of(r.receiver_type);
    constexpr std::string_view kBoth = ".__enter__=";
    if (const size_t at = written.find(kBoth); at != std::string_view::npos) {
      const std::string_view cls = written.substr(0, at);
      if (written.substr(at + kBoth.size()) != cls) return std::nullopt;
      returns = interner.peek(written.substr(0, at + kBoth.size() - 1));
      expected = interner.peek(cls);
      if (returns == 0 || expected == 0) return std::nullopt;
    }
    const NameId t = chain->get(returns);
    if (t != 0 && (expected == 0 || t == expected)) {
      owned_by(t, c, ix, rv);
      keep_own_go_package(interner, r.path, scratch.language, rv);
      if (rv.size() == 1 && fits(cx, rv[0])) {
        Resolution res;
        res.resolved = true;
        res.target = rv[0].node;
        res.candidate_count = n;
        res.edge = edge;
        res.via = kViaReceiverChained;
        res.confidence = 85;
        return res;
      }
    }
  }
  return std::nullopt;
}

}  // namespace pelnar::resolve::detail
