// Qualified references: a written path's owner and the modules that must
// hold it, the members a qualifier names read from the candidate index only
// as far as the pick needs them, a caller's own module, a name bound to a
// whole module, a TypeScript namespace.

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

namespace {

// Entries some owner of the same name holds, told apart by where that owner
// is declared: a type declared inside another type or a function is named by
// its simple name only from inside what holds it (where the walk writes it
// as a path), so where the simple name also names an owner declared outside
// any, the nested ones are not meant.
template <class Entries>
bool prefer_unnested(Entries& q) {
  bool nested = false, plain = false;
  while (const Symbol* s = q.next()) {
    (owner_is_nested(*s) ? nested : plain) = true;
    if (nested && plain) break;
  }
  q.rewind();
  return nested && plain;
}

// The entries a qualifier keeps, held in a list: read in order (from the
// start again after `rewind`), and those of one file.
class HeldEntries {
 public:
  explicit HeldEntries(std::span<const Symbol> list) : list_(list) {}
  const Symbol* next() { return at_ < list_.size() ? &list_[at_++] : nullptr; }
  void rewind() { at_ = 0; }
  // `f` on each entry of file `path` in order, until it returns false.
  template <class F>
  void each_of_path(NameId path, F&& f) const {
    for (const Symbol& s : list_)
      if (s.path == path && !f(s)) return;
  }

 private:
  std::span<const Symbol> list_;
  size_t at_ = 0;
};

// The same entries of an indexed list, read from its groups only as far as
// a step needs them: those the qualifier's owner owns and (for a module
// qualifier) the owner-less ones of the module it names, two disjoint
// groups merged back into list order; an entry of `excluded` (a path, or
// 0) is none of the module's. A name that thousands of modules of one
// file name define thus costs a qualified reference a few entries, not
// one per module.
class IndexedEntries {
 public:
  // `module_entries`, when given, stands for the module's group: the
  // positions (ascending) of the owner-less entries of some of its files;
  // `owned_entries` likewise for the owner's group.
  IndexedEntries(const Interner& interner, std::span<const Symbol> list, const CandidateIndex::Lists& ix,
                 NameId owner, std::optional<std::string_view> module, NameId excluded,
                 std::optional<std::span<const CandidateIndex::Keyed>> module_entries = std::nullopt,
                 std::optional<std::span<const CandidateIndex::Keyed>> owned_entries = std::nullopt)
      : interner_(interner),
        list_(list),
        ix_(ix),
        owner_(owner),
        module_name_(module.value_or(std::string_view{})),
        has_module_(module.has_value()),
        excluded_(excluded),
        in_module_(interner, module_name_) {
    if (owner != 0) owned_ = owned_entries ? *owned_entries : ix.owner(owner);
    if (module) module_ = module_entries ? *module_entries : ix.module(*module);
  }
  const Symbol* next() {
    while (i_ < owned_.size() || j_ < module_.size()) {
      if (j_ == module_.size() || (i_ < owned_.size() && owned_[i_].at < module_[j_].at))
        return &list_[owned_[i_++].at];
      // The group is told apart by hash: each entry is checked.
      const Symbol& s = list_[module_[j_++].at];
      if (in_module_(s.path) && s.path != excluded_) return &s;
    }
    return nullptr;
  }
  void rewind() { i_ = j_ = 0; }
  // Whether the entries mix owners declared inside a type or a function
  // with others (prefer_unnested). Only an owned entry whose owner
  // something named holds can be nested, so those are read for it, and
  // then the first entry of the others: not every entry of a module group
  // that thousands of files fill.
  bool mixes_nesting() {
    if (owner_ == 0) return false;
    const std::span<const CandidateIndex::Keyed> held = ix_.held_owner(owner_);
    auto nested = [this](const CandidateIndex::Keyed& e) { return owner_is_nested(list_[e.at]); };
    if (std::none_of(held.begin(), held.end(), nested)) return false;
    for (const CandidateIndex::Keyed& e : owned_)
      if (!owner_is_nested(list_[e.at])) return true;
    for (const CandidateIndex::Keyed& e : module_) {
      const Symbol& s = list_[e.at];
      if (in_module_(s.path) && s.path != excluded_) return true;
    }
    return false;
  }
  // `f` on each entry of file `path` in list order, until it returns
  // false. The file's group or the owner's and module's, whichever is
  // shorter, is read: a file of thousands of types defining the name holds
  // one entry of the caller's type, and a type's entries lie in few files.
  template <class F>
  void each_of_path(NameId path, F&& f) const {
    const std::span<const CandidateIndex::Keyed> file = ix_.path(path);
    if (file.size() <= owned_.size() + module_.size()) {
      for (const CandidateIndex::Keyed& e : file) {
        const Symbol& s = list_[e.at];
        if (holds(s) && !f(s)) return;
      }
      return;
    }
    // The two groups are disjoint (owned entries have an owner, the
    // module's have none); merged back into list order.
    size_t i = 0, j = 0;
    while (i < owned_.size() || j < module_.size()) {
      const bool from_owned = j == module_.size() || (i < owned_.size() && owned_[i].at < module_[j].at);
      const Symbol& s = list_[from_owned ? owned_[i++].at : module_[j++].at];
      if (s.path == path && holds(s) && !f(s)) return;
    }
  }

