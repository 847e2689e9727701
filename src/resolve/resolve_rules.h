// The resolver's rules, shared among the files that hold them: what one
// reference's resolution carries (Ctx), how a step's kept entries are
// picked and graded (FinishOptions, Kept, finish), and the rules one file
// holds and another asks. resolver.cpp hands a reference from rule to rule.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "language/support_lang.h"
#include "resolve/modules.h"
#include "resolve/reach.h"
#include "resolve/resolver.h"
#include "util/assert.h"

namespace pelnar::resolve::detail {

using language::SupportLang;

inline constexpr uint8_t kKindModule = 1;
inline constexpr uint8_t kKindEnumMember = 7;
inline constexpr uint8_t kKindFunction = 8;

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

struct Ctx {
  Interner& interner;
  const SymbolTable& table;
  const Reference& r;
  ResolveScratch& scratch;
  uint16_t edge;
  // The owner the qualifier names: its last segment when it is a path.
  NameId own = 0;
  // The include graph (none, or empty, without includes).
  const IncludeReach* reach = nullptr;
};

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

// The groups of an indexed list's parts (all null when it is not indexed).
struct ListParts {
  const CandidateIndex::Lists* all = nullptr;
  const CandidateIndex::Lists* free = nullptr;
  const CandidateIndex::Lists* members = nullptr;
};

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

// Picking and grading (resolve_pick.cpp).
std::string_view dir_of(std::string_view path);
bool module_name_matches(std::string_view path, std::string_view qualifier);
bool folder_visible(std::string_view p, std::string_view from, std::optional<SupportLang> from_language);
bool fits(Ctx& cx, const Symbol& s);
Resolution unresolved(uint16_t edge, uint64_t n, RuledOut why = RuledOut::Unset);
Resolution pick(const Kept& p, bool same_file, const FinishOptions& o, uint64_t n, uint16_t edge);
Resolution finish(Ctx& cx, std::span<const Symbol> list, const FinishOptions& o, uint64_t n,
                  const CandidateIndex::Lists* ix = nullptr);
void owned_by(NameId owner, std::span<const Symbol> c, const CandidateIndex::Lists* ix, std::vector<Symbol>& out);
bool owns_any(NameId owner, std::span<const Symbol> c, const CandidateIndex::Lists* ix);
const Symbol* symbol_at(const SymbolTable& table, NameId name, NodeId node);
bool is_type_kind(uint8_t kind);
Resolution resolved_to(const Symbol& s, uint64_t n, uint16_t edge, uint8_t via, uint8_t confidence);
Resolution pick_in_module(Ctx& cx, std::span<const Symbol> list, NameId module, bool folder, uint64_t n,
                          uint8_t via, const CandidateIndex::Lists* free_ix);
const Symbol* same_file_at(std::span<const Symbol> c, NameId path, uint32_t start, const CandidateIndex::Lists* ix);

// Qualified references (resolve_qualified.cpp).
QualifierPath qualifier_path(const Interner& interner, NameId qualifier, bool dotted = false);
bool in_module_path(std::string_view path, std::string_view modules, std::string_view last);
std::pair<std::string_view, std::string_view> split_path(std::string_view name);
bool outer_named(const Interner& interner, const Symbol& s, std::string_view modules);
std::optional<std::span<const CandidateIndex::Keyed>> owned_in_files(const CandidateIndex& index,
                                                                     const CandidateIndex::Lists& ix,
                                                                     std::span<const Symbol> c,
                                                                     const QualifierPath& qp, std::string_view written,
                                                                     std::vector<CandidateIndex::Keyed>& out);
Resolution resolve_own_module(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                              const CandidateIndex::Lists* free_ix);
std::optional<Resolution> through_module(Ctx& cx, std::span<const Symbol> list, NameId module, uint64_t n,
                                         const ListParts& ix);
std::optional<Resolution> through_namespace(Ctx& cx, std::span<const Symbol> list, uint64_t n,
                                            const CandidateIndex::Lists* ix);
std::optional<Resolution> resolve_qualified(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                            const CandidateIndex::Lists* ix, const CandidateIndex* index);

// Receivers' types and the owners a call reaches (resolve_receivers.cpp).
Resolution pick_reached_member(Ctx& cx, std::span<const Symbol> owned, uint64_t n);
std::optional<Resolution> through_imported_type(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                const CandidateIndex::Lists* ix, const CandidateIndex* index);
void reached_members(Ctx& cx, std::span<const Symbol> c, std::string_view name, bool types_only,
                     const CandidateIndex::Lists* ix, const CandidateIndex* index, std::vector<Symbol>& out);
bool inherited_overload(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text, size_t first,
                        NodeId picked, const CandidateIndex::Lists* ix, const CandidateIndex* index);
bool held_type(Ctx& cx, std::string_view name, const CandidateIndex* index);
std::optional<Resolution> through_reached_owners(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text,
                                                 uint64_t n, const CandidateIndex::Lists* ix,
                                                 const CandidateIndex* index);
Resolution through_superclass(Ctx& cx, std::span<const Symbol> c, NameId base, uint64_t n,
                              const CandidateIndex::Lists* ix);
std::optional<Resolution> through_receiver_type(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                const CandidateIndex::Lists* ix, const CandidateIndex* index,
                                                const ChainReturns* chain);

// Bare names (resolve_bare.cpp).
Resolution by_member_name(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix);
Resolution resolve_bare(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix,
                        const CandidateIndex* index, const IncludeReach* reach);
Resolution by_name(Ctx& cx, std::span<const Symbol> c, uint64_t n, const CandidateIndex::Lists* ix,
                   const CandidateIndex* index);

// Imports and their bindings (resolve_imports.cpp).
std::optional<Resolution> through_imports_and_packages(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                       const CandidateIndex::Lists* ix,
                                                       const CandidateIndex* index);
std::optional<Resolution> through_star_imports(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                               const CandidateIndex::Lists* free_ix);
std::optional<Resolution> through_import_path(Ctx& cx);
std::optional<Resolution> through_import_binding(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                 const CandidateIndex::Lists* ix, const CandidateIndex* index);

// C family (resolve_c_family.cpp).
std::optional<Resolution> included_copy(Ctx& cx, std::span<const Symbol> c, uint64_t n, const IncludeReach* reach,
                                        const CandidateIndex::Lists* ix);

// Go (resolve_go.cpp).
void keep_own_go_package(const Interner& interner, NameId from, std::optional<SupportLang> from_language,
                         std::vector<Symbol>& owned);
Resolution go_bare(Ctx& cx, std::span<const Symbol> list, uint64_t n, const CandidateIndex::Lists* free_ix);

// JVM languages (resolve_jvm.cpp).
std::optional<Resolution> through_companion(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                            const CandidateIndex::Lists* ix);
std::optional<Resolution> through_package_import(Ctx& cx, std::span<const Symbol> c, uint64_t n,
                                                 const CandidateIndex::Lists* ix, const CandidateIndex* index);

// Ruby (resolve_ruby.cpp).
RubyAncestors ruby_ancestors(const Interner& interner, std::optional<SupportLang> lang);
std::optional<Resolution> through_prepended(Ctx& cx, std::span<const Symbol> c, std::string_view reach_text,
                                            uint64_t n, const CandidateIndex::Lists* ix,
                                            const CandidateIndex* index, bool& missed);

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

// The files whose definitions the unit of the reference's file holds
// besides its own: those it reaches through its includes and, for a file
// that others include (a header, a template `_inc.h` a source pastes in),
// each file including it directly with what that one reaches (its
// includers' units, of at most kUnitIncluders of them); ascending, the file
// itself left out.
inline constexpr size_t kUnitIncluders = 8;

std::span<const NameId> unit_files(Ctx& cx);

// In a file whose includes paste text (C, C++, Objective-C), where a
// header of its unit (unit_files) holds an entry of `list`
// that `keep` accepts and that the header keeps to each unit including it
// (unexported: a `static` or `static inline` function, a class's private
// member): the entries `keep` accepts of every header reached. The file
// compiles its own copy of each, so the call is one of them, before any
// other file's definition of the name; one alone is the call's, and
// several (a function in one branch of a conditional, a macro in another)
// are a tie. None kept where no such unexported entry is reached. `ix`,
// when given, holds the groups of `list`.
template <class Keep>
Kept reached_unit_copies(Ctx& cx, std::span<const Symbol> list, Keep& keep, const CandidateIndex::Lists* ix) {
  Kept copies;
  if (cx.reach == nullptr || cx.reach->empty()) return copies;
  const NameId from = cx.r.path;
  const std::span<const NameId> reached = unit_files(cx);
  if (reached.empty()) return copies;
  bool unexported = false;
  auto copy = [&](const Symbol& s) {
    if (s.path == from || !keep(s) || !fits(cx, s)) return false;
    unexported = unexported || s.exported == 0;
    return true;
  };
  if (ix != nullptr && reached.size() < ix->entries().size()) {
    // The entries of the files reached, read file by file, in list order.
    auto& positions = cx.scratch.reached_keyed;
    positions.clear();
    for (const NameId p : reached)
      for (const CandidateIndex::Keyed& e : ix->path(p))
        if (copy(list[e.at])) positions.push_back(e);
    std::sort(positions.begin(), positions.end(),
              [](const CandidateIndex::Keyed& a, const CandidateIndex::Keyed& b) { return a.at < b.at; });
    for (const CandidateIndex::Keyed& e : positions) {
      copies.add(list[e.at]);
      if (copies.settled() && unexported) break;
    }
  } else {
    for (const Symbol& s : list) {
      if (!std::binary_search(reached.begin(), reached.end(), s.path) || !copy(s)) continue;
      copies.add(s);
      if (copies.settled() && unexported) break;
    }
  }
  return unexported ? copies : Kept{};
}

// The entries of `list` that `keep` accepts: those of the reference's own
// file if any, then, in a file whose includes paste text, the copies the
// headers it includes give its unit (reached_unit_copies), else those
// visible from it. `ix`, when given, holds the groups of `list`.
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
  if (cx.scratch.pastes_includes) {
    const Kept copies = reached_unit_copies(cx, list, keep, ix);
    if (copies.count != 0) return pick(copies, false, o, n, cx.edge);
  }
  return finish_visible(cx, list, o, n, keep, ix);
}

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

}  // namespace pelnar::resolve::detail
