#include "outline/extract.h"

#include "outline/conditional_view.h"
#include "outline/constructor_view.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <variant>

#include "outline/reuse_hook.h"
#include "util/env.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "core/injection.h"
#include "core/node.h"
#include "core/parse_limits.h"
#include "core/preorder_walk.h"
#include "language/generation.h"
#include "references/builtin_specs.h"
#include "references/scoped_types.h"
#include "tree_cache/tree_cache.h"
#include "references/typefacts.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::outline {
namespace {

bool is_callable(SymbolType t) {
  return t == SymbolType::Method || t == SymbolType::Constructor || t == SymbolType::Function;
}

// A walk of every node of a tree in pre-order (named and anonymous), over
// its node table when it has one.
core::PreorderWalk walk_of(const core::Root& doc, const core::NodeTable* table) {
  if (table) return core::PreorderWalk(*table, 0);
  return core::PreorderWalk(doc.root().raw());
}

void collect_errors(const core::Root& doc, const core::NodeTable* table, std::vector<ErrorSpan32>& out) {
  core::PreorderWalk walk = walk_of(doc, table);
  while (walk.next()) {
    if (!ts_node_is_error(walk.current())) continue;
    out.push_back({ts_node_start_byte(walk.current()), walk.end_byte()});
  }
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
void sign_tree(const core::Root& doc, const core::NodeTable* table, similar::Signer& signer) {
  core::PreorderWalk walk = walk_of(doc, table);
  while (walk.next()) signer.visit(core::Node(&doc.root().doc(), walk.current()));
}

std::vector<OutlineItem> outline_of(const CombinedExtractors& ex, const core::Root& doc, const core::NodeTable* table,
                                    std::vector<SwallowRecovery>& swallows) {
  auto items = extract_with(ex, doc.root(), swallows, table);
  // The walk's only failure is a text that is not UTF-8; a parsed document's
  // text always is.
  if (!items) return {};
  return std::move(items).value();
}

uint32_t narrow(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

// Leaves out the items and members a tree with errors names after the
// symbol of a conditional line (`class HAVE_X` where the line broke the
// header): that name is never the definition's. `lines` are the tree's
// conditional lines in order, `src` the text its names are borrowed from.
// An item nested in one left out is held by the one holding that.
void drop_named_by_lines(std::vector<OutlineItem>& items, const std::vector<core::TextSpan>& lines,
                         std::string_view src) {
  if (lines.empty()) return;
  auto named_by_line = [&](const Text& name) {
    if (!name.is_borrowed()) return false;
    const char* at = name.view().data();
    if (at < src.data() || at >= src.data() + src.size()) return false;
    const auto offset = static_cast<uint32_t>(at - src.data());
    auto it = std::upper_bound(lines.begin(), lines.end(), offset,
                               [](uint32_t o, const core::TextSpan& l) { return o < l.end; });
    return it != lines.end() && it->start <= offset;
  };
  std::vector<uint32_t> index(items.size(), kNoParent);
  std::vector<uint32_t> parent(items.size(), kNoParent);
  std::vector<OutlineItem> kept;
  kept.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Items come in pre-order: a parent's new place is known before its
    // children's.
    uint32_t p = items[i].parent;
    while (p != kNoParent && p < i && index[p] == kNoParent) p = parent[p];
    parent[i] = p;
    if (named_by_line(items[i].entry.name)) continue;
    std::erase_if(items[i].members, [&](const OutlineMember& m) { return named_by_line(m.entry.name); });
    index[i] = static_cast<uint32_t>(kept.size());
    kept.push_back(std::move(items[i]));
    kept.back().parent = p == kNoParent || p >= i ? kNoParent : index[p];
  }
  items = std::move(kept);
}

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
    // An item its scope's member walk found is read as the scope's member.
    std::optional<std::string_view> owner;
    if (e.role == 1 && item.parent < items.size()) owner = items[item.parent].entry.name.view();
    out.spans.push_back({e.start_byte, e.end_byte, out.rows.size()});
    out.rows.push_back({e.name.view(), keep_sig ? e.signature.view() : std::string_view(), owner});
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
  return parse_health(main, injected, nullptr, {});
}

ParseHealth parse_health(const core::Root& main, std::span<const core::Root> injected, const core::NodeTable* table,
                         std::span<const core::NodeTable* const> injected_tables) {
  ParseHealth h;
  bool any = main.root().has_error();
  for (const core::Root& r : injected) any = any || r.root().has_error();
  if (!any) return h;
  std::vector<ErrorSpan32> spans;
  collect_errors(main, table, spans);
  for (size_t i = 0; i < injected.size(); ++i)
    collect_errors(injected[i], i < injected_tables.size() ? injected_tables[i] : nullptr, spans);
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
  // The file's own parse runs in a scope of its own: when the budget
  // stopped it, a view of the text without its conditional lines that
  // parses stands in for it, and only when none does is the stop handed on.
  // The views count against the file's limits: those of a tree with what
  // its own parse left of them, those standing in for a stopped parse
  // the limits again (they are the parse the index reads).
  core::ParseStop stop = core::ParseStop::None;
  const uint64_t work0 = core::thread_parse_work();
  const double cpu0 = core::thread_cpu_ms();
  auto root = [&] {
    core::ParseLimitScope own(core::current_parse_limits().value_or(core::ParseLimits{}));
    auto parsed = tree_cache::grep_cached(lang, path, source);
    stop = own.stopped();
    return parsed;
  }();
  if (!root) {
    if (stop == core::ParseStop::Work || stop == core::ParseStop::Memory) {
      if (auto view = conditional_view_of_text(lang, source, ViewAllowance::left_of_limits(0, 0))) return view;
    }
    core::record_parse_stop(stop);
    return std::nullopt;
  }
  // A tree that conditional compilation lines broke: a view of the text
  // that mends it.
  const ViewAllowance left =
      ViewAllowance::left_of_limits(core::thread_parse_work() - work0, core::thread_cpu_ms() - cpu0);
  if (auto view = conditional_view(lang, root.value(), left)) return view;
  // A Kotlin class whose primary constructor starts on a line of its own.
  if (auto view = constructor_view(lang, root.value())) return view;
  return std::move(root).value();
}

ExtractedParts treeless_parts(const OutlineExtractor& env, language::SgLang lang, std::string_view source) {
  return treeless_parts(env, lang, source.size(), util::xxh3_64(source));
}

ExtractedParts treeless_parts(const OutlineExtractor& env, language::SgLang lang, uint64_t length,
                              uint64_t source_hash) {
  ExtractedParts parts;
  const uint64_t end = std::min<uint64_t>(length, UINT32_MAX);
  if (end > 0) parts.error_spans.push_back(ErrorSpan32{0, static_cast<uint32_t>(end)});
  parts.error_nodes = 1;
  parts.error_bytes = length;
  parts.extraction_identity = extraction_identity_of(lang, env.rules_fingerprint());
  parts.source_hash = source_hash;
  return parts;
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

namespace {

// The bases each type of the file names in its header, by the type's name,
// written as the list a bare call's implicit receiver reaches ('?', then
// each base after a 0x1E): what a call through a receiver of that type
// also reaches. Only in a language whose bare calls have an implicit
// receiver (its types' bases are what its overloads are told among); a
// name several types of the file share lists the bases of them all. A
// header clause outside every type's own row (an anonymous class in a
// function) names no type's base. Each call through such a receiver holds
// its own copy, so a type's list names kMaxListedBases bases at most.
constexpr size_t kMaxListedBases = 64;

std::unordered_map<std::string_view, std::string> declared_bases(std::span<const references::RawRef> refs,
                                                                 std::span<const EntityRow> rows,
                                                                 const references::ResolvedRefSpec* spec) {
  std::unordered_map<std::string_view, std::string> out;
  if (spec == nullptr || spec->data == nullptr || spec->data->bare_calls != references::BareCalls::ImplicitReceiver)
    return out;
  for (const references::RawRef& r : refs) {
    if (r.kind != static_cast<uint8_t>(references::RefKind::Supertype) || r.entity >= rows.size()) continue;
    const EntityRow& type = rows[r.entity];
    if (type.name.empty() || !type.signature.empty() || r.name.view() == type.name) continue;
    std::string& list = out[type.name];
    if (list.empty()) list.push_back('?');
    else if (std::count(list.begin(), list.end(), '\x1e') >= static_cast<std::ptrdiff_t>(kMaxListedBases)) continue;
    list.push_back('\x1e');
    list.append(r.name.view());
  }
  return out;
}

// The last segment of a type written as a path (`T` of `Outer::T`, `p.T`).
std::string_view type_last_segment(std::string_view type) {
  if (const size_t cut = type.rfind("::"); cut != std::string_view::npos) return type.substr(cut + 2);
  const size_t dot = type.rfind('.');
  return dot == std::string_view::npos ? type : type.substr(dot + 1);
}

}  // namespace

// ---- walk reuse ------------------------------------------------------------------

namespace {

std::atomic<const WalkReuseHook*> g_hook{nullptr};

using Clock = std::chrono::steady_clock;

uint64_t millis_since(Clock::time_point t) {
  const auto d = Clock::now() - t;
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What one extraction decided about walk reuse.
struct ReuseState {
  std::string_view path;
  const WalkReuseHook* hook = nullptr;
  bool trace = false;
  bool eligible = false;
  bool wanted = false;
  walk_reuse::DirtyWindow window;
  std::unique_ptr<tree_cache::Snapshot> snapshot;  // the new one, items captured

  void line(std::string_view text) const {
    if (!trace) return;
    std::string out = "[walk-reuse] ";
    out.append(path).append(": ").append(text).push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

bool reuse_eligible(language::SgLang lang, bool no_injected, const CombinedExtractors* extractors,
                    const references::ResolvedRefSpec* spec) {
  if (!walk_reuse_enabled()) return false;
  if (!lang.is_builtin() || lang.builtin() != language::SupportLang::C) return false;
  if (!no_injected) return false;
  if (references::resolved_typefacts(lang) != nullptr) return false;
  if (extractors == nullptr) return false;
  for (const auto& kinds : extractors->nested_kind_index)
    if (!kinds.empty()) return false;
  if (spec == nullptr) return false;
  return spec->data == nullptr || spec->data->requests.empty();
}

std::pair<uint64_t, uint64_t> pending_range(const references::Pending& p) {
  return std::visit(
      [](const auto& v) -> std::pair<uint64_t, uint64_t> { return {v.start, v.end}; }, p);
}

// The items of the previous walk outside the edited region and a walk of
// the top-level nodes overlapping it; none when any check declines.
std::optional<std::vector<OutlineItem>> reuse_outline(ReuseState& reuse, const tree_cache::ReuseCtx& handed,
                                                      const CombinedExtractors& extractors, const core::Root& doc,
                                                      std::string_view source) {
  const tree_cache::Snapshot& snap = *handed.snapshot;
  const std::vector<walk_reuse::Range32> ranges = reuse.hook->item_ranges(snap);
  auto window = walk_reuse::compute_dirty(ranges, handed.delta);
  if (!window) return std::nullopt;
  const walk_reuse::LineIndex lines(source);
  auto kept = reuse.hook->split_items(snap, source, *window, lines);
  if (!kept) {
    reuse.line("item split violated \u2014 full walk");
    return std::nullopt;
  }
  std::vector<SwallowRecovery> swallows;
  std::vector<ItemWithOwner> fresh;
  for (const core::Node& child : doc.root().children()) {
    const core::ByteRange r = child.range();
    if (!(r.start < window->new_end && r.end > window->new_start)) continue;
    auto items = extract_raw_with(extractors, child, swallows);
    if (!items) return std::nullopt;
    for (ItemWithOwner& item : items.value()) fresh.push_back(std::move(item));
  }
  if (!swallows.empty()) {
    reuse.line("swallow recovery fired in the dirty region \u2014 full walk");
    return std::nullopt;
  }
  for (const ItemWithOwner& item : fresh) {
    // The snapshot keeps no nesting: an item a named scope holds is walked
    // again with the whole file.
    if (item.first.parent != kNoParent) {
      reuse.line("nested item in the dirty region \u2014 full walk");
      return std::nullopt;
    }
    if (item.first.entry.start_byte < window->new_start || item.first.entry.end_byte > window->new_end) {
      reuse.line("fresh item escaped the dirty region \u2014 full walk");
      return std::nullopt;
    }
  }
  reuse.line("dirty old " + std::to_string(window->old_start) + ".." + std::to_string(window->old_end) + " new " +
             std::to_string(window->new_start) + ".." + std::to_string(window->new_end) + " \u2014 items " +
             std::to_string(kept->first.size() + kept->second.size()) + " retained + " +
             std::to_string(fresh.size()) + " fresh");
  reuse.window = *window;
  std::vector<ItemWithOwner> merged = std::move(kept->first);
  merged.reserve(merged.size() + fresh.size() + kept->second.size());
  for (ItemWithOwner& item : fresh) merged.push_back(std::move(item));
  for (ItemWithOwner& item : kept->second) merged.push_back(std::move(item));
  if (reuse.wanted) reuse.snapshot = reuse.hook->capture_items(merged, source);
  return adopt_members(std::move(merged), doc.root().doc().src());
}

}  // namespace

void install_walk_reuse_hook(const WalkReuseHook* hook) { g_hook.store(hook); }
const WalkReuseHook* walk_reuse_hook() { return g_hook.load(); }

bool walk_reuse_enabled() {
  static const bool on = [] {
    auto v = env::get("PELNAR_WALK_REUSE");
    return !(v && *v == "0");
  }();
  return on;
}

bool walk_reuse_trace() { return env::get("PELNAR_WALK_REUSE_TRACE").has_value(); }

// ---- extraction ------------------------------------------------------------------

std::optional<ExtractedParts> extract_parts(const OutlineExtractor& env, language::SgLang lang, std::string_view path,
                                            std::string_view source, const core::Root& doc,
                                            const core::NodeTable* table) {
  // 1. Capability.
  const CombinedExtractors* extractors = env.extractor_set().get(lang);
  const references::ResolvedRefSpec* spec = ref_spec_for(env, lang);
  if (extractors == nullptr && spec == nullptr) return std::nullopt;

  ExtractedParts parts;
  // 2. Grammar generation.
  const uint64_t generation = generation_for(lang);
  // 3. Embedded regions, and the node tables every walk of a tree reads (a
  // tree whose table could not be had is walked directly).
  parts.injected = injected_roots(lang, doc);
  core::NodeTable own_table;
  if (table != nullptr && table->declined(doc.root().raw()))
    table = nullptr;
  else if (table == nullptr || !table->starts_at(doc.root().raw()))
    table = own_table.build_for_walks(doc.root().raw()) ? &own_table : nullptr;
  // Field lookups and child steps on the document's nodes read its rows.
  core::ActiveNodeTable active_table(table);
  std::vector<std::unique_ptr<core::NodeTable>> sub_tables;
  std::vector<const core::NodeTable*> sub_table_of;
  for (const core::Root& sub : parts.injected) {
    sub_tables.push_back(std::make_unique<core::NodeTable>());
    sub_table_of.push_back(sub_tables.back()->build_for_walks(sub.root().raw()) ? sub_tables.back().get() : nullptr);
  }
  // 4. Parse health.
  ParseHealth health = parse_health(doc, parts.injected, table, sub_table_of);
  parts.error_spans = std::move(health.spans);
  parts.error_nodes = health.error_nodes;
  parts.error_bytes = health.error_bytes;
  // 5. Extraction identity, and the walk snapshot the tree cache handed
  // over with the edit of its incremental re-parse (owned by this call and
  // released at its end, whatever is decided).
  std::optional<tree_cache::ReuseCtx> handed = tree_cache::take_reuse(path);
  parts.extraction_identity = extraction_identity_of(lang, env.rules_fingerprint());
  parts.source_hash = util::xxh3_64(source);

  // 6. Walk reuse: eligibility, then whether a snapshot of this walk is
  // wanted.
  ReuseState reuse;
  reuse.path = path;
  reuse.trace = walk_reuse_trace();
  reuse.hook = walk_reuse_hook();
  // A tree that read a view of the text (conditional lines left out) is
  // not the one the tree cache re-parses: its walk is neither reused nor
  // kept.
  // Nor is one whose conditional lines it read with errors: its items are
  // sifted after the walk.
  const std::vector<core::TextSpan> broken_lines = conditional_line_spans(lang, doc);
  reuse.eligible = reuse.hook != nullptr && !doc.reads_part() && broken_lines.empty() &&
                   reuse_eligible(lang, parts.injected.empty(), extractors, spec);
  if (reuse.eligible) {
    const tree_cache::Policy& policy = tree_cache::Policy::process();
    reuse.wanted = policy.enabled && source.size() >= policy.min && tree_cache::wants_snapshot(path);
  }

  // 7. Outline: the previous items outside the edited region plus a walk of
  // the top-level nodes inside it, or a full walk (its raw items captured
  // when a snapshot is wanted).
  std::optional<std::vector<OutlineItem>> reused;
  if (reuse.eligible && handed && handed->snapshot &&
      reuse.hook->walk_key(*handed->snapshot) == parts.extraction_identity) {
    reused = reuse_outline(reuse, *handed, *extractors, doc, source);
  }
  if (reused) {
    parts.items = std::move(*reused);
  } else if (extractors != nullptr && reuse.wanted) {
    std::vector<SwallowRecovery> swallows;
    auto raw = extract_raw_with(*extractors, doc.root(), swallows, table);
    std::vector<ItemWithOwner> pairs;
    if (raw) {
      pairs = std::move(raw).value();
      // The snapshot keeps no nesting: a file with nested items is walked whole.
      const bool nested = std::any_of(pairs.begin(), pairs.end(),
                                      [](const ItemWithOwner& p) { return p.first.parent != kNoParent; });
      if (swallows.empty() && !nested) reuse.snapshot = reuse.hook->capture_items(pairs, source);
    }
    parts.swallows = std::move(swallows);
    parts.items = adopt_members(std::move(pairs), doc.root().doc().src());
  } else if (extractors != nullptr) {
    parts.items = outline_of(*extractors, doc, table, parts.swallows);
  }
  drop_named_by_lines(parts.items, broken_lines, doc.src());
  for (size_t i = 0; i < parts.injected.size(); ++i) {
    const core::Root& sub = parts.injected[i];
    const CombinedExtractors* sub_ex = env.extractor_set().get(sub.lang());
    if (sub_ex == nullptr) continue;
    std::vector<SwallowRecovery> discarded;
    append_items(parts.items, outline_of(*sub_ex, sub, sub_table_of[i], discarded));
  }
  if (!parts.injected.empty()) sort_items_by_position(parts.items);

  // 8. Local layout.
  LocalLayout layout = local_layout(parts.items);
  std::vector<references::EntitySpan> walk_spans;
  walk_spans.reserve(layout.spans.size());
  for (const EntitySpan& s : layout.spans) walk_spans.push_back({narrow(s.start), narrow(s.end), s.entity});
  const std::vector<util::EntityIdentity> identities = entity_identities(layout.rows);

  // 9. Rows of the previous walk outside the region, when the items were
  // reused: entities renumbered, pending references, binders and
  // signatures moved into the current text.
  std::optional<KeptRows> kept_rows;
  std::vector<similar::ProductSignature> kept_signatures;
  if (reused) {
    const auto t1 = Clock::now();
    std::vector<walk_reuse::NewEntity> entities;
    entities.reserve(layout.spans.size());
    for (const EntitySpan& s : layout.spans) entities.push_back({s.start, s.end, static_cast<uint32_t>(s.entity)});
    const tree_cache::Snapshot& snap = *handed->snapshot;
    auto remap = reuse.hook->entity_remap(snap, entities, reuse.window);
    std::optional<KeptRows> rows;
    std::optional<std::vector<similar::ProductSignature>> sigs;
    if (remap) rows = reuse.hook->split_rows(snap, source, reuse.window, *remap);
    if (rows) sigs = reuse.hook->retained_signatures(snap, reuse.window.old_start, reuse.window.old_end, *remap);
    if (sigs) {
      kept_rows = std::move(rows);
      kept_signatures = std::move(*sigs);
      reuse.line("row split " + std::to_string(millis_since(t1)) + " ms");
    } else {
      reuse.line("row split/remap violated \u2014 full reference walk");
    }
  }

  // 10-11. Entity kinds and the signer (restricted to the region's
  // definitions when the previous rows are kept).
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
  std::vector<similar::DefinitionSpan> all_signable;
  if (kept_rows) {
    all_signable = signable;
    std::erase_if(signable, [&](const similar::DefinitionSpan& d) {
      return d.start < reuse.window.new_start || d.end > reuse.window.new_end;
    });
  }
  std::optional<similar::Signer> signer;
  // The injected trees are walked after the document's, so the signer keeps
  // every definition's state only when there are any.
  const auto trees = parts.injected.empty() ? similar::Signer::Trees::One : similar::Signer::Trees::Several;
  if (!signable.empty()) signer.emplace(generation, std::move(signable), trees);
  similar::Signer* signer_ptr = signer ? &*signer : nullptr;

  // 12-13. One walk per tree. The main tree's walk is regional and spliced
  // between the kept rows when they were kept and the splice keeps it equal
  // to a full walk; it is held unsettled when a snapshot is to be taken.
  std::vector<references::RawRef> raw_refs;
  std::optional<references::RefWalk> held;
  bool spliced = false;
  if (kept_rows && spec != nullptr) {
    const auto t2 = Clock::now();
    references::RefWalk walk;
    std::vector<references::RawBinding> bindings;
    std::vector<references::RawRequest> requests;
    for (const core::Node& child : doc.root().children()) {
      const core::ByteRange r = child.range();
      if (r.start < reuse.window.new_end && r.end > reuse.window.new_start) {
        references::walk_reference_tree(child, doc.root(), *spec, nullptr, walk_spans, identities, walk, bindings,
                                        requests, signer_ptr);
      }
    }
    const auto inside = [&](uint64_t s, uint64_t e) {
      return s >= reuse.window.new_start && e <= reuse.window.new_end;
    };
    bool ok = bindings.empty() && requests.empty();
    for (const references::Pending& p : walk.pending) {
      const auto [s, e] = pending_range(p);
      ok = ok && inside(s, e);
    }
    for (const references::LocalDecl& d : walk.locals) ok = ok && inside(d.start, d.end);
    if (ok) {
      references::RefWalk merged;
      merged.pending = std::move(kept_rows->pending_before);
      for (references::Pending& p : walk.pending) merged.pending.push_back(std::move(p));
      for (references::Pending& p : kept_rows->pending_after) merged.pending.push_back(std::move(p));
      merged.locals = std::move(kept_rows->binders_before);
      for (references::LocalDecl& d : walk.locals) merged.locals.push_back(std::move(d));
      for (references::LocalDecl& d : kept_rows->binders_after) merged.locals.push_back(std::move(d));
      held = std::move(merged);
      spliced = true;
      reuse.line("regional walk+merge " + std::to_string(millis_since(t2)) + " ms");
    } else {
      reuse.line("splice invariants violated \u2014 full reference walk");
      kept_rows.reset();
      kept_signatures.clear();
      signer.reset();
      if (!all_signable.empty()) signer.emplace(generation, std::move(all_signable), trees);
      signer_ptr = signer ? &*signer : nullptr;
    }
  } else if (kept_rows) {
    // No reference spec: nothing to splice but the signatures.
    spliced = true;
  }
  auto walk_tree = [&](const core::Root& tree, const core::NodeTable* tree_table,
                       const references::ResolvedRefSpec* tree_spec, bool hold) {
    if (tree_spec != nullptr) {
      references::RefWalk walk;
      // Real code has about one reference per 90 bytes: room for them up
      // front spares the list its moves as it grows.
      walk.pending.reserve(tree.src().size() / 64 + 16);
      references::walk_reference_tree(tree.root(), std::nullopt, *tree_spec,
                                      references::resolved_typefacts(tree.lang()), walk_spans, identities, walk,
                                      parts.bindings, parts.requests, signer_ptr, tree_table);
      if (hold) {
        held = std::move(walk);
      } else {
        references::finalize_references(std::move(walk), raw_refs);
      }
    } else if (signer_ptr != nullptr) {
      sign_tree(tree, tree_table, *signer_ptr);
    }
  };
  if (!spliced) walk_tree(doc, table, spec, reuse.wanted);
  for (size_t i = 0; i < parts.injected.size(); ++i) {
    const core::Root& sub = parts.injected[i];
    if (signer_ptr != nullptr) signer_ptr->begin_tree(generation_for(sub.lang()));
    walk_tree(sub, sub_table_of[i], ref_spec_for(env, sub.lang()), false);
  }

  // 14. Signatures: the kept ones and the fresh ones, by entity.
  if (signer) parts.signatures = std::move(*signer).finish();
  if (spliced && !kept_signatures.empty()) {
    for (const similar::ProductSignature& s : kept_signatures)
      parts.signatures.push_back({s.entity, similar::Sketch{s.sketch, s.shingles}});
    std::sort(parts.signatures.begin(), parts.signatures.end(),
              [](const similar::EntitySketch& a, const similar::EntitySketch& b) { return a.first < b.first; });
  }

  // 15. A held walk: the new snapshot is captured, then the walk settled.
  if (reused && handed) parts.reused_snapshot = std::shared_ptr<const tree_cache::Snapshot>(std::move(handed->snapshot));
  if (held) {
    const auto t3 = Clock::now();
    if (reuse.wanted && reuse.snapshot != nullptr) {
      std::vector<similar::ProductSignature> sigs;
      sigs.reserve(parts.signatures.size());
      for (const similar::EntitySketch& s : parts.signatures) sigs.push_back({s.second.bytes, s.first, s.second.shingles});
      std::vector<std::pair<uint64_t, uint64_t>> ranges(layout.rows.size(), {0, 0});
      for (const EntitySpan& s : layout.spans)
        if (s.entity < ranges.size()) ranges[s.entity] = {s.start, s.end};
      reuse.hook->complete(*reuse.snapshot, *held, sigs, ranges, parts.source_hash, parts.extraction_identity,
                           source);
      tree_cache::store_snapshot(path, std::move(reuse.snapshot));
    }
    reuse.line("capture+store " + std::to_string(millis_since(t3)) + " ms");
    const auto t4 = Clock::now();
    references::finalize_references(std::move(*held), raw_refs);
    reuse.line("finalize " + std::to_string(millis_since(t4)) + " ms");
  }

  // 16. Reference order.
  if (!parts.injected.empty()) {
    std::stable_sort(raw_refs.begin(), raw_refs.end(), [](const references::RawRef& a, const references::RawRef& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end < b.end;
    });
  }

  // 17. Bindings: each call's receiver read by the type bindings of the
  // scope it stands in.
  references::ScopedTypes scoped(parts.bindings);
  parts.params = parameter_rows(parts.bindings, walk_spans);
  for (const references::RawBinding& b : parts.bindings)
    if (b.origin == 4 && b.type) parts.returns.push_back({b.name.view(), b.type->view()});

  // A call through a receiver of a type the file declares lists that
  // type's bases (its alias), where its overloads may lie.
  const std::unordered_map<std::string_view, std::string> bases = declared_bases(raw_refs, layout.rows, spec);
  parts.refs.reserve(raw_refs.size());
  for (references::RawRef& r : raw_refs) {
    RefParts rp;
    if (const auto bound = references::read_receiver(scoped, r); bound && bound->type) {
      rp.receiver_type = *bound->type;
      rp.receiver_origin = bound->origin;
      const bool through_receiver = r.sub == static_cast<uint8_t>(references::CallSub::NamedReceiver) ||
                                    r.sub == static_cast<uint8_t>(references::CallSub::SelfOrUnknown);
      if (!bases.empty() && r.kind == static_cast<uint8_t>(references::RefKind::Call) && through_receiver && !r.alias)
        if (auto it = bases.find(type_last_segment(*bound->type)); it != bases.end())
          r.alias = references::RefText::owned(it->second);
    }
    if (r.args.size() > 65535) r.args.resize(65535);
    rp.ref = std::move(r);
    parts.refs.push_back(std::move(rp));
  }
  parts.bound_types = scoped.take_texts();
  return parts;
}

}  // namespace pelnar::outline