 private:
  bool holds(const Symbol& s) const {
    if (owner_ != 0 && s.owner == owner_) return true;
    return has_module_ && s.owner == 0 && s.path != excluded_ &&
           module_name_matches(interner_.text_of(s.path), module_name_);
  }

  const Interner& interner_;
  std::span<const Symbol> list_;
  const CandidateIndex::Lists& ix_;
  NameId owner_;
  std::string_view module_name_;
  bool has_module_;
  NameId excluded_;
  ModuleNameMatch in_module_;
  std::span<const CandidateIndex::Keyed> owned_, module_;
  size_t i_ = 0, j_ = 0;
};

bool prefer_unnested(IndexedEntries& q) { return q.mixes_nesting(); }

// finish() over the entries a qualifier keeps (HeldEntries or
// IndexedEntries), reading them only as far as the pick needs.
template <class Entries, class Keep>
Resolution finish_entries(Ctx& cx, Entries& q, const FinishOptions& o, uint64_t n, Keep keep) {
  Kept same;
  q.each_of_path(cx.r.path, [&](const Symbol& s) {
    if (!keep(s) || !fits(cx, s)) return true;
    same.add(s);
    return !same.settled();
  });
  if (same.count != 0) return pick(same, true, o, n, cx.edge);
  q.rewind();
  bool kept_any = false;
  const Kept visible = visible_in_order(cx, [&q] { return q.next(); }, o, keep, kept_any);
  if (visible.count == 0) return unresolved(cx.edge, n, kept_any ? RuledOut::NotVisible : o.none_kept);
  return pick(visible, false, o, n, cx.edge);
}

// The entries of `Entries` that `keep` accepts, read the same ways.
template <class Entries, class Keep>
class KeptEntries {
 public:
  KeptEntries(Entries&& entries, Keep keep) : entries_(std::move(entries)), keep_(std::move(keep)) {}
  const Symbol* next() {
    while (const Symbol* s = entries_.next())
      if (keep_(*s)) return s;
    return nullptr;
  }
  void rewind() { entries_.rewind(); }
  template <class F>
  void each_of_path(NameId path, F&& f) const {
    entries_.each_of_path(path, [&](const Symbol& s) { return !keep_(s) || f(s); });
  }

