// Imports: an import specifier resolved to a file, the steps a file's
// imports and packages decide, a name an import binds, Python's star
// imports, and the seeding of each file's import bindings before the
// references are resolved.

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <unordered_map>
#include <unordered_set>

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

namespace {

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

}  // namespace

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
  if (r.kind == kKindImport && r.qualifier != 0 && is_script_language(cx.scratch.code)) {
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
    if (is_typescript_language(cx.scratch.code))
      if (auto res = through_namespace(cx, c, n, parts.all)) return res;
  }
  if (bare && lang == SupportLang::Go) return go_bare(cx, c, n, parts.free);
  return std::nullopt;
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

}  // namespace pelnar::resolve::detail

namespace pelnar::resolve {

using namespace detail;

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
        if (!is_script_language(scratch.code)) {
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
