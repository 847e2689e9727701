#include "resolve/resolver.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "language/support_lang.h"
#include "resolve/modules.h"
#include "util/assert.h"

namespace pelnar::resolve {

std::string_view method_name(uint8_t via) {
  static constexpr std::string_view names[] = {
      "unknown",           "import-path",          "qualifier-match",      "qualifier-tie",
      "same-file",         "same-file-tie",        "visible-export",       "visible-tie",
      "import-bound",      "receiver-annotated",   "receiver-constructed", "receiver-param-typed",
      "receiver-field-typed", "receiver-typed-tie", "receiver-chained"};
  return via <= 14 ? names[via] : names[0];
}

std::string_view ruled_out_name(uint8_t code) {
  static constexpr std::string_view names[] = {
      "no-definition", "masked",          "local-binding", "import-unresolved", "macro-unreached",
      "type-member-unreachable", "qualifier-unmatched", "not-visible", "ambiguous", "caller-itself",
      "argument-count", "builtin"};
  static_assert(std::size(names) == kRuledOutLast - kRuledOutFirst + 1, "a name per reason");
  return code >= kRuledOutFirst && code <= kRuledOutLast ? names[code - kRuledOutFirst] : std::string_view{};
}

namespace {

using language::SupportLang;

// A language whose bare names a package or namespace declaration scopes
// (Perl, PHP).
bool is_package_scoped(std::optional<SupportLang> lang) {
  return lang == SupportLang::Php || lang == SupportLang::Perl;
}

// Text before the last "/" ("" when none).
std::string_view dir_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool module_name_matches(std::string_view path, std::string_view qualifier) {
  const ModuleNames m = module_names_of(path);
  return m.stem == qualifier || (m.has_folder && m.folder == qualifier);
}

// module_name_matches of one qualifier over the paths of a candidate list,
// whose symbols come grouped by file: the last path's answer is kept.
class ModuleNameMatch {
 public:
  ModuleNameMatch(const Interner& interner, std::string_view qualifier)
      : interner_(interner), qualifier_(qualifier) {}
  bool operator()(NameId path) {
    if (!known_ || path != path_) {
      path_ = path;
      known_ = true;
      match_ = module_name_matches(interner_.text_of(path), qualifier_);
    }
    return match_;
  }

 private:
  const Interner& interner_;
  std::string_view qualifier_;
  NameId path_ = 0;
  bool known_ = false;
  bool match_ = false;
};

// Whether the file at `from`, of the language `from_language`, sees the
// unexported definition at `p` by its language's folder rule (a Rust
// module's folder, a Java package).
bool folder_visible(std::string_view p, std::string_view from, std::optional<SupportLang> from_language) {
  return sees_visibility_folder(visibility_folder_of(p), from, from_language);
}

// The positions of several ascending position groups in ascending order,
// each once: the merge the visible entries of an indexed list are read in.
class PositionMerge {
 public:
  explicit PositionMerge(std::vector<std::span<const CandidateIndex::Keyed>>& groups,
                         std::span<const uint32_t> exported)
      : groups_(groups), exported_(exported) {}
  std::optional<uint32_t> next() {
    uint32_t best = UINT32_MAX;
    bool any = false;
    if (!exported_.empty()) {
      best = exported_.front();
      any = true;
    }
    for (const auto& g : groups_)
      if (!g.empty() && (!any || g.front().at < best)) {
        best = g.front().at;
        any = true;
      }
    if (!any) return std::nullopt;
    if (!exported_.empty() && exported_.front() == best) exported_ = exported_.subspan(1);
    for (auto& g : groups_)
      while (!g.empty() && g.front().at == best) g = g.subspan(1);
    return best;
  }