 private:
  Entries entries_;
  Keep keep_;
};

// The pick among the entries a qualifier keeps; none when it keeps none.
// `held()` gives those of them a written path's modules hold (KeptEntries).
// With `child_path` (a Rust path led by a plain name, `lazy::Lazy::new()`,
// which names a child module, an import or a crate) the path never holds
// the calling definition itself.
template <class Entries, class MakeHeld>
std::optional<Resolution> finish_qualified(Ctx& cx, Entries& q, const QualifierPath& qp, bool child_path, uint64_t n,
                                           MakeHeld&& held) {
  const Reference& r = cx.r;
  if (q.next() == nullptr) return std::nullopt;
  q.rewind();
  if (r.kind == kKindCall) {
    // None the call may name (none takes its arguments, or each is a Java
    // field): the caller's own type's members yield to what its receiver
    // reaches further out; another qualifier's owner may inherit what it
    // does not hold.
    bool any = false;
    while (const Symbol* s = q.next())
      if ((any = fits(cx, *s))) break;
    q.rewind();
    if (!any) {
      if (r.mode == kModeBare || r.mode == kModeSelfOrUnknown) return std::nullopt;
      return unresolved(cx.edge, n, cx.scratch.counted_out ? RuledOut::ArgumentCount : RuledOut::QualifierUnmatched);
    }
  }
  if (!qp.modules.empty()) {
    auto not_caller = [&r, child_path](const Symbol& s) { return !child_path || s.node != r.source; };
    auto kept = held();
    // Read until one held entry is not the caller: the caller alone holds
    // nothing.
    bool caller_held = false;
    bool any = false;
    while (const Symbol* s = kept.next()) {
      if (not_caller(*s)) {
        any = true;
        break;
      }
      caller_held = true;
    }
    if (any) {
      kept.rewind();
      return finish_entries(cx, kept, FinishOptions{true, true}, n, not_caller);
    }
    // The caller's own type written as a path (a nested type's): none of its
    // members has the name, which the receiver may reach further out.
    if (r.mode == kModeBare || r.mode == kModeSelfOrUnknown) return std::nullopt;
    // The path names modules that hold none of them (a re-export, or a
    // module outside the tree): a guess, never in the caller's own file,
    // which the path does not name.
    Resolution guess =
        finish_entries(cx, q, FinishOptions{true, true, false, kNameGuessConfidence, RuledOut::QualifierUnmatched}, n,
                       [&r](const Symbol& s) { return s.path != r.path; });
    if (!guess.resolved && caller_held) guess.ruled_out = RuledOut::CallerItself;
    return guess;
  }
  // An import that names the definition's module ("from .a import
  // _private") binds it whether or not the module exports it; a partial
  // type's own members are its own in every file.
  const bool named = r.kind == kKindImport && r.mode == kModeQualified;
  FinishOptions o{true, true, named};
  if ((r.mode == kModeBare || r.mode == kModeSelfOrUnknown) && r.alias != 0 && r.kind == kKindCall) {
    o.own_type_visible =
        ReachList(cx.interner.text_of(r.alias)).partial() && cx.scratch.language == SupportLang::CSharp;
  }
  Resolution res = prefer_unnested(q)
                       ? finish_entries(cx, q, o, n, [](const Symbol& s) { return !owner_is_nested(s); })
                       : finish_entries(cx, q, o, n, [](const Symbol&) { return true; });
  // A bare call none of whose scope's entries the file sees (a member
  // another file's declaration of a TypeScript namespace keeps to itself)
  // looks further out, as if the scope held none.
  if (!res.resolved && res.ruled_out == RuledOut::NotVisible && r.mode == kModeBare) return std::nullopt;
  return res;
}

}  // namespace

// `dotted` reads a qualifier without "::" as a dotted path (`App.Config`).
QualifierPath qualifier_path(const Interner& interner, NameId qualifier, bool dotted) {
  const std::string_view text = interner.text_of(qualifier);
  if (dotted && text.find("::") == std::string_view::npos) {
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return {qualifier, text, {}};
    const std::string_view last = text.substr(dot + 1);
    return {interner.peek(last), last, text.substr(0, dot), true};
  }
  const std::string_view last = qualifier_last_segment(text);
  if (last.size() == text.size()) return {qualifier, text, {}};
  std::string_view modules = text.substr(0, text.size() - last.size() - 2);
  // `crate`, `self` and `super` lead a path from a module the path does
  // not name: the segments after them are what the files must show.
  bool name_led = true;
  for (std::string_view lead : {"crate", "self", "super"}) {
    if (modules == lead) {
      modules = {};
      name_led = false;
    } else if (modules.starts_with(lead) && modules.substr(lead.size(), 2) == "::") {
      modules.remove_prefix(lead.size() + 2);
      name_led = false;
    }
  }
  return {interner.peek(last), last, modules, name_led};
}

