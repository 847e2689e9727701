// Picking and grading: which entries of a candidate list a step keeps and
// the file sees, the pick among them (one target, or a tie) with its method
// and confidence, and the lookups every step shares (a name's definition at
// a node, the entries an owner owns, a module's own entries).

#include "resolve/resolve_rules.h"

namespace pelnar::resolve::detail {

// Text before the last "/" ("" when none).
std::string_view dir_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool module_name_matches(std::string_view path, std::string_view qualifier) {
  const ModuleNames m = module_names_of(path);
  return m.stem == qualifier || (m.has_folder && m.folder == qualifier);
}

// Whether the file at `from`, of the language `from_language`, sees the
// unexported definition at `p` by its language's folder rule (a Rust
// module's folder, a Java package).
bool folder_visible(std::string_view p, std::string_view from, std::optional<SupportLang> from_language) {
  return sees_visibility_folder(visibility_folder_of(p), from, from_language);
}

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

Resolution unresolved(uint16_t edge, uint64_t n, RuledOut why) {
  Resolution res;
  res.edge = edge;
  res.candidate_count = n;
  res.ruled_out = why;
  return res;
}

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

Resolution finish(Ctx& cx, std::span<const Symbol> list, const FinishOptions& o, uint64_t n,
                  const CandidateIndex::Lists* ix) {
  return finish(cx, list, o, n, [](const Symbol&) { return true; }, ix);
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

// Whether a definition of kind `kind` is a type a qualifier may name (a
// class, struct, interface, enum, union, or an object declaration).
bool is_type_kind(uint8_t kind) { return (kind >= 3 && kind <= 6) || kind == 20 || kind == 255; }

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

}  // namespace pelnar::resolve::detail
