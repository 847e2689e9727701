/*
 * Turns ref specs, written as lists of node kind names, into tables indexed by a grammar's numeric
 * kind ids. Override sources are parsed into serializable specs, which `convert` checks against
 * the grammar and copies into `RefSpecData`; `ResolvedRefSpec::build` then computes the tables and
 * keeps the data alongside them. Checking has to come first, because `build` reports no unknown
 * kinds: it leaves them without effect. Loading stops at the first error and returns no partial
 * result.
 */
#include "references/ref_spec.h"

#include <algorithm>

#include <tree_sitter/api.h>

#include "references/ref_spec_loader.h"
#include "references/walk_internal.h"
#include "util/assert.h"

namespace pelnar::references {

// Shares ownership of `data`, which must not be null. The dispatch entries hold positions in
// `calls` and `implements`, so those lists must keep their order for as long as the result is
// used.
ResolvedRefSpec ResolvedRefSpec::build(language::SgLang lang, std::shared_ptr<const RefSpecData> data) {
  PELNAR_ASSERT(data != nullptr, "a resolved spec needs its content");
  const RefSpecData& d = *data;
  PELNAR_ASSERT(d.calls.size() <= kMaxDispatchEntries && d.implements.size() <= kMaxDispatchEntries,
                "dispatch indexes are 16 bits wide");
  ResolvedRefSpec out;
  // Pushes an id for every entry, 0 for a kind the grammar lacks, so that `ids[i]` still belongs
  // to `entries[i]`. Skipping unknown kinds here would shift every later index.
  auto ids_of = [&](const auto& entries, std::vector<uint16_t>& ids) {
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(lang.kind_to_id(e.kind));
  };
  ids_of(d.imports, out.import_kind_ids);
  ids_of(d.routes, out.route_kind_ids);
  ids_of(d.requests, out.request_kind_ids);
  ids_of(d.local_binds, out.local_bind_kind_ids);
  // A table shared by grammars (C and C++) names kinds only some of them have.
  for (const std::string& k : d.package_scopes)
    if (const uint16_t id = lang.kind_to_id(k); id != 0) out.package_scope_kind_ids.push_back(id);
  for (const std::string& k : d.word_calls) out.word_call_kind_ids.push_back(lang.kind_to_id(k));
  // The flag table grows only as far as the largest id seen. With ids 7 and then 3, it is sized to
  // 8 once and slots 7 and 3 are set. An id at or past its size is not a local scope, so a lookup
  // has to check the bound.
  for (const std::string& k : d.local_scopes) {
    const uint16_t id = lang.kind_to_id(k);
    if (id == 0) continue;
    if (out.local_scope_flags.size() <= id) out.local_scope_flags.resize(size_t{id} + 1, 0);
    out.local_scope_flags[id] = 1;
  }

  std::vector<uint16_t> call_ids, impl_ids, type_ids, param_ids;
  ids_of(d.calls, call_ids);
  ids_of(d.implements, impl_ids);
  for (const std::string& k : d.types) type_ids.push_back(lang.kind_to_id(k));
  for (const std::string& k : d.type_params) param_ids.push_back(lang.kind_to_id(k));

  // Both tables below get one length, taken from the largest id in any of the five lists, so the
  // writes that follow need no bounds check. With no known kinds the length is 1, and slot 0 keeps
  // its default because id 0 is skipped in each loop.
  uint16_t largest = 0;
  for (const auto* ids : {&call_ids, &out.import_kind_ids, &impl_ids, &type_ids, &param_ids})
    for (uint16_t id : *ids) largest = std::max(largest, id);
  const size_t len = size_t{largest} + 1;
  out.dispatch.assign(len, KindRole{});
  out.type_param_flags.assign(len, 0);

  // Later writes replace earlier ones: the first entry of a kind wins within
  // `calls` and within `implements`, and imports beat types beat implements
  // beat calls.
  for (size_t i = call_ids.size(); i-- > 0;)
    if (call_ids[i]) out.dispatch[call_ids[i]] = {KindRole::Tag::Calls, static_cast<uint16_t>(i)};
  for (size_t i = impl_ids.size(); i-- > 0;)
    if (impl_ids[i]) out.dispatch[impl_ids[i]] = {KindRole::Tag::Implements, static_cast<uint16_t>(i)};
  for (uint16_t id : type_ids)
    if (id) out.dispatch[id] = {KindRole::Tag::Types, 0};
  for (uint16_t id : out.import_kind_ids)
    if (id) out.dispatch[id] = {KindRole::Tag::Imports, 0};
  for (uint16_t id : param_ids)
    if (id) out.type_param_flags[id] = 1;

  if (const TSLanguage* grammar = lang.get_ts_language()) {
    const uint32_t symbols = ts_language_symbol_count(grammar);
    out.kind_facts.resize(symbols);
    out.call_entries.resize(symbols);
    // Symbols are matched by name rather than by id, since a tree-sitter grammar can give several
    // symbols the same name while `kind_to_id` yields just one of them.
    for (uint32_t s = 0; s < symbols; ++s) {
      const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(s));
      const std::string_view kind = name != nullptr ? name : "";
      out.kind_facts[s] = kind_facts_of(kind, d);
      for (size_t i = 0; i < d.calls.size(); ++i)
        if (d.calls[i].kind == kind) {
          // Stored as index plus one, leaving 0 for symbols without a call entry: a match on
          // `calls[0]` is stored as 1. Stopping at the first match agrees with `dispatch`, where
          // the first entry of a kind also wins.
          out.call_entries[s] = static_cast<uint32_t>(i + 1);
          break;
        }
    }
    out.kind_grammar = grammar;
    ts_language_delete(grammar);
  }