// Whether the file at `path` is in the module `modules` (then `last`, when
// given) names: the file's module segments (its directories and stem, a
// package's main file standing for its folder) end with those segments.
bool in_module_path(std::string_view path, std::string_view modules, std::string_view last) {
  ModuleSegments file(path);
  if (!last.empty() && file.next() != last) return false;
  SegmentsFromBack wanted(modules, modules.find("::") == std::string_view::npos && modules.find('.') != std::string_view::npos ? "." : "::");
  while (auto w = wanted.next())
    if (file.next() != *w) return false;
  return true;
}

// A name written as a path with "::" or, without one, with ".": the modules
// before its last segment (empty for a simple name) and that segment.
std::pair<std::string_view, std::string_view> split_path(std::string_view name) {
  if (const size_t cut = name.rfind("::"); cut != std::string_view::npos)
    return {name.substr(0, cut), name.substr(cut + 2)};
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
    return {name.substr(0, dot), name.substr(dot + 1)};
  return {std::string_view{}, name};
}

// Whether what holds a definition's owner is the last of the modules a
// written path names before the owner (`ns` of `ns::A`, `App` of
// `App.Config`, `lang3` of `org.apache.commons.lang3.Base`).
bool outer_named(const Interner& interner, const Symbol& s, std::string_view modules) {
  if (s.outer == 0 || s.owner == 0 || modules.empty()) return false;
  return path_last_segment(interner.text_of(s.outer)) == path_last_segment(modules);
}

// The positions (ascending) of the entries owned by a written path's owner
// that lie in a file its modules may name: one whose last module segment is
// the modules' last (the module holding the owner), or whose last two are
// the path's last two (the owner's own file, `p.Util` in p/Util.java). A
// superset, told apart by hash; none when the owner's group is the shorter
// read, or the index cannot tell. An owner that thousands of modules
// define thus costs a written path its few files, not one entry per module.
std::optional<std::span<const CandidateIndex::Keyed>> owned_in_files(const CandidateIndex& index,
                                                                     const CandidateIndex::Lists& ix,
                                                                     std::span<const Symbol> c,
                                                                     const QualifierPath& qp, std::string_view written,
                                                                     std::vector<CandidateIndex::Keyed>& out) {
  const std::span<const CandidateIndex::Keyed> owned = ix.owner(qp.owner);
  if (qp.owner == 0 || qp.modules.empty() || owned.size() < CandidateIndex::kMinEntries) return std::nullopt;
  // The segments as the holding check reads them (in_module_path).
  auto sep_of = [](std::string_view text) {
    return text.find("::") == std::string_view::npos && text.find('.') != std::string_view::npos ? "." : "::";
  };
  SegmentsFromBack module_back(qp.modules, sep_of(qp.modules)), written_back(written, sep_of(written));
  const std::optional<std::string_view> modules_last = module_back.next();
  const std::optional<std::string_view> own = written_back.next(), own_parent = written_back.next();
  if (!modules_last || !own || !own_parent) return std::nullopt;
  const auto module_files = index.files_of_module(*modules_last);
  const auto own_files = index.files_in_module(*own_parent, *own);
  if (!module_files || !own_files || module_files->size() + own_files->size() >= owned.size()) return std::nullopt;
  out.clear();
  for (const auto files : {*module_files, *own_files})
    for (const CandidateIndex::FileKeyed& f : files)
      for (const CandidateIndex::Keyed& e : ix.path(f.path))
        if (c[e.at].owner == qp.owner) out.push_back(e);
  using Keyed = CandidateIndex::Keyed;
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) { return a.at < b.at; });
  out.erase(std::unique(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) { return a.at == b.at; }), out.end());
  return std::span<const CandidateIndex::Keyed>(out);
}

