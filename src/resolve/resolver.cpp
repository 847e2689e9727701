// The resolver's entry: what a reference's file decides, the candidates it
// may reach, and the order in which the rules (resolve_*.cpp) are asked
// for its target; a chunk of references resolved into edges and evidence.
#include "resolve/resolver.h"

#include <algorithm>
#include <iterator>

#include "resolve/resolve_rules.h"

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

using namespace detail;

namespace {

// What the file's language decides, read once per file: the language
// its code follows (a page's, its scripts'), its family, whether its
// includes paste text, whether it writes a nested type's or
// module's path with dots (Python's `App.Config.load()`, Elixir's
// `Outer.Inner.helper()`), whether it keeps fields apart from methods
// (Java), and how its bare names are scoped (FileScope).
void read_file_language(const Interner& interner, NameId file, ResolveScratch& scratch) {
  if (file == scratch.family_path) return;
  const std::string_view path = interner.text_of(file);
  scratch.family_path = file;
  scratch.language = file_language(path);
  scratch.code = code_language(scratch.language);
  scratch.family = family_of(scratch.language);
  scratch.pastes_includes = includes_paste_text(scratch.language);
  scratch.dotted = scratch.language == SupportLang::Python || is_elixir(scratch.language);
  scratch.fields_apart = scratch.language == SupportLang::Java;
  scratch.scope = file_scope_of(scratch.language);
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
  cx.reach = reach;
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

}  // namespace pelnar::resolve
