#include "outline/extract.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "core/injection.h"
#include "core/node.h"
#include "language/generation.h"
#include "references/builtin_specs.h"
#include "tree_cache/tree_cache.h"
#include "references/typefacts.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::outline {
namespace {

bool is_callable(SymbolType t) {
  return t == SymbolType::Method || t == SymbolType::Constructor || t == SymbolType::Function;
}

// Every node of a tree in pre-order (named and anonymous).
template <class F>
void for_each_node(const core::Node& root, F&& f) {
  TSTreeCursor c = ts_tree_cursor_new(root.raw());
  for (;;) {
    f(core::Node(&root.doc(), ts_tree_cursor_current_node(&c)));
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return;
      }
    }
  }
}

void collect_errors(const core::Root& doc, std::vector<ErrorSpan32>& out) {
  for_each_node(doc.root(), [&](const core::Node& n) {
    if (!n.is_error()) return;
    auto r = n.range();
    out.push_back({static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end)});
  });
}

constexpr size_t kKeptErrorSpans = 8;

// Embedded regions of a built-in host that could be parsed, in order.
std::vector<core::Root> injected_roots(language::SgLang lang, const core::Root& doc) {
  std::vector<core::Root> out;
  if (!lang.is_builtin()) return out;
  auto injectable = lang.injectable_languages();
  if (!injectable || injectable->empty()) return out;
  for (const core::InjectionRegion& region : core::extract_injections(lang.builtin(), doc.root())) {
    auto sub = language::SgLang::from_str(region.lang);
    if (!sub) continue;
    auto root = core::Root::try_new_in_ranges(doc.src(), *sub, region.ranges);
    if (!root) continue;
    out.push_back(std::move(root).value());
  }
  return out;
}

// The plain pre-order walk that only signs.
void sign_tree(const core::Root& doc, similar::Signer& signer) {
  for_each_node(doc.root(), [&](const core::Node& n) { signer.visit(n); });
}

std::vector<OutlineItem> outline_of(const CombinedExtractors& ex, const core::Root& doc,
                                    std::vector<SwallowRecovery>& swallows) {
  auto items = extract_with(ex, doc.root(), swallows);
  // The walk's only failure is a text that is not UTF-8; a parsed document's
  // text always is.
  if (!items) return {};
  return std::move(items).value();
}

struct TypeEntry {
  std::string_view type;
  uint8_t origin = 0;
  bool ambiguous = false;
};

uint32_t narrow(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

}  // namespace

// ---- layout ------------------------------------------------------------------

LocalLayout local_layout(std::span<const OutlineItem> items) {
  LocalLayout out;
  size_t n = 1;
  for (const OutlineItem& item : items) n += 1 + item.members.size();
  out.rows.reserve(n);
  out.spans.reserve(n);
  out.rows.push_back({});
  out.spans.push_back({0, kFileSpanEnd, 0});
  for (const OutlineItem& item : items) {
    const OutlineEntry& e = item.entry;
    const bool keep_sig = !item.is_import && is_callable(e.symbol_type);
    out.spans.push_back({e.start_byte, e.end_byte, out.rows.size()});
    out.rows.push_back({e.name.view(), keep_sig ? e.signature.view() : std::string_view(), std::nullopt});
    for (const OutlineMember& m : item.members) {
      const OutlineEntry& me = m.entry;
      out.spans.push_back({me.start_byte, me.end_byte, out.rows.size()});
      out.rows.push_back(
          {me.name.view(), is_callable(me.symbol_type) ? me.signature.view() : std::string_view(), e.name.view()});
    }
  }
  std::stable_sort(out.spans.begin(), out.spans.end(),
                   [](const EntitySpan& a, const EntitySpan& b) { return a.start < b.start; });
  return out;
}

std::vector<util::EntityIdentity> entity_identities(std::span<const EntityRow> rows) {
  std::vector<util::EntityIdentity> out;
  out.reserve(rows.size());
  for (const EntityRow& r : rows) out.push_back(util::EntityIdentity::of_row(r.name, r.signature, r.owner));
  return out;
}

// ---- parse health --------------------------------------------------------------

ParseHealth parse_health(const core::Root& main, std::span<const core::Root> injected) {
  ParseHealth h;
  bool any = main.root().has_error();
  for (const core::Root& r : injected) any = any || r.root().has_error();
  if (!any) return h;
  std::vector<ErrorSpan32> spans;
  collect_errors(main, spans);
  for (const core::Root& r : injected) collect_errors(r, spans);
  return summarize_errors(std::move(spans));
}