// A path naming the caller's own module (`self::f()`): a definition of the
// caller's file outside every type and module item. `free_ix`, when given,
// holds the groups of the list's free part (the types' members left out).
Resolution resolve_own_module(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                              const CandidateIndex::Lists* free_ix) {
  const Reference& r = cx.r;
  Kept same;
  if (free_ix != nullptr) {
    for (const CandidateIndex::Keyed& e : free_ix->path(r.path)) {
      if (c[e.at].owner == 0) same.add(c[e.at]);
      if (same.settled()) break;
    }
  } else {
    for (const Symbol& s : c) {
      if (s.path == r.path && s.owner == 0) same.add(s);
      if (same.settled()) break;
    }
  }
  if (same.count == 0) return unresolved(cx.edge, n, RuledOut::QualifierUnmatched);
  return pick(same, true, FinishOptions{true, true}, n, cx.edge);
}

// A call through a name an import binds to a whole module (`m.f()` after
// `import n as m`, `pkg.F()` after a Go import of a package in the tree):
// the module's own definition. A Go package is whole in its folder. A
// script module may export a class under the name (`const Npm =
// require("./npm"); Npm.cmd()`): a member of a type so named is left to
// the qualifier's owner match (none when this answers), else one of the
// module's types' members is guessed. A script or Python module may also
// re-export what it does not define, which is only guessed, outside the
// caller's file.
std::optional<Resolution> through_module(Ctx& cx, std::span<const Symbol> list, NameId module, uint64_t n,
                                         const ListParts& ix) {
  const Reference& r = cx.r;
  const bool go = cx.scratch.language == SupportLang::Go;
  Resolution res = pick_in_module(cx, list, module, go, n, kViaImportPath, ix.free);
  // A Python module that also imports the name may rebind its definition
  // as it runs (a C module's replacement): a guess.
  if (res.resolved && res.member_count == 0 && !go)
    if (const Symbol* s = symbol_at(cx.table, r.name, res.target);
        s != nullptr && cx.table.python_rebinds(module, r.name, s->start))
      res.confidence = std::min(res.confidence, kNameGuessConfidence);
  if (res.resolved || go) return res;
  // A name the module binds by an import of its own (a package's
  // `__init__` re-exporting it).
  if (const NodeId* bound = cx.table.binding(module, r.name))
    return resolved_to(Symbol{*bound}, n, cx.edge, kViaImportBound, 90);
  // A type of the name the module itself declares (a class it exports
  // under that name); a namesake type elsewhere is not what the name binds.
  if (ix.all != nullptr) {
    for (const CandidateIndex::Keyed& e : ix.all->owner(r.qualifier))
      if (list[e.at].path == module) return std::nullopt;
  } else {
    for (const Symbol& s : list)
      if (s.owner == r.qualifier && s.path == module) return std::nullopt;
  }
  if (is_script_language(cx.scratch.code)) {
    Kept members;
    if (ix.members != nullptr) {
      for (const CandidateIndex::Keyed& e : ix.members->path(module)) {
        members.add(list[e.at]);
        if (members.settled()) break;
      }
    } else {
      for (const Symbol& s : list) {
        if (s.path == module && is_type_member(s)) members.add(s);
        if (members.settled()) break;
      }
    }
    if (members.count != 0)
      return pick(members, false, FinishOptions{true, false, false, kNameGuessConfidence}, n, cx.edge);
  }
  return finish(
      cx, list, FinishOptions{false, false, false, kNameGuessConfidence}, n,
      [&r](const Symbol& s) { return s.path != r.path && !is_type_member(s); }, ix.free);
}