  out.data = std::move(data);
  return out;
}

namespace {

// Context for checking one spec and wording its errors. The two strings are references, so the
// spec and its source must outlive it.
struct Loading {
  language::SgLang lang;
  const std::string& language_text;
  const std::string& source_name;

  Err<RefSpecError> unknown_kind(std::string_view kind, std::string_view category) const {
    return Err(RefSpecError{"unknown node kind '" + std::string(kind) + "' in " + std::string(category) +
                            " of ref spec for language '" + language_text + "' (" + source_name +
                            "); fix the kind or mark the entry `optional: true`"});
  }

  // The entries of one category whose kind the grammar knows, converted;
  // optional ones it lacks are dropped.
  template <class Out, class In, class Convert>
  Result<std::vector<Out>, RefSpecError> keep(const std::vector<In>& entries, std::string_view category,
                                               Convert convert) const {
    // Survivors keep their order but close the gaps: if the second of three entries is optional
    // and unknown, the third ends up at index 1. Dispatch indexes therefore refer to this list,
    // not to the one in the source.
    std::vector<Out> out;
    out.reserve(entries.size());
    for (const In& e : entries) {
      if (lang.kind_to_id(e.kind) == 0) {
        if (e.optional) continue;
        return unknown_kind(e.kind, category);
      }
      out.push_back(convert(e));
    }
    return out;
  }

  // Plain names carry no optional flag, so a single unknown one fails the whole spec.
  Result<Unit, RefSpecError> check_names(const std::vector<std::string>& names, std::string_view category) const {
    for (const std::string& n : names)
      if (lang.kind_to_id(n) == 0) return unknown_kind(n, category);
    return Unit{};
  }