 private:
  std::vector<std::span<const CandidateIndex::Keyed>>& groups_;
  std::span<const uint32_t> exported_;
};

// A qualifier as written: `a::b::T` is the last segment T (its id `owner`,
// 0 when no text interned it) and the module path `a::b`; a qualifier
// without "::" is its own last segment, with no modules.
struct QualifierPath {
  NameId owner = 0;
  std::string_view last;
  std::string_view modules;
  // Whether the modules are led by a name the path writes (`lazy::Lazy`),
  // not by `crate`, `self` or `super`; false without modules.
  bool name_led = false;
};

// `dotted` reads a qualifier without "::" as a dotted path (`App.Config`).
QualifierPath qualifier_path(const Interner& interner, NameId qualifier, bool dotted = false) {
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

// prefer_unnested over a list: the entries whose owner is nested, dropped
// where others are there.
void drop_nested_beside_others(std::vector<Symbol>& list) {
  const auto nested = [](const Symbol& s) { return owner_is_nested(s); };
  if (std::any_of(list.begin(), list.end(), nested) && !std::all_of(list.begin(), list.end(), nested))
    std::erase_if(list, nested);
}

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

struct Ctx {
  Interner& interner;
  const SymbolTable& table;
  const Reference& r;
  ResolveScratch& scratch;
  uint16_t edge;
  // The owner the qualifier names: its last segment when it is a path.
  NameId own = 0;
};

// Whether `s` may take the arguments a call passes (any definition of a
// reference that is no call, or where either count is not known); one the
// count rules out is noted on the scratch, for the reason a reference
// left without a target carries.
bool fits(Ctx& cx, const Symbol& s) {
  if (cx.r.kind != kKindCall) return true;
  // (A Java call names a method, never a field of the name.)
  if (cx.scratch.fields_apart && s.kind == kKindField) return false;
  if (util::arity_admits(s.arity, cx.r.call_arity)) return true;
  cx.scratch.counted_out = true;
  return false;
}

Resolution unresolved(uint16_t edge, uint64_t n, RuledOut why = RuledOut::Unset) {
  Resolution res;
  res.edge = edge;
  res.candidate_count = n;
  res.ruled_out = why;
  return res;
}

// How `finish` treats its list.
struct FinishOptions {
  bool ties = false;
  bool qualified = false;
  // Entries whose module the reference names (an import with a module
  // qualifier) are visible whether exported or not.
  bool named_module_visible = false;
  // Upper bound of the confidence of a single pick (a name guess stays
  // below certainty).
  uint8_t cap = 100;
  // Why nothing is taken when the step's filter kept no entry at all.
  RuledOut none_kept = RuledOut::NotVisible;
  // Entries the reference's own type owns are visible whether exported or
  // not (a C# partial type's members in its other files).
  bool own_type_visible = false;
  // Whether an indexed list's entries past the visible ones are read to
  // tell `none_kept` from NotVisible (else `none_kept` is the reason).
  bool scan_for_reason = true;
  // Upper bound of the confidence of a single pick in another file than
  // the reference's (a name the file's language does not reach there
  // without an import).
  uint8_t other_file_cap = 100;
};

// The entries of a list that one step keeps, as far as a pick needs
// them: the first, how many, and the members a tie names (the later
// entries whose node differs from the first's, at most kMaxMembers, in
// list order).
struct Kept {
  const Symbol* first = nullptr;
  size_t count = 0;
  std::array<uint32_t, kMaxMembers> members{};
  uint8_t member_count = 0;

  void add(const Symbol& s) {
    if (count++ == 0) {
      first = &s;
    } else if (member_count < kMaxMembers && s.node != first->node) {
      members[member_count++] = static_cast<uint32_t>(s.node);
    }
  }
  // Whether a later entry could still change the pick: once two or more
  // are kept and every member slot is named, it would only count.
  bool settled() const { return count >= 2 && member_count == kMaxMembers; }
};

// `same_file` says which of the two locality steps produced `p`.
Resolution pick(const Kept& p, bool same_file, const FinishOptions& o, uint64_t n, uint16_t edge) {
  Resolution res;
  res.edge = edge;
  res.candidate_count = n;
  if (p.count == 1) {
    res.resolved = true;
    res.target = p.first->node;
    res.confidence = std::min<uint8_t>(same_file ? 100 : std::min<uint8_t>(90, o.other_file_cap), o.cap);
    res.via = o.qualified ? kViaQualifierMatch : (same_file ? kViaSameFile : kViaVisibleExport);
    return res;
  }
  if (!o.ties) {
    res.ruled_out = RuledOut::Ambiguous;
    return res;
  }
  res.resolved = true;
  res.target = p.first->node;
  res.confidence = std::min<uint8_t>(40, o.cap);
  res.via = o.qualified ? kViaQualifierTie : (same_file ? kViaSameFileTie : kViaVisibleTie);
  res.members = p.members;
  res.member_count = p.member_count;
  return res;
}

// The entries `next` gives (in list order, then null) that `keep` accepts
// and that the reference's file sees (exported, visible by the language's
// folder rule, or of the module the reference names), read until the pick
// is settled; `kept_any` says whether `keep` accepted any entry read.
template <class Next, class Keep>
Kept visible_in_order(Ctx& cx, Next&& next, const FinishOptions& o, Keep& keep, bool& kept_any) {
  const std::string_view from = cx.interner.text_of(cx.r.path);
  const std::optional<SupportLang> from_language = cx.scratch.language;
  const bool by_folder = from_language == SupportLang::Rust || from_language == SupportLang::Java;
  std::string_view module;
  if (o.named_module_visible) module = cx.interner.text_of(cx.r.qualifier);
  ModuleNameMatch in_module(cx.interner, module);
  Kept visible;
  while (const Symbol* s = next()) {
    if (!keep(*s)) continue;
    kept_any = true;
    if (!fits(cx, *s)) continue;
    bool ok = s->exported != 0;
    if (!ok && by_folder) ok = folder_visible(cx.interner.text_of(s->path), from, from_language);
    if (!ok && o.named_module_visible && s->owner == 0) ok = in_module(s->path);
    if (!ok && o.own_type_visible && s->owner == cx.own) ok = true;
    if (!ok) continue;
    visible.add(*s);
    if (visible.settled()) break;
  }
  return visible;
}

// The entries of `list` that `keep` accepts and that the reference's file
// sees (exported, visible by the language's folder rule, or of the module
// the reference names), picked. With `ix` (the groups of `list`, or of the
// part of it `keep` may accept) only the exported entries and those of the
// folders whose files see the reference's file are read.
template <class Keep>
Resolution finish_visible(Ctx& cx, std::span<const Symbol> list, const FinishOptions& o, uint64_t n, Keep keep,
                          const CandidateIndex::Lists* ix) {
  const std::string_view from = cx.interner.text_of(cx.r.path);
  const std::optional<SupportLang> from_language = cx.scratch.language;
  const bool by_folder = from_language == SupportLang::Rust || from_language == SupportLang::Java;
  Kept visible;
  bool kept_any = false;
  auto consider = [&](const Symbol& s) {
    if (!keep(s) || !fits(cx, s)) return;
    if (s.exported == 0 && !(by_folder && folder_visible(cx.interner.text_of(s.path), from, from_language))) return;
    visible.add(s);
  };
  if (ix != nullptr && !o.named_module_visible && !o.own_type_visible) {
    // The folders whose definitions `from` may see: a Java file's own; a
    // Rust file's enclosing ones.
    auto& groups = cx.scratch.groups;
    groups.clear();
    if (from_language == SupportLang::Java) {
      groups.push_back(ix->folder(dir_of(from)));
    } else if (from_language == SupportLang::Rust) {
      for (size_t slash = from.find('/'); slash != std::string_view::npos; slash = from.find('/', slash + 1))
        if (slash != 0) groups.push_back(ix->folder(from.substr(0, slash)));
    }
    PositionMerge merged(groups, ix->exported());
    while (auto at = merged.next()) {
      consider(list[*at]);
      if (visible.settled()) break;
    }
    if (visible.count == 0 && o.scan_for_reason) {
      // Only the visible entries were read: whether the filter keeps any
      // at all is asked of the rest (the filters of indexed lists reject
      // at most the caller, so this stops at once; those that reject more
      // name the reason themselves).
      for (const CandidateIndex::Keyed& e : ix->entries())
        if (keep(list[e.at])) {
          kept_any = true;
          break;
        }
    }
  } else {
    size_t i = 0;
    visible = visible_in_order(cx, [&]() -> const Symbol* { return i < list.size() ? &list[i++] : nullptr; }, o,
                               keep, kept_any);
  }
  if (visible.count == 0) return unresolved(cx.edge, n, kept_any ? RuledOut::NotVisible : o.none_kept);
  return pick(visible, false, o, n, cx.edge);
}

// The entries of `list` that `keep` accepts: those of the reference's own
// file if any, else those visible from it. `ix`, when given, holds the
// groups of `list`.
template <class Keep>
Resolution finish(Ctx& cx, std::span<const Symbol> list, const FinishOptions& o, uint64_t n, Keep keep,
                  const CandidateIndex::Lists* ix = nullptr) {
  Kept same;
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->path(cx.r.path)) {
      const Symbol& s = list[e.at];
      if (!keep(s) || !fits(cx, s)) continue;
      same.add(s);
      if (same.settled()) break;
    }
  } else {
    for (const Symbol& s : list) {
      if (s.path != cx.r.path || !keep(s) || !fits(cx, s)) continue;
      same.add(s);
      if (same.settled()) break;
    }
  }
  if (same.count != 0) return pick(same, true, o, n, cx.edge);
  return finish_visible(cx, list, o, n, keep, ix);
}

Resolution finish(Ctx& cx, std::span<const Symbol> list, const FinishOptions& o, uint64_t n,
                  const CandidateIndex::Lists* ix = nullptr) {
  return finish(cx, list, o, n, [](const Symbol&) { return true; }, ix);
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

// The candidates `owner` owns, in list order, into `out`.
void owned_by(NameId owner, std::span<const Symbol> c, const CandidateIndex::Lists* ix, std::vector<Symbol>& out) {
  out.clear();
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->owner(owner)) out.push_back(c[e.at]);
  } else {
    for (const Symbol& s : c)
      if (s.owner == owner) out.push_back(s);
  }
}

// Whether an entry of `c` is owned by `owner`.
bool owns_any(NameId owner, std::span<const Symbol> c, const CandidateIndex::Lists* ix) {
  if (ix != nullptr) return !ix->owner(owner).empty();
  for (const Symbol& s : c)
    if (s.owner == owner) return true;
  return false;
}