// `NS.f()` where NS is a TypeScript namespace the caller's file sees (its
// own, or one exported): the namespace's own `f` (a member of NS, never a
// namesake outside it), among the files declaring NS, those of the
// caller's file first, those of the others where exported (a namespace
// merged across files). None when no namespace NS is seen or none of them
// holds the name.
std::optional<Resolution> through_namespace(Ctx& cx, std::span<const Symbol> list, uint64_t n,
                                            const CandidateIndex::Lists* ix) {
  const Reference& r = cx.r;
  // A namespace declared by a dotted name (`namespace A.B`) is one scope of
  // that name, which a call writes as a path (`A.B.f()`, read as A::B).
  NameId ns = r.qualifier;
  if (const std::string_view written = cx.interner.text_of(r.qualifier);
      written.find("::") != std::string_view::npos) {
    dotted_path(written, cx.scratch.path);
    if (const NameId whole = cx.interner.peek(cx.scratch.path); whole != 0) ns = whole;
  }
  std::array<NameId, kMaxMembers> files{};
  size_t file_count = 0;
  for (const Symbol& s : cx.table.candidates(ns)) {
    if (s.kind != kKindModule || s.owner != 0 || (s.path != r.path && s.exported == 0)) continue;
    if (std::find(files.begin(), files.begin() + file_count, s.path) != files.begin() + file_count) continue;
    if (file_count == files.size()) return std::nullopt;
    files[file_count++] = s.path;
  }
  if (file_count == 0) return std::nullopt;
  Kept same, other;
  auto consider = [&](const Symbol& s) {
    if (s.owner != ns || s.kind == kKindModule) return;
    if (std::find(files.begin(), files.begin() + file_count, s.path) == files.begin() + file_count) return;
    if (s.path == r.path) same.add(s);
    else if (s.exported != 0) other.add(s);
  };
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->owner(ns)) {
      consider(list[e.at]);
      if (same.settled()) break;
    }
  } else {
    for (const Symbol& s : list) {
      consider(s);
      if (same.settled()) break;
    }
  }
  if (same.count != 0) return pick(same, true, FinishOptions{true, true}, n, cx.edge);
  if (other.count != 0) return pick(other, false, FinishOptions{true, true}, n, cx.edge);
  return std::nullopt;
}

