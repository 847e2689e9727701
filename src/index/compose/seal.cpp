/*
 * Turns an edited file into a sealed one-file graph plus a description of how its definitions
 * differ from the prior generation's rows. seal_edited_file obtains and checks the products, seals
 * the fresh one, finds the file's prior row range and passes both to compare_file_rows. That
 * comparison works on ordinals within the file and yields changed names, moved names, row matches
 * and a flag that declines the file. seal_edited_files runs this for many files at once and keeps
 * the result only if every file succeeds.
 */
#include "index/compose/seal.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "index/compose/fresh.h"
#include "ingest/product.h"
#include "resolve/scoped_universe/def_kinds.h"
#include "trace/phase_trace.h"

namespace pelnar::index::compose {

namespace {

// One row as its name's entry: (ordinal, kind, signature, exported, entity id).
struct NameEntry {
  // Counted from the file's first row, so entries of the prior graph and of the one-file graph can
  // be compared although their absolute rows differ.
  uint64_t ordinal = 0;
  uint8_t kind = 0;
  // Borrowed text, like the keys of NameMap: a map must not outlive the graph it was built from.
  std::string_view signature;
  bool exported = false;
  std::optional<kg::EntityId> eid;
  // Includes the ordinal, so a definition that only shifted by a row makes its name count as
  // changed.
  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

using NameMap = std::map<std::string_view, std::vector<NameEntry>>;

// Rows first .. first + count - 1 of `g` by name; ordinals count from `first`.
NameMap name_map(const kg::Kg& g, uint64_t first, uint64_t count) {
  NameMap m;
  for (uint64_t i = 0; i < count; ++i) {
    auto n = g.node(first + i);
    // An unreadable row adds no entry, but its ordinal is still used up, so later rows keep their
    // true position.
    if (!n) continue;
    m[n->name].push_back(NameEntry{i, n->kind.code, n->signature, n->exported, n->eid});
  }
  return m;
}

// Spans and content hashes are not compared, so an edited body alone does not make a definition
// different. Two unreadable rows count as the same, one unreadable row does not.
bool same_definition(const std::optional<kg::KgNode>& a, const std::optional<kg::KgNode>& b) {
  if (!a || !b) return !a && !b;
  return a->name == b->name && a->signature == b->signature && a->kind == b->kind &&
         a->exported == b->exported && a->arity == b->arity && a->eid == b->eid;
}

bool routes_or_channels(const std::map<std::string, std::vector<kg::SymbolKind>>& kinds,
                        const std::string& name) {
  auto it = kinds.find(name);
  if (it == kinds.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](kg::SymbolKind k) {
    return k == kg::SymbolKind::Route || k == kg::SymbolKind::Channel;
  });
}

}  // namespace

// Take prior rows A B C D and fresh rows A B X C D, all with distinct names. The head matches A
// and B, the tail matches D and C, so matched is 0 1 3 4. The changed names are C, D and X,
// because C and D have new ordinals and X is new; of these C and D are also moved names. The
// unmoved flags are 1 1 0 0, since they compare equal ordinals only.
SealComparison compare_file_rows(const kg::Kg& prior, uint64_t prior_start, uint32_t prior_count,
                                 const kg::Kg& fresh) {
  SealComparison out;
  const uint64_t n = fresh.node_count();
  {
    // The prior rows that still hold the same definition when the common
    // head and tail of the two row lists are matched: an insertion or a
    // removal in one place moves only the rows after it, by one distance.
    constexpr uint64_t kUnmatched = UINT64_MAX;
    std::vector<uint64_t> matched(prior_count, kUnmatched);
    // A one-file graph never reaches 2^32 rows; past that nothing is matched.
    const bool narrow = n < kNoMatch;
    uint64_t head = 0;
    while (narrow && head < prior_count && head < n && same_definition(prior.node(prior_start + head), fresh.node(head))) {
      matched[head] = head;
      ++head;
    }
    // The tail may use only rows the head left over, so no row is matched twice. With prior rows A
    // A and a single fresh row A, the head takes the first pair and the second prior row stays
    // unmatched.
    for (uint64_t tail = 0; narrow && tail < prior_count - head && tail < n - head; ++tail) {
      const uint64_t p = prior_count - 1 - tail, f = n - 1 - tail;
      if (!same_definition(prior.node(prior_start + p), fresh.node(f))) break;
      matched[p] = f;
    }
    out.matched.reserve(prior_count);
    // The cast loses nothing and cannot produce the sentinel, because matches are made only when n
    // is below kNoMatch.
    for (uint64_t m : matched) out.matched.push_back(m == kUnmatched ? kNoMatch : static_cast<uint32_t>(m));
    const NameMap before = name_map(prior, prior_start, prior_count);
    const NameMap after = name_map(fresh, 0, n);
    for (const auto& [name, entries] : before) {
      auto it = after.find(name);
      if (it != after.end() && it->second == entries) continue;
      out.changed_names.emplace_back(name);
      // Same definitions in the same order, each at its matched row.
      if (it == after.end() || it->second.size() != entries.size()) continue;
      bool moved = true;
      // Each prior entry is given its matched fresh row as ordinal and must then equal the fresh
      // entry at the same place in the list. One unmatched or differing entry keeps the whole name
      // out of moved_names.
      for (size_t k = 0; k < entries.size() && moved; ++k) {
        NameEntry e = entries[k];
        e.ordinal = matched[e.ordinal];
        moved = e.ordinal != kUnmatched && e == it->second[k];
      }
      if (moved) out.moved_names.emplace_back(name);
    }
    // Names that vanished were already added by the loop above; this one adds those found only in
    // the fresh graph.
    for (const auto& [name, entries] : after) {
      if (!before.count(name)) out.changed_names.emplace_back(name);
    }
  }
  // Each loop appended in map order, but the two runs together are not sorted. moved_names needs
  // no sort, since only the first loop fills it.
  std::sort(out.changed_names.begin(), out.changed_names.end());
  out.changed_names.erase(std::unique(out.changed_names.begin(), out.changed_names.end()),
                          out.changed_names.end());

  if (!out.changed_names.empty()) {
    const auto kinds_before = resolve::scoped::def_kinds_of(prior, prior_start, prior_count);
    // The fresh graph of one file never reaches 2^32 rows; a larger one is
    // read only up to what the kinds walk can count.
    const auto kinds_after =
        resolve::scoped::def_kinds_of(fresh, 0, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
    // Both sides are consulted so that a removed route or channel is noticed as well as an added
    // one.
    for (const auto& name : out.changed_names) {
      if (routes_or_channels(kinds_before, name) || routes_or_channels(kinds_after, name)) {
        out.route_moved = true;
        break;
      }
    }
  }

  // Independent of the head and tail matching: row i is compared with fresh row i only, and prior
  // rows beyond the end of the fresh graph keep 0.
  out.unmoved.assign(prior_count, 0);
  for (uint64_t i = 0; i < prior_count && i < n; ++i) {
    out.unmoved[i] = same_definition(prior.node(prior_start + i), fresh.node(i)) ? 1 : 0;
  }
  return out;
}

// Cheap checks on the products come before sealing and row comparison. The product comes from the
// build's memo if there is one and is extracted directly otherwise.
std::optional<EditedSeal> seal_edited_file(const SealContext& ctx, const ingest::FileStat& file) {
  std::optional<std::vector<uint8_t>> product =
      ctx.memo ? ctx.memo->fresh_product(ctx.extractor, file) : fresh_product_bytes(ctx.extractor, file);
  const auto ineligible = [&](std::string_view why) -> std::optional<EditedSeal> {
    trace::phase_stamp("defs-changed: ineligible (" + file.path + "): " + std::string(why));
    return std::nullopt;
  };
  if (!product) return ineligible("no fresh product");
  auto prior_bytes = prior_product_bytes(ctx.pack, file.path);
  if (!prior_bytes) return ineligible("no prior product");
  {
    auto prior_view = ingest::product::decode_product_view(*prior_bytes);
    if (!prior_view.ok()) return ineligible("prior product does not decode");
    auto fresh_view = ingest::product::decode_product_view(*product);
    if (!fresh_view.ok()) return ineligible("fresh product does not decode");
    // Only the header checks apply here; changed parameters or return types do not decline the
    // file, as they do for respan.
    if (auto why = views_header_difference(prior_view.value(), fresh_view.value())) return ineligible(*why);
  }
  auto sealed = seal_one_file(ctx.interner, file.path, *product);
  if (!sealed) return ineligible("the fresh product does not seal");

  const uint64_t key = file_key_of(file.path, ctx.source_root);
  auto row = find_file_row(ctx.prior_map, key);
  if (!row) return ineligible("outside the prior universe");
  SealComparison cmp = compare_file_rows(ctx.prior, row->first, row->count, sealed->graph);
  if (cmp.route_moved) {
    trace::phase_stamp("defs-changed: ineligible (a Route/Channel definition moved)");
    return std::nullopt;
  }
  // Initialised by position, so the order must follow the declaration of EditedSeal. Swapping
  // changed_names and moved_names, which share a type, would still compile.
  return EditedSeal{std::move(sealed->graph),    file.path,        std::move(*product),
                    std::move(sealed->node_ids),   std::move(cmp.changed_names), std::move(cmp.unmoved),
                    key,                           row->first,       row->count,
                    std::move(cmp.moved_names),   std::move(cmp.matched)};
}

// Calls run concurrently on the shared context. After one file declines, files not yet started are
// skipped, so not every ineligible file need leave its trace line.
std::optional<std::vector<EditedSeal>> seal_edited_files(const SealContext& ctx,
                                                         std::span<const ingest::FileStat> files) {
  return each_file_or_none<EditedSeal>(files.size(), [&](size_t i) { return seal_edited_file(ctx, files[i]); });
}

}  // namespace pelnar::index::compose