  Result<Unit, RefSpecError> check_count(size_t n, std::string_view category) const {
    if (n <= kMaxDispatchEntries) return Unit{};
    return Err(RefSpecError{"too many entries in " + std::string(category) + " of ref spec for language '" +
                            language_text + "' (" + source_name + "): " + std::to_string(n) +
                            ", at most " + std::to_string(kMaxDispatchEntries)});
  }
};

// The first failing category ends the conversion, so the order of the checks decides which error
// is reported.
Result<RefSpecData, RefSpecError> convert(const Loading& l, const SerializableRefSpec& s) {
  RefSpecData d;
  PELNAR_TRY_ASSIGN(d.calls, l.keep<CallSpecData>(s.calls, "calls", [](const SerializableCallSpec& e) {
    return CallSpecData{e.kind, e.callee, e.receiver_field, e.scope_field};
  }));
  PELNAR_TRY_ASSIGN(d.imports, l.keep<ImportSpecData>(s.imports, "imports", [](const SerializableImportSpec& e) {
    return ImportSpecData{e.kind, e.target, e.string_target, e.qualifier};
  }));
  PELNAR_TRY_ASSIGN(d.implements, l.keep<ImplSpecData>(s.implements, "implements", [](const SerializableImplSpec& e) {
    return ImplSpecData{e.kind, e.target};
  }));
  PELNAR_TRY(l.check_names(s.types, "types"));
  PELNAR_TRY(l.check_names(s.type_params, "typeParams"));
  PELNAR_TRY_ASSIGN(d.routes, l.keep<RouteSpecData>(s.routes, "routes", [](const SerializableRouteSpec& e) {
    return RouteSpecData{e.kind, e.name, e.names, e.args, e.path_any, e.handler};
  }));
  PELNAR_TRY_ASSIGN(d.requests, l.keep<RequestSpecData>(s.requests, "requests", [](const SerializableRequestSpec& e) {
    return RequestSpecData{e.kind,        e.name,      e.verb_names, e.get_names,
                           e.event_names, e.receivers, e.args,       e.method_from_arg};
  }));
  PELNAR_TRY_ASSIGN(d.local_binds, l.keep<LocalBindData>(s.local_binds, "localBinds", [](const SerializableLocalBind& e) {
    return LocalBindData{e.kind, e.target, e.inner};
  }));
  PELNAR_TRY(l.check_names(s.local_scopes, "localScopes"));
  PELNAR_TRY(l.check_names(s.package_scopes, "packageScopes"));
  PELNAR_TRY(l.check_names(s.word_calls, "wordCalls"));
  // Counted after `keep`, so dropped optional entries don't use up the limit. `build` asserts the
  // same bound; checking here turns an oversized spec into an ordinary error instead of a failed
  // assertion.
  PELNAR_TRY(l.check_count(d.calls.size(), "calls"));
  PELNAR_TRY(l.check_count(d.implements.size(), "implements"));
  d.text_rules.reserve(s.text_rules.size());
  for (const SerializableTextRule& r : s.text_rules) d.text_rules.push_back({r.callee, r.action});
  // `types`, `type_params`, `local_scopes`, `package_scopes` and `word_calls` passed `check_names`
  // above; the other lists are copied as written, without a grammar lookup.
  d.types = s.types;
  d.type_params = s.type_params;
  d.type_placeholders = s.type_placeholders;
  d.static_callee_kinds = s.static_callee_kinds;
  d.method_callee_kinds = s.method_callee_kinds;
  d.self_receivers = s.self_receivers;
  d.type_ref_wrappers = s.type_ref_wrappers;
  d.bare_calls = s.bare_calls;
  d.file_modules = s.file_modules;
  d.local_scopes = s.local_scopes;
  d.package_scopes = s.package_scopes;
  d.word_calls = s.word_calls;
  return d;
}

}  // namespace

Result<RefSpecOverrides, RefSpecError> load_ref_spec_overrides(const std::vector<rules::RuleSource>& sources) {
  RefSpecOverrides out;
  for (const rules::RuleSource& source : sources) {
    PELNAR_TRY_ASSIGN(std::vector<SerializableRefSpec> specs, parse_ref_spec_source(source));
    for (const SerializableRefSpec& spec : specs) {
      // The language must be known before conversion, because every kind is looked up in its
      // grammar.
      auto lang = language::SgLang::from_str(spec.language);
      if (!lang)
        return Err(RefSpecError{"unknown language '" + spec.language + "' in ref spec " + source.name +
                                " \xE2\x80\x94 register the custom language first"});
      Loading loading{*lang, spec.language, source.name};
      PELNAR_TRY_ASSIGN(RefSpecData data, convert(loading, spec));
      auto resolved = ResolvedRefSpec::build(*lang, std::make_shared<const RefSpecData>(std::move(data)));
      // `out` spans all sources, so a duplicate is caught within one source as well as across two.
      // The key is the parsed language, not its text: two spellings that parse to the same
      // language collide.
      if (!out.emplace(*lang, std::move(resolved)).second)
        return Err(RefSpecError{"two ref specs target language '" + spec.language + "' (second in " +
                                source.name + ") \xE2\x80\x94 exactly one spec per language"});
    }
  }
  return out;
}

}  // namespace pelnar::references