// A reference with a qualifier (a written path, a receiver named as a
// type or module, the caller's own type): the members of what it names,
// then the bases and enclosing types it reaches. None where the mode
// looks further (a named receiver's type, a bare call's scope).
std::optional<Resolution> resolve_qualified(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                            const CandidateIndex::Lists* ix, const CandidateIndex* index) {
  Interner& interner = cx.interner;
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  const uint16_t edge = cx.edge;
  const bool dotted = scratch.dotted;
  const bool bare = r.mode == kModeBare;
  // A written path `a::b::T` qualifies by its last segment T; the modules
  // before it must hold what T finds.
  QualifierPath qp = qualifier_path(interner, r.qualifier, dotted);
  auto& q = scratch.b;
  q.clear();
  // A scope named by the whole path (a Perl package `A::B`) is that scope.
  if (!qp.modules.empty() && r.mode != kModeSelfOrUnknown && owns_any(r.qualifier, c, ix))
    qp = QualifierPath{r.qualifier, interner.text_of(r.qualifier), {}, false};
  if ((r.mode == kModeNamedReceiver || r.mode == kModeQualified) && r.kind == kKindCall && qp.modules.empty() &&
      qp.owner == r.qualifier)
    if (auto res = through_imported_type(cx, c, n, ix, index)) return *res;
  if (r.kind == kKindImport && r.mode == kModeQualified && scratch.family == kJvmFamily)
    if (auto res = through_package_import(cx, c, n, ix, index)) return *res;
  // A module the caller's type prepends comes before the type's own.
  bool prepended_missed = false;
  if (bare && r.alias != 0 && r.kind == kKindCall)
    if (auto res = through_prepended(cx, c, interner.text_of(r.alias), n, ix, index, prepended_missed)) return *res;
  // The caller's own type's member, where its receiver lists what else it
  // reaches: a guess where a prepended module or a base may hold the name
  // too (an overload with a fitting count).
  auto own_member = [&](Resolution res) {
    if ((bare || r.mode == kModeSelfOrUnknown) && r.alias != 0 && res.resolved && res.member_count == 0 &&
        res.confidence > kNameGuessConfidence &&
        (prepended_missed || inherited_overload(cx, c, interner.text_of(r.alias), 0, res.target, ix, index)))
      res.confidence = kNameGuessConfidence;
    return res;
  };
  // The caller's own type as written (`impl Debug for crate::X`): the
  // members of an owner written the same way first.
  if (r.mode == kModeSelfOrUnknown && qp.owner != r.qualifier) {
    owned_by(r.qualifier, c, ix, q);
    if (!q.empty()) return finish(cx, q, FinishOptions{true, true}, n);
  }
  // `super.m()`: the member of the superclass the header names.
  if (r.mode == kModeSelfOrUnknown && r.kind == kKindCall && qp.modules.empty() && qp.owner != 0 &&
      r.alias != 0 && ReachList(interner.text_of(r.alias)).base())
    return through_superclass(cx, c, qp.owner, n, ix);
  // Inside a Rust file a path's first module is a child or the crate's,
  // never the file itself.
  const bool rs_from = scratch.language == SupportLang::Rust;
  // A Rust path led by a plain name (`lazy::Lazy::new()`) names a child
  // module, an import or a crate: never the calling definition itself.
  const bool child_path = rs_from && qp.name_led;
  // Whether a written path's modules hold an entry.
  // Whether a written path's modules hold an entry: its file, or what
  // holds its owner (`ns` of `ns::A`, `App` of `App::Config`).
  // Where what holds some owner is named, only that holds; else the files.
  bool by_outer = false;
  auto held = [&](const Symbol& s) {
    if (by_outer) return outer_named(interner, s, qp.modules);
    const std::string_view path = interner.text_of(s.path);
    if (s.owner == 0) return in_module_path(path, qp.modules, qp.last);
    // A type's file named by the whole path: its package's folder and the
    // type's own file (`p::Util` in p/Util.java).
    return in_module_path(path, qp.modules, {}) || in_module_path(path, interner.text_of(r.qualifier), {});
  };
  auto any_outer_named = [&](auto& entries) {
    if (qp.modules.empty()) return false;
    bool any = false;
    while (const Symbol* s = entries.next())
      if ((any = outer_named(interner, *s, qp.modules))) break;
    entries.rewind();
    return any;
  };
  // Only an owned entry whose owner something named holds can be named by
  // its holder: those are read, not every entry of the owner and module.
  auto any_held_owner_named = [&](const CandidateIndex::Lists& lists) {
    if (qp.modules.empty() || qp.owner == 0) return false;
    for (const CandidateIndex::Keyed& e : lists.held_owner(qp.owner))
      if (outer_named(interner, c[e.at], qp.modules)) return true;
    return false;
  };
  // `this.m()` or `self.m()` in a file whose names need imports: the
  // caller's type is the class around the call, in this file; a
  // namesake type elsewhere is another class.
  const bool own_file_only = scratch.scope.imports_only && r.mode == kModeSelfOrUnknown && r.kind == kKindCall &&
                             qp.modules.empty() && qp.owner == r.qualifier;
  if (ix != nullptr && own_file_only) {
    // The caller's type's entries in the caller's file, read through the
    // shorter of the type's group and the file's: a file of thousands of
    // types defining the name holds a few entries of the caller's type,
    // and a type named in thousands of files a few of the caller's file.
    const std::span<const CandidateIndex::Keyed> owned = ix->owner(qp.owner), in_file = ix->path(r.path);
    if (owned.size() <= in_file.size()) {
      for (const CandidateIndex::Keyed& e : owned)
        if (c[e.at].path == r.path) q.push_back(c[e.at]);
    } else {
      for (const CandidateIndex::Keyed& e : in_file)
        if (c[e.at].owner == qp.owner) q.push_back(c[e.at]);
    }
    HeldEntries entries(q);
    if (auto res = finish_qualified(cx, entries, qp, child_path, n, [&] { return KeptEntries(HeldEntries(q), held); }))
      return *res;
  } else if (ix != nullptr) {
    std::optional<std::string_view> module;
    if (r.mode == kModeQualified) module = qp.last;
    const NameId excluded = rs_from ? r.path : 0;
    IndexedEntries entries(interner, c, *ix, qp.owner, module, excluded);
    by_outer = any_held_owner_named(*ix);
    auto held_entries = [&] {
      // The owner-less entries a path holds lie in the files whose last
      // two module segments it names: their entries are read, not the
      // whole module group, which holds every module of the name.
      std::optional<std::span<const CandidateIndex::FileKeyed>> files;
      if (module && !qp.last.empty()) {
        const size_t cut = qp.modules.rfind("::");
        files = index->files_in_module(cut == std::string_view::npos ? qp.modules : qp.modules.substr(cut + 2),
                                       qp.last);
      }
      std::optional<std::span<const CandidateIndex::Keyed>> narrowed;
      if (files) {
        auto& positions = scratch.keyed;
        positions.clear();
        for (const CandidateIndex::FileKeyed& f : *files)
          for (const CandidateIndex::Keyed& e : ix->path(f.path))
            if (c[e.at].owner == 0) positions.push_back(e);
        std::sort(positions.begin(), positions.end(),
                  [](const CandidateIndex::Keyed& a, const CandidateIndex::Keyed& b) { return a.at < b.at; });
        narrowed = positions;
      }
      // Where no holder is named, the owner's entries of the files the
      // path may name.
      std::optional<std::span<const CandidateIndex::Keyed>> owned;
      if (!by_outer) owned = owned_in_files(*index, *ix, c, qp, interner.text_of(r.qualifier), scratch.owned_keyed);
      return KeptEntries(IndexedEntries(interner, c, *ix, qp.owner, module, excluded, narrowed, owned), held);
    };
    if (auto res = finish_qualified(cx, entries, qp, child_path, n, held_entries)) return own_member(*res);
  } else {
    std::string_view qtext;
    if (r.mode == kModeQualified) qtext = qp.last;
    ModuleNameMatch in_module(interner, qtext);
    for (const Symbol& s : c) {
      if (qp.owner != 0 && s.owner == qp.owner) {
        if (own_file_only && s.path != r.path) continue;
        q.push_back(s);
      } else if (r.mode == kModeQualified && s.owner == 0 && in_module(s.path) && !(rs_from && s.path == r.path)) {
        q.push_back(s);
      }
    }
    HeldEntries entries(q);
    by_outer = any_outer_named(entries);
    if (auto res =
            finish_qualified(cx, entries, qp, child_path, n, [&] { return KeptEntries(HeldEntries(q), held); }))
      return own_member(*res);
  }
  // `A.make()` in Kotlin: the members of A's companion object.
  if (qp.modules.empty() && (r.mode == kModeNamedReceiver || r.mode == kModeQualified) && r.kind == kKindCall &&
      scratch.language == SupportLang::Kotlin)
    if (auto res = through_companion(cx, c, n, ix)) return *res;
  // `this.m()` past the caller's type: the bases its header names and
  // the enclosing types; past a list cut short, another type's member by
  // name alone, a guess.
  if (r.mode == kModeSelfOrUnknown && r.kind == kKindCall && r.alias != 0) {
    const std::string_view reach_text = interner.text_of(r.alias);
    if (auto res = through_reached_owners(cx, c, reach_text, n, ix, index)) return *res;
    if (ReachList(reach_text).cut())
      return finish(
          cx, c, FinishOptions{false, false, false, kNameGuessConfidence, RuledOut::CallerItself}, n,
          [&r](const Symbol& s) { return is_type_member(s) && s.node != r.source; },
          ix != nullptr ? index->of(c, CandidateIndex::Part::Members) : nullptr);
  }
  if (r.mode == kModeQualified || r.mode == kModeSelfOrUnknown)
    return unresolved(edge, n, RuledOut::QualifierUnmatched);
  return std::nullopt;
}

}  // namespace pelnar::resolve::detail