// The definition named `name` whose node is `node`, or null. A name's
// candidates come in node order, so a long list is searched by halves.
const Symbol* symbol_at(const SymbolTable& table, NameId name, NodeId node) {
  if (name == 0) return nullptr;
  const std::span<const Symbol> c = table.candidates(name);
  auto it = std::lower_bound(c.begin(), c.end(), node, [](const Symbol& s, NodeId v) { return s.node < v; });
  if (it != c.end() && it->node == node) return &*it;
  // A list laid out in another order (a table built by hand): short ones
  // are read whole.
  if (c.size() <= 16)
    for (const Symbol& s : c)
      if (s.node == node) return &s;
  return nullptr;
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

// Whether a definition of kind `kind` is a type a qualifier may name (a
// class, struct, interface, enum, union, or an object declaration).
bool is_type_kind(uint8_t kind) { return (kind >= 3 && kind <= 6) || kind == 20 || kind == 255; }

Resolution pick_reached_member(Ctx& cx, std::span<const Symbol> owned, uint64_t n);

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

// Whether the caller's type may inherit a base's member `s`: one exported,
// or one the caller's file sees by its language's folder rule (a Java
// package's); a private one of a base elsewhere is not inherited.
bool inherits_visibly(Ctx& cx, const Symbol& s) {
  if (s.exported != 0) return true;
  return folder_visible(cx.interner.text_of(s.path), cx.interner.text_of(cx.r.path), cx.scratch.language);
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

Resolution resolved_to(const Symbol& s, uint64_t n, uint16_t edge, uint8_t via, uint8_t confidence) {
  Resolution res;
  res.resolved = true;
  res.target = s.node;
  res.candidate_count = n;
  res.edge = edge;
  res.via = via;
  res.confidence = confidence;
  return res;
}

// The module-level entries of `list` in the module `module` (a file; for Go
// a package's folder), picked: one is the target, more are a tie. With
// `free_ix` (the groups of the list's free part: a module of thousands of
// types defining the name has few module-level entries of it) only the
// module's own entries are read.
Resolution pick_in_module(Ctx& cx, std::span<const Symbol> list, NameId module, bool folder, uint64_t n,
                          uint8_t via, const CandidateIndex::Lists* free_ix) {
  const std::string_view mtext = cx.interner.text_of(module);
  Kept k;
  auto consider = [&](const Symbol& s) {
    if (s.owner != 0 || !fits(cx, s)) return;
    if (folder ? !(symbol_of_language(s, SupportLang::Go) && folder_of(cx.interner.text_of(s.path)) == mtext)
               : s.path != module)
      return;
    k.add(s);
  };
  if (free_ix != nullptr) {
    for (const CandidateIndex::Keyed& e : folder ? free_ix->folder(mtext) : free_ix->path(module)) {
      consider(list[e.at]);
      if (k.settled()) break;
    }
  } else {
    for (const Symbol& s : list) {
      consider(s);
      if (k.settled()) break;
    }
  }
  if (k.count == 0) return unresolved(cx.edge, n, RuledOut::QualifierUnmatched);
  if (k.count == 1) return resolved_to(*k.first, n, cx.edge, via, 90);
  Resolution res = resolved_to(*k.first, n, cx.edge, kViaQualifierTie, 40);
  res.members = k.members;
  res.member_count = k.member_count;
  return res;
}

// The candidate of the file `path` that starts at `start`, if any.
const Symbol* same_file_at(std::span<const Symbol> c, NameId path, uint32_t start, const CandidateIndex::Lists* ix) {
  if (ix != nullptr) {
    for (const CandidateIndex::Keyed& e : ix->path(path))
      if (c[e.at].start == start) return &c[e.at];
    return nullptr;
  }
  for (const Symbol& s : c)
    if (s.path == path && s.start == start) return &s;
  return nullptr;
}

// The groups of an indexed list's parts (all null when it is not indexed).
struct ListParts {
  const CandidateIndex::Lists* all = nullptr;
  const CandidateIndex::Lists* free = nullptr;
  const CandidateIndex::Lists* members = nullptr;
};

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
  if (is_script_language(cx.scratch.language)) {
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

inline constexpr uint8_t kKindModule = 1;
inline constexpr uint8_t kKindEnumMember = 7;
inline constexpr uint8_t kKindFunction = 8;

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

// What a Ruby bare call reaches outside its reach list: a method (never a
// class or a constant, which a call does not name) defined at the top
// level or in Kernel or Object, which every object is.
struct RubyAncestors {
  bool ruby = false;
  std::array<NameId, 3> owners{};
  bool reaches(const Symbol& s) const {
    if (s.kind != kKindFunction && s.kind != kKindMethod) return false;
    return s.owner == 0 || std::find(owners.begin(), owners.end(), s.owner) != owners.end();
  }
};

RubyAncestors ruby_ancestors(const Interner& interner, std::optional<SupportLang> lang) {
  RubyAncestors a;
  if (lang != SupportLang::Ruby) return a;
  a.ruby = true;
  a.owners = {interner.peek("Kernel"), interner.peek("Object"), interner.peek("BasicObject")};
  for (NameId& o : a.owners)
    if (o == 0) o = ~NameId{0};
  return a;
}

// The steps a module's imports and packages decide, before the
// qualifier's: a name a script imports from a file (that file's
// definition) or from outside the tree (a guess elsewhere), a call through
// a name bound to a module or a TypeScript namespace, a Go bare call
// (its package's). None when no such step applies.
std::optional<Resolution> through_imports_and_packages(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                       const CandidateIndex::Lists* ix,
                                                       const CandidateIndex* index) {
  const Reference& r = cx.r;
  ListParts parts;
  if (ix != nullptr)
    parts = {ix, index->of(c, CandidateIndex::Part::Free), index->of(c, CandidateIndex::Part::Members)};
  const std::string_view from = cx.interner.text_of(r.path);
  const bool bare = r.mode == kModeBare;
  const std::optional<SupportLang> lang = cx.scratch.language;
  if (r.kind == kKindImport && r.qualifier != 0 && lang == SupportLang::Python) {
    // `from X import f` names the module X, whatever other modules share
    // its file name: its own definition of f, or nothing (a name X imports
    // from elsewhere, a module outside the tree).
    const std::optional<NameId> file =
        python_module_file(cx.interner, cx.table, from, cx.interner.text_of(r.qualifier), cx.scratch.path);
    if (!file) return unresolved(cx.edge, n, RuledOut::ImportUnresolved);
    Resolution res = pick_in_module(cx, c, *file, false, n, kViaQualifierMatch, parts.free);
    if (!res.resolved) res.ruled_out = RuledOut::ImportUnresolved;
    return res;
  }
  if (r.kind == kKindImport && r.qualifier != 0 && is_script_language(lang)) {
    // A package's names are outside the tree; a relative module's are its
    // file's.
    const std::string_view spec = cx.interner.text_of(r.qualifier);
    if (!is_relative_specifier(spec)) return unresolved(cx.edge, n, RuledOut::ImportUnresolved);
    const std::optional<NameId> file = script_module_file(cx.interner, cx.table, from, spec, cx.scratch.path);
    if (!file) return unresolved(cx.edge, n, RuledOut::ImportUnresolved);
    Resolution res = pick_in_module(cx, c, *file, false, n, kViaQualifierMatch, parts.free);
    if (!res.resolved) res.ruled_out = RuledOut::ImportUnresolved;
    return res;
  }
  const NameId* unbound = bare || r.mode == kModePlain ? cx.table.unbound_import(r.path, r.name) : nullptr;
  if (unbound != nullptr) {
    // A name imported from a file that defines it more than once (a
    // function's overloads): a tie among that file's definitions.
    if (*unbound != 0) {
      Resolution res = pick_in_module(cx, c, *unbound, false, n, kViaQualifierMatch, parts.free);
      // One definition there that the import did not bind: the file's
      // default export is imported under its own name (`import start from
      // "./m"`), which the definition's name need not be, so it is a guess.
      if (res.resolved && res.member_count == 0) res.confidence = std::min(res.confidence, kNameGuessConfidence);
      if (res.resolved) return res;
    }
    // A name the file imports from a package, or from a file that does not
    // define it: a namesake elsewhere in the tree is only a guess.
    return finish(
        cx, c, FinishOptions{false, false, false, kNameGuessConfidence}, n,
        [&r](const Symbol& s) { return s.path != r.path && !is_type_member(s); }, parts.free);
  }
  if (r.mode == kModeNamedReceiver && r.qualifier != 0) {
    if (const NameId* module = cx.table.module_binding(r.path, r.qualifier))
      if (auto res = through_module(cx, c, *module, n, parts)) {
        // Bound to another module elsewhere in the file: the last, a guess.
        if (res->resolved && cx.table.module_rebound(r.path, r.qualifier))
          res->confidence = std::min(res->confidence, kNameGuessConfidence);
        return res;
      }
    if (is_typescript_language(lang))
      if (auto res = through_namespace(cx, c, n, parts.all)) return res;
  }
  if (bare && lang == SupportLang::Go) return go_bare(cx, c, n, parts.free);
  return std::nullopt;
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

// The definitions of a tie (its target and members) that take the call's
// arguments, where that tells some apart: one alone bound to as an import
// binding is (import-bound), several a tie, none no target. None when the
// count tells none apart.
std::optional<Resolution> fitting_members(Ctx& cx, const Resolution& tie) {
  if (cx.r.kind != kKindCall || cx.r.call_arity == util::kUnknownCount || !tie.resolved) return std::nullopt;
  std::array<NodeId, kMaxMembers + 1> kept{};
  size_t count = 0, total = 0;
  auto consider = [&](NodeId node) {
    ++total;
    const Symbol* s = symbol_at(cx.table, cx.r.name, node);
    if (s == nullptr || fits(cx, *s)) kept[count++] = node;
  };
  consider(tie.target);
  for (uint8_t i = 0; i < tie.member_count; ++i) consider(tie.members[i]);
  if (count == total) return std::nullopt;
  if (count == 0) return unresolved(cx.edge, tie.candidate_count, RuledOut::ArgumentCount);
  Resolution res = tie;
  res.target = kept[0];
  res.member_count = static_cast<uint8_t>(count - 1);
  for (size_t i = 1; i < count; ++i) res.members[i - 1] = static_cast<uint32_t>(kept[i]);
  if (count == 1) res.via = kViaImportBound;
  return res;
}

// A Python module's star imports (`from m import *`), the last first, for
// a public name the module neither defines nor imports by name: the first
// module of the tree that defines it at its top level or binds it by an
// import of its own gives the target, as certain as an import binding
// (several definitions there tie); a module that star-imports in turn is
// read the same way, a few levels deep. A module outside the tree met
// before it may define the name as well: the answer is then a guess. None
// when no module of the tree gives the name.
std::optional<Resolution> through_star_imports(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                               const CandidateIndex::Lists* free_ix) {
  const SymbolTable& table = cx.table;
  const NameId name = cx.r.name;
  if (table.star_imports.empty() || cx.interner.text_of(name).starts_with('_')) return std::nullopt;
  constexpr size_t kMaxDepth = 4;
  std::array<NameId, 32> seen{};
  size_t seen_count = 0;
  bool open = false;
  std::optional<Resolution> found;
  auto in_module = [&](NameId module) {
    Resolution res = pick_in_module(cx, c, module, false, n, kViaImportBound, free_ix);
    if (res.resolved) {
      // The module's own import of the name may rebind its definition.
      if (const Symbol* s = symbol_at(table, name, res.target);
          s != nullptr && table.python_rebinds(module, name, s->start))
        res.confidence = std::min(res.confidence, kNameGuessConfidence);
      return std::optional<Resolution>(res);
    }
    if (const NodeId* bound = table.binding(module, name))
      return std::optional<Resolution>(resolved_to(Symbol{*bound}, n, cx.edge, kViaImportBound, 90));
    if (const Resolution* tie = table.import_tie(module, name)) {
      Resolution res = *tie;
      res.candidate_count = n;
      res.edge = cx.edge;
      res.confidence = std::min(res.confidence, kNameGuessConfidence);
      return std::optional<Resolution>(res);
    }
    return std::optional<Resolution>();
  };
  auto visit = [&](auto& self, NameId file, size_t depth) -> bool {
    const std::vector<SymbolTable::StarImport>* stars = table.star_imports_of(file);
    if (stars == nullptr) return false;
    for (auto it = stars->rbegin(); it != stars->rend(); ++it) {
      const NameId module = it->file;
      if (module == 0) {
        open = true;
        continue;
      }
      if (std::find(seen.begin(), seen.begin() + seen_count, module) != seen.begin() + seen_count) continue;
      if (seen_count == seen.size()) {
        open = true;
        return false;
      }
      seen[seen_count++] = module;
      if ((found = in_module(module))) return true;
      if (depth + 1 < kMaxDepth && self(self, module, depth + 1)) return true;
    }
    return false;
  };
  if (!visit(visit, cx.r.path, 0)) return std::nullopt;
  if (open) found->confidence = std::min(found->confidence, kNameGuessConfidence);
  return found;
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

// `from m import *`: the module's file, or nothing.
Resolution star_import_target(Interner& interner, const SymbolTable& table, const Reference& r,
                              ResolveScratch& scratch, uint16_t edge) {
  const std::optional<NameId> file = python_module_file(interner, table, interner.text_of(r.path),
                                                        interner.text_of(r.qualifier), scratch.path);
  const NodeId* node = file && *file != r.path ? table.file_of(*file) : nullptr;
  if (node == nullptr) return unresolved(edge, 0, RuledOut::ImportUnresolved);
  Resolution res;
  res.resolved = true;
  res.target = *node;
  res.candidate_count = 1;
  res.via = kViaImportPath;
  res.confidence = 90;
  res.edge = edge;
  return res;
}

// What the file's language decides, read once per file: its family,
// whether its includes paste text, whether it writes a nested type's or
// module's path with dots (Python's `App.Config.load()`, Elixir's
// `Outer.Inner.helper()`), whether it keeps fields apart from methods
// (Java), and how its bare names are scoped (FileScope).
void read_file_language(const Interner& interner, NameId file, ResolveScratch& scratch) {
  if (file == scratch.family_path) return;
  const std::string_view path = interner.text_of(file);
  scratch.family_path = file;
  scratch.language = file_language(path);
  scratch.family = family_of(scratch.language);
  scratch.pastes_includes = includes_paste_text(scratch.language);
  scratch.dotted = scratch.language == SupportLang::Python || is_elixir(scratch.language);
  scratch.fields_apart = scratch.language == SupportLang::Java;
  scratch.scope = file_scope_of(scratch.language);
}

// An import whose specifier names a file of the tree: that file; a Python
// star import, its module's file or nothing. None for any other import.
std::optional<Resolution> through_import_path(Ctx& cx) {
  Interner& interner = cx.interner;
  const SymbolTable& table = cx.table;
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  const uint16_t edge = cx.edge;
  if (auto t = resolve_import_path(interner, table, r.path, r.name, scratch.path)) {
    Resolution res;
    res.resolved = true;
    res.target = t->file;
    res.candidate_count = 1;
    res.via = kViaImportPath;
    res.confidence = 90;
    res.edge = edge;
    return res;
  }
  if (is_python_star_import(interner, r)) return star_import_target(interner, table, r, scratch, edge);
  return std::nullopt;
}

// The definitions of the reference's name it may reach, into `c`, and the
// groups of the list, into `ix` (none for a list narrowed here). An
// answer when none is left.
std::optional<Resolution> reachable_candidates(Ctx& cx, const IncludeReach* reach, const CandidateIndex* index,
                                               std::span<const Symbol>& c, const CandidateIndex::Lists*& ix) {
  const SymbolTable& table = cx.table;
  const Reference& r = cx.r;
  ResolveScratch& scratch = cx.scratch;
  const uint16_t edge = cx.edge;
  // A call reaches only definitions of its own language family (a
  // Python call never a JavaScript function of the name): a name defined
  // in several families is read through the caller's family run.
  c = table.candidates_of_family(r.name, scratch.family);
  if (c.empty() && !table.candidates(r.name).empty())
    return unresolved(edge, table.candidates(r.name).size(), RuledOut::NotVisible);
  // The groups of a long list; none once the list is narrowed below.
  ix = index != nullptr ? index->of(c) : nullptr;
  bool has_macro = false;
  if (ix != nullptr) {
    has_macro = ix->has_macro();
  } else {
    for (const Symbol& s : c)
      if (s.kind == kKindMacro) {
        has_macro = true;
        break;
      }
  }
  if (has_macro) {
    ix = nullptr;
    const bool use_reach = reach != nullptr && !reach->empty();
    auto& kept = scratch.a;
    kept.clear();
    for (const Symbol& s : c)
      if (s.kind != kKindMacro || s.path == r.path || (use_reach && reach->reaches(r.path, s.path)))
        kept.push_back(s);
    if (kept.empty()) return unresolved(edge, c.size(), RuledOut::MacroUnreached);
    c = kept;
  }
  return std::nullopt;
}

// A name bound inside the calling function is not the module's definition;
// one a definition of the file binds there (a function declared in the
// caller's function) is that definition.
Resolution resolve_local(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix) {
  const Reference& r = cx.r;
  const uint16_t edge = cx.edge;
  if (const std::optional<uint32_t> start =
          r.alias != 0 ? bound_definition_start(cx.interner.text_of(r.alias)) : std::nullopt)
    if (const Symbol* s = same_file_at(c, r.path, *start, ix)) return resolved_to(*s, n, edge, kViaSameFile, 100);
  return unresolved(edge, n, RuledOut::LocalBinding);
}

// A plain or bare name, or a function's own import of it, that an import
// binds (its definition, or a guess among a tie's) where nothing of the
// file or of the caller's type shadows it. None where no import binds it
// (a function's own import that binds nothing answers so).
std::optional<Resolution> through_import_binding(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                 const CandidateIndex::Lists* ix, const CandidateIndex* index) {
  Interner& interner = cx.interner;
  const SymbolTable& table = cx.table;
  const Reference& r = cx.r;
  const uint16_t edge = cx.edge;
  const bool bare = r.mode == kModeBare;
  // What a bare call reaches: anything but a type's member, or a member of
  // the caller's type.
  auto reachable = [&cx](const Symbol& s) { return !is_type_member(s) || (cx.own != 0 && s.owner == cx.own); };
  const NodeId* bound = nullptr;
  // An import whose place holds the name more than once: a guess among
  // those definitions, where a binding would be taken.
  const Resolution* tie = nullptr;
  // The calling function's own import of the name: the statement the
  // walk read it as bound by (its start in the alias).
  const Resolution* own = nullptr;
  if (r.mode == kModeLocalImport && r.alias != 0)
    if (const std::optional<uint32_t> at = bound_definition_start(interner.text_of(r.alias)))
      own = table.function_import(SymbolTable::binding_key(r.path, r.name), *at);
  if (own != nullptr && !own->resolved) return unresolved(edge, n, RuledOut::ImportUnresolved);
  if (own != nullptr) {
    if (own->confidence >= 90) bound = &own->target;
    else tie = own;
  } else {
    bound = table.binding(r.path, r.name);
    if (bound == nullptr) tie = table.import_tie(r.path, r.name);
  }
  if (bound != nullptr || tie != nullptr) {
    // The file's own definition of the name shadows the import, unless the
    // import is the calling function's own (a member a bare call cannot
    // reach shadows nothing).
    bool local = false;
    if (r.mode != kModeLocalImport && ix != nullptr) {
      if (!bare) {
        local = !ix->path(r.path).empty();
      } else {
        // Reachable: a free entry of the file, or a member of the caller's
        // own type there.
        local = !index->of(c, CandidateIndex::Part::Free)->path(r.path).empty();
        if (!local && r.qualifier != 0)
          for (const CandidateIndex::Keyed& e : ix->owner(r.qualifier))
            if (c[e.at].path == r.path) {
              local = true;
              break;
            }
      }
    } else if (r.mode != kModeLocalImport) {
      for (const Symbol& s : c)
        if (s.path == r.path && (!bare || reachable(s))) {
          local = true;
          break;
        }
    }
    // With an implicit receiver, the members of the caller's type and of
    // the bases and enclosing types it reaches come before an import
    // (Java's inherited method before its static import); when some base
    // lies outside what the file shows, the import is only a guess.
    bool open = false;
    if (!local && bare && r.qualifier != 0 && r.alias != 0) {
      ReachList reach(interner.text_of(r.alias));
      open = reach.open();
      auto owns = [&](NameId owner) { return owner != 0 && owns_any(owner, c, ix); };
      local = owns(cx.own);
      while (!local) {
        const std::optional<std::string_view> owner = reach.next();
        if (!owner) break;
        local = owns(interner.peek(path_last_segment(*owner)));
      }
    }
    if (!local) {
      Resolution res;
      if (tie != nullptr) {
        res = *tie;
        res.confidence = std::min(res.confidence, kNameGuessConfidence);
        // Overloads the import names: those that take the call's
        // arguments, one of them taken as a binding is.
        if (std::optional<Resolution> fitting = fitting_members(cx, *tie)) {
          res = *fitting;
          if (res.resolved && res.member_count == 0) res.confidence = open ? kNameGuessConfidence : 90;
        }
      } else {
        res.resolved = true;
        res.target = *bound;
        res.via = kViaImportBound;
        res.confidence = open ? kNameGuessConfidence : 90;
      }
      res.candidate_count = n;
      res.edge = edge;
      return res;
    }
  }
  if (r.mode == kModeLocalImport) return unresolved(edge, n, RuledOut::ImportUnresolved);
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
    // Few entries: read from the caller's file.
    for (const CandidateIndex::Keyed& e : ix->path(r.path))
      if (c[e.at].owner == qp.owner) q.push_back(c[e.at]);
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

// A member call whose receiver's type is known (annotated, constructed,
// a parameter's, a field's, a chained call's return): that type's member.
// None where the type holds none of the name.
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
    const NameId t = chain->get(r.receiver_type);
    if (t != 0) {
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
  const bool namespaced_hidden = is_typescript_language(scratch.language);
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

}  // namespace

Resolution Resolver::resolve_with(Interner& interner, const SymbolTable& table, const Reference& r,
                                  ResolveScratch& scratch, const ChainReturns* chain,
                                  const IncludeReach* reach, const CandidateIndex* index) const {
  if (r.kind == kKindImport && r.mode == kModeLocalImport) {
    // An import a function makes for itself resolves as any import; its
    // mode tells the binding seed only that it binds nothing at the top.
    Reference as_import = r;
    as_import.mode = r.qualifier != 0 ? kModeQualified : kModePlain;
    return resolve_with(interner, table, as_import, scratch, chain, reach, index);
  }
  const uint16_t edge = edge_type_of_kind(r.kind);
  Ctx cx{interner, table, r, scratch, edge};
  scratch.counted_out = false;
  read_file_language(interner, r.path, scratch);
  if (r.qualifier != 0) cx.own = qualifier_path(interner, r.qualifier, scratch.dotted).owner;
  if (r.kind == kKindImport)
    if (auto res = through_import_path(cx)) return *res;
  std::span<const Symbol> c;
  const CandidateIndex::Lists* ix = nullptr;
  if (auto res = reachable_candidates(cx, reach, index, c, ix)) return *res;
  const uint64_t n = c.size();
  if (r.mode == kModeLocal) return resolve_local(cx, c, n, ix);
  if (r.mode == kModePlain || r.mode == kModeBare || r.mode == kModeLocalImport)
    if (auto res = through_import_binding(cx, c, n, ix, index)) return *res;
  if (c.empty()) return unresolved(edge, 0, r.kind == kKindImport ? RuledOut::ImportUnresolved : RuledOut::NoDefinition);
  if (r.mode == kModeOwnModule)
    return resolve_own_module(cx, c, n, ix != nullptr ? index->of(c, CandidateIndex::Part::Free) : nullptr);
  if (auto res = through_imports_and_packages(cx, c, n, ix, index)) return *res;
  if (r.qualifier != 0)
    if (auto res = resolve_qualified(cx, c, n, ix, index)) return *res;
  if ((r.mode == kModeSelfOrUnknown || r.mode == kModeNamedReceiver) && r.receiver_type != 0)
    if (auto res = through_receiver_type(cx, c, n, ix, index, chain)) return *res;
  if (r.kind == kKindCall && (r.mode == kModeSelfOrUnknown || r.mode == kModeNamedReceiver))
    return by_member_name(cx, c, n, ix);
  if (r.mode == kModeBare) return resolve_bare(cx, c, n, ix, index, reach);
  return by_name(cx, c, n, ix, index);
}

namespace {

// A definition of another language family (a make target, a key of a
// file of no known language) is reached from a call by name alone: never
// a certain target.
void cap_other_family(const SymbolTable& table, const Reference& r, const ResolveScratch& scratch,
                      Resolution& res) {
  if (scratch.family_path != r.path || scratch.family == 0 || res.confidence <= kNameGuessConfidence) return;
  if (const Symbol* s = symbol_at(table, r.name, res.target); s != nullptr && s->family != scratch.family)
    res.confidence = kNameGuessConfidence;
}

}  // namespace

ChunkResolution resolve_chunk(Interner& interner, const SymbolTable& table, std::span<const Reference> refs,
                              const ChainReturns* chain, const IncludeReach* reach, const CandidateIndex* index) {
  ChunkResolution out;
  ResolveScratch scratch;
  Resolver resolver;
  out.edges.reserve(refs.size());
  for (const Reference& r : refs) {
    Resolution res = resolver.resolve_with(interner, table, r, scratch, chain, reach, index);
    // Left without a target after a step passed over a definition the
    // call's argument count rules out: that is why, unless a rule about
    // the name's binding or a tie says otherwise.
    if (!res.resolved && scratch.counted_out && res.ruled_out != RuledOut::LocalBinding &&
        res.ruled_out != RuledOut::ImportUnresolved && res.ruled_out != RuledOut::MacroUnreached &&
        res.ruled_out != RuledOut::Ambiguous && res.ruled_out != RuledOut::Builtin)
      res.ruled_out = RuledOut::ArgumentCount;
    if (res.resolved) cap_other_family(table, r, scratch, res);
    const uint32_t h = interner.name_hash_of(r.name);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(res.candidate_count, 0xFFFFFFFFull));
    if (res.resolved) {
      ResolvedEdge e;
      e.source = r.source;
      e.target = res.target;
      e.span_start = r.span_start;
      e.span_end = r.span_end;
      e.candidate_count = count;
      e.name_hash = h;
      e.members = res.members;
      e.member_count = res.member_count;
      e.path = r.path;
      e.name = r.name;
      e.edge = res.edge;
      e.confidence = res.confidence;
      e.via = res.via;
      out.edges.push_back(e);
      if (res.confidence >= 41) ++out.stats.resolved;
      else ++out.stats.ambiguous;
    } else {
      UnresolvedEvidence u;
      u.source = r.source;
      u.span_start = r.span_start;
      u.span_end = r.span_end;
      u.name_hash = h;
      u.candidate_count = count;
      u.path = r.path;
      u.name = r.name;
      u.edge = res.edge;
      u.no_candidate = count == 0 ? 1 : 0;
      u.ruled_out = ruled_out_or_default(res.ruled_out, count);
      out.unresolved.push_back(u);
      if (count == 0) ++out.stats.external;
      else ++out.stats.masked;
    }
  }
  return out;
}

std::optional<ImportTarget> resolve_import_path(Interner& interner, const SymbolTable& table, NameId from,
                                                NameId specifier, std::string& buf) {
  const std::string_view s = interner.text_of(specifier);
  if (s.find('.') == std::string_view::npos && s.find('/') == std::string_view::npos) return std::nullopt;
  if (const NodeId* f = table.file_of(specifier)) return ImportTarget{*f, specifier};
  const std::string_view fpath = interner.text_of(from);
  if (is_script_path(fpath) && is_relative_specifier(s))
    if (const std::optional<NameId> file = script_module_file(interner, table, fpath, s, buf))
      return ImportTarget{*table.file_of(*file), *file};
  auto try_buffer = [&]() -> std::optional<ImportTarget> {
    const NameId id = interner.peek(buf);
    if (id == 0) return std::nullopt;
    if (const NodeId* f = table.file_of(id)) return ImportTarget{*f, id};
    return std::nullopt;
  };
  const size_t fslash = fpath.rfind('/');
  const std::string_view d =
      (fslash == std::string_view::npos || fslash == 0) ? std::string_view{} : fpath.substr(0, fslash);
  const bool absolute = !s.empty() && s[0] == '/';
  buf.clear();
  if (!d.empty() && !absolute) buf.assign(d);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view comp = s.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      const size_t cut = buf.rfind('/');
      if (cut == std::string::npos) buf.clear();
      else buf.resize(cut);
      continue;
    }
    if (!buf.empty()) buf.push_back('/');
    buf.append(comp);
  }
  if (absolute) buf.insert(buf.begin(), '/');
  if (auto t = try_buffer()) return t;
  const std::string_view fname = file_name_of(fpath);
  const size_t dot = fname.rfind('.');
  if (dot != std::string_view::npos) {
    buf.append(fname.substr(dot));
    if (auto t = try_buffer()) return t;
  }
  const size_t sslash = s.rfind('/');
  if (sslash != std::string_view::npos && sslash != 0 && !table.files_by_name.empty()) {
    std::optional<std::pair<std::string_view, NodeId>> best;
    uint64_t best_prox = 0, best_score = 0;
    bool tie = false;
    table.each_file_below(s, [&](std::string_view p, NodeId node) {
      const std::string_view root = p.substr(0, p.size() - s.size() - 1);
      uint64_t prox = 0;
      {
        size_t fa = 0, pa = 0;
        while (fa <= fpath.size() && pa <= p.size()) {
          const size_t fe = std::min(fpath.find('/', fa), fpath.size());
          const size_t pe = std::min(p.find('/', pa), p.size());
          if (fpath.substr(fa, fe - fa) != p.substr(pa, pe - pa)) break;
          ++prox;
          fa = fe + 1;
          pa = pe + 1;
        }
      }
      const uint64_t score = table.root_count(root);
      if (!best || prox > best_prox || (prox == best_prox && score > best_score)) {
        best.emplace(p, node);
        best_prox = prox;
        best_score = score;
        tie = false;
      } else if (prox == best_prox && score == best_score) {
        tie = true;
      }
    });
    if (best && !tie) return ImportTarget{best->second, interner.intern(best->first)};
  }
  return std::nullopt;
}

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

namespace {

template <class T, class F>
std::vector<T> over_chunks(size_t n, F&& body) {
  uint64_t t = static_cast<uint64_t>(std::max(0, tbb::this_task_arena::max_concurrency()));
  if (t == 0) t = 1;
  const size_t per = std::max<size_t>(1, (n + 2 * t - 1) / (2 * t));
  const size_t chunks = n == 0 ? 0 : (n + per - 1) / per;
  std::vector<std::vector<T>> parts(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t i) {
    body(i * per, std::min(n, (i + 1) * per), parts[i]);
  });
  PELNAR_ASSERT(parts.size() == chunks, "one result per chunk");
  std::vector<T> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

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

void seed_import_bindings(Interner& interner, SymbolTable& table, std::span<const Reference> imports,
                          const Resolver& resolver, const CandidateIndex* index) {
  PELNAR_ASSERT(imports.size() <= UINT32_MAX, "import positions fit 32 bits");
  // Where a Python module star-imports a module outside the tree: such an
  // import after a definition may rebind it.
  seed_star_imports(interner, table, imports);
  // The names each Python module's top level binds by a from-import, sorted.
  std::vector<uint64_t> imported =
      over_chunks<uint64_t>(imports.size(), [&](size_t b, size_t e, std::vector<uint64_t>& out) {
        FileLanguageMemo language_of;
        for (size_t i = b; i < e; ++i) {
          const Reference& r = imports[i];
          if (r.kind == kKindImport && r.qualifier != 0 && r.mode != kModeLocalImport &&
              language_of.of(interner, r.path) == SupportLang::Python)
            out.push_back(SymbolTable::binding_key(r.path, r.alias != 0 ? r.alias : r.name));
        }
      });
  tbb::parallel_sort(imported.begin(), imported.end());
  imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
  // What one import gives: a binding to one definition, or a tie among
  // those its place holds (none for a script's, whose names the module
  // bindings keep with their file).
  struct Found {
    uint64_t key = 0;
    uint32_t start = 0;
    Resolution res;
    NameId name = 0;
    bool tie = false;
    // An import a function makes for itself binds nothing at the top level.
    bool inner = false;
    // `from m import f` where m binds f by an import as well as by its
    // definition (`try: from _x import f` / `except ImportError: def f()`,
    // or a `from _x import *` of a module outside the tree after it):
    // which one holds is decided as m runs, so the definition is a guess.
    bool guess = false;
    // A Python `from X import f` that bound nothing: X's file (0 for one
    // outside the tree), whose own import of f may bind it (a re-export).
    bool python_from = false;
    NameId module = 0;
    bool present = false;
  };
  // Each import's answer at the import's place, each run of imports
  // written by the thread that resolves it (an import that gives nothing
  // is left absent).
  constexpr size_t kRun = 4096;
  std::vector<std::vector<Found>> runs((imports.size() + kRun - 1) / kRun);
  auto found = [&](size_t i) -> Found& { return runs[i / kRun][i % kRun]; };
  tbb::parallel_for(size_t{0}, runs.size(), [&](size_t k) {
    const size_t begin = k * kRun, end = std::min(imports.size(), begin + kRun);
    runs[k].resize(end - begin);
    ResolveScratch scratch;
    for (size_t i = begin; i < end; ++i) {
      const Reference& r = imports[i];
      Found& out = found(i);
      Resolution res = resolver.resolve_with(interner, table, r, scratch, nullptr, nullptr, index);
      const uint64_t key = SymbolTable::binding_key(r.path, r.alias != 0 ? r.alias : r.name);
      const bool inner = r.mode == kModeLocalImport;
      if (!res.resolved) {
        // Kept for its statement alone: a function's import of a name from
        // outside the tree binds nothing there, whatever the file's others do.
        out = Found{key, r.span_start, res, r.name, false, inner};
        out.present = true;
        if (r.qualifier != 0 && is_python_path(interner.text_of(r.path))) {
          out.python_from = true;
          out.module = python_module_file(interner, table, interner.text_of(r.path), interner.text_of(r.qualifier),
                                          scratch.path)
                           .value_or(0);
        }
        continue;
      }
      if (res.via == kViaQualifierTie) {
        if (!is_script_language(scratch.language)) {
          out = Found{key, r.span_start, res, r.name, true, inner};
          out.present = true;
        }
        continue;
      }
      if (res.confidence < 90 ||
          (res.via != kViaQualifierMatch && res.via != kViaSameFile && res.via != kViaVisibleExport)) {
        out = Found{key, r.span_start, Resolution{}, r.name, false, inner};
        out.present = true;
        continue;
      }
      bool guess = false;
      if (r.qualifier != 0 && scratch.language == SupportLang::Python)
        for (const Symbol& s : table.candidates(r.name))
          if (s.node == res.target) {
            if (s.path == 0) break;
            guess = std::binary_search(imported.begin(), imported.end(), SymbolTable::binding_key(s.path, r.name));
            if (const std::vector<SymbolTable::StarImport>* stars = table.star_imports_of(s.path))
              for (const SymbolTable::StarImport& star : *stars) guess = guess || (star.file == 0 && star.at > s.start);
            break;
          }
      res.via = kViaImportBound;
      res.confidence = guess ? kNameGuessConfidence : 90;
      out = Found{key, r.span_start, res, r.name, false, inner, guess};
      out.present = true;
    }
  });
  // Each name's imports in the order they were made: the name's binding
  // is what they leave it, and each statement's answer is what its last
  // import of the name gives.
  struct Keyed {
    uint64_t key;
    uint32_t start;
    uint32_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(imports.size());
  for (size_t i = 0; i < imports.size(); ++i)
    if (found(i).present) keyed.push_back({found(i).key, found(i).start, static_cast<uint32_t>(i)});
  tbb::parallel_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.at < b.at; });
  std::unordered_map<uint64_t, NodeId> map;
  std::unordered_map<uint64_t, Resolution> ties;
  map.reserve(imports.size());
  // What an import's answer makes of the file's binding of the name, at
  // the top level. A second import of the name at the top level that binds
  // another definition: which one holds is decided as the module runs (an
  // import in each branch of an `if` or `try`), so the last is only a guess.
  struct Held {
    bool bound = false, tied = false;
    NodeId target = 0;
    Resolution tie;
    void take(Resolution res, bool apart) {
      const bool rebinds = (bound && target != res.target) || tied;
      if (apart || rebinds) {
        if (rebinds) res.confidence = std::min(res.confidence, kNameGuessConfidence);
        tie = res;
        tied = true;
        bound = false;
      } else {
        bound = true;
        target = res.target;
      }
    }
  };
  // The statements by name and place, each with the import whose answer
  // it keeps.
  std::vector<Keyed> statements;
  statements.reserve(imports.size());
  for (size_t a = 0; a < keyed.size();) {
    const uint64_t key = keyed[a].key;
    size_t b = a;
    Held held;
    for (; b < keyed.size() && keyed[b].key == key; ++b) {
      const Found& f = found(keyed[b].at);
      if (f.res.resolved && !f.inner) held.take(f.res, f.tie || f.guess);
    }
    if (held.bound) map.emplace(key, held.target);
    else if (held.tied) ties.emplace(key, held.tie);
    if (b - a > 1)
      std::sort(keyed.begin() + a, keyed.begin() + b,
                [](const Keyed& x, const Keyed& y) { return x.start != y.start ? x.start < y.start : x.at < y.at; });
    for (size_t i = a; i < b; ++i)
      if (i + 1 == b || keyed[i + 1].start != keyed[i].start) statements.push_back(keyed[i]);
    a = b;
  }
  // Answers found after that pass, by statement; they hold over its own.
  decltype(table.function_imports) later;
  auto take = [&](const Found& f, const Resolution& res) {
    later[{f.key, f.start}] = res;
    if (f.inner) return;
    Held held;
    if (auto bound = map.find(f.key); bound != map.end()) {
      held.bound = true;
      held.target = bound->second;
    } else if (auto tie = ties.find(f.key); tie != ties.end()) {
      held.tied = true;
      held.tie = tie->second;
    }
    held.take(res, false);
    if (held.bound) {
      map[f.key] = held.target;
    } else {
      ties[f.key] = held.tie;
      map.erase(f.key);
    }
  };
  // `from X import f` where X defines no f but binds it by an import of its
  // own (a package's `__init__` re-exporting it): X's binding, followed
  // through such modules a few deep.
  std::vector<uint32_t> reexports, python_from;
  for (size_t i = 0; i < imports.size(); ++i) {
    if (found(i).res.resolved) continue;
    if (found(i).module != 0) reexports.push_back(static_cast<uint32_t>(i));
    if (found(i).python_from && !found(i).inner) python_from.push_back(static_cast<uint32_t>(i));
  }
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (const uint32_t at : reexports) {
      Found& f = found(at);
      if (f.res.resolved) continue;
      const auto bound = map.find(SymbolTable::binding_key(f.module, f.name));
      if (bound == map.end()) continue;
      Resolution res;
      res.resolved = true;
      res.target = bound->second;
      res.candidate_count = f.res.candidate_count;
      res.edge = f.res.edge;
      res.via = kViaImportBound;
      res.confidence = 90;
      f.res = res;
      take(f, res);
      changed = true;
    }
    if (!changed) break;
  }
  // A name a Python module's top level also imports from where the tree
  // holds no definition of it (`try: from _x import f` / `except
  // ImportError: from .y import f`): the tree's is only a guess.
  for (const uint32_t at : python_from) {
    const Found& f = found(at);
    if (f.res.resolved) continue;
    if (auto bound = map.find(f.key); bound != map.end()) {
      Resolution res;
      res.resolved = true;
      res.target = bound->second;
      res.candidate_count = 1;
      res.edge = f.res.edge;
      res.via = kViaImportBound;
      res.confidence = kNameGuessConfidence;
      ties[f.key] = res;
      map.erase(bound);
    } else if (auto tie = ties.find(f.key); tie != ties.end()) {
      tie->second.confidence = std::min(tie->second.confidence, kNameGuessConfidence);
    }
  }
  // A statement whose answer the file's own gives is not kept apart (most
  // are not: they are never stored).
  using Kept = std::pair<std::pair<uint64_t, uint32_t>, Resolution>;
  auto kept = over_chunks<Kept>(statements.size(), [&](size_t b, size_t e, std::vector<Kept>& out) {
    for (size_t i = b; i < e; ++i) {
      const std::pair<uint64_t, uint32_t> at{statements[i].key, statements[i].start};
      const auto over = later.empty() ? later.end() : later.find(at);
      const Resolution& res = over != later.end() ? over->second : found(statements[i].at).res;
      auto bound = map.find(at.first);
      auto tie = ties.find(at.first);
      bool same = false;
      if (!res.resolved) same = bound == map.end() && tie == ties.end();
      else if (bound != map.end()) same = res.confidence >= 90 && res.target == bound->second;
      else if (tie != ties.end())
        same = res.target == tie->second.target && res.via == tie->second.via &&
               res.confidence == tie->second.confidence;
      if (!same) out.emplace_back(at, res);
    }
  });
  decltype(table.function_imports) apart(kept.begin(), kept.end());
  table.import_bindings = std::move(map);
  table.import_ties = std::move(ties);
  table.function_imports = std::move(apart);
  table.python_imports = std::unordered_set<uint64_t>(imported.begin(), imported.end());
  seed_module_bindings(interner, table, imports);
}

}  // namespace pelnar::resolve