ParseHealth summarize_errors(std::vector<ErrorSpan32> spans) {
  ParseHealth h;
  h.error_nodes = static_cast<uint32_t>(spans.size());
  std::sort(spans.begin(), spans.end(),
            [](ErrorSpan32 a, ErrorSpan32 b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<ErrorSpan32> merged;
  for (ErrorSpan32 s : spans) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  for (ErrorSpan32 s : merged) h.error_bytes += s.end - s.start;
  if (merged.size() > kKeptErrorSpans) merged.resize(kKeptErrorSpans);
  h.spans = std::move(merged);
  return h;
}

// ---- capability and stamps ----------------------------------------------------

const references::ResolvedRefSpec* ref_spec_for(const OutlineExtractor& env, language::SgLang lang) {
  if (const auto* over = env.ref_spec_override(lang)) return over;
  return references::resolved_ref_spec(lang);
}

bool can_extract(const OutlineExtractor& env, language::SgLang lang) {
  return env.extractor_set().get(lang) != nullptr || ref_spec_for(env, lang) != nullptr;
}

uint64_t generation_for(language::SgLang lang) { return language::grammar_generation_for(lang); }

uint64_t extraction_identity_of(language::SgLang lang, uint64_t rules_fingerprint) {
  return language::extraction_identity(generation_for(lang), rules_fingerprint);
}

std::optional<core::Root> parse_for_extraction(language::SgLang lang, std::string_view path,
                                               std::string_view source) {
  auto root = tree_cache::grep_cached(lang, path, source);
  if (!root) return std::nullopt;
  return std::move(root).value();
}

std::vector<ParamRow> parameter_rows(std::span<const references::RawBinding> bindings,
                                    std::span<const references::EntitySpan> spans) {
  // Each parameter's innermost entity is found in position order, whatever
  // order the walks bound them in (trees of several regions), then rows list
  // the names in binding order.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < bindings.size(); ++i)
    if (bindings[i].origin == 2) order.push_back(i);
  std::vector<uint32_t> by_pos = order;
  std::stable_sort(by_pos.begin(), by_pos.end(),
                   [&](uint32_t a, uint32_t b) { return bindings[a].position < bindings[b].position; });
  std::vector<uint64_t> entity_of(bindings.size(), 0);
  references::SpanCursor cursor(spans);
  for (uint32_t i : by_pos) entity_of[i] = cursor.enclosing(bindings[i].position).value_or(0);
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(order.size());
  for (uint32_t i : order) keyed.push_back({entity_of[i], i});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ParamRow> rows;
  for (const auto& [entity, i] : keyed) {
    const references::RawBinding& b = bindings[i];
    if (rows.empty() || rows.back().entity != narrow(entity)) rows.push_back({narrow(entity), {}});
    std::optional<std::string_view> type;
    if (b.type) type = b.type->view();
    rows.back().params.push_back({b.name.view(), type});
  }
  return rows;
}

// ---- extraction ------------------------------------------------------------------

std::optional<ExtractedParts> extract_parts(const OutlineExtractor& env, language::SgLang lang, std::string_view,
                                            std::string_view source, const core::Root& doc) {
  // 1. Capability.
  const CombinedExtractors* extractors = env.extractor_set().get(lang);
  const references::ResolvedRefSpec* spec = ref_spec_for(env, lang);
  if (extractors == nullptr && spec == nullptr) return std::nullopt;

  ExtractedParts parts;
  // 2. Grammar generation.
  const uint64_t generation = generation_for(lang);
  // 3. Embedded regions.
  parts.injected = injected_roots(lang, doc);
  // 4. Parse health.
  ParseHealth health = parse_health(doc, parts.injected);
  parts.error_spans = std::move(health.spans);
  parts.error_nodes = health.error_nodes;
  parts.error_bytes = health.error_bytes;
  // 5. Extraction identity. (Walk reuse takes the tree cache's snapshot of
  // this path here and decides, step 6, whether it may use it.)
  parts.extraction_identity = extraction_identity_of(lang, env.rules_fingerprint());
  parts.source_hash = util::xxh3_64(source);

  // 7. Outline. (Walk reuse replaces this by the previous items outside
  // the edited region plus a regional walk, or captures the raw items for
  // a new snapshot; both yield this same list.)
  if (extractors != nullptr) parts.items = outline_of(*extractors, doc, parts.swallows);
  for (const core::Root& sub : parts.injected) {
    const CombinedExtractors* sub_ex = env.extractor_set().get(sub.lang());
    if (sub_ex == nullptr) continue;
    std::vector<SwallowRecovery> discarded;
    auto more = outline_of(*sub_ex, sub, discarded);
    for (OutlineItem& item : more) parts.items.push_back(std::move(item));
  }
  if (!parts.injected.empty()) {
    std::stable_sort(parts.items.begin(), parts.items.end(), [](const OutlineItem& a, const OutlineItem& b) {
      if (a.entry.start_byte != b.entry.start_byte) return a.entry.start_byte < b.entry.start_byte;
      return a.entry.end_byte < b.entry.end_byte;
    });
  }

  // 8. Local layout.
  LocalLayout layout = local_layout(parts.items);
  std::vector<references::EntitySpan> walk_spans;
  walk_spans.reserve(layout.spans.size());
  for (const EntitySpan& s : layout.spans) walk_spans.push_back({narrow(s.start), narrow(s.end), s.entity});
  const std::vector<util::EntityIdentity> identities = entity_identities(layout.rows);

  // 10-11. Entity kinds and the signer.
  std::vector<uint8_t> callable(layout.rows.size(), 0);
  {
    size_t entity = 1;
    for (const OutlineItem& item : parts.items) {
      callable[entity++] = !item.is_import && is_callable(item.entry.symbol_type);
      for (const OutlineMember& m : item.members) callable[entity++] = is_callable(m.entry.symbol_type);
    }
  }
  std::vector<similar::DefinitionSpan> signable;
  for (const EntitySpan& s : layout.spans)
    if (callable[s.entity]) signable.push_back({s.start, s.end, static_cast<uint32_t>(s.entity)});
  std::optional<similar::Signer> signer;
  if (!signable.empty()) signer.emplace(generation, std::move(signable));
  similar::Signer* signer_ptr = signer ? &*signer : nullptr;

  // 12-13. One walk per tree. (Walk reuse remaps the previous entities onto
  // this layout, step 9, and walks only the main tree's top-level children
  // in the edited region, keeping the rest of the previous pending list; a
  // snapshot is captured from the unsettled walk before it is settled,
  // step 15.)
  std::vector<references::RawRef> raw_refs;
  auto walk_tree = [&](const core::Root& tree, const references::ResolvedRefSpec* tree_spec) {
    if (tree_spec != nullptr) {
      references::RefWalk walk;
      references::walk_reference_tree(tree.root(), std::nullopt, *tree_spec,
                                      references::resolved_typefacts(tree.lang()), walk_spans, identities, walk,
                                      parts.bindings, parts.requests, signer_ptr);
      references::finalize_references(std::move(walk), raw_refs);
    } else if (signer_ptr != nullptr) {
      sign_tree(tree, *signer_ptr);
    }
  };
  walk_tree(doc, spec);
  for (const core::Root& sub : parts.injected) {
    if (signer_ptr != nullptr) signer_ptr->begin_tree(generation_for(sub.lang()));
    walk_tree(sub, ref_spec_for(env, sub.lang()));
  }

  // 14. Signatures. (Walk reuse adds the kept signatures and sorts by entity.)
  if (signer) parts.signatures = std::move(*signer).finish();

  // 16. Reference order.
  if (!parts.injected.empty()) {
    std::stable_sort(raw_refs.begin(), raw_refs.end(), [](const references::RawRef& a, const references::RawRef& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end < b.end;
    });
  }

  // 17. Bindings.
  std::unordered_map<std::string_view, TypeEntry> types;
  for (const references::RawBinding& b : parts.bindings) {
    if (b.origin == 4 || !b.type) continue;
    std::string_view type = b.type->view();
    auto [it, fresh] = types.try_emplace(b.name.view(), TypeEntry{type, b.origin, false});
    if (fresh || it->second.ambiguous) continue;
    if (it->second.type == type) {
      it->second.origin = std::min(it->second.origin, b.origin);
    } else {
      it->second.ambiguous = true;
    }
  }
  parts.params = parameter_rows(parts.bindings, walk_spans);
  for (const references::RawBinding& b : parts.bindings)
    if (b.origin == 4 && b.type) parts.returns.push_back({b.name.view(), b.type->view()});

  parts.refs.reserve(raw_refs.size());
  for (references::RawRef& r : raw_refs) {
    RefParts rp;
    if (r.receiver_name && !types.empty()) {
      auto it = types.find(r.receiver_name->view());
      if (it != types.end() && !it->second.ambiguous) {
        rp.receiver_type = it->second.type;
        rp.receiver_origin = it->second.origin;
      }
    }
    if (r.args.size() > 65535) r.args.resize(65535);
    rp.ref = std::move(r);
    parts.refs.push_back(std::move(rp));
  }
  return parts;
}

}  // namespace pelnar::outline
